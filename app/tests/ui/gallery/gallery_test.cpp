// Runs the widget gallery in a real window and checks its screenshots by
// facts of the theme: the palette's background, the accent fills where the
// buttons put them, the top of a 44-point hit area, the focus ring, the
// switch, the selected segment, the error outline and the icons.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "png_reader.h"
#include "test_support.h"
#include "ui/theme.h"

namespace tamsel::ui {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Rgb rgb_of(Color c) {
    const ImU32 straight = c.to_imgui();
    return {static_cast<int>(straight & 0xFF), static_cast<int>((straight >> 8) & 0xFF),
            static_cast<int>((straight >> 16) & 0xFF)};
}

// A premultiplied colour laid over an opaque one.
Rgb over(Color top, Color below) {
    const float keep = 1.0f - static_cast<float>(top.a) / 255.0f;
    return {static_cast<int>(top.r + below.r * keep + 0.5f), static_cast<int>(top.g + below.g * keep + 0.5f),
            static_cast<int>(top.b + below.b * keep + 0.5f)};
}

int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

std::string text(Rgb c) { return fmt::format("({}, {}, {})", c.r, c.g, c.b); }

// The gallery runs once per scale; its folder lives as long as the tests.
const fs::path& gallery_folder(int scale) {
    static std::map<int, std::unique_ptr<TempDir>> folders;
    std::unique_ptr<TempDir>& folder = folders[scale];
    if (!folder) {
        folder = std::make_unique<TempDir>();
        const ScopedEnv scaled("TAMSEL_SCALE", std::to_string(scale));
        const testing::CommandResult run = testing::run_command({TAMSEL_GALLERY, folder->path().native()});
        EXPECT_EQ(run.exit_code, 0);
    }
    return folder->path();
}

class GalleryRun : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        folder_ = gallery_folder(GetParam());
        ASSERT_TRUE(fs::exists(folder_ / "layout.json"));
        layout_ = nlohmann::json::parse(testing::read_file(folder_ / "layout.json"));
        scale_ = static_cast<float>(GetParam());
    }

    testing::PngFile shot(const std::string& scene) const {
        std::optional<testing::PngFile> png = testing::read_png(folder_ / (scene + ".png"));
        EXPECT_TRUE(png) << scene;
        return png.value_or(testing::PngFile{});
    }

    ImRect sample(const std::string& name) const {
        const nlohmann::json& r = layout_["samples"][name];
        return {{r[0].get<float>(), r[1].get<float>()}, {r[2].get<float>(), r[3].get<float>()}};
    }

    // The pixel under a point.
    Rgb pixel(const testing::PngFile& png, ImVec2 point) const {
        const auto x = static_cast<std::uint32_t>(point.x * scale_);
        const auto y = static_cast<std::uint32_t>(point.y * scale_);
        if (x >= png.width || y >= png.height) return {-1000, -1000, -1000};
        const std::uint8_t* p = png.pixel(x, y);
        return {p[0], p[1], p[2]};
    }

    void expect_near(const testing::PngFile& png, ImVec2 point, Rgb expected, int tolerance, const std::string& what) const {
        const Rgb got = pixel(png, point);
        EXPECT_LE(distance(got, expected), tolerance) << what << ": got " << text(got) << ", want " << text(expected);
    }

    // A thin line is blended with what lies beside it: somewhere across it,
    // between `from` and `to`, a pixel must come at least halfway from the
    // ground colour to the line's colour.
    void expect_line(const testing::PngFile& png, ImVec2 from, ImVec2 to, Rgb expected, Rgb ground, const std::string& what) const {
        int best = 1000;
        Rgb best_pixel;
        for (float f = 0; f <= 1.0f; f += 0.02f) {
            const Rgb got = pixel(png, {from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f});
            if (distance(got, expected) < best) {
                best = distance(got, expected);
                best_pixel = got;
            }
        }
        EXPECT_LE(best, distance(ground, expected) / 2)
            << what << ": nearest " << text(best_pixel) << ", want " << text(expected);
    }

    fs::path folder_;
    nlohmann::json layout_;
    float scale_ = 1;
};

