// The program file as a screen reader meets it: started on an X display and
// a session bus of the test's own, whose accessibility bus (the real
// at-spi-bus-launcher and at-spi2-registryd) the test reads with libatspi,
// as a screen reader does: the tree, the focus events, the actions and the
// editable text.

#include <gtest/gtest.h>

#include <atspi/atspi.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "media/clip.h"
#include "test_support.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// [SECTION] Reading the bus

// The application read anew at each look (what libatspi keeps of it is
// dropped first); none before it is found.
AtspiAccessible* read_anew = nullptr;

// Takes in what the bus sent (events, replies) while waiting.
template <class Condition>
bool wait_on_bus(Condition&& condition) {
    return testing::wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (read_anew != nullptr) atspi_accessible_clear_cache(read_anew);
        return condition();
    });
}

// One object of the tree, held.
class Node {
public:
    Node() = default;
    explicit Node(AtspiAccessible* taken) : object_(taken) {}
    ~Node() {
        if (object_ != nullptr) g_object_unref(object_);
    }
    Node(const Node& other) : object_(other.object_ != nullptr ? ATSPI_ACCESSIBLE(g_object_ref(other.object_)) : nullptr) {}
    Node& operator=(Node other) {
        std::swap(object_, other.object_);
        return *this;
    }
    AtspiAccessible* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    std::string name() const { return text(atspi_accessible_get_name(object_, nullptr)); }
    std::string description() const { return text(atspi_accessible_get_description(object_, nullptr)); }
    AtspiRole role() const { return atspi_accessible_get_role(object_, nullptr); }
    bool has(AtspiStateType state) const {
        AtspiStateSet* states = atspi_accessible_get_state_set(object_);
        const bool has = states != nullptr && atspi_state_set_contains(states, state);
        if (states != nullptr) g_object_unref(states);
        return has;
    }
    std::vector<Node> children() const {
        std::vector<Node> children;
        const gint count = atspi_accessible_get_child_count(object_, nullptr);
        for (gint i = 0; i < count; ++i) {
            if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object_, i, nullptr)) {
                children.emplace_back(child);
            }
        }
        return children;
    }
    // Its default action, as a screen reader's "click".
    bool press() const {
        AtspiAction* action = atspi_accessible_get_action_iface(object_);
        if (action == nullptr) return false;
        const bool done = atspi_action_do_action(action, 0, nullptr);
        g_object_unref(action);
        return done;
    }
    std::optional<double> value() const {
        AtspiValue* value = atspi_accessible_get_value_iface(object_);
        if (value == nullptr) return std::nullopt;
        const double current = atspi_value_get_current_value(value, nullptr);
        g_object_unref(value);
        return current;
    }

private:
    static std::string text(gchar* taken) {
        std::string copy = taken != nullptr ? taken : "";
        g_free(taken);
        return copy;
    }
    AtspiAccessible* object_ = nullptr;
};

// Every object under `node` that `match` takes, in the tree's order.
void collect(const Node& node, const std::function<bool(const Node&)>& match, std::vector<Node>& found) {
    for (const Node& child : node.children()) {
        if (match(child)) found.push_back(child);
        collect(child, match, found);
    }
}

std::vector<Node> all_of(const Node& root, AtspiRole role) {
    std::vector<Node> found;
    collect(root, [role](const Node& node) { return node.role() == role; }, found);
    return found;
}

Node find(const Node& root, AtspiRole role, std::string_view name) {
    std::vector<Node> found;
    collect(root, [&](const Node& node) { return node.role() == role && node.name() == name; }, found);
    return found.empty() ? Node() : found.front();
}

std::vector<std::string> names_of(const std::vector<Node>& nodes) {
    std::vector<std::string> names;
    for (const Node& node : nodes) names.push_back(node.name());
    return names;
}

// The names of what took a state (the keyboard, busy), as the events of
// its change told them.
struct FocusEvents {
    std::vector<std::string> names;
    static void heard(AtspiEvent* event, void* self) {
        if (event->detail1 == 1 && event->source != nullptr) {
            gchar* name = atspi_accessible_get_name(event->source, nullptr);
            static_cast<FocusEvents*>(self)->names.emplace_back(name != nullptr ? name : "");
            g_free(name);
        }
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }
};

