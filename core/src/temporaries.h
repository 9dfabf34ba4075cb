#pragma once
// The journal of the temporary files the program makes beside the user's
// files (a copy being written, the copy's rewrite with its index first, the
// folder write test where a file system has no unnamed files; anything else
// an encoder writes beside a copy belongs here too), so that the files a
// killed run left behind can be removed later without ever touching a file
// the program did not make. A file that a library writes by its own name is
// made here first (empty) and then handed to the library, so that the name is
// known to have been free.
//
// Where: the folder "Temporaries" in the cache folder (`temporaries_dir`),
// made (0700) when an entry needs it and removed whenever it is left empty.
// It is used only while it is the user's own: a real folder, never a link to
// one (the cache folder itself may be a link), owned by this user and closed
// to everyone else. A folder at that name that isn't (another user's, planted
// in a cache folder others may write; one others may read; a link to some
// folder of the user's) is left exactly as it is: never swept, never written.
// Files are then still made and removed, and only a kill leaves them behind.
// Everything in it is reached through the folder opened once, never by its
// path again. Each piece of work (a `TemporaryFiles`) owns one entry, two
// files named after the entry's id, "{pid}-{8 hex}":
//   {id}.lock   empty; the work holds an exclusive advisory lock (flock) on it
//               for as long as it lives. The system lets go of the lock when
//               the process ends, however it ends, so a lock that can be
//               taken proves that the work is over.
//   {id}.paths  the absolute paths of the work's temporary files, each written
//               here BEFORE its file is made: "tamsel temporaries 1\n", then
//               each path followed by a NUL byte, then "end\n". It is written
//               whole to {id}.paths.new, flushed to disk and renamed over
//               {id}.paths, so a reader sees the old list or the new one,
//               never half of one; a file without its last line is not read.
//
// The sweep (`sweep_temporary_files`) looks only at entries named so, whose
// lock is an empty file of this user's that it can take. An entry whose list
// can't be read whole stays as it is, list and all. From a whole list it
// removes a path only when its file name is one the program gives its
// temporaries (`is_own_temporary_file_name`) and it is still a regular file
// (not a link, a folder or anything else) owned by this user; then the entry
// goes, as does an entry with no list (its work made no file). No folder of
// the user's is ever scanned for names. While it works on an entry the sweep
// holds its lock, and it removes {id}.lock last, still holding it.
//
// An entry comes to life in an order that keeps it safe from a sweep running
// at the same time, in this process or another: {id}.lock is created new
// (O_EXCL), locked, and then checked to still be the file at its name (a
// sweep may have taken it in the instant before the lock and removed it as
// empty; the work then starts another entry). Only then is {id}.paths written.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "result.h"

namespace tamsel {

// The journal's folder: cache_dir() / "Temporaries". Not created here.
std::filesystem::path temporaries_dir();

// The temporary files of one piece of work, journalled. Used by one thread at
// a time. When it goes, every file it still lists is removed and its entry
// with them. The entry is opened at the first `create`; when the journal
// can't be written (no cache folder can be made, or its journal folder isn't
// the user's own), files are still made, but a kill leaves them where they
// are rather than risk anyone else's.
class TemporaryFiles {
public:
    TemporaryFiles() = default;
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;
    ~TemporaryFiles();

    // Journals `path` (made absolute), then creates it as a new empty file
    // with `mode` (less the umask), never over anything already there.
    // Gives the absolute path and an open write descriptor that the caller
    // closes, or the system's error (std::errc::file_exists when the name is
    // taken; the path is then dropped from the journal, and what is there
    // stays). A name that isn't one the program gives its temporaries
    // (`is_own_temporary_file_name`) is journalled too, but a sweep after a
    // kill leaves its file where it is.
    struct Created {
        std::filesystem::path path;
        int fd = -1;
    };
    Result<Created, std::error_code> create(const std::filesystem::path& path, mode_t mode = 0666);

    // The file has been moved to its own name: it is forgotten, not removed.
    void keep(const std::filesystem::path& path);
    // Removes the file and forgets it.
    void remove(const std::filesystem::path& path);

    // The files made and not yet kept or removed.
    const std::vector<std::filesystem::path>& paths() const { return paths_; }

private:
    bool open_entry();
    bool write_list();
    void forget(const std::filesystem::path& path);

    std::vector<std::filesystem::path> paths_;
    std::filesystem::path folder_;
    std::string id_;
    int lock_fd_ = -1;
    // The journal's folder and the cache folder it lies in, as they were
    // opened and checked with the entry.
    int folder_fd_ = -1;
    int cache_fd_ = -1;
    bool tried_ = false;
};

// Removes the temporary files that ended work (a crash, a kill) left behind,
// as the journal lists them, and those entries; entries whose work still
// runs, in this process or any other, are left alone. Gives how many files
// went. Safe to run from many threads and processes at once.
std::size_t sweep_temporary_files();

// An entry's list as the journal writes it: a header line, each path ended
// by a NUL, an "end" line.
std::string journal_list_text(const std::vector<std::filesystem::path>& paths);
// The paths of a whole list, or nothing for a text that isn't one (no header,
// no last line, a last path without its NUL).
std::optional<std::vector<std::filesystem::path>> read_journal_list(std::string_view text);

}  // namespace tamsel
