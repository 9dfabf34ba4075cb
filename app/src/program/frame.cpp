// The App's steps of one frame: what happened since the last frame reaches
// the App (frame_logic), then the window is brought in step and drawn
// (frame_ui).

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "automation/automation.h"
#include "automation/log.h"
#include "numbers.h"
#include "program_log.h"
#include "program/frame.h"
#include "shell/desktop/desktop.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "view/job_list.h"

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void start_dark_mode_reader(WindowedApp& windowed, const RepaintFn& repaint) {
    if (windowed.dark_mode) return;
    // The reader's first reading is taken as it starts; a refused start is
    // tried again 2 s later.
    if (Result<DarkModeReader> reader = DarkModeReader::start(repaint)) windowed.dark_mode.emplace(std::move(*reader));
}

void add_dropped_files(App& app, const std::vector<window::DroppedFile>& dropped) {
    if (dropped.empty()) return;
    // File names are compared as they are written: on Linux two names that
    // differ only in case are two files.
    std::set<std::string> copies;
    for (const Job& job : app.queue->jobs) {
        if (job.outcome) copies.insert(job.outcome->path.native());
    }
    std::vector<std::filesystem::path> kept;
    for (const window::DroppedFile& file : dropped) {
        if (file.path.empty()) continue;
        if (!copies.contains(file.path.native())) kept.push_back(file.path);
    }
    queue_paths(*app.queue, std::move(kept));
}

void raw_input_hook(WindowedApp& windowed, window::FrameInput& input) {
    // Synthetic input comes only from an automation script's runner.
    if (windowed.automation) deliver_automation_input(*windowed.automation, input);
}

bool hear_workers(WindowedApp& windowed, window::WindowContext& context) {
    App& app = *windowed.app;
    Queue& queue = *app.queue;
    const std::size_t toasts_before = app.toasts.size();
    const bool dark_before = app.system_dark;
    bool changed = false;

    // Worker messages, then the pump.
    const HandledMessages handled = handle_worker_messages(queue);
    if (automation_active()) {
        for (const std::uint64_t id : handled.done) {
            const auto job = std::find_if(queue.jobs.begin(), queue.jobs.end(),
                                          [id](const Job& j) { return j.id == id; });
            if (job != queue.jobs.end() && job->outcome) automation_log(encoded_line(job->input, *job->outcome));
        }
    }
    pump_queue(queue, handled);
    changed = changed || handled.shown_change;
    changed = tell_copy_ends(windowed, context, handled) || changed;

    // Paths handed over by a second start.
    std::vector<std::filesystem::path> forwarded;
    bool raise = false;
    while (std::optional<HandOff> hand_off = app.forwarded_paths.try_recv()) {
        raise = raise || hand_off->raise;
        // One line however many paths came, so that the log keeps its size.
        if (const std::size_t count = hand_off->paths.size(); count > 0) {
            write_log(fmt::format("Another start handed over {} {}, the first {}.", count,
                                  count == 1 ? "path" : "paths", log_quoted(hand_off->paths.front())));
        }
        forwarded.insert(forwarded.end(), hand_off->paths.begin(), hand_off->paths.end());
    }
    queue_paths(queue, forwarded);
    if (raise || !forwarded.empty()) {
        context.restore();
        context.focus();
        changed = true;
    }

    // No HEVC encoder after all: Smaller falls back to H.264.
    if (app.hevc_encoder && app.hevc_encoder->load() == HevcEncoder::Missing &&
        queue.destination.kind == Destination::Kind::Smaller && queue.destination.codec == Codec::Hevc) {
        set_destination(queue, app.prefs, *app.hevc_encoder, Destination::smaller(Codec::H264));
        changed = true;
    }

    // The updater: the last check's time, automatic checks, a ready update.
    if (app.updater.shared) {
        const UpdateFrameResult update = update_frame_step(app.updater, automatic_update_checks(app.prefs),
                                                           app.prefs.last_update_check, app.announced_version);
        if (update.prefs_changed) save_settings(*app.queue, app.prefs);
        if (update.wake_at) {
            context.request_repaint_after(std::chrono::duration<double>(*update.wake_at - Clock::now()).count());
        }
        if (update.toast) {
            Toast toast = info_toast(update.toast->id, update.toast->title, update.toast->body);
            toast.icon = ui::IconKind::Download;
            push_toast(app.toasts, std::move(toast));
        }
        if (update.failure) {
            push_toast(app.toasts, error_toast(update.failure->id, update.failure->title, update.failure->body));
        }
        if (update.quit) app.quit_after_update = true;
    }

    // Toasts the queue asked for.
    for (ToastRequest& request : std::exchange(queue.toast_requests, {})) {
        push_toast(app.toasts, request.is_error
                                   ? error_toast(std::move(request.id), std::move(request.title), std::move(request.body))
                                   : info_toast(std::move(request.id), std::move(request.title), std::move(request.body)));
    }

    // The desktop's dark mode: the reader hears each change from the desktop
    // portal (without one, it reads it every 2 s) and asks for a frame only
    // when it changed, so an idle window draws nothing.
    if (windowed.dark_mode) {
        if (const std::optional<bool> dark = windowed.dark_mode->take_reading()) app.system_dark = *dark;
    }
    // A frame every 2 s only for what is tried again: a reader whose thread
    // was refused, a hand-over server that waits for the old version's socket.
    if (const bool hand_off_waits = app.hand_off_after_update && !app.hand_off_server;
        !windowed.dark_mode || hand_off_waits) {
        const Clock::time_point now = Clock::now();
        if (!app.last_dark_mode_read || now - *app.last_dark_mode_read >= std::chrono::seconds(2)) {
            app.last_dark_mode_read = now;
            if (hand_off_waits) start_hand_off_server(app, context.repaint_fn());
            if (!windowed.dark_mode) start_dark_mode_reader(windowed, context.repaint_fn());
        }
        // Asked for again in every frame: the window keeps only the earliest
        // timed repaint, so a frame that another one brought first would
        // otherwise drop the next try for good.
        const Clock::time_point next_try = *app.last_dark_mode_read + std::chrono::seconds(2);
        context.request_repaint_after(std::chrono::duration<double>(next_try - now).count());
    }

    if (app.quit_after_update) {
        context.close();
        changed = true;
    }
    return changed || app.toasts.size() != toasts_before || app.system_dark != dark_before;
}

