// The services that ask the session bus, against small stand-ins for a file
// manager and the desktop portal. Runs under with_session_bus.sh.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/desktop/desktop.h"
#include "stub_opener.h"
#include "test_support.h"
#include "thread_names.h"
#include "thread_start.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::StubOpener;
using testing::TempDir;

// How long a call on the test's bus may take: only a hang runs it out.
const gint kCallWait = static_cast<gint>(std::chrono::milliseconds(testing::kHangGuard).count());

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
        ready_.wait_for(lock, testing::kHangGuard, [&] { return calls_.size() >= count; });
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

constexpr const char* kFileManager = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

TEST(RevealInFolder, AsksTheFileManagerToShowTheFile) {
    TempDir scratch;
    const fs::path odd = scratch / "my clip\n#1 \xff.mp4";
    testing::write_file(odd, "x");
    StubOpener opener;
    const std::set<std::string> inherited = testing::inherited_descriptors();
    TestService manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManager,
                        [](const std::string&, GVariant*) { return g_variant_new("()"); });
    ASSERT_TRUE(manager.owns_name());
    reveal_in_folder(odd);
    const std::string uri = "file://" + scratch.path().native() + "/my%20clip%0A%231%20%FF.mp4";
    EXPECT_EQ(manager.wait_for_calls(1), std::vector<std::string>{"ShowItems(['" + uri + "'], '')"});
    // The file manager goes with the test: were its answer still on the way,
    // the reveal would open the folder instead, in the next test's opener.
    EXPECT_TRUE(testing::threads_become("reveal", 0));
    EXPECT_FALSE(opener.called());
    EXPECT_EQ(testing::inherited_descriptors(), inherited);
}

TEST(RevealInFolder, OpensTheFolderWhenTheFileManagerRefusesOrTheFileIsGone) {
    TempDir scratch;
    testing::write_file(scratch / "clip.mp4", "x");
    struct Case {
        const char* name;
        bool answers;
        size_t asked;
    };
    const Case cases[] = {{"clip.mp4", false, 1}, {"gone.mp4", true, 0}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StubOpener opener;
        TestService manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManager,
                            [&](const std::string&, GVariant*) { return row.answers ? g_variant_new("()") : nullptr; });
        ASSERT_TRUE(manager.owns_name());
        reveal_in_folder(scratch / row.name);
        EXPECT_EQ(opener.wait_for_call(), std::optional(std::vector<std::string>{scratch.path().native()}));
        EXPECT_EQ(manager.calls().size(), row.asked);
        EXPECT_TRUE(testing::threads_become("reveal", 0));
    }
    EXPECT_TRUE(StubOpener::children_reaped());
}

constexpr const char* kPortalBoth = R"(<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
</interface></node>)";
constexpr const char* kPortalOld = R"(<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
</interface></node>)";

TEST(DarkMode, FollowsThePortalsColorScheme) {
    struct Case {
        const char* introspection;
        guint32 scheme;
        bool dark;
        const char* asked;
    };
    const Case cases[] = {
        {kPortalBoth, 1, true, "ReadOne"}, {kPortalBoth, 0, false, "ReadOne"}, {kPortalBoth, 2, false, "ReadOne"},
        {kPortalOld, 1, true, "Read"},     {kPortalOld, 0, false, "Read"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.asked) + " " + std::to_string(row.scheme));
        TestService portal("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", row.introspection,
                           [&](const std::string& method, GVariant*) {
                               GVariant* value = g_variant_new_uint32(row.scheme);
                               // Read wraps the value in one more variant.
                               if (method == "Read") value = g_variant_new_variant(value);
                               return g_variant_new("(v)", value);
                           });
        ASSERT_TRUE(portal.owns_name());
        EXPECT_EQ(system_uses_dark_mode(testing::kHangGuard), row.dark);
        EXPECT_EQ(portal.calls(),
                  std::vector<std::string>{std::string(row.asked) + "('org.freedesktop.appearance', 'color-scheme')"});
    }
}

// A bus without a portal leaves GNOME's settings, here in memory: light.
TEST(DarkMode, WithoutAPortalOnTheBusIsLight) { EXPECT_FALSE(system_uses_dark_mode()); }

