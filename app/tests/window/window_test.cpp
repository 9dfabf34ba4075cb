// The window and its loop on a virtual display: opening and closing, frames
// and their input, waiting, the scale, screenshots, window commands and files
// dragged over the window.

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "png_reader.h"
#include "test_support.h"
#include "test_window.h"
#include "window/window.h"
#include "x11_peer.h"

namespace tamsel::window {
namespace {

using tamsel::testing::ScopedEnv;
using tamsel::testing::TempDir;
using testing::begin_full_window;
using testing::kWindowTestLimit;
using testing::LoopClock;
using testing::run_test_window;
using testing::TestHooks;

// Counts events of one kind, such as pointer moves in a frame's list.
std::size_t count_kind(const std::vector<InputEvent>& events, InputEvent::Kind kind) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [kind](const InputEvent& e) { return e.kind == kind; }));
}

// Matches on the key field alone, so a text event that carries the key counts too, as well as its
// presses and releases.
std::size_t count_key(const std::vector<InputEvent>& events, Key key) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [key](const InputEvent& e) { return e.key == key; }));
}

// --- Opening and closing -----------------------------------------------------

TEST(WindowLifetime, OpensAtItsSizeInPointsAndEndsAfterTheFrameThatClosesIt) {
    // Unset, so the window opens at one pixel a point whatever the environment holds.
    ScopedEnv scale("TAMSEL_SCALE", std::nullopt);
    std::uint64_t last_frame = 0;
    float pixels_per_point = 0;
    ImVec2 inner, display, framebuffer_scale;
    bool ini_off = false, log_off = false;
    int framebuffer_width = 0, framebuffer_height = 0;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        last_frame = context.frame_number();
        pixels_per_point = context.pixels_per_point();
        inner = context.inner_size_points();
        const ImGuiIO& io = ImGui::GetIO();
        display = io.DisplaySize;
        framebuffer_scale = io.DisplayFramebufferScale;
        ini_off = io.IniFilename == nullptr;
        log_off = io.LogFilename == nullptr;
        glfwGetFramebufferSize(glfwGetCurrentContext(), &framebuffer_width, &framebuffer_height);
        // Closing in the first frame ends the loop after it, so the last frame seen is 1.
        context.close();
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(last_frame, 1u);
    EXPECT_EQ(pixels_per_point, 1.0f);
    // The window opens at 880 × 760 points; at scale 1 the toolkit's display and the framebuffer
    // both have that size in pixels.
    EXPECT_EQ(inner.x, 880);
    EXPECT_EQ(inner.y, 760);
    EXPECT_EQ(display.x, 880);
    EXPECT_EQ(display.y, 760);
    EXPECT_EQ(framebuffer_scale.x, 1.0f);
    EXPECT_EQ(framebuffer_width, 880);
    EXPECT_EQ(framebuffer_height, 760);
    EXPECT_TRUE(ini_off);
    EXPECT_TRUE(log_off);
}

TEST(WindowLifetime, WithoutADisplayItFailsWithASentence) {
    // With neither display variable set, opening fails before the app factory runs.
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    bool created = false;
    const auto result = run_window({}, [&](WindowContext&) -> std::unique_ptr<WindowApp> {
        created = true;
        return nullptr;
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("The window couldn’t be opened: ", 0), 0u) << result.error();
    EXPECT_EQ(result.error().back(), '.');
    EXPECT_FALSE(created);
}

TEST(WindowLifetime, TellsTheWindowManagerItsClassTitleLimitsIconAndTitleBar) {
    ScopedEnv scale("TAMSEL_SCALE", std::nullopt);
    std::optional<testing::X11Peer> peer;
    std::optional<std::pair<std::string, std::string>> class_hint;
    std::optional<std::string> title, dark_variant, light_variant;
    std::optional<std::pair<int, int>> min_size;
    std::vector<long> icon_head;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        const unsigned long window = testing::current_x11_window();
        context.request_repaint();
        // Each frame asks for the next, so frames 2 and 3 come without input.
        if (context.frame_number() == 1) {
            peer.emplace();
            // If the peer has no connection, the window closes and the assertion below fails the
            // test.
            if (!peer->connected()) return context.close();
            class_hint = peer->class_hint(window);
            title = peer->text_property(window, "_NET_WM_NAME");
            min_size = peer->min_size(window);
            // The title bar and icons are set in frame 1 and read back in frame 2, after a sync,
            // so the requests have reached the server first.
            context.set_dark_title_bar(true);
            context.set_icons({RgbaImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)},
                               RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 100)}});
        } else if (context.frame_number() == 2) {
            testing::sync_window_connection();
            dark_variant = peer->text_property(window, "_GTK_THEME_VARIANT");
            // _NET_WM_ICON begins with the first icon's width and height, so the first two longs
            // suffice.
            icon_head = peer->long_property(window, "_NET_WM_ICON", 2);
            context.set_dark_title_bar(false);
        } else {
            testing::sync_window_connection();
            light_variant = peer->text_property(window, "_GTK_THEME_VARIANT");
            context.close();
        }
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(peer && peer->connected());
    ASSERT_TRUE(class_hint.has_value());
    EXPECT_EQ(class_hint->first, "Tamsel");
    EXPECT_EQ(class_hint->second, "Tamsel");
    EXPECT_EQ(title, "Tamsel");
    // The least size, 640 × 560 at one pixel a point.
    EXPECT_EQ(min_size, (std::pair{640, 560}));
    EXPECT_EQ(dark_variant, "dark");
    EXPECT_EQ(light_variant, "light");
    ASSERT_EQ(icon_head.size(), 2u);
    EXPECT_GT(icon_head[0], 0);  // width and height of the first icon
    EXPECT_EQ(icon_head[0], icon_head[1]);
}

