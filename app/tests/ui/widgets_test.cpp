/*
 * Drives the toolkit's widgets one at a time through ImguiFrames: button and pill widths, host
 * cutting from addresses, button colours by style and state, click areas taller than the drawn
 * button, switches, easing, segmented controls, the spinner's repaint requests, menu items, text
 * fields, badges and the anchors recorded for scripts. Pointer positions are written relative to
 * kOrigin, where widgets are drawn. Tests of painting check which packed ImGui colours a frame
 * drew.
 */
#include "ui/widgets.h"

#include <gtest/gtest.h>

#include "imgui_frames.h"
#include "ui/anchors.h"

namespace tamsel::ui {
namespace {

using testing::ImguiFrames;

// The cursor of the test area starts at (20, 100).
const ImVec2 kOrigin{20, 100};

TEST(ButtonWidths, FollowTheLabelWithTheirMinimums) {
    ImguiFrames frames;
    // For a short label the minimums win: 96 for Primary, 64 for Secondary and Quiet, and 36 for
    // an icon-only button.
    EXPECT_EQ(text_width(kNoIcon, "Done", ButtonStyle::Primary), 96);
    EXPECT_EQ(text_width(kNoIcon, "Done", ButtonStyle::Secondary), 64);
    EXPECT_EQ(text_width(kNoIcon, "Done", ButtonStyle::Quiet), 64);
    EXPECT_EQ(text_width(icon(IconKind::Plus), "", ButtonStyle::Primary), 36);

    const std::string label = "Choose where copies go";
    const float plain = text_size({14, FontFamily::Proportional}, label).x;
    const float strong = text_size({14, FontFamily::Semibold}, label).x;
    // Above the minimum, the width is the label's width plus 28 of padding. An icon adds 22 more
    // (50), and Primary measures its label in the semibold face.
    EXPECT_FLOAT_EQ(text_width(kNoIcon, label, ButtonStyle::Secondary), plain + 28);
    EXPECT_FLOAT_EQ(text_width(icon(IconKind::Folder), label, ButtonStyle::Quiet), plain + 50);
    EXPECT_FLOAT_EQ(text_width(kNoIcon, label, ButtonStyle::Primary), strong + 28);
}

TEST(PillButton, IsCappedAndCutsItsLabel) {
    ImguiFrames frames;
    // A pill is its label plus 44, capped at 240. A longer label is cut to fit 240 − 42 = 198
    // points and ends in the ellipsis, while a label that fits is kept as it is.
    EXPECT_FLOAT_EQ(pill_width("Discord"), text_size({14, FontFamily::Proportional}, "Discord").x + 44);
    const std::string long_label(80, 'W');
    EXPECT_EQ(pill_width(long_label), 240);
    const std::string cut = truncated_text({14, FontFamily::Proportional}, long_label, 240 - 42);
    EXPECT_TRUE(cut.ends_with("…"));
    EXPECT_LE(text_size({14, FontFamily::Proportional}, cut).x, 198);
    EXPECT_EQ(truncated_text({14, FontFamily::Proportional}, "short", 198), "short");
}

TEST(UrlHost, CutsTheHostOutOfAnAddress) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://www.example.com/help/page", "example.com"},
        {"https://support.example.com", "support.example.com"},
        {"example.com/path", "example.com"},
        {"example.com", "example.com"},
        {"http://localhost:8080/x", "localhost:8080"},
        {"https://www.", ""},
        {"www.", ""},
        {"https://abc/", "abc"},
        {"https://WWW.Example.com/", "WWW.Example.com"},
        {"https://user@www.example.com/", "user@www.example.com"},
        {"", ""},
    };
    for (const auto& [address, host] : cases) EXPECT_EQ(url_host(address), host) << address;
    // A part of the same text, not a copy.
    const std::string_view address = "https://www.example.com/a";
    EXPECT_EQ(url_host(address).data(), address.data() + 12);
}

