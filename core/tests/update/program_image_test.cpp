/*
 * Tests the check that a downloaded file is a 64-bit little-endian x86-64 ELF executable or shared
 * object whose embedded release note matches the announced version and build. The helpers build
 * minimal ELF images in memory: the header, one program header or one section header, and a note
 * area at a fixed offset. check_downloaded_program maps each kind of refusal to one fixed message,
 * and read_release_note returns the note's version and build texts. The last test corrupts single
 * header fields or truncates the image, so that bad offsets and sizes can only end in "not found".
 */
#include "update/program_image.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tamsel {
namespace {

// Messages compared verbatim with check_downloaded_program's errors; the version and build
// mismatch messages are built inline in the cases.
const std::string not_a_program = "The download doesn’t contain a Linux program, so it is not installed.";
const std::string wrong_machine = "The downloaded program doesn’t run on x64 Linux, so it is not installed.";
const std::string no_version = "The downloaded program has no version information, so it is not installed.";

// Copies the raw bytes of value in host byte order at offset at, first growing the string with
// zero bytes if it is too short.
template <class T>
void put(std::string& image, size_t at, const T& value) {
    if (image.size() < at + sizeof value) image.resize(at + sizeof value, '\0');
    std::memcpy(image.data() + at, &value, sizeof value);
}

// Lays out one ELF note: name size, description size and type as 32-bit words, then the name and
// description, each padded to a multiple of 4. The sizes count unpadded bytes; e.g. a 7-byte name
// starts at 12, so it ends at 19 and is padded to 20.
std::string note(const std::string& name, const std::string& description, std::uint32_t type = 1) {
    std::string bytes;
    put(bytes, 0, static_cast<std::uint32_t>(name.size()));
    put(bytes, 4, static_cast<std::uint32_t>(description.size()));
    put(bytes, 8, type);
    bytes += name;
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    bytes += description;
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    return bytes;
}

std::string release_note(const std::string& version, const std::string& build) {
    // A std::string with an explicit length keeps the trailing NUL that a plain literal would
    // lose, and the checker requires that NUL in the name. The description is the version and the
    // build, each NUL-terminated.
    return note(std::string("Tamsel\0", 7), version + std::string(1, '\0') + build + std::string(1, '\0'));
}

// The defaults describe an image the checker accepts; each case changes one field.
struct ImageSpec {
    unsigned char elf_class = ELFCLASS64;
    unsigned char data = ELFDATA2LSB;
    std::uint16_t type = ET_DYN;
    std::uint16_t machine = EM_X86_64;
    std::string notes = release_note("1.0.1", "202611171834");
    bool in_segment = true;  // else only a note section describes the notes
};

// A small ELF image: the header, one program header or one section header,
// and the notes.
std::string elf_image(const ImageSpec& spec) {
    // The identification bytes are written into a zeroed buffer and then copied into header, so
    // that writing header over offset 0 at the end keeps them.
    std::string image(sizeof(Elf64_Ehdr), '\0');
    std::memcpy(image.data(), ELFMAG, SELFMAG);
    image[EI_CLASS] = static_cast<char>(spec.elf_class);
    image[EI_DATA] = static_cast<char>(spec.data);
    image[EI_VERSION] = EV_CURRENT;
    Elf64_Ehdr header{};
    std::memcpy(&header, image.data(), EI_NIDENT);
    header.e_type = spec.type;
    header.e_machine = spec.machine;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    // The notes start 64 bytes after the ELF header, which leaves room for either one program
    // header (56 bytes) or one section header (64 bytes).
    const std::uint64_t notes_at = sizeof(Elf64_Ehdr) + 64;
    if (spec.in_segment) {
        header.e_phoff = sizeof(Elf64_Ehdr);
        header.e_phentsize = sizeof(Elf64_Phdr);
        header.e_phnum = 1;
        Elf64_Phdr segment{};
        segment.p_type = PT_NOTE;
        segment.p_offset = notes_at;
        segment.p_filesz = spec.notes.size();
        // An alignment of 4 matches the padding that note() uses.
        segment.p_align = 4;
        put(image, sizeof(Elf64_Ehdr), segment);
    } else {
        header.e_shoff = sizeof(Elf64_Ehdr);
        header.e_shentsize = sizeof(Elf64_Shdr);
        header.e_shnum = 1;
        Elf64_Shdr section{};
        section.sh_type = SHT_NOTE;
        section.sh_offset = notes_at;
        section.sh_size = spec.notes.size();
        section.sh_addralign = 4;
        put(image, sizeof(Elf64_Ehdr), section);
    }
    // The header is written last, after the branch has filled in its offset, entry size and count
    // fields.
    put(image, 0, header);
    // After a program header this zero-fills the 8-byte gap; after a section header the image
    // already has exactly this length.
    image.resize(notes_at, '\0');
    return image + spec.notes;
}

// Only version and build are set, the two fields these cases compare against the note.
Manifest announced(const std::string& version = "1.0.1", std::uint64_t build = 202611171834) {
    Manifest manifest;
    manifest.version = version;
    manifest.build = build;
    return manifest;
}

TEST(ProgramImage, Cases) {
    // Builds an image from the defaults with one change; capture-free lambdas convert to the
    // function pointer.
    const auto with = [](void (*change)(ImageSpec&)) {
        ImageSpec spec;
        change(spec);
        return elf_image(spec);
    };
    // Fixed-address and position-independent programs pass, object files and core dumps do not,
    // and a note is found through a section as well as a segment, even after an unrelated note. A
    // wrong name, missing NUL or other note type counts as no version. Builds are compared as
    // text, so a leading zero is refused and a missing build prints as "?".
    const std::string good = elf_image({});
    const struct {
        const char* why;
        std::string image;
        Manifest manifest;
        std::string message;  // empty: accepted
    } cases[] = {
        {"position-independent program", good, announced(), ""},
        {"fixed-address program", with([](ImageSpec& s) { s.type = ET_EXEC; }), announced(), ""},
        {"note found through its section", with([](ImageSpec& s) { s.in_segment = false; }), announced(), ""},
        {"note after another note",
         with([](ImageSpec& s) { s.notes = note(std::string("GNU\0", 4), "abcdefgh", 3) + s.notes; }), announced(), ""},
        {"not ELF", "MZ\x90\0 a Windows program, say", announced(), not_a_program},
        {"empty", "", announced(), not_a_program},
        {"too short for a header", good.substr(0, 40), announced(), not_a_program},
        {"32-bit", with([](ImageSpec& s) { s.elf_class = ELFCLASS32; }), announced(), wrong_machine},
        {"big-endian", with([](ImageSpec& s) { s.data = ELFDATA2MSB; }), announced(), wrong_machine},
        {"ARM64", with([](ImageSpec& s) { s.machine = EM_AARCH64; }), announced(), wrong_machine},
        {"32-bit x86", with([](ImageSpec& s) { s.machine = EM_386; }), announced(), wrong_machine},
        {"object file", with([](ImageSpec& s) { s.type = ET_REL; }), announced(), not_a_program},
        {"core dump", with([](ImageSpec& s) { s.type = ET_CORE; }), announced(), not_a_program},
        {"no note", with([](ImageSpec& s) { s.notes = note(std::string("GNU\0", 4), "abcd", 3); }), announced(),
         no_version},
        {"note of another type", with([](ImageSpec& s) { s.notes = note(std::string("Tamsel\0", 7), "1.0.1", 2); }),
         announced(), no_version},
        {"name without its NUL", with([](ImageSpec& s) { s.notes = note("Tamsel", "1.0.1"); }), announced(),
         no_version},
        {"another version", good, announced("1.0.2"),
         "The downloaded program is version 1.0.1, not 1.0.2 as announced, so it is not installed."},
        {"another build", good, announced("1.0.1", 202611171835),
         "The downloaded program is build 202611171834, not 202611171835 as announced, so it is not installed."},
        {"no build", with([](ImageSpec& s) { s.notes = note(std::string("Tamsel\0", 7), "1.0.1"); }), announced(),
         "The downloaded program is build ?, not 202611171834 as announced, so it is not installed."},
        {"build with leading zero", with([](ImageSpec& s) { s.notes = release_note("1.0.1", "0202611171834"); }),
         announced(), "The downloaded program is build 0202611171834, not 202611171834 as announced, so it is not installed."},
    };
    for (const auto& c : cases) {
        const Result<void> checked = check_downloaded_program(c.image, c.manifest);
        // An empty string stands for success, so one comparison covers accepted and refused cases.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.message) << c.why;
    }
    // The build comes back as stored text, not as a number.
    const std::optional<ReleaseNote> read = read_release_note(good);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, "1.0.1");
    EXPECT_EQ(read->build, "202611171834");
}

