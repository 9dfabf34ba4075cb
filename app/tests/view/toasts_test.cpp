/*
 * Checks toast records and the stack that draws them: each kind's icon and lifetime, push_toast
 * replacing a toast with the same id and moving it last, and toast_stack dropping expired toasts,
 * asking for a repaint 30 ms after the next expiry, anchoring cards above the bottom bar, closing
 * every card with a clicked id, and holding toasts unaged while a sheet is open. ToastStackTest
 * draws at an instant now_ that only the test moves, and aged() backdates creation against it, so
 * each expiry follows from the given ages rather than from wall time. draw_stack follows
 * toast_stack with ui::order_layers, as the window does, and area() finds the stack's window to
 * read its place, size and draw list.
 */
#include "state/toasts.h"

#include <gtest/gtest.h>

#include "view/main_view.h"
#include "view_test_support.h"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::frame_text;
using testing::ViewTest;

// Keeps stack order, so tests can compare the ids in the order push_toast left them.
std::vector<std::string> ids(const std::vector<Toast>& toasts) {
    std::vector<std::string> out;
    for (const Toast& toast : toasts) out.push_back(toast.id);
    return out;
}

TEST(Toasts, KindsCarryTheirIconAndLifetime) {
    const Clock::time_point before = Clock::now();
    const Toast info = info_toast("copied", "Copied", "");
    EXPECT_EQ(info.kind, ToastKind::Info);
    EXPECT_EQ(info.icon, ui::IconKind::Success);
    const Toast error = error_toast("skipped", "Not videos", "a.txt");
    EXPECT_EQ(error.kind, ToastKind::Error);
    EXPECT_EQ(error.icon, ui::IconKind::Warning);
    EXPECT_EQ(error.body, "a.txt");
    EXPECT_GE(error.created, before);
    EXPECT_LE(error.created, Clock::now());
    EXPECT_EQ(toast_lifetime(ToastKind::Info), 4s);
    EXPECT_EQ(toast_lifetime(ToastKind::Error), 8s);
}

TEST(Toasts, PushReplacesTheSameIdAndPutsItLast) {
    std::vector<Toast> toasts;
    push_toast(toasts, info_toast("copied", "Copied", ""));
    push_toast(toasts, error_toast("skipped", "Skipped", ""));
    push_toast(toasts, info_toast("update-ready", "Update", ""));
    const Toast again = error_toast("copied", "Couldn’t copy", "why");
    push_toast(toasts, again);
    // The second "copied" removed the first and went to the end; the others keep their order.
    EXPECT_EQ(ids(toasts), (std::vector<std::string>{"skipped", "update-ready", "copied"}));
    EXPECT_EQ(toasts.back().title, "Couldn’t copy");
    EXPECT_EQ(toasts.back().created, again.created) << "the lifetime counts from the second push";
    // Ids compare byte by byte.
    push_toast(toasts, info_toast("Copied", "Other", ""));
    // “Copied” differs from “copied” only in case, so it is a new fourth entry.
    EXPECT_EQ(toasts.size(), 4u);
}

// The stack is drawn at the instant `now_`, which only the tests move on.
class ToastStackTest : public ViewTest {
protected:
    // As the window does: the stack, then the layers put in their order.
    void draw_stack() {
        toast_stack(*app_, content_, bottom_, now_);
        ui::order_layers();
    }

    // A toast made `age` before the frame.
    Toast aged(Toast toast, Clock::duration age) {
        // Backdates creation against now_, so expiry depends on the given age and not on how long
        // the test took.
        toast.created = now_ - age;
        return toast;
    }

    // Null while no frame in this ImGui context has drawn the stack's window.
    ImGuiWindow* area() const { return ImGui::FindWindowByName("##toast-stack"); }

    ImRect content_{{0, 0}, {880, 760}};
    float bottom_ = 700;
    // The test's start: a toast made during the test is new at it.
    Clock::time_point now_ = Clock::now();
};

TEST_F(ToastStackTest, ExpiredToastsGoAndTheNextExpiryAsksForAFrame) {
    // Ages against lifetimes: "a" is exactly 4 s old and goes, "b" at 3.9 s stays, "c" at 7 of 8 s
    // stays, "d" at exactly 8 s goes; a toast at its full lifetime counts as expired.
    app_->toasts = {aged(info_toast("a", "A", ""), 4s), aged(info_toast("b", "B", ""), 3900ms),
                    aged(error_toast("c", "C", ""), 7s), aged(error_toast("d", "D", ""), 8s)};
    // Drops any earlier request so the one taken below comes from this frame.
    ui::take_repaint_request();
    frames_.frame({0, 0}, false, [&] { draw_stack(); });
    EXPECT_EQ(ids(app_->toasts), (std::vector<std::string>{"b", "c"}));
    const std::optional<double> repaint = ui::take_repaint_request();
    ASSERT_TRUE(repaint.has_value());
    // "b" has 0.1 s left; the frame comes 30 ms after it expires.
    EXPECT_NEAR(*repaint, 0.13, 1e-9);
}

