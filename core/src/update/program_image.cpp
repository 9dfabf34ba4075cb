/*
 * Reads the version and build that a downloaded x86-64 Linux ELF program carries in its release
 * note, and checks them against the announced release. read_release_note searches the note
 * segments through find_in_table, then the note sections, and hands each note area to
 * find_in_notes. One budget of notes is shared across both tables, so the whole search stays
 * bounded. Every read goes through read_le only after an inside test against the image or the note
 * area. check_downloaded_program reads the note first and passes its version to
 * check_program_image, which tests the header before the version; only when both pass is the build
 * compared.
 */
#include "update/program_image.h"

#include <elf.h>

#include <cstdint>

#include <fmt/format.h>

#include "release_identity.h"

namespace tamsel {
namespace {

// However the headers are laid out, no more notes than this are looked at,
// so a hostile image can't make the search slow.
constexpr int max_notes_walked = 65'536;

// Puts `width` bytes from `at` together least significant first, so bytes 34 12 with width 2 give
// 0x1234. There is no bounds check here: every caller tests the range with inside, or against the
// header size, first.
std::uint64_t read_le(std::string_view bytes, std::uint64_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::uint64_t>(i)]);
    return value;
}

// Testing at <= size first keeps size - at from wrapping; at 10, count 5 and size 12 give 5 <= 2,
// which is false.
bool inside(std::uint64_t at, std::uint64_t count, std::uint64_t size) { return at <= size && count <= size - at; }

// The alignment must not be zero, and note_alignment gives only 4 or 8. 5 with 4 gives 5 + 3 = 8,
// while 8 stays 8 because the outer % turns 4 into 0.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return value + (alignment - value % alignment) % alignment;
}

bool is_elf64_little_endian(std::string_view image) {
    return image.size() >= EI_NIDENT && image.substr(0, SELFMAG) == ELFMAG &&
           static_cast<unsigned char>(image[EI_CLASS]) == ELFCLASS64 &&
           static_cast<unsigned char>(image[EI_DATA]) == ELFDATA2LSB;
}

// Walks the notes in [start, start + length) of `image`, padded to
// `alignment`, and returns the release note if one is there.
std::optional<ReleaseNote> find_in_notes(std::string_view image, std::uint64_t start, std::uint64_t length,
                                         std::uint64_t alignment, int& budget) {
    const std::uint64_t size = image.size();
    if (!inside(start, length, size)) return std::nullopt;
    const std::uint64_t end = start + length;
    std::uint64_t at = start;
    // Each note costs one from the shared budget, and its 12-byte header of name size, description
    // size and type must lie inside the area.
    while (budget-- > 0 && inside(at, 12, end)) {
        const std::uint64_t name_size = read_le(image, at, 4);
        const std::uint64_t desc_size = read_le(image, at + 4, 4);
        const std::uint64_t type = read_le(image, at + 8, 4);
        const std::uint64_t name_at = at + 12;
        if (!inside(name_at, name_size, end)) return std::nullopt;
        const std::uint64_t desc_at = name_at + align_up(name_size, alignment);
        if (!inside(desc_at, desc_size, end)) return std::nullopt;
        const std::string_view name = image.substr(name_at, name_size);
        // The name must be release_note_name followed by exactly one NUL, so a longer name that
        // shares the prefix does not match.
        if (type == release_note_type && name.size() == release_note_name.size() + 1 &&
            name.substr(0, release_note_name.size()) == release_note_name && name.back() == '\0') {
            std::string_view text = image.substr(desc_at, desc_size);
            ReleaseNote note;
            // The description is the version text, a NUL, then the build text up to the next NUL.
            // With no NUL at all, the whole description is the version and build stays empty.
            const size_t version_end = text.find('\0');
            note.version = std::string(text.substr(0, version_end));
            if (version_end != std::string_view::npos) {
                text.remove_prefix(version_end + 1);
                note.build = std::string(text.substr(0, text.find('\0')));
            }
            return note;
        }
        // The name and the description are each padded to the alignment. With 4, a 7-byte name and
        // a 5-byte description put the next note 12 + 8 + 8 = 28 bytes further on.
        at = desc_at + align_up(desc_size, alignment);
    }
    return std::nullopt;
}

// Only a declared alignment of exactly 8 is kept; 0, 1, 16 or any other value reads as 4.
std::uint64_t note_alignment(std::uint64_t declared) { return declared == 8 ? 8 : 4; }

// Where the program headers (segments) or the section headers are, and where
// a note's place, size and alignment stand in one of their entries.
struct HeaderTable {
    std::size_t table_at, entry_size_at, count_at;  // fields of the file header
    std::uint64_t entry_size;
    std::size_t type_at;
    std::uint64_t note_type;
    std::size_t offset_at, size_at, align_at;  // fields of an entry
};