TEST(ButtonColors, FollowStyleAndState) {
    const Palette& light = light_palette();
    struct Case {
        ButtonStyle style;
        WidgetState state;
        Color fill;
        float border;
        Color label;
        Color icon;
    };
    // {204, 204, 204, 204} is white at alpha 204 in premultiplied form, which to_imgui packs as
    // (255, 255, 255, 204).
    const Case cases[] = {
        {ButtonStyle::Primary, WidgetState::Idle, light.accent_strong, 0, light.on_accent, light.on_accent},
        {ButtonStyle::Primary, WidgetState::Hovered, light.accent_hover, 0, light.on_accent, light.on_accent},
        {ButtonStyle::Primary, WidgetState::Pressed, light.accent_pressed, 0, light.on_accent, light.on_accent},
        {ButtonStyle::Primary, WidgetState::Disabled, light.accent_disabled, 0, {204, 204, 204, 204}, {204, 204, 204, 204}},
        {ButtonStyle::Secondary, WidgetState::Idle, light.surface, 1, light.text, light.text_secondary},
        {ButtonStyle::Secondary, WidgetState::Pressed, light.fill_active, 1, light.text, light.text_secondary},
        {ButtonStyle::Secondary, WidgetState::Disabled, light.surface, 1, light.text_faint, light.text_faint},
        {ButtonStyle::Quiet, WidgetState::Idle, Color::transparent(), 0, light.text, light.text_secondary},
        {ButtonStyle::Quiet, WidgetState::Hovered, light.fill_hover, 0, light.text, light.text_secondary},
        {ButtonStyle::Quiet, WidgetState::Disabled, Color::transparent(), 0, light.text_faint, light.text_faint},
    };
    for (const Case& c : cases) {
        const ButtonColors colors = button_colors(c.style, c.state, light);
        // The trace number is style × 10 + state, so a failing row can be told from its two enum
        // values.
        SCOPED_TRACE(static_cast<int>(c.style) * 10 + static_cast<int>(c.state));
        EXPECT_EQ(colors.fill, c.fill);
        EXPECT_EQ(colors.border.width, c.border);
        EXPECT_EQ(colors.label, c.label);
        EXPECT_EQ(colors.icon, c.icon);
    }
}

// A button at the test area's cursor, clicked at a height relative to its top.
bool click_lands(float height, float above_top, bool enabled) {
    ImguiFrames frames;
    Response response;
    const auto draw = [&] { response = styled_button(kNoIcon, "Done", ButtonStyle::Secondary, enabled, height); };
    // The click lands 10 points right of the button's left edge and above_top points above its
    // top; a negative value lands inside.
    frames.click({kOrigin.x + 10, kOrigin.y - above_top}, draw);
    return response.clicked;
}

// The button reacts over 44 points centred on it. A 32-high button reacts up to (44 − 32)/2 = 6
// above its top, so 5.5 hits and 6.5 misses. A 28-high button reacts up to 8 above its top.
TEST(StyledButton, ReactsOverFortyFourPointsOfHeight) {
    EXPECT_TRUE(click_lands(32, -10, true));  // inside
    EXPECT_TRUE(click_lands(32, 5.5f, true));
    EXPECT_FALSE(click_lands(32, 6.5f, true));
    EXPECT_TRUE(click_lands(28, 7.5f, true));
    EXPECT_FALSE(click_lands(28, 8.5f, true));
    EXPECT_FALSE(click_lands(32, -10, false));  // disabled
}

TEST(StyledButton, ADisabledButtonKeepsThePointer) {
    ImguiFrames frames;
    frames.frame({kOrigin.x + 10, kOrigin.y + 10}, false, [] {
        styled_button(kNoIcon, "Done", ButtonStyle::Primary, false, 32);
    });
    // take_pointer_shape reads the shape the last frame asked for; a disabled button must leave it
    // at Default.
    EXPECT_EQ(take_pointer_shape(), PointerShape::Default);
    frames.frame({kOrigin.x + 10, kOrigin.y + 10}, false, [] {
        styled_button(kNoIcon, "Done", ButtonStyle::Primary, true, 32);
    });
    EXPECT_EQ(take_pointer_shape(), PointerShape::PointingHand);
}

