// The program's mark, drawn without a window.

#include "window/window_icon.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <string>

#include "test_support.h"
#include "ui/theme.h"

namespace tamsel {
namespace {

// The mark: an accent tile, rounded, with a white film in the middle.
TEST(WindowIcon, AnAccentTileWithAWhiteMark) {
    ImGui::CreateContext();
    const window::RgbaImage icon = render_mark(64);
    ImGui::DestroyContext();
    ASSERT_EQ(icon.width, 64u);
    ASSERT_EQ(icon.rgba.size(), 64u * 64 * 4);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) { return &icon.rgba[(y * 64 + x) * 4]; };
    EXPECT_EQ(pixel(0, 0)[3], 0);   // the rounded corner is clear
    EXPECT_EQ(pixel(32, 2)[3], 255);  // the tile is opaque
    const ui::Color accent = ui::light_palette().accent;
    EXPECT_NEAR(pixel(32, 2)[0], accent.r, 2);
    EXPECT_NEAR(pixel(32, 2)[2], accent.b, 2);
    int white = 0;
    for (std::uint32_t y = 16; y < 48; ++y) {
        for (std::uint32_t x = 16; x < 48; ++x) white += pixel(x, y)[0] > 240 && pixel(x, y)[1] > 240 ? 1 : 0;
    }
    EXPECT_GT(white, 40);
}

TEST(WindowIcon, InstalledBesideTheMenuEntry) {
    testing::TempDir data;
    ImGui::CreateContext();
    ASSERT_TRUE(install_menu_icon(data.path()));
    ImGui::DestroyContext();
    const std::string png = testing::read_file(data / "icons/hicolor/256x256/apps/Orvane.Tamsel.png");
    ASSERT_GT(png.size(), 100u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // A folder path beneath a regular file cannot be made.
    testing::write_file(data / "file", "x");
    EXPECT_FALSE(install_menu_icon(data / "file"));
}

}  // namespace
}  // namespace tamsel
