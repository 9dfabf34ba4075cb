// The "notifications" thread against the real notification server (dunst,
// on the test's X display and a session bus of the test's own) and, for a
// sandbox, the real desktop portal in front of it: what the server
// receives, the clicks made in the server coming back, a batch's later
// notice taking the place of the earlier, the body escaped for a server that
// reads markup, and a bus without a server.

#include "shell/desktop/notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "captured_errors.h"
#include "notification_server.h"
#include "portal_bus.h"
#include "test_support.h"
#include "thread_names.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::Dunst;
using testing::PrivateBus;
using testing::Received;

Notice copy_made(std::uint64_t batch, const std::string& summary, const fs::path& copy) {
    return {batch, summary, "9.2 MB · under the 10 MB for Discord · was 154 MB", "transfer.complete",
            {{NoticeAction::ShowInFolder, "Show in folder", copy}, {NoticeAction::Play, "Play", copy}}};
}

// The next click the notifier hands back, once it has come.
std::optional<InvokedAction> next_click(Notifier& notifier) {
    std::optional<InvokedAction> click;
    testing::wait_until([&] { return (click = notifier.take_invoked()).has_value(); });
    return click;
}

TEST(Notifier, TellsTheServerAndHearsItsButtonsAndTheClick) {
    const PrivateBus bus;
    ASSERT_TRUE(bus.running());
    const Dunst dunst;
    ASSERT_TRUE(dunst.serving());
    std::atomic<int> repaints{0};
    const fs::path copy = "/videos/a (Discord).mp4";
    {
        Result<Notifier> notifier = Notifier::start([&repaints] { ++repaints; }, NotificationRoute::Server);
        ASSERT_TRUE(notifier) << notifier.error();
        EXPECT_TRUE(testing::threads_become("notifications", 1));
        notifier->notify(copy_made(1, "“a (Discord).mp4” is ready", copy));

        const std::vector<Received> received = dunst.wait_for(1);
        ASSERT_EQ(received.size(), 1u);
        const Received& shown = received[0];
        EXPECT_EQ(shown.app_name, "Tamsel");
        EXPECT_EQ(shown.summary, "“a (Discord).mp4” is ready");
        EXPECT_EQ(shown.body, "9.2 MB · under the 10 MB for Discord · was 154 MB");
        EXPECT_EQ(shown.icon, "Orvane.Tamsel");
        EXPECT_EQ(shown.desktop_entry, "Orvane.Tamsel");
        EXPECT_EQ(shown.category, "transfer.complete");
        EXPECT_EQ(shown.actions, (std::map<std::string, std::string>{
                                     {"default", "Show Tamsel"}, {"show-in-folder", "Show in folder"}, {"play", "Play"}}));
        EXPECT_EQ(repaints, 0);

        struct Case {
            const char* clicked;  // a button's label, or none: the notification itself
            InvokedAction heard;
        };
        const Case cases[] = {{"Show in folder", {NoticeAction::ShowInFolder, copy}},
                              {"Play", {NoticeAction::Play, copy}},
                              {nullptr, {NoticeAction::Raise, {}}}};
        for (const Case& row : cases) {
            SCOPED_TRACE(row.clicked ? row.clicked : "the notification");
            const int before = repaints;
            ASSERT_TRUE(row.clicked ? dunst.choose(row.clicked) : dunst.click());
            EXPECT_EQ(next_click(*notifier), std::optional(row.heard));
            // Each click with a frame, asked for once it was sent.
            EXPECT_TRUE(testing::wait_until([&] { return repaints == before + 1; }));
            EXPECT_EQ(notifier->take_invoked(), std::nullopt);
        }
        EXPECT_EQ(notifier->notices_handled(), 1u);
    }
    EXPECT_TRUE(testing::threads_become("notifications", 0));
}

