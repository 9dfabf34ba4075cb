// The main view in the real window on an X display of its own: the empty
// list's block in the smallest window at the common display scales, and the
// status line at one and a half pixels a point; pictures of both kept beside
// the test results.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "live_support.h"
#include "shell/desktop/desktop.h"
#include "texts.h"
#include "view/main_view.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::MainWindowTest;
using testing::run_steps;
using testing::shows;
using testing::Step;

// Waits until the window has the scale and size asked for, then a few frames
// more so that the panels' heights have settled; then `check` looks at what the
// last frame painted (before the next frame starts over).
void settled(std::deque<Step>& steps, const std::string& name, float scale, ImVec2 size,
             std::function<void(App&, window::WindowContext&)> set_up, std::function<void(App&)> check = {}) {
    steps.push_back({name,
                     [scale, size, set_up](App& app, window::WindowContext& context, window::FrameInput&) {
                         app.scale_override = scale;
                         context.set_inner_size(size);
                         if (set_up) set_up(app, context);
                     },
                     [scale, size, n = 0](App&, window::WindowContext& context) mutable {
                         const ImVec2 now = context.inner_size_points();
                         if (context.pixels_per_point() != scale || std::fabs(now.x - size.x) > 0.5f ||
                             std::fabs(now.y - size.y) > 0.5f) {
                             n = 0;
                             context.set_inner_size(size);  // again after a new scale
                             return false;
                         }
                         return ++n >= 5;
                     }});
    if (check) {
        steps.push_back({name + ", looked at",
                         [check](App& app, window::WindowContext&, window::FrameInput&) { check(app); }});
    }
}

Step picture_of(const std::string& name, bool dark) { return testing::picture(name, dark, "main_window"); }

// The box around what the central panel painted in this frame besides its
// background and the zone's dashed outline (edges that fade to nothing
// aside), and the drop zone: the panel inset by 16.
std::pair<ImRect, ImRect> block_and_zone() {
    const ImGuiWindow* panel = ImGui::FindWindowByName("job-list-panel");
    ImRect zone = panel->Rect();
    zone.Expand(-16);
    const ui::Palette& p = ui::current_palette();
    ImRect box({FLT_MAX, FLT_MAX}, {-FLT_MAX, -FLT_MAX});
    for (const ImDrawVert& v : panel->DrawList->VtxBuffer) {
        if (((v.col >> IM_COL32_A_SHIFT) & 0xFF) == 0) continue;
        if (v.col == p.background.to_imgui() || v.col == p.border_strong.to_imgui()) continue;
        box.Add(v.pos);
    }
    return {box, zone};
}

constexpr std::string_view kHint = "Or right-click videos in the file manager and choose Open with › Tamsel.";

// The smallest window, at every destination (their notes make the panel
// above the list taller or shorter) and at scales from 0.5 to 4: the whole block
// stays inside the dashed zone, clear of its outline, with every line whole.
TEST_F(MainWindowTest, TheEmptyListFitsTheSmallestWindow) {
    // Tamsel in the app menu, so that the hint is there to fit or leave out.
    ASSERT_EQ(testing::failure_text(write_app_menu_entry("/bin/true", *app_menu_entry_path())), std::nullopt);
    const Destination destinations[] = {Destination::discord(DiscordTier::Free), Destination::email(),
                                        Destination::whatsapp(), Destination::custom(25),
                                        Destination::smaller(Codec::Hevc)};
    std::deque<Step> steps;
    // The common scales, and the ends of the range the window takes.
    for (const float scale : {1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 0.5f, 3.0f, 4.0f}) {
        for (const Destination& destination : destinations) {
            const std::string where = fmt::format("{} at x{}", destination_key(destination), scale);
            settled(
                steps, where, scale, {640, 560},
                [destination](App& app, window::WindowContext&) {
                    set_destination(*app.queue, app.prefs, *app.hevc_encoder, destination);
                },
                [where](App&) {
                    const auto [block, zone] = block_and_zone();
                    EXPECT_GE(block.Min.y, zone.Min.y + 4) << where;
                    EXPECT_LE(block.Max.y, zone.Max.y - 4) << where << ": the block ends " << zone.Max.y - block.Max.y
                                                           << " points above the zone's bottom";
                    const std::string drawn = testing::drawn_text();
                    for (const std::string_view text : {"Drop videos here", "Choose videos…"}) {
                        EXPECT_TRUE(shows(drawn, text)) << where << ": " << text;
                    }
                    // The hint is whole or left out, never cut.
                    EXPECT_EQ(shows(drawn, kHint), shows(drawn, "Or right-click")) << where;
                });
        }
    }
    for (const bool dark : {false, true}) {
        settled(steps, "Discord at x1.5", 1.5f, {640, 560}, [](App& app, window::WindowContext&) {
            set_destination(*app.queue, app.prefs, *app.hevc_encoder, Destination::discord(DiscordTier::Free));
        });
        steps.push_back(picture_of(fmt::format("smallest-empty-{}-x1.5", dark ? "dark" : "light"), dark));
    }
    run_steps(std::move(steps));
}

