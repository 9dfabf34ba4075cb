#pragma once
// The one application object, its view state and the operations the panels
// share (the frame's steps that run it are in program/frame.h). The window
// owns the App, and beside it what belongs to the layers above this one (the
// automation's runner, the dark-mode reader: WindowedApp in program/frame.h);
// only the UI thread touches it. Worker, hand-off, capability and update
// threads reach it through channels, shared atomics and repaint requests,
// never directly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel.h"
#include "jobs/queue.h"
#include "jobs/settings.h"
#include "state/copy_notices.h"
#include "shell/handoff.h"
#include "state/poster_textures.h"
#include "state/toasts.h"
#include "state/trim_editor.h"
#include "updater/updater.h"
#include "window/window.h"

namespace tamsel {

enum class AppearanceOverride : std::uint8_t { None, Light, Dark };

// What is known about the user's own app-menu entry (the one the settings'
// switch writes), so the window asks the file system only when it first
// needs to know and again when the Settings button opens the sheet.
enum class AppMenuEntryState : std::uint8_t { Unknown, Absent, Present };

enum class SettingsTab : std::uint8_t { General, Limits, Updates };
enum class HelpTopic : std::uint8_t { HowItWorks, Destinations, Formats, Privacy };

// The window's open modal sheet.
struct Sheet {
    enum class Kind : std::uint8_t { None, Trim, Settings, Help };
    Kind kind = Kind::None;
    std::uint64_t job = 0;  // Trim
    SettingsTab tab = SettingsTab::General;
    HelpTopic topic = HelpTopic::HowItWorks;

    static Sheet none() { return {}; }
    static Sheet trim(std::uint64_t job) { return {Kind::Trim, job, SettingsTab::General, HelpTopic::HowItWorks}; }
    static Sheet settings(SettingsTab tab) { return {Kind::Settings, 0, tab, HelpTopic::HowItWorks}; }
    static Sheet help(HelpTopic topic) { return {Kind::Help, 0, SettingsTab::General, topic}; }

    // "None", "Trim(3)", "Settings(General)", "Help(Privacy)".
    std::string text() const;
    bool operator==(const Sheet&) const = default;
};

// View state kept between frames.
// What the job list keeps from frame to frame: the height each card had
// when it was last drawn (cards out of view are not drawn: they keep their
// place), or, for one never drawn, the height it was taken to have when it
// came; the height of the card measured last; and the card that last had
// the keyboard (drawn wherever it is, so that Tab goes on from it).
struct JobListMemory {
    std::unordered_map<std::uint64_t, float> card_heights;
    float last_measured = 110;
    std::optional<std::uint64_t> keyboard_card;
};

struct UiState {
    // The open trim sheet's; resetting it ends its reader thread.
    std::unique_ptr<TrimEditor> trim_editor;
    std::string custom_size_text;
    std::optional<std::string> custom_size_error;
    AppMenuEntryState app_menu_entry = AppMenuEntryState::Unknown;
    // Whether the package's entry was there when app_menu_entry was read.
    bool app_menu_from_package = false;
    PosterTextures poster_textures;
    JobListMemory job_list;
    // Since when the toasts wait behind an open sheet; none while none is open.
    std::optional<std::chrono::steady_clock::time_point> toasts_held_since;
    // The window while a frame is built (what dialogs belong to), else none.
    window::WindowContext* main_window = nullptr;
};

// The start values, with the size field showing `custom_megabytes`.
UiState new_ui_state(double custom_megabytes);

// Reads the app-menu entries, the user's own and the package's, into the
// state (a few looks at the file system).
void read_app_menu_state(UiState& ui);

// True when Tamsel is in the app menu, so that the file manager offers "Open
// with › Tamsel": its own entry or the package's is there. Reads the entries
// when they are not yet read.
bool app_menu_has_tamsel(UiState& ui);

// The custom-size text for a setting: values outside 1–4000 (or not numbers)
// read 25; whole numbers have no decimals, others one.
std::string custom_size_start_text(double custom_megabytes);

// What the dock's progress showed last frame: unset, idle, or busy with
// the mean progress of the busy jobs in thousandths.
struct DockProgress {
    enum class Kind : std::uint8_t { Unset, Idle, Busy };
    Kind kind = Kind::Unset;
    std::int32_t per_mille = 0;
    static DockProgress idle() { return {Kind::Idle, 0}; }
    static DockProgress busy(std::int32_t per_mille) { return {Kind::Busy, per_mille}; }
    bool operator==(const DockProgress&) const = default;
};

// Shows (a fraction from 0 to 1) or hides (none) the progress on the
// program's dock entry; false when that failed.
using DockProgressSink = std::function<bool(std::optional<double> fraction)>;

// The link to the dock entry and what it shows now.
struct Dock {
    DockProgressSink sink;  // none: there is no dock to show progress on
    std::optional<bool> shown;
    double last_shown_fraction = 0;
};

struct App {
    explicit App(std::pair<Sender<HandOff>, Receiver<HandOff>> forwarded = make_channel<HandOff>())
        : forwarded_paths(std::move(forwarded.second)), forwarded_paths_sink(std::move(forwarded.first)) {}