// What GLib's object system warned of in this process while it was held:
// a screen reader's library left holding an object wrongly (a reference
// dropped twice, a freed object cast) says so here.
class ObjectWarnings {
public:
    ObjectWarnings()
        : handler_(g_log_set_handler("GLib-GObject",
                                     static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                     heard, this)) {}
    ~ObjectWarnings() { g_log_remove_handler("GLib-GObject", handler_); }
    ObjectWarnings(const ObjectWarnings&) = delete;
    ObjectWarnings& operator=(const ObjectWarnings&) = delete;

    std::vector<std::string> messages;

private:
    static void heard(const gchar* /*domain*/, GLogLevelFlags /*level*/, const gchar* message, gpointer self) {
        static_cast<ObjectWarnings*>(self)->messages.emplace_back(message != nullptr ? message : "");
    }
    guint handler_;
};

// [SECTION] The program

class ScreenReaderTest : public ::testing::Test {
protected:
    ScreenReaderTest() {
        for (const char* folder : {"work", "home", "config", "data", "cache", "run", "state"}) {
            fs::create_directories(scratch_ / folder);
        }
        fs::permissions(scratch_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        atspi_init();
    }
    ~ScreenReaderTest() override { stop(); }

    // The program gone at once, as a crash ends it.
    void stop() {
        read_anew = nullptr;
        window_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

    fs::path clip(const std::string& name) {
        const fs::path path = scratch_ / "work" / name;
        TestClipSpec spec;
        spec.seconds = 8;
        spec.width = 640;
        spec.height = 360;
        EXPECT_TRUE(write_test_clip(path, spec));
        return path;
    }

    // The program file with `paths` on its command line, on the test's
    // display and bus, in folders of its own.
    void start(const std::vector<fs::path>& paths = {}, const std::vector<std::string>& more = {}) {
        std::vector<std::string> environment = {
            "HOME=" + (scratch_ / "home").native(),
            "XDG_CONFIG_HOME=" + (scratch_ / "config").native(),
            "XDG_DATA_HOME=" + (scratch_ / "data").native(),
            "XDG_CACHE_HOME=" + (scratch_ / "cache").native(),
            "XDG_STATE_HOME=" + (scratch_ / "state").native(),
            "XDG_RUNTIME_DIR=" + (scratch_ / "run").native(),
            "TAMSEL_CACHE_DIR=" + (scratch_ / "cache").native(),
            "TAMSEL_UPDATE_DELAY=100000",
        };
        for (const char* kept : {"DISPLAY", "LIBGL_ALWAYS_SOFTWARE", "TMPDIR", "PATH", "DBUS_SESSION_BUS_ADDRESS",
                                 "GSETTINGS_BACKEND"}) {
            if (const char* value = std::getenv(kept)) environment.push_back(std::string(kept) + "=" + value);
        }
        environment.insert(environment.end(), more.begin(), more.end());
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, (scratch_ / "work").c_str());
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (scratch_ / "stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string program = TAMSEL_PROGRAM;
        std::vector<std::string> arguments;
        for (const fs::path& path : paths) arguments.push_back(path.native());
        std::vector<char*> argv = {program.data()};
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The program's application on the bus, found by its name, with the
    // window's controls in it.
    Node application() {
        Node found;
        EXPECT_TRUE(wait_on_bus([&] {
            Node desktop(atspi_get_desktop(0));
            for (const Node& app : desktop.children()) {
                if (app.name() != "Tamsel") continue;
                atspi_accessible_clear_cache(app.get());
                if (!find(app, ATSPI_ROLE_PUSH_BUTTON, "Add videos")) continue;
                found = app;
                read_anew = found.get();
                return true;
            }
            return false;
        })) << "no application \"Tamsel\" with its controls on the accessibility bus";
        return found;
    }

    // Keys typed into the window, as the X server's keyboard gives them;
    // or, `sent`, sent to the window alone (as a screen reader's tools and
    // other programs send them: no other event comes with them).
    void press_keys(const std::vector<std::string>& keys, bool sent = false) {
        if (!window_) {
            const testing::CommandResult found = testing::run_command({"xdotool", "search", "--sync", "--class", "Tamsel"});
            window_ = found.output.substr(0, found.output.find('\n'));
            ASSERT_FALSE(window_->empty());
            ASSERT_EQ(testing::run_command({"xdotool", "windowfocus", "--sync", *window_}).exit_code, 0);
        }
        std::vector<std::string> command = {"xdotool", "key", "--delay", "150"};
        if (sent) command.insert(command.end(), {"--window", *window_});
        command.insert(command.end(), keys.begin(), keys.end());
        ASSERT_EQ(testing::run_command(command).exit_code, 0);
    }

    // The list of cards, once its items are in.
    std::vector<Node> cards(const Node& app, std::size_t count) {
        std::vector<Node> items;
        EXPECT_TRUE(wait_on_bus([&] {
            const std::vector<Node> lists = all_of(app, ATSPI_ROLE_LIST);
            items = lists.empty() ? std::vector<Node>{} : lists.front().children();
            return items.size() == count;
        }));
        return items;
    }

    // Both cards read, and a plan on each.
    Node ready_button(const Node& app) {
        Node button;
        EXPECT_TRUE(wait_on_bus([&] {
            button = find(app, ATSPI_ROLE_PUSH_BUTTON, "Make 2 Videos Fit");
            return button && button.has(ATSPI_STATE_ENABLED);
        }));
        return button;
    }

    // What the program wrote to its standard error so far.
    std::string errors() const {
        std::ifstream file(scratch_ / "stderr");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    testing::TempDir scratch_;
    pid_t pid_ = 0;
    std::optional<std::string> window_;
};

TEST_F(ScreenReaderTest, TheApplicationIsFoundByItsNameWithItsWindow) {
    start();
    const Node app = application();
    ASSERT_TRUE(app);
    EXPECT_EQ(app.role(), ATSPI_ROLE_APPLICATION);
    const std::vector<Node> windows = app.children();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].role(), ATSPI_ROLE_FRAME);
    EXPECT_EQ(windows[0].name(), "Tamsel");
}

// A screen reader outlives the programs it reads. One window read to its
// frame and gone, and a second one read after it: the screen reader's
// library keeps count of what it holds of both, and warns of nothing.
TEST_F(ScreenReaderTest, AWindowThatLeftLeavesTheScreenReaderSound) {
    ObjectWarnings warnings;
    start();
    {
        const Node app = application();
        ASSERT_TRUE(app);
        ASSERT_EQ(app.children().size(), 1u);
    }
    stop();
    // The screen reader has heard that it left.
    ASSERT_TRUE(wait_on_bus([&] {
        const Node desktop(atspi_get_desktop(0));
        const std::vector<Node> apps = desktop.children();
        return std::none_of(apps.begin(), apps.end(), [](const Node& app) { return app.name() == "Tamsel"; });
    }));
    start();
    const Node app = application();
    ASSERT_TRUE(app);
    const std::vector<Node> windows = app.children();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].name(), "Tamsel");
    EXPECT_EQ(warnings.messages, std::vector<std::string>{});
}

