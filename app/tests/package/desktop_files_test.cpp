// The files a package installs beside the program, as tamsel_desktop_files
// writes them, read back by the desktop's own tools: the entry by
// desktop-file-validate, the metainfo by appstreamcli, the scalable icon by
// librsvg, each set against what the program itself draws and lists.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "release_identity.h"
#include "shell/desktop/desktop.h"
#include "test_support.h"
#include "window/window_icon.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint32_t kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// A PNG file as straight RGBA, 8 bits a channel.
std::optional<window::RgbaImage> read_rgba(const fs::path& path) {
    const std::string bytes = testing::read_file(path);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    window::RgbaImage read{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (png_image_finish_read(&image, nullptr, read.rgba.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    return read;
}

// The mark as the window draws it.
window::RgbaImage mark(std::uint32_t size) {
    ImGui::CreateContext();
    window::RgbaImage image = render_mark(size);
    ImGui::DestroyContext();
    return image;
}

// Every regular file under `root`, as paths relative to it.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).native());
    }
    return files;
}

// The text between every <tag> and </tag>, in order.
std::vector<std::string> elements(const std::string& xml, const std::string& tag) {
    std::vector<std::string> values;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
        const std::size_t begin = at + open.size();
        values.push_back(xml.substr(begin, xml.find(close, begin) - begin));
    }
    return values;
}

class DesktopFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        out_ = new TempDir;
        made_ = testing::run_command({TAMSEL_DESKTOP_FILES, TAMSEL_PACKAGE_TEMPLATES, (*out_ / "share").native()});
    }
    static void TearDownTestSuite() {
        delete out_;
        out_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(made_.exit_code, 0); }

    static fs::path share() { return *out_ / "share"; }

    static inline TempDir* out_ = nullptr;
    static inline testing::CommandResult made_;
};

TEST_F(DesktopFiles, EachFileWhereTheDesktopLooksForIt) {
    std::set<std::string> expected = {"applications/Orvane.Tamsel.desktop",
                                      "metainfo/example.orvane.Tamsel.metainfo.xml",
                                      "icons/hicolor/scalable/apps/Orvane.Tamsel.svg",
                                      "doc/tamsel/changelog",
                                      "kio/servicemenus/Orvane.Tamsel.fit.desktop",
                                      "tamsel/nautilus-scripts/Make it fit for Discord",
                                      "tamsel/nautilus-scripts/Make it fit for e-mail",
                                      "tamsel/thunar/uca.xml"};
    for (const std::uint32_t size : kIconSizes) {
        expected.insert(fmt::format("icons/hicolor/{0}x{0}/apps/Orvane.Tamsel.png", size));
    }
    EXPECT_EQ(files_under(share()), expected);
}

TEST_F(DesktopFiles, TheEntryIsThePackagedEntryAndValid) {
    const fs::path entry = share() / "applications" / "Orvane.Tamsel.desktop";
    EXPECT_EQ(testing::read_file(entry), packaged_desktop_entry_text("tamsel"));
    const testing::CommandResult validated = testing::run_command({"desktop-file-validate", entry.native()});
    EXPECT_EQ(validated.exit_code, 0);
    EXPECT_EQ(validated.output, "");
}

// The entry's MimeType value.
std::string entry_types() {
    const std::string entry = packaged_desktop_entry_text("tamsel");
    const std::size_t at = entry.find("\nMimeType=") + 10;
    return entry.substr(at, entry.find('\n', at) - at);
}

// A key's values in a desktop file, group by group.
std::vector<std::string> values_of(const std::string& text, const std::string& key) {
    std::vector<std::string> values;
    for (std::size_t at = text.find("\n" + key + "="); at != std::string::npos; at = text.find("\n" + key + "=", at + 1)) {
        const std::size_t begin = at + key.size() + 2;
        values.push_back(text.substr(begin, text.find('\n', begin) - begin));
    }
    return values;
}

// Dolphin's service menu: valid as a desktop file, but for the two keys
// that desktop-file-validate knows only for applications, which KIO's
// service menus hold (its Service type with the types it applies to and its
// actions); offered for the entry's video types, each action running
// `tamsel fit` on the files chosen.
TEST_F(DesktopFiles, TheServiceMenuIsValidForTheEntrysTypes) {
    const fs::path menu = share() / "kio" / "servicemenus" / "Orvane.Tamsel.fit.desktop";
    const testing::CommandResult validated = testing::run_command({"desktop-file-validate", menu.native()});
    EXPECT_EQ(validated.output,
              fmt::format("{0}: error: key \"MimeType\" is present in group \"Desktop Entry\", but the type is "
                          "\"Service\" while this key is only valid for type \"Application\"\n"
                          "{0}: error: key \"Actions\" is present in group \"Desktop Entry\", but the type is "
                          "\"Service\" while this key is only valid for type \"Application\"\n",
                          menu.native()));
    const std::string text = testing::read_file(menu);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Service\n")) << text;
    EXPECT_EQ(values_of(text, "MimeType"), std::vector<std::string>{entry_types()});
    EXPECT_EQ(values_of(text, "Actions"), std::vector<std::string>{"fit-discord;fit-email;"});
    EXPECT_EQ(values_of(text, "Name"), (std::vector<std::string>{"Tamsel", "Make it fit for Discord", "Make it fit for e-mail"}));
    EXPECT_EQ(values_of(text, "Exec"), (std::vector<std::string>{"tamsel fit --notify --to discord -- %F",
                                                                  "tamsel fit --notify --to email -- %F"}));
}