TEST_F(ToastStackTest, AnEmptyStackShowsNothingAndAsksForNothing) {
    app_->toasts = {aged(info_toast("a", "A", ""), 5s)};
    ui::take_repaint_request();
    frames_.frame({0, 0}, false, [&] { draw_stack(); });
    EXPECT_TRUE(app_->toasts.empty());
    EXPECT_FALSE(ui::take_repaint_request().has_value());
    EXPECT_EQ(area(), nullptr);
}

TEST_F(ToastStackTest, AFreshInfoToastAsksForAFrameJustAfterItsLifetime) {
    push_toast(app_->toasts, aged(info_toast("copied", "Copied", ""), 0s));
    ui::take_repaint_request();
    frames_.frame({0, 0}, false, [&] { draw_stack(); });
    const std::optional<double> repaint = ui::take_repaint_request();
    ASSERT_TRUE(repaint.has_value());
    // A toast of age 0 has its whole 4 s left; 4 + 0.03 = 4.03.
    EXPECT_NEAR(*repaint, 4.03, 1e-9);
}

TEST_F(ToastStackTest, CardsAreAnchoredAboveTheBottomBarAtTheirWidth) {
    // The width is the content width less 32, capped at 380: 300 − 32 = 268, 412 − 32 = 380, and
    // 1200 stays at 380.
    EXPECT_EQ(toast_card_width(300), 268);
    EXPECT_EQ(toast_card_width(412), 380);
    EXPECT_EQ(toast_card_width(1200), 380);

    push_toast(app_->toasts, info_toast("copied", "Copied", ""));
    push_toast(app_->toasts, error_toast("skipped", "Skipped one file", "notes.txt isn’t a video."));
    for (const float width : {300.0f, 880.0f}) {
        content_ = {{0, 0}, {width, 760}};
        frames_.frame({0, 0}, false, [&] { draw_stack(); });
        ImGuiWindow* window = area();
        ASSERT_NE(window, nullptr);
        const float card = toast_card_width(width);
        EXPECT_FLOAT_EQ(window->Size.x, card);
        EXPECT_FLOAT_EQ(window->Pos.x + window->Size.x, width - 16);
        EXPECT_FLOAT_EQ(window->Pos.y + window->Size.y, bottom_ - 12);
        // Two cards with one 8-point gap between them; the window is exactly their height.
        const float cards = toast_card_height(app_->toasts[0], card) + 8 + toast_card_height(app_->toasts[1], card);
        EXPECT_FLOAT_EQ(window->Size.y, cards);
    }
}

TEST_F(ToastStackTest, CardsGrowWithWrappedTextAndShowTheirTexts) {
    // One line of title, with or without a body, fits the 44-point Close slot.
    EXPECT_EQ(toast_card_height(info_toast("a", "Copied", ""), 380), 52);
    EXPECT_EQ(toast_card_height(info_toast("a", "Copied", "The copy is on the clipboard."), 380), 52);
    const std::string long_title(40, 'W');
    frames_.frame({0, 0}, false, [] {});
    const Toast wrapped = info_toast("a", long_title + " " + long_title, "");
    EXPECT_GT(toast_card_height(wrapped, 380), 70) << "the title wraps onto more lines";
    // A narrower card wraps the same title onto more lines.
    EXPECT_GT(toast_card_height(wrapped, 268), toast_card_height(wrapped, 380));

    push_toast(app_->toasts, error_toast("skipped", "Skipped one file", "notes.txt isn’t a video."));
    const std::string text = frame_text(frames_, {0, 0}, [&] { draw_stack(); });
    EXPECT_TRUE(testing::shows(text, "Skipped one file")) << text;
    EXPECT_TRUE(testing::shows(text, "notes.txt isn’t a video.")) << text;
}