TEST_P(GalleryRun, DrawsEachThemeInItsOwnColours) {
    for (const bool dark : {false, true}) {
        const Palette& p = palette_for(dark);
        const std::string theme = dark ? "dark" : "light";
        const testing::PngFile widgets = shot("widgets-" + theme);
        ASSERT_EQ(widgets.width, static_cast<std::uint32_t>(880 * scale_));
        ASSERT_EQ(widgets.height, static_cast<std::uint32_t>(760 * scale_));
        const ImVec2 empty = sample("background").GetCenter();
        expect_near(widgets, empty, rgb_of(p.background), 0, theme + " background");

        // Buttons: the fill at the left end of the label's row.
        auto left_middle = [&](const std::string& name) {
            const ImRect r = sample(name);
            return ImVec2{r.Min.x + 3, r.GetCenter().y};
        };
        expect_near(widgets, left_middle("primary"), rgb_of(p.accent_strong), 2, theme + " primary");
        expect_near(widgets, left_middle("primary-disabled"), rgb_of(p.accent_disabled), 2, theme + " disabled");
        expect_near(widgets, left_middle("secondary"), rgb_of(p.surface), 2, theme + " secondary");
        expect_near(widgets, left_middle("quiet"), rgb_of(p.background), 2, theme + " quiet");
        expect_near(shot("hovered-" + theme), left_middle("primary"), rgb_of(p.accent_hover), 2, theme + " hovered");
        expect_near(shot("pressed-" + theme), left_middle("primary"), rgb_of(p.accent_pressed), 2, theme + " pressed");

        // Five points above a 32-point button is still on it.
        expect_near(shot("hit-area-" + theme), left_middle("secondary"), rgb_of(p.fill_hover), 2, theme + " hit area");

        // The focus ring of the first button: accent at 85 % just outside it.
        const ImRect primary = sample("primary");
        const float y = primary.GetCenter().y;
        const ImVec2 outside{primary.Min.x - 5, y};
        const ImVec2 edge{primary.Min.x - 1.5f, y};
        expect_line(shot("focused-" + theme), outside, edge, over(p.accent.scaled(0.85f), p.background),
                    rgb_of(p.background), theme + " focus ring");
        for (float x = outside.x; x <= edge.x; x += 0.5f) {
            expect_near(widgets, {x, y}, rgb_of(p.background), 0, theme + " no ring without focus");
        }

        // A switch that is on, the selected segment and the invalid field's outline.
        const ImRect toggle = sample("toggle-on");
        expect_near(widgets, {toggle.GetCenter().x - 12, toggle.GetCenter().y}, rgb_of(p.accent_strong), 2,
                    theme + " switch");
        const ImRect segmented = sample("segmented");
        expect_near(widgets, {segmented.GetCenter().x - 10, segmented.Min.y + 5}, rgb_of(p.thumb), 2,
                    theme + " selected segment");
        const ImRect invalid = sample("field-invalid");
        expect_line(widgets, {invalid.Min.x - 1, invalid.GetCenter().y}, {invalid.Min.x + 2, invalid.GetCenter().y},
                    rgb_of(p.error), rgb_of(p.field), theme + " invalid outline");
        const ImRect field = sample("field");
        expect_line(widgets, {field.Min.x - 1, field.GetCenter().y}, {field.Min.x + 2, field.GetCenter().y},
                    rgb_of(p.control_border), rgb_of(p.field), theme + " field outline");

        // Icons: the filled Play triangle, the white mark of Success.
        const testing::PngFile icons = shot("icons-" + theme);
        const ImRect play = sample("icon-8-80");
        expect_near(icons, {play.Min.x + play.GetWidth() * 0.45f, play.GetCenter().y}, rgb_of(p.text), 2,
                    theme + " play");
        const ImRect success = sample("icon-16-80");
        const float unit = success.GetWidth() / 20;
        expect_near(icons, {success.Min.x + 8.8f * unit, success.Min.y + 13 * unit}, {255, 255, 255}, 2,
                    theme + " success mark");
        expect_near(icons, {success.Min.x + 10 * unit, success.Min.y + 4 * unit}, rgb_of(p.text), 2,
                    theme + " success disc");
    }
}

TEST_P(GalleryRun, BakesFontsAtThePixelSizeAndDrawsThemAtPoints) {
    EXPECT_EQ(layout_["pixels_per_point"].get<float>(), scale_);
    EXPECT_EQ(layout_["body_font_pixels"].get<float>(), 14 * scale_);
    EXPECT_FLOAT_EQ(layout_["font_global_scale"].get<float>(), 1 / scale_);
    EXPECT_EQ(layout_["display_size"][0].get<float>(), 880);
    EXPECT_EQ(layout_["display_size"][1].get<float>(), 760);
    // Text lies where the layout put it: the label of the Secondary button
    // has dark pixels in the light theme at every scale.
    const testing::PngFile widgets = shot("widgets-light");
    const ImRect secondary = sample("secondary");
    int darkest = 255;
    for (float x = secondary.Min.x + 30; x < secondary.Max.x - 8; x += 0.5f) {
        const Rgb c = pixel(widgets, {x, secondary.GetCenter().y});
        darkest = std::min(darkest, c.r);
    }
    EXPECT_LT(darkest, 120);
}

INSTANTIATE_TEST_SUITE_P(Scales, GalleryRun, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& scale) { return "x" + std::to_string(scale.param); });

}  // namespace
}  // namespace tamsel::ui
