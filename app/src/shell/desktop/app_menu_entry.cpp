// The app-menu entry: a desktop entry in the user's applications folder,
// written whole to a temporary file beside it and renamed into place, its
// lines in that folder's MIME cache, and the settings' switch that adds it
// with its icon or removes them all; and the package's entry, looked for in
// the system's data folders.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "descriptors.h"
#include "folders.h"
#include "result.h"
#include "shell/desktop/desktop.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryId = "Orvane.Tamsel.desktop";
constexpr std::string_view kMimeCacheGroup = "[MIME Cache]";

// The MimeType= list: every type of app_menu_mime_types() with its ';'.
std::string video_mime_types() {
    std::string list;
    for (const std::string& type : app_menu_mime_types()) (list += type) += ';';
    return list;
}

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// The escapes every string value of a desktop entry takes.
std::string escape_string_value(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// `text` without the blanks and tabs at either end.
std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The ids of a MIME cache line's value ("a.desktop;b.desktop;").
std::vector<std::string_view> split_ids(std::string_view value) {
    std::vector<std::string_view> ids;
    while (!value.empty()) {
        const std::string_view id = value.substr(0, value.find(';'));
        value.remove_prefix(std::min(value.size(), id.size() + 1));
        if (!trimmed(id).empty()) ids.push_back(trimmed(id));
    }
    return ids;
}

// `text` split into lines, each without its line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// As GLib's key files read lines: blanks before a group's header or a
// comment's '#' do not count.
bool is_group_header(std::string_view line) { return trimmed(line).starts_with('['); }
bool is_comment(std::string_view line) { return trimmed(line).starts_with('#'); }

// Writes `text` to `path` through a temporary file in the same folder that is
// then renamed over it, so that a reader sees the old file or the new one.
Result<void> replace_file(const fs::path& path, std::string_view text) {
    std::string temporary = (path.parent_path() / ("." + path.filename().native() + ".XXXXXX")).native();
    const int file = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (file < 0) return fail(errno_text(errno));
    int failure = 0;
    if (const auto written = write_all(file, text); !written) failure = written.failure().value();
    if (failure == 0 && ::fchmod(file, 0644) != 0) failure = errno;
    if (::close(file) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return fail(errno_text(failure));
    }
    return {};
}

// Removes the file at `path`; one that is not there is no failure.
Result<void> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
    return {};
}

