// The "notifications" thread: notices to the desktop's notification server
// (or the desktop portal), clicks back to the window.

#include "shell/desktop/notifications.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string_view>
#include <system_error>

#include "shell/desktop/session_bus.h"
#include "texts.h"
#include "thread_start.h"

namespace tamsel {

// [SECTION] What a notice of copies says

namespace {

// Several ends: a line each for this many at most; past it, the last line
// says how many more there are.
constexpr std::size_t kLines = 5;

std::string line_of(const CopyEnd& end) {
    return fmt::format("“{}”: {}", end.name, end.made ? end.size : end.detail);
}

}  // namespace

Notice copy_notice(std::uint64_t batch, const std::vector<CopyEnd>& ends) {
    Notice notice;
    notice.batch = batch;
    if (ends.empty()) return notice;
    const auto newest_made = std::find_if(ends.rbegin(), ends.rend(), [](const CopyEnd& end) { return end.made; });
    if (ends.size() == 1) {
        const CopyEnd& end = ends.front();
        if (end.made) {
            notice.summary = fmt::format("“{}” is ready", end.name);
            notice.body = fmt::format("{} · {}", end.size, end.detail);
            notice.category = "transfer.complete";
            notice.buttons = {{NoticeAction::ShowInFolder, "Show in folder", end.copy},
                              {NoticeAction::Play, "Play", end.copy}};
        } else {
            notice.summary = fmt::format("No copy of “{}” was made", end.name);
            notice.body = end.detail;
            notice.category = "transfer.error";
        }
        return notice;
    }
    const auto made = static_cast<std::uint64_t>(std::count_if(ends.begin(), ends.end(), [](const CopyEnd& end) {
        return end.made;
    }));
    const std::uint64_t failed = ends.size() - made;
    if (failed == 0) {
        notice.summary = fmt::format("{} are ready", count_text(made, "copy"));
    } else if (made == 0) {
        notice.summary = fmt::format("{} couldn’t be made", count_text(failed, "copy"));
    } else {
        notice.summary = fmt::format("{} {} ready; {} couldn’t be made", count_text(made, "copy"),
                                     made == 1 ? "is" : "are", failed);
    }
    const std::size_t listed = ends.size() <= kLines ? ends.size() : kLines - 1;
    for (std::size_t i = 0; i < listed; ++i) {
        if (i > 0) notice.body += '\n';
        notice.body += line_of(ends[i]);
    }
    if (listed < ends.size()) notice.body += fmt::format("\nand {}", count_text(ends.size() - listed, "more copy"));
    notice.category = made == 0 ? "transfer.error" : "transfer.complete";
    if (newest_made != ends.rend()) {
        notice.buttons = {{NoticeAction::ShowInFolder, "Show in folder", newest_made->copy}};
    }
    return notice;
}

// [SECTION] The thread

namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalNotification = "org.freedesktop.portal.Notification";
constexpr const char* kAppName = "Tamsel";
constexpr const char* kAppId = "Orvane.Tamsel";
constexpr const char* kDefaultAction = "default";
// The label of the click on the notification itself, where a server shows one.
constexpr const char* kDefaultLabel = "Show Tamsel";
// How long a call may take: long enough for a server the bus starts for it.
constexpr gint kCallWait = 25000;
// A server that never says its notifications closed leaves them here; the
// clicks of this many of the newest are heard.
constexpr std::size_t kRemembered = 64;

const char* action_key(NoticeAction action) {
    switch (action) {
        case NoticeAction::Raise: return kDefaultAction;
        case NoticeAction::ShowInFolder: return "show-in-folder";
        case NoticeAction::Play: return "play";
    }
    return kDefaultAction;
}

// Text for the bus, which takes UTF-8 alone.
std::string valid_text(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string made = valid;
    g_free(valid);
    return made;
}

std::string markup_escaped(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string made = escaped;
    g_free(escaped);
    return made;
}

}  // namespace

NotificationRoute notification_route(const std::filesystem::path& sandbox_marker) {
    std::error_code error;
    return std::filesystem::exists(sandbox_marker, error) ? NotificationRoute::Portal : NotificationRoute::Server;
}

