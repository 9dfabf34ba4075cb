// The frame the sheets share: its width rules, the header band's colour, the
// title with and without a subtitle, Done, and what counts as a click on the
// backdrop.

#include "view/sheet_frame.h"

#include <gtest/gtest.h>

#include <cmath>

#include "job_test_support.h"

namespace tamsel {
namespace {

using testing::frame_text;
using testing::ImguiFrames;
using testing::shows;

TEST(SheetWidth, KeepsTwentyFourPointsEachSideButNeverGoesUnder320) {
    struct Case {
        float widest;
        float window;
        float width;
    };
    // Each expected width is the window less 48, kept between 320 and the sheet's widest: 400 − 48
    // = 352, 300 − 48 = 252 rises to 320, 700 − 48 = 652 cuts 860 down, and 688 − 48 = 640 equals
    // 640 exactly. A NaN window leaves the widest.
    const Case cases[] = {
        {640, 400, 352}, {860, 400, 352}, {720, 400, 352},     // the window decides
        {640, 300, 320}, {860, 300, 320}, {720, 300, 320},     // never under 320
        {640, 2000, 640}, {860, 2000, 860}, {720, 2000, 720},  // the sheet's own width
        {640, 688, 640}, {860, 700, 652},
        {640, NAN, 640},                                       // no window size yet
    };
    for (const Case& c : cases) EXPECT_EQ(sheet_width(c.widest, c.window), c.width) << c.widest << " in " << c.window;
}

TEST(HeaderBand, IsTheAccentTintMadeFainterByTheme) {
    const ui::Color tint{252, 233, 227, 255};
    // In light every channel, alpha included, is scaled by 0.8 and rounded: 252 × 0.8 = 201.6
    // gives 202, and 255 × 0.8 = 204.
    EXPECT_EQ(header_band_color(tint, false), (ui::Color{202, 186, 182, 204}));
    // Dark scales by 0.7 instead: 233 × 0.7 = 163.1 gives 163, and 227 × 0.7 = 158.9 gives 159.
    EXPECT_EQ(header_band_color(tint, true), (ui::Color{176, 163, 159, 179}));
    EXPECT_EQ(header_band_color(ui::Color{0, 1, 2, 3}, false), (ui::Color{0, 1, 2, 2}));  // 2.4 rounds down
    EXPECT_EQ(header_band_color(ui::Color{0, 0, 0, 255}, true), (ui::Color{0, 0, 0, 179}));  // 178.5 rounds up
}

class SheetFrameTest : public ::testing::TestWithParam<bool> {
protected:
    // The parameter is the dark flag; the same value goes to header_band_color in the band test.
    SheetFrameTest() : frames_(GetParam()) {}

    void draw() {
        backdrop_clicked_ = sheet_frame(
            look_, {{0, 0}, {880, 760}},
            [this](float width) {
                body_width_ = width;
                ImGui::Dummy({width - 48, 200});
            },
            [this](float) { done_button(done_); });
        // sheet_frame leaves the card's measured height in ImGui's state storage under the modal
        // id; card() needs it to place the card.
        height_ = ImGui::GetStateStorage()->GetFloat(ImGui::GetID(look_.modal_id));
        ui::order_layers();
    }

    // The sheet card's rectangle, centred in the window by the height the
    // frame measured.
    ImRect card() const {
        const float width = sheet_width(look_.widest, 880);
        // For the 880 by 760 window the centre is (440, 380); a 640 width gives a left edge of
        // floor(440 − 320) = 120.
        return {{std::floor(440 - width / 2), std::floor(380 - height_ / 2)},
                {std::floor(440 - width / 2) + width, std::floor(380 - height_ / 2) + height_}};
    }

    ImguiFrames frames_;
    SheetLook look_{"settings-sheet", 640, ui::IconKind::Gear, "Settings", ""};
    bool done_ = false;
    bool backdrop_clicked_ = false;
    float body_width_ = 0;
    float height_ = 0;
    // One stored callable, so frame_text and each click draw through the same draw().
    const std::function<void()> drawer_ = [this] { draw(); };
};

TEST_P(SheetFrameTest, ShowsTitleAndSubtitleAndGivesTheBodyTheSheetWidth) {
    std::string text = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(text, "Settings"));
    EXPECT_TRUE(shows(text, "Done"));
    // 880 − 48 = 832 is above 640, so the body gets the look's own widest.
    EXPECT_EQ(body_width_, 640);

    look_ = {"trim-sheet", 720, ui::IconKind::Scissors, "Trim “a.mp4”",
             "Keep the part you want to send. The original stays whole."};
    text = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(text, "Trim “a.mp4”"));
    EXPECT_TRUE(shows(text, "Keep the part you want to send. The original stays whole."));
    EXPECT_EQ(body_width_, 720);
}

TEST_P(SheetFrameTest, TheHeaderBandFollowsTheTheme) {
    frame_text(frames_, {0, 0}, drawer_);
    const ui::Palette& palette = ui::current_palette();
    const ImDrawList* sheet = ImGui::FindWindowByName("settings-sheet")->DrawList;
    EXPECT_TRUE(testing::painted(sheet, header_band_color(palette.accent_tint, GetParam())));
    EXPECT_TRUE(testing::painted(sheet, palette.bar));
}

TEST_P(SheetFrameTest, DoneAndTheBackdropCloseButAClickInsideDoesNot) {
    frame_text(frames_, {0, 0}, drawer_);
    const ImRect sheet = card();
    ASSERT_GT(sheet.GetHeight(), 200 + 14 + 36 + 14 + 48 + 56);

    // 40 points in from the card's left, at its middle height: inside the card and away from Done.
    frames_.click({sheet.Min.x + 40, sheet.GetCenter().y}, drawer_);
    EXPECT_FALSE(backdrop_clicked_);
    EXPECT_FALSE(done_);

    const std::optional<ImVec2> done = testing::text_position("Done");
    ASSERT_TRUE(done);
    frames_.click({done->x + 2, done->y + 4}, drawer_);
    EXPECT_TRUE(done_);

    // The first frame moves the mouse to (10, 10) unpressed, left of the card's x = 120; the
    // second presses there, which sheet_frame reports as a backdrop click.
    frames_.frame({10, 10}, false, drawer_);
    frames_.frame({10, 10}, true, drawer_);
    EXPECT_TRUE(backdrop_clicked_);
}

INSTANTIATE_TEST_SUITE_P(LightAndDark, SheetFrameTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace tamsel