TEST_F(ToastStackTest, CloseRemovesEveryToastWithThatIdOnly) {
    // Two records with one id can only come from outside push_toast; Close
    // still takes both.
    app_->toasts = {info_toast("copied", "Copied", ""), error_toast("skipped", "Skipped", ""),
                    error_toast("copied", "Couldn’t copy", ""), info_toast("update-ready", "Update", "")};
    const float width = toast_card_width(content_.GetWidth());
    // Four cards have three 8-point gaps; taking every height off the stack's bottom, 12 above
    // bottom_, gives the top of the first card.
    float top = bottom_ - 12 - 3 * 8;
    for (const Toast& toast : app_->toasts) top -= toast_card_height(toast, width);
    // The first record is the topmost card; its Close sits 22 points in from the card's right
    // edge, which is 16 in from the content's right, at the card's middle height.
    const ImVec2 first_close{content_.Max.x - 16 - 22, top + toast_card_height(app_->toasts[0], width) / 2};

    // A hover frame first, so the tooltip text is captured before the click removes the card.
    const std::string hover = frame_text(frames_, first_close, [&] { draw_stack(); });
    frames_.click(first_close, [&] { draw_stack(); });
    EXPECT_EQ(ids(app_->toasts), (std::vector<std::string>{"skipped", "update-ready"}));
    EXPECT_TRUE(testing::shows(hover, "Close")) << hover;
}

TEST_F(ToastStackTest, TheLatestToastStandsLowest) {
    push_toast(app_->toasts, info_toast("copied", "Copied", ""));
    push_toast(app_->toasts, info_toast("update-ready", "Update", ""));
    push_toast(app_->toasts, info_toast("copied", "Copied again", ""));
    const float width = toast_card_width(content_.GetWidth());
    const ImVec2 lowest_close{content_.Max.x - 16 - 22,
                              bottom_ - 12 - toast_card_height(app_->toasts.back(), width) / 2};
    frames_.click(lowest_close, [&] { draw_stack(); });
    EXPECT_EQ(ids(app_->toasts), (std::vector<std::string>{"update-ready"}));
}

// While a sheet is open the toasts wait unseen and do not age; once it
// closes each takes up its life where the sheet stopped it, and one that came
// while the sheet was open starts its life then.
TEST_F(ToastStackTest, ToastsWaitBehindAnOpenSheetWithTheirTimeLeft) {
    app_->toasts = {aged(error_toast("before", "Before", ""), 7s)};
    app_->sheet = Sheet::settings(SettingsTab::General);
    ui::take_repaint_request();
    frames_.frame({0, 0}, false, [&] { draw_stack(); });
    // Either no stack window or one that is not active this frame.
    EXPECT_TRUE(area() == nullptr || !area()->Active) << "a toast over the sheet";
    EXPECT_FALSE(ui::take_repaint_request().has_value());
    ASSERT_TRUE(app_->ui.toasts_held_since.has_value());

    // The sheet stays open for 3 s, more than the first toast had left; a
    // second toast comes 1 s before it closes.
    now_ += 3s;
    app_->toasts.push_back(aged(error_toast("during", "During", ""), 1s));
    frames_.frame({0, 0}, false, [&] { draw_stack(); });
    EXPECT_EQ(ids(app_->toasts), (std::vector<std::string>{"before", "during"}));

    app_->sheet = Sheet::none();
    frames_.frame({0, 0}, false, [&] { draw_stack(); });
    ASSERT_EQ(ids(app_->toasts), (std::vector<std::string>{"before", "during"}));
    ASSERT_NE(area(), nullptr);
    EXPECT_TRUE(area()->Active);
    EXPECT_FALSE(app_->ui.toasts_held_since.has_value());
    // "before" was 7 s old when the hold began and is 7 s old again at release, its creation moved
    // on by the 3 s held; "during" came after the hold began, so its life starts at release, age
    // 0.
    EXPECT_EQ(now_ - app_->toasts[0].created, 7s);
    EXPECT_EQ(now_ - app_->toasts[1].created, 0s);
}

TEST_F(ToastStackTest, IconsTakeTheColourOfTheirKind) {
    // The cards paint into the area's own list.
    const auto icon_colours = [&](Toast toast) {
        app_->toasts = {std::move(toast)};
        frames_.frame({0, 0}, false, [&] { draw_stack(); });
        const ImDrawList* list = area()->DrawList;
        // Info toasts paint in accent, errors in warning; each pair says which of the two was
        // found.
        return std::pair{testing::painted(list, palette_.accent), testing::painted(list, palette_.warning)};
    };
    EXPECT_EQ(icon_colours(info_toast("a", "A", "")), std::pair(true, false));
    EXPECT_EQ(icon_colours(error_toast("a", "A", "")), std::pair(false, true));
}

}  // namespace
}  // namespace tamsel
