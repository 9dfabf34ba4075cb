#pragma once
// Runs the real main window inside the test process, step by step: each step
// may add input to a frame and then waits, frame after frame, until its
// condition holds (a step still waiting after the hang guard fails the test).
// The App is read and changed directly between frames.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gl_driver.h"
#include "jobs/settings.h"
#include "program/program.h"
#include "test_support.h"
#include "waits.h"

namespace tamsel::testing {

struct Step {
    std::string name;
    // Runs once, before the step's first frame: may add input.
    std::function<void(App&, window::WindowContext&, window::FrameInput&)> act;
    // Checked after every frame from then on; the next step starts once it holds.
    std::function<bool(App&, window::WindowContext&)> done = [](App&, window::WindowContext&) { return true; };
};

class DrivenWindow final : public AppWindow {
public:
    // The close waits the program's own time for the threads it stops, on a
    // clock that stands still while they end however busy the machine: a
    // test checks that they end, not how soon.
    DrivenWindow(WindowedApp windowed, std::deque<Step>& steps)
        : AppWindow(std::move(windowed), held_clock()), steps_(steps) {
        keep_gl_driver_loaded();
    }

    void raw_input_hook(window::WindowContext& context, window::FrameInput& input) override {
        if (!steps_.empty() && !acted_) {
            acted_ = true;
            started_ = std::chrono::steady_clock::now();
            if (steps_.front().act) steps_.front().act(app(), context, input);
        }
        AppWindow::raw_input_hook(context, input);
    }

    void frame_ui(window::WindowContext& context) override {
        AppWindow::frame_ui(context);
        if (steps_.empty()) return context.close();
        Step& step = steps_.front();
        if (acted_ && step.done(app(), context)) {
            steps_.pop_front();
            acted_ = false;
        } else if (acted_ && std::chrono::steady_clock::now() - started_ > kHangGuard) {
            ADD_FAILURE() << "step \"" << step.name << "\" did not finish in " << kHangGuard.count() << " minutes";
            steps_.clear();
        }
        context.request_repaint_after(0.02);
    }

private:
    std::deque<Step>& steps_;
    bool acted_ = false;
    std::chrono::steady_clock::time_point started_;
};

// Runs the window with the paths given at start until every step is done.
inline void run_steps(std::deque<Step> steps, const std::vector<std::filesystem::path>& paths = {}) {
    const Result<void> ran = window::run_window(main_window_options(), [&](window::WindowContext& context) {
        return std::make_unique<DrivenWindow>(new_app(context, paths), steps);
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(steps.empty()) << steps.size() << " steps left";
}

// Each test gets folders of its own for settings, caches, the hand-over
// socket and home, so that tests running side by side never meet.
class MainWindowTest : public ::testing::Test {
protected:
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().native()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "config").native()};
    ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").native()};
    ScopedEnv runtime_{"XDG_RUNTIME_DIR", make_folder("runtime").native()};
    ScopedEnv cache_{"TAMSEL_CACHE_DIR", (home_ / "cache").native()};
    ScopedEnv state_{"XDG_STATE_HOME", (home_ / "state").native()};
    ScopedEnv appearance_{"TAMSEL_APPEARANCE", std::nullopt};
    ScopedEnv scale_{"TAMSEL_SCALE", std::nullopt};
    ScopedEnv automation_{"TAMSEL_AUTOMATION", std::nullopt};
    ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
    ScopedEnv update_delay_{"TAMSEL_UPDATE_DELAY", "100000"};  // no automatic check during a test
    // Settings of a user who has answered the question about automatic
    // update checks with yes, so that the window starts as it did before it
    // asked; the question's own tests remove them.
    bool answered_ = save_prefs(answered_prefs()).ok();

    static Prefs answered_prefs() {
        Prefs prefs = default_prefs();
        prefs.check_updates = true;
        prefs.update_question_answered = true;
        return prefs;
    }

    std::filesystem::path make_folder(const std::string& name) {
        std::filesystem::create_directories(home_ / name);
        std::filesystem::permissions(home_ / name, std::filesystem::perms::owner_all);
        return home_ / name;
    }
};

// Pointer events for a click at `point`; the window spreads them over frames.
inline void click_at(window::FrameInput& input, ImVec2 point) {
    input.events.push_back(window::InputEvent::pointer_moved(point));
    input.events.push_back(window::InputEvent::button_change(window::PointerButton::Left, true));
    input.events.push_back(window::InputEvent::button_change(window::PointerButton::Left, false));
}

inline void press_key(window::FrameInput& input, window::Key key, window::Modifiers modifiers = {}) {
    input.events.push_back(window::InputEvent::key_change(key, true, modifiers));
    input.events.push_back(window::InputEvent::key_change(key, false, modifiers));
}

}  // namespace tamsel::testing