TEST(ProgramImage, ImageCheckWithoutVersionText) {
    // Without a version text the check reports no version even for the good image; given the
    // announced text it passes.
    EXPECT_EQ(check_program_image(elf_image({}), std::nullopt, announced()).error(), no_version);
    EXPECT_TRUE(check_program_image(elf_image({}), "1.0.1", announced()));
}

// Each case overwrites one field of the good image with width bytes of value, least significant
// first, and only checks whether the note is found. Offsets near 2^64 and 32-bit note sizes of
// 0xFFFFFFFF must not be taken at face value. A huge header count still finds the note through the
// first, real header, and an alignment of 8 still finds it too.
TEST(ProgramImage, OffsetsPointingOutsideTheImageAreSafe) {
    const std::string good = elf_image({});
    const size_t segment = sizeof(Elf64_Ehdr);
    const size_t notes = sizeof(Elf64_Ehdr) + 64;
    const struct {
        const char* why;
        size_t at;
        std::uint64_t value;
        int width;
        bool found;
    } cases[] = {
        {"program headers far away", offsetof(Elf64_Ehdr, e_phoff), 0xFFFFFFFFFFFFFFF0u, 8, false},
        {"program header entry too small", offsetof(Elf64_Ehdr, e_phentsize), 8, 2, false},
        {"many program headers, the first one real", offsetof(Elf64_Ehdr, e_phnum), 0xFFFF, 2, true},
        {"notes far away", segment + offsetof(Elf64_Phdr, p_offset), 0xFFFFFFFFFFFFFF00u, 8, false},
        {"notes longer than the image", segment + offsetof(Elf64_Phdr, p_filesz), 0xFFFFFFFFFFFFFF00u, 8, false},
        {"name size huge", notes, 0xFFFFFFFFu, 4, false},
        {"description size huge", notes + 4, 0xFFFFFFFFu, 4, false},
        {"notes padded to 8", segment + offsetof(Elf64_Phdr, p_align), 8, 8, true},
    };
    for (const auto& c : cases) {
        std::string image = good;
        for (int i = 0; i < c.width; ++i) image[c.at + static_cast<size_t>(i)] = static_cast<char>((c.value >> (8 * i)) & 0xFF);
        const std::optional<ReleaseNote> read = read_release_note(image);
        EXPECT_EQ(read.has_value(), c.found) << c.why;
    }
    // Cut anywhere, the image never reads outside itself.
    for (size_t length = 0; length <= good.size(); ++length) {
        const std::string cut = good.substr(0, length);
        const std::optional<ReleaseNote> read = read_release_note(cut);
        // Only the full image yields the note: even cutting the last padding byte of the
        // description makes the reader find nothing.
        EXPECT_EQ(read.has_value(), length == good.size()) << length;
    }
}

}  // namespace
}  // namespace tamsel
