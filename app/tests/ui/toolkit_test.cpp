/*
 * Checks toolkit pieces by drawing them through Dear ImGui frames: a modal area's backdrop, the
 * order of layers, a right-to-left row of slots, text wrapping and cutting, and dashes along a
 * path. Click tests draw the same lambda every frame, so each widget keeps its ID from frame to
 * frame.
 */
#include "ui/toolkit.h"

#include <gtest/gtest.h>

#include "imgui_frames.h"
#include "ui/widgets.h"

namespace tamsel::ui {
namespace {

using testing::ImguiFrames;

TEST(ModalArea, TheBackdropReportsClicksAndShieldsWhatLiesBelow) {
    ImguiFrames frames;
    bool backdrop = false;
    bool below = false;
    const ImRect contents({300, 200}, {600, 500});
    const auto draw = [&] {
        below = styled_button(kNoIcon, "Below", ButtonStyle::Secondary, true, 32).clicked || below;
        begin_modal_area("modal", contents);
        styled_button(kNoIcon, "Inside", ButtonStyle::Secondary, true, 32);
        backdrop = end_modal_area() || backdrop;
        order_layers();
    };
    // A frame without a click comes first, so the button and the modal area exist before the click
    // is delivered.
    frames.frame({0, 0}, false, draw);
    frames.click({30, 110}, draw);  // over the button below, outside the contents
    EXPECT_TRUE(backdrop);
    // A click outside the contents belongs to the backdrop; the button drawn earlier beneath it
    // must not report it.
    EXPECT_FALSE(below);
    backdrop = false;
    frames.click({400, 300}, draw);  // inside the contents
    EXPECT_FALSE(backdrop);
}

// Hover texts and menus of the toolkit are drawn over every layer, the
// toasts' and the sheet's included.
TEST(Layers, HoverTextsStayInFront) {
    ImguiFrames frames;
    const auto draw = [] {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted("hint");
        ImGui::EndTooltip();
        begin_layer_area(Layer::Toasts, "toasts", ImRect({0, 0}, {400, 400}), true);
        end_layer_area();
        begin_modal_area("sheet", ImRect({100, 100}, {300, 300}));
        end_modal_area();
        order_layers();
    };
    frames.frame({50, 50}, false, draw);
    // The check follows a second frame. ImGui keeps Windows from back to front, so its last entry
    // is the frontmost.
    frames.frame({50, 50}, false, draw);
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_FALSE(g.Windows.empty());
    EXPECT_NE(g.Windows.back()->Flags & ImGuiWindowFlags_Tooltip, 0) << g.Windows.back()->Name;
}

TEST(RightToLeftRow, PlacesSlotsFromTheRightCentredVertically) {
    // The row is 200 wide and 40 high, with 8 between slots. The 44×20 slot spans 156 to 200 and
    // is centred at y 20. The 40-high slot ends at 156 − 8 = 148 and so starts at 118. left_edge
    // 110 is that start minus the spacing again.
    RightToLeftRow row({{0, 10}, {200, 50}}, 8);
    const ImRect first = row.next({44, 20});
    EXPECT_EQ(first.Min.x, 156);
    EXPECT_EQ(first.Max.x, 200);
    EXPECT_EQ(first.Min.y, 20);
    const ImRect second = row.next({30, 40});
    EXPECT_EQ(second.Max.x, 148);
    EXPECT_EQ(second.Min.y, 10);
    EXPECT_EQ(row.left_edge(), 110);
}

TEST(TextLayout, WrapsAtSpacesAndKeepsLongWordsWhole) {
    ImguiFrames frames;
    const TextFont font{14, FontFamily::Proportional};
    // One point over the phrase's width, so exactly "Drop videos here" fits on the first line.
    const float width = text_size(font, "Drop videos here").x + 1;
    EXPECT_EQ(wrapped_lines(font, "Drop videos here or add them", width),
              (std::vector<std::string>{"Drop videos here", "or add them"}));
    EXPECT_EQ(wrapped_lines(font, "Unbreakablewordthatistoolong", 20),
              (std::vector<std::string>{"Unbreakablewordthatistoolong"}));
    // Empty text gives one empty line, not none.
    EXPECT_EQ(wrapped_lines(font, "", 100), (std::vector<std::string>{""}));
}

TEST(TextLayout, CutsWholeCharactersBeforeTheEllipsis) {
    ImguiFrames frames;
    const TextFont font{14, FontFamily::Proportional};
    const std::string name = "Ferienvideo Südtirol 2026 – Tag drei.mp4";
    // Widths from 20 to 293 in steps of 7 make cuts fall near the multi-byte ü and dash.
    for (float width = 20; width < 300; width += 7) {
        const std::string cut = truncated_text(font, name, width);
        EXPECT_TRUE(cut == name || cut.ends_with("…")) << cut;
        // Still valid UTF-8: no character cut in half.
        EXPECT_EQ(ImTextCountCharsFromUtf8(cut.c_str(), nullptr) > 0, true);
        for (size_t i = 0; i + 1 < cut.size(); ++i) {
            const auto byte = static_cast<unsigned char>(cut[i]);
            // A byte of 0xC0 or above opens a multi-byte character, so the next byte must be a
            // continuation byte (10xxxxxx).
            if (byte >= 0xC0) {
                EXPECT_EQ(static_cast<unsigned char>(cut[i + 1]) & 0xC0, 0x80) << cut;
            }
        }
    }
}

TEST(DashedPath, AlternatesDashesAndGapsAlongThePath) {
    // 40 points of 6-point dashes and 4-point gaps: four dashes.
    const auto straight = dashed_segments({{0, 0}, {40, 0}}, false, 6, 4);
    // The dashes cover 0–6, 10–16, 20–26 and 30–36; the last 4 points are a gap.
    ASSERT_EQ(straight.size(), 4u);
    EXPECT_EQ(straight[1].first.x, 10);
    EXPECT_EQ(straight[1].second.x, 16);
    EXPECT_EQ(straight[3].second.x, 36);
    // Round a corner: the dash that starts 2 before it carries on 4 after it.
    const auto corner = dashed_segments({{0, 0}, {12, 0}, {12, 12}}, false, 6, 4);
    // The second dash starts at 10 and runs 2 points to the corner, then 4 down the next edge,
    // keeping its full 6.
    ASSERT_GE(corner.size(), 3u);
    EXPECT_EQ(corner[1].first.x, 10);
    EXPECT_EQ(corner[1].second.x, 12);
    EXPECT_EQ(corner[2].first.y, 0);
    EXPECT_EQ(corner[2].second.y, 4);
    // A closed square runs back to its start.
    const auto square = dashed_segments({{0, 0}, {10, 0}, {10, 10}, {0, 10}}, true, 5, 5);
    // Closing adds the edge back to the start, making a 40-point path that 5-point dashes and gaps
    // split into four dashes.
    EXPECT_EQ(square.size(), 4u);
    // Fewer than two points, or a dash length of 0, give no segments.
    EXPECT_TRUE(dashed_segments({{0, 0}}, false, 5, 5).empty());
    EXPECT_TRUE(dashed_segments({{0, 0}, {5, 5}}, false, 0, 5).empty());
}

}  // namespace
}  // namespace tamsel::ui
