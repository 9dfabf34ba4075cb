#include "job_states.h"
#include "jobs/queue.h"
#include "jobs/operations.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>

#include "media/av_helpers.h"
#include "media/clip.h"
#include "ffprobe.h"
#include "media_fixtures.h"
#include "test_support.h"
#include "thread_start.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::folder_names;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// [SECTION] Helpers

// A short synthetic clip; every test folder gets its own copies.
void make_clip(const fs::path& path, double seconds = 0.5) {
    set_up_ffmpeg_log();
    const Result<void> made = write_test_clip(path, {seconds, 320, 180, 30, 1'000'000, true, false});
    ASSERT_TRUE(made) << made.error();
}

// A queue that counts its repaint requests, with the settings and the cache
// in folders of the test's own.
class QueueTest : public ::testing::Test {
protected:
    // Applies worker messages frame by frame, as the window does, until the
    // condition holds.
    bool drive_until(const std::function<bool()>& condition) {
        return testing::wait_until([&] {
            pump_queue(*queue_, handle_worker_messages(*queue_));
            return condition();
        });
    }

    bool all_in(JobState state) {
        return std::all_of(queue_->jobs.begin(), queue_->jobs.end(), [state](const Job& j) { return j.state() == state; });
    }

    std::vector<fs::path> inputs() const {
        std::vector<fs::path> paths;
        for (const Job& job : queue_->jobs) paths.push_back(job.input);
        return paths;
    }

    std::size_t count(JobState state) const {
        return static_cast<std::size_t>(std::count_if(queue_->jobs.begin(), queue_->jobs.end(),
                                                      [state](const Job& j) { return j.state() == state; }));
    }

    void TearDown() override {
        // Let every worker report before the folder goes, the copy-poster
        // threads of finished copies and the posters of read videos included:
        // a thread still decoding while the process ends would meet its
        // statics being destroyed, and one that repaints after this test
        // would reach a fixture that is gone.
        drive_until([&] {
            return queue_->probes->running() == 0 &&
                   std::none_of(queue_->jobs.begin(), queue_->jobs.end(), [](const Job& j) {
                       return j.state() == JobState::Reading || j.state() == JobState::Encoding ||
                              (j.state() == JobState::Done && j.copy_poster_coming);
                   });
        });
    }

    TempDir dir_;
    ScopedEnv home_{"HOME", (dir_ / "home").native()};
    ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "home" / ".config").native()};
    // The cache, with the journal of temporary files, apart from the videos.
    TempDir cache_;
    ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    // The program's log.
    TempDir state_;
    ScopedEnv state_env_{"XDG_STATE_HOME", state_.path().native()};
    std::atomic<int> repaints_{0};
    std::unique_ptr<Queue> queue_ = new_queue([this] { ++repaints_; });
};

// [SECTION] Adding

TEST_F(QueueTest, AFolderAddsItsOwnVideoFilesByName) {
    const fs::path folder = dir_ / "videos";
    fs::create_directories(folder / "sub");
    for (const char* name : {"b.mp4", "A.mov", "c.MKV", ".hidden.mp4", "notes.txt"}) write_file(folder / name, "x");
    write_file(folder / "sub" / "d.mp4", "x");
    add_paths(*queue_, {folder});
    EXPECT_EQ(inputs(), (std::vector<fs::path>{folder / "A.mov", folder / "b.mp4", folder / "c.MKV"}));
    EXPECT_TRUE(queue_->toast_requests.empty()) << "a folder's other files are not reported";
    for (const Job& job : queue_->jobs) {
        EXPECT_EQ(job.state(), JobState::Reading);
        EXPECT_EQ(job.destination, queue_->destination);
    }
    EXPECT_EQ(queue_->jobs.front().id, 1u);
    EXPECT_EQ(queue_->next_id, 4u);
}

TEST_F(QueueTest, PathsGivenDirectlyKeepTheirOrderAndAHiddenVideoCounts) {
    for (const char* name : {"z.mp4", ".clip.mp4", "a.mp4"}) write_file(dir_ / name, "x");
    add_paths(*queue_, {dir_ / "z.mp4", dir_ / ".clip.mp4", dir_ / "a.mp4"});
    EXPECT_EQ(inputs(), (std::vector<fs::path>{dir_ / "z.mp4", dir_ / ".clip.mp4", dir_ / "a.mp4"}));
}

TEST_F(QueueTest, FilesThatAreNotVideosGiveOneToast) {
    struct Case {
        std::vector<std::string> names;
        std::string title;
        std::size_t jobs;
    };
    const Case cases[] = {
        {{"notes.txt"}, "“notes.txt” isn’t a video", 0},
        {{"a.txt", "b.pdf", "c"}, "3 files aren’t videos", 0},
        {{"a.txt", "clip.mp4"}, "“a.txt” isn’t a video", 1},
        // A name written right to left is isolated, so that the sentence
        // still reads from left to right around it.
        {{"הערות שלי.txt"}, "“\u2068הערות שלי.txt\u2069” isn’t a video", 0},
    };
    for (const Case& c : cases) {
        auto queue = new_queue(nullptr);
        std::vector<fs::path> paths;
        for (const std::string& name : c.names) {
            write_file(dir_ / name, "x");
            paths.push_back(dir_ / name);
        }
        add_paths(*queue, paths);
        ASSERT_EQ(queue->toast_requests.size(), 1u) << c.title;
        const ToastRequest& toast = queue->toast_requests.front();
        EXPECT_EQ(toast.id, "skipped");
        EXPECT_EQ(toast.title, c.title);
        EXPECT_EQ(toast.body, "Tamsel takes MP4, MOV, MKV, AVI, WMV and other videos.");
        EXPECT_TRUE(toast.is_error);
        EXPECT_EQ(queue->jobs.size(), c.jobs);
        while (std::any_of(queue->jobs.begin(), queue->jobs.end(), [](const Job& j) { return j.state() == JobState::Reading; })) {
            handle_worker_messages(*queue);
        }
    }
}

TEST_F(QueueTest, AFileAlreadyInTheListIsNotAddedTwice) {
    write_file(dir_ / "clip.mp4", "x");
    fs::create_symlink(dir_ / "clip.mp4", dir_ / "link.mp4");
    add_paths(*queue_, {dir_ / "clip.mp4", dir_ / "clip.mp4"});
    add_paths(*queue_, {dir_ / "link.mp4"});
    EXPECT_EQ(queue_->jobs.size(), 1u);
    // A missing file with a video name becomes a job whose probe fails.
    add_paths(*queue_, {dir_ / "gone.mp4"});
    ASSERT_TRUE(drive_until([&] { return count(JobState::Failed) == 2; }));
    EXPECT_EQ(queue_->jobs[1].error.value_or("").empty(), false);
    EXPECT_FALSE(queue_->jobs[1].poster) << "no poster after a failed probe";
    EXPECT_GT(repaints_.load(), 0);
    // Once its copy is done, the same file makes a new job.
    testing::set_state(queue_->jobs[0], JobState::Done);
    add_paths(*queue_, {dir_ / "clip.mp4"});
    EXPECT_EQ(queue_->jobs.size(), 3u);
}

