// PNG files of screenshots, read back with libpng.

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "png_reader.h"
#include "test_support.h"
#include "window/window.h"

namespace tamsel::window {
namespace {

using tamsel::testing::TempDir;

TEST(WritePng, WritesAnEightBitRgbPictureWithoutAlpha) {
    TempDir dir;
    RgbaImage image{3, 2, {}};
    // Top row: red, green, blue; bottom row: half-transparent grey, white, black.
    image.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 64, 255, 255, 255, 255, 0, 0, 0, 0};
    ASSERT_TRUE(write_png(dir / "shot.png", image).ok());

    const auto png = tamsel::testing::read_png(dir / "shot.png");
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 3u);
    EXPECT_EQ(png->height, 2u);
    EXPECT_EQ(png->bit_depth, 8);
    EXPECT_EQ(png->color_type, PNG_COLOR_TYPE_RGB);
    const std::vector<std::uint8_t> expected{255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 0, 0, 0};
    // Alpha is dropped, not blended: the grey at alpha 64 stays 128, 128, 128 and the fully clear
    // black stays black, so four bytes become three.
    EXPECT_EQ(png->rgb, expected);
}

TEST(WritePng, FailsWithASentence) {
    TempDir dir;
    const RgbaImage image{1, 1, {1, 2, 3, 255}};
    const auto missing_folder = write_png(dir / "no such folder" / "shot.png", image);
    ASSERT_FALSE(missing_folder.ok());
    // Messages start with a fixed sentence and end with a full stop; an empty image has its own
    // message.
    EXPECT_EQ(missing_folder.error().rfind("The picture couldn’t be saved to ", 0), 0u) << missing_folder.error();
    EXPECT_EQ(missing_folder.error().back(), '.');

    const auto empty = write_png(dir / "empty.png", RgbaImage{});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "The picture couldn’t be saved: it has no pixels.");
    // 2 × 2 pixels need 16 bytes but get 4: the write fails and leaves no file behind.
    const auto short_pixels = write_png(dir / "short.png", RgbaImage{2, 2, {1, 2, 3, 4}});
    EXPECT_FALSE(short_pixels.ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "short.png"));
}

}  // namespace
}  // namespace tamsel::window
