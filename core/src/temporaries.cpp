#include "temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "folders.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "tamsel temporaries 1\n";
constexpr std::string_view kTrailer = "end\n";
// A list is a few paths; anything larger was not written by the program.
constexpr std::size_t kMaxListBytes = std::size_t{1} << 20;

std::atomic<std::uint32_t> entry_counter{0};
std::atomic<bool> told_unjournalled{false};

std::error_code last_error() { return {errno, std::generic_category()}; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the descriptor is still the file at `name` in the folder: a sweep
// may have removed the name while the descriptor was being opened or locked.
bool still_named(int folder_fd, const char* name, int fd) {
    struct stat opened{};
    struct stat named{};
    return ::fstat(fd, &opened) == 0 && ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(named.st_mode) && same_file(opened, named);
}

int lock_now(int fd) {
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return locked;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

std::string list_text(const std::vector<fs::path>& paths) {
    std::string text(kHeader);
    for (const fs::path& path : paths) {
        text += path.native();
        text += '\0';
    }
    text += kTrailer;
    return text;
}

// The paths of a list file, or none when it is missing, not a regular file,
// too large, or not whole (a list without its header and last line, or
// whose last path is cut short).
std::optional<std::vector<fs::path>> read_list(int folder_fd, const std::string& name) {
    const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    struct stat info{};
    bool whole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
                 static_cast<std::uintmax_t>(info.st_size) <= kMaxListBytes;
    if (whole) {
        bytes.resize(kMaxListBytes + 1);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) whole = false;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        whole = whole && done <= kMaxListBytes;
    }
    ::close(fd);
    if (!whole) return std::nullopt;

    std::string_view text(bytes);
    if (!text.starts_with(kHeader) || !text.ends_with(kTrailer)) return std::nullopt;
    text.remove_prefix(kHeader.size());
    text.remove_suffix(kTrailer.size());
    // Every path ends with its NUL; a path has none inside.
    if (!text.empty() && text.back() != '\0') return std::nullopt;
    std::vector<fs::path> paths;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        paths.emplace_back(std::string(text.substr(0, end)));
        text.remove_prefix(end + 1);
    }
    return paths;
}

enum class Leftover { Removed, Gone, NotOurs, Unreachable };

// Removes one listed path when it is still what the program made there: a
// regular file of this user. A link, a folder or another user's file at that
// name is someone else's and stays.
Leftover remove_leftover(const fs::path& path) {
    if (!path.is_absolute()) return Leftover::NotOurs;
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? Leftover::Gone : Leftover::Unreachable;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return Leftover::NotOurs;
    if (::unlink(path.c_str()) == 0) return Leftover::Removed;
    return errno == ENOENT ? Leftover::Gone : Leftover::Unreachable;
}

}  // namespace

fs::path temporaries_dir() { return cache_dir() / "Temporaries"; }

TemporaryFiles::~TemporaryFiles() {
    for (const fs::path& path : paths_) ::unlink(path.c_str());
    if (lock_fd_ < 0) return;
    // The lock file goes last, while it is still held: no sweep ever sees an
    // entry half taken down.
    for (const char* suffix : {".paths", ".paths.new", ".lock"}) ::unlink((folder_ / (id_ + suffix)).c_str());
    ::close(lock_fd_);
    // Nothing is left behind when nothing runs: the folder goes when empty.
    ::rmdir(folder_.c_str());
}

