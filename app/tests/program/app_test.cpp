// The window side's rules that need no window: what the close waits for, the
// start values and overrides, the dock progress, the encoded line and which
// dropped files are added.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "job_states.h"
#include "program/frame.h"
#include "program/program.h"
#include "shell/handoff.h"
#include "state/app.h"
#include "test_support.h"
#include "waits.h"

namespace tamsel {
namespace {

// Closing the window waits for running copies and for posters still being
// read from finished ones, and for nothing else.
TEST(Closing, WaitsOnlyForCopiesAndPostersStillComing) {
    // Each row gives a job's state and poster fields, and whether closing the window should wait
    // for it.
    struct Case {
        const char* name;
        JobState state;
        bool poster_coming;
        bool has_poster;
        bool waited;
    };
    const Case cases[] = {
        {"a copy being made", JobState::Encoding, false, false, true},
        {"a finished copy whose poster is being read", JobState::Done, true, false, true},
        {"a finished copy whose poster came back empty", JobState::Done, false, false, false},
        {"a finished copy with its poster", JobState::Done, false, true, false},
        {"a video being read", JobState::Reading, false, false, false},
        {"a waiting copy", JobState::Waiting, false, false, false},
        {"a failed copy", JobState::Failed, false, false, false},
    };
    // Each row builds a fresh job, so fields set by one row never reach the next.
    for (const Case& c : cases) {
        Job job;
        testing::set_state(job, c.state);
        job.copy_poster_coming = c.poster_coming;
        // Any non-null poster pointer counts as having the poster, even one holding a default
        // FrameImage.
        if (c.has_poster) job.copy_poster = std::make_shared<FrameImage>();
        EXPECT_EQ(waited_for_at_close(job), c.waited) << c.name;
    }

    // The same through the worker channel: the poster of a copy that can't
    // be read arrives empty, and the job is then not waited for.
    auto app = bare_app();
    Queue& queue = *app->queue;
    Job job;
    // The id must match the one in the Finished message below, or the message reaches no job.
    job.id = 1;
    testing::set_state(job, JobState::Encoding);
    queue.jobs.push_back(job);
    ConvertOutcome outcome;
    // No file exists at this path, so reading the poster can only give an empty result.
    outcome.path = "/nowhere/clip (Discord).mp4";
    queue.sender.send(Finished{1, outcome});
    handle_worker_messages(queue);
    ASSERT_EQ(queue.jobs[0].state(), JobState::Done);
    // The poster is read after Done is set, so messages are handled on every poll until the job
    // stops being waited for.
    testing::wait_until([&] {
        handle_worker_messages(queue);
        return !waited_for_at_close(queue.jobs[0]);
    });
    EXPECT_FALSE(queue.jobs[0].copy_poster);
    EXPECT_FALSE(waited_for_at_close(queue.jobs[0]));
}

TEST(AppStart, CustomSizeTextAndOverrides) {
    // Sizes from 1 to 4000 are shown as given, with 12.5 kept as "12.5". Anything below 1, above
    // 4000, NaN or infinite falls back to "25".
    const std::pair<double, const char*> sizes[] = {
        {25, "25"}, {100, "100"}, {12.5, "12.5"}, {4000, "4000"}, {4000.001, "25"}, {0.99, "25"},
        {1, "1"}, {std::nan(""), "25"}, {std::numeric_limits<double>::infinity(), "25"},
    };
    for (const auto& [megabytes, text] : sizes) EXPECT_EQ(custom_size_start_text(megabytes), text) << megabytes;

    // Only the exact lowercase words are taken. Other case, a leading space, empty text and an
    // unset (null) value all give None.
    const std::pair<const char*, AppearanceOverride> appearances[] = {
        {"dark", AppearanceOverride::Dark}, {"light", AppearanceOverride::Light}, {"Dark", AppearanceOverride::None},
        {" dark", AppearanceOverride::None}, {"", AppearanceOverride::None}, {nullptr, AppearanceOverride::None},
    };
    for (const auto& [value, expected] : appearances) EXPECT_EQ(appearance_override_from(value), expected);

    // Scales from 0.5 to 4 inclusive are taken. 0.49, 4.01, a word, "nan" and an unset value give
    // nothing.
    const std::pair<const char*, std::optional<float>> scales[] = {
        {"0.5", 0.5f}, {"4", 4.0f}, {"2", 2.0f}, {"0.49", std::nullopt}, {"4.01", std::nullopt},
        {"big", std::nullopt}, {"nan", std::nullopt}, {nullptr, std::nullopt},
    };
    // A null value is printed as "unset", since streaming a null const char* is undefined.
    for (const auto& [value, expected] : scales) EXPECT_EQ(scale_override_from(value), expected) << (value ? value : "unset");
}

// Builds a job in the given state with the given progress fraction, for the dock rows below.
Job job_at(JobState state, double progress) {
    Job job;
    testing::set_state(job, state);
    job.progress = progress;
    return job;
}

// What the dock is told as the jobs move on, against a recording sink.
TEST(Taskbar, TouchedOnlyForVisibleChanges) {
    // Records every fraction the dock is told; returning true means the call succeeded.
    std::vector<std::optional<double>> shown;
    Dock dock;
    dock.sink = [&shown](std::optional<double> fraction) {
        shown.push_back(fraction);
        return true;
    };
    // last carries over from row to row, so each row is judged against the state the previous row
    // left; the rows must keep their order.
    DockProgress last;
    struct Case {
        std::vector<Job> jobs;
        DockProgress state;
        // An empty outer optional means the sink must not be called; an inner nullopt means the
        // sink was told to hide the progress.
        std::optional<std::optional<double>> told;  // none: left alone
    };
    const Case cases[] = {
        {{job_at(JobState::Ready, 0)}, DockProgress::idle(), std::nullopt},  // idle and nothing shown
        {{job_at(JobState::Encoding, 0.2), job_at(JobState::Encoding, 0.6)}, DockProgress::busy(400), 0.4},
        {{job_at(JobState::Encoding, 0.2), job_at(JobState::Waiting, 0)}, DockProgress::busy(100), 0.1},
        {{job_at(JobState::Encoding, 0.3)}, DockProgress::busy(300), 0.3},
        {{job_at(JobState::Encoding, 0.303)}, DockProgress::busy(303), std::nullopt},  // under 0.005
        {{job_at(JobState::Encoding, 0.31)}, DockProgress::busy(310), 0.31},
        {{job_at(JobState::Encoding, 0.9981)}, DockProgress::busy(998), 0.9981},
        {{job_at(JobState::Encoding, 1.0)}, DockProgress::busy(1000), 1.0},  // the step to the end
        {{job_at(JobState::Encoding, std::nan(""))}, DockProgress::busy(0), 0.0},
        {{job_at(JobState::Done, 1.0)}, DockProgress::idle(), std::optional<double>{}},  // hidden
        {{}, DockProgress::idle(), std::nullopt},
    };
    // Worked rows: two encoding jobs at 0.2 and 0.6 average 0.4, stored as busy(400). A waiting
    // job counts at 0, so 0.2 and 0 give 0.1. The move from 0.3 to 0.303 is under 0.005 and is not
    // told, yet last still becomes busy(303). 0.9981 to 1.0 is told because it reaches the end.
    // NaN progress counts as 0. A done job hides the progress, and an empty list after that
    // changes nothing.
    for (const Case& row : cases) {
        shown.clear();
        update_dock_progress(dock, last, row.jobs);
        EXPECT_EQ(last, row.state);
        if (row.told) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].has_value(), row.told->has_value());
            if (shown[0] && *row.told) {
                EXPECT_NEAR(*shown[0], **row.told, 1e-9);
            }
        } else {
            EXPECT_TRUE(shown.empty());
        }
    }
}