// A batch is one notification: its later notice takes the place of the
// earlier, another batch's is one more. Once the user closed the batch's
// notification, its next notice is shown as a new one.
TEST(Notifier, ALaterNoticeOfTheBatchTakesThePlaceOfTheEarlier) {
    const PrivateBus bus;
    ASSERT_TRUE(bus.running());
    const Dunst dunst;
    ASSERT_TRUE(dunst.serving());
    Result<Notifier> notifier = Notifier::start({}, NotificationRoute::Server);
    ASSERT_TRUE(notifier) << notifier.error();

    notifier->notify(copy_made(1, "“a.mp4” is ready", "/v/a.mp4"));
    notifier->notify(copy_made(1, "2 copies are ready", "/v/b.mp4"));
    std::vector<Received> received = dunst.wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].summary, "2 copies are ready");
    EXPECT_EQ(received[1].id, received[0].id);
    EXPECT_EQ(dunst.displayed(), 1);
    // Its buttons are the later notice's.
    ASSERT_TRUE(dunst.choose("Show in folder"));
    EXPECT_EQ(next_click(*notifier), std::optional(InvokedAction{NoticeAction::ShowInFolder, "/v/b.mp4"}));

    notifier->notify(copy_made(2, "“c.mp4” is ready", "/v/c.mp4"));
    received = dunst.wait_for(3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_NE(received[2].id, received[0].id);
    EXPECT_EQ(dunst.displayed(), 2);

    // The user closes them. The server puts a closed notification away in
    // its history, where a notice that named it to replace would go too,
    // unseen: batch 1's next is a notification of its own.
    ASSERT_EQ(testing::run_command({"dunstctl", "close-all"}).exit_code, 0);
    ASSERT_TRUE(testing::wait_until([&] { return dunst.displayed() == 0; }));
    // (A notice told after the close has been said: the thread has heard it
    // before the next.)
    notifier->notify(copy_made(3, "“e.mp4” is ready", "/v/e.mp4"));
    ASSERT_EQ(dunst.wait_for(4).size(), 4u);
    notifier->notify(copy_made(1, "3 copies are ready", "/v/d.mp4"));
    received = dunst.wait_for(5);
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[4].summary, "3 copies are ready");
    EXPECT_NE(received[4].id, received[0].id);
    EXPECT_TRUE(testing::wait_until([&] { return dunst.displayed() == 2; }));
}

// A body is plain text: where the server reads markup in bodies, it is
// escaped, so that a name with "&" or "<" shows as it is; the summary never
// holds markup.
TEST(Notifier, EscapesTheBodyForAServerThatReadsMarkup) {
    struct Case {
        const char* markup;
        const char* received;
    };
    const Case cases[] = {{"full", "“Tom &amp; Jerry &lt;1&gt;.mp4”: 1 KB"}, {"no", "“Tom & Jerry <1>.mp4”: 1 KB"}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.markup);
        const PrivateBus bus;
        ASSERT_TRUE(bus.running());
        const Dunst dunst(row.markup);
        ASSERT_TRUE(dunst.serving());
        Result<Notifier> notifier = Notifier::start({}, NotificationRoute::Server);
        ASSERT_TRUE(notifier) << notifier.error();
        Notice notice = copy_made(1, "“Tom & Jerry <1>.mp4” is ready", "/v/t.mp4");
        notice.body = "“Tom & Jerry <1>.mp4”: 1 KB";
        notifier->notify(notice);
        const std::vector<Received> received = dunst.wait_for(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].summary, "“Tom & Jerry <1>.mp4” is ready");
        EXPECT_EQ(received[0].body, row.received);
    }
}

