#pragma once
// The program's side of the App: building it for a new window, and the steps
// each frame runs on it (the per-frame logic, the frame's UI and the main
// view's root). Only the UI thread calls them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/automation.h"
#include "shell/desktop/desktop.h"
#include "shell/desktop/notifications.h"
#include "state/app.h"
#include "window/a11y/accessibility.h"
#include "window/window.h"

namespace tamsel {

// The App of the program's window and what the program keeps beside it: the
// parts whose types belong to the layers above the App's own. Only the UI
// thread touches it; the window's close lets it go (program/program.h).
struct WindowedApp {
    std::unique_ptr<App> app;
    // Present while a script given by TAMSEL_AUTOMATION runs (and after it ended).
    std::unique_ptr<AutomationRunner> automation;
    // The desktop's dark mode, read away from the window's thread every 2 s;
    // none while no thread could be had for it (tried again every 2 s).
    std::optional<DarkModeReader> dark_mode;
    // What tells the desktop of copies that end while the window is in the
    // background, and hears the clicks on its notifications; started with
    // the first notice.
    std::optional<Notifier> notifier;
    // Where it tells them: the portal in a sandbox, else the server.
    NotificationRoute notices_route = tamsel::notification_route();
    // The window on the desktop's accessibility bus, when it has one: what
    // each frame drew, as a screen reader reads it.
    std::unique_ptr<a11y::Accessibility> accessibility;
    // Whether the window has the keyboard, as its focus events tell.
    bool window_active = false;
};

// Brings the dock entry's progress in step with the jobs (busy with the mean
// progress of the Waiting and Encoding jobs, idle without them), touching it
// only when the rounded progress changed by enough to be seen.
void update_dock_progress(Dock& dock, DockProgress& last, const std::vector<Job>& jobs);

// TAMSEL_APPEARANCE and TAMSEL_SCALE as read at start: "light" or "dark"
// exactly; a number from 0.5 to 4. Anything else is no override.
AppearanceOverride appearance_override_from(const char* value);
std::optional<float> scale_override_from(const char* value);

// Builds the App for the new window: settings, the queue with the paths,
// the hand-over server, the capability check, the overrides and the icons;
// beside it the dark-mode reader and, under TAMSEL_AUTOMATION, the script.
// `claim`: the hand-over claim that the start took before the window; without
// it the server claims for itself.
WindowedApp new_app(window::WindowContext& context, const std::vector<std::filesystem::path>& paths,
                    std::optional<HandOffClaim> claim = std::nullopt);

// Starts the hand-over server unless it runs.
void start_hand_off_server(App& app, const RepaintFn& repaint, std::optional<HandOffClaim> claim = std::nullopt);

// The "encoded …" line written for each finished copy under automation.
std::string encoded_line(const std::filesystem::path& input, const ConvertOutcome& outcome);

// Starts the dark-mode reader unless it runs. The window's thread never asks
// the desktop itself: its portal may take seconds to answer, or never answer.
void start_dark_mode_reader(WindowedApp& windowed, const RepaintFn& repaint);

// Queues the files dropped on the window, but for the program's own finished
// copies: a copy dragged out and dropped back adds nothing.
void add_dropped_files(App& app, const std::vector<window::DroppedFile>& dropped);

// Copies that ended while the window was in the background (not focused,
// or minimised): each asks for the window manager's urgency hint and joins
// the notices (state/copy_notices.h); the notice that is due goes to the
// desktop, and a repaint is asked for when the next will be. An end while
// the window is active, or a frame that gains the focus, ends the batch.
// Then the clicks on the notifications: the notification itself raises the
// window as a hand-over does; its buttons do what the card's buttons do.
// Gives whether the window should draw.
bool tell_copy_ends(WindowedApp& windowed, window::WindowContext& context, const HandledMessages& handled);

// What the other threads said since the last frame or wake, heard without
// drawing: worker messages (and the queue's next jobs), the copies that
// ended while the window was in the background and the clicks on their
// notifications, paths a second start handed over, the encoder check, the
// updater, the desktop's dark mode and the toasts the queue asked for. Gives whether anything the window shows
// changed, leaving out how far videos are read and copied: the caller
// compares those as they are shown (progress_shown).
bool hear_workers(WindowedApp& windowed, window::WindowContext& context);

// The steps of each frame, in the order the window calls them. frame_logic
// hears the workers first.
void raw_input_hook(WindowedApp& windowed, window::FrameInput& input);
void frame_logic(WindowedApp& windowed, window::WindowContext& context);
void frame_ui(App& app, window::WindowContext& context);

// The main view: shortcuts, the panels, the drop veil, the open sheet and the
// toasts.
void show_ui(App& app, window::WindowContext& context);

}  // namespace tamsel
