#include "folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "descriptors.h"
#include "temporaries.h"
#include "utf8.h"

namespace tamsel {
namespace {

// The longest "{stem} ({label})" that output_file_name makes. Every name made
// from it must fit in 255 bytes: the copy's number, a second number from
// place_copy, the temporary name ".{name}.tamsel-xxxxxxxx.mp4" and the
// finishing name ".{temporary name}.index-first" add at most 56 bytes.
constexpr size_t kMaxNameBase = 199;

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

fs::path home_dir() {
    if (auto home = env_value("HOME")) return *home;
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    return "/";
}

// An XDG base folder: the variable when it holds an absolute path (relative
// values are ignored, as the XDG rules say), else the default under home.
fs::path xdg_base(const char* variable, const char* default_under_home) {
    if (auto value = env_value(variable)) {
        fs::path path(*value);
        if (path.is_absolute()) return path;
    }
    return home_dir() / default_under_home;
}

fs::path program_folder(const fs::path& base) { return base / "Orvane" / "Tamsel"; }

// The list holds a few lines; a larger file is not read.
constexpr std::uint64_t kMaxUserDirsBytes = 64 * 1024;

// XDG_DOWNLOAD_DIR="$HOME/Downloads" or ="/absolute/path" in user-dirs.dirs.
std::optional<fs::path> user_dirs_download() {
    const fs::path path = xdg_base("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const Result<std::string> text = read_bounded_file(fd, kMaxUserDirsBytes);
    ::close(fd);
    if (!text) return std::nullopt;
    std::string_view lines = *text;
    while (!lines.empty()) {
        std::string_view rest = lines.substr(0, lines.find('\n'));
        lines.remove_prefix(std::min(lines.size(), rest.size() + 1));
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
        if (!rest.starts_with(kKey)) continue;
        rest.remove_prefix(kKey.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        if (!rest.starts_with('=')) continue;
        rest.remove_prefix(1);
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        if (!rest.starts_with('"')) continue;
        rest.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value += rest[i];
            }
        }
        if (!closed) continue;
        constexpr std::string_view kHome = "$HOME";
        if (std::string_view(value).starts_with(kHome)) {
            std::string_view tail = std::string_view(value).substr(kHome.size());
            if (!tail.empty() && tail.front() != '/') continue;
            while (tail.starts_with('/')) tail.remove_prefix(1);
            return tail.empty() ? home_dir() : home_dir() / tail;
        }
        if (std::string_view(value).starts_with('/')) return fs::path(value);
        // A relative value is ignored.
    }
    return std::nullopt;
}

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// split a UTF-8 sequence.
std::string cut_utf8(const std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t cut = max_bytes;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    return text.substr(0, cut);
}

bool names_same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::absolute(a, error).lexically_normal() == fs::absolute(b, error).lexically_normal()) return true;
    return fs::equivalent(a, b, error);
}

bool something_exists(const fs::path& path) {
    struct stat info{};
    return lstat(path.c_str(), &info) == 0;  // a dangling symbolic link takes the name too
}

fs::path folder_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::atomic<std::uint32_t> temporary_counter{0};

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_decimal(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes `suffix` off the end of `text` when it is there.
bool cut_suffix(std::string_view& text, std::string_view suffix) {
    if (!text.ends_with(suffix)) return false;
    text.remove_suffix(suffix.size());
    return true;
}

// Takes the mark ".tamsel-{8 hex}" off the end of `text` when it is there.
bool cut_temporary_mark(std::string_view& text) {
    constexpr std::string_view kMark = ".tamsel-";
    constexpr std::size_t kDigits = 8;
    if (text.size() < kMark.size() + kDigits) return false;
    const std::string_view tail = text.substr(text.size() - kMark.size() - kDigits);
    if (!tail.starts_with(kMark) || !is_lower_hex(tail.substr(kMark.size()))) return false;
    text.remove_suffix(tail.size());
    return true;
}

// ".{stem}.tamsel-{8 hex}.mp4", as temporary_path makes it.
bool is_temporary_copy_name(std::string_view name) {
    return name.starts_with('.') && cut_suffix(name, ".mp4") && cut_temporary_mark(name);
}

// ".{stem}.tamsel-{8 hex}.pass[{n}]", with or without one of the names x264
// or x265 makes from it.
bool is_analysis_name(std::string_view name) {
    for (std::string_view made : {".mbtree.temp", ".mbtree", ".cutree.temp", ".cutree", ".temp"}) {
        if (cut_suffix(name, made)) break;
    }
    const std::size_t pass = name.rfind(".pass");
    if (pass == std::string_view::npos) return false;
    const std::string_view n = name.substr(pass + 5);
    if (!n.empty() && (!is_decimal(n) || n.size() > 2 || n.front() == '0')) return false;
    name = name.substr(0, pass);
    return name.starts_with('.') && cut_temporary_mark(name);
}

// ".tamsel-write-test-{pid}-{8 hex}".
bool is_write_test_name(std::string_view name) {
    constexpr std::string_view kStart = ".tamsel-write-test-";
    if (!name.starts_with(kStart)) return false;
    name.remove_prefix(kStart.size());
    const std::size_t dash = name.find('-');
    return dash != std::string_view::npos && is_decimal(name.substr(0, dash)) && name.size() - dash - 1 == 8 &&
           is_lower_hex(name.substr(dash + 1));
}

}  // namespace

