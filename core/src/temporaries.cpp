#include "temporaries.h"

#include <dirent.h>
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
#include <utility>

#include <fmt/format.h>

#include "descriptors.h"
#include "folders.h"
#include "texts.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "tamsel temporaries 1\n";
constexpr std::string_view kTrailer = "end\n";
// A list is a few paths; anything larger was not written by the program.
constexpr std::size_t kMaxListBytes = std::size_t{1} << 20;

std::atomic<std::uint32_t> entry_counter{0};
std::atomic<bool> told_unusable{false};

std::error_code last_error() { return {errno, std::generic_category()}; }

// A descriptor, closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// The journal's folder, open, and the cache folder it lies in.
struct OpenFolder {
    Descriptor cache;
    Descriptor folder;
};

// Why the journal's folder can't be used. A missing one leaves nothing to
// sweep.
struct Unusable {
    bool missing = false;
    std::string why;
};

// Opens the journal's folder, made first (for the user alone) when `make`
// asks, and only when it is the user's own: a real folder, not a link to one
// (the sweep would take whatever lies where it leads for entries, and work
// would write its entries there), owned by this user and closed to everyone
// else (its lists name the user's files, and an entry someone else put there
// would have the sweep remove whatever it lists). A folder that isn't is
// left exactly as it is: nothing is swept in it nor written to it.
Result<OpenFolder, Unusable> open_folder(const fs::path& folder, bool make) {
    const fs::path cache = folder.parent_path();
    if (make) {
        std::error_code ignored;
        fs::create_directories(cache, ignored);
    }
    OpenFolder opened;
    // The cache folder itself may well be a link of the user's (to another
    // disk, say): it is followed.
    opened.cache = Descriptor(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.cache) return Unusable{errno == ENOENT, errno_text(errno)};
    const std::string name = folder.filename().native();
    if (make && ::mkdirat(opened.cache.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return Unusable{false, errno_text(errno)};
    }
    opened.folder =
        Descriptor(::openat(opened.cache.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!opened.folder) {
        const int error = errno;
        if (::fstatat(opened.cache.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
            return Unusable{false, S_ISLNK(info.st_mode) ? "it is a link" : "it is not a folder"};
        }
        return Unusable{error == ENOENT, errno_text(error)};
    }
    if (::fstat(opened.folder.get(), &info) != 0) return Unusable{false, errno_text(errno)};
    if (const std::optional<FolderFault> fault = private_folder_fault(info, OthersMay::Nothing)) {
        switch (*fault) {
            case FolderFault::NotAFolder: return Unusable{false, "it is not a folder"};
            case FolderFault::AnotherUsers: return Unusable{false, "it belongs to another user"};
            case FolderFault::OpenToOthers: break;
        }
        return Unusable{false, "other users have access to it"};
    }
    return opened;
}

void tell_unusable(const fs::path& folder, const std::string& why) {
    if (told_unusable.exchange(true)) return;
    std::fprintf(stderr, "tamsel: temporary files can't be journalled in %s (%s); a killed copy's would stay\n",
                 escape_control_characters(folder.native()).c_str(), why.c_str());
}

// Whether `id` is one the journal gives its entries: "{pid}-{8 hex}". No
// other name in the folder is an entry, whatever it ends with.
bool is_entry_id(std::string_view id) {
    const std::size_t dash = id.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || id.front() == '0') return false;
    const std::string_view pid = id.substr(0, dash);
    const std::string_view n = id.substr(dash + 1);
    return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) && n.size() == 8 &&
           std::all_of(n.begin(), n.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The ids of the entries in the folder: the names "{id}.lock".
std::vector<std::string> entry_ids(int folder_fd) {
    std::vector<std::string> ids;
    const int listing_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return ids;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return ids;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!name.ends_with(".lock")) continue;
        name.remove_suffix(5);
        if (is_entry_id(name)) ids.emplace_back(name);
    }
    ::closedir(listing);
    return ids;
}

// Whether an open file is a lock as the journal makes them: a regular file
// of this user's, empty.
bool is_entry_lock(int fd) {
    struct stat info{};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_size == 0;
}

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

// What an entry's list file holds: nothing (there is none: the work has
// made no file, for each is written down before it is made), the paths of a
// whole list, or something that isn't a whole list (missing its header or
// its last line, a last path cut short, too large, not a regular file of
// this user's), of which nothing can be said.
struct EntryList {
    enum class State { None, Whole, NotWhole };
    State state = State::None;
    std::vector<fs::path> paths;
};

EntryList read_list(int folder_fd, const std::string& name) {
    const EntryList not_whole{EntryList::State::NotWhole, {}};
    const Descriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? EntryList{} : not_whole;
    const Result<std::string> bytes = read_bounded_file(fd.get(), kMaxListBytes, FileOwner::ThisUser);
    if (!bytes) return not_whole;

    std::optional<std::vector<fs::path>> paths = read_journal_list(*bytes);
    if (!paths) return not_whole;
    return EntryList{EntryList::State::Whole, std::move(*paths)};
}

enum class Leftover { Removed, Gone, NotOurs, Unreachable };

// Removes one listed path when it is still what the program made there: a
// file named as the program names its temporaries (a list names nothing
// else, whatever it says), and a regular file of this user's. A link, a
// folder or another user's file at that name is someone else's and stays. The
// name is looked at and removed in the folder opened once, so that the folder
// can't be swapped for another in between.
Leftover remove_leftover(const fs::path& path) {
    if (!path.is_absolute() || !is_own_temporary_file_name(path.filename())) return Leftover::NotOurs;
    const Descriptor folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno == ENOENT || errno == ENOTDIR ? Leftover::Gone : Leftover::Unreachable;
    const std::string name = path.filename().native();
    struct stat info{};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Leftover::Gone : Leftover::Unreachable;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return Leftover::NotOurs;
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0) return Leftover::Removed;
    return errno == ENOENT ? Leftover::Gone : Leftover::Unreachable;
}

}  // namespace

