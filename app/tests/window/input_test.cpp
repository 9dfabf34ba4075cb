// The input rules that need no window: what fits into one frame, key codes,
// modifiers, the scale setting, and keys taken back out of a frame.

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include "window/input.h"

namespace tamsel::window::detail {
namespace {

using Keys = std::bitset<static_cast<std::size_t>(Key::Count)>;
using Buttons = std::array<bool, 3>;

// Counts how many leading events fit into one frame, given which keys and pointer buttons are down
// as the frame begins; the rest wait for later frames.
std::size_t fitting(const std::vector<InputEvent>& events, Keys keys = {}, Buttons buttons = {}) {
    return ToolkitInput::fitting_events(events, keys, buttons);
}

TEST(FrameEvents, APressAndReleaseOfOneButtonTakeTwoFrames) {
    const std::vector<InputEvent> click{
        InputEvent::pointer_moved({10, 10}),
        InputEvent::button_change(PointerButton::Left, true),
        InputEvent::button_change(PointerButton::Left, false),
    };
    // The move and the press fit; the release of the button just pressed waits, so a click takes
    // two frames.
    EXPECT_EQ(fitting(click), 2u);
    // Next frame, with the button down: the release fits.
    EXPECT_EQ(fitting({click[2]}, {}, {true, false, false}), 1u);
}

TEST(FrameEvents, DifferentButtonsAndKeysChangeInOneFrame) {
    // Each of these changes a different button or key, and a scroll fits beside them, so all six
    // fit.
    EXPECT_EQ(fitting({InputEvent::button_change(PointerButton::Left, true),
                       InputEvent::button_change(PointerButton::Right, true), InputEvent::key_change(Key::A, true),
                       InputEvent::text_input(U'a', Key::A), InputEvent::key_change(Key::B, true),
                       InputEvent::scroll_by({0, 1})}),
              6u);
}

TEST(FrameEvents, ARepeatedOrUnchangedKeyIsNoChange) {
    Keys down;
    down.set(static_cast<std::size_t>(Key::A));
    InputEvent repeat = InputEvent::key_change(Key::A, true);
    repeat.repeat = true;
    // A is down already: its repeats and a second press change nothing, so the text and the
    // release fit as well, all four.
    EXPECT_EQ(fitting({repeat, InputEvent::text_input(U'a', Key::A), repeat, InputEvent::key_change(Key::A, false)},
                      down),
              4u);
    // A release of a key that isn't down changes nothing either.
    EXPECT_EQ(fitting({InputEvent::key_change(Key::B, false), InputEvent::key_change(Key::B, true)}), 2u);
}

TEST(FrameEvents, AKeyStrokeTakesTwoFramesAndKeepsItsOrder) {
    const std::vector<InputEvent> stroke{
        InputEvent::key_change(Key::A, true),
        InputEvent::text_input(U'a', Key::A),
        InputEvent::key_change(Key::A, false),
        InputEvent::key_change(Key::B, true),  // after the held-back release: waits too
    };
    // The press and its text fit. A's release waits, and B's press behind it waits too though B is
    // free, so the events keep their order.
    EXPECT_EQ(fitting(stroke), 2u);
}

TEST(FrameEvents, ThePointerStaysWhereAButtonChanged) {
    // The move after the press waits, so the press takes place where the pointer was when the
    // button changed.
    EXPECT_EQ(fitting({InputEvent::pointer_moved({1, 1}), InputEvent::button_change(PointerButton::Left, true),
                       InputEvent::pointer_moved({50, 50})}),
              2u);
    // Moves while a button is held are a drag: they all fit.
    EXPECT_EQ(fitting({InputEvent::pointer_moved({1, 1}), InputEvent::pointer_moved({2, 2})}, {}, {true, false, false}),
              2u);
}

TEST(FrameEvents, LosingTheFocusLetsGoOfKeys) {
    Keys down;
    down.set(static_cast<std::size_t>(Key::A));
    // All three fit: after the first release A is up, so the second one changes nothing.
    EXPECT_EQ(fitting({InputEvent::key_change(Key::A, false), InputEvent::focus_change(false),
                       InputEvent::key_change(Key::A, false)},
                      down),
              3u);
}

TEST(KeyCodes, GlfwKeysMapToOurs) {
    EXPECT_EQ(key_from_glfw(GLFW_KEY_A), Key::A);
    EXPECT_EQ(key_from_glfw(GLFW_KEY_Z), Key::Z);
    EXPECT_EQ(key_from_glfw(GLFW_KEY_0), Key::Num0);
    EXPECT_EQ(key_from_glfw(GLFW_KEY_9), Key::Num9);
    EXPECT_EQ(key_from_glfw(GLFW_KEY_F12), Key::F12);
    EXPECT_EQ(key_from_glfw(GLFW_KEY_ENTER), Key::Enter);
    EXPECT_EQ(key_from_glfw(GLFW_KEY_KP_ENTER), Key::KeypadEnter);
    EXPECT_EQ(key_from_glfw(GLFW_KEY_RIGHT_SUPER), Key::RightSuper);
    // Keys without a counterpart, such as F25, map to None, as does GLFW's unknown key.
    EXPECT_EQ(key_from_glfw(GLFW_KEY_F25), Key::None);
    EXPECT_EQ(key_from_glfw(GLFW_KEY_UNKNOWN), Key::None);
}

TEST(KeyCodes, ModifierKeysCountAfterTheirChange) {
    EXPECT_TRUE(modifiers_after(Key::LeftCtrl, true, {}).ctrl);
    // Either Ctrl key clears the flag; a key that is no modifier leaves the given modifiers as
    // they are.
    EXPECT_FALSE(modifiers_after(Key::RightCtrl, false, {.ctrl = true}).ctrl);
    EXPECT_TRUE(modifiers_after(Key::LeftShift, true, {}).shift);
    EXPECT_EQ(modifiers_after(Key::A, true, {.alt = true}), (Modifiers{.alt = true}));
}

TEST(ScaleSetting, OnlyNumbersFromHalfToFourCount) {
    EXPECT_EQ(scale_from_text("2"), 2.0f);
    EXPECT_EQ(scale_from_text("0.5"), 0.5f);
    EXPECT_EQ(scale_from_text("4"), 4.0f);
    EXPECT_EQ(scale_from_text("1.25"), 1.25f);
    // Only plain numbers from 0.5 to 4 inclusive count: a leading space, a suffix, a sign, words,
    // nan and inf give no scale, and so does a null pointer.
    for (const char* text : {"", "0.49", "4.01", "-2", "2x", " 2", "two", "nan", "inf"}) {
        EXPECT_EQ(scale_from_text(text), std::nullopt) << text;
    }
    EXPECT_EQ(scale_from_text(nullptr), std::nullopt);
}

// The toolkit's state as a frame begins, without a window.
class ToolkitFrame : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // No ini file is read or written between tests.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(400, 300);
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        // Building the atlas lets ImGui::NewFrame run without a renderer, since it needs a built
        // font atlas; the pixels themselves are unused.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        ToolkitInput::install_key_map();
    }
    void TearDown() override { ImGui::DestroyContext(); }
};

