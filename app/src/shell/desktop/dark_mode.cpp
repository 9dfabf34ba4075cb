// The desktop's light or dark mode: the desktop portal first, then GNOME's
// settings, then the GTK theme's name.

#include <gio/gio.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/desktop/desktop.h"
#include "shell/desktop/session_bus.h"

namespace tamsel {

namespace {

// The portal's org.freedesktop.appearance color-scheme: 0 no preference,
// 1 dark, 2 light; none when no portal answers.
std::optional<std::uint32_t> portal_color_scheme() {
    const desktop::SessionBus bus;
    if (!bus) return std::nullopt;
    // ReadOne is the newer call; older portals only have Read, whose value
    // comes wrapped in one more variant.
    for (const char* method : {"ReadOne", "Read"}) {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        "org.freedesktop.portal.Settings", method,
                                        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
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

}  // namespace

std::uint64_t dark_mode_reads_on_this_thread() { return reads_here; }

bool system_uses_dark_mode() {
    ++reads_here;
    if (const std::optional<std::uint32_t> scheme = portal_color_scheme()) return *scheme == 1;
    // GTK_THEME overrides the theme of the settings, as GTK itself does.
    if (const char* theme = std::getenv("GTK_THEME"); theme != nullptr && ends_with_dark(theme)) return true;
    return gnome_dark_mode().value_or(false);
}

}  // namespace tamsel
