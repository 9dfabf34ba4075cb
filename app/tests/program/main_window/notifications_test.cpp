// Copies that end while the window is in the background, as the desktop
// hears of them: the real window and App make real copies while another X
// window has the keyboard, or the window is minimised; the real notification
// server (dunst, on the test's display and on a session bus of the test's
// own) receives the notices, and the user's clicks are made in dunst itself.
// The window's loop runs on a clock of the test's own, which moves only
// when the test moves it, so that a notice goes out exactly when the test
// says the gathering span has passed.
//
// Stand-ins play only what the test machine lacks: a window manager
// (tests/window/x11_peer.h: it marks windows shown and hears the urgency
// hint), a file manager (a FileManager1 service of the test's own on the
// bus, as the desktop's file manager would serve it) and the video player
// (xdg-open, recording what it was asked to open).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "captured_errors.h"
#include "driver.h"
#include "gl_driver.h"
#include "jobs/operations.h"
#include "live_support.h"
#include "notification_server.h"
#include "shell/desktop/desktop.h"
#include "stub_opener.h"
#include "test_service.h"
#include "texts.h"
#include "waits.h"
#include "x11_peer.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Dunst;
using testing::MainWindowTest;
using testing::PrivateBus;
using testing::Received;

// A job as the window last showed it.
struct Seen {
    std::uint64_t id = 0;
    JobState state = JobState::Reading;
    fs::path input;
    std::optional<std::string> error;
    std::optional<ConvertOutcome> outcome;
    std::optional<VideoInfo> info;
    Destination destination;
};

// What the window's thread and the test's share.
struct Shared {
    // The loop's clock: it stands still but when the test moves it.
    const Clock::time_point start = Clock::now();
    std::atomic<Clock::duration::rep> offset{0};

    std::mutex mutex;
    std::vector<std::function<void(App&, window::WindowContext&)>> tasks;  // run on the window's thread
    std::vector<Seen> jobs;
    bool focused = false;
    bool minimised = false;
    std::uint64_t notices_handled = 0;
    std::size_t toasts = 0;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<unsigned long> x_window{0};
    std::atomic<bool> close{false};
    RepaintFn wake;

    Clock::time_point now() const { return start + Clock::duration(offset.load()); }

    // Runs `task` on the window's thread, drawn or not.
    void on_window(std::function<void(App&, window::WindowContext&)> task) {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        wake();
    }

    // Moves the loop's clock on and wakes the window to look at it.
    void pass(Clock::duration span) {
        offset += span.count();
        wake();
    }

    template <class Condition>
    bool wait_for(Condition&& condition) {
        return testing::wait_until([&] {
            std::lock_guard lock(mutex);
            return condition();
        });
    }
    // The job added `n`-th (from 0), once it is in `state`.
    bool wait_for_job(std::size_t n, JobState state) {
        return wait_for([&] { return jobs.size() > n && jobs[n].state == state; });
    }
    Seen job(std::size_t n) {
        std::lock_guard lock(mutex);
        return jobs.at(n);
    }
};

class WatchedWindow final : public AppWindow {
public:
    WatchedWindow(WindowedApp windowed, Shared& shared, window::WindowContext& context)
        : AppWindow(std::move(windowed), testing::held_clock()), shared_(shared) {
        testing::keep_gl_driver_loaded();
        shared_.wake = context.wake_fn();
        shared_.x_window = static_cast<unsigned long>(context.x_window());
    }

    void frame_logic(window::WindowContext& context) override {
        run_tasks(context);
        AppWindow::frame_logic(context);
        publish(context);
    }
    void frame_ui(window::WindowContext& context) override {
        AppWindow::frame_ui(context);
        ++shared_.frames;
    }
    bool between_frames(window::WindowContext& context) override {
        run_tasks(context);
        const bool wanted = AppWindow::between_frames(context);
        publish(context);
        return wanted;
    }

private:
    void run_tasks(window::WindowContext& context) {
        std::vector<std::function<void(App&, window::WindowContext&)>> tasks;
        {
            std::lock_guard lock(shared_.mutex);
            tasks.swap(shared_.tasks);
        }
        for (auto& task : tasks) task(app(), context);
    }
    void publish(window::WindowContext& context) {
        std::vector<Seen> jobs;
        for (const Job& job : app().queue->jobs) {
            jobs.push_back({job.id, job.state(), job.input, job.error, job.outcome, job.info, job.destination});
        }
        const bool focused = context.is_focused();
        const bool minimised = context.is_minimised();
        std::lock_guard lock(shared_.mutex);
        shared_.jobs = std::move(jobs);
        shared_.focused = focused;
        shared_.minimised = minimised;
        shared_.notices_handled = windowed().notifier ? windowed().notifier->notices_handled() : 0;
        shared_.toasts = app().toasts.size();
        if (shared_.close) context.close();
    }