// The thread's loop runs on a main context of its own, on which the
// notices arrive (each send wakes it) and the server's signals come.
struct Notifier::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
        g_object_unref(cancel);
    }

    std::pair<Sender<Notice>, Receiver<Notice>> requests = make_channel<Notice>();
    std::pair<Sender<InvokedAction>, Receiver<InvokedAction>> invoked = make_channel<InvokedAction>();
    RepaintFn repaint;
    NotificationRoute route = NotificationRoute::Server;
    GCancellable* cancel = g_cancellable_new();
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::atomic<std::uint64_t> handled{0};
    JoinedThread thread;

    // Only on the thread:
    std::optional<desktop::SessionBus> bus;
    guint action_subscription = 0;
    guint closed_subscription = 0;
    // Who serves the name now (its unique name; empty while no one does):
    // only its signals count.
    guint owner_watch = 0;
    std::string owner;
    std::optional<bool> markup;  // the server reads markup in bodies; none: not asked on this connection
    // A notification shown, by the server's id (its number as text) or the
    // portal's, and the order it came in.
    struct Shown {
        std::uint64_t batch = 0;
        std::vector<NoticeButton> buttons;
        std::uint64_t order = 0;
    };
    std::map<std::string, Shown> shown;
    std::uint64_t shown_count = 0;
    bool told_missing = false;
    std::string lost;  // what the line about a missing server says is lost

    void serve() {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        drop_bus();
        // What the bus still had queued for us comes to nothing now.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    void take_requests() {
        while (std::optional<Notice> notice = requests.second.try_recv()) {
            if (!g_cancellable_is_cancelled(cancel)) tell(*notice);
            ++handled;
        }
    }

    void tell(const Notice& notice) {
        connect();
        if (!bus || !*bus) return missing("no session bus");
        if (route == NotificationRoute::Server) {
            tell_server(notice);
        } else {
            tell_portal(notice);
        }
    }

    // The first notice that no one shows says so on standard error; the
    // others go quietly.
    void missing(const std::string& why) {
        if (told_missing || g_cancellable_is_cancelled(cancel)) return;
        told_missing = true;
        std::fprintf(stderr, "Tamsel: no notification was shown (%s); %s.\n", why.c_str(), lost.c_str());
    }

    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const GVariantType* reply_type, std::string& failure) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus->get(), name, path, interface, method, parameters,
                                                      reply_type, G_DBUS_CALL_FLAGS_NONE, kCallWait, cancel, &error);
        if (reply == nullptr) failure = error != nullptr ? error->message : "no answer";
        g_clear_error(&error);
        return reply;
    }

    void tell_server(const Notice& notice) {
        std::string failure;
        if (!markup) {
            GVariant* reply = call(kServer, kServerPath, kServer, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                   failure);
            if (reply == nullptr) return missing(failure);
            GVariantIter* capabilities = nullptr;
            g_variant_get(reply, "(as)", &capabilities);
            const gchar* capability = nullptr;
            markup = false;
            while (g_variant_iter_loop(capabilities, "&s", &capability)) {
                if (std::string_view(capability) == "body-markup") markup = true;
            }
            g_variant_iter_free(capabilities);
            g_variant_unref(reply);
        }
        guint32 replaces = 0;
        for (const auto& [id, entry] : shown) {
            if (entry.batch == notice.batch) replaces = static_cast<guint32>(std::stoul(id));
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        if (notice.raises) {
            g_variant_builder_add(&actions, "s", kDefaultAction);
            g_variant_builder_add(&actions, "s", kDefaultLabel);
        }
        for (const NoticeButton& button : notice.buttons) {
            g_variant_builder_add(&actions, "s", action_key(button.action));
            g_variant_builder_add(&actions, "s", valid_text(button.label).c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppId));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        if (!notice.category.empty()) {
            g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(notice.category.c_str()));
        }
        const std::string body = *markup ? markup_escaped(valid_text(notice.body)) : valid_text(notice.body);
        GVariant* reply = call(kServer, kServerPath, kServer, "Notify",
                               g_variant_new("(susssasa{sv}i)", kAppName, replaces, kAppId,
                                             valid_text(notice.summary).c_str(), body.c_str(), &actions, &hints, -1),
                               G_VARIANT_TYPE("(u)"), failure);
        if (reply == nullptr) return missing(failure);
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        if (replaces != 0 && replaces != id) shown.erase(fmt::format("{}", replaces));
        remember(fmt::format("{}", id), notice);
    }

    void tell_portal(const Notice& notice) {
        GVariantBuilder fields;
        g_variant_builder_init(&fields, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&fields, "{sv}", "title", g_variant_new_string(valid_text(notice.summary).c_str()));
        g_variant_builder_add(&fields, "{sv}", "body", g_variant_new_string(valid_text(notice.body).c_str()));
        GIcon* icon = g_themed_icon_new(kAppId);
        if (GVariant* serialized = g_icon_serialize(icon)) {
            g_variant_builder_add(&fields, "{sv}", "icon", serialized);
            g_variant_unref(serialized);
        }
        g_object_unref(icon);
        g_variant_builder_add(&fields, "{sv}", "priority", g_variant_new_string("normal"));
        if (notice.raises) {
            g_variant_builder_add(&fields, "{sv}", "default-action", g_variant_new_string(kDefaultAction));
        }
        if (!notice.buttons.empty()) {
            GVariantBuilder buttons;
            g_variant_builder_init(&buttons, G_VARIANT_TYPE("aa{sv}"));
            for (const NoticeButton& button : notice.buttons) {
                GVariantBuilder one;
                g_variant_builder_init(&one, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&one, "{sv}", "label", g_variant_new_string(valid_text(button.label).c_str()));
                g_variant_builder_add(&one, "{sv}", "action", g_variant_new_string(action_key(button.action)));
                g_variant_builder_add_value(&buttons, g_variant_builder_end(&one));
            }
            g_variant_builder_add(&fields, "{sv}", "buttons", g_variant_builder_end(&buttons));
        }
        // The same id at the portal replaces the batch's notification.
        const std::string id = fmt::format("batch-{}", notice.batch);
        std::string failure;
        GVariant* reply = call(kPortal, kPortalPath, kPortalNotification, "AddNotification",
                               g_variant_new("(sa{sv})", id.c_str(), &fields), nullptr, failure);
        if (reply == nullptr) return missing(failure);
        g_variant_unref(reply);
        remember(id, notice);
    }

    void remember(const std::string& id, const Notice& notice) {
        shown[id] = {notice.batch, notice.buttons, ++shown_count};
        while (shown.size() > kRemembered) {
            shown.erase(std::min_element(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
                return a.second.order < b.second.order;
            }));
        }
    }

    void clicked(const std::string& id, std::string_view key) {
        const auto entry = shown.find(id);
        if (entry == shown.end()) return;
        std::optional<InvokedAction> action;
        if (key == kDefaultAction) action = InvokedAction{NoticeAction::Raise, {}};
        for (const NoticeButton& button : entry->second.buttons) {
            if (key == action_key(button.action)) action = InvokedAction{button.action, button.copy};
        }
        if (action && invoked.first.send(std::move(*action)) && repaint) repaint();
    }

    void connect() {
        if (bus && *bus && !g_dbus_connection_is_closed(bus->get())) return;
        drop_bus();
        bus.emplace(cancel);
        if (!*bus) return;
        GDBusConnection* connection = bus->get();
        // The signals are matched to the name's owner here, not by the bus
        // subscription: a subscription to a name that no one serves yet
        // (a server the bus starts on the first call) would not hear its
        // owner's signals later.
        owner_watch = g_bus_watch_name_on_connection(connection, route == NotificationRoute::Server ? kServer : kPortal,
                                                     G_BUS_NAME_WATCHER_FLAGS_NONE, on_owner, on_no_owner, this, nullptr);
        if (route == NotificationRoute::Server) {
            action_subscription =
                g_dbus_connection_signal_subscribe(connection, nullptr, kServer, "ActionInvoked", kServerPath,
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_server_action, this, nullptr);
            closed_subscription =
                g_dbus_connection_signal_subscribe(connection, nullptr, kServer, "NotificationClosed", kServerPath,
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_server_closed, this, nullptr);
        } else {
            action_subscription = g_dbus_connection_signal_subscribe(
                connection, nullptr, kPortalNotification, "ActionInvoked", kPortalPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_portal_action, this, nullptr);
        }
    }

    bool from_owner(const gchar* sender) const { return sender != nullptr && !owner.empty() && owner == sender; }

    void drop_bus() {
        if (!bus) return;
        if (GDBusConnection* connection = bus->get()) {
            if (action_subscription != 0) g_dbus_connection_signal_unsubscribe(connection, action_subscription);
            if (closed_subscription != 0) g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
        }
        if (owner_watch != 0) g_bus_unwatch_name(owner_watch);
        action_subscription = 0;
        closed_subscription = 0;
        owner_watch = 0;
        owner.clear();
        markup.reset();
        // A new connection is a new client to the server: what it showed for
        // the old one can't be replaced or clicked through this one.
        shown.clear();
        bus.reset();
    }

    static gboolean on_requests(gpointer self) {
        static_cast<State*>(self)->take_requests();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_stop(gpointer self) {
        g_main_loop_quit(static_cast<State*>(self)->loop);
        return G_SOURCE_REMOVE;
    }

    // Another server than the one that showed them: what it showed went
    // with it, and the new one may read markup or not. (The first answer may
    // say that no one serves the name yet, after a call has already started
    // the server.)
    void owner_is(const std::string& name_owner) {
        if (!owner.empty() && owner != name_owner) {
            shown.clear();
            markup.reset();
        }
        owner = name_owner;
    }

    static void on_owner(GDBusConnection*, const gchar*, const gchar* name_owner, gpointer self) {
        static_cast<State*>(self)->owner_is(name_owner);
    }

    static void on_no_owner(GDBusConnection*, const gchar*, gpointer self) { static_cast<State*>(self)->owner_is({}); }

    // ActionInvoked (id, action key).
    static void on_server_action(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
        if (!static_cast<State*>(self)->from_owner(sender)) return;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        static_cast<State*>(self)->clicked(fmt::format("{}", id), key);
    }

    // NotificationClosed (id, reason): its clicks are over.
    static void on_server_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
        if (!static_cast<State*>(self)->from_owner(sender)) return;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        static_cast<State*>(self)->shown.erase(fmt::format("{}", id));
    }

    // The portal's ActionInvoked (id, action key, parameter).
    static void on_portal_action(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
        if (!static_cast<State*>(self)->from_owner(sender)) return;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssav)"))) return;
        const gchar* id = nullptr;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(&s&sav)", &id, &key, nullptr);
        static_cast<State*>(self)->clicked(id, key);
    }
};

