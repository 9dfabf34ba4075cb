// When checks run: the start-up delay, the first check, the day rule, the
// busy guard, manual checks, and the update-ready announcement.
#include <gtest/gtest.h>

#include "test_support.h"
#include "thread_start.h"
#include "updater/updater.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScopedEnv;
using testing::TempDir;

TEST(UpdateDelay, TakesAFiniteNonNegativeNumberElseFifteenSeconds) {
    const Clock::time_point now = Clock::now();
    const struct {
        std::optional<std::string_view> value;
        std::chrono::nanoseconds delay;
    } cases[] = {
        {std::nullopt, 15s},
        {"", 15s},
        {"  ", 15s},
        {"soon", 15s},
        {"-3", 15s},
        {"-1", 15s},
        {"nan", 15s},
        {"NaN", 15s},
        {"inf", 15s},
        {"-Infinity", 15s},
        {"1e300", 15s},
        {"1e30", 15s},
        {"1e10", 15s},  // past the end of the monotonic clock
        {"0x10", 15s},
        {"1e", 15s},
        {".", 15s},
        {"2 5", 15s},
        {" 2.5 ", 2500ms},
        {"\t0\n", 0s},
        {"-0", 0s},
        {"+0.0", 0s},
        {"0.5", 500ms},
        {".5", 500ms},
        {"5.", 5s},
        {"1E1", 10s},
        {"+3", 3s},
        {"2e-3", 2ms},
        {"\xc2\xa0" "1\xe3\x80\x80", 1s},  // no-break space and ideographic space
        {"1000000000", 1'000'000'000s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
        EXPECT_EQ(update_delay(c.value, now), c.delay);
    }
}

// A program under /usr came with a package (the system updates it); one
// anywhere else, /usr/local included, was put there by hand and updates
// itself.
TEST(InstalledAsPackage, IsAProgramUnderUsrButNotUnderUsrLocal) {
    const struct {
        const char* program;
        bool package;
    } cases[] = {
        {"/usr/bin/tamsel", true},
        {"/usr/lib/x86_64-linux-gnu/tamsel/tamsel", true},
        {"/usr/games/tamsel", true},
        {"/usr/./bin/tamsel", true},
        {"/usr//bin/tamsel", true},
        {"/usr/local/bin/tamsel", false},
        {"/usr/local/lib/tamsel/tamsel", false},
        {"/usr/localbin/tamsel", true},  // not /usr/local
        {"/usr/local/../bin/tamsel", true},
        {"/usr/../home/ann/tamsel", false},
        {"/usr", false},
        {"/usr/", false},
        {"/usrbin/tamsel", false},
        {"/opt/Tamsel/tamsel", false},
        {"/home/ann/Downloads/tamsel", false},
        {"/home/ann/usr/bin/tamsel", false},
        {"/tmp/usr/bin/tamsel", false},
        {"usr/bin/tamsel", false},  // not where a running program is named
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(installed_as_package(c.program), c.package) << c.program;
}

constexpr std::uint64_t kNow = 1'800'000'000;

// The two settings the schedule reads and writes, starting as settings in
// which the user turned automatic checks on: none made yet.
struct ScheduleSettings {
    bool check_updates = true;
    std::optional<std::uint64_t> last_update_check;
};

class UpdateFrame : public ::testing::Test {
public:
    UpdateFrame() {
        updater_.shared = std::make_shared<UpdateShared>();
        updater_.first_check_at = start_ + 15s;
        updater_.next_tick_at = updater_.first_check_at;
        updater_.delay = 15s;
    }
    UpdateFrameResult frame(Clock::time_point now, bool automation = false) {
        return update_frame_step(updater_, prefs_.check_updates, prefs_.last_update_check, announced_, now, kNow,
                                 automation, [this](Updater&, bool manual) { checks_.push_back(manual); });
    }
    Clock::time_point start_ = Clock::now();
    Updater updater_;
    ScheduleSettings prefs_;
    std::optional<std::string> announced_;
    std::vector<bool> checks_;
};

TEST_F(UpdateFrame, TheFirstCheckComesAfterTheDelayWhateverItsAge) {
    prefs_.last_update_check = kNow - 60;
    frame(start_ + 14s);
    EXPECT_TRUE(checks_.empty());
    EXPECT_FALSE(updater_.started);
    frame(start_ + 15s);
    EXPECT_EQ(checks_, std::vector<bool>{false});
    EXPECT_TRUE(updater_.started);
    EXPECT_EQ(updater_.next_tick_at, start_ + 15s + 3600s);
}

TEST_F(UpdateFrame, LaterLooksFollowTheDayRule) {
    updater_.started = true;
    const struct {
        const char* name;
        std::optional<std::uint64_t> last;
        bool checks;
    } cases[] = {
        {"a day less a second", kNow - 86'399, false},
        {"a day", kNow - 86'400, true},
        {"never", std::nullopt, true},
        {"in the future", kNow + 10, false},
        {"a day before a future time", kNow + 10 - 86'400, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        checks_.clear();
        prefs_.last_update_check = c.last;
        const Clock::time_point now = updater_.next_tick_at;
        frame(now - 1ms);
        EXPECT_TRUE(checks_.empty());
        frame(now);
        EXPECT_EQ(checks_.size(), c.checks ? 1U : 0U);
        EXPECT_EQ(updater_.next_tick_at, now + 3600s);
        // The next frame doesn't look again.
        frame(now + 1s);
        EXPECT_EQ(checks_.size(), c.checks ? 1U : 0U);
    }
}

TEST_F(UpdateFrame, NoAutomaticCheckWhenOffBusyAutomatedOrInstalled) {
    const struct {
        const char* name;
        std::function<void(UpdateFrame&)> set;
        bool automation;
    } cases[] = {
        {"turned off", [](UpdateFrame& t) { t.prefs_.check_updates = false; }, false},
        {"automation", [](UpdateFrame&) {}, true},
        {"busy", [](UpdateFrame& t) { t.updater_.shared->busy = true; }, false},
        {"installed, waiting to quit", [](UpdateFrame& t) { t.updater_.shared->installed = true; }, false},
        {"installed as a package", [](UpdateFrame& t) { t.updater_.self_update = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefs_ = ScheduleSettings{};
        updater_.shared = std::make_shared<UpdateShared>();
        updater_.self_update = true;
        c.set(*this);
        // Nothing falls due either: no frame is asked for.
        EXPECT_EQ(frame(start_ + 1h, c.automation).wake_at, std::nullopt);
        EXPECT_EQ(frame(start_ + 2h, c.automation).wake_at, std::nullopt);
        EXPECT_TRUE(checks_.empty());
        EXPECT_FALSE(updater_.started);
    }
}

// Turned on later (the user answered, or flipped the switch), the first
// check waits one start-up delay from then, and follows the hourly looks
// after it; a check that already ran keeps its place in the schedule.
TEST_F(UpdateFrame, TurnedOnLaterTheFirstCheckComesOneDelayAfter) {
    prefs_.check_updates = false;
    frame(start_ + 20s);
    EXPECT_TRUE(checks_.empty());

    prefs_.check_updates = true;
    schedule_first_check(updater_, start_ + 100s);
    EXPECT_EQ(updater_.first_check_at, start_ + 115s);
    EXPECT_EQ(frame(start_ + 100s).wake_at, start_ + 115s);
    frame(start_ + 114s);
    EXPECT_TRUE(checks_.empty());
    frame(start_ + 115s);
    EXPECT_EQ(checks_, std::vector<bool>{false});
    EXPECT_EQ(updater_.next_tick_at, start_ + 115s + 3600s);

    // A delay that no longer fits the clock leaves the check at its end.
    Updater late;
    late.shared = std::make_shared<UpdateShared>();
    late.delay = Clock::time_point::max() - start_;
    schedule_first_check(late, start_ + 1s);
    EXPECT_EQ(late.first_check_at, Clock::time_point::max());

    // Once checks run, turning them off and on again moves nothing.
    schedule_first_check(updater_, start_ + 200s);
    EXPECT_EQ(updater_.next_tick_at, start_ + 115s + 3600s);
    EXPECT_EQ(updater_.first_check_at, start_ + 115s);
}

// No thread sleeps until a check is due: each frame names the time the
// window must draw the next one, and none while nothing can fall due.
TEST_F(UpdateFrame, EachFrameSaysWhenTheNextCheckFallsDue) {
    EXPECT_EQ(frame(start_).wake_at, start_ + 15s);
    EXPECT_EQ(frame(start_ + 15s).wake_at, start_ + 15s + 3600s);
    EXPECT_EQ(checks_.size(), 1U);
    EXPECT_EQ(frame(start_ + 20s).wake_at, start_ + 15s + 3600s);

    updater_.shared->busy = true;  // its end brings a frame of its own
    EXPECT_EQ(frame(start_ + 20s).wake_at, std::nullopt);
    updater_.shared->busy = false;
    prefs_.check_updates = false;
    EXPECT_EQ(frame(start_ + 20s).wake_at, std::nullopt);
    prefs_.check_updates = true;
    EXPECT_EQ(frame(start_ + 20s, true).wake_at, std::nullopt);
}

TEST_F(UpdateFrame, TheLastCheckTimeReachesTheSettingsWhenNewer) {
    EXPECT_FALSE(frame(start_).prefs_changed);
    updater_.shared->last_checked = kNow;
    EXPECT_TRUE(frame(start_).prefs_changed);
    EXPECT_EQ(prefs_.last_update_check, kNow);
    EXPECT_FALSE(frame(start_).prefs_changed);
    prefs_.last_update_check = kNow + 5;
    EXPECT_FALSE(frame(start_).prefs_changed);
    EXPECT_EQ(prefs_.last_update_check, kNow + 5);
}

TEST_F(UpdateFrame, EachReadyVersionIsAnnouncedOnce) {
    Manifest manifest;
    manifest.version = "1.0.1";
    updater_.shared->status = ready_status(manifest);
    const std::optional<ToastRequest> toast = frame(start_).toast;
    ASSERT_TRUE(toast.has_value());
    EXPECT_EQ(toast->id, "update-ready");
    EXPECT_EQ(toast->title, "Tamsel 1.0.1 is ready");
    EXPECT_EQ(toast->body, "Restart to update with the button at the top. It never restarts while a video is being made.");
    EXPECT_FALSE(toast->is_error);
    EXPECT_FALSE(frame(start_).toast.has_value());
    manifest.version = "1.0.2";
    updater_.shared->status = ready_status(manifest);
    EXPECT_EQ(frame(start_).toast.value_or(ToastRequest{}).title, "Tamsel 1.0.2 is ready");
    EXPECT_EQ(announced_, "1.0.2");
}

// [SECTION] Checks started for real (against a server that can't be reached)

class StartedChecks : public ::testing::Test {
public:
    void wait_idle() {
        EXPECT_TRUE(testing::wait_until([&] {
            const std::lock_guard lock(updater_.shared->mutex);
            return !updater_.shared->busy;
        })) << "the check didn't end";
    }
    TempDir cache_;
    ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    ScopedEnv base_{"TAMSEL_BASE_URL", "http://127.0.0.1:1"};
    ScopedEnv delay_{"TAMSEL_UPDATE_DELAY", "1000"};
    Updater updater_ = start_updater([] {});
};

TEST_F(StartedChecks, AManualCheckBeforeTheDelayReplacesTheFirstCheck) {
    std::optional<std::uint64_t> last;
    const std::uint64_t before = unix_now();
    check_for_updates_now(updater_, last);
    EXPECT_TRUE(updater_.started);
    ASSERT_TRUE(last.has_value());
    EXPECT_GE(*last, before);
    wait_idle();
    EXPECT_EQ(update_status(updater_).kind, UpdateStatus::Kind::Failed);

    // At the delay the day rule applies to the time just written: no check.
    ScheduleSettings prefs;
    prefs.last_update_check = last;
    std::optional<std::string> announced;
    int checks = 0;
    update_frame_step(updater_, prefs.check_updates, prefs.last_update_check, announced, updater_.first_check_at,
                      unix_now(), false, [&](Updater&, bool) { ++checks; });
    EXPECT_EQ(checks, 0);
}

TEST_F(StartedChecks, OnlyOneCheckRunsAtATime) {
    {
        const std::lock_guard lock(updater_.shared->mutex);
        updater_.shared->busy = true;
    }
    std::optional<std::uint64_t> last = 5;
    check_for_updates_now(updater_, last);
    EXPECT_EQ(last, 5U);
    EXPECT_FALSE(updater_.started);
    start_update_check(updater_, true);
    EXPECT_EQ(update_status(updater_), idle_status());
    const std::lock_guard lock(updater_.shared->mutex);
    updater_.shared->busy = false;
}

TEST_F(StartedChecks, ACheckWhoseThreadCantStartFailsAndTheNextOneRuns) {
    {
        const RefuseThreadStarts refused("update-check");
        start_update_check(updater_, true);
    }
    EXPECT_EQ(update_status(updater_),
              failed_status("The update check couldn’t be started (Resource temporarily unavailable)."));
    {
        const std::lock_guard lock(updater_.shared->mutex);
        EXPECT_FALSE(updater_.shared->busy);
    }
    start_update_check(updater_, true);
    wait_idle();
    EXPECT_EQ(update_status(updater_).message,
              "127.0.0.1 can’t be reached (the connection failed). Check the internet connection and try again.");
}

TEST_F(StartedChecks, AnAutomaticCheckKeepsReadyOnScreenAndAManualOneShowsChecking) {
    Manifest manifest;
    manifest.version = "1.0.1";
    const struct {
        bool manual;
        UpdateStatus shown;
    } cases[] = {{false, ready_status(manifest)}, {true, checking_status()}};
    for (const auto& c : cases) {
        {
            const std::lock_guard lock(updater_.shared->mutex);
            updater_.shared->status = ready_status(manifest);
        }
        // The first repaint comes from the start itself, before its thread.
        auto shown = std::make_shared<std::vector<UpdateStatus>>();
        auto guard = std::make_shared<std::mutex>();
        updater_.repaint = [shown, guard, shared = updater_.shared] {
            const UpdateStatus status = update_status(*shared);
            const std::lock_guard lock(*guard);
            shown->push_back(status);
        };
        start_update_check(updater_, c.manual);
        wait_idle();
        const std::lock_guard lock(*guard);
        ASSERT_FALSE(shown->empty());
        EXPECT_EQ(shown->front(), c.shown);
    }
}

}  // namespace
}  // namespace tamsel