    Shared& shared_;
};

// Runs the window with the clips, and `play` on a thread of the test's
// while it is open; the window closes once `play` is done, however it went.
void run_window_with(const std::vector<fs::path>& clips, Shared& shared, const std::function<void()>& play) {
    std::thread test;
    window::WindowOptions options = main_window_options();
    options.now = [&shared] { return shared.now(); };
    const Result<void> ran = window::run_window(options, [&](window::WindowContext& context) {
        auto made = std::make_unique<WatchedWindow>(new_app(context, clips), shared, context);
        test = std::thread([&] {
            play();
            shared.close = true;
            shared.wake();
        });
        return made;
    });
    if (test.joinable()) test.join();
    ASSERT_TRUE(ran) << ran.error();
}

// What the job's card shows of its copy: its size, then how it fits.
std::string card_line(const Seen& job) {
    const ConvertOutcome& outcome = *job.outcome;
    return size_text(static_cast<std::int64_t>(outcome.bytes)) + " · " +
           result_text(outcome.bytes, outcome.limit, job.info->file_bytes, job.destination);
}

std::string copy_name(const Seen& job) { return job.outcome->path.filename().native(); }

std::size_t jobs_in(const std::vector<Seen>& jobs, JobState state) {
    return static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [state](const Seen& job) { return job.state == state; }));
}

// Everything a test of the notifications has around the window: the bus,
// the window manager, a file manager and a video player.
class NotificationsTest : public MainWindowTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.running());
        ASSERT_TRUE(manager_.running());
        ASSERT_TRUE(peer_.connected());
        clips_ = make_folder("clips");
    }

    fs::path clip(const std::string& name) {
        testing::make_clip(clips_ / name, 0.5);
        return clips_ / name;
    }

    // Another window takes the keyboard; the window hears it has lost it.
    bool look_away(Shared& shared) {
        peer_.take_focus();
        shared.wake();
        return shared.wait_for([&] { return !shared.focused; });
    }

    std::size_t attention_asked(const Shared& shared) const {
        const std::vector<unsigned long> asked = manager_.attention_asked();
        return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), shared.x_window.load()));
    }

    // GSettings kept in memory: dconf's would hold a connection to the
    // test's bus that ends the process when the bus goes with the test.
    testing::ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};
    PrivateBus session_;  // what DBUS_SESSION_BUS_ADDRESS names while the test runs
    const window::testing::WindowManagerStandIn manager_;
    window::testing::X11Peer peer_;
    fs::path clips_;
};

// A copy made while another window has the keyboard: the window asks for
// attention at once, the server hears of it once the span has passed (not
// before), with the copy's name, its size and limit as its card shows them,
// the program's name, icon and desktop entry; "Show in folder" and "Play",
// clicked in the server, do what the card's buttons do.
TEST_F(NotificationsTest, ACopyMadeBehindAnotherWindowIsToldAndItsButtonsWorkFromTheServer) {
    const Dunst dunst;
    ASSERT_TRUE(dunst.serving());
    // A file manager of the test's own: none is installed here.
    testing::TestService file_manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      testing::kFileManager,
                                      [](const std::string&, GVariant*) { return g_variant_new("()"); });
    ASSERT_TRUE(file_manager.owns_name());
    const testing::StubOpener player;
    Shared shared;
    run_window_with({clip("a.mp4")}, shared, [&] {
        ASSERT_TRUE(shared.wait_for_job(0, JobState::Ready));
        ASSERT_TRUE(look_away(shared));
        shared.on_window([](App& app, window::WindowContext&) { start_all_jobs(*app.queue); });
        ASSERT_TRUE(shared.wait_for_job(0, JobState::Done));
        EXPECT_TRUE(testing::wait_until([&] { return attention_asked(shared) >= 1; }));
        EXPECT_EQ(attention_asked(shared), 1u);
        // The span has not passed on the window's clock: nothing was told.
        EXPECT_EQ(dunst.received().size(), 0u);

        shared.pass(kGatherSpan);
        const std::vector<Received> received = dunst.wait_for(1);
        ASSERT_EQ(received.size(), 1u);
        const Seen job = shared.job(0);
        const Received& told = received[0];
        EXPECT_EQ(copy_name(job), "a (Discord).mp4");
        EXPECT_EQ(told.summary, "“a (Discord).mp4” is ready");
        EXPECT_EQ(told.body, card_line(job));
        EXPECT_NE(told.body.find(" · under the 20 MB for Discord · was "), std::string::npos) << told.body;
        EXPECT_EQ(told.app_name, "Tamsel");
        EXPECT_EQ(told.icon, "Orvane.Tamsel");
        EXPECT_EQ(told.desktop_entry, "Orvane.Tamsel");
        EXPECT_EQ(told.category, "transfer.complete");
        EXPECT_EQ(told.actions, (std::map<std::string, std::string>{
                                    {"default", "Show Tamsel"}, {"show-in-folder", "Show in folder"}, {"play", "Play"}}));

        ASSERT_TRUE(dunst.choose("Show in folder"));
        EXPECT_EQ(file_manager.wait_for_calls(1),
                  std::vector<std::string>{"ShowItems(['" + file_uri(job.outcome->path) + "'], '')"});
        ASSERT_TRUE(dunst.choose("Play"));
        EXPECT_EQ(player.wait_for_call(), std::optional(std::vector<std::string>{job.outcome->path.native()}));
        // Neither button raises the window.
        EXPECT_TRUE(shared.wait_for([&] { return !shared.focused; }));
    });
}