// A path that can't be looked up is a file whose card says why, whatever
// its name; one that ends in a folder's separator names no file.
TEST_F(QueueTest, NamesAndFoldersThatCannotBeReadDoNotCrash) {
    write_file(dir_ / "file", "x");
    add_paths(*queue_, {dir_ / "file" / "beneath.mp4", fs::path("bad\xff\nname.txt"), dir_ / "missing-folder" / ""});
    ASSERT_EQ(queue_->toast_requests.size(), 1u);
    EXPECT_EQ(queue_->toast_requests[0].id, "skipped");
    EXPECT_EQ(inputs(), (std::vector<fs::path>{dir_ / "file" / "beneath.mp4", fs::path("bad\xff\nname.txt")}));
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Failed); }));
    for (const Job& job : queue_->jobs) EXPECT_EQ(job.error, "This file doesn’t exist.") << job.input;
}

// What players open is added whatever it is named, and gets its card; a
// file that is no video gets the toast that says so, a file in a video's
// container with no picture in it a card that says so, and a path with
// nothing at it a card that says that.
TEST_F(QueueTest, FilesPlayersOpenGetCardsWhateverTheirName) {
    using Make = std::function<fs::path(const fs::path&)>;
    const auto ffmpeg = [](const char* name, std::vector<std::string> arguments) -> Make {
        return [=](const fs::path& folder) { return testing::ffmpeg_file(folder, name, arguments); };
    };
    const std::vector<std::string> moving = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=1"};
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=f=700:sample_rate=48000:d=1"};
    const auto with = [](std::vector<std::string> a, std::initializer_list<std::vector<std::string>> more) {
        for (const std::vector<std::string>& b : more) a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        Make make;
        std::string card;   // the format the card names, or the sentence it says; empty: no card
    } cases[] = {
        {ffmpeg("C0001.MXF", with(moving, {tone, {"-c:v", "mpeg2video", "-c:a", "pcm_s16le"}})), "MPEG-2"},
        {ffmpeg("lecture.ogv", with(moving, {tone, {"-c:v", "libtheora", "-c:a", "libvorbis"}})), "Theora"},
        {ffmpeg("VTS_01_1.VOB", with(moving, {tone, {"-c:v", "mpeg2video", "-c:a", "ac3", "-f", "vob"}})), "MPEG-2"},
        {ffmpeg("reaction.gif", with(moving, {{"-c:v", "gif"}})), "GIF"},
        // Named as no video at all.
        {ffmpeg("clip.bin", with(moving, {{"-c:v", "libx264", "-f", "mp4"}})), "H.264"},
        {ffmpeg("lecture", with(moving, {{"-c:v", "libtheora", "-f", "ogg"}})), "Theora"},
        {ffmpeg("song.ogg", with(tone, {{"-c:a", "libvorbis"}})), "This file has no video in it."},
        {[](const fs::path& folder) { return folder / "holiday"; }, "This file doesn’t exist."},
        {[](const fs::path& folder) {
             write_file(folder / "notes.txt", "words, not pictures\n");
             return folder / "notes.txt";
         },
         ""},
        {ffmpeg("picture.png", {"-f", "lavfi", "-i", "testsrc", "-frames:v", "1"}), ""},
        {ffmpeg("song.mp3", tone), ""},
    };
    std::vector<fs::path> paths;
    std::vector<std::pair<fs::path, std::string>> cards;
    for (const auto& c : cases) {
        paths.push_back(c.make(dir_.path()));
        if (!c.card.empty()) cards.emplace_back(paths.back(), c.card);
    }
    add_paths(*queue_, paths);
    ASSERT_EQ(queue_->toast_requests.size(), 1u);
    EXPECT_EQ(queue_->toast_requests[0].title, "3 files aren’t videos");
    ASSERT_EQ(queue_->jobs.size(), cards.size());
    ASSERT_TRUE(drive_until([&] { return count(JobState::Reading) == 0; }));
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const Job& job = queue_->jobs[i];
        EXPECT_EQ(job.input, cards[i].first);
        const std::string said = job.info ? job.info->codec_name : job.error.value_or("");
        EXPECT_EQ(said, cards[i].second) << job.input;
        EXPECT_EQ(job.state(), job.info ? JobState::Ready : JobState::Failed) << job.input;
    }
}

// A probe that only says the file couldn't be read, as fast as it can.
void quick_probe(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path&,
                 const ReadBounds&) {
    sender.send(Probed{job, std::string("Not read in this test.")});
    if (repaint) repaint();
}

TEST_F(QueueTest, AFolderAddsWhatCamerasDiscsAndPhonesWrite) {
    queue_->probe = quick_probe;
    const fs::path folder = dir_ / "card";
    fs::create_directories(folder);
    for (const char* name : {"C0001.MXF", "VTS_01_1.VOB", "lecture.ogv", "MOV001.MOD", "MOV002.TOD", "tape.dv",
                             "reaction.gif", "hdv.m2t", "old.rmvb", "notes.txt", "clip.bin", "song.mp3"}) {
        write_file(folder / name, "x");
    }
    add_paths(*queue_, {folder});
    // By name only: a folder's other files are not read.
    EXPECT_EQ(inputs(), (std::vector<fs::path>{folder / "C0001.MXF", folder / "hdv.m2t", folder / "lecture.ogv",
                                               folder / "MOV001.MOD", folder / "MOV002.TOD", folder / "old.rmvb",
                                               folder / "reaction.gif", folder / "tape.dv",
                                               folder / "VTS_01_1.VOB"}));
    EXPECT_TRUE(queue_->toast_requests.empty());
}

// While a file that states no length is read through to measure it, the
// card keeps how far it is; the facts end that.
TEST_F(QueueTest, AReadingJobKeepsHowFarItsLengthIsMeasured) {
    queue_->probe = [](const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path&,
                       const ReadBounds&) {
        sender.send(Measuring{job, 0.42});
        if (repaint) repaint();
    };
    write_file(dir_ / "raw.264", "x");
    add_paths(*queue_, {dir_ / "raw.264"});
    ASSERT_TRUE(drive_until([&] { return queue_->jobs[0].measured == 0.42; }));
    EXPECT_EQ(queue_->jobs[0].state(), JobState::Reading);
    queue_->sender.send(Probed{queue_->jobs[0].id, std::string("Not read in this test.")});
    ASSERT_TRUE(drive_until([&] { return queue_->jobs[0].state() == JobState::Failed; }));
    EXPECT_FALSE(queue_->jobs[0].measured);
}

TEST_F(QueueTest, AddingAsksAboutEachPathAndEachListedFileOnce) {
    queue_->probe = quick_probe;
    const fs::path folder = dir_ / "many";
    fs::create_directories(folder);
    std::vector<fs::path> first;
    std::vector<fs::path> second;
    for (int i = 0; i < 400; ++i) {
        const fs::path path = folder / ("clip-" + std::to_string(i) + ".mp4");
        write_file(path, "x");
        (i < 200 ? first : second).push_back(path);
    }
    add_paths(*queue_, first);
    ASSERT_EQ(queue_->jobs.size(), 200u);
    // The new files, each twice, and the listed ones again by another name.
    std::vector<fs::path> again = second;
    again.insert(again.end(), second.begin(), second.end());
    for (const fs::path& path : first) again.push_back(folder / "." / path.filename());
    const std::uint64_t before = path_lookups();
    add_paths(*queue_, again);
    const std::uint64_t asked = path_lookups() - before;
    EXPECT_EQ(queue_->jobs.size(), 400u) << "each file once";
    // Once for each path given; comparing every new path with every listed
    // job would ask hundreds of times as often.
    EXPECT_LE(asked, again.size()) << "lookups for " << again.size() << " paths";
}

