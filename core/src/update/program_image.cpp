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

std::uint64_t read_le(std::string_view bytes, std::uint64_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::uint64_t>(i)]);
    return value;
}

bool inside(std::uint64_t at, std::uint64_t count, std::uint64_t size) { return at <= size && count <= size - at; }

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
    while (budget-- > 0 && inside(at, 12, end)) {
        const std::uint64_t name_size = read_le(image, at, 4);
        const std::uint64_t desc_size = read_le(image, at + 4, 4);
        const std::uint64_t type = read_le(image, at + 8, 4);
        const std::uint64_t name_at = at + 12;
        if (!inside(name_at, name_size, end)) return std::nullopt;
        const std::uint64_t desc_at = name_at + align_up(name_size, alignment);
        if (!inside(desc_at, desc_size, end)) return std::nullopt;
        const std::string_view name = image.substr(name_at, name_size);
        if (type == release_note_type && name.size() == release_note_name.size() + 1 &&
            name.substr(0, release_note_name.size()) == release_note_name && name.back() == '\0') {
            std::string_view text = image.substr(desc_at, desc_size);
            ReleaseNote note;
            const size_t version_end = text.find('\0');
            note.version = std::string(text.substr(0, version_end));
            if (version_end != std::string_view::npos) {
                text.remove_prefix(version_end + 1);
                note.build = std::string(text.substr(0, text.find('\0')));
            }
            return note;
        }
        at = desc_at + align_up(desc_size, alignment);
    }
    return std::nullopt;
}

std::uint64_t note_alignment(std::uint64_t declared) { return declared == 8 ? 8 : 4; }

}  // namespace

std::optional<ReleaseNote> read_release_note(std::string_view image) {
    if (!is_elf64_little_endian(image) || image.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
    const std::uint64_t size = image.size();
    int budget = max_notes_walked;

    const std::uint64_t segments = read_le(image, offsetof(Elf64_Ehdr, e_phoff), 8);
    const std::uint64_t segment_entry = read_le(image, offsetof(Elf64_Ehdr, e_phentsize), 2);
    const std::uint64_t segment_count = read_le(image, offsetof(Elf64_Ehdr, e_phnum), 2);
    if (segment_entry >= sizeof(Elf64_Phdr)) {
        for (std::uint64_t i = 0; i < segment_count && budget > 0; ++i) {
            const std::uint64_t at = segments + i * segment_entry;
            if (segments > size || !inside(at, sizeof(Elf64_Phdr), size)) break;
            if (read_le(image, at + offsetof(Elf64_Phdr, p_type), 4) != PT_NOTE) continue;
            if (auto note = find_in_notes(image, read_le(image, at + offsetof(Elf64_Phdr, p_offset), 8),
                                          read_le(image, at + offsetof(Elf64_Phdr, p_filesz), 8),
                                          note_alignment(read_le(image, at + offsetof(Elf64_Phdr, p_align), 8)),
                                          budget)) {
                return note;
            }
        }
    }

    const std::uint64_t sections = read_le(image, offsetof(Elf64_Ehdr, e_shoff), 8);
    const std::uint64_t section_entry = read_le(image, offsetof(Elf64_Ehdr, e_shentsize), 2);
    const std::uint64_t section_count = read_le(image, offsetof(Elf64_Ehdr, e_shnum), 2);
    if (section_entry >= sizeof(Elf64_Shdr)) {
        for (std::uint64_t i = 0; i < section_count && budget > 0; ++i) {
            const std::uint64_t at = sections + i * section_entry;
            if (sections > size || !inside(at, sizeof(Elf64_Shdr), size)) break;
            if (read_le(image, at + offsetof(Elf64_Shdr, sh_type), 4) != SHT_NOTE) continue;
            if (auto note = find_in_notes(image, read_le(image, at + offsetof(Elf64_Shdr, sh_offset), 8),
                                          read_le(image, at + offsetof(Elf64_Shdr, sh_size), 8),
                                          note_alignment(read_le(image, at + offsetof(Elf64_Shdr, sh_addralign), 8)),
                                          budget)) {
                return note;
            }
        }
    }
    return std::nullopt;
}

Result<void> check_program_image(std::string_view image, const std::optional<std::string>& version,
                                 const Manifest& manifest) {
    const std::string not_a_program = "The download doesn't contain a Linux program, so it is not installed.";
    const std::string wrong_machine = "The downloaded program doesn't run on x64 Linux, so it is not installed.";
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
    if (Result<void> checked = check_program_image(image, version, manifest); !checked) return checked;
    const std::string announced = std::to_string(manifest.build);
    if (note->build != announced) {
        return fail(fmt::format("The downloaded program is build {}, not {} as announced, so it is not installed.",
                                note->build.empty() ? "?" : note->build, announced));
    }
    return {};
}

}  // namespace tamsel
