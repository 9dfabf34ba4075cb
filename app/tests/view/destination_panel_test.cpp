/*
 * Tests the destination panel: `parse_custom_size` on its own, then the panel drawn in ImGui test
 * frames, where clicks on computed points change the queue's destination, the saved prefs and the
 * UI's size text and error. The fixture draws one frame in SetUp, so `origin_` and `width_` hold
 * the panel's place before any helper turns a layout position into a screen point. `set` changes
 * the destination through `set_destination` and draws a frame so the panel shows the change. The
 * geometry helpers rebuild the panel's layout from fixed sizes and measured text widths, so a
 * change to the panel's spacing has to be made in them too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "texts.h"
#include "view/main_view.h"
#include "view_test_support.h"

namespace tamsel {
namespace {

using testing::frame_text;
using testing::shows;
using testing::ViewTest;
using Kind = Destination::Kind;

TEST(CustomSizeInput, ReadsNumbersAndExplainsTheRest) {
    // The two error texts. A malformed entry gives `not_number`; a number outside 1 to 4000,
    // infinity, NaN, or a value that overflows or underflows gives `range`. "nan" is a range
    // error, but "nan(1)" is not a number.
    const std::string range = "1–4000 MB";
    const std::string not_number = "Type a number";
    struct Case {
        std::string text;
        std::optional<double> megabytes;
        std::optional<std::string> error;
    };
    // Text that parses and lies in range gives a value and no error. A comma counts as the decimal
    // point, so "12,5" gives 12.5. Surrounding whitespace is trimmed, including the no-break and
    // thin spaces. Exponents and one leading plus are read. Empty or blank text gives neither a
    // value nor an error.
    const Case cases[] = {
        {"12,5", 12.5, std::nullopt},
        {" 30 ", 30, std::nullopt},
        {"\t7.25\n", 7.25, std::nullopt},
        {"\u00A012\u2009", 12, std::nullopt},  // no-break and thin spaces
        {"1e3", 1000, std::nullopt},
        {"+7", 7, std::nullopt},
        {".5e1", 5, std::nullopt},
        {"1", 1, std::nullopt},
        {"4000", 4000, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"abc", std::nullopt, not_number},
        {"12 5", std::nullopt, not_number},
        {"1.2.3", std::nullopt, not_number},
        {"1,2,3", std::nullopt, not_number},
        {"12MB", std::nullopt, not_number},
        {"0x10", std::nullopt, not_number},
        {"++1", std::nullopt, not_number},
        {"nan(1)", std::nullopt, not_number},
        {"0", std::nullopt, range},
        {"0.99", std::nullopt, range},
        {"4000.01", std::nullopt, range},
        {"5000", std::nullopt, range},
        {"-3", std::nullopt, range},
        {"inf", std::nullopt, range},
        {"-Infinity", std::nullopt, range},
        {"nan", std::nullopt, range},
        {"1e999", std::nullopt, range},
        {"1e-999", std::nullopt, range},
    };
    // Compares the whole struct, value and error together. The text is printed in quotes so that
    // the whitespace cases stay readable in a failure.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_custom_size(c.text), (CustomSizeInput{c.megabytes, c.error})) << "\"" << c.text << "\"";
    }
}

class DestinationPanelTest : public ViewTest {
protected:
    // One frame at the top-left with no button pressed sets `origin_` and `width_`. Every point
    // helper below depends on them.
    void SetUp() override {
        frames_.frame({0, 0}, false, [&] { draw(); });
    }

    void draw() {
        // The cursor position and the free width are read before the panel draws, so they are
        // where the panel starts and how wide it may grow.
        origin_ = ImGui::GetCursorScreenPos();
        width_ = ImGui::GetContentRegionAvail().x;
        destination_panel(*app_);
    }
    // A stored callable, because the frame helpers take the drawer by reference for every frame
    // they run.
    const std::function<void()> drawer_ = [this] { draw(); };

    void set(const Destination& destination) {
        // Goes through the same function the app uses, so the prefs and the queue change together.
        // The frame that follows lets the panel pick up the new destination.
        set_destination(*app_->queue, app_->prefs, *app_->hevc_encoder, destination);
        frames_.frame({0, 0}, false, drawer_);
    }
    const Destination& current() const { return app_->queue->destination; }

    // Five tiles share the width with four 8-point gaps (32 in all), floored to whole points. For
    // example, a width of 600 gives floor(568 / 5) = 113.
    float tile_width() const { return std::floor((width_ - 32) / 5); }
    ImVec2 tile(int index) const {
        // The centre of tile `index`: each step is a tile plus a gap. With width 600, tile 2 is at
        // x = origin + 2 × 121 + 56.5 = origin + 298.5. 36 is half of the 72-point tile row.
        return {origin_.x + static_cast<float>(index) * (tile_width() + 8) + tile_width() / 2, origin_.y + 36};
    }
    // The detail row's vertical centre.
    float detail_y() const { return origin_.y + 72 + 12 + 16; }

    // The centre of a segmented control's option, the control at the row's start.
    ImVec2 option(const std::vector<std::string>& options, size_t index) const {
        // Segments start 2 points in. Each segment is its label's width plus 24 of padding, so
        // this adds the widths of the earlier segments and then half of this segment's width.
        float x = origin_.x + 2;
        for (size_t i = 0; i < index; ++i) x += ui::text_size({14}, options[i]).x + 24;
        return {x + (ui::text_size({14}, options[index]).x + 24) / 2, detail_y()};
    }

    // The custom size editor's parts, from the left: "Size", −, the field, "MB", +.
    static float label_width(const char* text) { return std::ceil(ui::text_size({14}, text).x); }
    // The "Size" label (rounded up), a 6-point gap, then half of the 36-point minus button.
    ImVec2 minus() const { return {origin_.x + label_width("Size") + 6 + 18, detail_y()}; }
    // The rest of the minus button, a 6-point gap, then half of the 64-point field.
    ImVec2 field() const { return {minus().x + 18 + 6 + 32, detail_y()}; }
    // Half of the field, a gap, the "MB" label, another gap, then half of the plus button.
    ImVec2 plus() const { return {field().x + 32 + 6 + label_width("MB") + 6 + 18, detail_y()}; }
    // 300 points down is below the panel's 116-point height, so the pointer there hovers over no
    // tile or control.
    ImVec2 nowhere() const { return {origin_.x + 10, origin_.y + 300}; }

    ImVec2 origin_;
    float width_ = 0;
};

TEST_F(DestinationPanelTest, TilesShowEachKindWithItsLimit) {
    set(Destination::email());
    // Painted text is joined with no separator, so each tile's name and its limit run together in
    // the expected strings.
    const std::string text = frame_text(frames_, nowhere(), drawer_);
    for (const char* tile :
         {"Discord20 MB", "Email18 MB", "WhatsApp64 MB", "Custom size25 MB", "SmallerSame quality"}) {
        EXPECT_TRUE(shows(text, tile)) << tile << " in " << text;
    }
}

TEST_F(DestinationPanelTest, TilesShowTheyCanBeClickedAndThePanelTakesItsRows) {
    set(Destination::custom(25));
    // Clears any pointer shape left from an earlier frame, so the next read shows only what
    // hovering tile 2 asked for.
    ui::take_pointer_shape();
    frames_.frame(tile(2), false, drawer_);
    EXPECT_EQ(ui::take_pointer_shape(), ui::PointerShape::PointingHand);
    // 72 of tiles, 12 of gap and the 32-point detail row, its note on one line.
    float bottom = 0;
    frames_.frame(nowhere(), false, [&] {
        draw();
        // The furthest point the window's layout cursor reached, which is how much height the
        // panel took.
        bottom = ImGui::GetCurrentWindow()->DC.CursorMaxPos.y;
    });
    // 72 + 12 + 32 = 116.
    EXPECT_EQ(bottom - origin_.y, 116);
}

TEST_F(DestinationPanelTest, AChosenTileComesBackWithItsLastSettingAndIsSaved) {
    // The saved settings differ from the defaults, so each tile has to bring back the stored tier,
    // size or codec rather than a default.
    app_->prefs.discord_tier = "nitro";
    app_->prefs.custom_megabytes = 12.5;
    app_->prefs.smaller_codec = "h264";
    set(Destination::email());
    struct Case {
        int tile;
        Destination destination;
        const char* key;
    };
    const Case cases[] = {
        {0, Destination::discord(DiscordTier::Nitro), "discord-nitro"},
        {1, Destination::email(), "email"},
        {2, Destination::whatsapp(), "whatsapp"},
        {3, Destination::custom(12.5), "custom:12.5"},
        {4, Destination::smaller(Codec::H264), "smaller:h264"},
        {4, Destination::smaller(Codec::H264), "smaller:h264"},  // the current kind again
    };
    for (const Case& c : cases) {
        // Each click starts from the destination the previous case left. The last case clicks the
        // kind already chosen, which must leave both the destination and the saved key unchanged.
        frames_.click(tile(c.tile), drawer_);
        EXPECT_EQ(current(), c.destination) << c.key;
        // The saved key is a text form of the destination: the kind, plus the tier, size or codec
        // where one applies.
        EXPECT_EQ(saved_prefs().destination, c.key);
    }
}

TEST_F(DestinationPanelTest, TileLimitsFollowTheCurrentKindElseTheSettings) {
    struct Case {
        Destination current;
        std::string tier_setting;
        double custom_setting;
        Kind tile;
        std::string limit;
    };
    // For the current kind, the limit comes from the destination. For any other kind it comes from
    // the settings. A tier setting that is not recognised, such as the capitalised "Nitro", reads
    // as the free tier's 20 MB. A custom size setting outside 1 to 4000, or NaN, falls back to 25
    // MB.
    const Case cases[] = {
        {Destination::discord(DiscordTier::Nitro), "free", 25, Kind::Discord, "1 GB"},
        {Destination::discord(DiscordTier::NitroBasic), "nitro", 25, Kind::Discord, "50 MB"},
        {Destination::email(), "nitro", 25, Kind::Discord, "1 GB"},
        {Destination::email(), "basic", 25, Kind::Discord, "50 MB"},
        {Destination::email(), "Nitro", 25, Kind::Discord, "20 MB"},
        {Destination::email(), "free", 25, Kind::Email, "18 MB"},
        {Destination::email(), "free", 25, Kind::WhatsApp, "64 MB"},
        {Destination::custom(4000), "free", 25, Kind::Custom, "4000 MB"},
        {Destination::custom(12.5), "free", 30, Kind::Custom, "12.5 MB"},
        {Destination::email(), "free", 30, Kind::Custom, "30 MB"},
        {Destination::email(), "free", 5000, Kind::Custom, "25 MB"},
        {Destination::email(), "free", 0.5, Kind::Custom, "25 MB"},
        {Destination::email(), "free", std::numeric_limits<double>::quiet_NaN(), Kind::Custom, "25 MB"},
        {Destination::email(), "free", 25, Kind::Smaller, "Same quality"},
    };
    for (const Case& c : cases) {
        // The fields are written directly, with no frame drawn, because `destination_tile_limit`
        // reads only the app state.
        app_->queue->destination = c.current;
        app_->prefs.discord_tier = c.tier_setting;
        app_->prefs.custom_megabytes = c.custom_setting;
        EXPECT_EQ(destination_tile_limit(*app_, c.tile), c.limit) << c.limit;
    }
}

TEST_F(DestinationPanelTest, DiscordKeepsItsTierAcrossOtherKinds) {
    set(Destination::discord(DiscordTier::Nitro));
    frames_.click(tile(1), drawer_);
    EXPECT_EQ(current(), Destination::email());
    // While another kind is chosen, the tier tile still shows the tier set before, through the
    // saved setting.
    EXPECT_EQ(destination_tile_limit(*app_, Kind::Discord), "1 GB");
    frames_.click(tile(0), drawer_);
    EXPECT_EQ(current(), Destination::discord(DiscordTier::Nitro));
}

TEST_F(DestinationPanelTest, TheTierControlSetsTheTierAndTheNoteFollows) {
    set(Destination::discord(DiscordTier::Free));
    const std::vector<std::string> tiers = {"Free · 20 MB", "Nitro Basic · 50 MB", "Nitro · 1 GB"};
    std::string text = frame_text(frames_, nowhere(), drawer_);
    for (const std::string& tier : tiers) EXPECT_TRUE(shows(text, tier)) << tier << " in " << text;
    EXPECT_TRUE(shows(text, "Discord takes files up to 20 MB without Nitro (since August 2026).")) << text;

    // Option 2 is the third segment. Choosing it both switches the destination and saves the tier,
    // and the note redrawn after it changes to match.
    frames_.click(option(tiers, 2), drawer_);
    EXPECT_EQ(current(), Destination::discord(DiscordTier::Nitro));
    EXPECT_EQ(saved_prefs().discord_tier, "nitro");
    text = frame_text(frames_, nowhere(), drawer_);
    EXPECT_TRUE(shows(text, "Nitro takes files up to 1 GB (since October 2026).")) << text;
}

TEST_F(DestinationPanelTest, EmailAndWhatsAppShowOnlyTheirNote) {
    for (const Destination& destination : {Destination::email(), Destination::whatsapp()}) {
        set(destination);
        const std::string text = frame_text(frames_, nowhere(), drawer_);
        EXPECT_TRUE(shows(text, std::string(destination_spec(destination)->help))) << text;
        // Drawing no track colour shows that these kinds have no segmented control.
        EXPECT_FALSE(testing::painted(testing::test_area_list(), palette_.track)) << "no control";
    }
}

TEST_F(DestinationPanelTest, SmallerOffersTheCodecWhenThereIsAnHevcEncoder) {
    // The track colour must differ from these two fills, or a check for the painted track could
    // match them and could not tell the control apart.
    ASSERT_NE(palette_.track, palette_.fill_weak);
    ASSERT_NE(palette_.track, palette_.accent_tint);
    // With an HEVC encoder present, the codec control is offered.
    app_->hevc_encoder->store(HevcEncoder::Present);
    set(Destination::smaller(Codec::Hevc));
    const std::vector<std::string> codecs = {"HEVC · smallest", "H.264 · plays everywhere"};
    std::string text = frame_text(frames_, nowhere(), drawer_);
    // Both segment labels appear one after the other, as the one control paints them.
    EXPECT_TRUE(shows(text, "HEVC · smallestH.264 · plays everywhere")) << text;
    EXPECT_TRUE(shows(text, "HEVC plays on Windows 11, Apple devices and recent phones and browsers.")) << text;

    frames_.click(option(codecs, 1), drawer_);
    EXPECT_EQ(current(), Destination::smaller(Codec::H264));
    EXPECT_EQ(saved_prefs().smaller_codec, "h264");
    text = frame_text(frames_, nowhere(), drawer_);
    EXPECT_TRUE(shows(text, "Same picture size and frame rate, fewer bits, in the format every device plays.")) << text;
}

// With no HEVC encoder, a saved "hevc" setting still yields H.264. The note explains why, and no
// codec control is drawn.
TEST_F(DestinationPanelTest, WithoutAnHevcEncoderSmallerIsH264WithOneNote) {
    app_->hevc_encoder->store(HevcEncoder::Missing);
    app_->prefs.smaller_codec = "hevc";
    set(Destination::email());
    frames_.click(tile(4), drawer_);
    EXPECT_EQ(current(), Destination::smaller(Codec::H264));
    const std::string text = frame_text(frames_, nowhere(), drawer_);
    EXPECT_TRUE(shows(text,
                      "Same picture size and frame rate, fewer bits, in the format every device plays. HEVC "
                      "isn’t offered: this PC has no HEVC encoder."))
        << text;
    EXPECT_FALSE(shows(text, "HEVC · smallest")) << text;
    EXPECT_FALSE(testing::painted(testing::test_area_list(), palette_.track)) << "no control";
}

TEST_F(DestinationPanelTest, TheSizeFieldAppliesValidSizesAsTheyAreTyped) {
    set(Destination::custom(25));
    std::string text = frame_text(frames_, nowhere(), drawer_);
    EXPECT_TRUE(shows(text, "Size25MB")) << text;
    // The whole size in force is shown without a decimal part: "25", not "25.0".
    EXPECT_TRUE(shows(text, "Tamsel aims about 4 % below it, so the file fits.")) << text;

    // Focuses the field first, so that select-all and typing go to it.
    frames_.click(field(), drawer_);
    const auto retype = [&](const std::string& typed) {
        // Replaces the field's whole text each time. Empty text is reached with Backspace over the
        // selection, because typing adds characters.
        testing::select_all(frames_, field(), drawer_);
        if (typed.empty()) {
            testing::press_key(frames_, field(), ImGuiKey_Backspace, drawer_);
        } else {
            testing::type_text(frames_, field(), typed, drawer_);
        }
    };

    retype("12,5");
    // A valid size is applied as it is typed, with no confirm step, and is saved.
    EXPECT_EQ(current(), Destination::custom(12.5));
    EXPECT_EQ(saved_prefs().custom_megabytes, 12.5);
    EXPECT_FALSE(app_->ui.custom_size_error.has_value());
    EXPECT_EQ(destination_tile_limit(*app_, Kind::Custom), "12.5 MB");

    retype("abc");
    EXPECT_EQ(app_->ui.custom_size_error, "Type a number");
    EXPECT_EQ(current(), Destination::custom(12.5)) << "bad input never reaches the destination";
    text = frame_text(frames_, field(), drawer_);
    EXPECT_TRUE(shows(text, "Type a number")) << text;
    // With an error, the field is drawn in the error colour and the message is shown while the
    // pointer is on the field.
    EXPECT_TRUE(testing::painted(testing::test_area_list(), palette_.error)) << "the field is marked";

    retype("0");
    EXPECT_EQ(app_->ui.custom_size_error, "1–4000 MB");
    EXPECT_EQ(current(), Destination::custom(12.5));

    retype("");
    // Emptying the field is neither an error nor a change of size.
    EXPECT_FALSE(app_->ui.custom_size_error.has_value());
    EXPECT_EQ(app_->ui.custom_size_text, "");

    // Leaving the field shows the size in force again.
    frames_.click(nowhere(), drawer_);
    // Losing focus rewrites the text from the size in force, 12.5.
    EXPECT_EQ(app_->ui.custom_size_text, "12.5");
    EXPECT_FALSE(app_->ui.custom_size_error.has_value());

    // Leaving it with an error clears the error too.
    frames_.click(field(), drawer_);
    retype("5000");
    EXPECT_TRUE(app_->ui.custom_size_error.has_value());
    frames_.click(nowhere(), drawer_);
    // Leaving the field with an out-of-range entry drops the error and the typed text. The
    // destination never took 5000.
    EXPECT_FALSE(app_->ui.custom_size_error.has_value());
    EXPECT_EQ(app_->ui.custom_size_text, "12.5");
    EXPECT_EQ(current(), Destination::custom(12.5));
}

TEST_F(DestinationPanelTest, TheFieldFollowsTheSizeWhileNotEdited) {
    set(Destination::custom(25));
    set(Destination::custom(40));
    // A further frame with the field never focused updates its text to the new size.
    frames_.frame({0, 0}, false, drawer_);
    EXPECT_EQ(app_->ui.custom_size_text, "40");
}

TEST_F(DestinationPanelTest, StepButtonsMoveToWholeSizesWithinTheRange) {
    struct Case {
        double start;
        bool up;
        double expected;
    };
    // A size with a fraction steps to the nearest whole number in that direction: 25.5 goes to 25
    // or 26. A whole size moves by one. Results stay within 1 to 4000, so 1 down and 4000 up do
    // not move, and 3999.5 up becomes 4000.
    const Case cases[] = {
        {25.5, false, 25}, {25.5, true, 26}, {25, false, 24},    {25, true, 26},
        {1.5, false, 1},   {1, false, 1},    {4000, true, 4000}, {3999.5, true, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        set(Destination::custom(c.start));
        // An error is set before the click, to show that a step clears it.
        app_->ui.custom_size_error = "Type a number";
        frames_.click(c.up ? plus() : minus(), drawer_);
        EXPECT_EQ(current(), Destination::custom(c.expected)) << (c.up ? "up" : "down");
        // When the size cannot move, the text, error and saved value are not checked.
        if (c.expected != c.start) {
            EXPECT_EQ(app_->ui.custom_size_text, number_text(c.expected));
            EXPECT_FALSE(app_->ui.custom_size_error.has_value());
            EXPECT_EQ(saved_prefs().custom_megabytes, c.expected);
        }
    }
    set(Destination::custom(30));
    // Hovering each button shows its tooltip.
    const std::string smaller = frame_text(frames_, minus(), drawer_);
    EXPECT_TRUE(shows(smaller, "1 MB smaller")) << smaller;
    const std::string bigger = frame_text(frames_, plus(), drawer_);
    EXPECT_TRUE(shows(bigger, "1 MB bigger")) << bigger;
}

}  // namespace
}  // namespace tamsel
