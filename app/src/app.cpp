// The App's construction and the small operations the panels share.

#include "app.h"

#include <fmt/format.h>

#include <cmath>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "automation/automation.h"
#include "automation_log.h"
#include "folders.h"
#include "media/capabilities.h"
#include "numbers.h"
#include "shell/shell.h"
#include "shell/desktop/desktop.h"
#include "thread_start.h"
#include "ui/theme.h"
#include "utf8.h"
#include "view/main_view.h"
#include "window/window_icon.h"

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

// An App with default preferences and an HEVC state of Unknown, built without fonts, theme,
// window, hand-off server, updater or background threads, unlike new_app.
std::unique_ptr<App> bare_app(RepaintFn repaint) {
    auto app = std::make_unique<App>();
    app->prefs = default_prefs();
    app->queue = new_queue(std::move(repaint));
    app->ui = new_ui_state(app->prefs.custom_megabytes);
    app->hevc_encoder = std::make_shared<HevcEncoderState>(HevcEncoder::Unknown);
    return app;
}

// A version only when an updater was started and its status is Ready; any other status gives none.
std::optional<std::string> ready_update_version(const App& app) {
    if (!app.updater.shared) return std::nullopt;
    const UpdateStatus status = update_status(app.updater);
    if (status.kind != UpdateStatus::Kind::Ready) return std::nullopt;
    return status.version;
}

void restart_to_update(App& app) {
    // The restart is told whether any job is still busy; its complaints arrive as error toasts.
    const bool busy = std::any_of(app.queue->jobs.begin(), app.queue->jobs.end(),
                                  [](const Job& job) { return is_busy(job.state); });
    restart_to_update(
        busy, app.updater,
        [&app](ToastRequest request) {
            push_toast(app.toasts, error_toast(std::move(request.id), std::move(request.title), std::move(request.body)));
        },
        app.quit_after_update);
}

// Only the exact lower-case words count, so "Dark" or an unset variable leave the choice to the
// preferences.
AppearanceOverride appearance_override_from(const char* value) {
    if (value == nullptr) return AppearanceOverride::None;
    const std::string_view text(value);
    if (text == "light") return AppearanceOverride::Light;
    if (text == "dark") return AppearanceOverride::Dark;
    return AppearanceOverride::None;
}

// Written as a negated range test so that NaN is refused as well: "1.5" gives 1.5, while "5",
// "0.2" and unreadable text give none.
std::optional<float> scale_override_from(const char* value) {
    if (value == nullptr) return std::nullopt;
    const std::optional<double> scale = read_decimal(value);
    if (!scale) return std::nullopt;
    const float points = static_cast<float>(*scale);
    if (!(points >= 0.5f && points <= 4.0f)) return std::nullopt;
    return points;
}

namespace {

// The "capabilities" thread: whether this machine can encode HEVC at all.
void probe_capabilities(std::shared_ptr<HevcEncoderState> hevc, RepaintFn repaint) {
    // Present when at least one HEVC encoder is listed. The repaint lets the window see the answer
    // without waiting for input.
    const bool any = !system_capabilities().hevc_encoders.empty();
    hevc->store(any ? HevcEncoder::Present : HevcEncoder::Missing);
    if (repaint) repaint();
}

}  // namespace