bool TemporaryFiles::open_entry() {
    tried_ = true;
    folder_ = temporaries_dir();
    std::error_code error;
    fs::create_directories(folder_.parent_path(), error);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The lists name the user's files: for the user's eyes only. The
        // folder goes whenever it is left empty, so it may have to be made
        // again between any two steps here.
        if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
            error = last_error();
            break;
        }
        const int folder_fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0) {
            error = last_error();
            if (errno == ENOENT) continue;
            break;
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::uint32_t n = entry_counter.fetch_add(40'503, std::memory_order_relaxed) ^
                                static_cast<std::uint32_t>(now.tv_nsec < 0 ? 0 : now.tv_nsec);
        std::string id = fmt::format("{}-{:08x}", ::getpid(), n);
        const std::string lock_name = id + ".lock";
        const int fd = ::openat(folder_fd, lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = last_error();
            ::close(folder_fd);
            if (errno == EEXIST || errno == ENOENT) continue;
            break;
        }
        if (lock_now(fd) != 0) {
            const int why = errno;
            ::close(fd);
            if (why != EWOULDBLOCK) {
                // No locks on this file system: liveness could never be shown.
                ::unlinkat(folder_fd, lock_name.c_str(), 0);
                ::close(folder_fd);
                error = {why, std::generic_category()};
                break;
            }
            // A sweep holds it: it found the entry empty and removes it.
            ::close(folder_fd);
            continue;
        }
        const bool named = still_named(folder_fd, lock_name.c_str(), fd);
        ::close(folder_fd);
        if (!named) {
            ::close(fd);
            continue;
        }
        id_ = std::move(id);
        lock_fd_ = fd;
        return true;
    }
    if (!told_unjournalled.exchange(true)) {
        std::fprintf(stderr, "tamsel: temporary files can't be journalled in %s (%s); a killed copy's would stay\n",
                     folder_.c_str(), error ? error.message().c_str() : "no free entry");
    }
    return false;
}

bool TemporaryFiles::write_list() {
    const fs::path list = folder_ / (id_ + ".paths");
    if (paths_.empty()) return ::unlink(list.c_str()) == 0 || errno == ENOENT;
    const fs::path fresh = folder_ / (id_ + ".paths.new");
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write_all(fd, list_text(paths_)) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    // On disk before the rename: after a crash the list is the old one or the
    // new one, whole.
    return written && ::rename(fresh.c_str(), list.c_str()) == 0;
}

Result<TemporaryFiles::Created, std::error_code> TemporaryFiles::create(const fs::path& path, mode_t mode) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) return error;
    if (!tried_) open_entry();
    paths_.push_back(absolute);
    // A list that can't be written leaves the one before it: the file is
    // still made, and only a kill would leave it behind.
    if (lock_fd_ >= 0) write_list();
    const int fd = ::open(absolute.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = last_error();
        // Whatever stands at the name is not ours.
        paths_.pop_back();
        if (lock_fd_ >= 0) write_list();
        return error;
    }
    return Created{std::move(absolute), fd};
}

void TemporaryFiles::forget(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    const auto at = std::find_if(paths_.begin(), paths_.end(),
                                 [&](const fs::path& listed) { return listed == path || (!error && listed == absolute); });
    if (at == paths_.end()) return;
    paths_.erase(at);
    if (lock_fd_ >= 0) write_list();
}

void TemporaryFiles::keep(const fs::path& path) { forget(path); }

void TemporaryFiles::remove(const fs::path& path) {
    ::unlink(path.c_str());
    forget(path);
}

std::size_t sweep_temporary_files() {
    const fs::path folder = temporaries_dir();
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return 0;
    std::vector<std::string> ids;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (name.size() > 5 && name.ends_with(".lock")) ids.push_back(name.substr(0, name.size() - 5));
    }

    std::size_t removed = 0;
    for (const std::string& id : ids) {
        const std::string lock_name = id + ".lock";
        const int fd = ::openat(folder_fd, lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // Held: the work runs (or is just starting). Another sweep may have
        // taken the entry down meanwhile: then the name is gone or is another
        // file.
        if (lock_now(fd) != 0 || !still_named(folder_fd, lock_name.c_str(), fd)) {
            ::close(fd);
            continue;
        }
        bool retry_later = false;
        if (const std::optional<std::vector<fs::path>> paths = read_list(folder_fd, id + ".paths")) {
            for (const fs::path& path : *paths) {
                switch (remove_leftover(path)) {
                    case Leftover::Removed: ++removed; break;
                    case Leftover::Unreachable: retry_later = true; break;
                    case Leftover::Gone:
                    case Leftover::NotOurs: break;
                }
            }
        }
        // A file that couldn't be looked at now (a folder that can't be read
        // for the moment) keeps its entry for the next sweep.
        if (!retry_later) {
            for (const char* suffix : {".paths", ".paths.new", ".lock"}) ::unlinkat(folder_fd, (id + suffix).c_str(), 0);
        }
        ::close(fd);
    }
    ::close(folder_fd);
    ::rmdir(folder.c_str());  // when empty
    return removed;
}

}  // namespace tamsel