constexpr HeaderTable segment_table{offsetof(Elf64_Ehdr, e_phoff), offsetof(Elf64_Ehdr, e_phentsize),
                                    offsetof(Elf64_Ehdr, e_phnum), sizeof(Elf64_Phdr), offsetof(Elf64_Phdr, p_type),
                                    PT_NOTE, offsetof(Elf64_Phdr, p_offset), offsetof(Elf64_Phdr, p_filesz),
                                    offsetof(Elf64_Phdr, p_align)};
constexpr HeaderTable section_table{offsetof(Elf64_Ehdr, e_shoff), offsetof(Elf64_Ehdr, e_shentsize),
                                    offsetof(Elf64_Ehdr, e_shnum), sizeof(Elf64_Shdr), offsetof(Elf64_Shdr, sh_type),
                                    SHT_NOTE, offsetof(Elf64_Shdr, sh_offset), offsetof(Elf64_Shdr, sh_size),
                                    offsetof(Elf64_Shdr, sh_addralign)};

// The release note in the notes that one header table lists.
std::optional<ReleaseNote> find_in_table(std::string_view image, const HeaderTable& table, int& budget) {
    const std::uint64_t size = image.size();
    const std::uint64_t entries = read_le(image, table.table_at, 8);
    const std::uint64_t entry_size = read_le(image, table.entry_size_at, 2);
    const std::uint64_t count = read_le(image, table.count_at, 2);
    // An entry smaller than the struct is refused. A larger one is stepped over by its declared
    // size, while its fields are still read at the struct's offsets.
    if (entry_size < table.entry_size) return std::nullopt;
    for (std::uint64_t i = 0; i < count && budget > 0; ++i) {
        const std::uint64_t at = entries + i * entry_size;
        // count and entry_size come from 16-bit fields, so i * entry_size stays below 2^32. With
        // entries not past the image end, the sum can't wrap.
        if (entries > size || !inside(at, table.entry_size, size)) break;
        if (read_le(image, at + table.type_at, 4) != table.note_type) continue;
        if (auto note = find_in_notes(image, read_le(image, at + table.offset_at, 8),
                                      read_le(image, at + table.size_at, 8),
                                      note_alignment(read_le(image, at + table.align_at, 8)), budget)) {
            return note;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ReleaseNote> read_release_note(std::string_view image) {
    if (!is_elf64_little_endian(image) || image.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
    int budget = max_notes_walked;
    // Sections are searched only when no segment held the note, and the budget left by the
    // segments carries over to them.
    for (const HeaderTable& table : {segment_table, section_table}) {
        if (auto note = find_in_table(image, table, budget)) return note;
    }
    return std::nullopt;
}

Result<void> check_program_image(std::string_view image, const std::optional<std::string>& version,
                                 const Manifest& manifest) {
    const std::string not_a_program = "The download doesn’t contain a Linux program, so it is not installed.";
    const std::string wrong_machine = "The downloaded program doesn’t run on x64 Linux, so it is not installed.";
    // The order of these tests decides the message. A file that isn't ELF gets the not-a-program
    // text; another class, byte order or machine gets the wrong-machine text. Both come before the
    // type or version is looked at.
    if (image.size() < EI_NIDENT || image.substr(0, SELFMAG) != ELFMAG) return fail(not_a_program);
    if (static_cast<unsigned char>(image[EI_CLASS]) != ELFCLASS64 ||
        static_cast<unsigned char>(image[EI_DATA]) != ELFDATA2LSB) {
        return fail(wrong_machine);
    }
    if (image.size() < sizeof(Elf64_Ehdr)) return fail(not_a_program);
    if (read_le(image, offsetof(Elf64_Ehdr, e_machine), 2) != EM_X86_64) return fail(wrong_machine);
    const std::uint64_t type = read_le(image, offsetof(Elf64_Ehdr, e_type), 2);
    // Debian builds programs position-independent (ET_DYN).
    if (type != ET_EXEC && type != ET_DYN) return fail(not_a_program);
    if (!version) return fail("The downloaded program has no version information, so it is not installed.");
    if (*version != manifest.version) {
        return fail(fmt::format("The downloaded program is version {}, not {} as announced, so it is not installed.",
                                *version, manifest.version));
    }
    return {};
}

Result<void> check_downloaded_program(std::string_view image, const Manifest& manifest) {
    const std::optional<ReleaseNote> note = read_release_note(image);
    std::optional<std::string> version;
    if (note) version = note->version;
    // A passing check means the version was present, so note is set when its build is read below.
    if (Result<void> checked = check_program_image(image, version, manifest); !checked) return checked;
    // The announced build as decimal text: build 42 needs the note's build to be exactly "42", so
    // "042" does not match.
    const std::string announced = fmt::format("{}", manifest.build);
    if (note->build != announced) {
        return fail(fmt::format("The downloaded program is build {}, not {} as announced, so it is not installed.",
                                note->build.empty() ? "?" : note->build, announced));
    }
    return {};
}

}  // namespace tamsel