TEST_F(QueueTest, ABigDropIsAddedOverFramesInOrder) {
    queue_->probe = quick_probe;
    const fs::path folder = dir_ / "folder";
    fs::create_directories(folder);
    for (const char* name : {"b.mp4", "a.mp4"}) write_file(folder / name, "x");
    std::vector<fs::path> dropped;
    for (int i = 0; i < 200; ++i) dropped.push_back(dir_ / ("clip-" + std::to_string(i) + ".mp4"));
    dropped.insert(dropped.begin() + 100, {dir_ / "notes.txt", folder});
    for (const char* name : {"notes.txt", "other.txt"}) write_file(dir_ / name, "words\n");
    queue_paths(*queue_, dropped);
    queue_paths(*queue_, {dir_ / "other.txt"});
    std::vector<fs::path> expected(dropped.begin(), dropped.begin() + 100);
    expected.insert(expected.end(), {folder / "a.mp4", folder / "b.mp4"});
    expected.insert(expected.end(), dropped.begin() + 102, dropped.end());

    // With no time to spare each frame still adds a few paths, and no more.
    std::size_t frames = 0;
    while (add_waiting_paths(*queue_, std::chrono::steady_clock::duration::zero())) {
        ++frames;
        EXPECT_LE(queue_->jobs.size(), 16 * frames);
        EXPECT_TRUE(queue_->toast_requests.empty()) << "a drop's toast comes once all of it is in";
        ASSERT_LT(frames, 1000u);
    }
    EXPECT_GE(frames, 10u);
    EXPECT_EQ(inputs(), expected);
    ASSERT_EQ(queue_->toast_requests.size(), 2u) << "one toast for each drop";
    EXPECT_EQ(queue_->toast_requests[0].title, "“notes.txt” isn’t a video");
    EXPECT_EQ(queue_->toast_requests[1].title, "“other.txt” isn’t a video");
    EXPECT_FALSE(add_waiting_paths(*queue_, std::chrono::seconds(1)));
}

// A probe that waits for a permit, so a test can see how many run at once
// and in which order they start.
struct GatedProbes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> started;
    unsigned permits = 0;
    unsigned running = 0;
    unsigned most_running = 0;

    void run(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job) {
        {
            std::unique_lock lock(mutex);
            started.push_back(job);
            most_running = std::max(most_running, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return permits > 0; });
            --permits;
            --running;
        }
        quick_probe(sender, repaint, job, {}, {});
    }

    bool wait_until(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, testing::kHangGuard, condition);
    }

    void permit(unsigned count) {
        const std::lock_guard lock(mutex);
        permits += count;
        changed.notify_all();
    }
};

unsigned process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) return static_cast<unsigned>(std::stoul(line.substr(8)));
    }
    return 0;
}

TEST_F(QueueTest, AFewProbesRunAtOnceAndTheOthersWaitTheirTurnInOrder) {
    auto gate = std::make_shared<GatedProbes>();
    queue_->probe = [gate](const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path&,
                           const ReadBounds&) { gate->run(sender, repaint, job); };
    const unsigned limit = probe_limit();
    ASSERT_GE(limit, 1u);
    ASSERT_LE(limit, 8u);
    std::vector<fs::path> paths;
    for (int i = 0; i < 1500; ++i) paths.push_back(dir_ / ("clip-" + std::to_string(i) + ".mp4"));
    add_paths(*queue_, paths);
    ASSERT_EQ(queue_->jobs.size(), 1500u);
    ASSERT_TRUE(gate->wait_until([&] { return gate->started.size() >= limit; }));
    EXPECT_LT(process_threads(), 200u) << "threads while 1,500 files wait to be read";
    {
        const std::lock_guard lock(gate->mutex);
        std::vector<std::uint64_t> first = gate->started;
        std::sort(first.begin(), first.end());
        std::vector<std::uint64_t> expected(limit);
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(first, expected) << "the first files added are read first";
    }
    // Each probe that ends lets exactly the next file in.
    for (std::uint64_t next = limit + 1; next <= limit + 3; ++next) {
        gate->permit(1);
        ASSERT_TRUE(gate->wait_until([&] { return gate->started.size() >= next; }));
        const std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->started.size(), next);
        EXPECT_EQ(gate->started.back(), next);
    }
    gate->permit(1500);
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Failed); }));
    EXPECT_EQ(gate->most_running, limit);
    EXPECT_EQ(queue_->probes->most_running(), limit);
}