// No server on the bus, or no bus at all: nothing breaks, no click ever
// comes, and one line on standard error says so, however many notices.
TEST(Notifier, WithoutAServerNothingBreaksAndOneLineSaysSo) {
    for (const bool has_bus : {true, false}) {
        SCOPED_TRACE(has_bus ? "a bus without a server" : "no bus");
        const PrivateBus bus;
        ASSERT_TRUE(bus.running());
        std::optional<testing::ScopedEnv> no_bus;
        if (!has_bus) no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        testing::CapturedErrors errors;
        {
            Result<Notifier> notifier = Notifier::start({}, NotificationRoute::Server);
            ASSERT_TRUE(notifier) << notifier.error();
            for (std::uint64_t batch = 1; batch <= 3; ++batch) {
                notifier->notify(copy_made(batch, "“a.mp4” is ready", "/v/a.mp4"));
            }
            ASSERT_TRUE(testing::wait_until([&] { return notifier->notices_handled() == 3; }));
            EXPECT_EQ(notifier->take_invoked(), std::nullopt);
        }
        const std::string text = errors.text();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(text.rfind("Tamsel: no notification was shown (", 0), 0u) << text;
    }
}

TEST(NotificationRoute, ThePortalInASandboxElseTheServer) {
    const testing::TempDir root;
    EXPECT_EQ(notification_route(root / ".flatpak-info"), NotificationRoute::Server);
    testing::write_file(root / ".flatpak-info", "[Application]\nname=Orvane.Tamsel\n");
    EXPECT_EQ(notification_route(root / ".flatpak-info"), NotificationRoute::Portal);
}

// The desktop portal and its GTK backend have come up, started by the bus
// for a first call: the portal hands a notification on to the backend
// without waiting for it, so one that a backend still starting missed would
// be lost without a word.
bool portal_serving() {
    const std::string version = testing::run_command(
        {"dbus-send", "--session", "--print-reply", "--reply-timeout=600000", "--dest=org.freedesktop.portal.Desktop",
         "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties.Get",
         "string:org.freedesktop.portal.Notification", "string:version"}).output;
    if (version.find("uint32") == std::string::npos) return false;
    return testing::wait_until([] {
        return testing::run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                     "string:org.freedesktop.impl.portal.desktop.gtk"})
                   .output.find("boolean true") != std::string::npos;
    });
}

// In a sandbox the desktop portal tells the server: the real
// xdg-desktop-portal, started by the bus as on a desktop, with its GTK
// backend, which hands the notification to dunst; the clicks come back
// through the portal.
TEST(Notifier, InASandboxThePortalTellsTheServerAndHearsItsButtons) {
    const testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
    const testing::PortalBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon didn't start";
    const Dunst dunst;
    ASSERT_TRUE(dunst.serving());
    ASSERT_TRUE(portal_serving());
    Result<Notifier> notifier = Notifier::start({}, NotificationRoute::Portal);
    ASSERT_TRUE(notifier) << notifier.error();
    const fs::path copy = "/videos/a (Discord).mp4";
    notifier->notify(copy_made(1, "“a (Discord).mp4” is ready", copy));
    const std::vector<Received> received = dunst.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "“a (Discord).mp4” is ready");
    EXPECT_EQ(received[0].body, "9.2 MB · under the 10 MB for Discord · was 154 MB");
    EXPECT_EQ(received[0].actions.count("show-in-folder"), 1u);
    EXPECT_EQ(received[0].actions.count("play"), 1u);

    // (The click on the notification itself the portal's GTK backend gives
    // to the sandboxed application's own activation on the bus, which a
    // test outside a sandbox has not got; the buttons come back as the
    // portal's signal.)
    ASSERT_TRUE(dunst.choose("Show in folder"));
    EXPECT_EQ(next_click(*notifier), std::optional(InvokedAction{NoticeAction::ShowInFolder, copy}));

    // The same batch again goes under the same id, which the portal is to
    // replace. (Its GTK backend hands it to this server as a notification
    // of its own, so only what arrived is checked.)
    notifier->notify(copy_made(1, "2 copies are ready", "/videos/b (Discord).mp4"));
    const std::vector<Received> again = dunst.wait_for(2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].summary, "2 copies are ready");
    ASSERT_TRUE(dunst.choose("Play"));
    const std::optional<InvokedAction> played = next_click(*notifier);
    ASSERT_TRUE(played);
    EXPECT_EQ(played->action, NoticeAction::Play);
}

}  // namespace
}  // namespace tamsel
