/*
 * Runs the tests' windows. run_test_window starts a watchdog thread and then the real window loop
 * with a TestApp, which passes each WindowApp callback to the test's hooks when they are set. The
 * watchdog and the app share one Watchdog: under its mutex the app publishes the GLFW window while
 * it lives and clears it on destruction, and the thread reads it only under that lock. If the
 * limit passes before the loop ends, the thread sets fired and asks GLFW to close the window, and
 * the app's next callback closes it through the context. LoopClock puts the loop on virtual time,
 * and wait_until_idle watches frames and CPU time from outside.
 */
#include "test_window.h"

#include "gl_driver.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <GLFW/glfw3.h>

namespace tamsel::window::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Closes the window itself, not through the loop under test (which may be
// the part that hangs), and only while the app (and so GLFW) is alive.
struct Watchdog {
    std::mutex mutex;
    std::condition_variable stop;
    bool stopping = false;
    GLFWwindow* window = nullptr;  // while the app is alive
    std::atomic<bool> fired{false};
};

class TestApp : public WindowApp {
public:
    TestApp(const TestHooks& hooks, Watchdog& watchdog) : hooks_(hooks), watchdog_(watchdog) {
        std::lock_guard lock(watchdog_.mutex);
        // The window's context is current while the app is created.
        watchdog_.window = glfwGetCurrentContext();
        tamsel::testing::keep_gl_driver_loaded();
    }
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;
    // Clears the window under the same lock the watchdog holds when it reads it, so a late
    // watchdog finds null and never touches a window the app no longer owns.
    ~TestApp() override {
        std::lock_guard lock(watchdog_.mutex);
        watchdog_.window = nullptr;
    }

    void build_fonts(ImFontAtlas& atlas, float pixels_per_point) override {
        if (hooks_.fonts) hooks_.fonts(atlas, pixels_per_point);
    }
    void raw_input_hook(WindowContext& context, FrameInput& input) override {
        if (hooks_.input) hooks_.input(context, input);
    }
    void frame_logic(WindowContext& context) override {
        // Once the watchdog has fired, the test's logic no longer runs; the frame only closes the
        // window.
        if (watchdog_.fired) return context.close();
        if (hooks_.logic) hooks_.logic(context);
    }
    void frame_ui(WindowContext& context) override {
        if (hooks_.ui) hooks_.ui(context);
    }
    bool between_frames(WindowContext& context) override {
        // Covers a window that draws no frames, a minimised one say, where frame_logic would never
        // run.
        if (watchdog_.fired) {
            context.close();
            return true;
        }
        // No between hook means a frame is drawn, as TestHooks documents.
        return hooks_.between ? hooks_.between(context) : true;
    }

private:
    const TestHooks& hooks_;
    Watchdog& watchdog_;
};

}  // namespace

Result<void> run_test_window(const TestHooks& hooks, double limit, const WindowOptions& options) {
    Watchdog watchdog;
    // The watchdog needs only the limit and the shared state; run_test_window joins it before
    // Watchdog goes out of scope.
    std::thread thread([&watchdog, limit] {
        std::unique_lock lock(watchdog.mutex);
        const auto until = Clock::now() + std::chrono::duration<double>(limit);
        // The predicate makes a normal end return at once, even if it comes before the wait
        // begins, and it also covers spurious wake-ups. Only a real timeout falls through to fire.
        if (watchdog.stop.wait_until(lock, until, [&] { return watchdog.stopping; })) return;
        watchdog.fired = true;
        if (watchdog.window != nullptr) {
            // Setting the close flag alone would not wake a loop that is blocked waiting for
            // events; the empty event wakes it so that it runs between_frames or a frame and sees
            // fired.
            glfwSetWindowShouldClose(watchdog.window, GLFW_TRUE);
            glfwPostEmptyEvent();
        }
    });
    // Blocks until the window closes, whether a hook closed it or the watchdog did.
    Result<void> result =
        run_window(options, [&](WindowContext&) { return std::make_unique<TestApp>(hooks, watchdog); });
    {
        std::lock_guard lock(watchdog.mutex);
        // Set under the mutex so the thread cannot check the predicate, miss the change and then
        // sleep through the notify.
        watchdog.stopping = true;
    }
    watchdog.stop.notify_all();
    thread.join();
    // The loop's own result is still returned, but a watchdog close always fails the test.
    if (watchdog.fired) ADD_FAILURE() << "The test window was closed after waiting " << limit << " s.";
    return result;
}

double LoopClock::seconds() const { return std::chrono::duration<double>(now() - start_).count(); }

WindowOptions LoopClock::options(WindowOptions options) {
    // Both lambdas capture this, so the clock must outlive every window these options open.
    options.now = [this] { return now(); };
    options.waiting = [this](std::optional<TimePoint> until) { wait(until); };
    return options;
}

void LoopClock::wait(std::optional<TimePoint> until) {
    // A wait for an event alone is only counted; the clock stays where it is.
    if (!until) {
        ++idle_waits_;
        return;
    }
    // Records the time asked for, in seconds from the start, not where the clock ends up.
    timed_waits_.push_back(std::chrono::duration<double>(*until - start_).count());
    const auto step = std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(kStep));
    // The clock jumps to whichever is later: the time asked for, or one step past now. For
    // example, at 0.5 s a wait until 0.8 s moves it to 0.8 s, while a wait until 0.3 s, already
    // past, moves it to 0.501 s.
    offset_ = std::max((now() + step - start_).count(), (*until - start_).count());
}

double process_cpu_seconds() {
    timespec time{};
    // CLOCK_PROCESS_CPUTIME_ID counts the CPU time of every thread in the process, so rendering
    // threads count as busy too.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

bool wait_until_idle(const std::atomic<std::uint64_t>& frames, std::uint64_t settled_frames, double quiet,
                     double limit) {
    constexpr auto step = std::chrono::milliseconds(20);
    const auto give_up = Clock::now() + std::chrono::duration<double>(limit);
    const auto quiet_span = std::chrono::duration<double>(quiet);
    // Baselines for the first 20 ms sample; the quiet span is measured from since.
    std::uint64_t seen = frames;
    double cpu = process_cpu_seconds();
    auto since = Clock::now();
    while (Clock::now() < give_up) {
        std::this_thread::sleep_for(step);
        const std::uint64_t now_seen = frames;
        const double now_cpu = process_cpu_seconds();
        // Busy: a new frame, or more than a fifth of a CPU spent since the last look.
        const bool busy = now_seen != seen || now_seen < settled_frames || now_cpu - cpu > 0.2 * 0.020;
        seen = now_seen;
        cpu = now_cpu;
        // Any busy sample restarts the quiet span, so true means quiet seconds in a row, not in
        // total.
        if (busy) {
            since = Clock::now();
        } else if (Clock::now() - since >= quiet_span) {
            return true;
        }
    }
    // The limit passed without a quiet span long enough.
    return false;
}

void begin_full_window() {
    // Position and size are set every frame, so the window always covers the display, and
    // NoSavedSettings keeps none of it between runs.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
}

}  // namespace tamsel::window::testing