// A card's probe is told to stop once its card leaves the list (removed,
// or the list cleared) or the window closes; until then it reads on. The
// probe here keeps its bounds and waits to be let go.
TEST_F(QueueTest, AProbeIsToldToStopOnceItsCardGoesOrTheWindowCloses) {
    const struct {
        const char* what;
        std::function<void(Queue&)> act;
    } cases[] = {
        {"the card is removed", [](Queue& q) { remove_job(q, 1); }},
        {"the list is cleared", [](Queue& q) { q.jobs.clear(); }},
        {"the window closes", [](Queue& q) { stop_workers(q); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queue_ = new_queue(nullptr);
        auto gate = std::make_shared<GatedProbes>();
        auto seen = std::make_shared<std::optional<ReadBounds>>();
        queue_->probe = [gate, seen](const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job,
                                     const fs::path&, const ReadBounds& bounds) {
            {
                const std::lock_guard lock(gate->mutex);
                *seen = bounds;
            }
            gate->run(sender, repaint, job);
        };
        add_paths(*queue_, {dir_ / "damaged.mp4"});
        ASSERT_TRUE(gate->wait_until([&] { return !gate->started.empty(); }));
        const std::function<bool()> cancelled = [&] {
            const std::lock_guard lock(gate->mutex);
            return (*seen)->cancelled;
        }();
        ASSERT_TRUE(cancelled);
        EXPECT_FALSE(cancelled()) << "a listed card's probe was told to stop";
        c.act(*queue_);
        EXPECT_TRUE(cancelled());
        gate->permit(1);
        ASSERT_TRUE(testing::wait_until([&] { return queue_->probes->running() == 0; }));
        queue_->jobs.clear();
    }
}

// A damaged file whose reading runs past its allowance leaves "Reading":
// its card fails with the sentence that says so. The queue's clock here
// runs out at its third ask, while the file is read.
TEST_F(QueueTest, AFileThatTakesTooLongToReadFailsWithASentence) {
    const fs::path damaged = testing::huge_picture_stream(dir_.path());
    auto asks = std::make_shared<std::atomic<int>>(0);
    queue_->read_bounds.clock = [asks] {
        const std::chrono::nanoseconds past_allowance = std::chrono::nanoseconds(kReadAllowance) + std::chrono::seconds(1);
        return ++*asks > 2 ? past_allowance : std::chrono::nanoseconds(0);
    };
    add_paths(*queue_, {damaged});
    ASSERT_TRUE(drive_until([&] { return queue_->jobs.front().state() != JobState::Reading; }));
    EXPECT_EQ(queue_->jobs.front().state(), JobState::Failed);
    EXPECT_EQ(queue_->jobs.front().error, kReadTooLong);
    EXPECT_FALSE(queue_->jobs.front().poster);
}

// The window's close: the probes still waiting never run, the pool's
// threads end once their probes are done, and the count of threads that
// read video comes back to nothing.
TEST_F(QueueTest, StoppedWorkersDropTheProbesStillWaitingAndEnd) {
    auto gate = std::make_shared<GatedProbes>();
    queue_->probe = [gate](const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path&,
                           const ReadBounds&) { gate->run(sender, repaint, job); };
    const unsigned limit = probe_limit();
    std::vector<fs::path> paths;
    for (unsigned i = 0; i < limit + 20; ++i) paths.push_back(dir_ / ("clip-" + std::to_string(i) + ".mp4"));
    add_paths(*queue_, paths);
    ASSERT_TRUE(gate->wait_until([&] { return gate->started.size() >= limit; }));
    EXPECT_GE(counted_threads_running(), limit);

    stop_workers(*queue_);
    EXPECT_TRUE(queue_->stop->load());
    gate->permit(limit);
    EXPECT_TRUE(wait_for_counted_threads(testing::kHangGuard));
    EXPECT_EQ(queue_->probes->running(), 0u);
    {
        const std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->started.size(), limit) << "probes that were waiting ran after the stop";
    }
    // Nothing added after the stop is read either.
    add_paths(*queue_, {dir_ / "later.mp4"});
    EXPECT_EQ(counted_threads_running(), 0u);
    queue_->jobs.clear();  // the jobs never read stay Reading: nothing to wait for
}

TEST_F(QueueTest, AThreadThatCannotStartFailsItsJobAndTheQueueGoesOn) {
    make_clip(dir_ / "a.mp4");
    make_clip(dir_ / "b.mp4");
    {
        const RefuseThreadStarts no_probe("probe");
        add_paths(*queue_, {dir_ / "a.mp4", dir_ / "b.mp4"});
        ASSERT_EQ(queue_->jobs.size(), 2u);
        for (const Job& job : queue_->jobs) {
            EXPECT_EQ(job.state(), JobState::Failed);
            EXPECT_EQ(job.error.value_or(""), "Tamsel couldn’t start reading this video: Resource temporarily unavailable.");
        }
    }
    // Added again once threads can be had: both are read.
    queue_->jobs.clear();
    add_paths(*queue_, {dir_ / "a.mp4", dir_ / "b.mp4"});
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Ready); }));
    {
        const RefuseThreadStarts no_encode("encode");
        start_all_jobs(*queue_);
        for (const Job& job : queue_->jobs) {
            EXPECT_EQ(job.state(), JobState::Failed);
            EXPECT_EQ(job.error.value_or(""), "Tamsel couldn’t start making the copy: Resource temporarily unavailable.");
            EXPECT_FALSE(job.reserved_output);
            EXPECT_FALSE(job.cancel);
        }
        EXPECT_TRUE(queue_->reserved_outputs.empty());
    }
    start_all_jobs(*queue_);
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Done); }));
    EXPECT_EQ(folder_names(dir_.path()),
              (std::vector<std::string>{"a (Discord).mp4", "a.mp4", "b (Discord).mp4", "b.mp4"}));
}

// [SECTION] Running

TEST_F(QueueTest, ThePumpKeepsToTheConcurrencyAndEveryJobGetsItsCopy) {
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) make_clip(dir_ / name);
    for (const unsigned concurrency : {1u, 2u}) {
        SCOPED_TRACE(concurrency);
        queue_ = new_queue([this] { ++repaints_; });
        queue_->concurrency = concurrency;
        add_paths(*queue_, {dir_ / "a.mp4", dir_ / "b.mp4", dir_ / "c.mp4"});
        ASSERT_TRUE(drive_until([&] { return all_in(JobState::Ready); }));
        EXPECT_EQ(count_startable_jobs(queue_->jobs), 3u);
        start_all_jobs(*queue_);
        EXPECT_EQ(count(JobState::Encoding), concurrency);
        EXPECT_EQ(count(JobState::Waiting), 3 - concurrency);
        ASSERT_TRUE(drive_until([&] {
            EXPECT_LE(count(JobState::Encoding), concurrency);
            return all_in(JobState::Done);
        }));
        for (const Job& job : queue_->jobs) {
            ASSERT_TRUE(job.outcome);
            EXPECT_TRUE(fs::exists(job.outcome->path));
            EXPECT_EQ(job.progress, 1.0);
            EXPECT_FALSE(job.reserved_output);
            EXPECT_FALSE(job.cancel);
        }
        EXPECT_TRUE(queue_->reserved_outputs.empty());
        ASSERT_TRUE(drive_until([&] {
            return std::all_of(queue_->jobs.begin(), queue_->jobs.end(), [](const Job& j) { return j.copy_poster != nullptr; });
        }));
        for (const Job& job : queue_->jobs) fs::remove(job.outcome->path);
    }
}

TEST_F(QueueTest, SourcesOfOneStemGetDifferentNames) {
    make_clip(dir_ / "a.mov");
    make_clip(dir_ / "a.mp4");
    write_file(dir_ / "a (Discord) 2.mp4", "taken on disk");
    queue_->concurrency = 2;
    add_paths(*queue_, {dir_ / "a.mov", dir_ / "a.mp4"});
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Ready); }));
    start_all_jobs(*queue_);
    ASSERT_EQ(count(JobState::Encoding), 2u);
    EXPECT_EQ(queue_->jobs[0].reserved_output, dir_ / "a (Discord).mp4");
    EXPECT_EQ(queue_->jobs[1].reserved_output, dir_ / "a (Discord) 3.mp4");
    EXPECT_EQ(queue_->reserved_outputs.size(), 2u);
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Done); }));
    EXPECT_NE(queue_->jobs[0].outcome->path, queue_->jobs[1].outcome->path);
}

TEST_F(QueueTest, ACancelledJobEndsCancelledAndLeavesNoTemporaryFile) {
    make_clip(dir_ / "long.mp4", 8.0);
    add_paths(*queue_, {dir_ / "long.mp4"});
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Ready); }));
    start_all_jobs(*queue_);
    ASSERT_TRUE(queue_->jobs[0].cancel);
    queue_->jobs[0].cancel->store(true);
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Cancelled); }));
    EXPECT_FALSE(queue_->jobs[0].error);
    EXPECT_TRUE(queue_->reserved_outputs.empty());
    EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"long.mp4"}));
}

