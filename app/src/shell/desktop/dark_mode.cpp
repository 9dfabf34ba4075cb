// The desktop's light or dark mode: the desktop portal first, then GNOME's
// settings, then the GTK theme's name; and the thread that reads it for the
// window.

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/desktop/desktop.h"
#include "shell/desktop/session_bus.h"
#include "thread_start.h"

namespace tamsel {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

// A color-scheme value, as the portal gives it: 0 no preference, 1 dark,
// 2 light, in as many variants as the portal wraps it in. Takes `value`.
std::optional<std::uint32_t> scheme_of(GVariant* value) {
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    std::optional<std::uint32_t> scheme;
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
    if (value != nullptr) g_variant_unref(value);
    return scheme;
}

// The portal's org.freedesktop.appearance color-scheme; none when no portal
// answers within `wait` (or `cancel` was cancelled).
std::optional<std::uint32_t> portal_color_scheme(GDBusConnection* bus, GCancellable* cancel,
                                                 std::chrono::milliseconds wait) {
    // ReadOne is the newer call; older portals only have Read, whose value
    // comes wrapped in one more variant.
    for (const char* method : {"ReadOne", "Read"}) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kPortal, kPortalPath, kSettings, method, g_variant_new("(ss)", kAppearance, "color-scheme"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            static_cast<gint>(std::clamp<std::int64_t>(wait.count(), 0, G_MAXINT)), cancel, &error);
        const bool no_such_method =
            error != nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        g_clear_error(&error);
        if (reply == nullptr) {
            if (no_such_method) continue;
            return std::nullopt;
        }
        GVariant* value = g_variant_get_child_value(reply, 0);
        g_variant_unref(reply);
        return scheme_of(value);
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

// One reading, and whether the portal gave it (then the portal tells each
// change as it comes).
struct Reading {
    bool dark = false;
    bool from_portal = false;
};

Reading read_dark_mode(GDBusConnection* bus, GCancellable* cancel, std::chrono::milliseconds portal_wait) {
    ++reads_here;
    if (bus != nullptr) {
        if (const std::optional<std::uint32_t> scheme = portal_color_scheme(bus, cancel, portal_wait)) {
            return {*scheme == 1, true};
        }
    }
    // GTK_THEME overrides the theme of the settings, as GTK itself does.
    if (const char* theme = std::getenv("GTK_THEME"); theme != nullptr && ends_with_dark(theme)) return {true, false};
    return {gnome_dark_mode().value_or(false), false};
}

}  // namespace

std::uint64_t dark_mode_reads_on_this_thread() { return reads_here; }

bool system_uses_dark_mode(std::chrono::milliseconds portal_wait) {
    const desktop::SessionBus bus;
    return read_dark_mode(bus.get(), nullptr, portal_wait).dark;
}

// [SECTION] The reader's thread

// The reader's loop runs on its own thread with a main context of its own:
// one connection to the bus, kept, on which the portal's SettingChanged
// comes; readings of its own only while no portal gives the scheme (every
// `every`, each over that same connection).
struct DarkModeReader::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        g_object_unref(cancel);
    }

    // The readings sent back to the window.
    std::pair<Sender<bool>, Receiver<bool>> readings = make_channel<bool>();
    GCancellable* cancel = g_cancellable_new();
    RepaintFn repaint;
    std::chrono::milliseconds portal_wait{};
    std::chrono::milliseconds every{};
    DarkModeSource source;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    JoinedThread thread;

    // Only on the reader's thread:
    std::optional<bool> last;
    std::optional<desktop::SessionBus> bus;
    guint subscription = 0;
    guint portal_watch = 0;
    gulong closed_handler = 0;
    GSource* timer = nullptr;

    void serve() {
        g_main_context_push_thread_default(context);
        read_now();
        g_main_loop_run(loop);
        drop_bus();
        // What the bus still had queued for us comes to nothing now.
        while (g_main_context_iteration(context, FALSE)) {
        }
        stop_timer();
        g_main_context_pop_thread_default(context);
    }

    // Only a change asks for a frame: the window sleeps while the desktop
    // keeps its mode.
    void tell(bool dark) {
        if (g_cancellable_is_cancelled(cancel) || dark == last) return;
        last = dark;
        if (readings.first.send(dark) && repaint) repaint();
    }

    void read_now() {
        if (g_cancellable_is_cancelled(cancel)) return;
        if (source) {
            tell(source());
            return start_timer();
        }
        connect();
        const Reading reading = read_dark_mode(bus && *bus ? bus->get() : nullptr, cancel, portal_wait);
        tell(reading.dark);
        if (reading.from_portal) return stop_timer();
        start_timer();
    }

    void connect() {
        if (bus && *bus && !g_dbus_connection_is_closed(bus->get())) return;
        drop_bus();
        bus.emplace(cancel);
        if (!*bus) return;
        GDBusConnection* connection = bus->get();
        subscription = g_dbus_connection_signal_subscribe(connection, kPortal, kSettings, "SettingChanged",
                                                          kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_setting_changed, this, nullptr);
        portal_watch = g_bus_watch_name_on_connection(connection, kPortal, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                      on_portal_gone, this, nullptr);
        closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), this);
    }

    void drop_bus() {
        if (!bus) return;
        if (GDBusConnection* connection = bus->get()) {
            if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection, subscription);
            if (portal_watch != 0) g_bus_unwatch_name(portal_watch);
            if (closed_handler != 0) g_signal_handler_disconnect(connection, closed_handler);
        }
        subscription = 0;
        portal_watch = 0;
        closed_handler = 0;
        bus.reset();
    }

    void start_timer() {
        if (timer != nullptr) return;
        timer = g_timeout_source_new(static_cast<guint>(std::clamp<std::int64_t>(every.count(), 0, G_MAXUINT)));
        g_source_set_callback(timer, on_timer, this, nullptr);
        g_source_attach(timer, context);
    }

    void stop_timer() {
        if (timer == nullptr) return;
        g_source_destroy(timer);
        g_source_unref(timer);
        timer = nullptr;
    }

    static gboolean on_timer(gpointer self) {
        static_cast<State*>(self)->read_now();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_read_again(gpointer self) {
        static_cast<State*>(self)->read_now();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_stop(gpointer self) {
        g_main_loop_quit(static_cast<State*>(self)->loop);
        return G_SOURCE_REMOVE;
    }

    // The portal's SettingChanged (namespace, key, value): a new scheme.
    static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
        const std::optional<std::uint32_t> scheme = scheme_of(value);
        if (scheme && std::string_view(key) == "color-scheme") static_cast<State*>(self)->tell(*scheme == 1);
    }

    // Without the portal no change comes by itself: read again and again
    // until one answers again.
    static void on_portal_gone(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<State*>(self)->start_timer();
    }

    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
        static_cast<State*>(self)->start_timer();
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
    // A reading under way ends at once; the loop ends as soon as it runs.
    g_cancellable_cancel(state_->cancel);
    desktop::run_on(state_->context, State::on_stop, state_.get());
    state_->thread.join();
    state_.reset();
}

void DarkModeReader::read_again() {
    if (state_) desktop::run_on(state_->context, State::on_read_again, state_.get());
}

std::optional<bool> DarkModeReader::take_reading() {
    std::optional<bool> newest;
    if (!state_) return newest;
    while (std::optional<bool> reading = state_->readings.second.try_recv()) newest = reading;
    return newest;
}

}  // namespace tamsel