fs::path temporaries_dir() { return cache_dir() / "Temporaries"; }

TemporaryFiles::~TemporaryFiles() {
    for (const fs::path& path : paths_) ::unlink(path.c_str());
    if (lock_fd_ < 0) return;
    // The lock file goes last, while it is still held: no sweep ever sees an
    // entry half taken down.
    for (const char* suffix : {".paths", ".paths.new", ".lock"}) ::unlinkat(folder_fd_, (id_ + suffix).c_str(), 0);
    ::close(lock_fd_);
    ::close(folder_fd_);
    // Nothing is left behind when nothing runs: the folder goes when empty.
    ::unlinkat(cache_fd_, folder_.filename().c_str(), AT_REMOVEDIR);
    ::close(cache_fd_);
}

bool TemporaryFiles::open_entry() {
    tried_ = true;
    folder_ = temporaries_dir();
    std::string why = "no free entry";
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The folder goes whenever it is left empty, so it may have to be
        // made again between any two steps here.
        Result<OpenFolder, Unusable> opened = open_folder(folder_, true);
        if (!opened) {
            why = opened.failure().why;
            if (opened.failure().missing) continue;
            break;
        }
        const int folder_fd = opened->folder.get();
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::uint32_t n = entry_counter.fetch_add(40'503, std::memory_order_relaxed) ^
                                static_cast<std::uint32_t>(now.tv_nsec < 0 ? 0 : now.tv_nsec);
        std::string id = fmt::format("{}-{:08x}", ::getpid(), n);
        const std::string lock_name = id + ".lock";
        const int fd = ::openat(folder_fd, lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            why = errno_text(errno);
            if (errno == EEXIST || errno == ENOENT) continue;
            break;
        }
        if (lock_now(fd) != 0) {
            const int error = errno;
            ::close(fd);
            if (error != EWOULDBLOCK) {
                // No locks on this file system: liveness could never be shown.
                ::unlinkat(folder_fd, lock_name.c_str(), 0);
                why = errno_text(error);
                break;
            }
            // A sweep holds it: it found the entry empty and removes it.
            continue;
        }
        if (!still_named(folder_fd, lock_name.c_str(), fd)) {
            ::close(fd);
            continue;
        }
        id_ = std::move(id);
        lock_fd_ = fd;
        folder_fd_ = opened->folder.release();
        cache_fd_ = opened->cache.release();
        return true;
    }
    tell_unusable(folder_, why);
    return false;
}

bool TemporaryFiles::write_list() {
    const std::string list = id_ + ".paths";
    if (paths_.empty()) return ::unlinkat(folder_fd_, list.c_str(), 0) == 0 || errno == ENOENT;
    const std::string fresh = id_ + ".paths.new";
    const int fd =
        ::openat(folder_fd_, fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write_all(fd, journal_list_text(paths_)).ok() && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    // On disk before the rename: after a crash the list is the old one or the
    // new one, whole.
    return written && ::renameat(folder_fd_, fresh.c_str(), folder_fd_, list.c_str()) == 0;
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

std::string journal_list_text(const std::vector<fs::path>& paths) {
    std::string text(kHeader);
    for (const fs::path& path : paths) {
        text += path.native();
        text += '\0';
    }
    text += kTrailer;
    return text;
}

std::optional<std::vector<fs::path>> read_journal_list(std::string_view text) {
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

std::size_t sweep_temporary_files() {
    const fs::path folder = temporaries_dir();
    Result<OpenFolder, Unusable> opened = open_folder(folder, false);
    if (!opened) {
        if (!opened.failure().missing) tell_unusable(folder, opened.failure().why);
        return 0;
    }
    const int folder_fd = opened->folder.get();

    std::size_t removed = 0;
    for (const std::string& id : entry_ids(folder_fd)) {
        const std::string lock_name = id + ".lock";
        const Descriptor lock(::openat(folder_fd, lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Held: the work runs (or is just starting). Another sweep may have
        // taken the entry down meanwhile: then the name is gone or is another
        // file.
        if (!lock || !is_entry_lock(lock.get()) || lock_now(lock.get()) != 0 ||
            !still_named(folder_fd, lock_name.c_str(), lock.get())) {
            continue;
        }
        // A list that can't be read whole says nothing to be trusted: the
        // entry stays as it is, its files and the list itself.
        const EntryList list = read_list(folder_fd, id + ".paths");
        if (list.state == EntryList::State::NotWhole) continue;
        bool retry_later = false;
        for (const fs::path& path : list.paths) {
            switch (remove_leftover(path)) {
                case Leftover::Removed: ++removed; break;
                case Leftover::Unreachable: retry_later = true; break;
                case Leftover::Gone:
                case Leftover::NotOurs: break;
            }
        }
        // A file that couldn't be looked at now (a folder that can't be read
        // for the moment) keeps its entry for the next sweep.
        if (!retry_later) {
            for (const char* suffix : {".paths", ".paths.new", ".lock"}) ::unlinkat(folder_fd, (id + suffix).c_str(), 0);
        }
    }
    // When empty.
    ::unlinkat(opened->cache.get(), folder.filename().c_str(), AT_REMOVEDIR);
    return removed;
}

}  // namespace tamsel
