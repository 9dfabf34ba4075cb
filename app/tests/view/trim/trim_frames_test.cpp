// The "trim-frames" thread: newest request first, silence when no picture
// is read, and an end whenever either side of its queues goes away.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/av_helpers.h"
#include "media/clip.h"
#include "test_support.h"
#include "thread_names.h"
#include "thread_start.h"
#include "view/trim_frames.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::threads_become;
using testing::threads_named;

// A stand-in reader: notes each time it is asked for, and can be made to
// wait inside a read until the test lets it go. Its long reads first hand
// over a stand-in (the picture of the time before), then, while they wait,
// ask whether to give way, as the real reader does between pictures.
class Reader {
public:
    std::optional<FrameImage> read(double seconds, const LongRead& along) {
        std::unique_lock lock(mutex_);
        asked_.push_back(seconds);
        changed_.notify_all();
        if (long_reads_) {
            lock.unlock();
            along.stand_in(picture(seconds - 1), seconds - 1);
            lock.lock();
        }
        while (hold_) {
            if (long_reads_) {
                lock.unlock();
                const bool superseded = along.superseded();
                lock.lock();
                if (superseded) {
                    gave_way_.push_back(seconds);
                    return std::nullopt;
                }
            }
            // A long read looks up between pictures; here, every millisecond.
            changed_.wait_for(lock, std::chrono::milliseconds(1), [&] { return !hold_; });
        }
        if (seconds < 0) return std::nullopt;  // a time without a picture
        return picture(seconds);
    }
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    void take_long() {
        std::lock_guard lock(mutex_);
        long_reads_ = true;
    }
    // Waits until `n` reads have begun.
    bool wait_for_reads(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kHangGuard, [&] { return asked_.size() >= n; });
    }
    std::vector<double> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::vector<double> gave_way() {
        std::lock_guard lock(mutex_);
        return gave_way_;
    }

private:
    // Two pixels, every byte the time's whole seconds.
    static FrameImage picture(double seconds) {
        FrameImage image;
        image.width = 2;
        image.height = 1;
        image.pixels.assign(8, static_cast<std::uint8_t>(seconds));
        return image;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> asked_;
    std::vector<double> gave_way_;
    bool hold_ = false;
    bool long_reads_ = false;
};

struct Served {
    Reader reader;
    std::atomic<int> repaints{0};
    std::pair<Sender<double>, Receiver<double>> requests = make_channel<double>();
    std::pair<Sender<PreviewFrame>, Receiver<PreviewFrame>> frames = make_channel<PreviewFrame>();
    std::thread thread;

    void start() {
        thread = std::thread([this, in = std::move(requests.second), out = std::move(frames.first)]() mutable {
            serve_frame_requests(
                in, out, [this](double t, const LongRead& along) { return reader.read(t, along); },
                [this] { ++repaints; });
        });
    }
    // Starts the loop with long reads that hold, asks for `time` and gives
    // the stand-in sent on the way.
    std::optional<PreviewFrame> start_long_read(double time) {
        reader.take_long();
        reader.hold();
        start();
        EXPECT_TRUE(requests.first.send(time));
        return frames.second.recv();
    }
    ~Served() {
        requests.first.close();
        reader.release();
        if (thread.joinable()) thread.join();
    }
};

TEST(ServeFrameRequests, TheNewestWaitingRequestWinsAndOlderOnesGetNoAnswer) {
    Served served;
    served.reader.hold();
    served.start();
    ASSERT_TRUE(served.requests.first.send(0.5));
    ASSERT_TRUE(served.reader.wait_for_reads(1));
    // While 0.5 s is being read, three more arrive: only the last is read.
    for (const double t : {1.0, 2.0, 3.0}) ASSERT_TRUE(served.requests.first.send(t));
    served.reader.release();
    const std::optional<PreviewFrame> first = served.frames.second.recv();
    const std::optional<PreviewFrame> second = served.frames.second.recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->time, 0.5);
    EXPECT_EQ(second->time, 3.0);
    EXPECT_EQ(second->width, 2u);
    EXPECT_EQ(second->height, 1u);
    EXPECT_EQ(second->pixels, std::vector<std::uint8_t>(8, 3));

    served.requests.first.close();  // the sheet is gone: the loop ends
    served.thread.join();
    EXPECT_EQ(served.reader.asked(), (std::vector<double>{0.5, 3.0}));
    EXPECT_EQ(served.repaints.load(), 2);
    EXPECT_FALSE(served.frames.second.try_recv());
}