// A Matroska recording of eight seconds whose last three are gone (its
// recorder stopped writing): its copy says where the pictures end, the card
// keeps that place, and the five seconds there are copied once kept.
TEST_F(QueueTest, AVideoThatStopsEarlyCanHaveWhatThereIsCopied) {
    set_up_ffmpeg_log();
    const fs::path whole = testing::ffmpeg_file(
        dir_.path(), "whole.mkv",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=8", "-c:v", "libx264", "-g", "15",
         "-pix_fmt", "yuv420p", "-f", "matroska"});
    const std::string bytes = testing::read_file(whole);
    fs::remove(whole);
    write_file(dir_ / "recording.mkv", bytes.substr(0, bytes.size() * 5 / 8));
    add_paths(*queue_, {dir_ / "recording.mkv"});
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Ready) || all_in(JobState::Failed); }));
    ASSERT_EQ(queue_->jobs[0].state(), JobState::Ready) << queue_->jobs[0].error.value_or("");
    ASSERT_NEAR(queue_->jobs[0].info->duration, 8, 0.1);
    start_all_jobs(*queue_);
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Failed) || all_in(JobState::Done); }));
    const Job& failed = queue_->jobs[0];
    ASSERT_EQ(failed.state(), JobState::Failed);
    EXPECT_TRUE(failed.error->starts_with("The video stops at 0:0")) << *failed.error;
    EXPECT_TRUE(failed.error->ends_with(" of 0:08; the file may be damaged or still being written.")) << *failed.error;
    ASSERT_TRUE(failed.readable_until);
    const double until = *failed.readable_until;
    EXPECT_GT(until, 3);
    EXPECT_LT(until, 7.5);

    const std::uint64_t id = failed.id;
    set_trim(*queue_, id, TrimRange{0, until});
    make_again(*queue_, id);
    EXPECT_EQ(queue_->jobs[0].state(), JobState::Ready);
    start_all_jobs(*queue_);
    EXPECT_FALSE(queue_->jobs[0].readable_until);
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Failed) || all_in(JobState::Done); }));
    ASSERT_EQ(queue_->jobs[0].state(), JobState::Done) << queue_->jobs[0].error.value_or("");
    const double copied = std::stod(testing::ffprobe(queue_->jobs[0].outcome->path, false)["format"]["duration"].get<std::string>());
    EXPECT_NEAR(copied, until, 0.2);
}

// What each copy went through is in the program's log, step by step and in
// order, each line marked with its job: a copy that is placed, and one whose
// source stops half-way, named with a line feed and a byte that is no UTF-8.
TEST_F(QueueTest, TheLogTellsWhatAGoodCopyAndAFailedOneWentThrough) {
    set_up_ffmpeg_log();
    make_clip(dir_ / "good.mp4", 2.0);
    // Eight seconds, its index first as downloads have it, cut in half: its
    // facts read well, its pictures stop at the cut.
    const std::string cut_name = "cut\nshort\xff.mp4";
    const fs::path cut = testing::ffmpeg_file(
        dir_.path(), cut_name,
        {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=8", "-f", "lavfi", "-i", "sine=duration=8",
         "-c:v", "libx264", "-b:v", "1M", "-c:a", "aac", "-movflags", "+faststart"});
    fs::resize_file(cut, fs::file_size(cut) / 2);

    queue_->concurrency = 1;
    add_paths(*queue_, {dir_ / "good.mp4", cut});
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Ready); }));
    start_all_jobs(*queue_);
    ASSERT_TRUE(drive_until([&] {
        return queue_->jobs[0].state() == JobState::Done && queue_->jobs[1].state() == JobState::Failed;
    }));
    const std::string failure = queue_->jobs[1].error.value_or("");
    ASSERT_TRUE(failure.starts_with("The video stops at ")) << failure;

    const std::string log = testing::read_file(state_ / "tamsel" / "tamsel.log");
    std::printf("tamsel.log after a good copy and a failed one:\n%s", log.c_str());
    const std::string good = fmt::format("job {}: ", queue_->jobs[0].id);
    const std::string bad = fmt::format("job {}: ", queue_->jobs[1].id);
    const std::string folder = dir_.path().native();
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \[)" + std::to_string(::getpid()) + R"(\] )";
    const std::string bytes = R"(\d+ bytes \([\d.]+ [KM]B\))";
    const std::vector<std::string> expected = {
        good + "start: \"" + folder + "/good.mp4\" → \"" + folder + "/good \\(Discord\\).mp4\", for Discord \\(discord\\)",
        good + "source: mov,mp4,m4a,3gp,3g2,mj2, H.264, " + bytes +
            R"(, 2.000 s, 320 × 180, 30 fps, video \d+ bit/s, sound \d+ bit/s 48000 Hz 2 ch, plays everywhere)",
        good + "plan for copy 1: limit 20000000 " + R"(bytes \(20.0 MB\), target \d+ bytes, within the original \d+ bytes, )"
            R"(320 × 180, 30 fps, 2.000 s, video \d+ bit/s, sound \d+ bit/s 48000 Hz 2 ch, H.264, estimate )" + bytes +
            ", flags: already fits",
        good + R"(encoder run 1 of 2: libx264, analysis pass.*, \d+ bit/s, cap \d+ bit/s, .*key frames every \d+.*)",
        good + R"(encoder run 2 of 2: libx264, final pass.*, \d+ bit/s, cap \d+ bit/s, .*key frames every \d+.*)",
        good + "copy 1 made by x264: " + bytes + R"( in \d+\.\d s)",
        good + R"(size check: \d+ bytes against 19700000 \(98.5 % of the 20000000-byte limit\) and the original \d+ bytes: fits)",
        good + "placed \"" + folder + "/good \\(Discord\\).mp4\": " + bytes + ", the original " + bytes +
            R"(; 1 copy, 2 encoder runs, \d+\.\d s)",
        bad + "start: \"" + folder + "/cut\\\\nshort\\\\x\\{ff\\}.mp4\" → \"" + folder +
            "/cut\\\\nshort\\\\x\\{ff\\} \\(Discord\\).mp4\", for Discord \\(discord\\)",
        bad + "source: mov,mp4,m4a,3gp,3g2,mj2, H.264, " + bytes + R"(, 8.0\d\d s, 320 × 180, 30 fps, .*)",
        bad + "plan for copy 1: limit 20000000 .*",
        bad + R"(copy 1: the encoder stopped after \d+\.\d s)",
        bad + "failed: " + std::regex_replace(failure, std::regex(R"([()\\.])"), R"(\$&)"),
    };
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), expected.size()) << log;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + expected[i]))) << "line " << i + 1 << ":\n"
                                                                                 << lines[i] << "\n" << expected[i];
    }
}

// Only a copy that was asked to stop ends Cancelled; a failure whose words
// happen to read "Cancelled" is a failure like any other.
TEST_F(QueueTest, OnlyACancelEndsAJobCancelled) {
    const struct {
        const char* name;
        Failure failure;
        JobState state;
        std::optional<std::string> error;
    } cases[] = {
        {"cancelled", Failure{"Cancelled", true}, JobState::Cancelled, std::nullopt},
        {"a failure that reads Cancelled", fail("Cancelled"), JobState::Failed, "Cancelled"},
    };
    for (const auto& c : cases) {
        queue_->jobs.clear();
        Job job;
        job.id = queue_->next_id++;
        testing::set_state(job, JobState::Encoding);
        job.cancel = new_cancel_flag();
        queue_->jobs.push_back(job);
        queue_->sender.send(Finished{job.id, c.failure});
        handle_worker_messages(*queue_);
        EXPECT_EQ(queue_->jobs[0].state(), c.state) << c.name;
        EXPECT_EQ(queue_->jobs[0].error, c.error) << c.name;
    }
}