void frame_logic(WindowedApp& windowed, window::WindowContext& context) {
    App& app = *windowed.app;
    Queue& queue = *app.queue;
    // Back in the window: the copies that ended meanwhile are on its cards.
    for (const window::InputEvent& event : context.input().events) {
        if (event.kind == window::InputEvent::Kind::Focus && event.down) app.copy_notices.window_active();
    }
    hear_workers(windowed, context);
    // This window has been shown (the first frame is on the screen): a
    // version that an update started tells the one that started it.
    if (context.shown_frames() >= 1) mark_update_started(AfterMark::OnThread);

    // Theme and scale.
    if (const bool dark = dark_decision(app); ui::current_style().dark != dark) {
        ui::set_dark_theme(dark);
        context.request_repaint();
    }
    if (app.scale_override) {
        if (app.applied_scale != app.scale_override) {
            context.set_pixels_per_point(app.scale_override);
            app.applied_scale = app.scale_override;
        }
    } else {
        app.applied_scale.reset();
    }

    add_dropped_files(app, context.input().dropped_files);
    // A drop or hand-over of thousands of paths is added over a few frames,
    // so that the window keeps answering meanwhile; a finished one's toast
    // is shown in the next frame.
    if (add_waiting_paths(queue, std::chrono::milliseconds(30)) || !queue.toast_requests.empty()) {
        context.request_repaint();
    }
    if (windowed.automation) {
        WindowCommands window(context);
        automation_step(*windowed.automation, app, window);
    }
}

// [SECTION] Copies that end while the window is in the background

