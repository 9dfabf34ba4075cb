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
