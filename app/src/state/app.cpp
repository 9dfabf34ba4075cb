// The App's view state and the small operations the panels share.

#include "state/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "shell/desktop/desktop.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;

std::string custom_size_start_text(double custom_megabytes) {
    const double size = custom_megabytes >= 1 && custom_megabytes <= 4000 ? custom_megabytes : 25;
    if (size == std::floor(size)) return fmt::format("{}", static_cast<long long>(size));
    return fmt::format("{:.1f}", size);
}

UiState new_ui_state(double custom_megabytes) {
    UiState state;
    state.custom_size_text = custom_size_start_text(custom_megabytes);
    return state;
}

// Leaves the state Present or Absent, never Unknown, so app_menu_has_tamsel looks at the file
// system again only after something resets it.
void read_app_menu_state(UiState& ui) {
    const AppMenuEntries entries = read_app_menu_entries();
    ui.app_menu_entry = entries.own ? AppMenuEntryState::Present : AppMenuEntryState::Absent;
    ui.app_menu_from_package = entries.package;
}

// Only the first call while the state is Unknown reads the entries. The package's entry alone also
// makes the answer true.
bool app_menu_has_tamsel(UiState& ui) {
    if (ui.app_menu_entry == AppMenuEntryState::Unknown) read_app_menu_state(ui);
    return ui.app_menu_entry == AppMenuEntryState::Present || ui.app_menu_from_package;
}

// The prefs come before the UI state because the size field's start text is built from
// prefs.custom_megabytes.
std::unique_ptr<App> bare_app(RepaintFn repaint) {
    auto app = std::make_unique<App>();
    app->prefs = default_prefs();
    app->queue = new_queue(std::move(repaint));
    app->ui = new_ui_state(app->prefs.custom_megabytes);
    app->hevc_encoder = std::make_shared<HevcEncoderState>(HevcEncoder::Unknown);
    return app;
}

std::optional<std::string> ready_update_version(const App& app) {
    if (!app.updater.shared) return std::nullopt;
    const UpdateStatus status = update_status(app.updater);
    if (status.kind != UpdateStatus::Kind::Ready) return std::nullopt;
    return status.version;
}

// Nothing is asked of the updater once the program is to quit after an update. Whether any job is
// busy goes to the updater, and whatever it reports back is shown as an error toast.
void restart_to_update(App& app) {
    if (app.quit_after_update) return;
    const bool busy = std::any_of(app.queue->jobs.begin(), app.queue->jobs.end(),
                                  [](const Job& job) { return is_busy(job.state()); });
    restart_to_update(busy, app.updater, [&app](ToastRequest request) {
        push_toast(app.toasts, error_toast(std::move(request.id), std::move(request.title), std::move(request.body)));
    });
}

// Setting TAMSEL_AUTOMATION to any value, even an empty one, keeps the question away.
bool asks_about_update_checks(const App& app) {
    return !app.prefs.update_question_answered && app.updater.shared && app.updater.self_update &&
           std::getenv("TAMSEL_AUTOMATION") == nullptr;
}

// The answer counts as given even when it is no, so the question is not asked again. Only an on
// answer schedules a check, timed from now.
void set_automatic_update_checks(App& app, bool on) {
    app.prefs.check_updates = on;
    app.prefs.update_question_answered = true;
    if (on) schedule_first_check(app.updater, std::chrono::steady_clock::now());
    save_settings(*app.queue, app.prefs);
}

// A name that is not UTF-8 is refused before anything changes, so the queue and the prefs always
// agree. None clears both.
bool set_output_folder(App& app, const std::optional<fs::path>& folder) {
    if (folder && !is_valid_utf8(folder->native())) return false;
    app.queue->output_folder = folder;
    app.prefs.output_folder = folder;
    save_settings(*app.queue, app.prefs);
    return true;
}

// The override wins over the setting, and the setting over the desktop. With no override and
// System, a dark desktop gives true.
bool dark_decision(const App& app) {
    switch (app.appearance_override) {
        case AppearanceOverride::Dark: return true;
        case AppearanceOverride::Light: return false;
        case AppearanceOverride::None: break;
    }
    switch (app.prefs.appearance) {
        case Appearance::Dark: return true;
        case Appearance::Light: return false;
        case Appearance::System: break;
    }
    return app.system_dark;
}

std::optional<std::uint64_t> main_window_id(const App& app) {
    if (app.ui.main_window == nullptr) return std::nullopt;
    return app.ui.main_window->x_window();
}

// The dialog is told to go on answering while there is no window, or while the window keeps
// answering. A failure pushes a toast and gives an empty list, as a cancel does.
std::vector<fs::path> open_dialog(App& app, std::string_view title, bool pick_folder) {
    window::WindowContext* window = app.ui.main_window;
    Result<std::vector<fs::path>> chosen = file_open_dialog(main_window_id(app), title, pick_folder, [window] {
        return window == nullptr || window->keep_answering();
    });
    if (chosen) return std::move(chosen.value());
    push_toast(app.toasts, error_toast("file-dialog", "Couldn’t open a file dialog", chosen.error()));
    return {};
}

// An empty choice still goes to queue_paths. A repaint is asked for only while a window exists.
void choose_videos(App& app) {
    const std::vector<fs::path> paths = open_dialog(app, "Choose videos to make smaller", false);
    queue_paths(*app.queue, paths);
    if (app.ui.main_window != nullptr) app.ui.main_window->request_repaint();
}

void choose_output_folder(App& app) {
    const std::vector<fs::path> paths = open_dialog(app, "Copies are saved in this folder", true);
    // An empty list covers both a cancel and a failed dialog, whose toast open_dialog has already
    // pushed.
    if (paths.empty() || set_output_folder(app, paths.front())) return;
    // settings.json holds text; a name that is not valid text cannot be
    // kept, and the user must learn the choice did not take.
    push_toast(app.toasts, error_toast("output-folder", "Couldn’t use this folder",
                                       "Its name isn’t valid text, so Tamsel can’t keep it. Choose another folder."));
}

// The tab and topic values index these arrays, whose order matches the enums'. The return after
// the switch covers a kind outside the four.
std::string Sheet::text() const {
    static constexpr std::string_view kTabs[] = {"General", "Limits", "Updates"};
    static constexpr std::string_view kTopics[] = {"HowItWorks", "Destinations", "Formats", "Privacy"};
    switch (kind) {
        case Kind::None: return "None";
        case Kind::Trim: return fmt::format("Trim({})", job);
        case Kind::Settings: return fmt::format("Settings({})", kTabs[static_cast<size_t>(tab)]);
        case Kind::Help: return fmt::format("Help({})", kTopics[static_cast<size_t>(topic)]);
    }
    return "None";
}

}  // namespace tamsel
