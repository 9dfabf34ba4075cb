// The desktop's light or dark mode: the desktop portal first, then GNOME's
// settings, then the GTK theme's name; and the thread that reads it for the
// window.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "shell/desktop/desktop.h"
#include "shell/desktop/session_bus.h"
#include "thread_start.h"

namespace tamsel {

namespace {

// The portal's org.freedesktop.appearance color-scheme: 0 no preference,
// 1 dark, 2 light; none when no portal answers within `wait` (or `cancel` was
// cancelled).
std::optional<std::uint32_t> portal_color_scheme(GCancellable* cancel, std::chrono::milliseconds wait) {
    const desktop::SessionBus bus(cancel);
    if (!bus) return std::nullopt;
    // ReadOne is the newer call; older portals only have Read, whose value
    // comes wrapped in one more variant.
    for (const char* method : {"ReadOne", "Read"}) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        "org.freedesktop.portal.Settings", method,
                                        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                        static_cast<gint>(std::clamp<std::int64_t>(wait.count(), 0, G_MAXINT)), cancel,
                                        &error);
        const bool no_such_method =
            error != nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        g_clear_error(&error);
        if (reply == nullptr) {
            if (no_such_method) continue;
            return std::nullopt;
        }
        GVariant* value = g_variant_get_child_value(reply, 0);
        g_variant_unref(reply);
        while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
            GVariant* inner = g_variant_get_variant(value);
            g_variant_unref(value);
            value = inner;
        }
        std::optional<std::uint32_t> scheme;
        if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
            scheme = g_variant_get_uint32(value);
        if (value != nullptr) g_variant_unref(value);
        return scheme;
    }
    return std::nullopt;
}

bool ends_with_dark(std::string_view theme) { return theme.ends_with("-dark") || theme.ends_with(":dark"); }

// GNOME's org.gnome.desktop.interface: color-scheme, then gtk-theme. The
// schema is looked up first: opening a schema or key that is not installed
// ends the process.
std::optional<bool> gnome_dark_mode() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return std::nullopt;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema == nullptr) return std::nullopt;
    std::optional<bool> dark;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    if (g_settings_schema_has_key(schema, "color-scheme")) {
        gchar* scheme = g_settings_get_string(settings, "color-scheme");
        const std::string_view text = scheme;
        if (text == "prefer-dark") dark = true;
        if (text == "prefer-light") dark = false;
        g_free(scheme);
    }
    if (!dark && g_settings_schema_has_key(schema, "gtk-theme")) {
        gchar* theme = g_settings_get_string(settings, "gtk-theme");
        if (ends_with_dark(theme)) dark = true;
        g_free(theme);
    }
    g_object_unref(settings);
    g_settings_schema_unref(schema);
    return dark;
}

thread_local std::uint64_t reads_here = 0;

bool read_dark_mode(GCancellable* cancel, std::chrono::milliseconds portal_wait) {
    ++reads_here;
    if (const std::optional<std::uint32_t> scheme = portal_color_scheme(cancel, portal_wait)) return *scheme == 1;
    // GTK_THEME overrides the theme of the settings, as GTK itself does.
    if (const char* theme = std::getenv("GTK_THEME"); theme != nullptr && ends_with_dark(theme)) return true;
    return gnome_dark_mode().value_or(false);
}

}  // namespace

std::uint64_t dark_mode_reads_on_this_thread() { return reads_here; }

bool system_uses_dark_mode(std::chrono::milliseconds portal_wait) { return read_dark_mode(nullptr, portal_wait); }

// [SECTION] The reader's thread

struct DarkModeReader::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { g_object_unref(cancel); }

    // The readings sent back to the window.
    std::pair<Sender<bool>, Receiver<bool>> readings = make_channel<bool>();
    GCancellable* cancel = g_cancellable_new();
    RepaintFn repaint;
    std::chrono::milliseconds portal_wait{};
    std::chrono::milliseconds every{};
    DarkModeSource source;
    // What wakes the thread between two readings: a reading asked for, or
    // the reader let go.
    std::mutex lock;
    std::condition_variable woken;
    bool asked = false;
    bool stopping = false;
    JoinedThread thread;

    void serve() {
        std::optional<bool> last;
        for (;;) {
            const bool dark = source ? source() : read_dark_mode(cancel, portal_wait);
            // Let go while reading: the reading may have been cut short.
            if (g_cancellable_is_cancelled(cancel)) return;
            // Only a change asks for a frame: the window sleeps while the
            // desktop keeps its mode.
            if (dark != last) {
                last = dark;
                if (readings.first.send(dark) && repaint) repaint();
            }
            std::unique_lock hold(lock);
            woken.wait_for(hold, every, [this] { return asked || stopping; });
            if (stopping) return;
            asked = false;
        }
    }
};

DarkModeReader::DarkModeReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
DarkModeReader::DarkModeReader(DarkModeReader&& other) noexcept = default;
DarkModeReader& DarkModeReader::operator=(DarkModeReader&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}
DarkModeReader::~DarkModeReader() { stop(); }

Result<DarkModeReader> DarkModeReader::start(RepaintFn repaint, std::chrono::milliseconds portal_wait,
                                             std::chrono::milliseconds every, DarkModeSource source) {
    auto state = std::make_unique<State>();
    state->repaint = std::move(repaint);
    state->portal_wait = portal_wait;
    state->every = every;
    state->source = std::move(source);
    Result<JoinedThread> thread = JoinedThread::start("dark-mode", [raw = state.get()] { raw->serve(); });
    if (!thread) return thread.failure();
    state->thread = std::move(*thread);
    return DarkModeReader(std::move(state));
}

void DarkModeReader::stop() {
    if (!state_) return;
    g_cancellable_cancel(state_->cancel);
    {
        std::lock_guard hold(state_->lock);
        state_->stopping = true;
    }
    state_->woken.notify_all();
    state_->thread.join();
    state_.reset();
}

void DarkModeReader::read_again() {
    if (!state_) return;
    {
        std::lock_guard hold(state_->lock);
        state_->asked = true;
    }
    state_->woken.notify_all();
}

std::optional<bool> DarkModeReader::take_reading() {
    std::optional<bool> newest;
    if (!state_) return newest;
    while (std::optional<bool> reading = state_->readings.second.try_recv()) newest = reading;
    return newest;
}

}  // namespace tamsel