bool tell_copy_ends(WindowedApp& windowed, window::WindowContext& context, const HandledMessages& handled) {
    App& app = *windowed.app;
    const Clock::time_point now = context.now();
    if (!handled.done.empty() || !handled.failed.empty()) {
        if (context.is_focused() && !context.is_minimised()) {
            app.copy_notices.window_active();
        } else {
            for (const std::vector<std::uint64_t>* ids : {&handled.done, &handled.failed}) {
                for (const std::uint64_t id : *ids) {
                    const auto job = std::find_if(app.queue->jobs.begin(), app.queue->jobs.end(),
                                                  [id](const Job& j) { return j.id == id; });
                    if (job != app.queue->jobs.end()) app.copy_notices.copy_ended(copy_end_of(*job), now);
                }
            }
            context.request_attention();
        }
    }
    if (std::optional<Notice> notice = app.copy_notices.take_due(now)) {
        if (!windowed.notifier) {
            // Its clicks wake the window: a raise draws, a card's button needs no frame.
            if (Result<Notifier> started = Notifier::start(context.wake_fn(), windowed.notices_route)) {
                windowed.notifier.emplace(std::move(*started));
            } else {
                std::fprintf(stderr, "Tamsel: no notifications thread (%s); a copy's end is not announced.\n",
                             started.error().c_str());
            }
        }
        if (windowed.notifier) windowed.notifier->notify(std::move(*notice));
    }
    if (const std::optional<Clock::time_point> due = app.copy_notices.due_at()) {
        context.request_repaint_after(std::chrono::duration<double>(*due - now).count());
    }

    bool raised = false;
    while (std::optional<InvokedAction> invoked = windowed.notifier ? windowed.notifier->take_invoked()
                                                                    : std::nullopt) {
        switch (invoked->action) {
            case NoticeAction::Raise:
                // As a second start's hand-over raises it.
                context.restore();
                context.focus();
                raised = true;
                break;
            case NoticeAction::ShowInFolder:
                run_card_actions(app, {CardAction::for_copy(CardAction::Kind::ShowInFolder, invoked->copy)});
                break;
            case NoticeAction::Play:
                run_card_actions(app, {CardAction::for_copy(CardAction::Kind::PlayCopy, invoked->copy)});
                break;
        }
    }
    return raised;
}

// [SECTION] Dock progress

namespace {

// The mean progress of the Waiting and Encoding jobs; none without any.
std::optional<double> busy_fraction(const std::vector<Job>& jobs) {
    double sum = 0;
    std::size_t busy = 0;
    for (const Job& job : jobs) {
        if (!is_busy(job.state())) continue;
        sum += job.progress;
        ++busy;
    }
    if (busy == 0) return std::nullopt;
    const double mean = sum / static_cast<double>(busy);
    return std::isnan(mean) ? 0.0 : mean;
}

DockProgress progress_state(const std::optional<double>& fraction) {
    if (!fraction) return DockProgress::idle();
    return DockProgress::busy(round_to<std::int32_t>(1000.0 * *fraction));
}

}  // namespace

void update_dock_progress(Dock& dock, DockProgress& last, const std::vector<Job>& jobs) {
    const std::optional<double> mean = busy_fraction(jobs);
    const DockProgress state = progress_state(mean);
    if (state == last) return;
    last = state;
    if (!dock.sink) return;
    const bool shown = dock.shown.value_or(false);
    if (mean) {
        const double fraction = std::clamp(*mean, 0.0, 1.0);
        const bool reached_end = fraction >= 1.0 && dock.last_shown_fraction < 1.0;
        if (shown && std::abs(fraction - dock.last_shown_fraction) < 0.005 && !reached_end) return;
        if (dock.sink(fraction)) {
            dock.shown = true;
            dock.last_shown_fraction = fraction;
        }
    } else if (shown && dock.sink(std::nullopt)) {
        dock.shown = false;
        dock.last_shown_fraction = 0;
    }
}

// [SECTION] The frame's drawing

void frame_ui(App& app, window::WindowContext& context) {
    app.ui.main_window = &context;
    // Posters are read at the size a card draws them at this scale.
    const float scale = context.pixels_per_point();
    set_poster_box({static_cast<std::uint32_t>(std::ceil(kCardPosterWidth * scale)),
                    static_cast<std::uint32_t>(std::ceil(kCardPosterHeight * scale))});
    const bool dark = dark_decision(app);
    if (app.last_title_bar_dark != dark) {
        context.set_dark_title_bar(dark);
        app.last_title_bar_dark = dark;
    }
    update_dock_progress(app.dock, app.dock_progress, app.queue->jobs);
    show_ui(app, context);
}

}  // namespace tamsel
