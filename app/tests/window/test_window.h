#pragma once
// A window for the tests: an app that runs the test's callbacks, and a watchdog
// that fails the test and closes the window when it waits too long.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "waits.h"
#include "window/window.h"

namespace tamsel::window::testing {

struct TestHooks {
    std::function<void(ImFontAtlas&, float)> fonts;
    std::function<void(WindowContext&, FrameInput&)> input;
    std::function<void(WindowContext&)> logic;
    std::function<void(WindowContext&)> ui;
    // WindowApp::between_frames (while the window is minimised, say); gives
    // whether to draw a frame. Without it, one is drawn.
    std::function<bool(WindowContext&)> between;
};

// Only ends a test that hangs (the tests' hang guard, in seconds): a test
// that passes closes its window long before, however busy the machine.
inline constexpr double kWindowTestLimit = std::chrono::duration<double>(tamsel::testing::kHangGuard).count();

// A clock for the window's loop (WindowOptions::now) that stands still but
// for the loop's timed waits: when the loop goes to wait until a time, the
// clock moves there at once, and at least a millisecond on (so that a loop
// that keeps waiting for a time already past still sees time pass), and the
// wait ends with no real time spent. A wait for an event alone (an idle
// window) leaves it where it is, and really waits. Times read on it are
// exact, however busy the machine; it reads 0 s at the loop's start.
class LoopClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The clock's least step.
    static constexpr double kStep = 0.001;

    LoopClock() = default;
    LoopClock(const LoopClock&) = delete;
    LoopClock& operator=(const LoopClock&) = delete;

    TimePoint now() const { return start_ + TimePoint::duration(offset_.load()); }
    // Seconds since the clock's start: the loop's time().
    double seconds() const;
    // `options` with the loop's clock and its waits on this clock; the clock
    // must outlive the window.
    WindowOptions options(WindowOptions options = {});
    // The waits for an event alone so far.
    std::uint64_t idle_waits() const { return idle_waits_; }
    // Where each timed wait ended, in seconds; read once the window is closed.
    const std::vector<double>& timed_waits() const { return timed_waits_; }

private:
    void wait(std::optional<TimePoint> until);

    const TimePoint start_ = std::chrono::steady_clock::now();
    std::atomic<TimePoint::rep> offset_{0};
    std::atomic<std::uint64_t> idle_waits_{0};
    std::vector<double> timed_waits_;
};

// Runs a window with the hooks until one of them closes it. After `limit`
// seconds the test fails and the window is closed.
Result<void> run_test_window(const TestHooks& hooks, double limit = kWindowTestLimit,
                             const WindowOptions& options = {});

// The CPU time the whole process has used so far, its rendering threads too.
double process_cpu_seconds();

// Waits (on another thread than the window's) until `frames` has reached
// `settled_frames` and then stayed the same, with the process using next to no
// CPU (no frame still being rendered), for `quiet` seconds; false when that
// didn't happen within `limit` seconds.
bool wait_until_idle(const std::atomic<std::uint64_t>& frames, std::uint64_t settled_frames = 3, double quiet = 0.3,
                     double limit = kWindowTestLimit);

// A toolkit window over the whole of the window, without decorations. Call
// ImGui::End() after it.
void begin_full_window();

}  // namespace tamsel::window::testing