TEST(ToggleSwitch, FlipsOncePerClickAndKeepsMovingAfterIt) {
    ImguiFrames frames;
    bool value = false;
    Response response;
    const auto draw = [&] { response = toggle_switch("switch", value); };
    // A point inside the switch, 22 right of and 16 below the cursor.
    const ImVec2 on_it{kOrigin.x + 22, kOrigin.y + 16};
    frames.click(on_it, draw);
    EXPECT_TRUE(value);
    EXPECT_TRUE(response.changed);
    // A later frame without a click must neither flip the value again nor report a change.
    frames.frame(on_it, false, draw);
    EXPECT_TRUE(value);
    EXPECT_FALSE(response.changed);
    // Six points above the slot still counts.
    frames.click({on_it.x, kOrigin.y - 5}, draw);
    EXPECT_FALSE(value);
    // Clears any leftover request, so the next check sees only what the following frame asked for.
    take_repaint_request();
    // After 0.05 s the knob is still moving and a repaint is asked for. Two 0.5 s frames let it
    // finish, after which no repaint is asked.
    frames.frame(on_it, false, draw, 0.05);
    EXPECT_TRUE(take_repaint_request().has_value()) << "the knob is still moving";
    frames.frame(on_it, false, draw, 0.5);
    frames.frame(on_it, false, draw, 0.5);
    EXPECT_FALSE(take_repaint_request().has_value());
}

// A switch that cannot be changed takes no click and is drawn faded, on
// or off, as the toolkit's disabled widgets are.
TEST(ToggleSwitch, ADisabledSwitchTakesNoClickAndLooksDisabled) {
    const Palette& p = current_palette();
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        // A fresh ImguiFrames for each state, so nothing from the first case carries into the
        // second.
        ImguiFrames frames;
        bool value = on;
        Response response;
        const auto draw = [&] { response = toggle_switch("switch", value, false); };
        const ImVec2 on_it{kOrigin.x + 22, kOrigin.y + 16};
        frames.click(on_it, draw);
        EXPECT_EQ(value, on);
        EXPECT_FALSE(response.changed);
        frames.frame(on_it, false, draw);
        // An on switch is painted in accent_disabled and an off one in text_faint; neither uses
        // the enabled colours.
        EXPECT_EQ(frames.drew_color(p.accent_disabled.to_imgui()), on);
        EXPECT_FALSE(frames.drew_color(p.accent_strong.to_imgui()));
        EXPECT_FALSE(frames.drew_color(p.text_secondary.to_imgui()));
        EXPECT_EQ(frames.drew_color(p.text_faint.to_imgui()), !on);
    }
}

TEST(AnimatedBool, EasesOutOverTheAnimationTime) {
    EXPECT_FLOAT_EQ(ease_out(0), 0);
    // 0.875 is 1 − 0.5³, and inputs past 1 stay at 1.
    EXPECT_FLOAT_EQ(ease_out(0.5f), 0.875f);
    EXPECT_FLOAT_EQ(ease_out(1), 1);
    EXPECT_FLOAT_EQ(ease_out(2), 1);

    ImguiFrames frames;
    const ImGuiID id = 42;
    float t = 0;
    const auto step = [&](bool value, double seconds) {
        frames.frame({0, 0}, false, [&] { t = animate_bool(id, value); }, seconds);
    };
    step(false, 0.1);
    EXPECT_EQ(t, 0);
    step(true, 0.1);  // starts now
    EXPECT_EQ(t, 0);
    step(true, 0.1);  // half of 0.2 s
    // With the 0.2 s animation, the second true frame is half way through, where ease_out gives
    // 0.875; the third frame reaches 1.
    EXPECT_NEAR(t, 0.875f, 1e-3);
    step(true, 0.1);
    EXPECT_EQ(t, 1);
}

TEST(SegmentedControl, ReportsTheClickedSegmentTheSelectedOneToo) {
    ImguiFrames frames;
    const std::vector<std::string> options = {"One", "Two", "Three"};
    std::optional<size_t> clicked;
    const auto draw = [&] { clicked = segmented_control("choice", options, 1); };
    // The first segment is its label plus 24 wide and starts 2 points inside the control, so half
    // its width past that point is its middle.
    const float first = text_size({14, FontFamily::Proportional}, "One").x + 24;
    frames.click({kOrigin.x + 2 + first / 2, kOrigin.y + 16}, draw);
    EXPECT_EQ(clicked, 0u);
    // Five points past the first segment lands in the second, which is reported even though it is
    // already the selected one.
    frames.click({kOrigin.x + 2 + first + 5, kOrigin.y - 4}, draw);  // six points above counts
    EXPECT_EQ(clicked, 1u);
    // A frame without a click gives no segment.
    frames.frame({0, 0}, false, draw);
    EXPECT_FALSE(clicked.has_value());
}

