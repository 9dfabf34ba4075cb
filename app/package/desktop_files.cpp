// tamsel_desktop_files: writes the files a package puts beside the program,
// made from the program's own code, so that nothing drawn or listed by hand
// can drift from what the program does:
//
//   <out>/applications/Orvane.Tamsel.desktop       the app-menu switch's entry,
//                                                  for the program on PATH
//   <out>/metainfo/example.orvane.Tamsel.metainfo.xml   example.orvane.Tamsel.metainfo.xml.in
//                                                  with the version, its date
//                                                  and the entry's MIME types
//   <out>/icons/hicolor/scalable/apps/Orvane.Tamsel.svg   the mark's shapes
//   <out>/icons/hicolor/NxN/apps/Orvane.Tamsel.png        the mark, filled in
//                                                  as the window's icon is
//   <out>/doc/tamsel/changelog                     changelog.in with the
//                                                  version and its time (the
//                                                  build compresses it)
//   <out>/kio/servicemenus/Orvane.Tamsel.fit.desktop   Dolphin's service menu:
//                                                  "Make it fit for …" on the
//                                                  entry's video types
//   <out>/tamsel/nautilus-scripts/Make it fit for …    Nautilus scripts, which a
//                                                  user links into
//                                                  ~/.local/share/nautilus/scripts
//   <out>/tamsel/thunar/uca.xml                    Thunar's custom actions, for
//                                                  ~/.config/Thunar/uca.xml
//
// The file manager's actions each run `tamsel fit --notify` on the files
// chosen: the copies are made beside them with no window, and a
// notification tells how each ended (the window is a click away, "Open with
// › Tamsel", for a video that needs a choice).
//
// Usage: tamsel_desktop_files <templates> <out>, <templates> being the folder
// of the two templates. <out> mirrors the data folder (/usr/share) it is
// installed into. The version and its time come from the release identity
// it is linked with: the build number is the release's time, YYYYMMDDhhmm in
// UTC. Exits 1, saying why, when a file can't be read or written.

#include <fmt/format.h>
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "release_identity.h"
#include "result.h"
#include "shell/desktop/desktop.h"
#include "window/window_icon.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommand = "tamsel";
constexpr std::string_view kId = "Orvane.Tamsel";
// The metainfo's component: AppStream wants a name that begins with a
// top-level domain, the project's site (orvane.example) turned round; its
// launchable is the entry above.
constexpr std::string_view kComponentId = "example.orvane.Tamsel";
constexpr std::uint32_t kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};
// The size the scalable icon is drawn at: the menu icon's (install_menu_icon).
constexpr std::uint32_t kScalableSize = 256;

// [SECTION] The file manager's actions

struct FitAction {
    std::string_view id;    // the action's id in the service menu and Thunar's list
    std::string_view name;  // as the file manager's menu shows it
    std::string_view to;    // the destination `tamsel fit --to` takes
};

constexpr std::array<FitAction, 2> kFitActions = {{
    {"fit-discord", "Make it fit for Discord", "discord"},
    {"fit-email", "Make it fit for e-mail", "email"},
}};

// "tamsel fit --notify --to discord --": what each action runs, the files
// after it.
std::string fit_command(const FitAction& action) {
    return fmt::format("{} fit --notify --to {} --", kCommand, action.to);
}

// The entry's MimeType value, "video/mp4;video/quicktime;…;".
std::string_view mime_list(std::string_view entry) {
    const std::size_t at = entry.find("\nMimeType=");
    if (at == std::string_view::npos) return {};
    const std::string_view list = entry.substr(at + 10);
    return list.substr(0, list.find('\n'));
}

// Dolphin's service menu (KIO's format: a Service with actions, for the
// types it lists).
std::string service_menu_text(std::string_view entry) {
    std::string actions;
    for (const FitAction& action : kFitActions) (actions += action.id) += ';';
    std::string text = fmt::format(
        "[Desktop Entry]\n"
        "Type=Service\n"
        "Name=Tamsel\n"
        "Icon={0}\n"
        "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
        "MimeType={1}\n"
        "Actions={2}\n",
        kId, mime_list(entry), actions);
    for (const FitAction& action : kFitActions) {
        text += fmt::format("\n[Desktop Action {}]\nName={}\nIcon={}\nExec={} %F\n", action.id, action.name, kId,
                            fit_command(action));
    }
    return text;
}