// --- A frame's input ---------------------------------------------------------

TEST(FrameInput, AClickInOneBatchLandsOverTwoFramesAndPressesAButton) {
    std::optional<ImVec2> button_center;
    std::uint64_t injected = 0, clicked = 0;
    std::vector<std::pair<std::uint64_t, bool>> left_down;  // (frame, the toolkit's button state)
    std::vector<InputEvent> injected_frame_events, next_frame_events;
    TestHooks hooks;
    hooks.input = [&](WindowContext& context, FrameInput& input) {
        // Injects one batch, once, from frame 3 on and only after the UI has measured the button.
        if (injected != 0 || !button_center || context.frame_number() < 3) return;
        injected = context.frame_number();
        // The window sits at the origin and the button at (40, 40) is 120 × 40, so its centre is
        // (100, 60).
        input.events.push_back(InputEvent::pointer_moved(*button_center));
        input.events.push_back(InputEvent::button_change(PointerButton::Left, true));
        input.events.push_back(InputEvent::button_change(PointerButton::Left, false));
    };
    hooks.logic = [&](WindowContext& context) {
        if (injected != 0 && context.frame_number() == injected) injected_frame_events = context.input().events;
        if (injected != 0 && context.frame_number() == injected + 1) next_frame_events = context.input().events;
        // Close once the button has reported a click.
        if (clicked != 0) context.close();
        // Before the click the window would wait for input that never comes.
        if (injected == 0) context.request_repaint();
    };
    hooks.ui = [&](WindowContext& context) {
        begin_full_window();
        ImGui::SetCursorPos(ImVec2(40, 40));
        if (ImGui::Button("Press", ImVec2(120, 40))) clicked = context.frame_number();
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        button_center = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
        left_down.emplace_back(context.frame_number(), ImGui::IsMouseDown(ImGuiMouseButton_Left));
        ImGui::End();
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_NE(injected, 0u);
    // The click lands in the frame after the batch, since the release waited a frame.
    EXPECT_EQ(clicked, injected + 1);
    const auto state_at = [&](std::uint64_t frame) -> std::optional<bool> {
        for (const auto& [f, down] : left_down) {
            if (f == frame) return down;
        }
        return std::nullopt;
    };
    // Left button up before the batch, down in its frame, up again in the next.
    EXPECT_EQ(state_at(injected - 1), false);
    EXPECT_EQ(state_at(injected), true);
    EXPECT_EQ(state_at(injected + 1), false);
    // The frame's own list shows the split too.
    ASSERT_EQ(injected_frame_events.size(), 2u);
    EXPECT_EQ(injected_frame_events[0].kind, InputEvent::Kind::PointerMoved);
    EXPECT_TRUE(injected_frame_events[1].kind == InputEvent::Kind::Button && injected_frame_events[1].down);
    ASSERT_EQ(next_frame_events.size(), 1u);
    EXPECT_TRUE(next_frame_events[0].kind == InputEvent::Kind::Button && !next_frame_events[0].down);
}

TEST(FrameInput, ATakenKeyIsNotSeenByATextFieldDrawnLater) {
    // Steps, each in a frame of its own: typing "x" and pressing Enter while
    // the app takes both keys, then typing "y" and pressing Enter untaken.
    constexpr int steps = 4;
    // The field's buffer; it stays empty while the app takes the keys.
    char text[64] = "";
    std::uint64_t field_active = 0, next_step_frame = 0;
    // -1 until the field is active; each step runs from its own frame for three frames.
    int step = -1;  // the last step injected
    std::array<std::string, steps> text_after{};
    std::array<bool, steps> entered{};
    std::array<std::size_t, steps> events_before_take{}, events_after_take{};
    TestHooks hooks;
    hooks.input = [&](WindowContext& context, FrameInput& input) {
        // Nothing is injected until the field holds the keyboard, nor before the last step's
        // frames are over.
        if (field_active == 0 || context.frame_number() < next_step_frame || step + 1 >= steps) return;
        ++step;
        // Room for the held-back releases.
        next_step_frame = context.frame_number() + 3;
        // Steps 0 and 2 type X and Y with their text; steps 1 and 3 press Enter, which has no
        // text.
        const Key key = step % 2 == 0 ? (step == 0 ? Key::X : Key::Y) : Key::Enter;
        input.events.push_back(InputEvent::key_change(key, true));
        if (key != Key::Enter) input.events.push_back(InputEvent::text_input(step == 0 ? U'x' : U'y', key));
        input.events.push_back(InputEvent::key_change(key, false));
    };
    hooks.logic = [&](WindowContext& context) {
        context.request_repaint();
        // Close once the last step's three frames have passed.
        if (step >= steps - 1 && context.frame_number() >= next_step_frame) return context.close();
        // take_key runs every frame of steps 0 and 1, so the release that arrives a frame later is
        // counted and taken too.
        if (step == 0 || step == 1) {
            const Key key = step == 0 ? Key::X : Key::Enter;
            events_before_take[static_cast<std::size_t>(step)] += count_key(context.input().events, key);
            context.take_key(key);
            events_after_take[static_cast<std::size_t>(step)] += count_key(context.input().events, key);
        }
    };
    hooks.ui = [&](WindowContext& context) {
        begin_full_window();
        // Focus the field in the first frame so it becomes active and gets the keys.
        if (context.frame_number() == 1) ImGui::SetKeyboardFocusHere();
        // With EnterReturnsTrue, the field returns true in the frame Enter is pressed.
        const bool enter = ImGui::InputText("##field", text, sizeof text, ImGuiInputTextFlags_EnterReturnsTrue);
        if (field_active == 0 && ImGui::IsItemActive()) field_active = context.frame_number();
        if (step >= 0) {
            text_after[static_cast<std::size_t>(step)] = text;
            // Or'ed over each frame of the step, so an Enter in any of them counts.
            entered[static_cast<std::size_t>(step)] = entered[static_cast<std::size_t>(step)] || enter;
        }
        ImGui::End();
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_NE(field_active, 0u);
    ASSERT_EQ(step, steps - 1);
    // Taken: the app saw the key, the field didn't.
    EXPECT_EQ(events_before_take[0], 3u);  // X down, "x", X up (the release a frame later)
    EXPECT_EQ(events_after_take[0], 0u);
    EXPECT_EQ(text_after[0], "");
    // Enter has no text: its press and release, 2.
    EXPECT_EQ(events_before_take[1], 2u);
    EXPECT_EQ(events_after_take[1], 0u);
    EXPECT_FALSE(entered[1]);
    // Untaken: the field gets them.
    EXPECT_EQ(text_after[2], "y");
    EXPECT_FALSE(entered[2]);
    EXPECT_TRUE(entered[3]);
}

// --- Waiting -------------------------------------------------------------------

// Both on a LoopClock: the loop's time moves only when it waits for a time,
// so a frame's time says when the loop drew it, whatever the machine's load.
// How far a faulty loop's clock may run before the test stops waiting for
// what a sound one does at once.
constexpr double kClockLimit = 60;

// The observer thread drives the test from outside while the window's thread draws frames.
TEST(Waiting, AnIdleWindowDrawsNothingUntilAnotherThreadAsksForAFrame) {
    // Once the first frame and its settling ones are drawn, the window waits
    // for an event alone: no timed wait, so its clock stands still. A frame
    // asked for from another thread comes at the time it was asked for, and
    // it alone: the window waits for an event again after it.
    LoopClock clock;
    struct Frame {
        std::uint64_t number;
        double time;
        std::uint64_t idle_waits_before;
    };
    std::mutex mutex;
    std::vector<Frame> drawn;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> closing{false};
    bool idle = false, idle_again = false;
    std::uint64_t idle_start = 0, idle_end = 0, frames_at_ask = 0, frames_after_ask = 0;
    double idle_cpu = -1, asked_at = -1;
    RepaintFn repaint;
    std::thread observer;
    // The loop waits for an event alone, and has since its last frame.
    const auto waits_for_an_event = [&] {
        std::lock_guard lock(mutex);
        return clock.idle_waits() > (drawn.empty() ? 0 : drawn.back().idle_waits_before);
    };
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        {
            // drawn is read by the observer, so it is written under the mutex.
            std::lock_guard lock(mutex);
            drawn.push_back({context.frame_number(), context.time(), clock.idle_waits()});
        }
        frames = context.frame_number();
        if (context.frame_number() == 1) {
            // Kept so the observer thread can ask for frames.
            repaint = context.repaint_fn();
            observer = std::thread([&] {
                // The clock bound stops the wait if the loop keeps making timed waits instead of
                // idling, and the check after it says whether it really idled.
                idle = tamsel::testing::wait_until([&] { return waits_for_an_event() || clock.seconds() > kClockLimit; }) &&
                       waits_for_an_event();
                idle_start = frames;
                const double cpu_before = testing::process_cpu_seconds();
                // Half a real second in which neither the frame count nor much CPU time may
                // change.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                idle_cpu = testing::process_cpu_seconds() - cpu_before;
                idle_end = frames;
                frames_at_ask = frames;
                asked_at = clock.seconds();
                // Asked from the observer thread.
                repaint();
                // A frame must come and then another wait for an event alone.
                idle_again = tamsel::testing::wait_until([&] {
                    return (frames > frames_at_ask && waits_for_an_event()) || clock.seconds() > asked_at + kClockLimit;
                }) && frames > frames_at_ask && waits_for_an_event();
                frames_after_ask = frames;
                // closing is set before the repaint, so the frame it wakes sees it and closes.
                closing = true;
                repaint();
            });
        }
        if (closing) context.close();
    };
    const auto result = run_test_window(hooks, kWindowTestLimit, clock.options());
    // The observer captures locals by reference, so it is joined before they go.
    if (observer.joinable()) observer.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(idle) << "the window never waited for an event alone";
    EXPECT_GE(idle_start, 3u);  // the first frame and two settling ones
    EXPECT_EQ(idle_end, idle_start);
    // Idle, its clock stood still: no timed wait (such as one to draw again
    // some seconds on) came before the ask.
    EXPECT_EQ(asked_at, 0.0);
    // Frames are numbered from 1, so the first frames_at_ask entries of drawn are the ones drawn
    // before the ask.
    const auto before_ask = drawn.begin() + static_cast<std::ptrdiff_t>(std::min(frames_at_ask, drawn.size()));
    const auto timed = std::find_if(drawn.begin(), before_ask, [](const Frame& frame) { return frame.time != 0.0; });
    EXPECT_TRUE(timed == before_ask) << "frame " << timed->number << " was drawn at " << timed->time << " s";
    // Blocked, not polling: the process used next to nothing of the half second.
    EXPECT_GE(idle_cpu, 0.0);
    // Blocked, the process spent under 0.15 s of CPU in that half second.
    EXPECT_LT(idle_cpu, 0.15);
    // The frame asked for came, at the time it was asked for, and only it.
    EXPECT_TRUE(idle_again) << "no frame, or no wait for an event after it, within " << kClockLimit
                            << " s on the loop's clock";
    EXPECT_EQ(frames_after_ask, frames_at_ask + 1);
    ASSERT_GT(drawn.size(), frames_at_ask);
    // The entry after those is frame frames_at_ask + 1, the one asked for.
    const Frame& asked = drawn[frames_at_ask];
    EXPECT_EQ(asked.number, frames_at_ask + 1);
    EXPECT_GE(asked.time, asked_at);
    EXPECT_LE(asked.time, asked_at + LoopClock::kStep) << "the frame came " << asked.time - asked_at << " s late";
    // Once the window is gone, asking does nothing.
    repaint();
}

// Work of the window's thread that comes in on a descriptor of its own.
class CountingSource final : public LoopSource {
public:
    // A nonblocking eventfd: each signal adds one to its counter, and a read returns the count and
    // resets it.
    CountingSource() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CountingSource() override { ::close(descriptor_); }
    CountingSource(const CountingSource&) = delete;
    CountingSource& operator=(const CountingSource&) = delete;
    void signal() const {
        const std::uint64_t one = 1;
        // The write adds 1; a short write fails the test.
        EXPECT_EQ(::write(descriptor_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    std::uint64_t runs() const { return runs_; }
    void prepare(std::vector<pollfd>& descriptors, int& /*timeout_ms*/) override {
        // The timeout is left alone, so the source never shortens the loop's wait.
        descriptors.push_back({descriptor_, POLLIN, 0});
    }
    void dispatch(const std::vector<pollfd>& descriptors) override {
        // Works only when it gets back exactly one entry, and that entry is readable.
        if (descriptors.size() != 1 || (descriptors[0].revents & POLLIN) == 0) return;
        std::uint64_t count = 0;
        // Adds every signal since the last read, so two quick signals count as two runs.
        if (::read(descriptor_, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) runs_ += count;
    }

private:
    int descriptor_;
    std::atomic<std::uint64_t> runs_{0};
};

TEST(Waiting, ASourcesWorkRunsBetweenFramesWithoutDrawingOneAndARepaintStillWakesTheWindow) {
    // The idle window sleeps on the source's descriptor too: work that comes
    // there runs at once on the window's thread and draws nothing; a frame
    // asked for from another thread still comes.
    LoopClock clock;
    CountingSource source;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> closing{false};
    bool ran = false, drew = false;
    std::uint64_t frames_before = 0, frames_after = 0;
    RepaintFn repaint;
    std::thread observer;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        frames = context.frame_number();
        if (context.frame_number() == 1) {
            // The loop gets a raw pointer; source lives in the test body and outlives the window.
            context.add_loop_source(&source);
            repaint = context.repaint_fn();
            observer = std::thread([&] {
                // With the default three settled frames, 0.3 quiet seconds on the real clock.
                if (!testing::wait_until_idle(frames)) return;
                frames_before = frames;
                source.signal();
                // The window's thread ran the source's work without drawing, so frames_after
                // equals frames_before.
                ran = tamsel::testing::wait_until([&] { return source.runs() == 1; });
                frames_after = frames;
                repaint();
                drew = tamsel::testing::wait_until([&] { return frames > frames_after; });
                closing = true;
                repaint();
            });
        }
        if (closing) context.close();
    };
    const auto result = run_test_window(hooks, kWindowTestLimit, clock.options());
    if (observer.joinable()) observer.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(ran) << "the source's work never ran";
    EXPECT_EQ(frames_after, frames_before);
    EXPECT_TRUE(drew) << "a repaint asked for from another thread drew no frame";
}

TEST(Waiting, ARepaintAskedForLaterComesThenAndNotBefore) {
    // The first frame asks for a frame 0.5 s later, and the first frame from
    // then on for one 0.2 s later. Each asked-for frame comes at its time: no
    // sooner, and no later than the loop clock's least step after it; the
    // loop waits for nothing but those times. Frames in between must have a
    // cause of their own: input, or settling (two frames after input or the
    // first frame).
    LoopClock clock;
    struct Frame {
        std::uint64_t number;
        double time;
        bool input;
    };
    std::vector<Frame> frames;
    double first_due = -1, second_due = -1;
    std::optional<std::size_t> first_came, second_came;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        frames.push_back({context.frame_number(), context.time(), !context.input().events.empty()});
        // On the loop clock frame 1 is at 0 s, so the first frame is due at 0.5 s and the second
        // at 0.7 s.
        if (context.frame_number() == 1) {
            first_due = context.time() + 0.5;
            context.request_repaint_after(0.5);
        } else if (!first_came && context.time() >= first_due) {
            first_came = frames.size() - 1;
            second_due = context.time() + 0.2;
            context.request_repaint_after(0.2);
        } else if (first_came && !second_came && context.time() >= second_due) {
            second_came = frames.size() - 1;
            context.close();
        }
    };
    const auto result = run_test_window(hooks, kWindowTestLimit, clock.options());
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(first_came && second_came);
    for (const auto& [came, due] : {std::pair{*first_came, first_due}, std::pair{*second_came, second_due}}) {
        const Frame& frame = frames[came];
        EXPECT_GE(frame.time, due) << "frame " << frame.number;
        // Each asked-for frame lands within one clock step of its due time and has no input.
        EXPECT_LE(frame.time, due + LoopClock::kStep) << "frame " << frame.number << " came " << frame.time - due
                                                      << " s late";
        EXPECT_FALSE(frame.input) << "frame " << frame.number;
    }
    for (const double end : clock.timed_waits()) {
        // Every timed wait the loop made aimed at one of the two due times.
        EXPECT_TRUE(std::abs(end - first_due) < 1e-6 || std::abs(end - second_due) < 1e-6)
            << "the loop waited until " << end << " s";
    }
    const auto caused = [&](std::size_t i) {
        // Frame i has a cause if one of the two frames before it had input or was frame 1, or if
        // it has input itself; for example frame index 5 is covered by input at index 3 or 4.
        for (std::size_t j = i >= 2 ? i - 2 : 0; j < i; ++j) {
            if (frames[j].input || frames[j].number == 1) return true;
        }
        return frames[i].input;
    };
    for (std::size_t i = *first_came + 1; i < *second_came; ++i) {
        EXPECT_TRUE(caused(i)) << "frame " << frames[i].number << " came " << frames[i].time - frames[*first_came].time
                               << " s after the request, for nothing";
    }
}

// --- Scale, fonts and screenshots ----------------------------------------------

TEST(Scale, TwoPixelsAPointDoubleTheFramebufferTheFontsAndTheScreenshot) {
    // Two pixels a point.
    ScopedEnv scale("TAMSEL_SCALE", "2");
    std::vector<float> font_scales;
    float pixels_per_point = 0, baked_font = 0, drawn_font = 0, global_scale = 0;
    ImVec2 display, framebuffer_scale, inner, text_size;
    std::optional<ImVec2> pointer, toolkit_pointer;
    int framebuffer_width = 0, framebuffer_height = 0;
    std::optional<std::pair<int, int>> min_size;
    RgbaImage shot;
    std::optional<testing::X11Peer> peer;
    TestHooks hooks;
    // Adds no font, so the toolkit builds its own default font at the scale given.
    hooks.fonts = [&](ImFontAtlas&, float ppp) { font_scales.push_back(ppp); };
    hooks.logic = [&](WindowContext& context) {
        const ImGuiIO& io = ImGui::GetIO();
        if (context.frame_number() == 1) {
            // The pointer, moved to pixel (300, 500), arrives at point (150, 250).
            peer.emplace();
            if (!peer->connected()) return context.close();
            min_size = peer->min_size(testing::current_x11_window());
            // Pixel (300, 500) at two pixels a point is point (150, 250).
            peer->move_pointer(testing::current_x11_window(), 300, 500);
        }
        for (const InputEvent& event : context.input().events) {
            if (event.kind == InputEvent::Kind::PointerMoved) pointer = event.position;
        }
        // Waits until the peer's move arrives as a PointerMoved at x 150 before measuring.
        if (!pointer || pointer->x != 150) return;
        toolkit_pointer = io.MousePos;
        pixels_per_point = context.pixels_per_point();
        inner = context.inner_size_points();
        display = io.DisplaySize;
        framebuffer_scale = io.DisplayFramebufferScale;
        global_scale = io.FontGlobalScale;
        baked_font = io.Fonts->Fonts.empty() ? 0 : io.Fonts->Fonts[0]->FontSize;
        drawn_font = ImGui::GetFontSize();
        text_size = ImGui::CalcTextSize("Tamsel");
        glfwGetFramebufferSize(glfwGetCurrentContext(), &framebuffer_width, &framebuffer_height);
        // The image comes after the frame; closing in the callback ends the loop once it has the
        // shot.
        context.screenshot([&](RgbaImage image) {
            shot = std::move(image);
            context.close();
        });
    };
    hooks.ui = [&](WindowContext&) {
        begin_full_window();
        ImGui::TextUnformatted("Tamsel");
        ImGui::End();
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(font_scales, std::vector<float>{2.0f});
    EXPECT_EQ(pixels_per_point, 2.0f);
    // The framebuffer and screenshot are in pixels, 880 × 760 doubled, while the toolkit's display
    // stays in points.
    EXPECT_EQ(framebuffer_width, 1760);
    EXPECT_EQ(framebuffer_height, 1520);
    EXPECT_EQ(display.x, 880);
    EXPECT_EQ(display.y, 760);
    EXPECT_EQ(inner.x, 880);
    EXPECT_EQ(inner.y, 760);
    EXPECT_EQ(framebuffer_scale.x, 2.0f);
    EXPECT_EQ(framebuffer_scale.y, 2.0f);
    // The toolkit's own font, baked at 26 pixels and drawn at 13 points.
    EXPECT_EQ(baked_font, 26.0f);
    EXPECT_EQ(global_scale, 0.5f);
    EXPECT_EQ(drawn_font, 13.0f);
    EXPECT_NEAR(text_size.y, 13.0f, 0.5f);
    // The least size in pixels, 640 × 560 doubled.
    EXPECT_EQ(min_size, (std::pair{1280, 1120}));
    ASSERT_TRUE(pointer.has_value());
    EXPECT_EQ(pointer->y, 250);
    ASSERT_TRUE(toolkit_pointer.has_value());
    EXPECT_EQ(toolkit_pointer->x, 150);
    EXPECT_EQ(toolkit_pointer->y, 250);
    EXPECT_EQ(shot.width, 1760u);
    EXPECT_EQ(shot.height, 1520u);
    EXPECT_EQ(shot.rgba.size(), 1760u * 1520u * 4u);
}

TEST(Scale, ASettingOutsideHalfToFourIsIgnored) {
    for (const char* setting : {"9", "0.25", "big"}) {
        // Each setting runs its own window; ScopedEnv restores the variable at the end of each
        // round.
        ScopedEnv scale("TAMSEL_SCALE", setting);
        float pixels_per_point = 0;
        int framebuffer_width = 0;
        TestHooks hooks;
        hooks.logic = [&](WindowContext& context) {
            pixels_per_point = context.pixels_per_point();
            int height = 0;
            glfwGetFramebufferSize(glfwGetCurrentContext(), &framebuffer_width, &height);
            context.close();
        };
        const auto result = run_test_window(hooks);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(pixels_per_point, 1.0f) << setting;
        EXPECT_EQ(framebuffer_width, 880) << setting;
    }
}

TEST(Fonts, AreBuiltAgainOnRequestAndUsedFromTheNextFrame) {
    ScopedEnv scale("TAMSEL_SCALE", std::nullopt);
    int builds = 0;
    float first_size = 0, second_size = 0;
    bool texture = false;
    TestHooks hooks;
    hooks.fonts = [&](ImFontAtlas& atlas, float ppp) {
        ++builds;
        ImFontConfig config;
        // The first build bakes 20 pixels, the rebuild 30, both at one pixel a point here.
        config.SizePixels = (builds == 1 ? 20.0f : 30.0f) * ppp;
        atlas.AddFontDefault(&config);
    };
    hooks.logic = [&](WindowContext& context) {
        if (context.frame_number() == 1) {
            first_size = ImGui::GetFontSize();
            // Asked for in frame 1, which still draws with the 20 px font; the 30 px font comes
            // from frame 2.
            context.rebuild_fonts();
            context.request_repaint();
        } else {
            second_size = ImGui::GetFontSize();
            // A set TexID shows the rebuilt atlas reached the renderer.
            texture = ImGui::GetIO().Fonts->TexID != nullptr;
            context.close();
        }
    };
    hooks.ui = [&](WindowContext&) {
        begin_full_window();
        ImGui::TextUnformatted("Tamsel");
        ImGui::End();
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(first_size, 20.0f);
    EXPECT_EQ(second_size, 30.0f);
    EXPECT_TRUE(texture);
}

TEST(Screenshot, IsTheRenderedFrameTopRowFirstAndSavesAsPng) {
    ScopedEnv scale("TAMSEL_SCALE", std::nullopt);
    TempDir dir;
    WindowOptions options;
    options.clear_color = ImVec4(0.2f, 0.4f, 0.6f, 1.0f);  // 51, 102, 153
    RgbaImage shot;
    int shots = 0;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        if (context.frame_number() != 1) return;
        // One screenshot, asked for in frame 1, then the window closes.
        context.screenshot([&](RgbaImage image) {
            ++shots;
            shot = std::move(image);
            context.close();
        });
    };
    hooks.ui = [&](WindowContext&) {
        // A red band along the top edge.
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(ImGui::GetIO().DisplaySize.x, 10),
                                                      IM_COL32(255, 0, 0, 255));
    };
    const auto result = run_test_window(hooks, testing::kWindowTestLimit, options);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(shots, 1);
    ASSERT_EQ(shot.width, 880u);
    ASSERT_EQ(shot.height, 760u);

    ASSERT_TRUE(write_png(dir / "shot.png", shot).ok());
    const auto png = tamsel::testing::read_png(dir / "shot.png");
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 880u);
    EXPECT_EQ(png->height, 760u);
    EXPECT_EQ(png->bit_depth, 8);
    EXPECT_EQ(png->color_type, PNG_COLOR_TYPE_RGB);
    // One step of rounding is allowed for the colours' float-to-byte conversion.
    const auto near = [](const std::uint8_t* pixel, int r, int g, int b) {
        return std::abs(pixel[0] - r) <= 1 && std::abs(pixel[1] - g) <= 1 && std::abs(pixel[2] - b) <= 1;
    };
    for (const std::uint32_t x : {0u, 440u, 879u}) {
        // Red in row 0 and the clear colour from row 10 on show the top row comes first.
        EXPECT_TRUE(near(png->pixel(x, 0), 255, 0, 0)) << "top, x " << x;
        EXPECT_TRUE(near(png->pixel(x, 9), 255, 0, 0)) << "band's last row, x " << x;
        EXPECT_TRUE(near(png->pixel(x, 10), 51, 102, 153)) << "below the band, x " << x;
        EXPECT_TRUE(near(png->pixel(x, 400), 51, 102, 153)) << "middle, x " << x;
        EXPECT_TRUE(near(png->pixel(x, 759), 51, 102, 153)) << "bottom, x " << x;
    }
}

// A frame that says its layout moved is not shown: the next one is drawn at
// once in its place, and a screenshot asked for in it is of the frame shown.
// A layout that never settles is still shown, every fourth frame.
TEST(Screenshot, AnUnsettledFrameIsDrawnAgainAndTheShownOneIsTaken) {
    ScopedEnv scale("TAMSEL_SCALE", std::nullopt);
    std::vector<std::uint64_t> shown_before;  // by each frame, from the first
    std::optional<RgbaImage> shot;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        const std::uint64_t frame = context.frame_number();
        shown_before.push_back(context.shown_frames());
        // Each frame its own colour: frame n has n in its red channel.
        context.set_clear_color(ImVec4(static_cast<float>(frame) / 255.0f, 0, 0, 1));
        // Asked for in frame 1, which is hidden; the callback must get the frame actually shown.
        if (frame == 1) context.screenshot([&](RgbaImage image) { shot = std::move(image); });
        // Frames 1 and 2 settle; from frame 4 on, none does.
        if (frame != 3) context.hide_unsettled_frame();
        // Each frame asks for the next, so frames come without input.
        context.request_repaint();
        if (frame == 11) context.close();
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(shot.has_value());
    ASSERT_FALSE(shot->rgba.empty());
    EXPECT_EQ(shot->rgba[0], 3) << "the screenshot is of frame " << static_cast<int>(shot->rgba[0]);
    // Shown: frame 3, then frames 7 and 11 after three unsettled ones each.
    EXPECT_EQ(shown_before, (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}));
}

// --- Window commands and the pointer ---------------------------------------------

TEST(WindowCommands, SizePositionFocusAndRestoreApplyAfterTheFrame) {
    // Unset so sizes read in points equal pixels.
    ScopedEnv scale("TAMSEL_SCALE", std::nullopt);
    ImVec2 size_in_frame_one, size_later, display_later;
    int x = -1, y = -1;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        if (context.frame_number() == 1) {
            context.set_inner_size(ImVec2(700, 600));
            context.set_outer_position(ImVec2(50, 60));
            context.restore();
            context.focus();
            // Commands apply after the frame, so frame 1 still reads 880.
            size_in_frame_one = context.inner_size_points();
            context.request_repaint();
        } else {
            size_later = context.inner_size_points();
            display_later = ImGui::GetIO().DisplaySize;
            glfwGetWindowPos(glfwGetCurrentContext(), &x, &y);
            context.close();
        }
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(size_in_frame_one.x, 880);
    EXPECT_EQ(size_later.x, 700);
    EXPECT_EQ(size_later.y, 600);
    EXPECT_EQ(display_later.x, 700);
    EXPECT_EQ(display_later.y, 600);
    // No window manager on the test display: the frame has no size.
    EXPECT_EQ(x, 50);
    EXPECT_EQ(y, 60);
}

// The window as the desktop sees it: focused once shown, not once another
// window has the keyboard, again once it takes the focus back; minimised
// while its window manager says so (it draws nothing then, so that is read
// between frames) and not once restored; and its ask for attention reaches
// the window manager as the urgency hint.
TEST(WindowState, FocusMinimisedAndAttentionAsTheDesktopSeesThem) {
    const testing::WindowManagerStandIn manager;
    ASSERT_TRUE(manager.running());
    testing::X11Peer peer;
    ASSERT_TRUE(peer.connected());
    enum class Stage { Shown, Away, Asked, Back, Minimised, Restored } stage = Stage::Shown;
    std::vector<std::string> seen;
    unsigned long window = 0;
    const auto note = [&](WindowContext& context, const char* when) {
        seen.push_back(std::string(when) + (context.is_focused() ? " focused" : " not focused") +
                       (context.is_minimised() ? ", minimised" : ""));
    };
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        // Frames every 0.01 s keep the stages moving without input.
        context.request_repaint_after(0.01);
        switch (stage) {
            case Stage::Shown:
                window = testing::current_x11_window();
                note(context, "shown:");
                peer.take_focus();
                // Read within the same frame: the expected lines need is_focused to see another
                // window take focus at once.
                note(context, "another window took the keyboard:");
                context.request_attention();
                stage = Stage::Away;
                break;
            case Stage::Away: {
                // The ask goes out after the frame; the window manager hears
                // it in its own time.
                const std::vector<unsigned long> asked = manager.attention_asked();
                // Waits, frame after frame, until the manager has seen the ask.
                if (asked.empty()) break;
                EXPECT_EQ(asked, std::vector<unsigned long>{window});
                context.focus();
                stage = Stage::Asked;
                break;
            }
            case Stage::Asked:
                note(context, "focused again:");
                stage = Stage::Back;
                break;
            case Stage::Back:
                // A minimised window draws no frame, so the next stage is noted in between.
                peer.minimise(window);
                stage = Stage::Minimised;
                break;
            case Stage::Minimised:
                // The between hook moves this stage on.
                break;
            case Stage::Restored:
                note(context, "restored:");
                context.close();
                break;
        }
    };
    hooks.between = [&](WindowContext& context) {
        if (stage == Stage::Minimised && context.is_minimised()) {
            note(context, "minimised:");
            // Restores from between frames; the next frame notes the result.
            context.restore();
            stage = Stage::Restored;
        }
        return true;
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(seen, (std::vector<std::string>{"shown: focused", "another window took the keyboard: not focused",
                                              "focused again: focused", "minimised: not focused, minimised",
                                              "restored: not focused"}));
    // The attention was asked for exactly once.
    EXPECT_EQ(manager.attention_asked().size(), 1u);
}

TEST(WindowCommands, EveryCursorShapeCanBeShown) {
    // Counts every shape from 0 up to Hidden, which is the last.
    constexpr int shapes = static_cast<int>(CursorShape::Hidden) + 1;
    int shown = 0;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        const auto frame = static_cast<int>(context.frame_number());
        // Each shape, then back to the toolkit's (frame shapes + 1), then the hidden one again.
        if (frame <= shapes) {
            context.set_cursor(static_cast<CursorShape>(frame - 1));
            ++shown;
        } else if (frame == shapes + 2) {
            context.set_cursor(CursorShape::Hidden);
        } else if (frame > shapes + 3) {
            return context.close();
        }
        context.request_repaint();
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(shown, shapes);
}

// --- Files dragged over the window ------------------------------------------------

TEST(FileDrag, FilesHoverLeaveAndDropWithTheirPaths) {
    enum class Stage { Start, WaitHover, WaitLeave, WaitDrop, Done } stage = Stage::Start;
    std::optional<testing::X11Peer> peer;
    std::vector<fs::path> hovered;
    bool pointer_followed = false, left = false;
    std::vector<DroppedFile> dropped;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        const unsigned long window = testing::current_x11_window();
        const FrameInput& input = context.input();
        switch (stage) {
            case Stage::Start:
                peer.emplace();
                if (!peer->connected()) return context.close();
                // Enter offers files, and the position message moves the pointer to (100, 120).
                peer->drag_enter(window, testing::DragOffer::Files);
                peer->drag_position(window, 100, 120);
                stage = Stage::WaitHover;
                break;
            case Stage::WaitHover:
                for (const InputEvent& event : input.events) {
                    if (event.kind == InputEvent::Kind::PointerMoved && event.position.x == 100 &&
                        event.position.y == 120) {
                        pointer_followed = true;
                    }
                }
                // Stay until the hover shows in the frame's input.
                if (input.hovered_files.empty()) break;
                hovered = input.hovered_files;
                // Leaving must clear the hover before the drop is sent.
                peer->drag_leave(window);
                stage = Stage::WaitLeave;
                break;
            case Stage::WaitLeave:
                if (!input.hovered_files.empty()) break;
                left = true;
                // A URI list: each line ends in CRLF, and %20 decodes to a space in the paths.
                peer->drop(window, "file:///tmp/tamsel%20drop/a%20clip.mp4\r\nfile:///tmp/b.mkv\r\n");
                stage = Stage::WaitDrop;
                break;
            case Stage::WaitDrop:
                if (input.dropped_files.empty()) break;
                dropped = input.dropped_files;
                stage = Stage::Done;
                context.close();
                break;
            case Stage::Done: break;
        }
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(peer && peer->connected());
    ASSERT_EQ(hovered.size(), 1u);
    // A hover has one entry with an empty path, since names come only with the drop.
    EXPECT_TRUE(hovered[0].empty());  // names come with the drop
    EXPECT_TRUE(pointer_followed);
    EXPECT_TRUE(left);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].path, fs::path("/tmp/tamsel drop/a clip.mp4"));
    EXPECT_EQ(dropped[1].path, fs::path("/tmp/b.mkv"));
}