TEST_F(ScreenReaderTest, TheMainControlsAreFoundByRoleAndName) {
    start();
    const Node app = application();
    ASSERT_TRUE(app);
    const Node add = find(app, ATSPI_ROLE_PUSH_BUTTON, "Add videos");
    ASSERT_TRUE(add);
    EXPECT_EQ(add.description(), "");  // its hover text is its name and its keys
    // The destination choice: a radio button a place, the chosen one checked.
    const std::vector<Node> places = all_of(app, ATSPI_ROLE_RADIO_BUTTON);
    std::vector<std::string> names = names_of(places);
    names.resize(std::min<std::size_t>(names.size(), 5));
    EXPECT_EQ(names, (std::vector<std::string>{"Discord", "Email", "WhatsApp", "Custom size", "Smaller"}));
    const Node discord = find(app, ATSPI_ROLE_RADIO_BUTTON, "Discord");
    ASSERT_TRUE(discord);
    EXPECT_TRUE(discord.has(ATSPI_STATE_CHECKED));
    EXPECT_EQ(discord.description(), "20 MB");
    // Nothing to make yet: there, and not enabled.
    const Node fit = find(app, ATSPI_ROLE_PUSH_BUTTON, "Make It Fit");
    ASSERT_TRUE(fit);
    EXPECT_FALSE(fit.has(ATSPI_STATE_ENABLED));
    // An icon alone is named by its hover text, never by the icon's name.
    const Node settings = find(app, ATSPI_ROLE_PUSH_BUTTON, "Settings");
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings.has(ATSPI_STATE_FOCUSABLE));
    EXPECT_FALSE(find(app, ATSPI_ROLE_PUSH_BUTTON, "Gear"));
}

