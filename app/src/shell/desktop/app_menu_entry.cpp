// The app-menu entry: a desktop entry in the user's applications folder,
// written whole to a temporary file beside it and renamed into place, and
// the settings' switch that adds it with its icon or removes it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// The MIME types of the video file kinds, each once, in the kinds' order,
// so that the file manager offers "Open with › Tamsel" for them.
std::string video_mime_types() {
    std::vector<std::string_view> types;
    for (const VideoFileKind& kind : video_file_kinds()) {
        std::string_view rest = kind.mime_types;
        while (!rest.empty()) {
            const std::string_view type = rest.substr(0, rest.find(';'));
            rest.remove_prefix(std::min(rest.size(), type.size() + 1));
            if (!type.empty() && std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
        }
    }
    std::string list;
    for (const std::string_view type : types) (list += type) += ';';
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

}  // namespace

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
    std::string temporary = (folder / ("." + shortcut.filename().native() + ".XXXXXX")).native();
    const int file = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (file < 0) return fail(errno_text(errno));
    int failure = 0;
    if (const auto written = write_all(file, text); !written) failure = written.failure().value();
    if (failure == 0 && ::fchmod(file, 0644) != 0) failure = errno;
    if (::close(file) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), shortcut.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return fail(errno_text(failure));
    }
    return {};
}

Result<void> change_app_menu_entry(bool on, const AppMenuEntryParts& parts) {
    const std::optional<fs::path> shortcut = app_menu_entry_path();
    if (!shortcut) return fail("no app menu folder");
    if (!on) {
        std::error_code error;
        fs::remove(*shortcut, error);
        if (error && error != std::errc::no_such_file_or_directory) return fail(error.message());
        return {};
    }
    const Result<fs::path> program = parts.program();
    if (!program) return program.failure();
    if (Result<void> written = write_app_menu_entry(program.value(), *shortcut); !written) return written;
    // The entry names its icon; the desktop looks for it beside the
    // applications folder.
    return parts.install_icon(shortcut->parent_path().parent_path());
}

}  // namespace tamsel
