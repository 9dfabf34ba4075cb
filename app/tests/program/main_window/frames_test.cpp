// How many frames the main window draws while a copy reports its progress:
// the real window and App, counted frame by frame, while a thread of the
// test plays the copy's worker (its messages go through the queue's own
// channel and wake) and the window manager (minimising and restoring).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "job_states.h"
#include "driver.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "waits.h"
#include "x11_peer.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::MainWindowTest;

// What the window and the test's thread share.
struct Shared {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<int> state{-1};         // the first job's, as last heard
    std::atomic<double> progress{-1};   // the first job's, as last heard
    std::atomic<bool> poster{false};    // the first job's poster came
    std::atomic<bool> hidden{false};    // the window's loop last ran hidden
    std::atomic<std::uint64_t> job{0};
    std::atomic<unsigned long> x_window{0};
    std::atomic<bool> close{false};
    std::mutex mutex;
    std::vector<std::function<void(App&)>> tasks;  // run on the window's thread
    std::optional<WorkerSender> sender;
    RepaintFn wake;
};

class CountedWindow final : public AppWindow {
public:
    CountedWindow(WindowedApp windowed, Shared& shared, window::WindowContext& context)
        : AppWindow(std::move(windowed), testing::held_clock()), shared_(shared) {
        shared_.sender = app().queue->sender;
        shared_.wake = app().queue->repaint;
        shared_.x_window = static_cast<unsigned long>(context.x_window());
    }

    void frame_logic(window::WindowContext& context) override {
        run_tasks();
        AppWindow::frame_logic(context);
        publish(context);
    }
    void frame_ui(window::WindowContext& context) override {
        AppWindow::frame_ui(context);
        shared_.hidden = false;
        ++shared_.frames;
    }
    bool between_frames(window::WindowContext& context) override {
        run_tasks();
        const bool wanted = AppWindow::between_frames(context);
        publish(context);
        // Between frames, so no frame is under way: once this is seen, the
        // loop draws nothing more until it is shown again.
        shared_.hidden = context.is_minimised();
        return wanted;
    }

private:
    void run_tasks() {
        std::vector<std::function<void(App&)>> tasks;
        {
            std::lock_guard lock(shared_.mutex);
            tasks.swap(shared_.tasks);
        }
        for (auto& task : tasks) task(app());
    }
    void publish(window::WindowContext& context) {
        const std::vector<Job>& jobs = app().queue->jobs;
        if (!jobs.empty()) {
            shared_.job = jobs[0].id;
            shared_.state = static_cast<int>(jobs[0].state());
            shared_.progress = jobs[0].progress;
            shared_.poster = jobs[0].poster != nullptr;
        }
        if (shared_.close) context.close();
    }

    Shared& shared_;
};

// The frames drawn stay the same for half a second: the window is idle.
std::uint64_t settled_frames(const Shared& shared) {
    std::uint64_t seen = shared.frames;
    auto since = std::chrono::steady_clock::now();
    testing::wait_until([&] {
        const std::uint64_t now = shared.frames;
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(500);
    });
    return seen;
}

void on_window(Shared& shared, std::function<void(App&)> task) {
    {
        std::lock_guard lock(shared.mutex);
        shared.tasks.push_back(std::move(task));
    }
    shared.wake();
}

// Minimised, and the window's loop has heard it: a frame under way when the
// window manager's word came is counted already.
void minimise(Shared& shared, window::testing::X11Peer& peer) {
    peer.minimise(shared.x_window);
    ASSERT_TRUE(testing::wait_until([&] {
        shared.wake();
        return shared.hidden.load();
    }));
}

// A progress message as the copy's worker sends it; gives once the window
// has heard it.
bool report(Shared& shared, double fraction) {
    shared.sender->send(Progress{shared.job, fraction, 1});
    shared.wake();
    return testing::wait_until([&] { return shared.progress == fraction; });
}

// While a copy runs, a progress message that leaves the card's text as it
// was draws no frame, one that changes it draws one; a minimised window
// draws nothing however the copy goes on, hears it all the same, draws
// again once restored, and closes without a frame when told to.
TEST_F(MainWindowTest, ProgressDrawsAFrameOnlyWhenItsTextChangesAndNoneWhileMinimised) {
    const fs::path clips = make_folder("clips");
    set_up_ffmpeg_log();
    ASSERT_TRUE(write_test_clip(clips / "a.mp4", {0.5, 320, 180, 30, 2'000'000, true, false}));
    window::testing::X11Peer peer;
    ASSERT_TRUE(peer.connected());

    Shared shared;
    std::thread test;
    const auto play = [&] {
        // Read, its poster too: the probe has nothing more to say.
        ASSERT_TRUE(testing::wait_until(
            [&] { return shared.state == static_cast<int>(JobState::Ready) && shared.poster; }));
        // A copy under way at 42 %, its time left not known yet.
        on_window(shared, [](App& app) {
            Job& job = app.queue->jobs[0];
            testing::set_state(job, JobState::Encoding);
            job.progress = 0.42;
            job.copy_number = 1;
            job.copy_started.reset();
        });
        ASSERT_TRUE(testing::wait_until([&] { return shared.progress == 0.42; }));

        const std::uint64_t at_42 = settled_frames(shared);
        for (const double fraction : {0.421, 0.4225, 0.423, 0.425, 0.427, 0.429, 0.4299}) {
            ASSERT_TRUE(report(shared, fraction));
        }
        EXPECT_EQ(settled_frames(shared), at_42) << "frames drawn for progress that shows no change";

        ASSERT_TRUE(report(shared, 0.43));
        EXPECT_TRUE(testing::wait_until([&] { return shared.frames > at_42; })) << "no frame for 43 %";

        minimise(shared, peer);
        const std::uint64_t minimised = settled_frames(shared);
        for (const double fraction : {0.5, 0.6, 0.7}) ASSERT_TRUE(report(shared, fraction));
        EXPECT_EQ(settled_frames(shared), minimised) << "frames drawn while minimised";

        peer.restore(shared.x_window);
        EXPECT_TRUE(testing::wait_until([&] { return shared.frames > minimised; })) << "no frame once restored";

        // Closed while minimised: heard and done without a frame.
        minimise(shared, peer);
        const std::uint64_t before_close = settled_frames(shared);
        on_window(shared, [&shared](App& app) {
            testing::set_state(app.queue->jobs[0], JobState::Cancelled);
            shared.close = true;
        });
        EXPECT_TRUE(testing::wait_until([&] { return shared.state == static_cast<int>(JobState::Cancelled); }));
        EXPECT_EQ(shared.frames.load(), before_close);
    };
    const Result<void> ran = window::run_window(main_window_options(), [&](window::WindowContext& context) {
        auto made = std::make_unique<CountedWindow>(new_app(context, {clips / "a.mp4"}), shared, context);
        test = std::thread([&] {
            play();
            // However the test went, the window closes, and a copy it left
            // under way ends first: closing waits for copies on a clock
            // that doesn't move.
            on_window(shared, [&shared](App& app) {
                for (Job& job : app.queue->jobs) {
                    if (job.state() == JobState::Encoding) testing::set_state(job, JobState::Cancelled);
                }
                shared.close = true;
            });
        });
        return made;
    });
    if (test.joinable()) test.join();
    ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace tamsel