TEST_F(DesktopFiles, TheThunarActionsAreValidXmlForVideoFiles) {
    const fs::path actions = share() / "tamsel" / "thunar" / "uca.xml";
    const testing::CommandResult read = testing::run_command_with_errors({"xmllint", "--noout", actions.native()});
    EXPECT_EQ(read.exit_code, 0) << read.errors;
    EXPECT_EQ(read.errors, "");
    const std::string xml = testing::read_file(actions);
    EXPECT_EQ(elements(xml, "name"), (std::vector<std::string>{"Make it fit for Discord", "Make it fit for e-mail"}));
    EXPECT_EQ(elements(xml, "command"), (std::vector<std::string>{"tamsel fit --notify --to discord -- %F",
                                                                   "tamsel fit --notify --to email -- %F"}));
    EXPECT_EQ(elements(xml, "patterns"), (std::vector<std::string>{"*", "*"}));
    std::size_t video_conditions = 0;
    for (std::size_t at = xml.find("<video-files/>"); at != std::string::npos; at = xml.find("<video-files/>", at + 1)) {
        ++video_conditions;
    }
    EXPECT_EQ(video_conditions, 2u);
}

// Each action as its file manager runs it, with the program on PATH as a
// package puts it there: a Nautilus script in the folder of the file chosen
// with its name, Dolphin's and Thunar's commands with the file's path for
// %F. Each makes its copy beside the video; with no notification server on
// the bus, it says so once on standard error and still succeeds.
TEST_F(DesktopFiles, EachFileManagersActionMakesItsCopy) {
    set_up_ffmpeg_log();
    const TempDir folder;
    const TempDir cache;
    ASSERT_TRUE(write_test_clip(folder / "clip.mp4", {2, 640, 360, 30, 2'000'000, true}));
    const testing::ScopedEnv path("PATH", fmt::format("{}:{}", fs::path(TAMSEL_PROGRAM).parent_path().native(),
                                                      std::getenv("PATH")));
    const testing::ScopedEnv cache_env("TAMSEL_CACHE_DIR", cache.path().native());
    const testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (cache / "no-bus").native());
    const testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    // A command line of the desktop files, %F standing for the file.
    const auto with_file = [&](const std::string& command) {
        std::vector<std::string> words;
        for (std::size_t from = 0; from <= command.size();) {
            const std::size_t space = std::min(command.find(' ', from), command.size());
            const std::string word = command.substr(from, space - from);
            words.push_back(word == "%F" ? (folder / "clip.mp4").native() : word);
            from = space + 1;
        }
        return words;
    };
    // A script run in the file's folder with its name.
    const auto in_folder = [&](const std::string& script) {
        return std::vector<std::string>{"sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\"", "sh", folder.path().native(),
                                        (share() / "tamsel" / "nautilus-scripts" / script).native(), "clip.mp4"};
    };
    const std::string menu = testing::read_file(share() / "kio" / "servicemenus" / "Orvane.Tamsel.fit.desktop");
    const std::string thunar = testing::read_file(share() / "tamsel" / "thunar" / "uca.xml");
    const struct {
        std::string name;
        std::vector<std::string> run;
        std::string copy;
    } cases[] = {
        {"Nautilus, Discord", in_folder("Make it fit for Discord"), "clip (Discord).mp4"},
        {"Nautilus, e-mail", in_folder("Make it fit for e-mail"), "clip (Email).mp4"},
        {"Dolphin, Discord", with_file(values_of(menu, "Exec").at(0)), "clip (Discord) 2.mp4"},
        {"Thunar, e-mail", with_file(elements(thunar, "command").at(1)), "clip (Email) 2.mp4"},
    };
    for (const auto& c : cases) {
        const testing::CommandResult ran = testing::run_command_with_errors(c.run);
        EXPECT_EQ(ran.exit_code, 0) << c.name << ": " << ran.errors;
        EXPECT_TRUE(fs::is_regular_file(folder / c.copy)) << c.name;
        EXPECT_TRUE(ran.errors.starts_with("Tamsel: no notification was shown (")) << c.name << ": " << ran.errors;
    }
}

