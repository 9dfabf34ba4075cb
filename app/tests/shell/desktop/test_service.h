#pragma once
// A small service of the test's own on the session bus: one object under a
// well-known name, answering method calls on a thread of its own and
// keeping a record of them. Plays a desktop service that is missing on the
// test machine (a file manager) or must answer as a test says.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "waits.h"

namespace tamsel::testing {

// How long a call on the test's bus may take: only a hang runs it out.
inline const gint kCallWait = static_cast<gint>(std::chrono::milliseconds(kHangGuard).count());

// Answers a method call: the reply, or null for an error reply.
using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

// One object under a well-known name on the session bus, served on a thread
// of its own until the object is destroyed.
class TestService {
public:
    TestService(const char* name, const char* path, const char* introspection, Handler handler)
        : handler_(std::move(handler)) {
        std::unique_lock lock(mutex_);
        thread_ = std::thread([=, this] { run(name, path, introspection); });
        ready_.wait(lock, [this] { return started_; });
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;
    ~TestService() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    bool owns_name() const { return owns_name_; }

    // The calls so far, each as "Method" and its printed parameters.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::vector<std::string> wait_for_calls(size_t count) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, kHangGuard, [&] { return calls_.size() >= count; });
        return calls_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
        auto* self = static_cast<TestService*>(self_pointer);
        gchar* printed = g_variant_print(parameters, FALSE);
        // Recorded before the answer goes out: the caller may read the calls
        // as soon as it has its answer.
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(std::string(method) + printed);
        }
        g_free(printed);
        self->ready_.notify_all();
        GVariant* reply = self->handler_(method, parameters);
        if (reply != nullptr) {
            g_dbus_method_invocation_return_value(invocation, reply);
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
        }
    }

    void run(const char* name, const char* path, const char* introspection) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        if (connection != nullptr && node != nullptr) {
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallWait, nullptr,
                nullptr);
            if (reply != nullptr) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                owns_name_ = answer == 1;
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    Handler handler_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owns_name_ = false;
    std::vector<std::string> calls_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// The file manager's interface, as a desktop's file manager serves it.
inline constexpr const char* kFileManager = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

}  // namespace tamsel::testing
