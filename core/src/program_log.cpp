#include "program_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "folders.h"
#include "texts.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Characters of valid UTF-8 that still break or turn a line where it is
// read: the C1 controls (U+0085 is a line end to some readers), the line and
// paragraph separators, and the marks that reorder text, which could make a
// line read otherwise than it was written.
bool breaks_a_line(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Makes the folder, and every missing folder above it, for the user alone
// (the XDG rules ask 0700 of the base folders too); what exists is left as
// it is.
void make_folders(const fs::path& folder) {
    struct stat info {};
    if (folder.empty() || ::stat(folder.c_str(), &info) == 0) return;
    const fs::path parent = folder.parent_path();
    if (parent != folder) make_folders(parent);
    ::mkdir(folder.c_str(), 0700);
}

// The logs folder, made when missing, open when it is the user's own: a real
// folder (the last step of its path is never a link) that no one else may
// write to.
std::optional<int> open_logs_folder() {
    const fs::path folder = logs_dir();
    make_folders(folder);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || private_folder_fault(info, OthersMay::Read)) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

fs::path log_file() { return logs_dir() / kLogFileName; }

bool make_logs_folder() {
    const std::optional<int> folder = open_logs_folder();
    if (folder) ::close(*folder);
    return folder.has_value();
}

std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<Utf8Character> c = utf8_character_at(text, at);
        if (!c) {
            out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (c->length == 1) {
            out += escape_control_characters(text.substr(at, 1));
        } else if (breaks_a_line(c->code_point)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c->code_point));
        } else {
            out += text.substr(at, c->length);
        }
        at += c->length;
    }
    return out;
}

std::string log_line(std::uint64_t unix_seconds, std::uint32_t process, std::string_view message) {
    const auto seconds = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z [{}] {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, process, log_text(message));
}

std::string log_quoted(const fs::path& path) {
    std::string out = "\"";
    for (const char c : path.native()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void write_log(std::string_view message) {
    const std::string line = log_line(unix_seconds_now(), static_cast<std::uint32_t>(::getpid()), message);
    const std::optional<int> opened = open_logs_folder();
    if (!opened) return;
    const Descriptor folder(*opened);
    // At most one turn: should the full file not be renamed (something that
    // isn't a file in the old file's place), the line still goes into it.
    for (bool may_turn = true;; may_turn = false) {
        // Non-blocking, so that a pipe planted under the name can't hold the
        // writer; it is refused as not a regular file.
        const Descriptor file(::openat(folder.get(), kLogFileName,
                                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                                       0600));
        if (!file) return;
        struct stat info {};
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
        if (may_turn && static_cast<std::uint64_t>(info.st_size) > kLogLimit) {
            // Of several writers that found it full, the one that holds the
            // lock first turns it; the others then find a new file under the
            // name and write there.
            if (::flock(file.get(), LOCK_EX) == 0) {
                struct stat named {};
                if (::fstatat(folder.get(), kLogFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, info)) {
                    ::renameat(folder.get(), kLogFileName, folder.get(), kOldLogFileName);
                }
            }
            continue;  // closing the file lets the lock go
        }
        // One write of the whole line: no line of another writer falls inside it.
        [[maybe_unused]] const ssize_t written = ::write(file.get(), line.data(), line.size());
        return;
    }
}

}  // namespace tamsel