// The same folder, by its identity on disk (a folder not there is no other's).
bool same_folder(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

std::vector<std::string> app_menu_mime_types() {
    // The MIME types of the video file kinds, each once, in the kinds' order,
    // so that the file manager offers "Open with › Tamsel" for them.
    std::vector<std::string> types;
    for (const VideoFileKind& kind : video_file_kinds()) {
        std::string_view rest = kind.mime_types;
        while (!rest.empty()) {
            const std::string_view type = rest.substr(0, rest.find(';'));
            rest.remove_prefix(std::min(rest.size(), type.size() + 1));
            if (!type.empty() && std::find(types.begin(), types.end(), type) == types.end()) types.emplace_back(type);
        }
    }
    return types;
}

std::optional<fs::path> app_menu_entry_path() {
    std::optional<fs::path> data = absolute_env("XDG_DATA_HOME");
    if (!data) {
        const std::optional<fs::path> home = absolute_env("HOME");
        if (!home) return std::nullopt;
        data = *home / ".local" / "share";
    }
    return *data / "applications" / "Orvane.Tamsel.desktop";
}

bool app_menu_entry_exists() {
    const std::optional<fs::path> path = app_menu_entry_path();
    if (!path) return false;
    struct stat info {};
    return ::lstat(path->c_str(), &info) == 0;
}

std::vector<fs::path> system_data_dirs() {
    const char* value = std::getenv("XDG_DATA_DIRS");
    if (value == nullptr || *value == '\0') return {"/usr/local/share", "/usr/share"};
    std::vector<fs::path> dirs;
    std::string_view rest = value;
    while (!rest.empty()) {
        const std::string_view dir = rest.substr(0, rest.find(':'));
        rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
        if (dir.starts_with('/')) dirs.emplace_back(dir);
    }
    return dirs;
}

std::optional<fs::path> package_app_menu_entry() {
    const std::optional<fs::path> own = app_menu_entry_path();
    for (const fs::path& dir : system_data_dirs()) {
        const fs::path applications = dir / "applications";
        // A data home listed among the system's folders holds the user's entry.
        if (own && same_folder(applications, own->parent_path())) continue;
        const fs::path entry = applications / kEntryId;
        struct stat info {};
        if (::stat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return entry;
    }
    return std::nullopt;
}

AppMenuEntries read_app_menu_entries() { return {app_menu_entry_exists(), package_app_menu_entry().has_value()}; }

std::string mime_cache_listing(std::string_view cache, std::string_view id, const std::vector<std::string>& types) {
    std::set<std::string, std::less<>> missing(types.begin(), types.end());
    const std::vector<std::string_view> lines = split_lines(cache);
    std::vector<std::string> out;
    bool in_group = false;
    bool seen_group = false;
    // Where the lines of types that have none yet go: after the group's last
    // line that is not blank.
    size_t group_end = 0;
    for (const std::string_view line : lines) {
        if (is_group_header(line)) {
            in_group = trimmed(line) == kMimeCacheGroup;
            seen_group = seen_group || in_group;
            if (in_group) group_end = out.size() + 1;
            out.emplace_back(line);
            continue;
        }
        const size_t equals = line.find('=');
        if (!in_group || is_comment(line) || equals == std::string_view::npos) {
            out.emplace_back(line);
            if (in_group && !trimmed(line).empty()) group_end = out.size();
            continue;
        }
        const std::string_view type = trimmed(line.substr(0, equals));
        std::vector<std::string_view> ids = split_ids(line.substr(equals + 1));
        const bool wanted = std::find(types.begin(), types.end(), type) != types.end();
        const bool listed = std::find(ids.begin(), ids.end(), id) != ids.end();
        if (wanted) missing.erase(std::string(type));
        if (wanted == listed) {
            out.emplace_back(line);
            group_end = out.size();
            continue;
        }
        if (wanted) {
            ids.push_back(id);
        } else {
            std::erase(ids, id);
            if (ids.empty()) continue;
        }
        std::string changed = std::string(type) + "=";
        for (const std::string_view kept : ids) (changed += kept) += ';';
        out.push_back(std::move(changed));
        group_end = out.size();
    }
    if (!missing.empty()) {
        std::vector<std::string> added;
        for (const std::string& type : missing) added.push_back(type + "=" + std::string(id) + ";");
        if (!seen_group) {
            if (!out.empty() && !trimmed(out.back()).empty()) out.emplace_back();
            out.emplace_back(kMimeCacheGroup);
            group_end = out.size();
        }
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(group_end), added.begin(), added.end());
    }
    std::string text;
    for (const std::string& line : out) (text += line) += '\n';
    return text;
}

bool mime_cache_is_empty(std::string_view cache) {
    for (const std::string_view line : split_lines(cache)) {
        if (!trimmed(line).empty() && trimmed(line) != kMimeCacheGroup) return false;
    }
    return true;
}

Result<void> list_in_mime_cache(const fs::path& applications, std::string_view id,
                                const std::vector<std::string>& types) {
    const fs::path path = applications / "mimeinfo.cache";
    std::string cache;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file >= 0) {
        // GLib's own caches hold some hundred kilobytes.
        Result<std::string> read = read_bounded_file(file, 64 << 20);
        ::close(file);
        if (!read) return fail(path.string() + ": " + read.error());
        cache = std::move(read.value());
    } else if (errno != ENOENT) {
        return fail(path.string() + ": " + errno_text(errno));
    } else if (types.empty()) {
        return {};
    }
    const std::string listed = mime_cache_listing(cache, id, types);
    if (listed == cache) return {};
    if (types.empty() && mime_cache_is_empty(listed)) {
        if (Result<void> removed = remove_file(path); !removed) return fail(path.string() + ": " + removed.error());
        return {};
    }
    if (Result<void> written = replace_file(path, listed); !written) {
        return fail(path.string() + ": " + written.error());
    }
    return {};
}