// The note says which folder could not be written: the one chosen in the
// settings, or the original's own.
TEST_F(QueueTest, AFolderThatTakesNoFilesSendsTheCopyToDownloadsAndTheNoteNamesIt) {
    make_clip(dir_ / "clip.mp4");
    write_file(dir_ / "file", "x");
    queue_->output_folder = dir_ / "file" / "copies";  // beneath a regular file
    add_paths(*queue_, {dir_ / "clip.mp4"});
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Ready); }));
    start_all_jobs(*queue_);
    EXPECT_EQ(queue_->jobs[0].note, "The chosen folder “" + (dir_ / "file" / "copies").native() +
                                        "” can’t be written, so the copy is in Downloads.");
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Done); }));
    EXPECT_EQ(queue_->jobs[0].outcome->path, dir_ / "home" / "Downloads" / "clip (Discord).mp4");

    // No folder chosen, and the original's own folder is gone, a file in its
    // place, by the time the copy starts.
    fs::create_directories(dir_ / "videos");
    make_clip(dir_ / "videos" / "other.mp4");
    queue_->output_folder.reset();
    add_paths(*queue_, {dir_ / "videos" / "other.mp4"});
    ASSERT_TRUE(drive_until([&] { return queue_->jobs.size() == 2 && queue_->jobs[1].state() == JobState::Ready; }));
    fs::rename(dir_ / "videos", dir_ / "videos moved");
    write_file(dir_ / "videos", "x");
    start_all_jobs(*queue_);
    EXPECT_EQ(queue_->jobs[1].note, "The original’s folder can’t be written, so the copy is in Downloads.");
}

// Videos within Discord's limit, a clip with room to spare and thin silent
// ones smaller than any copy that still looks okay, each get their copy: Make
// It Fit counts and starts them from every state it starts from.
TEST_F(QueueTest, MakeItFitMakesACopyOfEveryVideoThatAlreadyFits) {
    set_up_ffmpeg_log();
    make_clip(dir_ / "clip.mp4", 2.0);
    for (const char* name : {"thin 1.mp4", "thin 2.mp4", "thin 3.mp4"}) {
        const Result<void> made = write_test_clip(dir_ / name, {2.0, 320, 180, 30, 20'000, false, false});
        ASSERT_TRUE(made) << made.error();
    }
    add_paths(*queue_, {dir_ / "clip.mp4", dir_ / "thin 1.mp4", dir_ / "thin 2.mp4", dir_ / "thin 3.mp4"});
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Ready); }));
    std::vector<Job>& jobs = queue_->jobs;
    testing::set_state(jobs[2], JobState::Failed);
    testing::set_state(jobs[3], JobState::Cancelled);
    const VideoInfo clip = *jobs[0].info;
    const VideoInfo thin = *jobs[1].info;
    EXPECT_TRUE(plan_copy(thin, queue_->destination, std::nullopt, false, 1.0).is_ready())
        << thin.file_bytes << " bytes";

    EXPECT_EQ(count_startable_jobs(jobs), 4u);
    start_all_jobs(*queue_);
    EXPECT_EQ(count_startable_jobs(jobs), 0u);
    ASSERT_TRUE(drive_until([&] { return all_in(JobState::Done); }));
    const Plan& plan = jobs[0].outcome->plan;
    EXPECT_TRUE(plan.already_fits);
    EXPECT_LE(plan.estimated_bytes, clip.file_bytes) << "planned larger than the original";
    EXPECT_LE(jobs[0].outcome->bytes, clip.file_bytes) << "made larger than the original";
    for (const Job& job : jobs) EXPECT_LE(job.outcome->bytes, 20'000'000u);
    EXPECT_EQ(folder_names(dir_.path()),
              (std::vector<std::string>{"clip (Discord).mp4", "clip.mp4", "thin 1 (Discord).mp4", "thin 1.mp4",
                                        "thin 2 (Discord).mp4", "thin 2.mp4", "thin 3 (Discord).mp4", "thin 3.mp4"}));
}

TEST_F(QueueTest, AJobWithoutFactsFailsWhenItsTurnComes) {
    Job job;
    job.id = queue_->next_id++;
    job.input = dir_ / "x.mp4";
    testing::set_state(job, JobState::Waiting);
    queue_->jobs.push_back(job);
    start_next_jobs(*queue_);
    EXPECT_EQ(queue_->jobs[0].state(), JobState::Failed);
    EXPECT_FALSE(queue_->jobs[0].error);
}

// [SECTION] Destinations

TEST_F(QueueTest, TheWindowsDestinationReachesOnlyJobsThatHaveNotStarted) {
    const JobState states[] = {JobState::Reading, JobState::Ready, JobState::Waiting, JobState::Encoding,
                               JobState::Done,    JobState::Failed, JobState::Cancelled};
    for (const JobState state : states) {
        Job job;
        job.id = queue_->next_id++;
        testing::set_state(job, state);
        job.allow_low_quality = true;
        queue_->jobs.push_back(job);
    }
    Prefs prefs = default_prefs();
    HevcEncoderState hevc{HevcEncoder::Present};
    set_destination(*queue_, prefs, hevc, Destination::email());
    for (const Job& job : queue_->jobs) {
        const bool changes = job.state() == JobState::Reading || job.state() == JobState::Ready ||
                             job.state() == JobState::Cancelled;
        EXPECT_EQ(job.destination == Destination::email(), changes) << job_state_name(job.state());
        EXPECT_EQ(job.allow_low_quality, !changes) << job_state_name(job.state());
    }
    EXPECT_EQ(prefs.destination, "email");
    EXPECT_EQ(load_prefs().destination, "email") << "saved at once";
    queue_->jobs.clear();  // no threads run for these
}

TEST_F(QueueTest, HevcWithoutAnEncoderIsStoredAsH264) {
    Prefs prefs = default_prefs();
    HevcEncoderState hevc{HevcEncoder::Missing};
    set_destination(*queue_, prefs, hevc, Destination::smaller(Codec::Hevc));
    EXPECT_EQ(queue_->destination, Destination::smaller(Codec::H264));
    EXPECT_EQ(prefs.destination, "smaller:h264");
    EXPECT_EQ(prefs.smaller_codec, "h264");
    set_destination(*queue_, prefs, hevc, Destination::discord(DiscordTier::NitroBasic));
    EXPECT_EQ(prefs.destination, "discord-basic");
    EXPECT_EQ(prefs.discord_tier, "basic");
    set_destination(*queue_, prefs, hevc, Destination::custom(12.5));
    EXPECT_EQ(prefs.custom_megabytes, 12.5);
}

TEST(JobDestination, ABusyJobIsLeftAloneAndAFinishedOneStartsOver) {
    const std::unique_ptr<Queue> queue = new_queue(nullptr);
    std::vector<Job>& jobs = queue->jobs;
    const JobState states[] = {JobState::Reading, JobState::Ready, JobState::Waiting, JobState::Encoding,
                               JobState::Done,    JobState::Failed, JobState::Cancelled};
    for (std::size_t i = 0; i < std::size(states); ++i) {
        Job& job = jobs.emplace_back();
        job.id = i + 1;
        testing::set_state(job, states[i]);
        job.info = VideoInfo{};
        job.allow_low_quality = true;
        job.outcome = ConvertOutcome{};
        job.note = "The original’s folder can’t be written, so the copy is in Downloads.";
        job.error = "kept";
    }
    std::vector<std::uint64_t> told;
    queue->operated = [&told](JobOperation operation, std::uint64_t id) {
        if (operation == JobOperation::SetDestination) told.push_back(id);
    };
    for (std::uint64_t id = 1; id <= jobs.size(); ++id) set_job_destination(*queue, id, Destination::whatsapp());
    const JobState after[] = {JobState::Reading, JobState::Ready, JobState::Waiting, JobState::Encoding,
                              JobState::Ready,   JobState::Failed, JobState::Ready};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const bool busy = is_busy(states[i]);
        // A copy made for the old destination is forgotten, and with it the
        // word on where it went.
        const bool forgotten = states[i] == JobState::Done || states[i] == JobState::Cancelled;
        EXPECT_EQ(jobs[i].state(), after[i]) << i;
        EXPECT_EQ(jobs[i].destination == Destination::whatsapp(), !busy) << i;
        EXPECT_EQ(jobs[i].allow_low_quality, busy) << i;
        EXPECT_EQ(jobs[i].outcome.has_value(), !forgotten) << i;
        EXPECT_EQ(jobs[i].note.has_value(), !forgotten) << i;
        EXPECT_EQ(jobs[i].error, "kept");
    }
    EXPECT_EQ(told, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    set_job_destination(*queue, 99, Destination::email());  // no such job: nothing happens
    EXPECT_EQ(told.size(), 7u);
}