// A copy that ends while the window is minimised: it asks for attention, the
// server hears of it, and a click on the notification brings the window back
// (restored and focused, drawing again), as a second start's hand-over does.
TEST_F(NotificationsTest, AClickOnTheNotificationBringsTheMinimisedWindowBack) {
    const Dunst dunst;
    ASSERT_TRUE(dunst.serving());
    Shared shared;
    run_window_with({clip("a.mp4")}, shared, [&] {
        ASSERT_TRUE(shared.wait_for_job(0, JobState::Ready));
        peer_.minimise(shared.x_window);
        shared.wake();
        ASSERT_TRUE(shared.wait_for([&] { return shared.minimised; }));
        const std::uint64_t frames = shared.frames;
        shared.on_window([](App& app, window::WindowContext&) { start_all_jobs(*app.queue); });
        ASSERT_TRUE(shared.wait_for_job(0, JobState::Done));
        EXPECT_TRUE(testing::wait_until([&] { return attention_asked(shared) >= 1; }));
        EXPECT_EQ(attention_asked(shared), 1u);
        shared.pass(kGatherSpan);
        const std::vector<Received> received = dunst.wait_for(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].summary, "“" + copy_name(shared.job(0)) + "” is ready");
        EXPECT_EQ(shared.frames, frames) << "frames drawn while minimised";

        ASSERT_TRUE(dunst.click());
        EXPECT_TRUE(shared.wait_for([&] { return shared.focused && !shared.minimised; }));
        EXPECT_TRUE(testing::wait_until([&] { return shared.frames > frames; })) << "no frame once raised";
    });
}

// While the window is active a copy's end is told to no one and asks for no
// attention; the next copy, made while another window has the keyboard, is
// the only notification the server ever gets.
TEST_F(NotificationsTest, NothingIsToldOfACopyMadeWhileTheWindowIsActive) {
    const Dunst dunst;
    ASSERT_TRUE(dunst.serving());
    Shared shared;
    run_window_with({clip("a.mp4"), clip("b.mp4")}, shared, [&] {
        ASSERT_TRUE(shared.wait_for_job(0, JobState::Ready));
        ASSERT_TRUE(shared.wait_for_job(1, JobState::Ready));
        ASSERT_TRUE(shared.wait_for([&] { return shared.focused; }));
        const std::uint64_t first = shared.job(0).id;
        shared.on_window([first](App& app, window::WindowContext&) { try_again(*app.queue, first); });
        ASSERT_TRUE(shared.wait_for_job(0, JobState::Done));
        shared.pass(kGatherSpan);

        ASSERT_TRUE(look_away(shared));
        const std::uint64_t second = shared.job(1).id;
        shared.on_window([second](App& app, window::WindowContext&) { try_again(*app.queue, second); });
        ASSERT_TRUE(shared.wait_for_job(1, JobState::Done));
        EXPECT_TRUE(testing::wait_until([&] { return attention_asked(shared) >= 1; }));
        EXPECT_EQ(attention_asked(shared), 1u);
        shared.pass(kGatherSpan);
        const std::vector<Received> received = dunst.wait_for(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].summary, "“" + copy_name(shared.job(1)) + "” is ready");
        EXPECT_EQ(attention_asked(shared), 1u);
    });
}