TEST_F(DesktopFiles, TheMetainfoIsValidAndProvidesTheEntrysTypes) {
    const fs::path metainfo = share() / "metainfo" / "example.orvane.Tamsel.metainfo.xml";
    const testing::CommandResult validated =
        testing::run_command({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.native()});
    EXPECT_EQ(validated.exit_code, 0) << validated.output;
    EXPECT_EQ(validated.output.find("\nW:"), std::string::npos) << validated.output;
    EXPECT_EQ(validated.output.find("\nE:"), std::string::npos) << validated.output;

    const std::string xml = testing::read_file(metainfo);
    EXPECT_EQ(xml.find('@'), std::string::npos) << "a placeholder is left";
    EXPECT_EQ(elements(xml, "id"), std::vector<std::string>{"example.orvane.Tamsel"});
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">Orvane.Tamsel.desktop</launchable>"), std::string::npos);
    EXPECT_EQ(elements(xml, "summary"), std::vector<std::string>{"Make any video small enough to send"});
    EXPECT_EQ(elements(xml, "binary"), std::vector<std::string>{"tamsel"});

    const std::string entry = packaged_desktop_entry_text("tamsel");
    const std::size_t at = entry.find("\nMimeType=") + 10;
    std::vector<std::string> types;
    std::string list = entry.substr(at, entry.find('\n', at) - at);
    for (std::size_t from = 0, end; (end = list.find(';', from)) != std::string::npos; from = end + 1) {
        types.push_back(list.substr(from, end - from));
    }
    EXPECT_GT(types.size(), 10u);
    EXPECT_EQ(elements(xml, "mediatype"), types);

    const std::string release = fmt::format(
        R"(<release version="{}" date="{}-{}-{}">)", release_identity().version, release_identity().build.substr(0, 4),
        release_identity().build.substr(4, 2), release_identity().build.substr(6, 2));
    EXPECT_NE(xml.find(release), std::string::npos) << release;
}

// dpkg reads the changelog as this release's: its version, dated (weekday
// and all) with the time the build number names.
TEST_F(DesktopFiles, TheChangelogIsThisReleasesForDpkg) {
    const std::string changelog = (share() / "doc" / "tamsel" / "changelog").native();
    const auto field = [&](const char* name) {
        std::string value = testing::run_command({"dpkg-parsechangelog", "-l", changelog, "-S", name}).output;
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    };
    EXPECT_EQ(field("Source"), "tamsel");
    EXPECT_EQ(field("Version"), release_identity().version);
    EXPECT_EQ(field("Maintainer"), "Orvane <tamsel@orvane.example>");
    const std::string_view build = release_identity().build;
    const std::string stamp =
        testing::run_command({"date", "-u", "-d",
                              fmt::format("{}-{}-{} {}:{}", build.substr(0, 4), build.substr(4, 2), build.substr(6, 2),
                                          build.substr(8, 2), build.substr(10, 2)),
                              "+%a, %d %b %Y %H:%M:%S +0000"})
            .output;
    EXPECT_EQ(field("Date") + "\n", stamp);
    const testing::CommandResult checked = testing::run_command({"dpkg-parsechangelog", "-l", changelog});
    EXPECT_EQ(checked.exit_code, 0);
}

TEST_F(DesktopFiles, EachPngIsTheWindowsMarkAtItsSize) {
    for (const std::uint32_t size : kIconSizes) {
        SCOPED_TRACE(size);
        const std::optional<window::RgbaImage> png =
            read_rgba(share() / fmt::format("icons/hicolor/{0}x{0}/apps/Orvane.Tamsel.png", size));
        ASSERT_TRUE(png);
        EXPECT_EQ(png->width, size);
        EXPECT_EQ(png->height, size);
        EXPECT_EQ(png->rgba, mark(size).rgba);
    }
}

// The scalable icon, drawn by librsvg at the size it was written for, covers
// the same pixels in the same colours as the mark the window draws: channels
// weighed by their coverage, on average within a three-hundredth, and hardly
// a pixel off by more than a quarter (edges are smoothed a little
// differently; one perforation left out is 50 pixels).
TEST_F(DesktopFiles, TheSvgDrawsTheSameMark) {
    TempDir scratch;
    const fs::path drawn = scratch / "drawn.png";
    const testing::CommandResult converted =
        testing::run_command({"rsvg-convert", "--width=256", "--height=256", "--output", drawn.native(),
                              (share() / "icons/hicolor/scalable/apps/Orvane.Tamsel.svg").native()});
    ASSERT_EQ(converted.exit_code, 0);
    const std::optional<window::RgbaImage> svg = read_rgba(drawn);
    ASSERT_TRUE(svg);
    ASSERT_EQ(svg->width, 256u);
    ASSERT_EQ(svg->height, 256u);
    const window::RgbaImage window = mark(256);
    double total = 0;
    int far_off = 0;
    for (std::size_t i = 0; i < window.rgba.size(); i += 4) {
        int worst = 0;
        for (std::size_t c = 0; c < 4; ++c) {
            const auto weighed = [&](const std::vector<std::uint8_t>& rgba) {
                return c == 3 ? rgba[i + 3] : rgba[i + c] * rgba[i + 3] / 255;
            };
            const int difference = std::abs(weighed(svg->rgba) - weighed(window.rgba));
            total += difference;
            worst = std::max(worst, difference);
        }
        if (worst > 64) ++far_off;
    }
    const double pixels = 256.0 * 256.0;
    EXPECT_LT(total / (pixels * 4) / 255, 1.0 / 300);
    EXPECT_LT(far_off, 20) << far_off << " pixels differ by more than a quarter";
}

}  // namespace
}  // namespace tamsel
