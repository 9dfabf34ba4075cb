// The desktop portal's file chooser: OpenFile on the session bus, and its
// answer on the request's Response signal, both heard on a main context of
// the dialog's own while the caller's window keeps answering.

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "shell/desktop/file_dialog.h"
#include "shell/desktop/session_bus.h"

namespace tamsel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kFileChooser[] = "org.freedesktop.portal.FileChooser";
constexpr char kRequest[] = "org.freedesktop.portal.Request";

// The file chooser's first version that picks folders.
constexpr std::uint32_t kFolderVersion = 3;

// A main context of our own, the thread's default while this lives: the
// bus's answers and signals for this dialog are heard on it, and on it alone.
class OwnContext {
public:
    OwnContext() { g_main_context_push_thread_default(context_); }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
    ~OwnContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Runs the context until `done` holds, asking `while_open` every few
    // hundredths of a second; false when it asked to close.
    bool run_until(const std::function<bool()>& done, const DialogWait& while_open) {
        GSource* tick = g_timeout_source_new(30);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, context_);
        bool open = true;
        while (!done()) {
            g_main_context_iteration(context_, TRUE);
            if (while_open && !while_open()) {
                open = false;
                break;
            }
        }
        g_source_destroy(tick);
        g_source_unref(tick);
        return open;
    }

    // Runs it until `done` holds, whatever the caller's window wants.
    void finish(const std::function<bool()>& done) {
        while (!done()) g_main_context_iteration(context_, TRUE);
    }

private:
    GMainContext* context_ = g_main_context_new();
};

// One method call on the portal, answered on the thread's default context.
class PortalCall {
public:
    PortalCall(GDBusConnection* bus, const char* interface, const char* method, GVariant* parameters) {
        g_dbus_connection_call(bus, kPortal, kPortalPath, interface, method, parameters, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, cancel_, &PortalCall::answered, this);
    }
    PortalCall(const PortalCall&) = delete;
    PortalCall& operator=(const PortalCall&) = delete;
    ~PortalCall() {
        if (reply_ != nullptr) g_variant_unref(reply_);
        g_clear_error(&error_);
        g_object_unref(cancel_);
    }

    // Waits for the answer; a caller that closes meanwhile cancels the call,
    // whose end is still waited for (it refers to this object).
    bool wait(OwnContext& context, const DialogWait& while_open) {
        if (context.run_until([this] { return done_; }, while_open)) return true;
        g_cancellable_cancel(cancel_);
        context.finish([this] { return done_; });
        return false;
    }

    GVariant* reply() const { return reply_; }
    std::string error() const { return error_ != nullptr ? error_->message : "no answer"; }

private:
    static void answered(GObject* source, GAsyncResult* result, gpointer self) {
        auto* call = static_cast<PortalCall*>(self);
        call->reply_ = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call->error_);
        call->done_ = true;
    }

    GCancellable* cancel_ = g_cancellable_new();
    GVariant* reply_ = nullptr;
    GError* error_ = nullptr;
    bool done_ = false;
};

// A signal subscription; letting it go waits, on the thread's context, for
// the bus to let go of it too.
class Subscription {
public:
    using Handler = std::function<void(GVariant* parameters)>;

    Subscription(OwnContext& context, GDBusConnection* bus, const char* sender, const char* interface,
                 const char* member, const std::string& path, const char* arg0, Handler handler)
        : context_(context), bus_(bus), handler_(std::move(handler)) {
        id_ = g_dbus_connection_signal_subscribe(bus, sender, interface, member, path.empty() ? nullptr : path.c_str(),
                                                 arg0, G_DBUS_SIGNAL_FLAGS_NONE, &Subscription::heard, this,
                                                 &Subscription::released);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() {
        g_dbus_connection_signal_unsubscribe(bus_, id_);
        context_.finish([this] { return released_; });
    }

private:
    static void heard(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer self) {
        static_cast<Subscription*>(self)->handler_(parameters);
    }
    static void released(gpointer self) { static_cast<Subscription*>(self)->released_ = true; }

    OwnContext& context_;
    GDBusConnection* bus_;
    Handler handler_;
    guint id_ = 0;
    bool released_ = false;
};

// What the request's Response signal said.
struct Response {
    std::optional<std::uint32_t> code;
    std::vector<fs::path> paths;
};

void read_response(GVariant* parameters, Response& response) {
    std::uint32_t code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    response.code = code;
    const gchar** uris = nullptr;
    if (g_variant_lookup(results, "uris", "^a&s", &uris)) {
        for (const gchar** uri = uris; *uri != nullptr; ++uri) {
            // Only local files have a path; anything else is left out.
            gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
            if (path != nullptr) response.paths.emplace_back(path);
            g_free(path);
        }
        g_free(uris);
    }
    g_variant_unref(results);
}

GVariant* video_filter() {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    for (const std::string_view extension : dialog_video_extensions())
        g_variant_builder_add(&patterns, "(us)", 0u, any_case_pattern(extension).c_str());
    return g_variant_new("(sa(us))", "Videos", &patterns);
}

GVariant* all_files_filter() {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    g_variant_builder_add(&patterns, "(us)", 0u, "*");
    return g_variant_new("(sa(us))", "All files", &patterns);
}

GVariant* open_file_options(const DialogRequest& request, const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "accept_label",
                          g_variant_new_string(request.pick_folder ? "Save here" : "Add"));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (request.pick_folder) {
        g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
        return g_variant_builder_end(&options);
    }
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    g_variant_builder_add_value(&filters, video_filter());
    g_variant_builder_add_value(&filters, all_files_filter());
    g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    g_variant_builder_add(&options, "{sv}", "current_filter", video_filter());
    return g_variant_builder_end(&options);
}