// At one and a half pixels a point the status line's text comes out in
// fractions of a point; from the smallest window to a wide one it is shown
// whole. Failed videos are counted in it, and a copy that would not be
// smaller is not called smaller.
TEST_F(MainWindowTest, TheStatusLineAtOneAndAHalf) {
    const auto one_ready = [](App& app, window::WindowContext&) {
        app.queue->jobs.clear();
        app.queue->jobs.push_back(testing::make_job(1, JobState::Ready, testing::hd_video(60)));
    };
    std::deque<Step> steps;
    for (float width = 640; width <= 1700; width += 53) {
        settled(steps, fmt::format("{} points wide", width), 1.5f, {width, 560}, one_ready, [width](App& app) {
            const std::string line = status_line(app);
            EXPECT_TRUE(line.starts_with("1 video · about ")) << line;
            const std::string drawn = testing::drawn_text();
            EXPECT_TRUE(shows(drawn, line)) << width << " points: " << drawn;
        });
    }
    settled(steps, "640 points wide", 1.5f, {640, 560}, one_ready);
    steps.push_back(picture_of("status-line-light-x1.5", false));
    steps.push_back(picture_of("status-line-dark-x1.5", true));

    settled(
        steps, "two failed and one already compact", 1.5f, {880, 760},
        [](App& app, window::WindowContext&) {
            app.appearance_override = AppearanceOverride::Light;
            Job unreadable = testing::make_job(1, JobState::Failed, std::nullopt);
            unreadable.error = "This file isn’t a video Tamsel can read.";
            Job gone = testing::make_job(2, JobState::Failed, std::nullopt);
            gone.error = "The video is no longer there.";
            VideoInfo lean = testing::hd_video(10);
            lean.video_bitrate = 40'000;
            lean.file_bytes = 160'000;
            Job compact = testing::make_job(3, JobState::Ready, lean);
            compact.destination = Destination::smaller(Codec::Hevc);
            app.queue->jobs.clear();
            app.queue->jobs.push_back(std::move(unreadable));
            app.queue->jobs.push_back(std::move(gone));
            app.queue->jobs.push_back(std::move(compact));
        },
        [](App&) {
            const std::string drawn = testing::drawn_text();
            EXPECT_TRUE(shows(drawn, "2 failed: see the notes in red.")) << drawn;
            EXPECT_TRUE(shows(drawn, "no smaller than the original’s 160 KB.")) << drawn;
            EXPECT_FALSE(shows(drawn, "barely smaller")) << drawn;
        });
    steps.push_back(picture_of("failed-and-compact-light-x1.5", false));
    run_steps(std::move(steps));
}

