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
#include "test_service.h"
#include "test_support.h"
#include "thread_names.h"
#include "thread_start.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::StubOpener;
using testing::TestService;
using testing::TempDir;

using testing::kFileManager;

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