fs::path cache_dir() {
    if (auto dir = env_value("TAMSEL_CACHE_DIR")) return *dir;
    return program_folder(xdg_base("XDG_CACHE_HOME", ".cache"));
}

fs::path settings_dir() {
    if (std::getenv("TAMSEL_AUTOMATION") != nullptr) return cache_dir() / "automation-settings";
    return program_folder(xdg_base("XDG_CONFIG_HOME", ".config"));
}

fs::path logs_dir() { return xdg_base("XDG_STATE_HOME", ".local/state") / "tamsel"; }

fs::path downloads_dir() {
    if (auto dir = user_dirs_download()) return *dir;
    return home_dir() / "Downloads";
}

OutputFolder choose_output_folder(const fs::path& source, const std::optional<fs::path>& chosen) {
    if (chosen) {
        if (is_writable_folder(*chosen)) return {*chosen, false};
    } else {
        fs::path source_folder = source.parent_path();
        if (is_writable_folder(source_folder)) return {source_folder, false};
    }
    return {downloads_dir(), true};
}

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
    struct statvfs info{};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail, not f_bfree: the blocks kept for root are not the user's.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string folder_display_name(const fs::path& folder) {
    std::string name = folder.filename().native();
    if (name.empty()) name = folder.empty() ? std::string(".") : folder.native();
    return to_valid_utf8(name);
}

bool out_of_room(const fs::path& folder) {
    // Less than a megabyte: the stdio buffer of an encoder's statistics, a
    // few pictures of its block weights, or one write of the muxer's
    // won't go in.
    constexpr std::uint64_t kNextToNothing = std::uint64_t{1} << 20;
    const std::optional<std::uint64_t> free = free_bytes(folder.empty() ? fs::path(".") : folder);
    return free && *free < kNextToNothing;
}

std::string disk_full_text(const fs::path& folder) {
    return fmt::format("The disk that holds {} is full; make room there and try again.",
                       name_in_sentence(folder_display_name(folder)));
}

bool is_writable_folder(const fs::path& folder) {
    struct stat info{};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // A file without a name: nothing is left in the user's folder, however
    // the program ends.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    // A file system without such files: a unique new name (a leftover of an
    // earlier run never makes the folder look unwritable), journalled like
    // every temporary file.
    TemporaryFiles temporaries;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::uint32_t n = temporary_counter.fetch_add(40'503, std::memory_order_relaxed);
        Result<TemporaryFiles::Created, std::error_code> made =
            temporaries.create(folder / fmt::format(".tamsel-write-test-{}-{:08x}", getpid(), n), 0600);
        if (made) {
            close(made->fd);
            return true;  // removed with `temporaries`
        }
        if (made.failure() != std::errc::file_exists) return false;
    }
    return false;
}

fs::path output_file_name(const fs::path& source, std::string_view label, const fs::path& folder,
                          const std::function<bool(const fs::path&)>& is_taken) {
    const size_t decoration = label.size() + 3;  // " (" and ")"
    const std::string stem =
        cut_utf8(source.stem().native(), kMaxNameBase > decoration ? kMaxNameBase - decoration : 0);
    const std::string base = fmt::format("{} ({})", stem, label);
    for (std::uint64_t n = 1;; ++n) {
        const fs::path candidate = folder / (n == 1 ? fmt::format("{}.mp4", base) : fmt::format("{} {}.mp4", base, n));
        if (names_same_file(candidate, source)) continue;
        if (!is_taken(candidate)) return candidate;
    }
}

