// Progress on the program's entry in docks and task bars that listen to the
// launcher-entry signal on the session bus.

#include <memory>

#include "shell/desktop/desktop.h"
#include "shell/desktop/session_bus.h"

namespace tamsel {

std::function<bool(std::optional<double>)> dock_progress_sink() {
    auto bus = std::make_shared<desktop::SessionBus>();
    return [bus](std::optional<double> fraction) {
        if (!*bus) return false;
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(fraction.value_or(0.0)));
        g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(fraction.has_value()));
        GError* error = nullptr;
        const bool sent = g_dbus_connection_emit_signal(
            bus->get(), nullptr, "/com/canonical/unity/launcherentry/tamsel", "com.canonical.Unity.LauncherEntry",
            "Update", g_variant_new("(sa{sv})", "application://Orvane.Tamsel.desktop", &properties), &error);
        if (error != nullptr) g_error_free(error);
        return sent;
    };
}

}  // namespace tamsel
