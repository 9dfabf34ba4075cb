#pragma once
// Where things live and what files are called: the cache, settings, logs and
// Downloads folders; the folder and name of a copy; the hidden temporary file
// a copy is written into, and every other name the program gives its
// temporary files; the move into place that never overwrites; the test
// whether a folder takes new files; whether a folder is the user's own; the
// test whether a file is a video.
//
// On Linux the folders follow the XDG conventions:
//   cache     $TAMSEL_CACHE_DIR, else $XDG_CACHE_HOME/Orvane/Tamsel (~/.cache/…)
//   settings  $XDG_CONFIG_HOME/Orvane/Tamsel (~/.config/…), or the cache's
//             "automation-settings" while TAMSEL_AUTOMATION is set
//   logs      $XDG_STATE_HOME/tamsel (~/.local/state/tamsel): the program's
//             log (program_log.h); the cache's "Logs" of earlier versions
//             is no longer written, and what it holds is left as it is
//   Downloads XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads
// A file whose name begins with "." is hidden.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "result.h"

namespace tamsel {

namespace fs = std::filesystem;

// None of the folder functions creates the folder it names. An XDG variable
// that is unset, empty or not an absolute path gives its default under the
// home folder.
fs::path cache_dir();
fs::path settings_dir();
fs::path logs_dir();
fs::path downloads_dir();

struct OutputFolder {
    fs::path folder;
    bool fell_back_to_downloads = false;
};

// The chosen folder when it takes files, else (with none chosen) the source's
// own folder when it takes files, else Downloads.
OutputFolder choose_output_folder(const fs::path& source, const std::optional<fs::path>& chosen);

bool is_writable_folder(const fs::path& folder);

// The bytes the user may still write in a folder (statvfs), or none when
// the file system does not say.
std::optional<std::uint64_t> free_bytes(const fs::path& folder);

// The folder as a sentence names it: its own name ("Videos"), or the whole
// path where it has none ("/"), "." for the current folder.
std::string folder_display_name(const fs::path& folder);

// Whether the disk that holds `folder` has next to no room left for the
// user: what a write that failed there just now failed for. Asked while the
// files that filled it are still there.
bool out_of_room(const fs::path& folder);

// The sentence for a copy stopped by a full disk: "The disk that holds
// Videos is full; make room there and try again."
std::string disk_full_text(const fs::path& folder);

// "{stem} ({label}).mp4", then "{stem} ({label}) 2.mp4" …: the first name that
// is not the source itself and that `is_taken` does not call taken. A long
// stem is cut so that every name made from the copy's name stays within 255
// bytes.
fs::path output_file_name(const fs::path& source, std::string_view label, const fs::path& folder,
                          const std::function<bool(const fs::path&)>& is_taken);

// ".{stem}.tamsel-{8 hex}.mp4" beside the output; not created here (the
// journal of temporary files makes it, temporaries.h).
fs::path temporary_path(const fs::path& output);

// ".{name}.index-first" beside `path`: its rewrite with the index first
// (finish_mp4), made through the journal of temporary files.
fs::path index_first_path(const fs::path& path);

// Whether a name looks like one of the program's temporary files: such a
// file is never taken as a video. Nothing is ever removed for its name.
bool is_temporary_name(const fs::path& path);

// Whether a file name is exactly one the program gives a temporary file of
// its own beside the user's files: a temporary copy (temporary_path), that
// copy's index_first_path, the encoder's analysis files named after that copy
// (".{stem}.tamsel-{8 hex}.pass", or ".pass{n}", each alone or with x264's
// ".temp", ".mbtree" or ".mbtree.temp", or x265's ".cutree" or
// ".cutree.temp"), or the folder write test's
// ".tamsel-write-test-{pid}-{8 hex}". The journal of temporary files removes
// a file it lists only when its name is one of these.
bool is_own_temporary_file_name(const fs::path& name);

// What others than the user may do in a folder the program keeps its own
// files in: read it (and go through it), or nothing at all.
enum class OthersMay { Read, Nothing };

// What keeps a folder from being the user's own.
enum class FolderFault { NotAFolder, AnotherUsers, OpenToOthers };

// The fault of a folder as lstat or fstat describes it, never through a
// link (a link is not a folder), or none: it must be a folder of this user's
// (the effective one) in which others may do no more than `others` says.
std::optional<FolderFault> private_folder_fault(const struct stat& info, OthersMay others);

// Moves the finished temporary file to the output path, or to the first free
// "{stem} {n}.mp4" beside it; never replaces anything. Gives the final path or
// the system's error text.
Result<fs::path> place_copy(const fs::path& temporary, const fs::path& output);

// Moves `from` to `to` only when nothing is at `to`: std::errc::file_exists
// when the name is taken, else the system's error, or no error.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to);

// A kind of video file a folder's scan takes: its extension (lower case,
// without the dot) and the MIME types the desktop knows it by, joined by
// ";" (empty where the desktop has none of its own for it, or only one that
// also stands for music).
struct VideoFileKind {
    std::string_view extension;
    std::string_view mime_types;
};

// Every kind, in the order a file dialog lists them. The app menu entry
// offers to open their MIME types.
std::span<const VideoFileKind> video_file_kinds();

// Whether the file's name is of a video file kind (any letter case); a
// temporary name never is.
bool is_video_file(const fs::path& path);

}  // namespace tamsel