// Copies that end close together, while the window is in the background,
// are one notification: how many are ready and how many failed, a line each
// (the failed one with its card's sentence). A copy of the same batch that
// ends later tells the batch again in the same notification's place.
TEST_F(NotificationsTest, CopiesThatEndCloseTogetherAreOneNotification) {
    const Dunst dunst;
    ASSERT_TRUE(dunst.serving());
    Shared shared;
    const std::vector<fs::path> clips = {clip("a.mp4"), clip("b.mp4"), clip("c.mp4"), clip("d.mp4")};
    run_window_with(clips, shared, [&] {
        for (std::size_t n = 0; n < clips.size(); ++n) ASSERT_TRUE(shared.wait_for_job(n, JobState::Ready));
        // c.mp4 goes away after it was read: its copy fails.
        fs::remove(clips[2]);
        ASSERT_TRUE(look_away(shared));
        std::vector<std::uint64_t> ids;
        for (std::size_t n = 0; n < clips.size(); ++n) ids.push_back(shared.job(n).id);
        shared.on_window([ids](App& app, window::WindowContext&) {
            for (std::size_t n = 0; n < 3; ++n) try_again(*app.queue, ids[n]);
        });
        ASSERT_TRUE(shared.wait_for([&] {
            return jobs_in(shared.jobs, JobState::Done) == 2 && jobs_in(shared.jobs, JobState::Failed) == 1;
        }));
        shared.pass(kGatherSpan);
        std::vector<Received> received = dunst.wait_for(1);
        ASSERT_EQ(received.size(), 1u);
        const Seen a = shared.job(0), b = shared.job(1), c = shared.job(2);
        ASSERT_TRUE(c.error);
        EXPECT_EQ(received[0].summary, "2 copies are ready; 1 couldn’t be made");
        const auto size_of = [](const Seen& job) { return size_text(static_cast<std::int64_t>(job.outcome->bytes)); };
        EXPECT_EQ(received[0].body, "“" + copy_name(a) + "”: " + size_of(a) + "\n“" + copy_name(b) + "”: " +
                                        size_of(b) + "\n“c.mp4”: " + *c.error);
        EXPECT_EQ(dunst.displayed(), 1);

        // d.mp4, later, in the same batch.
        shared.on_window([ids](App& app, window::WindowContext&) { try_again(*app.queue, ids[3]); });
        ASSERT_TRUE(shared.wait_for_job(3, JobState::Done));
        shared.pass(kGatherSpan);
        received = dunst.wait_for(2);
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[1].summary, "3 copies are ready; 1 couldn’t be made");
        EXPECT_EQ(received[1].id, received[0].id);
        EXPECT_EQ(dunst.displayed(), 1);
        EXPECT_GE(attention_asked(shared), 2u);
    });
}

// No notification server on the bus: copies still end as ever, the window
// asks for attention all the same, no toast says anything, and one line on
// standard error says it once, however many copies end.
TEST_F(NotificationsTest, WithoutANotificationServerNothingBreaks) {
    testing::CapturedErrors errors;
    Shared shared;
    run_window_with({clip("a.mp4"), clip("b.mp4")}, shared, [&] {
        ASSERT_TRUE(shared.wait_for_job(0, JobState::Ready));
        ASSERT_TRUE(shared.wait_for_job(1, JobState::Ready));
        ASSERT_TRUE(look_away(shared));
        for (std::size_t n = 0; n < 2; ++n) {
            const std::uint64_t id = shared.job(n).id;
            shared.on_window([id](App& app, window::WindowContext&) { try_again(*app.queue, id); });
            ASSERT_TRUE(shared.wait_for_job(n, JobState::Done));
            shared.pass(kGatherSpan);
            ASSERT_TRUE(shared.wait_for([&] { return shared.notices_handled == n + 1; }));
        }
        EXPECT_EQ(attention_asked(shared), 2u);
        EXPECT_TRUE(shared.wait_for([&] { return shared.toasts == 0; }));
    });
    // (Other parts of the system may write there too.)
    const std::string text = errors.text();
    const std::string line = "Tamsel: no notification was shown (";
    const size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace tamsel