TEST(ServeFrameRequests, ATimeWithoutAPictureGetsNoAnswerAndNoRepaint) {
    Served served;
    served.start();
    ASSERT_TRUE(served.requests.first.send(-1.0));
    ASSERT_TRUE(served.reader.wait_for_reads(1));
    ASSERT_TRUE(served.requests.first.send(4.0));
    const std::optional<PreviewFrame> answer = served.frames.second.recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->time, 4.0);  // the next request is served as usual
    served.requests.first.close();
    served.thread.join();
    EXPECT_EQ(served.repaints.load(), 1);
    EXPECT_FALSE(served.frames.second.try_recv());
}

TEST(ServeFrameRequests, EndsWhenTheSheetStopsTakingFramesWithoutARepaint) {
    Served served;
    served.reader.hold();
    served.start();
    ASSERT_TRUE(served.requests.first.send(1.0));
    ASSERT_TRUE(served.reader.wait_for_reads(1));
    served.frames.second.close();  // the sheet closed while a picture was read
    served.reader.release();
    served.thread.join();  // the read finishes, the send fails, the loop ends
    EXPECT_EQ(served.repaints.load(), 0);
    EXPECT_FALSE(served.requests.first.send(2.0)) << "the thread let go of the requests";
}

TEST(ServeFrameRequests, ALongReadSendsItsStandInMarkedAndThenThePictureAtItsTime) {
    Served served;
    const std::optional<PreviewFrame> stand_in = served.start_long_read(2.0);
    ASSERT_TRUE(stand_in);
    EXPECT_EQ(stand_in->time, 2.0) << "the time asked for";
    EXPECT_FALSE(stand_in->exact);
    EXPECT_EQ(stand_in->pixels, std::vector<std::uint8_t>(8, 1));
    served.reader.release();
    const std::optional<PreviewFrame> exact = served.frames.second.recv();
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->time, 2.0);
    EXPECT_TRUE(exact->exact);
    EXPECT_EQ(exact->pixels, std::vector<std::uint8_t>(8, 2));
    served.requests.first.close();
    served.thread.join();
    EXPECT_EQ(served.repaints.load(), 2);
}

// After its stand-in a long read gives way to a request for another time;
// one for its own time changes nothing, and neither does one for the time
// whose picture was just sent.
TEST(ServeFrameRequests, ALongReadGivesWayOnlyToANewerRequestForAnotherTime) {
    Served served;
    ASSERT_TRUE(served.start_long_read(2.0));
    ASSERT_TRUE(served.requests.first.send(2.0));  // the handle is held still
    served.reader.release();
    const std::optional<PreviewFrame> two = served.frames.second.recv();
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->exact);
    EXPECT_EQ(two->time, 2.0);

    served.reader.hold();
    ASSERT_TRUE(served.requests.first.send(5.0));
    ASSERT_TRUE(served.reader.wait_for_reads(2));
    ASSERT_TRUE(served.requests.first.send(7.0));  // while 5 s is read: it gives way
    ASSERT_TRUE(served.reader.wait_for_reads(3));
    served.reader.release();
    std::vector<std::pair<double, bool>> sent;
    while (sent.empty() || !sent.back().second) {
        const std::optional<PreviewFrame> frame = served.frames.second.recv();
        ASSERT_TRUE(frame);
        sent.emplace_back(frame->time, frame->exact);
    }
    EXPECT_EQ(sent, (std::vector<std::pair<double, bool>>{{5.0, false}, {7.0, false}, {7.0, true}}));

    served.requests.first.close();
    served.thread.join();
    EXPECT_EQ(served.reader.asked(), (std::vector<double>{2.0, 5.0, 7.0}));
    EXPECT_EQ(served.reader.gave_way(), (std::vector<double>{5.0}));
    EXPECT_EQ(served.repaints.load(), 5);
}

TEST(ServeFrameRequests, ARequestForThePictureJustSentIsNotReadAgain) {
    Served served;
    served.start();
    ASSERT_TRUE(served.requests.first.send(1.0));
    ASSERT_TRUE(served.frames.second.recv());
    ASSERT_TRUE(served.requests.first.send(1.0));
    ASSERT_TRUE(served.requests.first.send(3.0));
    const std::optional<PreviewFrame> next = served.frames.second.recv();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->time, 3.0) << "nothing was sent for the second request at 1 s";
    served.requests.first.close();
    served.thread.join();
    EXPECT_EQ(served.reader.asked(), (std::vector<double>{1.0, 3.0}));
}