TEST(Spinner, AsksForFramesOnlyWhileShown) {
    ImguiFrames frames;
    take_repaint_request();
    frames.frame({0, 0}, false, [] { spinner(); });
    // While a spinner is drawn, a repaint is asked for at once (a delay of 0); once it is gone, no
    // request remains.
    EXPECT_EQ(take_repaint_request(), 0.0);
    frames.frame({0, 0}, false, [] {});
    EXPECT_FALSE(take_repaint_request().has_value());
}

TEST(MenuItem, IsAtLeastOneHundredSixtyWide) {
    ImguiFrames frames;
    Response response;
    frames.frame({0, 0}, false, [&] {
        ImGui::BeginChild("narrow", {60, 200});
        response = menu_item("Email", true);
        ImGui::EndChild();
    });
    // The child is only 60 wide, yet the item keeps its 160 minimum width and a height of 36.
    EXPECT_EQ(response.rect.GetWidth(), 160);
    EXPECT_EQ(response.rect.GetHeight(), 36);
}

TEST(TextField, DrawsAnErrorOutlineOnlyWhileInvalid) {
    ImguiFrames frames;
    std::string text = "12";
    const Palette& p = light_palette();
    bool invalid = true;
    const auto draw = [&] { text_field("size", text, 120, true, invalid); };
    // Away from the pointer, an invalid field is outlined in error and a valid one in
    // control_border, never both.
    frames.frame({0, 0}, false, draw);
    EXPECT_TRUE(frames.drew_color(p.error.to_imgui()));
    EXPECT_FALSE(frames.drew_color(p.control_border.to_imgui()));
    invalid = false;
    frames.frame({0, 0}, false, draw);
    EXPECT_FALSE(frames.drew_color(p.error.to_imgui()));
    EXPECT_TRUE(frames.drew_color(p.control_border.to_imgui()));
    // Under the pointer the outline is the stronger border, or the error.
    frames.frame({kOrigin.x + 10, kOrigin.y + 10}, false, draw);
    EXPECT_TRUE(frames.drew_color(p.border_strong.to_imgui()));
    invalid = true;
    frames.frame({kOrigin.x + 10, kOrigin.y + 10}, false, draw);
    EXPECT_FALSE(frames.drew_color(p.border_strong.to_imgui()));
    EXPECT_TRUE(frames.drew_color(p.error.to_imgui()));
}

// In a right-aligned field the text sits at the right; a click on the empty
// left part still starts editing, with the text selected for retyping.
TEST(TextField, AClickAnywhereInTheFieldStartsEditing) {
    ImguiFrames frames;
    std::string text = "25";
    Response response;
    const auto draw = [&] { response = text_field("size", text, 120, true, false); };
    const ImVec2 left_part{kOrigin.x + 10, kOrigin.y + 16};
    // One frame to hover first, then the click, then a frame in which the field takes focus.
    frames.frame(left_part, false, draw);
    frames.click(left_part, draw);
    frames.frame(left_part, false, draw);
    EXPECT_TRUE(response.focused);
    // The typed text replaces "25" entirely, because the click selected it.
    ImGui::GetIO().AddInputCharactersUTF8("30");
    frames.frame(left_part, false, draw);
    EXPECT_EQ(text, "30");
}

// A field adds its own height to what holds it, and no spacing below.
TEST(TextField, TakesItsRectangleAndNoMore) {
    ImguiFrames frames;
    std::string text = "25";
    float group_height = 0;
    frames.frame({0, 0}, false, [&] {
        ImGui::BeginGroup();
        text_field("size", text, 64, true, false);
        ImGui::EndGroup();
        // After EndGroup the item rect is the whole group, so any spacing the field added below
        // itself would push this past 32.
        group_height = ImGui::GetItemRectSize().y;
    });
    EXPECT_EQ(group_height, 32);
}

TEST(OverlayBadge, AnchoredRightBottomEndsAtThePoint) {
    ImguiFrames frames;
    ImRect badge;
    frames.frame({0, 0}, false, [&] {
        Painter painter(ImGui::GetWindowDrawList());
        badge = overlay_badge(painter, {300, 200}, {2, 2}, "0:42", kNoIcon);
    });
    EXPECT_FLOAT_EQ(badge.Max.x, 300);
    EXPECT_FLOAT_EQ(badge.Max.y, 200);
    EXPECT_FLOAT_EQ(badge.GetHeight(), 20);
    // The badge is 20 high and as wide as its 12-point semibold text plus 14, with its right and
    // bottom edges on the given point.
    EXPECT_FLOAT_EQ(badge.GetWidth(), text_size({12, FontFamily::Semibold}, "0:42").x + 14);
}

}  // namespace
}  // namespace tamsel::ui