TEST_F(ScreenReaderTest, TwoAddedClipsAreTwoItemsOfTheListNamedAfterTheirFilesAndTellTheirPlans) {
    const fs::path first = clip("first clip.mp4");
    const fs::path second = clip("второй.mp4");
    start({first, second});
    const Node app = application();
    ASSERT_TRUE(app);
    const std::vector<Node> items = cards(app, 2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].role(), ATSPI_ROLE_LIST_ITEM);
    // As the user wrote them, in any writing system.
    EXPECT_EQ(names_of(items), (std::vector<std::string>{"first clip.mp4", "второй.mp4"}));
    // Read, each card tells its plan in place of "Reading the video…".
    ASSERT_TRUE(wait_on_bus([&] {
        for (const Node& item : items) {
            const std::string said = item.description();
            if (said.empty() || said == "Reading the video…" || said.find(" × ") == std::string::npos) return false;
        }
        return true;
    })) << items[0].description();
}

TEST_F(ScreenReaderTest, MakeItFitPressedThroughItsActionStartsBothCopies) {
    start({clip("one.mp4"), clip("two.mp4")});
    const Node app = application();
    ASSERT_TRUE(app);
    const Node fit = ready_button(app);
    ASSERT_TRUE(fit);
    // Each card tells when it turns busy: heard as it happens, however
    // slowly the tree is read beside it (a copy of a short clip can be
    // made before one walk through the tree ends).
    FocusEvents busy;
    AtspiEventListener* listener = atspi_event_listener_new(FocusEvents::heard, &busy, nullptr);
    ASSERT_TRUE(atspi_event_listener_register(listener, "object:state-changed:busy", nullptr));
    ASSERT_TRUE(fit.press());
    // One copy made at a time: the first card turns busy, the second after it.
    EXPECT_TRUE(wait_on_bus([&] { return busy.names.size() >= 2; })) << busy.names.size();
    EXPECT_EQ(busy.names, (std::vector<std::string>{"one.mp4", "two.mp4"}));
    atspi_event_listener_deregister(listener, "object:state-changed:busy", nullptr);
    g_object_unref(listener);
}

TEST_F(ScreenReaderTest, ACardsProgressValueRises) {
    start({clip("one.mp4"), clip("two.mp4")});
    const Node app = application();
    ASSERT_TRUE(app);
    const Node fit = ready_button(app);
    ASSERT_TRUE(fit);
    ASSERT_TRUE(fit.press());
    std::optional<double> first;
    std::optional<double> later;
    ASSERT_TRUE(wait_on_bus([&] {
        const std::vector<Node> bars = all_of(app, ATSPI_ROLE_PROGRESS_BAR);
        if (bars.empty()) return false;
        const std::optional<double> now = bars.front().value();
        if (!now) return false;
        if (!first) first = now;
        if (*now > *first) later = now;
        return later.has_value();
    }));
    EXPECT_GE(*first, 0.0);
    EXPECT_LE(*later, 100.0);
}

// A fresh window's Tab stops in order, and the first again.
const std::vector<std::string> fresh_window_stops = {
    "Add videos", "Settings", "Help", "Discord", "Email", "WhatsApp", "Custom size", "Smaller",
    "Free · 20 MB", "Nitro Basic · 50 MB", "Nitro · 1 GB", "Choose videos…", "Not now", "Check automatically",
    "Save next to the original", "1 at a time", "2 at a time", "Add videos"};

TEST_F(ScreenReaderTest, TabSendsAFocusEventForEachStopInTheWindowsOrder) {
    start();
    const Node app = application();
    ASSERT_TRUE(app);
    FocusEvents events;
    AtspiEventListener* listener = atspi_event_listener_new(FocusEvents::heard, &events, nullptr);
    ASSERT_TRUE(atspi_event_listener_register(listener, "object:state-changed:focused", nullptr));
    const std::vector<std::string>& stops = fresh_window_stops;
    press_keys(std::vector<std::string>(stops.size(), "Tab"));
    EXPECT_TRUE(wait_on_bus([&] { return events.names.size() >= stops.size(); }));
    EXPECT_EQ(events.names, stops);
    atspi_event_listener_deregister(listener, "object:state-changed:focused", nullptr);
    g_object_unref(listener);
}

