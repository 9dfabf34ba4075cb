#pragma once
// The windowed program: the hand-over to an instance that already runs, the
// window with the App in it, and what is left to do when it closes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "console/entry.h"
#include "program/frame.h"
#include "console/stop_signals.h"
#include "steady_now.h"
#include "window/window.h"

namespace tamsel {

// The window's side of the App: the window calls these once a frame and the
// App's steps run in them; the toolkit's requests (repaints, the pointer's
// shape, new fonts) go to the window after each frame. Its end is the
// program's close: copies are cancelled, the other workers stopped, the
// dark-mode reader stopped, the App dropped, and the threads that read video
// waited for (kCloseWait each, on `now`: the steady clock in the program, a
// clock of their own in tests, so that a busy machine doesn't run it out).
class AppWindow : public window::WindowApp {
public:
    explicit AppWindow(WindowedApp windowed, SteadyNow now = std::chrono::steady_clock::now)
        : windowed_(std::move(windowed)), now_(std::move(now)) {}
    ~AppWindow() override;

    void build_fonts(ImFontAtlas& atlas, float pixels_per_point) override;
    void raw_input_hook(window::WindowContext& context, window::FrameInput& input) override;
    void frame_logic(window::WindowContext& context) override;
    void frame_ui(window::WindowContext& context) override;
    // A worker's message, or anything while the window is hidden: heard
    // without a frame; one is asked for only when what is shown changed (the
    // progress as its text shows it, a card's state, a toast, …). A stop
    // signal closes the window from here too, drawn or not.
    bool between_frames(window::WindowContext& context) override;

    App& app() { return *windowed_.app; }
    WindowedApp& windowed() { return windowed_; }

private:
    // What the frame drew, to the accessibility bus (when there is one).
    void publish_accessible(window::WindowContext& context);

    WindowedApp windowed_;
    SteadyNow now_;
    std::string progress_drawn_;  // progress_shown as the last frame drew it
};

// The window's options: "Tamsel", 880 × 760 points, at least 640 × 560,
// files may be dropped on it.
window::WindowOptions main_window_options();

// Whether closing the window waits for this job: its copy is being made, or
// the poster of its finished copy is still being read.
bool waited_for_at_close(const Job& job);

// Stops the copies still being made and waits up to `wait` on `now` for their
// workers to clean up, so that no temporary file is left behind, and for the
// posters of finished copies to be read.
void cancel_copies_and_wait(Queue& queue, std::chrono::milliseconds wait,
                            const SteadyNow& now = std::chrono::steady_clock::now);

// The program without a console mode: hands the paths to a running instance
// or opens the window. Gives the exit code.
int run_windowed_program(const CommandLine& line);

}  // namespace tamsel