// Sources send positions only while the pointer moves: a drag held still
// keeps hovering, and only ten quiet seconds (a source that died) end it.
TEST(FileDrag, ADragHeldStillHoversUntilTenQuietSeconds) {
    enum class Stage { Start, WaitHover, WaitGone } stage = Stage::Start;
    std::optional<testing::X11Peer> peer;
    double hovered_at = -1, gone_at = -1, last_seen = -1;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        const unsigned long window = testing::current_x11_window();
        const bool hovering = !context.input().hovered_files.empty();
        switch (stage) {
            case Stage::Start:
                peer.emplace();
                if (!peer->connected()) return context.close();
                // The file type only in the source's full type list.
                peer->drag_enter(window, testing::DragOffer::FilesInTypeList);
                peer->drag_position(window, 30, 30);
                stage = Stage::WaitHover;
                break;
            case Stage::WaitHover:
                if (!hovering) break;
                // On the real clock: there is no LoopClock here, so the ten seconds are real time.
                hovered_at = context.time();
                stage = Stage::WaitGone;
                break;
            case Stage::WaitGone:
                // Still hovering: note when, to show the hover held while no position came.
                if (hovering) {
                    last_seen = context.time();
                    break;
                }
                gone_at = context.time();
                context.close();
                break;
        }
        // Frames through the quiet time, so that a hover that ends early shows.
        context.request_repaint_after(0.25);
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_GE(hovered_at, 0.0);
    ASSERT_GE(gone_at, 0.0);
    EXPECT_GE(last_seen - hovered_at, 9.0) << "still hovering while the drag held still";
    // The hover ends ten seconds after it began, give or take a frame, and well before 13 s.
    EXPECT_GE(gone_at - hovered_at, 9.9);
    EXPECT_LT(gone_at - hovered_at, 13.0);
}

TEST(FileDrag, ADragOfferingNoFilesIsNotAHover) {
    std::optional<testing::X11Peer> peer;
    bool positioned = false, hovered = false;
    TestHooks hooks;
    hooks.logic = [&](WindowContext& context) {
        const unsigned long window = testing::current_x11_window();
        if (context.frame_number() == 1) {
            peer.emplace();
            if (!peer->connected()) return context.close();
            // Offers text only, so no hover may start.
            peer->drag_enter(window, testing::DragOffer::TextOnly);
            peer->drag_position(window, 40, 50);
            return;
        }
        hovered = hovered || !context.input().hovered_files.empty();
        // The position message moves the pointer: by then the enter message was read.
        if (count_kind(context.input().events, InputEvent::Kind::PointerMoved) > 0) {
            positioned = true;
            context.close();
        }
    };
    const auto result = run_test_window(hooks);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(peer && peer->connected());
    EXPECT_TRUE(positioned);
    EXPECT_FALSE(hovered);
}

}  // namespace
}  // namespace tamsel::window
