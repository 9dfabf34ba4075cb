// The dark-mode reader against the desktop portal itself: xdg-desktop-portal
// and its GTK backend, started by the private bus of with_desktop_portal.sh,
// the desktop's settings in a key file that the test changes as a user's
// desktop would.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include "shell/desktop/desktop.h"
#include "waits.h"

namespace tamsel {
namespace {

const gint kCallWait = static_cast<gint>(std::chrono::milliseconds(testing::kHangGuard).count());

// The test's own connection to the session bus.
class Bus {
public:
    Bus() {
        connection_ = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus() {
        if (connection_ == nullptr) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    GDBusConnection* get() const { return connection_; }

    // A call to the bus itself; null on a failure.
    GVariant* ask_bus(const char* method, GVariant* parameters, const char* reply_type) const {
        return g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE(reply_type),
                                           G_DBUS_CALL_FLAGS_NONE, kCallWait, nullptr, nullptr);
    }

    // The portal's own answer for the color scheme; the error's text when it
    // has none.
    std::string portal_scheme() const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Settings", "Read",
            g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallWait, nullptr, &error);
        if (reply == nullptr) {
            std::string text = error != nullptr ? error->message : "no answer";
            g_clear_error(&error);
            return text;
        }
        gchar* printed = g_variant_print(reply, FALSE);
        std::string text = printed;
        g_free(printed);
        g_variant_unref(reply);
        return text;
    }

    // The unique names of this process's connections but the test's own.
    std::set<std::string> connections_of_this_process() const {
        std::set<std::string> names;
        GVariant* reply = ask_bus("ListNames", nullptr, "(as)");
        if (reply == nullptr) return names;
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name)) {
            if (name[0] != ':' || std::string_view(name) == g_dbus_connection_get_unique_name(connection_)) continue;
            GVariant* pid = ask_bus("GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
            if (pid == nullptr) continue;
            guint32 id = 0;
            g_variant_get(pid, "(u)", &id);
            g_variant_unref(pid);
            if (id == static_cast<guint32>(::getpid())) names.insert(name);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return names;
    }

private:
    GDBusConnection* connection_ = nullptr;
};

// GNOME's color scheme, written to the key file as the desktop's settings
// panel would.
void set_color_scheme(const char* scheme) {
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_string(settings, "color-scheme", scheme);
    g_settings_sync();
    g_object_unref(settings);
}

// The reader hears each change of the desktop's scheme from the portal as it
// comes: it never reads again by itself here (its own readings would come
// only after the hang guard), and it keeps the one connection it opened.
TEST(DarkModeWithThePortal, HearsEachChangeOnTheConnectionItKeeps) {
    Bus bus;
    ASSERT_NE(bus.get(), nullptr);
    set_color_scheme("prefer-dark");
    // The portal gives the scheme here (the bus starts it): the closest
    // check would otherwise be against a stand-in.
    ASSERT_EQ(bus.portal_scheme(), "(<<uint32 1>>,)") << "the desktop portal gives no color scheme";

    std::atomic<int> repaints{0};
    Result<DarkModeReader> reader =
        DarkModeReader::start([&repaints] { ++repaints; }, testing::kHangGuard, testing::kHangGuard);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(testing::wait_until([&] { return repaints == 1; }));
    EXPECT_EQ(reader->take_reading(), std::optional<bool>(true));
    const std::set<std::string> connections = bus.connections_of_this_process();
    EXPECT_EQ(connections.size(), 1u) << "the reader's own connection";

    const struct {
        const char* scheme;
        bool dark;
    } changes[] = {{"prefer-light", false}, {"prefer-dark", true}, {"default", false}, {"prefer-dark", true}};
    int frames = 1;
    for (const auto& change : changes) {
        SCOPED_TRACE(change.scheme);
        set_color_scheme(change.scheme);
        ++frames;
        ASSERT_TRUE(testing::wait_until([&] { return repaints == frames; })) << "the change never came";
        EXPECT_EQ(reader->take_reading(), std::optional<bool>(change.dark));
        EXPECT_EQ(bus.connections_of_this_process(), connections) << "a connection of its own for a reading";
    }
}

}  // namespace
}  // namespace tamsel