std::unique_ptr<App> new_app(window::WindowContext& context, const std::vector<fs::path>& paths) {
    ui::install_fonts();
    ui::apply_theme(false);
    ui::apply_theme(true);
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

    auto app = std::make_unique<App>();
    const RepaintFn repaint = context.repaint_fn();
    // Asked first, so the answer is likely in by the first frame; until it
    // is, the window is light.
    read_dark_mode(*app, repaint);
    app->prefs = load_prefs();
    app->queue = new_queue(repaint);
    Queue& queue = *app->queue;
    // A saved destination that doesn't parse falls back to Discord's free tier.
    queue.destination = parse_destination(app->prefs.destination).value_or(Destination::discord(DiscordTier::Free));
    queue.output_folder = app->prefs.output_folder;
    // Any saved value other than 2, zero included, runs one job at a time.
    queue.concurrency = app->prefs.concurrency == 2 ? 2 : 1;
    add_paths(queue, paths);

    // Half copies that a killed run left where copies usually go; the folders
    // beside the sources are swept before each copy into them.
    std::vector<fs::path> folders = {downloads_dir()};
    if (app->prefs.output_folder) folders.push_back(*app->prefs.output_folder);
    // A refused start only leaves them for the next copy into those folders.
    (void)start_named_thread("sweep", [folders = std::move(folders)] {
        for (const fs::path& folder : folders) sweep_temporary_files(folder);
    });

    if (const std::optional<fs::path> folder = hand_off_folder()) {
        Result<HandOffServer> server =
            HandOffServer::start({.folder = *folder}, forward_hand_offs(app->forwarded_paths_sink), repaint);
        // The server exists only when a hand-off folder is named and its start succeeds; a failed
        // start is dropped without a message.
        if (server) app->hand_off_server.emplace(std::move(*server));
    }

    // Made before the thread starts because the thread takes its own share of it.
    app->hevc_encoder = std::make_shared<HevcEncoderState>(HevcEncoder::Unknown);
    // Without the check HEVC stays unknown, which the window treats as there.
    if (Result<void> started = start_named_thread(
            "capabilities", [hevc = app->hevc_encoder, repaint] { probe_capabilities(hevc, repaint); });
        !started) {
        std::fprintf(stderr, "Tamsel: the encoder check couldn't be started (%s).\n", started.error().c_str());
    }

    app->appearance_override = appearance_override_from(std::getenv("TAMSEL_APPEARANCE"));
    app->scale_override = scale_override_from(std::getenv("TAMSEL_SCALE"));
    context.set_icons(window_icons());
    app->ui = new_ui_state(app->prefs.custom_megabytes);
    app->ui.main_window = &context;
    app->updater = start_updater(repaint);
    app->taskbar.sink = launcher_progress_sink();

    // Last: the script's first wait counts from here.
    if (const char* script = std::getenv("TAMSEL_AUTOMATION")) {
        std::optional<fs::path> log;
        if (const char* named = std::getenv("TAMSEL_AUTOMATION_LOG")) log = named;
        // Started only after everything above is set up, so the commands find a finished App.
        app->automation.reset(start_automation(script, log).release());
    }
    return app;
}

bool set_output_folder(App& app, const std::optional<fs::path>& folder) {
    // A folder whose path isn't valid UTF-8 is refused, leaving the queue and preferences
    // unchanged. No folder is accepted and is saved at once like any other.
    if (folder && !is_valid_utf8(folder->native())) return false;
    app.queue->output_folder = folder;
    app.prefs.output_folder = folder;
    save_prefs(app.prefs);
    return true;
}

bool dark_decision(const App& app) {
    // The environment override wins first, then the saved appearance; only System defers to the
    // desktop's own setting.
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

std::vector<fs::path> open_dialog(App& app, std::string_view title, bool pick_folder) {
    window::WindowContext* window = app.ui.main_window;
    // While the dialog is open, the callback keeps the window answering; a missing window makes it
    // do nothing.
    return file_open_dialog(main_window_id(app), title, pick_folder, [window] {
        if (window != nullptr) window->keep_answering();
    });
}

void choose_videos(App& app) {
    const std::vector<fs::path> paths = open_dialog(app, "Choose videos to make smaller", false);
    // The chosen files join the queue; a cancelled dialog presumably yields an empty list.
    queue_paths(*app.queue, paths);
    if (app.ui.main_window != nullptr) app.ui.main_window->request_repaint();
}

std::string encoded_line(const fs::path& input, const ConvertOutcome& outcome) {
    const Plan& plan = outcome.plan;
    // For example: "encoded clip.mp4: 9800000 bytes in 12.34 s, 60 fps, 2 pass(es), 1280 × 720
    // HEVC (<encoder>)".
    return fmt::format("encoded {}: {} bytes in {:.2f} s, {} fps, {} pass(es), {} × {} {} ({})",
                       to_valid_utf8(input.filename().native()), outcome.bytes, outcome.seconds,
                       frames_per_second(outcome), outcome.passes, plan.width, plan.height,
                       plan.codec == Codec::Hevc ? "HEVC" : "H.264", outcome.encoder);
}

}  // namespace tamsel