// A screen reader speaks each stop as the key lands: the focus event of a
// Tab goes out with the frame that moved the focus, never held until the
// next key. One key at a time, the next sent only once the last one's
// event came.
TEST_F(ScreenReaderTest, EachTabsFocusEventComesBeforeTheNextKey) {
    start();
    const Node app = application();
    ASSERT_TRUE(app);
    FocusEvents events;
    AtspiEventListener* listener = atspi_event_listener_new(FocusEvents::heard, &events, nullptr);
    ASSERT_TRUE(atspi_event_listener_register(listener, "object:state-changed:focused", nullptr));
    const std::vector<std::string>& stops = fresh_window_stops;
    for (std::size_t stop = 0; stop < stops.size(); ++stop) {
        press_keys({"Tab"}, true);
        // Generous for a sanitized build on a busy machine: the event comes
        // in milliseconds, or with the next key, which is not sent.
        ASSERT_TRUE(testing::wait_until(
            [&] {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                return events.names.size() > stop;
            },
            std::chrono::minutes(2)))
            << "no focus event for Tab " << stop + 1 << " (" << stops[stop] << ") before the next key";
        EXPECT_EQ(events.names.back(), stops[stop]);
    }
    EXPECT_EQ(events.names, stops);
    atspi_event_listener_deregister(listener, "object:state-changed:focused", nullptr);
    g_object_unref(listener);
}

TEST_F(ScreenReaderTest, SettingsOpenedThroughItsActionIsADialogWithItsTabsAndEscClosesIt) {
    start();
    const Node app = application();
    ASSERT_TRUE(app);
    ASSERT_TRUE(find(app, ATSPI_ROLE_PUSH_BUTTON, "Settings").press());
    Node dialog;
    ASSERT_TRUE(wait_on_bus([&] { return static_cast<bool>(dialog = find(app, ATSPI_ROLE_DIALOG, "Settings")); }));
    EXPECT_TRUE(dialog.has(ATSPI_STATE_MODAL));
    const std::vector<Node> lists = all_of(dialog, ATSPI_ROLE_PAGE_TAB_LIST);
    ASSERT_EQ(lists.size(), 1u);
    const std::vector<Node> tabs = lists.front().children();
    EXPECT_EQ(names_of(tabs), (std::vector<std::string>{"General", "Limits", "Updates"}));
    ASSERT_FALSE(tabs.empty());
    EXPECT_TRUE(tabs.front().has(ATSPI_STATE_SELECTED));
    // A switch is read under its row's title.
    const Node app_menu = find(dialog, ATSPI_ROLE_TOGGLE_BUTTON, "Add to app menu");
    EXPECT_TRUE(app_menu);

    press_keys({"Escape"});
    EXPECT_TRUE(wait_on_bus([&] { return !find(app, ATSPI_ROLE_DIALOG, "Settings"); }));
}

TEST_F(ScreenReaderTest, TextSetInTheSizeFieldIsTakenAsTyped) {
    start();
    const Node app = application();
    ASSERT_TRUE(app);
    const Node custom = find(app, ATSPI_ROLE_RADIO_BUTTON, "Custom size");
    ASSERT_TRUE(custom.press());
    Node field;
    ASSERT_TRUE(wait_on_bus([&] { return static_cast<bool>(field = find(app, ATSPI_ROLE_ENTRY, "Size")); }));
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(field.get());
    ASSERT_NE(editable, nullptr);
    ASSERT_TRUE(atspi_editable_text_set_text_contents(editable, "12,5", nullptr));
    g_object_unref(editable);
    // As typed: the size applies at once, the tile says so.
    EXPECT_TRUE(wait_on_bus([&] { return find(app, ATSPI_ROLE_RADIO_BUTTON, "Custom size").description() == "12.5 MB"; }));
    // The field, not being typed into, shows the size it now holds.
    AtspiText* text = atspi_accessible_get_text_iface(field.get());
    ASSERT_NE(text, nullptr);
    gchar* shown = atspi_text_get_text(text, 0, -1, nullptr);
    EXPECT_STREQ(shown, "12.5");
    g_free(shown);
    g_object_unref(text);
}

// [SECTION] A session of its own

// The address of the accessibility bus, as a session bus's launcher tells
// it to whoever asks: an empty one when none answers.
std::string accessibility_bus_address() {
    std::string address;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr) return address;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                  nullptr);
    if (reply != nullptr) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        address = text;
        g_variant_unref(reply);
    }
    g_object_unref(session);
    return address;
}

// Where a bus address's socket lies: its "path=" up to the next ",".
std::string socket_of(const std::string& address) {
    const std::size_t at = address.find("path=");
    if (at == std::string::npos) return "";
    const std::size_t from = at + 5;
    return address.substr(from, address.find(',', from) - from);
}

