// The App for a new window: what it is built from and the threads it starts,
// the overrides read at start, and the line written for each finished copy.

#include "program/frame.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "automation/automation.h"
#include "folders.h"
#include "media/capabilities.h"
#include "numbers.h"
#include "shell/desktop/desktop.h"
#include "temporaries.h"
#include "thread_start.h"
#include "ui/theme.h"
#include "updater/updater.h"
#include "utf8.h"
#include "window/window_icon.h"

namespace tamsel {

namespace fs = std::filesystem;

AppearanceOverride appearance_override_from(const char* value) {
    if (value == nullptr) return AppearanceOverride::None;
    const std::string_view text(value);
    if (text == "light") return AppearanceOverride::Light;
    if (text == "dark") return AppearanceOverride::Dark;
    return AppearanceOverride::None;
}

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
    const bool any = !system_capabilities().hevc_encoders.empty();
    hevc->store(any ? HevcEncoder::Present : HevcEncoder::Missing);
    if (repaint) repaint();
}

}  // namespace

void start_hand_off_server(App& app, const RepaintFn& repaint, std::optional<HandOffClaim> claim) {
    if (app.hand_off_server) return;
    if (claim) {
        // A server that can't be made gives the claim up with it, so that
        // later starts serve rather than wait for a socket that never comes.
        const HandOffOptions options{.folder = claim->folder()};  // before the claim moves
        Result<HandOffServer> server =
            HandOffServer::start(options, std::move(*claim), forward_hand_offs(app.forwarded_paths_sink), repaint);
        if (server) app.hand_off_server.emplace(std::move(*server));
        return;
    }
    if (const std::optional<fs::path> folder = hand_off_folder()) {
        Result<HandOffServer> server =
            HandOffServer::start({.folder = *folder}, forward_hand_offs(app.forwarded_paths_sink), repaint);
        if (server) app.hand_off_server.emplace(std::move(*server));
    }
}

WindowedApp new_app(window::WindowContext& context, const std::vector<fs::path>& paths,
                    std::optional<HandOffClaim> claim) {
    ui::install_fonts();
    ui::apply_theme(false);
    ui::apply_theme(true);
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

    WindowedApp windowed;
    windowed.app = std::make_unique<App>();
    App* app = windowed.app.get();
    const RepaintFn repaint = context.repaint_fn();
    // Asked first, so the answer is likely in by the first frame; until it
    // is, the window is light.
    start_dark_mode_reader(windowed, repaint);
    app->prefs = load_prefs();
    // Workers' messages wake the window without a frame of their own: one is
    // drawn when what they changed shows (AppWindow::between_frames).
    app->queue = new_queue(context.wake_fn());
    Queue& queue = *app->queue;
    queue.destination = parse_destination(app->prefs.destination).value_or(Destination::discord(DiscordTier::Free));
    queue.output_folder = app->prefs.output_folder;
    queue.concurrency = app->prefs.concurrency == 2 ? 2 : 1;
    add_paths(queue, paths);

    // What killed runs left behind, as the journal of temporary files lists
    // it. A refused start only leaves it for the sweep before the next copy.
    (void)start_counted_thread("sweep", [] { sweep_temporary_files(); });

    start_hand_off_server(*app, repaint, std::move(claim));
    // The version an update replaces holds the server until this window
    // shows and it ends.
    app->hand_off_after_update = !app->hand_off_server && started_after_update();

    app->hevc_encoder = std::make_shared<HevcEncoderState>(HevcEncoder::Unknown);
    // Without the check HEVC stays unknown, which the window treats as there.
    if (Result<void> started = start_counted_thread(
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
    app->dock.sink = dock_progress_sink();
    // Published from the first frame on, where the desktop has an
    // accessibility bus; the window's loop answers it between frames.
    windowed.accessibility = a11y::Accessibility::start("Tamsel", repaint);
    if (windowed.accessibility) context.add_loop_source(windowed.accessibility.get());
    windowed.window_active = context.is_focused();

    // Last: the script's first wait counts from here.
    if (const char* script = std::getenv("TAMSEL_AUTOMATION")) {
        std::optional<fs::path> log;
        if (const char* named = std::getenv("TAMSEL_AUTOMATION_LOG")) log = named;
        windowed.automation = start_automation(script, log);
    }
    return windowed;
}

std::string encoded_line(const fs::path& input, const ConvertOutcome& outcome) {
    const Plan& plan = outcome.plan;
    return fmt::format("encoded {}: {} bytes in {:.2f} s, {} fps, {} attempt(s), {} encoder pass(es), {} × {} {} ({})",
                       to_valid_utf8(input.filename().native()), outcome.bytes, outcome.seconds,
                       frames_per_second(outcome), outcome.copies_made, outcome.encoder_runs, plan.width, plan.height,
                       plan.codec == Codec::Hevc ? "HEVC" : "H.264", outcome.encoder);
}

}  // namespace tamsel