namespace tamsel::ui {
namespace {

TEST(StyledButton, ShowsPressedWhileTheButtonIsHeld) {
    testing::ImguiFrames frames;
    Response response;
    const auto draw = [&] { response = styled_button(kNoIcon, "Done", ButtonStyle::Primary, true, 32); };
    const ImVec2 on_it{kOrigin.x + 10, kOrigin.y + 10};
    // Two frames over the button without pressing show hover only.
    frames.frame(on_it, false, draw);
    frames.frame(on_it, false, draw);
    EXPECT_TRUE(response.hovered);
    EXPECT_FALSE(response.pressed);
    // Holding the mouse down over several frames must report pressed and paint the accent_pressed
    // fill.
    for (int frame = 0; frame < 6; ++frame) frames.frame(on_it, true, draw);
    EXPECT_TRUE(response.pressed);
    EXPECT_TRUE(frames.drew_color(light_palette().accent_pressed.to_imgui()));
}

// Scripts find widgets under the names the Tab order knows them by (their
// label, an icon button's hover text, a field's id), enabled or not, and only
// while recording is on.
TEST(WidgetAnchors, AreRecordedUnderTheWidgetsNamesOnlyWhileRecording) {
    struct Recording {
        // Turns recording off however the test ends, an ASSERT failure included, so later tests
        // don't record anchors.
        ~Recording() { set_anchor_recording(false); }
    } recording;
    testing::ImguiFrames frames;
    std::vector<std::pair<std::string, Response>> drawn;
    std::string text = "25";
    bool on = false;
    const auto draw = [&] {
        // Each pair holds the name a widget should be found under and the widget's response, so
        // each anchor can be matched to its rect.
        drawn = {
            {"Make It Fit", styled_button(kNoIcon, "Make It Fit", ButtonStyle::Primary, true, 32)},
            {"Clear finished", styled_button(kNoIcon, "Clear finished", ButtonStyle::Quiet, false, 32)},
            {"Plus", styled_button(icon(IconKind::Plus), "", ButtonStyle::Secondary, true, 32)},
            {"Settings (Ctrl+,)", icon_button(IconKind::Gear, "Settings (Ctrl+,)")},
            {"Custom size", pill_button("Custom size", 32)},
            {"What is sent", external_link("What is sent")},
            {"custom-size", text_field("custom-size", text, 64, true, false)},
            {"auto-check", toggle_switch("auto-check", on)},
            {"Next to the original", menu_item("Next to the original", true)},
        };
        segmented_control("concurrency", {"1 at a time", "2 at a time"}, 0);
        sized_label("A label is no anchor", 14, current_palette().text);
    };

    clear_anchors();  // whatever an earlier test recorded
    set_anchor_recording(false);
    frames.frame({0, 0}, false, draw);
    // With recording off, no name is found, not even a segment's.
    for (const auto& [name, response] : drawn) EXPECT_FALSE(find_anchor(name)) << name;
    EXPECT_FALSE(find_anchor("2 at a time"));

    set_anchor_recording(true);
    frames.frame({0, 0}, false, draw);
    for (const auto& [name, response] : drawn) {
        const ImRect& r = response.rect;
        // Each anchor is its widget's rect, given as min and max corners. The disabled Quiet
        // button is found too.
        EXPECT_EQ(find_anchor(name), (AnchorRect{r.Min.x, r.Min.y, r.Max.x, r.Max.y})) << name;
    }
    const std::optional<AnchorRect> first = find_anchor("1 at a time");
    const std::optional<AnchorRect> second = find_anchor("2 at a time");
    ASSERT_TRUE(first && second);
    // Segments are recorded under their option texts, and adjacent segments share an edge.
    EXPECT_EQ(first->max_x, second->min_x) << "the segments side by side";
    EXPECT_FALSE(find_anchor("A label is no anchor"));
    // Neither a plain label nor a segmented control's id becomes an anchor.
    EXPECT_FALSE(find_anchor("concurrency"));

    clear_anchors();
    // clear_anchors forgets everything recorded so far.
    for (const auto& [name, response] : drawn) EXPECT_FALSE(find_anchor(name)) << name << " is forgotten";
}

}  // namespace
}  // namespace tamsel::ui