TEST(ServeFrameRequests, TheSheetsGoingEndsALongRead) {
    Served served;
    ASSERT_TRUE(served.start_long_read(1.0));
    served.requests.first.close();
    served.thread.join();  // while the reader still holds: the read gave way
    EXPECT_EQ(served.reader.gave_way(), (std::vector<double>{1.0}));
}

class TrimFramesThread : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clip_dir_ = new testing::TempDir();
        set_up_ffmpeg_log();
        const Result<void> made = write_test_clip(*clip_dir_ / "clip.mp4", {6, 320, 180, 30, 1'000'000, false, false});
        ASSERT_TRUE(made) << made.error();
    }
    static void TearDownTestSuite() {
        delete clip_dir_;
        clip_dir_ = nullptr;
    }
    static fs::path clip() { return *clip_dir_ / "clip.mp4"; }
    static testing::TempDir* clip_dir_;
};

testing::TempDir* TrimFramesThread::clip_dir_ = nullptr;

TEST_F(TrimFramesThread, AnswersWithThePictureAtTheAskedTimeAndEndsWhenTheRequestsEnd) {
    auto [requests, requests_end] = make_channel<double>();
    auto [frames_end, frames] = make_channel<PreviewFrame>();
    std::atomic<int> repaints{0};
    const int before = threads_named("trim-frames");
    ASSERT_TRUE(start_trim_frames_thread(std::move(requests_end), std::move(frames_end), clip(), [&] { ++repaints; }));
    EXPECT_TRUE(threads_become("trim-frames", before + 1, true));

    // On a busy machine a stand-in may come first: the answer is the
    // picture at the time asked for.
    int sent = 0;
    const auto answer = [&](double time) {
        EXPECT_TRUE(requests.send(time));
        std::optional<PreviewFrame> frame;
        while ((frame = frames.recv()) && (++sent, !frame->exact)) EXPECT_EQ(frame->time, time);
        return frame;
    };
    const std::optional<PreviewFrame> early = answer(1.0);
    const std::optional<PreviewFrame> late = answer(4.5);
    ASSERT_TRUE(early && late);
    EXPECT_EQ(early->time, 1.0);
    EXPECT_EQ(late->time, 4.5);  // what was asked, not the decoded picture's time
    for (const PreviewFrame* frame : {&*early, &*late}) {
        EXPECT_EQ(frame->width, 320u);  // never enlarged to the 960 bound
        EXPECT_EQ(frame->height, 180u);
        EXPECT_EQ(frame->pixels.size(), 320u * 180u * 4u);
    }
    EXPECT_NE(early->pixels, late->pixels) << "the test pictures move";

    requests.close();
    EXPECT_TRUE(threads_become("trim-frames", before));
    EXPECT_FALSE(frames.recv()) << "the thread let go of its end";
    // Each picture asks for a frame once it is sent, so count after the end.
    EXPECT_EQ(repaints.load(), sent);
}

TEST_F(TrimFramesThread, AVideoThatCannotBeOpenedEndsTheThreadInSilence) {
    testing::TempDir dir;
    testing::write_file(dir / "broken.mp4", "not a video");
    auto [requests, requests_end] = make_channel<double>();
    auto [frames_end, frames] = make_channel<PreviewFrame>();
    std::atomic<int> repaints{0};
    ASSERT_TRUE(start_trim_frames_thread(std::move(requests_end), std::move(frames_end), dir / "broken.mp4",
                                         [&] { ++repaints; }));
    (void)requests.send(1.0);
    EXPECT_FALSE(frames.recv()) << "no picture, and the queue closes";
    EXPECT_EQ(repaints.load(), 0);
    EXPECT_TRUE(threads_become("trim-frames", 0));
    EXPECT_FALSE(requests.send(2.0)) << "a request to a thread that has gone fails quietly";
}

TEST(TrimFramesThreadRefused, TheSheetIsToldAndItsRequestsGoNowhere) {
    const RefuseThreadStarts refused("trim-frames");
    auto [requests, requests_end] = make_channel<double>();
    auto [frames_end, frames] = make_channel<PreviewFrame>();
    EXPECT_FALSE(start_trim_frames_thread(std::move(requests_end), std::move(frames_end), "clip.mp4", [] {}));
    EXPECT_FALSE(requests.send(1.0)) << "nobody is left to read a request";
    EXPECT_FALSE(frames.recv()) << "and no picture will come";
}

}  // namespace
}  // namespace tamsel
