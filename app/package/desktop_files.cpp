// tamsel_desktop_files: writes the files a package puts beside the program,
// made from the program's own code, so that nothing drawn or listed by hand
// can drift from what the program does:
//
//   <out>/applications/Orvane.Tamsel.desktop       the app-menu switch's entry,
//                                                  for the program on PATH
//   <out>/metainfo/Orvane.Tamsel.metainfo.xml      the template, with the
//                                                  version, its date and the
//                                                  entry's MIME types filled in
//   <out>/icons/hicolor/scalable/apps/Orvane.Tamsel.svg   the mark's shapes
//   <out>/icons/hicolor/NxN/apps/Orvane.Tamsel.png        the mark, filled in
//                                                  as the window's icon is
//
// Usage: tamsel_desktop_files <metainfo template> <out>. <out> mirrors the
// data folder (/usr/share) it is installed into. Exits 1, saying why, when a
// file can't be read or written.

#include <imgui.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "release_identity.h"
#include "result.h"
#include "shell/desktop/desktop.h"
#include "window/window_icon.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommand = "tamsel";
constexpr std::string_view kId = "Orvane.Tamsel";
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

// The template with @TAMSEL_VERSION@, @TAMSEL_RELEASE_DATE@ (the day the
// build number names: YYYYMMDDhhmm) and @TAMSEL_MEDIATYPES@ (indented as the
// placeholder is) filled in.
Result<std::string> metainfo_text(std::string text, std::string_view entry) {
    const ReleaseIdentity& release = release_identity();
    if (release.build.size() < 8) return fail(fmt::format("build number {} names no day", release.build));
    const std::string date = fmt::format("{}-{}-{}", release.build.substr(0, 4), release.build.substr(4, 2),
                                         release.build.substr(6, 2));
    const std::size_t at = text.find("@TAMSEL_MEDIATYPES@");
    if (at == std::string::npos) return fail("the metainfo template has no @TAMSEL_MEDIATYPES@");
    const std::size_t line_start = text.rfind('\n', at) + 1;
    replace_all(text, "@TAMSEL_MEDIATYPES@", media_types(entry, std::string(at - line_start, ' ')));
    replace_all(text, "@TAMSEL_VERSION@", release.version);
    replace_all(text, "@TAMSEL_RELEASE_DATE@", date);
    return text;
}

Result<void> write_desktop_files(const fs::path& metainfo_template, const fs::path& out) {
    const std::string entry = packaged_desktop_entry_text(kCommand);
    const std::string id(kId);
    if (Result<void> written = write_text(out / "applications" / (id + ".desktop"), entry); !written) return written;

    const Result<std::string> metainfo_template_text = read_text(metainfo_template);
    if (!metainfo_template_text) return metainfo_template_text.failure();
    const Result<std::string> metainfo = metainfo_text(metainfo_template_text.value(), entry);
    if (!metainfo) return metainfo.failure();
    if (Result<void> written = write_text(out / "metainfo" / (id + ".metainfo.xml"), metainfo.value()); !written) {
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
        std::fputs("usage: tamsel_desktop_files <metainfo template> <out>\n", stderr);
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