std::string desktop_exec_argument(const fs::path& program) {
    // Inside the quotes ", `, $ and \ take a backslash and % doubles (field
    // codes); the string escapes apply on top, so a backslash ends up as four.
    std::string quoted = "\"";
    for (const char c : program.native()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escape_string_value(quoted);
}

std::string desktop_entry_text(const fs::path& program) {
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tamsel\n"
        "Comment=Make any video small enough to send\n";
    text += "Exec=" + desktop_exec_argument(program) + " %F\n";
    if (program.has_parent_path()) text += "Path=" + escape_string_value(program.parent_path().native()) + "\n";
    text += "Icon=Orvane.Tamsel\n";
    text += "MimeType=" + video_mime_types() + "\n";
    text +=
        "StartupWMClass=Tamsel\n"
        "Terminal=false\n"
        "Categories=AudioVideo;Video;\n";
    return text;
}

std::string packaged_desktop_entry_text(std::string_view command) {
    const std::string own = desktop_entry_text(fs::path(command));
    std::string text;
    std::string_view rest = own;
    while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.starts_with("Path=")) continue;
        if (line.starts_with("Exec=")) {
            ((text += "Exec=") += command) += " %F\n";
            ((text += "TryExec=") += command) += "\n";
            text += "Actions=open-window;\n";
            continue;
        }
        (text += line) += '\n';
    }
    text += "\n[Desktop Action open-window]\nName=Open Window\n";
    ((text += "Exec=") += command) += "\n";
    return text;
}

Result<void> write_app_menu_entry(const fs::path& program, const fs::path& shortcut) {
    // A desktop entry holds UTF-8 only; another path could not be started.
    if (!is_valid_utf8(program.native())) return fail(errno_text(EILSEQ));
    const std::string text = desktop_entry_text(program);
    const fs::path folder = shortcut.parent_path();
    std::error_code error;
    if (!folder.empty()) {
        fs::create_directories(folder, error);
        if (error) return fail(error.message());
    }
    return replace_file(shortcut, text);
}

namespace {

// Takes out the entry's lines from the MIME cache and the icon files, every
// step tried; the first failure is the result.
Result<void> remove_entry_companions(const fs::path& shortcut, const AppMenuEntryParts& parts) {
    std::optional<Failure> first;
    if (Result<void> unlisted = list_in_mime_cache(shortcut.parent_path(), kEntryId, {}); !unlisted) {
        first = unlisted.failure();
    }
    const fs::path data_home = shortcut.parent_path().parent_path();
    for (const fs::path& icon : parts.icon_files ? parts.icon_files(data_home) : std::vector<fs::path>{}) {
        if (Result<void> removed = remove_file(icon); !removed && !first) {
            first = fail(icon.string() + ": " + removed.error());
        }
    }
    if (first) return *first;
    return {};
}

}  // namespace

Result<void> change_app_menu_entry(bool on, const AppMenuEntryParts& parts) {
    const std::optional<fs::path> shortcut = app_menu_entry_path();
    if (!shortcut) return fail("no app menu folder");
    if (!on) {
        // The entry first: lines of the cache that name no entry list nothing.
        if (Result<void> removed = remove_file(*shortcut); !removed) return removed;
        return remove_entry_companions(*shortcut, parts);
    }
    const Result<fs::path> program = parts.program();
    if (!program) return program.failure();
    const bool was_there = app_menu_entry_exists();
    // The entry names its icon, which the desktop looks for beside the
    // applications folder; the file managers find the entry for a file type
    // through the folder's MIME cache.
    Result<void> done = parts.install_icon(shortcut->parent_path().parent_path());
    if (done) done = write_app_menu_entry(program.value(), *shortcut);
    if (done) done = list_in_mime_cache(shortcut->parent_path(), kEntryId, app_menu_mime_types());
    if (!done && !was_there) {
        // Half an entry is none: what this call wrote goes again.
        (void)remove_file(*shortcut);
        (void)remove_entry_companions(*shortcut, parts);
    }
    return done;
}

}  // namespace tamsel
