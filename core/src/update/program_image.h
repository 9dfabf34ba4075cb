#pragma once
// The program file inside a release: an x86-64 Linux ELF program whose
// release note (an ELF note named "Tamsel", see release_identity.h) carries
// the version and build it was built as.

#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "update/manifest.h"

namespace tamsel {

struct ReleaseNote {
    std::string version;
    std::string build;  // empty when the note has none
};

// The release note of an ELF image, found through its note segments or,
// failing that, its note sections. Every offset is checked against the
// image; nothing when there is no such note.
std::optional<ReleaseNote> read_release_note(std::string_view image);

// Is it a 64-bit little-endian x86-64 program (ET_EXEC or ET_DYN), and does
// its version text equal the announced version?
Result<void> check_program_image(std::string_view image, const std::optional<std::string>& version,
                                 const Manifest& manifest);

// The image check with the version and then the build of the program's
// release note.
Result<void> check_downloaded_program(std::string_view image, const Manifest& manifest);

}  // namespace tamsel