// The request object the portal will make for `token`: our unique name
// without its colon, its dots as underscores.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

// Folders need a file chooser that knows the "directory" option; an older
// one would offer files.
Result<void> check_folder_version(GDBusConnection* bus, OwnContext& context, const DialogWait& while_open) {
    PortalCall version(bus, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kFileChooser, "version"));
    if (!version.wait(context, while_open)) return {};
    if (version.reply() == nullptr) return fail(fmt::format("no desktop portal answered ({})", version.error()));
    GVariant* value = nullptr;
    g_variant_get(version.reply(), "(v)", &value);
    const std::uint32_t number = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
    g_variant_unref(value);
    if (number < kFolderVersion) return fail(fmt::format("the desktop portal’s file chooser {} can’t pick folders", number));
    return {};
}

// 0: chosen; 1: cancelled; 2: closed some other way, which is how GTK's
// chooser answers Esc and its window's close button.
DialogAnswer response_answer(const Response& response, bool pick_folder) {
    if (*response.code == 0) return chosen_paths(response.paths, pick_folder);
    return std::vector<fs::path>{};
}

// NameOwnerChanged (name, old owner, new owner) for a name that now has none.
bool lost_its_owner(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return false;
    const char* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    return *new_owner == '\0';
}

// Closes the dialog of the request at `path`, if it is still open. The call
// is sent before the bus connection closes, so it isn't lost with it; the
// request may have ended by itself, so no answer is waited for.
void close_request(GDBusConnection* bus, const std::string& path) {
    g_dbus_connection_call(bus, kPortal, path.c_str(), kRequest, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

std::string next_token() {
    static std::atomic<unsigned> count{0};
    return fmt::format("tamsel_dialog_{}", ++count);
}

}  // namespace

DialogAnswer portal_file_dialog(const DialogRequest& request, const DialogWait& while_open) {
    const SessionBus bus;
    if (!bus) return fail("no session bus");
    OwnContext context;
    if (request.pick_folder) {
        if (Result<void> checked = check_folder_version(bus.get(), context, while_open); !checked) return checked.failure();
    }
    const std::string token = next_token();
    Response response;
    bool portal_gone = false;
    // Subscribed before the call, so that a quick answer isn't missed.
    const auto hear_response = [&](GVariant* parameters) { read_response(parameters, response); };
    const std::string expected_path = request_path(bus.get(), token);
    const Subscription answer(context, bus.get(), kPortal, kRequest, "Response", expected_path, nullptr, hear_response);
    const Subscription gone(context, bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "",
                            kPortal, [&](GVariant* parameters) { portal_gone = portal_gone || lost_its_owner(parameters); });
    const std::string parent = request.owner ? fmt::format("x11:{:x}", *request.owner) : std::string();
    PortalCall open(bus.get(), kFileChooser, "OpenFile",
                    g_variant_new("(ss@a{sv})", parent.c_str(), request.title.c_str(), open_file_options(request, token)));
    if (!open.wait(context, while_open)) {
        // The portal may have shown the dialog before the call was given up.
        close_request(bus.get(), expected_path);
        return std::vector<fs::path>{};
    }
    if (open.reply() == nullptr) return fail(fmt::format("no desktop portal file chooser answered ({})", open.error()));
    if (!g_variant_is_of_type(open.reply(), G_VARIANT_TYPE("(o)"))) return fail("the desktop portal’s answer is unreadable");
    const char* handle = nullptr;
    g_variant_get(open.reply(), "(&o)", &handle);
    const std::string handle_path = handle;
    // Portals older than the handle token name the request themselves.
    std::optional<Subscription> answer_elsewhere;
    if (handle_path != expected_path)
        answer_elsewhere.emplace(context, bus.get(), kPortal, kRequest, "Response", handle_path, nullptr, hear_response);
    if (!context.run_until([&] { return response.code.has_value() || portal_gone; }, while_open)) {
        close_request(bus.get(), handle_path);
        return std::vector<fs::path>{};
    }
    if (!response.code) return fail("the desktop portal went away while its file chooser was open");
    return response_answer(response, request.pick_folder);
}

}  // namespace tamsel::desktop