// The facts of a short video that fits any destination.
VideoInfo small_video_info() {
    VideoInfo info;
    info.codec_name = "H.264";
    info.duration = 10;
    info.fps = 30;
    info.file_bytes = 2'500'000;
    info.video_bitrate = 2'000'000;
    info.audio_bitrate = 128'000;
    info.width = 640;
    info.height = 360;
    info.sample_rate = 48'000;
    info.has_audio = true;
    return info;
}

// The operations of the buttons, keys and scripts, on a job in each state:
// what each leaves of it (none: it left the list), with one copy running
// elsewhere so that nothing starts, and an operation told to whoever watches.
TEST(JobOperations, EachChangesOnlyTheStatesItIsFor) {
    const JobState states[] = {JobState::Reading, JobState::Ready, JobState::Waiting, JobState::Encoding,
                               JobState::Done,    JobState::Failed, JobState::Cancelled};
    using Op = std::function<void(Queue&, std::uint64_t)>;
    struct Case {
        const char* name;
        Op run;
        JobOperation told;
        std::array<std::optional<JobState>, 7> after;  // by the states above
    };
    using S = JobState;
    const Case cases[] = {
        {"remove", remove_job, JobOperation::Remove,
         {std::nullopt, std::nullopt, std::nullopt, S::Encoding, std::nullopt, std::nullopt, std::nullopt}},
        {"cancel", cancel_job, JobOperation::Cancel,
         {S::Reading, S::Ready, S::Ready, S::Encoding, S::Done, S::Failed, S::Cancelled}},
        {"try again", try_again, JobOperation::WaitForSlot,
         {S::Reading, S::Waiting, S::Waiting, S::Encoding, S::Done, S::Waiting, S::Waiting}},
        {"make again", make_again, JobOperation::MakeAgain,
         {S::Reading, S::Ready, S::Waiting, S::Encoding, S::Ready, S::Ready, S::Ready}},
        {"keep a part", [](Queue& q, std::uint64_t id) { set_trim(q, id, TrimRange{1, 2}); }, JobOperation::SetTrim,
         {S::Reading, S::Ready, S::Waiting, S::Encoding, S::Done, S::Failed, S::Cancelled}},
        {"lower quality", allow_lower_quality, JobOperation::AllowLowerQuality,
         {S::Reading, S::Ready, S::Waiting, S::Encoding, S::Done, S::Failed, S::Cancelled}},
    };
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < std::size(states); ++i) {
            SCOPED_TRACE(fmt::format("{} on {}", c.name, job_state_name(states[i])));
            auto [sender, receiver] = make_channel<WorkerMessage>();
            Queue queue(std::move(sender), std::move(receiver));
            Job running;
            running.id = 2;
            testing::set_state(running, JobState::Encoding);
            running.cancel = new_cancel_flag();
            queue.jobs.push_back(running);
            Job job;
            job.id = 1;
            testing::set_state(job, states[i]);
            job.info = small_video_info();
            job.outcome = ConvertOutcome{};
            job.cancel = states[i] == JobState::Encoding ? new_cancel_flag() : nullptr;
            queue.jobs.push_back(job);
            std::vector<JobOperation> told;
            queue.operated = [&told](JobOperation operation, std::uint64_t id) {
                if (id == 1) told.push_back(operation);
            };
            c.run(queue, 1);
            c.run(queue, 99);  // no such job: nothing happens
            const auto found = std::find_if(queue.jobs.begin(), queue.jobs.end(), [](const Job& j) { return j.id == 1; });
            const std::optional<JobState> after =
                found == queue.jobs.end() ? std::nullopt : std::optional<JobState>(found->state());
            EXPECT_EQ(after, c.after[i]);
            // Told whenever it ran on the job; a job that was only looked at
            // (try again on one that can't start) tells nothing.
            const bool acted =
                c.told != JobOperation::WaitForSlot || (after == JobState::Waiting && states[i] != S::Waiting);
            EXPECT_EQ(told, acted ? std::vector<JobOperation>{c.told} : std::vector<JobOperation>{});
            if (found == queue.jobs.end()) continue;
            EXPECT_EQ(found->trim.has_value(), c.told == JobOperation::SetTrim && !is_busy(states[i]));
            EXPECT_EQ(found->allow_low_quality, c.told == JobOperation::AllowLowerQuality && !is_busy(states[i]));
            if (states[i] == S::Encoding) {
                EXPECT_EQ(found->cancel->load(), c.told == JobOperation::Cancel);
            }
            EXPECT_EQ(queue.jobs.front().id, 2u);  // the running copy stays, first
        }
    }
}