// When the sink reports failure, the same state is not sent again; the next call comes only once
// the state changes.
TEST(Taskbar, AFailedCallIsNotRetriedUntilTheStateChanges) {
    int calls = 0;
    Dock dock;
    dock.sink = [&calls](std::optional<double>) {
        ++calls;
        return false;
    };
    DockProgress last;
    update_dock_progress(dock, last, {job_at(JobState::Encoding, 0.5)});
    update_dock_progress(dock, last, {job_at(JobState::Encoding, 0.5)});
    EXPECT_EQ(calls, 1);
    // The failed call leaves nothing recorded as shown.
    EXPECT_EQ(dock.shown, std::nullopt);
    update_dock_progress(dock, last, {job_at(JobState::Encoding, 0.6)});
    EXPECT_EQ(calls, 2);
}

// 10 s at 30 fps is 300 frames a pass; 3 passes make 900 frames, and 900 frames over 4 s is 225
// fps. Only the file name is printed, not its folder.
TEST(EncodedLine, NamesTheCopyAndItsSpeed) {
    ConvertOutcome outcome;
    outcome.plan.width = 1280;
    outcome.plan.height = 720;
    outcome.plan.fps = 30;
    outcome.plan.duration = 10;
    outcome.plan.codec = Codec::Hevc;
    outcome.bytes = 1234567;
    outcome.seconds = 4;
    outcome.copies_made = 2;
    outcome.encoder_runs = 3;  // the first copy in two passes, the second in one
    outcome.encoder = "x265 (software)";
    EXPECT_EQ(encoded_line("/videos/clip one.mov", outcome),
              "encoded clip one.mov: 1234567 bytes in 4.00 s, 225 fps, 2 attempt(s), 3 encoder pass(es), 1280 × 720 "
              "HEVC (x265 (software))");
    // With zero seconds the speed is shown as 0 fps. The byte that is not valid UTF-8 is shown as
    // U+FFFD, and the codec name follows plan.codec.
    outcome.seconds = 0;
    outcome.plan.codec = Codec::H264;
    EXPECT_EQ(encoded_line("/videos/a\xff.mp4", outcome),
              "encoded a\xef\xbf\xbd.mp4: 1234567 bytes in 0.00 s, 0 fps, 2 attempt(s), 3 encoder pass(es), 1280 × 720 "
              "H.264 (x265 (software))");
}

