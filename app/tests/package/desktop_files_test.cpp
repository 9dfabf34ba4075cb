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
                                      "icons/hicolor/scalable/apps/Orvane.Tamsel.svg", "doc/tamsel/changelog"};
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