fs::path temporary_path(const fs::path& output) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto nanoseconds = now.tv_sec < 0 ? 0u : static_cast<std::uint32_t>(now.tv_nsec);
    const std::uint32_t n = temporary_counter.fetch_add(40'503, std::memory_order_relaxed) ^
                            (static_cast<std::uint32_t>(getpid()) << 12) ^ nanoseconds;
    return folder_of(output) / fmt::format(".{}.tamsel-{:08x}.mp4", output.stem().native(), n);
}

fs::path index_first_path(const fs::path& path) {
    return path.parent_path() / fmt::format(".{}.index-first", path.filename().native());
}

bool is_own_temporary_file_name(const fs::path& path) {
    const std::string& name = path.native();
    if (name.find('/') != std::string::npos) return false;
    std::string_view index_first = name;
    if (index_first.starts_with('.') && cut_suffix(index_first, ".index-first")) {
        index_first.remove_prefix(1);
        return is_temporary_copy_name(index_first);
    }
    return is_temporary_copy_name(name) || is_analysis_name(name) || is_write_test_name(name);
}

std::optional<FolderFault> private_folder_fault(const struct stat& info, OthersMay others) {
    if (!S_ISDIR(info.st_mode)) return FolderFault::NotAFolder;
    if (info.st_uid != ::geteuid()) return FolderFault::AnotherUsers;
    const mode_t closed = others == OthersMay::Read ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
    if ((info.st_mode & closed) != 0) return FolderFault::OpenToOthers;
    return std::nullopt;
}

bool is_temporary_name(const fs::path& path) {
    const std::string name = path.filename().native();
    return name.starts_with('.') && name.find(".tamsel-") != std::string::npos;
}

Result<fs::path> place_copy(const fs::path& temporary, const fs::path& output) {
    const std::string stem = output.stem().native();
    const fs::path folder = folder_of(output);
    for (std::uint64_t n = 1;; ++n) {
        const fs::path candidate = n == 1 ? output : folder / fmt::format("{} {}.mp4", stem, n);
        if (something_exists(candidate)) continue;
        const std::error_code error = rename_no_replace(temporary, candidate);
        if (!error) return candidate;
        if (error != std::errc::file_exists) return fail(error.message());
    }
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int error = errno;
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        // The file system refuses the flag: a hard link also never replaces.
        if (link(from.c_str(), to.c_str()) == 0) {
            unlink(from.c_str());
            return {};
        }
        error = errno;
    }
    if (error == EEXIST) return std::make_error_code(std::errc::file_exists);
    return {error, std::generic_category()};
}

namespace {

constexpr VideoFileKind kVideoFileKinds[] = {
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},
    {"asf", "application/vnd.ms-asf;video/x-ms-asf"},
    {"mts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"ts", "video/mp2t"},
    {"3gp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"flv", "video/x-flv"},
    {"264", "video/H264"},
    {"265", "video/H265"},
    {"hevc", "video/H265"},
    // What cameras, discs and recorders write: MXF, MPEG program streams
    // (camcorders' MOD, DVDs' VOB, DVD recorders' VRO), transport streams
    // (TOD, HDV's M2T), DV, bare MPEG video, Windows recorded TV.
    {"mxf", "application/mxf"},
    {"mod", ""},  // "audio/x-mod" is music
    {"tod", ""},
    {"vob", "video/mpeg"},
    {"vro", ""},
    {"mpe", "video/mpeg"},
    {"m2t", "video/mp2t"},
    {"dv", "video/dv"},
    {"dif", ""},
    {"m2v", ""},
    {"m1v", ""},
    {"wtv", ""},
    // And what people download and pass on.
    {"ogv", "video/ogg;video/x-theora+ogg"},
    {"ogm", "video/x-ogm+ogg"},
    {"gif", "image/gif"},
    {"apng", ""},  // APNG files are known to the desktop as PNG pictures
    {"divx", "video/x-msvideo"},
    {"f4v", "video/mp4"},
    {"rm", "application/vnd.rn-realmedia"},
    {"rmvb", "application/vnd.rn-realmedia"},
    {"y4m", ""},
};

}  // namespace

std::span<const VideoFileKind> video_file_kinds() { return kVideoFileKinds; }

bool is_video_file(const fs::path& path) {
    if (is_temporary_name(path)) return false;
    const std::string name = path.filename().native();
    if (name.empty() || name == "..") return false;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::any_of(std::begin(kVideoFileKinds), std::end(kVideoFileKinds),
                       [&](const VideoFileKind& kind) { return kind.extension == extension; });
}

}  // namespace tamsel