// A dropped file is left out only when it is one of the program's own
// finished copies, its name written exactly so: names that differ in case
// are other files.
TEST(DroppedFiles, OnlyTheProgramsOwnCopiesAreLeftOutByTheirExactName) {
    struct Case {
        const char* name;
        std::vector<std::filesystem::path> dropped;
        std::vector<std::filesystem::path> added;
    };
    // The finished copy's exact path; the rows drop it or names close to it.
    const std::filesystem::path copy = "/videos/clip (Discord).mp4";
    const Case cases[] = {
        {"the copy itself", {copy}, {}},
        {"two files whose names differ only in case",
         {"/videos/Clip.mp4", "/videos/clip.mp4"},
         {"/videos/Clip.mp4", "/videos/clip.mp4"}},
        {"files named as the copy but for case",
         {copy, "/videos/CLIP (Discord).mp4", "/videos/clip (discord).MP4"},
         {"/videos/CLIP (Discord).mp4", "/videos/clip (discord).MP4"}},
        {"the copy in a folder named otherwise but for case", {"/Videos/clip (Discord).mp4"},
         {"/Videos/clip (Discord).mp4"}},
    };
    // Each row gets a fresh app holding one done job whose outcome path is the copy.
    for (const Case& c : cases) {
        auto app = bare_app();
        Job done;
        done.id = 1;
        testing::set_state(done, JobState::Done);
        // The job's source is "/videos/clip.mp4", and dropping that name still adds it: only the
        // copy's path is left out.
        done.input = "/videos/clip.mp4";
        done.outcome.emplace();
        done.outcome->path = copy;
        app->queue->jobs.push_back(done);

        std::vector<window::DroppedFile> dropped;
        for (const std::filesystem::path& path : c.dropped) dropped.push_back({path});
        add_dropped_files(*app, dropped);

        std::vector<std::filesystem::path> added;
        // Gathers the paths of every batch, in order, to compare them with the expected list.
        for (const AddBatch& batch : app->queue->adding) added.insert(added.end(), batch.paths.begin(), batch.paths.end());
        EXPECT_EQ(added, c.added) << c.name;
    }
}


// The claim a start took before its window is the one the window serves
// with: a later start's paths reach this window.
TEST(HandOffServer, TheWindowServesWithTheClaimTakenAtStart) {
    const testing::TempDir runtime;  // private, as a runtime folder is
    // The claim is taken before any window exists, as at start.
    Result<std::optional<HandOffClaim>> claim = claim_hand_off(runtime.path());
    ASSERT_TRUE(claim.ok() && *claim);
    App app;
    // The claim is moved in; the server must answer on this claim and not take a new one.
    start_hand_off_server(app, {}, std::move(*claim));
    ASSERT_TRUE(app.hand_off_server);
    // Every wait is bounded by the hang guard, so a server that never answers fails the test
    // instead of hanging it.
    HandOffOptions later{.folder = runtime.path(),
                         .connect_timeout = testing::kHangGuard,
                         .reply_timeout = testing::kHangGuard,
                         .claimed_wait = testing::kHangGuard};
    // A second start finds the claim held and hands its paths over instead of starting its own
    // window.
    EXPECT_EQ(claim_or_hand_off({"/v/later.mp4"}, later).role, StartRole::handed_over);
    std::optional<HandOff> hand_off;
    // The paths arrive on the app's forwarded channel after the server reads them, so it is polled
    // until one arrives.
    testing::wait_until([&] { return (hand_off = app.forwarded_paths.try_recv()).has_value(); });
    ASSERT_TRUE(hand_off);
    EXPECT_EQ(hand_off->paths, std::vector<fs::path>{"/v/later.mp4"});
}

}  // namespace
}  // namespace tamsel