// Another session like the test's, started and ended while the test's
// runs (as another test program's is, beside it, with nothing of the
// test's session), has an accessibility bus of its own and leaves the
// test's one working.
TEST_F(ScreenReaderTest, ASecondSessionAtOnceLeavesThisSessionsAccessibilityBusAlone) {
    const std::string ours = socket_of(accessibility_bus_address());
    ASSERT_FALSE(ours.empty());
    const testing::CommandResult other = testing::run_command(
        {"env", "-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "XDG_RUNTIME_DIR", TAMSEL_WITH_ACCESSIBILITY_BUS,
         "gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
         "org.a11y.Bus.GetAddress"});
    ASSERT_EQ(other.exit_code, 0) << other.output;
    const std::string theirs = socket_of(other.output);
    ASSERT_FALSE(theirs.empty()) << other.output;
    EXPECT_NE(theirs, ours) << other.output;
    EXPECT_TRUE(fs::exists(ours)) << ours;
    start();
    EXPECT_TRUE(application());
}

// [SECTION] A registry that comes late

// A bus of the test's own standing in for the accessibility bus, on which
// the registry is not there until the test starts it: dbus-daemon's plain
// session setup knows no registry to start by itself.
class LateRegistry {
public:
    LateRegistry() {
        const testing::CommandResult daemon =
            testing::run_command({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
        std::istringstream lines(daemon.output);
        std::getline(lines, address_);
        lines >> daemon_;
    }
    ~LateRegistry() {
        if (connection_ != nullptr) g_object_unref(connection_);
        for (pid_t pid : {registry_, daemon_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            if (pid == registry_) ::waitpid(pid, nullptr, 0);
        }
    }
    LateRegistry(const LateRegistry&) = delete;
    LateRegistry& operator=(const LateRegistry&) = delete;

    const std::string& address() const { return address_; }
    bool up() const { return !address_.empty() && daemon_ > 0; }

    // The real registry, on this bus.
    bool start_registry() {
        std::vector<std::string> environment = {"AT_SPI_BUS_ADDRESS=" + address_};
        for (const char* kept : {"DISPLAY", "PATH", "DBUS_SESSION_BUS_ADDRESS", "GSETTINGS_BACKEND"}) {
            if (const char* value = std::getenv(kept)) environment.push_back(std::string(kept) + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = "/usr/libexec/at-spi2-registryd";
        std::vector<char*> argv = {program.data(), nullptr};
        return ::posix_spawn(&registry_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
    }

    // The names of the applications the registry's desktop holds; empty
    // while no registry answers.
    std::vector<std::string> applications() {
        std::vector<std::string> names;
        if (connection_ == nullptr) {
            connection_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            if (connection_ == nullptr) return names;
        }
        GVariant* children = g_dbus_connection_call_sync(
            connection_, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
            "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
        if (children == nullptr) return names;
        GVariantIter* entries = nullptr;
        g_variant_get(children, "(a(so))", &entries);
        const gchar* bus_name = nullptr;
        const gchar* path = nullptr;
        while (g_variant_iter_loop(entries, "(&s&o)", &bus_name, &path)) {
            GVariant* name = g_dbus_connection_call_sync(
                connection_, bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
            if (name == nullptr) continue;
            GVariant* value = nullptr;
            g_variant_get(name, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) names.emplace_back(g_variant_get_string(value, nullptr));
            g_variant_unref(value);
            g_variant_unref(name);
        }
        g_variant_iter_free(entries);
        g_variant_unref(children);
        return names;
    }

private:
    std::string address_;
    pid_t daemon_ = 0;
    pid_t registry_ = 0;
    GDBusConnection* connection_ = nullptr;
};

// The window started while no registry answers: its registration fails
// (the bridge says so); once a registry is up, a screen reader started
// then finds the application all the same.
TEST_F(ScreenReaderTest, AWindowStartedBeforeItsRegistryIsFoundOnceTheRegistryIsUp) {
    LateRegistry bus;
    ASSERT_TRUE(bus.up());
    start({}, {"AT_SPI_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(testing::wait_until([&] { return errors().find("Could not obtain desktop path") != std::string::npos; }))
        << errors();
    EXPECT_TRUE(bus.applications().empty());
    ASSERT_TRUE(bus.start_registry());
    std::vector<std::string> found;
    EXPECT_TRUE(testing::wait_until([&] {
        found = bus.applications();
        return !found.empty();
    })) << errors();
    EXPECT_EQ(found, std::vector<std::string>{"Tamsel"});
}

}  // namespace
}  // namespace tamsel
