// Writes the seed corpora of the fuzz targets with the program's own
// writers: a test clip from the clip writer, settings from the settings
// writer, a hand-over message, a journal list and trim times as the program
// writes them, a release from the release tool. The automation target's
// seeds are the project's own scripts, copied by scripts/fuzz.sh.
//   tamsel_fuzz_seeds <folder>   (writes <folder>/<target>/<seed>)
#include <elf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>

#include "jobs/settings.h"
#include "media/atoms.h"
#include "media/clip.h"
#include "release_identity.h"
#include "release_tool.h"
#include "shell/handoff.h"
#include "temporaries.h"
#include "texts.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace {

// Set by main before any writer runs. Every seed is written under root/<target>, one folder per
// fuzz target's corpus.
fs::path root;

// The file is created or truncated, and the stream's state after the write is returned, so a
// failure to open or to write gives false.
bool put(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty string, since the iterator range is then empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A test clip from the clip writer, as written (index first), and with its
// index moved behind the media data as a writer without the finishing
// leaves it.
bool clip_seeds() {
    // A scratch file inside the output folder. It is removed only when both clips succeed, because
    // any failure returns earlier.
    const fs::path clip = root / "clip.mp4";
    // Both orientations, each written as is and with its index moved last, make four seeds.
    for (const bool portrait : {false, true}) {
        tamsel::TestClipSpec spec;
        // A fifth of a second at ten frames a second, 32 × 32 and silent, keeps each seed small.
        spec.seconds = 0.2;
        spec.width = 32;
        spec.height = 32;
        spec.fps = 10;
        spec.bit_rate = 20'000;
        spec.sound = false;
        spec.portrait = portrait;
        if (const tamsel::Result<void> written = tamsel::write_test_clip(clip, spec); !written) {
            std::fprintf(stderr, "the test clip couldn't be written: %s\n", written.error().c_str());
            return false;
        }
        const std::string bytes = read_file(clip);
        if (!put("mp4_boxes", portrait ? "portrait.mp4" : "clip.mp4", bytes)) return false;
        // The file is reopened to list its top-level boxes, and the descriptor is closed straight
        // after whether or not the listing worked.
        const int fd = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
        const tamsel::Result<std::vector<tamsel::FileBox>> boxes = tamsel::list_file_boxes(fd);
        ::close(fd);
        if (!boxes) return false;
        std::string index;
        std::string rest;
        // The moov box's bytes go to index and every other box's bytes to rest, in file order.
        // Writing rest + index therefore gives the same boxes with the index at the end.
        for (const tamsel::FileBox& box : *boxes) {
            const std::string part = bytes.substr(static_cast<std::size_t>(box.offset), static_cast<std::size_t>(box.size));
            (box.box_type == tamsel::fourcc("moov") ? index : rest) += part;
        }
        if (!put("mp4_boxes", portrait ? "portrait-index-last.mp4" : "clip-index-last.mp4", rest + index)) return false;
    }
    fs::remove(clip);
    return true;
}

// The defaults and a record with several changed fields. Each goes into both the settings corpus
// and the json corpus as settings-0.json and settings-1.json.
bool settings_seeds() {
    tamsel::Prefs changed = tamsel::default_prefs();
    changed.concurrency = 2;
    changed.custom_megabytes = 42.5;
    changed.output_folder = "/home/someone/Copies";
    changed.update_question_answered = true;
    int k = 0;
    for (const tamsel::Prefs& prefs : {tamsel::default_prefs(), changed}) {
        const std::optional<std::string> text = tamsel::prefs_text(prefs);
        if (!text) return false;
        const std::string name = "settings-" + std::to_string(k++) + ".json";
        if (!put("settings", name, *text) || !put("json", name, *text)) return false;
    }
    return true;
}

// One list has a single path, and the other has a space, non-ASCII letters and a very short path.
// Because k is raised between the two names, the messages are message-0 and message-1 while the
// lists are list-1 and list-2, with list-empty added last.
bool hand_off_seeds() {
    const std::vector<std::vector<fs::path>> lists = {
        {"/home/someone/Videos/holiday.mp4"},
        {"/home/someone/Videos/clip one.mov", "/media/disk/ünïcode ✓.mkv", "/tmp/a"},
    };
    int k = 0;
    for (const std::vector<fs::path>& paths : lists) {
        const std::optional<std::string> text = tamsel::hand_off_text(paths);
        if (!text || !put("handoff", "message-" + std::to_string(k++), *text)) return false;
        if (!put("journal_list", "list-" + std::to_string(k), tamsel::journal_list_text(paths))) return false;
    }
    return put("journal_list", "list-empty", tamsel::journal_list_text({}));
}

// The values cover zero, under a minute, over a minute and over an hour. k is raised only after
// the hundredths file, so each value's two files share a number from 0 to 3.
bool time_seeds() {
    int k = 0;
    for (const double seconds : {0.0, 4.37, 75.3, 3723.5}) {
        if (!put("trim_time", "tenths-" + std::to_string(k), tamsel::time_text_tenths(seconds))) return false;
        if (!put("trim_time", "hundredths-" + std::to_string(k++), tamsel::time_text_hundredths(seconds))) return false;
    }
    return true;
}

// The release note of this very program (it carries a test release
// identity), in a small ELF image of its own: the header, one note segment
// and the note.
std::optional<std::string> small_program() {
    // The program reads its own executable and looks for the release note's name with its
    // terminating NUL.
    const std::string self = read_file("/proc/self/exe");
    const std::string name(tamsel::release_note_name);
    std::size_t at = 0;
    std::string note;
    // An ELF note has three 4-byte words in front of its name (name size, description size, type).
    // A match fewer than 12 bytes from the start therefore has no room for that header and is
    // skipped.
    while ((at = self.find(name + '\0', at + 1)) != std::string::npos) {
        if (at < 12) continue;
        std::uint32_t name_size = 0;
        std::uint32_t description_size = 0;
        std::memcpy(&name_size, self.data() + at - 12, 4);
        std::memcpy(&description_size, self.data() + at - 8, 4);
        // The name and the description are each padded to a multiple of 4. For example, a name
        // size of 8 and a description size of 10 give end = at + 8 + 12.
        const std::size_t end = at + (name_size + 3) / 4 * 4 + (description_size + 3) / 4 * 4;
        // These checks drop matches of the string that are not a note header: the name size must
        // be the name plus its NUL, the description at most 256 bytes, and the note must fit
        // inside the file.
        if (name_size != name.size() + 1 || description_size > 256 || end > self.size()) continue;
        // The copy includes the 12-byte header.
        note = self.substr(at - 12, end - (at - 12));
        break;
    }
    if (note.empty()) return std::nullopt;
    // The image starts as zeroed room for one ELF header and one program header, with the note
    // placed right after them.
    std::string image(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr), '\0');
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    // The image is a 64-bit little-endian x86-64 shared object header with one program header that
    // directly follows the ELF header.
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    Elf64_Phdr segment{};
    segment.p_type = PT_NOTE;
    // The note's offset is the size of the two headers, and 4 is the alignment ELF notes use.
    segment.p_offset = image.size();
    segment.p_filesz = note.size();
    segment.p_align = 4;
    std::memcpy(image.data(), &header, sizeof header);
    std::memcpy(image.data() + sizeof header, &segment, sizeof segment);
    return image + note;
}

bool release_seeds() {
    const std::optional<std::string> program = small_program();
    if (!program) {
        std::fprintf(stderr, "no release note in this program\n");
        return false;
    }
    // The extracted image is packaged as a test release, from which the zip and the manifest seeds
    // are written.
    const tamsel::testing::TestRelease release = tamsel::testing::make_release(*program, "1.0.1", 202611171834);
    // Evaluation stops at the first failed write. The same latest.json text goes into both the
    // manifest corpus and the json corpus.
    return put("elf_note", "program", *program) && put("zip", "release.zip", release.zip) &&
           put("manifest", "latest.json", tamsel::testing::latest_json(release.manifest)) &&
           put("manifest", "manifest", tamsel::write_manifest(release.manifest)) &&
           put("json", "latest.json", tamsel::testing::latest_json(release.manifest));
}

}  // namespace

// Exits with 2 on wrong usage and with 1 if any seed set fails. The && chain runs the writers in
// order and stops at the first failure.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    root = argv[1];
    fs::create_directories(root);
    const bool made = clip_seeds() && settings_seeds() && hand_off_seeds() && time_seeds() && release_seeds();
    return made ? 0 : 1;
}