Notifier::Notifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
Notifier::Notifier(Notifier&& other) noexcept = default;
Notifier& Notifier::operator=(Notifier&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}
Notifier::~Notifier() { stop(); }

Result<Notifier> Notifier::start(RepaintFn repaint, NotificationRoute route, std::string lost) {
    auto state = std::make_unique<State>();
    state->repaint = std::move(repaint);
    state->route = route;
    state->lost = std::move(lost);
    Result<JoinedThread> thread = JoinedThread::start("notifications", [raw = state.get()] { raw->serve(); });
    if (!thread) return thread.failure();
    state->thread = std::move(*thread);
    return Notifier(std::move(state));
}

void Notifier::stop() {
    if (!state_) return;
    // A call under way ends at once; the loop ends as soon as it runs.
    g_cancellable_cancel(state_->cancel);
    desktop::run_on(state_->context, State::on_stop, state_.get());
    state_->thread.join();
    state_.reset();
}

void Notifier::notify(Notice notice) {
    if (!state_) return;
    if (state_->requests.first.send(std::move(notice))) {
        desktop::run_on(state_->context, State::on_requests, state_.get());
    }
}

std::optional<InvokedAction> Notifier::take_invoked() {
    if (!state_) return std::nullopt;
    return state_->invoked.second.try_recv();
}

std::uint64_t Notifier::notices_handled() const { return state_ ? state_->handled.load() : 0; }

}  // namespace tamsel