TEST(DarkModeReader, ReadsOnItsOwnThreadAndTellsOnlyChanges) {
    {
        const RefuseThreadStarts refuse("dark-mode");
        const Result<DarkModeReader> refused = DarkModeReader::start({});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Resource temporarily unavailable");
    }
    std::atomic<guint32> scheme{1};
    std::atomic<int> answered{0};
    TestService portal("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalBoth,
                       [&](const std::string&, GVariant*) {
                           GVariant* reply = g_variant_new("(v)", g_variant_new_uint32(scheme));
                           ++answered;
                           return reply;
                       });
    ASSERT_TRUE(portal.owns_name());
    std::atomic<int> repaints{0};
    const std::uint64_t reads_here = dark_mode_reads_on_this_thread();
    // Readings only when asked, but for the first.
    Result<DarkModeReader> reader =
        DarkModeReader::start([&repaints] { ++repaints; }, testing::kHangGuard, testing::kHangGuard);
    ASSERT_TRUE(reader) << reader.error();
    // The first reading always comes, with a frame.
    ASSERT_TRUE(testing::wait_until([&] { return repaints == 1; }));
    EXPECT_EQ(reader->take_reading(), std::optional<bool>(true));
    EXPECT_EQ(reader->take_reading(), std::nullopt);
    EXPECT_EQ(dark_mode_reads_on_this_thread(), reads_here);
    // The same reading again: nothing new, no frame.
    reader->read_again();
    // Its answer read before the scheme changes.
    ASSERT_TRUE(testing::wait_until([&] { return answered == 2; }));
    // A change: the newest reading and one more frame.
    scheme = 2;
    reader->read_again();
    ASSERT_TRUE(testing::wait_until([&] { return repaints == 2; }));
    EXPECT_EQ(reader->take_reading(), std::optional<bool>(false));
    EXPECT_EQ(portal.calls().size(), 3u);
    EXPECT_EQ(repaints, 2);
}

// Left alone, the reader reads again and again by itself, and asks for a
// frame only for a reading that differs from the one before.
TEST(DarkModeReader, ReadsAgainByItselfAndAsksForAFrameOnlyOnAChange) {
    std::atomic<int> readings{0};
    std::atomic<bool> dark{false};
    std::atomic<int> repaints{0};
    Result<DarkModeReader> reader = DarkModeReader::start([&repaints] { ++repaints; }, testing::kHangGuard,
                                                          std::chrono::milliseconds(1), [&] {
                                                              ++readings;
                                                              return dark.load();
                                                          });
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(testing::wait_until([&] { return readings >= 20; }));
    EXPECT_EQ(repaints, 1);
    EXPECT_EQ(reader->take_reading(), std::optional<bool>(false));
    dark = true;
    ASSERT_TRUE(testing::wait_until([&] { return repaints == 2; }));
    const int read = readings;
    ASSERT_TRUE(testing::wait_until([&] { return readings >= read + 20; }));
    EXPECT_EQ(repaints, 2);
    EXPECT_EQ(reader->take_reading(), std::optional<bool>(true));
    EXPECT_EQ(reader->take_reading(), std::nullopt);
}

// The close waits for the reader: a portal that keeps its reading waiting
// must not keep the close waiting too. The reading would wait for the portal
// until the hang guard; cancelled, it ends long before.
TEST(DarkModeReader, LetGoWhileThePortalKeepsItWaitingItEndsAtOnce) {
    std::mutex lock;
    std::condition_variable answer;
    bool may_answer = false;
    TestService portal("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalBoth,
                       [&](const std::string&, GVariant*) {
                           std::unique_lock hold(lock);
                           answer.wait(hold, [&] { return may_answer; });
                           return g_variant_new("(v)", g_variant_new_uint32(1));
                       });
    ASSERT_TRUE(portal.owns_name());
    {
        Result<DarkModeReader> reader = DarkModeReader::start({}, testing::kHangGuard);
        ASSERT_TRUE(reader) << reader.error();
        ASSERT_EQ(portal.wait_for_calls(1).size(), 1u);
        const auto letting_go = std::chrono::steady_clock::now();
        { const DarkModeReader gone = std::move(*reader); }
        EXPECT_LT(std::chrono::steady_clock::now() - letting_go, testing::kHangGuard)
            << "the reading ran out instead of being cancelled";
        EXPECT_TRUE(testing::threads_become("dark-mode", 0));
    }
    {
        std::lock_guard hold(lock);
        may_answer = true;
    }
    answer.notify_all();
}

}  // namespace
}  // namespace tamsel