// Lower quality allowed for one part of a video is no answer for another: a
// trim after which the kept part fits at normal quality drops the permission,
// so that the card asks again should a later part need it; one whose part
// still needs it keeps it.
TEST(JobOperations, ATrimThatNeedsNoLowerQualityAsksAgain) {
    // Ten minutes of 1080p: too long for Discord but at low quality.
    VideoInfo info = small_video_info();
    info.duration = 600;
    info.width = 1920;
    info.height = 1080;
    info.file_bytes = 150'000'000;
    const struct {
        const char* name;
        std::optional<TrimRange> trim;
        bool kept;
    } cases[] = {
        {"three minutes fit at normal quality", TrimRange{0, 180}, false},
        {"nine minutes still need it", TrimRange{0, 540}, true},
        {"the whole video still needs it", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto [sender, receiver] = make_channel<WorkerMessage>();
        Queue queue(std::move(sender), std::move(receiver));
        Job job;
        job.id = 1;
        testing::set_state(job, JobState::Ready);
        job.info = info;
        job.destination = Destination::discord(DiscordTier::Free);
        queue.jobs.push_back(job);
        const PlanResult asked = *plan_of(queue.jobs[0]);
        ASSERT_TRUE(asked.is_too_long());
        ASSERT_TRUE(asked.too_long.low_quality_fits);
        allow_lower_quality(queue, 1);
        ASSERT_TRUE(plan_of(queue.jobs[0])->plan.low_quality);
        set_trim(queue, 1, c.trim);
        EXPECT_EQ(queue.jobs[0].allow_low_quality, c.kept) << c.name;
        const PlanResult planned = *plan_of(queue.jobs[0]);
        ASSERT_TRUE(planned.is_ready()) << c.name;
        EXPECT_EQ(planned.plan.low_quality, c.kept) << c.name;
        if (c.kept) continue;
        // A longer part later is too long again, and the card asks.
        set_trim(queue, 1, TrimRange{0, 540});
        const PlanResult longer = *plan_of(queue.jobs[0]);
        ASSERT_TRUE(longer.is_too_long()) << c.name;
        EXPECT_TRUE(longer.too_long.low_quality_fits) << c.name;
    }
}

// Cancel all, as the bottom bar, "quit" and the window's close have it: the
// waiting go back to Ready, the running are told to stop; Clear finished
// takes the Done jobs alone.
TEST(JobOperations, CancelAllAndClearFinishedTakeEveryJobTheyAreFor) {
    auto [sender, receiver] = make_channel<WorkerMessage>();
    Queue queue(std::move(sender), std::move(receiver));
    const JobState states[] = {JobState::Waiting, JobState::Encoding, JobState::Done, JobState::Ready, JobState::Done};
    for (std::size_t i = 0; i < std::size(states); ++i) {
        Job job;
        job.id = i + 1;
        testing::set_state(job, states[i]);
        if (states[i] == JobState::Encoding) job.cancel = new_cancel_flag();
        queue.jobs.push_back(job);
    }
    cancel_all_jobs(queue);
    EXPECT_EQ(queue.jobs[0].state(), JobState::Ready);
    EXPECT_EQ(queue.jobs[1].state(), JobState::Encoding);
    EXPECT_TRUE(queue.jobs[1].cancel->load());
    clear_finished(queue);
    std::vector<std::uint64_t> left;
    for (const Job& job : queue.jobs) left.push_back(job.id);
    EXPECT_EQ(left, (std::vector<std::uint64_t>{1, 2, 4}));
}

// [SECTION] Names and texts

TEST(ReservedOutputs, ClaimedNamesAndAnythingOnDiskAreTaken) {
    TempDir dir;
    write_file(dir / "file.mp4", "x");
    fs::create_symlink(dir / "nowhere", dir / "dangling.mp4");
    const std::set<fs::path> reserved = {dir / "claimed.mp4"};
    EXPECT_TRUE(is_reserved_output(reserved, dir / "claimed.mp4"));
    EXPECT_TRUE(is_reserved_output(reserved, dir / "file.mp4"));
    EXPECT_TRUE(is_reserved_output(reserved, dir / "dangling.mp4"));
    EXPECT_FALSE(is_reserved_output(reserved, dir / "free.mp4"));
}

// [SECTION] Workers

TEST(ProgressReports, AreHeldToOneEachTenthOfASecond) {
    using Clock = ProgressThrottle::Clock;
    const Clock::time_point start{};
    ProgressThrottle throttle(start);
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    EXPECT_FALSE(throttle.should_send(0.01, at(50))) << "the first report within 100 ms of the start";
    EXPECT_TRUE(throttle.should_send(0.02, at(100)));
    EXPECT_FALSE(throttle.should_send(0.03, at(150)));
    EXPECT_FALSE(throttle.should_send(std::numeric_limits<double>::quiet_NaN(), at(180)));
    EXPECT_TRUE(throttle.should_send(1.0, at(181))) << "the whole pass always gets through";
    EXPECT_FALSE(throttle.should_send(0.5, at(200)));
    EXPECT_FALSE(throttle.should_send(0.5, at(100))) << "a clock that reads earlier counts as no time";

    ProgressThrottle steady(start);
    int sent = 0;
    for (int ms = 1; ms <= 1000; ++ms) sent += steady.should_send(0.01 * ms / 10, at(ms)) ? 1 : 0;
    EXPECT_EQ(sent, 10);
}

TEST(Workers, AProbeThatFailsSendsItsSentenceAndNoPoster) {
    auto [sender, receiver] = make_channel<WorkerMessage>();
    int repaints = 0;
    probe_job(sender, [&] { ++repaints; }, 7, "/nowhere/clip.mp4", ReadBounds{});
    std::optional<WorkerMessage> message = receiver.try_recv();
    ASSERT_TRUE(message);
    const auto* probed = std::get_if<Probed>(&*message);
    ASSERT_NE(probed, nullptr);
    EXPECT_EQ(probed->job, 7u);
    ASSERT_TRUE(std::holds_alternative<std::string>(probed->result));
    EXPECT_FALSE(std::get<std::string>(probed->result).empty());
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_EQ(repaints, 1);
}

TEST(Workers, ASendToAClosedWindowVanishesWithoutWaiting) {
    auto [sender, receiver] = make_channel<WorkerMessage>();
    { WorkerReceiver gone = std::move(receiver); }
    const CopyProgressFn report = report_progress(sender, nullptr, 1);
    report(1.0, 1);
    probe_job(sender, nullptr, 1, "/nowhere/clip.mp4", ReadBounds{});
    SUCCEED();
}

// A raw stream states no length: the probe reads it through to measure it,
// and tells the card how far it is (the first report at once) before the
// facts come.
TEST(Workers, AProbeMeasuringALengthTellsHowFarItIsBeforeTheFacts) {
    const TempDir dir;
    const fs::path raw = testing::ffmpeg_file(
        dir.path(), "raw.264",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=4", "-c:v", "libx264", "-f", "h264"});
    auto [sender, receiver] = make_channel<WorkerMessage>();
    probe_job(sender, nullptr, 1, raw, ReadBounds{});
    std::vector<double> told;
    std::optional<WorkerMessage> message;
    while ((message = receiver.try_recv()) && std::holds_alternative<Measuring>(*message)) {
        told.push_back(std::get<Measuring>(*message).fraction);
    }
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    ASSERT_TRUE(message && std::holds_alternative<Probed>(*message));
    ASSERT_TRUE(std::holds_alternative<VideoInfo>(std::get<Probed>(*message).result));
    EXPECT_NEAR(std::get<VideoInfo>(std::get<Probed>(*message).result).duration, 4, 0.1);
}

// Once the window closes (the stop flag), a probe ends without a word and a
// copy's poster is not read.
TEST(Workers, AfterTheStopNoPictureIsRead) {
    const TempDir dir;
    make_clip(dir / "clip.mp4");
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "running");
        const CancelFlag flag = new_cancel_flag();
        flag->store(stop);
        auto [sender, receiver] = make_channel<WorkerMessage>();
        ReadBounds bounds;
        bounds.cancelled = [flag] { return flag->load(); };
        probe_job(sender, nullptr, 1, dir / "clip.mp4", bounds);
        if (!stop) {
            std::optional<WorkerMessage> probed = receiver.try_recv();
            ASSERT_TRUE(probed && std::holds_alternative<Probed>(*probed));
            EXPECT_TRUE(std::holds_alternative<VideoInfo>(std::get<Probed>(*probed).result));
            std::optional<WorkerMessage> poster = receiver.try_recv();
            ASSERT_TRUE(poster && std::holds_alternative<Poster>(*poster));
            EXPECT_TRUE(std::get<Poster>(*poster).picture.has_value());
        }
        make_copy_poster(sender, nullptr, 1, dir / "clip.mp4", flag);
        std::optional<WorkerMessage> copy_poster = receiver.try_recv();
        ASSERT_TRUE(copy_poster && std::holds_alternative<CopyPoster>(*copy_poster));
        EXPECT_EQ(std::get<CopyPoster>(*copy_poster).picture.has_value(), !stop);
        EXPECT_FALSE(receiver.try_recv());
    }
}

}  // namespace
}  // namespace tamsel