// The contrast of two colours as the eye weighs it (WCAG's ratio of their
// relative luminances, each lightened by 0.05): 1 for equal colours, 21 for
// black on white.
double contrast(const std::uint8_t* a, const std::uint8_t* b) {
    const auto luminance = [](const std::uint8_t* rgb) {
        const auto linear = [](std::uint8_t channel) {
            const double c = channel / 255.0;
            return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2]);
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How much Make It Fit's label stands out from its fill in a picture of the
// window: the fill beside the label's first letter, against the pixel of the
// label's first letters that differs most from it.
double make_it_fit_contrast(const window::RgbaImage& image, ImVec2 label) {
    const auto pixel = [&](float x, float y) {
        return &image.rgba[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
    };
    const std::uint8_t* fill = pixel(label.x - 6, label.y + 4);
    double most = 1;
    for (float y = label.y; y < label.y + 10; ++y) {
        for (float x = label.x; x < label.x + 40; ++x) most = std::max(most, contrast(fill, pixel(x, y)));
    }
    return most;
}

// Make It Fit with nothing to start reads as disabled in both themes: its
// label stands out from its fill less than the enabled button's does.
TEST_F(MainWindowTest, ADisabledMakeItFitStandsOutLessThanAnEnabledOneInBothThemes) {
    std::map<std::pair<bool, bool>, double> contrasts;  // (dark, enabled) → label against fill
    std::deque<Step> steps;
    for (const bool dark : {false, true}) {
        for (const bool enabled : {false, true}) {
            auto image = std::make_shared<std::optional<window::RgbaImage>>();
            settled(steps, fmt::format("{} {}", dark ? "dark" : "light", enabled ? "enabled" : "disabled"), 1.0f,
                    {880, 760}, [dark, enabled, image](App& app, window::WindowContext&) {
                        app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
                        app.queue->jobs.clear();
                        if (enabled) app.queue->jobs.push_back(testing::make_job(1, JobState::Ready, testing::hd_video(60)));
                        image->reset();
                    });
            // The label is looked up in the frame last drawn, before the next
            // one starts; the picture is of the next, which is drawn the same.
            auto label = std::make_shared<std::optional<ImVec2>>();
            steps.push_back({"its picture",
                             [image, label](App&, window::WindowContext& context, window::FrameInput&) {
                                 *label = testing::text_position("Make It Fit");
                                 context.screenshot([image](window::RgbaImage taken) { *image = std::move(taken); });
                             },
                             [image, label, &contrasts, dark, enabled](App& app, window::WindowContext&) {
                                 if (!image->has_value()) return false;
                                 const std::string line = status_line(app);
                                 EXPECT_TRUE(enabled ? line.starts_with("1 video · about ") : line == "Add a video first.")
                                     << line;
                                 EXPECT_TRUE(label->has_value());
                                 if (*label) contrasts[{dark, enabled}] = make_it_fit_contrast(**image, **label);
                                 return true;
                             }});
        }
    }
    run_steps(std::move(steps));
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ASSERT_TRUE(contrasts.contains({dark, false}) && contrasts.contains({dark, true}));
        const double disabled = contrasts[{dark, false}];
        const double enabled = contrasts[{dark, true}];
        EXPECT_LT(disabled, enabled) << "the label against its fill, disabled and enabled";
    }
}

// Where the drop veil's pill stands in a picture of the window, and where
// the white it holds (the "+" and the label): left and right edges in pixels.
struct VeilPill {
    int left = -1, right = -1;               // the pill, on a row through it clear of its contents
    int ink_left = INT32_MAX, ink_right = -1;  // what is painted on it
};

VeilPill find_veil_pill(const window::RgbaImage& image, float scale, ui::Color fill) {
    const auto pixel = [&](int x, int y) {
        return &image.rgba[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
    };
    const auto far_from_fill = [&](const std::uint8_t* p) {
        return std::max({std::abs(p[0] - fill.r), std::abs(p[1] - fill.g), std::abs(p[2] - fill.b)});
    };
    VeilPill pill;
    // The veil is centred on the window; the pill is 48 points high, its
    // contents at most 18 points high around its middle.
    const int middle_x = static_cast<int>(image.width / 2);
    const int middle_y = static_cast<int>(image.height / 2);
    const int clear_row = middle_y - static_cast<int>(std::lround(20 * scale));
    if (far_from_fill(pixel(middle_x, clear_row)) > 8) return pill;
    pill.left = middle_x;
    while (pill.left > 0 && far_from_fill(pixel(pill.left - 1, clear_row)) <= 8) --pill.left;
    pill.right = middle_x;
    while (pill.right + 1 < static_cast<int>(image.width) && far_from_fill(pixel(pill.right + 1, clear_row)) <= 8) {
        ++pill.right;
    }
    const int reach = static_cast<int>(std::lround(12 * scale));
    for (int y = middle_y - reach; y <= middle_y + reach; ++y) {
        for (int x = pill.left; x <= pill.right; ++x) {
            if (far_from_fill(pixel(x, y)) <= 60) continue;
            pill.ink_left = std::min(pill.ink_left, x);
            pill.ink_right = std::max(pill.ink_right, x);
        }
    }
    return pill;
}

// Files dragged over the window: the veil's "+" and its label stand together
// in the middle of the pill, at the common display scales, read from the
// window's pixels.
TEST_F(MainWindowTest, TheVeilsPlusAndLabelStandInTheMiddleOfItsPill) {
    std::deque<Step> steps;
    std::map<float, VeilPill> found;
    for (const float scale : {1.0f, 1.5f, 2.0f}) {
        settled(steps, fmt::format("at {}", scale), scale, {880, 760}, [](App& app, window::WindowContext&) {
            app.appearance_override = AppearanceOverride::Dark;
            app.queue->jobs.clear();
        });
        steps.push_back({fmt::format("files over the window at {}", scale),
                         [scale, &found](App&, window::WindowContext& context, window::FrameInput& input) {
                             input.hovered_files.emplace_back();
                             const ui::Color fill = ui::current_palette().accent_strong;
                             context.screenshot([scale, fill, &found](window::RgbaImage image) {
                                 found[scale] = find_veil_pill(image, scale, fill);
                                 const fs::path path = fs::path(TAMSEL_ARTIFACTS) / "main_window" /
                                                       fmt::format("drop-veil-dark-x{}.png", scale);
                                 fs::create_directories(path.parent_path());
                                 EXPECT_TRUE(window::write_png(path, image));
                             });
                         },
                         [scale, &found](App&, window::WindowContext&) { return found.contains(scale); }});
    }
    run_steps(std::move(steps));
    for (const auto& [scale, pill] : found) {
        SCOPED_TRACE(fmt::format("at {}", scale));
        ASSERT_GE(pill.left, 0) << "no pill in the middle of the window";
        // 220 points wide, its ends half circles of 24: 20 points above its
        // middle, each end is that much in.
        const double in = 24 - std::sqrt(24.0 * 24 - 20 * 20);
        EXPECT_NEAR(pill.right - pill.left + 1, (220 - 2 * in) * scale, 1.5 * scale + 1) << "the pill's width there";
        ASSERT_GE(pill.ink_right, pill.ink_left) << "nothing painted on the pill";
        const double pill_middle = (pill.left + pill.right + 1) / 2.0;
        const double ink_middle = (pill.ink_left + pill.ink_right + 1) / 2.0;
        EXPECT_NEAR(ink_middle, pill_middle, 1.5 * scale)
            << "the \"+\" and its label span " << pill.ink_left << " to " << pill.ink_right << ", the pill "
            << pill.left << " to " << pill.right;
    }
}

}  // namespace
}  // namespace tamsel