// A Nautilus script: Nautilus runs it in the files' folder with their names
// as its arguments.
std::string nautilus_script_text(const FitAction& action) {
    return fmt::format(
        "#!/bin/sh\n"
        "# {}.\n"
        "# Nautilus runs this script in the folder of the files chosen, with their\n"
        "# names as its arguments: Tamsel makes a copy of each beside it, with no\n"
        "# window, and a notification tells how each ended.\n"
        "exec {} \"$@\"\n",
        action.name, fit_command(action));
}

// Thunar's custom actions, as ~/.config/Thunar/uca.xml holds them: for video
// files, whatever their names.
std::string thunar_actions_text() {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n";
    for (const FitAction& action : kFitActions) {
        text += fmt::format(
            "<action>\n"
            "\t<icon>{}</icon>\n"
            "\t<name>{}</name>\n"
            "\t<unique-id>orvane-tamsel-{}</unique-id>\n"
            "\t<command>{} %F</command>\n"
            "\t<description>A copy of each video small enough to send, beside it</description>\n"
            "\t<patterns>*</patterns>\n"
            "\t<video-files/>\n"
            "</action>\n",
            kId, action.name, action.id, fit_command(action));
    }
    return text + "</actions>\n";
}

Result<void> write_file_manager_actions(const fs::path& out, std::string_view entry);

// [SECTION] Files

Result<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("{}: can't be read", path.native()));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Result<void> write_text(const fs::path& path, std::string_view text) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return fail(fmt::format("{}: {}", path.parent_path().native(), error.message()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return fail(fmt::format("{}: can't be written", path.native()));
    return {};
}

// The entry's MimeType list, one type a line as the metainfo lists them.
std::string media_types(std::string_view entry, std::string_view indent) {
    const std::size_t at = entry.find("\nMimeType=");
    if (at == std::string_view::npos) return {};
    std::string_view list = entry.substr(at + 10);
    list = list.substr(0, list.find('\n'));
    std::string lines;
    while (!list.empty()) {
        const std::string_view type = list.substr(0, list.find(';'));
        list.remove_prefix(std::min(list.size(), type.size() + 1));
        if (type.empty()) continue;
        if (!lines.empty()) (lines += '\n') += indent;
        ((lines += "<mediatype>") += type) += "</mediatype>";
    }
    return lines;
}

void replace_all(std::string& text, std::string_view name, std::string_view value) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
    }
}

// The release's time, from its build number (YYYYMMDDhhmm, UTC).
struct ReleaseTime {
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0;
};

Result<ReleaseTime> release_time() {
    const std::string_view build = release_identity().build;
    const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (const char c : build.substr(at, count)) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    const auto year = digits(0, 4), month = digits(4, 2), day = digits(6, 2), hour = digits(8, 2),
               minute = digits(10, 2);
    const ReleaseTime time{year.value_or(0), static_cast<unsigned>(month.value_or(0)),
                           static_cast<unsigned>(day.value_or(0)), static_cast<unsigned>(hour.value_or(0)),
                           static_cast<unsigned>(minute.value_or(0))};
    const std::chrono::year_month_day date{std::chrono::year{time.year}, std::chrono::month{time.month},
                                           std::chrono::day{time.day}};
    if (build.size() != 12 || !year || !month || !day || !hour || !minute || !date.ok() || time.hour > 23 ||
        time.minute > 59) {
        return fail(fmt::format("build number {} names no time (YYYYMMDDhhmm)", build));
    }
    return time;
}

// "2026-11-17", as AppStream dates a release.
std::string iso_date(const ReleaseTime& time) { return fmt::format("{}-{:02}-{:02}", time.year, time.month, time.day); }

// "Tue, 17 Nov 2026 18:33:00 +0000", as a Debian changelog dates one.
std::string changelog_date(const ReleaseTime& time) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::chrono::weekday weekday{std::chrono::sys_days{std::chrono::year_month_day{
        std::chrono::year{time.year}, std::chrono::month{time.month}, std::chrono::day{time.day}}}};
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:00 +0000", kDays[weekday.c_encoding()], time.day,
                       kMonths[time.month - 1], time.year, time.hour, time.minute);
}

