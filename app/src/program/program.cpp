#include "program/program.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "jobs/operations.h"
#include "shell/desktop/desktop.h"
#include "shell/handoff.h"
#include "thread_start.h"
#include "ui/shaped_text.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "updater/updater.h"
#include "view/job_list.h"

namespace tamsel {

namespace {

window::CursorShape cursor_for(ui::PointerShape shape) {
    switch (shape) {
        case ui::PointerShape::Default: return window::CursorShape::Default;
        case ui::PointerShape::PointingHand: return window::CursorShape::PointingHand;
        case ui::PointerShape::Text: return window::CursorShape::Text;
        case ui::PointerShape::Grab: return window::CursorShape::Grab;
        case ui::PointerShape::Grabbing: return window::CursorShape::Grabbing;
    }
    return window::CursorShape::Default;
}

}  // namespace

AppWindow::~AppWindow() {
    // Off the accessibility bus first: nothing answers it from here on.
    windowed_.accessibility.reset();
    App& app = *windowed_.app;
    app.ui.main_window = nullptr;
    cancel_copies_and_wait(*app.queue, kCloseWait, now_);
    stop_workers(*app.queue);
    // A new version still starting is kept or rolled back before this one
    // ends: the rollback needs this process.
    if (app.updater.shared) wait_for_update_install(*app.updater.shared, update_start_bound + kCloseWait);
    // A reading of the dark mode under way is cancelled and its thread joined.
    windowed_.dark_mode.reset();
    // So is a notice on its way to the desktop; clicks on the notifications
    // shown are no longer heard.
    windowed_.notifier.reset();
    windowed_.automation.reset();
    // Dropping the App drops the trim sheet's queues, which ends its preview
    // thread, and the worker channel's receiving end.
    windowed_.app.reset();
    // Every thread that reads video ends before the process does, so that
    // none is decoding while the media library's state is torn down.
    const auto deadline = now_() + kCloseWait;
    // Woken as each thread ends; the clock is read again at least every 20 ms.
    while (!wait_for_counted_threads(std::chrono::milliseconds(20)) && now_() < deadline) {
    }
}

void AppWindow::build_fonts(ImFontAtlas& atlas, float pixels_per_point) { ui::build_font_atlas(atlas, pixels_per_point); }

void AppWindow::raw_input_hook(window::WindowContext& /*context*/, window::FrameInput& input) {
    tamsel::raw_input_hook(windowed_, input);
}

void AppWindow::frame_logic(window::WindowContext& context) {
    tamsel::frame_logic(windowed_, context);
    // Asked to stop from outside (the session ends, `kill`): closed as the
    // window's close button closes it.
    if (stop_signal() != 0) context.close();
}

bool AppWindow::between_frames(window::WindowContext& context) {
    App& app = *windowed_.app;
    const bool changed = hear_workers(windowed_, context);
    if (stop_signal() != 0) context.close();
    update_dock_progress(app.dock, app.dock_progress, app.queue->jobs);
    return changed || progress_shown(app.queue->jobs, std::chrono::steady_clock::now()) != progress_drawn_;
}

void AppWindow::frame_ui(window::WindowContext& context) {
    progress_drawn_ = progress_shown(windowed_.app->queue->jobs, std::chrono::steady_clock::now());
    tamsel::frame_ui(*windowed_.app, context);
    ui::order_layers();
    if (const std::optional<double> after = ui::take_repaint_request()) {
        if (*after <= 0) {
            context.request_repaint();
        } else {
            context.request_repaint_after(*after);
        }
    }
    const ui::PointerShape pointer = ui::take_pointer_shape();
    if (pointer != ui::PointerShape::Default) context.set_cursor(cursor_for(pointer));
    if (ui::fonts_need_rebuild()) context.rebuild_fonts();
    publish_accessible(context);
    // A text waited for characters or glyphs the next bake brings: this
    // frame is not shown, the next one (drawn at once) is.
    if (ui::take_text_waited()) context.hide_unsettled_frame();
}

void AppWindow::publish_accessible(window::WindowContext& context) {
    for (const window::InputEvent& event : context.input().events) {
        if (event.kind == window::InputEvent::Kind::Focus) windowed_.window_active = event.down;
    }
    if (!windowed_.accessibility) return;
    a11y::WindowPlace place;
    place.inner_pixels = [&context] { return context.inner_position_pixels(); };
    place.pixels_per_point = context.pixels_per_point();
    place.active = windowed_.window_active;
    windowed_.accessibility->publish(ui::take_accessible_frame(), place, context.time());
}

window::WindowOptions main_window_options() {
    window::WindowOptions options;
    options.app_name = "Tamsel";
    options.title = "Tamsel";
    options.inner_size = {880, 760};
    options.min_inner_size = {640, 560};
    options.drag_and_drop = true;
    return options;
}

bool waited_for_at_close(const Job& job) {
    return job.state() == JobState::Encoding || (job.state() == JobState::Done && job.copy_poster_coming);
}

void cancel_copies_and_wait(Queue& queue, std::chrono::milliseconds wait, const SteadyNow& now) {
    cancel_all_jobs(queue);
    const auto deadline = now() + wait;
    // Copies still running, and posters still being read from finished ones:
    // no worker should be decoding while the process ends.
    auto working = [&queue] {
        return std::any_of(queue.jobs.begin(), queue.jobs.end(), waited_for_at_close);
    };
    while (working() && now() < deadline) {
        handle_worker_messages(queue);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int run_windowed_program(const CommandLine& line) {
    finish_previous_update(line.options);
    const bool automation = std::getenv("TAMSEL_AUTOMATION") != nullptr;
    const bool updated = std::any_of(line.options.begin(), line.options.end(),
                                     [](const std::string& argument) { return argument.starts_with("--updated="); });
    // Claimed before the window, which takes a while to come up: a start at
    // the same moment then waits for this one's socket instead of opening a
    // second window.
    std::optional<HandOffClaim> claim;
    if (!automation && !updated) {
        if (const std::optional<std::filesystem::path> folder = hand_off_folder()) {
            StartDecision decision = claim_or_hand_off(line.paths, {.folder = *folder});
            if (decision.role == StartRole::handed_over) return 0;
            claim = std::move(decision.claim);
        }
    }
    const Result<void> ran = window::run_window(main_window_options(), [&line, &claim](window::WindowContext& context) {
        // From here on a stop signal wakes the window, whose next frame closes it.
        on_stop_signal([repaint = context.repaint_fn()] {
            if (repaint) repaint();
        });
        return std::make_unique<AppWindow>(new_app(context, line.paths, std::exchange(claim, std::nullopt)));
    });
    if (!ran) {
        std::fprintf(stderr, "Tamsel couldn't start: %s\n", ran.error().c_str());
        return 1;
    }
    // A file copied to the clipboard stays there once we are gone.
    hand_clipboard_to_manager(std::chrono::seconds(2));
    if (counted_threads_running() > 0) {
        // A thread still reads video after the close's wait (a file on a
        // stalled network share): the process ends without tearing down the
        // statics that thread still uses.
        std::fflush(nullptr);
        end_as_signalled();
        std::_Exit(0);
    }
    return 0;
}

}  // namespace tamsel
