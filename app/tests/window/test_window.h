#pragma once
// A window for the tests: an app that runs the test's callbacks, and a watchdog
// that fails the test and closes the window when it waits too long.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "waits.h"
#include "window/window.h"

namespace tamsel::window::testing {

struct TestHooks {
    std::function<void(ImFontAtlas&, float)> fonts;
    std::function<void(WindowContext&, FrameInput&)> input;
    std::function<void(WindowContext&)> logic;
    std::function<void(WindowContext&)> ui;
};

// Only ends a test that hangs (the tests' hang guard, in seconds): a test
// that passes closes its window long before, however busy the machine.
inline constexpr double kWindowTestLimit = std::chrono::duration<double>(tamsel::testing::kHangGuard).count();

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