TEST_F(ToolkitFrame, AppliedEventsReachTheToolkitAndTheRestWaits) {
    ToolkitInput input;
    std::vector<InputEvent> events{
        InputEvent::pointer_moved({30, 40}),
        InputEvent::button_change(PointerButton::Left, true, {.ctrl = true}),
        InputEvent::button_change(PointerButton::Left, false),
    };
    // apply moves the events that fit out of the vector and into the toolkit's input state, and
    // returns them; here the release stays behind in events.
    const auto applied = input.apply(events);
    ASSERT_EQ(applied.size(), 2u);
    ASSERT_EQ(events.size(), 1u);
    const ImGuiIO& io = ImGui::GetIO();
    EXPECT_EQ(io.MousePos.x, 30);
    EXPECT_EQ(io.MousePos.y, 40);
    EXPECT_TRUE(io.MouseDown[0]);
    // The Ctrl given with the press reaches the toolkit as its Ctrl flag.
    EXPECT_TRUE(io.KeyCtrl);

    // The next apply delivers the release that waited.
    EXPECT_EQ(input.apply(events).size(), 1u);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(io.MouseDown[0]);
}

TEST_F(ToolkitFrame, ATakenKeyLeavesTheFrameWithItsText) {
    ToolkitInput input;
    std::vector<InputEvent> events{
        InputEvent::key_change(Key::A, true),
        InputEvent::text_input(U'a', Key::A),
        InputEvent::key_change(Key::B, true),
        InputEvent::text_input(U'b', Key::B),
    };
    // The two keys differ, so all four events fit and reach the toolkit; take_key later edits the
    // returned list.
    auto frame_events = input.apply(events);
    ImGui::NewFrame();
    const ImGuiIO& io = ImGui::GetIO();
    const int a = static_cast<int>(Key::A);
    ASSERT_TRUE(ImGui::IsKeyPressed(a));
    ASSERT_EQ(io.InputQueueCharacters.Size, 2);

    // Taking A clears its pressed, down and released states and removes both its event and its
    // text, from the toolkit's character queue and from the frame's list, leaving B untouched.
    input.take_key(Key::A, frame_events);
    EXPECT_FALSE(ImGui::IsKeyPressed(a));
    EXPECT_FALSE(ImGui::IsKeyDown(a));
    EXPECT_FALSE(ImGui::IsKeyReleased(a));
    ASSERT_EQ(io.InputQueueCharacters.Size, 1);
    EXPECT_EQ(io.InputQueueCharacters[0], 'b');
    ASSERT_EQ(frame_events.size(), 2u);
    EXPECT_EQ(frame_events[0].key, Key::B);
    EXPECT_EQ(frame_events[1].text, U'b');
    EXPECT_TRUE(ImGui::IsKeyPressed(static_cast<int>(Key::B)));
    ImGui::EndFrame();

    // Its release later is no change for the toolkit.
    std::vector<InputEvent> release{InputEvent::key_change(Key::A, false)};
    // The toolkit never saw A go down, so this release reports no release.
    input.apply(release);
    ImGui::NewFrame();
    EXPECT_FALSE(ImGui::IsKeyReleased(a));
    ImGui::EndFrame();
}

}  // namespace
}  // namespace tamsel::window::detail