    Prefs prefs;
    std::unique_ptr<Queue> queue;
    Receiver<HandOff> forwarded_paths;
    Sender<HandOff> forwarded_paths_sink;  // what the hand-over server posts to
    Dock dock;
    DockProgress dock_progress;
    UiState ui;
    std::vector<Toast> toasts;
    // Copies that ended while the window was in the background, and what
    // the desktop is to be told of them.
    CopyNotices copy_notices;
    std::optional<std::string> announced_version;
    std::optional<float> scale_override;
    std::optional<float> applied_scale;
    Updater updater;
    std::optional<std::chrono::steady_clock::time_point> last_dark_mode_read;
    Sheet sheet;
    std::shared_ptr<HevcEncoderState> hevc_encoder;
    bool system_dark = false;
    bool quit_after_update = false;
    AppearanceOverride appearance_override = AppearanceOverride::None;
    std::optional<bool> last_title_bar_dark;

    // Not part of the state the frames read: the hand-over server while it
    // serves.
    std::optional<HandOffServer> hand_off_server;
    // Started by an update while the old version still held the server: the
    // frames try again every 2 s until it is this window's.
    bool hand_off_after_update = false;
};

// An App with the defaults and an empty queue, and no window, threads or
// files behind it: what tests of single steps start from.
std::unique_ptr<App> bare_app(RepaintFn repaint = {});

// The queue's and the setting's output folder; saves the settings. A folder
// whose name is not UTF-8 cannot be stored and is refused (false).
bool set_output_folder(App& app, const std::optional<std::filesystem::path>& folder);

// The X window that dialogs belong to, while a frame is built.
std::optional<std::uint64_t> main_window_id(const App& app);

// Runs a file dialog owned by the window, which keeps answering the desktop
// while the frame waits for it (a window asked to close closes the dialog).
// Gives the chosen paths, none when the user cancelled; when no dialog could
// be shown, a toast says so and nothing is chosen.
std::vector<std::filesystem::path> open_dialog(App& app, std::string_view title, bool pick_folder);

// Asks for videos in the file dialog and adds the chosen ones to the list.
// The frame waits for the dialog; the window keeps answering meanwhile.
void choose_videos(App& app);

// Asks for the folder of the copies in the file dialog and keeps the chosen
// one; a folder whose name can't be kept says so in a toast.
void choose_output_folder(App& app);

// Whether the window is dark: the override, else the appearance setting, with
// System following the desktop.
bool dark_decision(const App& app);

// The version of a staged update that is ready to install, if any, and the
// action of the "Restart to update" button (both belong to the updater).
std::optional<std::string> ready_update_version(const App& app);
void restart_to_update(App& app);

// Whether the window asks the user about automatic update checks: they
// haven't answered yet, the program updates itself (not a package's), and
// no script drives the window (its settings are its own, and automatic
// checks are off under it anyway).
bool asks_about_update_checks(const App& app);

// The user's answer, from the question or the Updates tab's switch: turns
// automatic checks on or off, keeps the answer and saves the settings.
// Turned on, the first check comes one start-up delay later.
void set_automatic_update_checks(App& app, bool on);

}  // namespace tamsel