// The metainfo template with @TAMSEL_VERSION@, @TAMSEL_RELEASE_DATE@ and
// @TAMSEL_MEDIATYPES@ (indented as the placeholder is) filled in.
Result<std::string> metainfo_text(std::string text, std::string_view entry, const ReleaseTime& time) {
    const std::size_t at = text.find("@TAMSEL_MEDIATYPES@");
    if (at == std::string::npos) return fail("the metainfo template has no @TAMSEL_MEDIATYPES@");
    const std::size_t line_start = text.rfind('\n', at) + 1;
    replace_all(text, "@TAMSEL_MEDIATYPES@", media_types(entry, std::string(at - line_start, ' ')));
    replace_all(text, "@TAMSEL_VERSION@", release_identity().version);
    replace_all(text, "@TAMSEL_RELEASE_DATE@", iso_date(time));
    return text;
}

// The changelog template with @TAMSEL_VERSION@ and @TAMSEL_RELEASE_TIME@ filled in.
std::string changelog_text(std::string text, const ReleaseTime& time) {
    replace_all(text, "@TAMSEL_VERSION@", release_identity().version);
    replace_all(text, "@TAMSEL_RELEASE_TIME@", changelog_date(time));
    return text;
}

Result<void> write_desktop_files(const fs::path& templates, const fs::path& out) {
    const Result<ReleaseTime> time = release_time();
    if (!time) return time.failure();
    const std::string entry = packaged_desktop_entry_text(kCommand);
    const std::string id(kId);
    if (Result<void> written = write_text(out / "applications" / (id + ".desktop"), entry); !written) return written;

    const std::string component(kComponentId);
    const Result<std::string> metainfo_template = read_text(templates / (component + ".metainfo.xml.in"));
    if (!metainfo_template) return metainfo_template.failure();
    const Result<std::string> metainfo = metainfo_text(metainfo_template.value(), entry, time.value());
    if (!metainfo) return metainfo.failure();
    if (Result<void> written = write_text(out / "metainfo" / (component + ".metainfo.xml"), metainfo.value()); !written) {
        return written;
    }

    const Result<std::string> changelog_template = read_text(templates / "changelog.in");
    if (!changelog_template) return changelog_template.failure();
    if (Result<void> written = write_text(out / "doc" / std::string(kCommand) / "changelog",
                                          changelog_text(changelog_template.value(), time.value()));
        !written) {
        return written;
    }

    if (Result<void> written = write_file_manager_actions(out, entry); !written) return written;

    const fs::path icons = out / "icons" / "hicolor";
    if (Result<void> written = write_text(icons / "scalable" / "apps" / (id + ".svg"), mark_svg(kScalableSize));
        !written) {
        return written;
    }
    for (const std::uint32_t size : kIconSizes) {
        const fs::path folder = icons / fmt::format("{0}x{0}", size) / "apps";
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return fail(fmt::format("{}: {}", folder.native(), error.message()));
        if (Result<void> written = window::write_rgba_png(folder / (id + ".png"), render_mark(size)); !written) {
            return fail(fmt::format("{}: {}", (folder / (id + ".png")).native(), written.error()));
        }
    }
    return {};
}

Result<void> write_file_manager_actions(const fs::path& out, std::string_view entry) {
    if (Result<void> written =
            write_text(out / "kio" / "servicemenus" / (std::string(kId) + ".fit.desktop"), service_menu_text(entry));
        !written) {
        return written;
    }
    const fs::path scripts = out / std::string(kCommand) / "nautilus-scripts";
    for (const FitAction& action : kFitActions) {
        const fs::path script = scripts / std::string(action.name);
        if (Result<void> written = write_text(script, nautilus_script_text(action)); !written) return written;
        std::error_code error;
        fs::permissions(script,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        error);
        if (error) return fail(fmt::format("{}: {}", script.native(), error.message()));
    }
    return write_text(out / std::string(kCommand) / "thunar" / "uca.xml", thunar_actions_text());
}

}  // namespace
}  // namespace tamsel

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tamsel_desktop_files <templates> <out>\n", stderr);
        return 2;
    }
    // The mark's shapes are tessellated by the toolkit; no window is needed.
    ImGui::CreateContext();
    const tamsel::Result<void> written = tamsel::write_desktop_files(argv[1], argv[2]);
    ImGui::DestroyContext();
    if (!written) {
        std::fprintf(stderr, "tamsel_desktop_files: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
