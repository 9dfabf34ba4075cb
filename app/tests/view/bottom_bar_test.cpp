/*
 * Tests drive the main view's bottom bar through simulated ImGui frames and check its status line,
 * its buttons, the output-folder pill and menu, and the concurrency control. BottomBarTest pushes
 * jobs straight into the app's queue in chosen states, draws the bar through one shared drawer,
 * and reads back drawn text, painted colours and job states. Any test that starts conversions
 * drains the worker messages before its temporary folder goes. FolderMenuTest puts a dialog stub
 * first on PATH so folder choices come from files the test writes, and the narrow and layered
 * fixtures put the bar into regions of chosen width or position.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "job_states.h"
#include "job_test_support.h"
#include "planner.h"
#include "texts.h"
#include "ui/widgets.h"
#include "view/job_list.h"
#include "view/main_view.h"
#include "view_test_support.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::frame_text;
using testing::ScopedEnv;
using testing::shows;
using testing::ViewTest;

// A 1080p video that fits Discord's 20 MB at a minute long, and not at all
// when very long.
const VideoInfo kFits = testing::hd_video(60);
// Five hours long, so the plan for the free Discord tier is not ready; the first status test
// asserts both videos' plans before any case relies on them.
const VideoInfo kTooLong = testing::hd_video(5 * 3600);

// A trailing separator still gives the last real component, the root gives itself, and the last
// case expects a name that is not valid UTF-8 to come out with U+FFFD in place of the bad byte.
TEST(OutputFolderText, NamesTheFolderByItsLastComponent) {
    const std::pair<std::optional<fs::path>, std::string> cases[] = {
        {std::nullopt, "Save next to the original"},
        {fs::path("/home/ana/Clips"), "Save in “Clips”"},
        {fs::path("/home/ana/Clips/"), "Save in “Clips”"},
        {fs::path("/"), "Save in “/”"},
        {fs::path("/media/ana/Sommer \xff"), "Save in “Sommer \uFFFD”"},
    };
    for (const auto& [folder, text] : cases) EXPECT_EQ(output_folder_text(folder), text);
}

// Fixture for the bar alone: jobs go into the queue directly rather than through the worker, and
// every frame draws through drawer_, which also records the content's right edge so button
// positions can be worked out from it.
class BottomBarTest : public ViewTest {
protected:
    // One frame before each test, so ImGui has a window and layout and right_ already holds the
    // content edge before a test measures or clicks.
    void SetUp() override { frames_.frame({0, 0}, false, drawer_); }

    // Applies worker messages until no conversion runs, so that conversions
    // a test started report before its folder goes.
    void drain() {
        // Each poll hands the worker messages to pump_queue, so finished or failed jobs change
        // state; the wait ends once no job is busy, and the expectation fails if wait_until gives
        // up first.
        EXPECT_TRUE(testing::wait_until([&] {
            pump_queue(*app_->queue, handle_worker_messages(*app_->queue));
            return std::none_of(app_->queue->jobs.begin(), app_->queue->jobs.end(),
                                [](const Job& job) { return is_busy(job.state()); });
        }));
    }

    // The right edge is saved before drawing because from_right measures from it; order_layers
    // runs last so layered areas such as the folder menu end in their final order, as in the
    // window.
    void draw() {
        right_ = content_right();
        bottom_bar(*app_);
        ui::order_layers();
    }
    // One std::function, so every frame and click in a test draws the same way.
    const std::function<void()> drawer_ = [this] { draw(); };

    // Ids come from the queue's counter, one per job in order; the ClearFinished test relies on
    // four jobs getting ids 1 to 4. The input name holds the id, so files differ, and the
    // destination starts as the queue's default. The returned reference points into the jobs
    // vector and may be invalidated by the next push_back, so callers use it at once.
    Job& add_job(JobState state, std::optional<VideoInfo> info) {
        Job job;
        job.id = app_->queue->next_id++;
        job.input = dir_ / ("video " + std::to_string(job.id) + ".mp4");
        job.destination = app_->queue->destination;
        testing::set_state(job, state);
        job.info = std::move(info);
        app_->queue->jobs.push_back(std::move(job));
        return app_->queue->jobs.back();
    }

    // Ids in list order, so a test can check that removal keeps the order.
    std::vector<std::uint64_t> job_ids() const {
        std::vector<std::uint64_t> ids;
        for (const Job& job : app_->queue->jobs) ids.push_back(job.id);
        return ids;
    }

    // Buttons from the right edge of the row, which starts at (20, 100).
    ImVec2 from_right(float x) const { return {right_ - x, 116}; }
    // Width of an icon-less button in the given style. With from_right, right_ minus half that
    // width is the middle of the rightmost button, at y 116, which is 100 plus half the 32-point
    // row.
    static float width_of(const char* label, ui::ButtonStyle style) {
        return ui::text_width(ui::kNoIcon, label, style);
    }

    // Right edge of the content from the latest draw; zero until SetUp's frame.
    float right_ = 0;
};

TEST_F(BottomBarTest, StatusLineTellsWhatTheListHolds) {
    // The one-minute video's ready plan gives the per-copy estimate the summing cases multiply.
    const PlanResult fits = plan_copy(kFits, Destination::discord(DiscordTier::Free), std::nullopt, false, 1.0);
    ASSERT_TRUE(fits.is_ready());
    // The too-long video must have no ready plan, or the orange-note cases would test nothing.
    ASSERT_FALSE(plan_copy(kTooLong, Destination::discord(DiscordTier::Free), std::nullopt, false, 1.0).is_ready());
    using S = JobState;
    struct Case {
        std::vector<std::pair<JobState, std::optional<VideoInfo>>> jobs;
        std::string line;
    };
    // While any job is encoding or waiting, the line counts only those: the ready job in the third
    // case is left out. Otherwise jobs that can start, ready, failed or cancelled with a fitting
    // plan, are counted and their estimates summed, twice the one-minute estimate in the fourth
    // case. Only when none can start does the line fall back to reading, done, too-long or failed
    // wording.
    const Case cases[] = {
        {{}, "Add a video first."},
        {{{S::Encoding, kFits}}, "1 video to go"},
        {{{S::Encoding, kFits}, {S::Waiting, kFits}, {S::Waiting, kFits}, {S::Ready, kFits}}, "3 videos to go"},
        {{{S::Ready, kFits},
          {S::Failed, kFits},
          {S::Cancelled, kTooLong},
          {S::Done, kFits},
          {S::Reading, std::nullopt}},
         "2 videos · about " + size_text(static_cast<std::int64_t>(2 * fits.plan.estimated_bytes))},
        {{{S::Cancelled, kFits}}, "1 video · about " + size_text(static_cast<std::int64_t>(fits.plan.estimated_bytes))},
        {{{S::Ready, kTooLong}, {S::Reading, std::nullopt}, {S::Done, kFits}}, "Reading the videos…"},
        {{{S::Done, kFits}, {S::Ready, kTooLong}}, "1 video is too long: see the note in orange."},
        {{{S::Done, kFits}, {S::Done, kFits}}, "Everything in the list is done."},
        {{{S::Ready, kTooLong}, {S::Cancelled, kTooLong}}, "No video in the list fits yet: see the notes in orange."},
        // Failed cards show their notes in red, and the line counts them.
        {{{S::Ready, kTooLong}, {S::Failed, std::nullopt}},
         "1 failed and 1 video too long: see the notes in red and orange."},
        {{{S::Failed, std::nullopt}, {S::Failed, kTooLong}},
         "2 failed and 1 video too long: see the notes in red and orange."},
        {{{S::Done, kFits}, {S::Failed, std::nullopt}, {S::Done, kFits}, {S::Failed, std::nullopt}},
         "2 failed: see the notes in red."},
        {{{S::Failed, std::nullopt}, {S::Reading, std::nullopt}}, "Reading the videos…"},
    };
    // Each case rebuilds the list from empty; ids keep rising across cases, but status_line only
    // reads states, infos and destinations.
    for (const Case& c : cases) {
        app_->queue->jobs.clear();
        for (const auto& [state, info] : c.jobs) add_job(state, info);
        // status_line is read straight from the app with no frame drawn.
        EXPECT_EQ(status_line(*app_), c.line);
    }
}

// Whether any window of the last frame painted `color`.
bool painted_anywhere(ui::Color color) {
    // Searches every draw list of the frame just rendered, so a colour counts whether a card's
    // window or a layer above it painted it; with no draw data yet the answer is false.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
        if (testing::painted(data->CmdLists[i], color)) return true;
    }
    return false;
}

// When nothing can start, the status line points at the cards' notes: each
// colour it names is on that many cards as it counts, and it names no colour
// that no card shows. Driven by what each kind of card shows, one at a time
// in the list; a new kind of card is a new row.
TEST_F(BottomBarTest, StatusLineNamesOnlyTheNotesTheCardsShow) {
    // A ten-second video with a tiny bitrate and file, meant for the smaller destination; the
    // assertion makes sure its plan is already compact before any case depends on that.
    VideoInfo lean = testing::hd_video(10);
    lean.video_bitrate = 40'000;
    lean.file_bytes = 160'000;
    const Destination smaller = Destination::smaller(Codec::H264);
    ASSERT_EQ(plan_copy(lean, smaller, std::nullopt, false, 1.0).kind, PlanResult::Kind::AlreadyCompact);
    // A 13 MB lecture is within WhatsApp's limit: it still gets its copy.
    VideoInfo lecture = testing::hd_video(1500);
    lecture.fps = 10;
    lecture.width = 320;
    lecture.height = 240;
    lecture.file_bytes = 13'000'000;
    lecture.video_bitrate = 37'333;
    const Destination whatsapp = Destination::whatsapp();
    // The lecture's ready plan gives the per-copy estimate that the fits cases expect.
    const PlanResult lecture_plan = plan_copy(lecture, whatsapp, std::nullopt, false, 1.0);
    ASSERT_EQ(lecture_plan.kind, PlanResult::Kind::Ready);
    // about(2) is "2 videos" with twice the lecture's estimate, the line expected for a ready and
    // a stopped lecture card.
    const auto about = [&](std::uint64_t copies) {
        return fmt::format("{} · about {}", count_text(copies, "video"),
                           size_text(static_cast<std::int64_t>(copies * lecture_plan.plan.estimated_bytes)));
    };
    // One card of the list: state, what was read of its video, and where its copy goes, since
    // whether a video fits depends on the destination.
    struct Card {
        JobState state;
        std::optional<VideoInfo> info;
        Destination destination;
    };
    using S = JobState;
    const Destination discord = Destination::discord(DiscordTier::Free);
    // The colours each kind shows are measured below by drawing it alone, not assumed; a stopped
    // card counts like its ready twin in the expected lines.
    const Card too_long{S::Ready, kTooLong, discord};
    const Card stopped_too_long{S::Cancelled, kTooLong, discord};
    const Card compact{S::Ready, lean, smaller};
    const Card stopped_compact{S::Cancelled, lean, smaller};
    const Card failed{S::Failed, std::nullopt, discord};
    const Card failed_too_long{S::Failed, kTooLong, discord};
    const Card fits{S::Ready, lecture, whatsapp};
    const Card stopped_fits{S::Cancelled, lecture, whatsapp};
    const Card done{S::Done, lecture, whatsapp};
    struct Case {
        std::vector<Card> cards;
        std::string line;
    };
    // Compact cards never add to any count, and a ready video that fits leads the line even beside
    // too-long or failed cards.
    const Case cases[] = {
        {{too_long}, "No video in the list fits yet: see the note in orange."},
        {{too_long, stopped_too_long}, "No video in the list fits yet: see the notes in orange."},
        {{compact}, "Every video in the list is already compact."},
        {{compact, stopped_compact}, "Every video in the list is already compact."},
        {{compact, too_long}, "1 video is too long: see the note in orange."},
        {{too_long, compact, stopped_too_long}, "2 videos are too long: see the notes in orange."},
        {{compact, failed}, "1 failed: see the note in red."},
        {{failed, failed}, "2 failed: see the notes in red."},
        // Red and orange notes side by side: both are named, each in its number.
        {{failed_too_long}, "1 failed and 1 video too long: see the notes in red and orange."},
        {{failed_too_long, too_long, compact, failed},
         "2 failed and 2 videos too long: see the notes in red and orange."},
        {{failed, too_long, done}, "1 failed and 1 video too long: see the notes in red and orange."},
        // Finished copies beside too-long cards: the list is not done.
        {{done, too_long}, "1 video is too long: see the note in orange."},
        {{too_long, done, stopped_too_long}, "2 videos are too long: see the notes in orange."},
        {{done, compact, too_long}, "1 video is too long: see the note in orange."},
        {{done, compact}, "Everything in the list is done."},
        {{done}, "Everything in the list is done."},
        // A video that already fits is counted with the copies to make.
        {{fits}, about(1)},
        {{fits, stopped_fits}, about(2)},
        {{fits, compact}, about(1)},
        {{fits, too_long, compact}, about(1)},
        {{fits, failed}, about(1)},
    };
    // The word the line uses for each note colour, paired with the palette colour a card paints
    // for it.
    const std::pair<std::string, ui::Color> colours[] = {{"orange", palette_.warning}, {"red", palette_.error}};
    // The destination is set after add_job, which gives every job the queue's default.
    const auto add = [&](const Card& card) {
        Job& job = add_job(card.state, card.info);
        job.destination = card.destination;
    };
    // Draws only the job list, not the bar, so any colour found comes from the cards.
    const auto draw_list = [&] { job_list(*app_); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        app_->queue->jobs.clear();
        for (const Card& card : c.cards) add(card);
        const std::string line = status_line(*app_);
        EXPECT_EQ(line, c.line);
        // The cards one at a time: which colours each shows.
        std::map<std::string, int> showing;
        // One card per frame keeps one card's colour from being credited to another; showing
        // counts cards, not painted shapes, as each card adds at most one per colour.
        for (const Card& card : c.cards) {
            app_->queue->jobs.clear();
            add(card);
            frame_text(frames_, {0, 0}, draw_list);
            for (const auto& [word, colour] : colours) showing[word] += painted_anywhere(colour) ? 1 : 0;
        }
        // How many notes of each colour the line counts: the number before
        // "failed" for red, before "too long" for orange, and every card when
        // no video in the list fits.
        std::map<std::string, int> counted;
        std::smatch found;
        // Red is the number before "failed"; a line without it leaves red uncounted.
        if (std::regex_search(line, found, std::regex(R"((\d+) failed)"))) counted["red"] = std::stoi(found[1]);
        // Matches both "1 video is too long" and "2 videos too long", the orange-only and the
        // mixed forms.
        if (std::regex_search(line, found, std::regex(R"((\d+) videos? (is |are )?too long)"))) {
            counted["orange"] = std::stoi(found[1]);
        } else if (line.starts_with("No video in the list fits yet: ")) {
            // The none-fits line has no number, so every card counts as orange and the check below
            // then requires every card to show orange.
            counted["orange"] = static_cast<int>(c.cards.size());
        }
        int notes = 0;
        for (const auto& [word, colour] : colours) {
            // A colour word in the line needs a number for it, and a number needs the word.
            EXPECT_EQ(line.find(word) != std::string::npos, counted.contains(word)) << "named without a number: " << word;
            if (!counted.contains(word)) continue;
            // Each counted number must equal the cards that actually painted that colour.
            EXPECT_EQ(counted[word], showing[word]) << "cards in " << word;
            notes += counted[word];
        }
        // Every orange card is named, whatever else the list holds.
        if (showing["orange"] > 0) {
            // An orange card may go unnamed only when the line is a size summary, where startable
            // copies lead, as with fits beside too_long.
            EXPECT_TRUE(counted.contains("orange") || line.find(" · about ") != std::string::npos);
        }
        if (notes > 0) {
            // One note takes "the note", more take "the notes": 1 failed and 1 too long is two
            // notes, so plural.
            EXPECT_NE(line.find(notes == 1 ? "the note " : "the notes "), std::string::npos);
        }
    }
}

// With zero or one fitting video the label stays singular; the too-long job added each time never
// raises the count. With no fitting video the button is painted in the disabled accent and has no
// hover text.
TEST_F(BottomBarTest, MakeItFitNamesHowManyVideosItStarts) {
    struct Case {
        int ready;
        const char* label;
    };
    for (const Case& c :
         {Case{0, "Make It Fit"}, Case{1, "Make It Fit"}, Case{2, "Make 2 Videos Fit"}, Case{3, "Make 3 Videos Fit"}}) {
        app_->queue->jobs.clear();
        for (int i = 0; i < c.ready; ++i) add_job(JobState::Ready, kFits);
        add_job(JobState::Ready, kTooLong);  // never counted
        // The pointer rests on the button's middle, so its hover text, which mentions Enter, shows
        // only when the button is enabled.
        const ImVec2 on_it = from_right(width_of(c.label, ui::ButtonStyle::Primary) / 2);
        const std::string text = frame_text(frames_, on_it, drawer_);
        EXPECT_TRUE(shows(text, c.label)) << text;
        const bool enabled = c.ready > 0;
        EXPECT_EQ(shows(text, "Enter"), enabled) << "a hover text only when enabled: " << text;
        EXPECT_EQ(testing::painted(testing::test_area_list(), palette_.accent_disabled), !enabled);
        // Without a busy job, Cancel all is not drawn.
        EXPECT_FALSE(shows(text, "Cancel all")) << text;
    }
}

// A failed card whose video fits starts along with the ready one, the too-long ready card stays
// put, and the line changes in the very frame of the click.
TEST_F(BottomBarTest, MakeItFitStartsTheVideosAndTheStatusShowsItAtOnce) {
    add_job(JobState::Ready, kFits);
    add_job(JobState::Failed, kFits);
    add_job(JobState::Ready, kTooLong);
    frames_.frame({0, 0}, false, drawer_);
    // The failed job counts toward the label, so the button reads Make 2 Videos Fit.
    frames_.click(from_right(width_of("Make 2 Videos Fit", ui::ButtonStyle::Primary) / 2), drawer_);
    // Text of the click's own frame, not a later one.
    const std::string text = testing::drawn_text();
    const auto& jobs = app_->queue->jobs;
    EXPECT_TRUE(is_busy(jobs[0].state()));
    EXPECT_TRUE(is_busy(jobs[1].state()));
    EXPECT_EQ(jobs[2].state(), JobState::Ready);
    EXPECT_TRUE(shows(text, "2 videos to go")) << "the frame of the click: " << text;
    // Real conversions started, so they are drained before the fixture's folder goes.
    drain();
}

// Videos whose files are within their limits: a minute of 1080p in 15 MB
// gets a copy of at most 15 MB; a 25-minute lecture of 13 MB, smaller than
// any copy that still looks okay, still gets its copy for WhatsApp. The bar
// counts, sums and starts them all, at the estimates their cards show.
TEST_F(BottomBarTest, VideosThatAlreadyFitAreCountedAndStarted) {
    // A 15 MB minute with zero video bitrate; its copy's estimate must not exceed the file.
    VideoInfo phone = kFits;
    phone.file_bytes = 15'000'000;
    phone.video_bitrate = 0;
    VideoInfo lecture = testing::hd_video(1500);
    lecture.fps = 10;
    lecture.width = 320;
    lecture.height = 240;
    lecture.file_bytes = 13'000'000;
    lecture.video_bitrate = 37'333;
    add_job(JobState::Ready, phone);
    // The destination is set on the returned reference at once, before the next add_job can move
    // the vector.
    add_job(JobState::Ready, lecture).destination = Destination::whatsapp();
    // A cancelled lecture is counted and started too, so the line sums the lecture's estimate
    // twice.
    add_job(JobState::Cancelled, lecture).destination = Destination::whatsapp();
    // Planned for the queue's default destination, the one add_job gave the phone job.
    const PlanResult copy = plan_copy(phone, app_->queue->destination, std::nullopt, false, 1.0);
    ASSERT_TRUE(copy.is_ready());
    EXPECT_LE(copy.plan.estimated_bytes, phone.file_bytes);
    const PlanResult lecture_copy = plan_copy(lecture, Destination::whatsapp(), std::nullopt, false, 1.0);
    ASSERT_TRUE(lecture_copy.is_ready());
    const std::string line =
        fmt::format("3 videos · about {}", size_text(static_cast<std::int64_t>(
                                               copy.plan.estimated_bytes + 2 * lecture_copy.plan.estimated_bytes)));

    EXPECT_EQ(status_line(*app_), line);
    const ImVec2 on_it = from_right(width_of("Make 3 Videos Fit", ui::ButtonStyle::Primary) / 2);
    const std::string text = frame_text(frames_, on_it, drawer_);
    EXPECT_TRUE(shows(text, "Make 3 Videos Fit")) << text;
    EXPECT_TRUE(shows(text, line)) << text;
    frames_.click(on_it, drawer_);
    // All three, the cancelled one included, are busy after the click.
    for (const Job& job : app_->queue->jobs) EXPECT_TRUE(is_busy(job.state()));
    drain();
}

// While a job is busy only Cancel all is drawn; the done and ready jobs bring back neither Make It
// Fit nor Clear finished.
TEST_F(BottomBarTest, CancelAllIsTheOnlyButtonWhileVideosAreMade) {
    add_job(JobState::Waiting, kFits);
    Job& running = add_job(JobState::Encoding, kFits);
    // The encoding job gets a cancel flag the test keeps its own copy of, to see the click set it.
    running.cancel = std::make_shared<std::atomic<bool>>(false);
    const CancelFlag flag = running.cancel;
    add_job(JobState::Done, kFits);
    add_job(JobState::Ready, kFits);

    const ImVec2 on_it = from_right(width_of("Cancel all", ui::ButtonStyle::Secondary) / 2);
    const std::string text = frame_text(frames_, on_it, drawer_);
    EXPECT_TRUE(shows(text, "Cancel all")) << text;
    // The waiting and encoding jobs make two to go.
    EXPECT_TRUE(shows(text, "2 videos to go")) << text;
    EXPECT_FALSE(shows(text, "Make It Fit")) << text;
    EXPECT_FALSE(shows(text, "Clear finished")) << text;

    frames_.click(on_it, drawer_);
    const auto& jobs = app_->queue->jobs;
    EXPECT_EQ(jobs[0].state(), JobState::Ready) << "queued videos return at once";
    EXPECT_EQ(jobs[1].state(), JobState::Encoding) << "the running one ends when its worker reports";
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(jobs[2].state(), JobState::Done);
    EXPECT_EQ(jobs[3].state(), JobState::Ready);
}

// Jobs 1 and 3 are done and go; ready job 2 and failed job 4 stay, in that order.
TEST_F(BottomBarTest, ClearFinishedRemovesDoneVideosAndKeepsTheOrder) {
    add_job(JobState::Done, kFits);
    add_job(JobState::Ready, std::nullopt);
    add_job(JobState::Done, kFits);
    add_job(JobState::Failed, std::nullopt);
    const float fit = width_of("Make It Fit", ui::ButtonStyle::Primary);
    // Clear finished sits left of Make It Fit with an 8-point gap, so its middle is the fit width
    // plus 8 plus half its own width from the right edge.
    const ImVec2 on_it = from_right(fit + 8 + width_of("Clear finished", ui::ButtonStyle::Quiet) / 2);
    EXPECT_TRUE(shows(frame_text(frames_, on_it, drawer_), "Clear finished"));
    frames_.click(on_it, drawer_);
    EXPECT_EQ(job_ids(), (std::vector<std::uint64_t>{2, 4}));
    // With no done job left the button is gone.
    EXPECT_FALSE(shows(frame_text(frames_, on_it, drawer_), "Clear finished"));
}

// Measured from the cursor before the bar to the furthest point the window's cursor reached after
// it, so anything drawn below the row adds height.
TEST_F(BottomBarTest, TheBarIsOneRowThirtyTwoPointsHigh) {
    add_job(JobState::Done, kFits);
    add_job(JobState::Ready, kFits);
    float height = 0;
    frames_.frame({0, 0}, false, [&] {
        const float top = ImGui::GetCursorScreenPos().y;
        draw();
        height = ImGui::GetCurrentWindow()->DC.CursorMaxPos.y - top;
    });
    EXPECT_EQ(height, 32);
}

TEST_F(BottomBarTest, ThePillNamesTheFolderAndShowsItsPath) {
    // (40, 116) is 20 points into the pill, which starts the row at x 20, on the row's middle.
    const std::string beside = frame_text(frames_, {40, 116}, drawer_);
    EXPECT_TRUE(shows(beside, "Save next to the original")) << beside;
    EXPECT_TRUE(shows(beside, "Where the copies go")) << beside;

    app_->queue->output_folder = dir_ / "Clips";
    const std::string in_folder = frame_text(frames_, {40, 116}, drawer_);
    EXPECT_TRUE(shows(in_folder, "Save in “Clips”")) << in_folder;
    // The hover text shows the folder's full path.
    EXPECT_TRUE(shows(in_folder, (dir_ / "Clips").native())) << in_folder;
}

// Writes a dialog stub into dir_/bin and puts that folder first on PATH, with STUB_DIR naming the
// test folder, so the folder dialog takes its answer and status from files there and records its
// arguments.
class FolderMenuTest : public BottomBarTest {
protected:
    void SetUp() override {
        BottomBarTest::SetUp();
        testing::write_zenity_stub(dir_ / "bin");
    }

    // The menu's area while it is shown, else null.
    static ImGuiWindow* shown_menu() {
        // A closed menu window stays in ImGui's list, so only one that is Active this frame counts
        // as shown.
        ImGuiWindow* menu = ImGui::FindWindowByName("##output-folder-menu");
        return menu != nullptr && menu->Active ? menu : nullptr;
    }

    // Opens the menu and gives its area. The test area draws with the layers
    // put in order, as the window does.
    ImGuiWindow* open_menu() {
        // A click on the pill opens the menu; the next frame draws it, so its window has a place
        // and size.
        frames_.click({40, 116}, drawer_);
        frames_.frame({0, 0}, false, drawer_);
        return shown_menu();
    }

    // Middle of a row: rows are 36 points high, spaced by ImGui's item spacing, inside the menu
    // margin, 60 points in. Row 1's y is Pos.y plus margin plus 36 plus spacing plus 18.
    ImVec2 row(const ImGuiWindow* menu, int index) const {
        const float margin = ui::current_style().menu_margin;
        return {menu->Pos.x + margin + 60,
                menu->Pos.y + margin + static_cast<float>(index) * (36 + ImGui::GetStyle().ItemSpacing.y) + 18};
    }

    // Both take their values when the fixture is built; dir_ belongs to the base fixture, so it
    // already exists.
    ScopedEnv stub_{"STUB_DIR", dir_.path().native()};
    ScopedEnv path_{"PATH", (dir_ / "bin").native() + ":" + std::getenv("PATH")};
};

TEST_F(FolderMenuTest, OffersBesideTheSourceOrAFolderAndMarksTheCurrentChoice) {
    ImGuiWindow* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    // The menu is at least 240 points wide.
    EXPECT_GE(menu->Size.x, 240);
    // Both rows take the menu's width within its margins.
    const float margin = ui::current_style().menu_margin;
    // One point inside the left margin on both rows and inside the right margin on row 1 must
    // light the row's hover fill.
    for (const ImVec2 edge :
         {ImVec2{menu->Pos.x + margin + 1, row(menu, 0).y}, ImVec2{menu->Pos.x + margin + 1, row(menu, 1).y},
          ImVec2{menu->Pos.x + menu->Size.x - margin - 1, row(menu, 1).y}}) {
        frames_.frame(edge, false, drawer_);
        EXPECT_TRUE(testing::painted(menu->DrawList, palette_.fill_hover)) << edge.x << "," << edge.y;
    }
    // Two points outside the left margin, still in the menu, lights no row.
    for (const ImVec2 margin_point : {ImVec2{menu->Pos.x + margin - 2, row(menu, 1).y}}) {
        frames_.frame(margin_point, false, drawer_);
        EXPECT_FALSE(testing::painted(menu->DrawList, palette_.fill_hover)) << "the margin is no row";
    }
    const std::string text = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(text, "Next to the original")) << text;
    EXPECT_TRUE(shows(text, "Choose a folder…")) << text;
    // With no folder set, the accent is the check mark on the first row.
    EXPECT_TRUE(testing::painted(menu->DrawList, palette_.accent)) << "the check mark";

    // A click on the pill while the menu is open closes it, and so does a
    // click elsewhere.
    frames_.click({40, 116}, drawer_);
    EXPECT_EQ(shown_menu(), nullptr);
    ASSERT_NE(open_menu(), nullptr);
    frames_.click({500, 400}, drawer_);
    EXPECT_EQ(shown_menu(), nullptr);
    // Opening a sheet closes it.
    ASSERT_NE(open_menu(), nullptr);
    // A sheet opening while the menu is shown closes it in the next frame.
    app_->sheet = Sheet::help(HelpTopic::HowItWorks);
    frames_.frame({0, 0}, false, drawer_);
    EXPECT_EQ(shown_menu(), nullptr);
    app_->sheet = Sheet::none();

    // With a folder set, no accent is painted, so neither row shows a check mark.
    app_->queue->output_folder = dir_.path();
    menu = open_menu();
    ASSERT_NE(menu, nullptr);
    frames_.frame({0, 0}, false, drawer_);
    EXPECT_FALSE(testing::painted(menu->DrawList, palette_.accent)) << "no check mark";
}

TEST_F(FolderMenuTest, NextToTheOriginalClearsTheFolder) {
    // The folder is set and saved first, so clearing has something to undo in both the queue and
    // the saved prefs.
    ASSERT_TRUE(set_output_folder(*app_, dir_.path()));
    ImGuiWindow* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    frames_.click(row(menu, 0), drawer_);
    EXPECT_FALSE(app_->queue->output_folder.has_value());
    EXPECT_FALSE(saved_prefs().output_folder.has_value());
    frames_.frame({0, 0}, false, drawer_);
    // The menu is gone a frame after the choice.
    EXPECT_EQ(shown_menu(), nullptr) << "choosing closes the menu";
}

TEST_F(FolderMenuTest, ChooseAFolderTakesTheDialogsAnswer) {
    const fs::path clips = dir_ / "Clips";
    fs::create_directories(clips);
    // The answer ends with a newline, so the folder only equals clips if that newline is dropped.
    testing::write_file(dir_ / "answer.txt", clips.native() + "\n");
    ImGuiWindow* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    frames_.click(row(menu, 1), drawer_);
    EXPECT_EQ(app_->queue->output_folder, clips);
    EXPECT_EQ(saved_prefs().output_folder, clips);
    // The stub's record of its arguments holds the title text and the directory flag.
    const std::string args = testing::read_file(dir_ / "args.txt");
    EXPECT_NE(args.find("Copies are saved in this folder"), std::string::npos) << args;
    EXPECT_NE(args.find("--directory"), std::string::npos) << args;

    // A cancelled dialog changes nothing.
    testing::write_file(dir_ / "answer.txt", "");
    // An empty answer with exit status 1 stands for a cancelled dialog.
    testing::write_file(dir_ / "status.txt", "1");
    menu = open_menu();
    ASSERT_NE(menu, nullptr);
    frames_.click(row(menu, 1), drawer_);
    EXPECT_EQ(app_->queue->output_folder, clips);
}

// A chosen folder whose name is not text leaves the folder unset and raises exactly one error
// toast.
TEST_F(FolderMenuTest, AFolderWhoseNameIsNotTextIsRefusedAndSaid) {
    const fs::path odd = dir_ / "Sommer \xff";
    fs::create_directories(odd);
    testing::write_file(dir_ / "answer.txt", odd.native() + "\n");
    ImGuiWindow* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    frames_.click(row(menu, 1), drawer_);
    EXPECT_FALSE(app_->queue->output_folder.has_value());
    ASSERT_EQ(app_->toasts.size(), 1u);
    EXPECT_EQ(app_->toasts[0].kind, ToastKind::Error);
}

// The bar in a region of its own width.
class NarrowBarTest : public BottomBarTest {
protected:
    // Draws the bar in a child region width points wide and 60 high. With click set the frame is a
    // click at pointer and nothing is returned; otherwise the frame's text.
    std::string draw_at(float width, ImVec2 pointer = {0, 0}, bool click = false) {
        const auto narrow = [&] {
            ImGui::BeginChild("bar", {width, 60});
            bottom_bar(*app_);
            ImGui::EndChild();
            ui::order_layers();
        };
        if (click) {
            frames_.click(pointer, narrow);
            return {};
        }
        return frame_text(frames_, pointer, narrow);
    }
};

TEST_F(NarrowBarTest, TheConcurrencyControlShowsFromSevenHundredPoints) {
    // At 699 points the control is absent; at 700 both options are drawn side by side.
    EXPECT_FALSE(shows(draw_at(699), "2 at a time"));
    EXPECT_TRUE(shows(draw_at(700), "1 at a time2 at a time"));

    // "2 at a time" sits after the pill and its 8-point gap.
    const float pill = ui::pill_width("Save next to the original");
    // Each option is its 14-point text plus 24 points.
    const float one = ui::text_size({14}, "1 at a time").x + 24;
    const float two = ui::text_size({14}, "2 at a time").x + 24;
    // Row start 20, plus the pill, its 8-point gap and 2, then past the first option to the
    // second's middle.
    const ImVec2 second{20 + pill + 8 + 2 + one + two / 2, 116};
    draw_at(700, second, true);
    // The choice is also saved to the prefs.
    EXPECT_EQ(app_->queue->concurrency, 2u);
    EXPECT_EQ(saved_prefs().concurrency, 2);
    const ImVec2 first{20 + pill + 8 + 2 + one / 2, 116};
    draw_at(700, first, true);
    EXPECT_EQ(app_->queue->concurrency, 1u);
    EXPECT_EQ(saved_prefs().concurrency, 1);

    // Too narrow: the same place holds no control and the limit stays.
    app_->queue->concurrency = 2;
    // At 699 the same click lands where no control is drawn, so the limit stays 2.
    draw_at(699, first, true);
    EXPECT_EQ(app_->queue->concurrency, 2u);
}

TEST_F(NarrowBarTest, TheStatusLineNeedsMoreThanEightyPoints) {
    // taken is the pill, a gap, Make It Fit and a gap; the rest of the width is the status line's
    // room.
    const float taken = ui::pill_width("Save next to the original") + 8 +
                        ui::text_width(ui::kNoIcon, "Make It Fit", ui::ButtonStyle::Primary) + 8;
    // Room of at most 78 points: the line is hidden entirely.
    const std::string hidden = draw_at(std::floor(taken + 78));
    EXPECT_FALSE(shows(hidden, "Add")) << hidden;
    // Room of at least 84 points: the line shows cut, with an ellipsis.
    const std::string cut = draw_at(std::ceil(taken + 84));
    EXPECT_TRUE(shows(cut, "…")) << cut;
    EXPECT_FALSE(shows(cut, "Add a video first.")) << cut;
    // With 200 points of room the whole line shows.
    const std::string whole = draw_at(std::ceil(taken + 200));
    EXPECT_TRUE(shows(whole, "Add a video first.")) << whole;
}

}  // namespace
}  // namespace tamsel

namespace tamsel {
namespace {

// The bar at the foot of the window, in a panel area under the list's area,
// as the window lays them out.
class FolderMenuInLayersTest : public FolderMenuTest {
protected:
    // An empty list area 700 high above a 60-high bar area, both panel layers; the bar starts at
    // (16, 712), so the pill row's middle is y 728.
    void draw_layers() {
        ui::begin_layer_area(ui::Layer::Panels, "list-area", {{0, 0}, {880, 700}}, true);
        ui::end_layer_area();
        ui::begin_layer_area(ui::Layer::Panels, "bar-area", {{0, 700}, {880, 760}}, true);
        ImGui::SetCursorScreenPos({16, 712});
        bottom_bar(*app_);
        ui::end_layer_area();
        ui::order_layers();
    }
    const std::function<void()> layers_ = [this] { draw_layers(); };
};

TEST_F(FolderMenuInLayersTest, TheMenuOpensAboveThePillAndTakesClicks) {
    ASSERT_TRUE(set_output_folder(*app_, dir_.path()));
    frames_.frame({0, 0}, false, layers_);
    // A click on the pill at (40, 728) opens the menu.
    frames_.click({40, 728}, layers_);
    frames_.frame({0, 0}, false, layers_);
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* menu = shown_menu();
    ASSERT_NE(menu, nullptr);
    // The menu's bottom is at or above 712, the bar's top.
    EXPECT_LE(menu->Pos.y + menu->Size.y, 712) << "above the pill, inside the window";
    // The last window in ImGui's list is drawn in front, ahead of both panel areas.
    EXPECT_EQ(g.Windows.back(), menu) << "shown in front of the panels";
    // Row 0 clearing the folder shows the click reached the menu, not the panels under it.
    frames_.click(row(menu, 0), layers_);
    EXPECT_FALSE(app_->queue->output_folder.has_value());
}

}  // namespace
}  // namespace tamsel

namespace tamsel {
namespace {

// The fonts baked for `scale` pixels a point, as the window bakes them.
void bake_fonts_at(float scale) {
    // Bakes the atlas at scale pixels per point and draws it back at 1/scale, so sizes stay in
    // points while glyphs are sharp: at 2.0 text is baked twice as large and drawn at half. Asking
    // for the RGBA texture makes ImGui build the atlas now, so measurements use the new glyphs.
    ImGuiIO& io = ImGui::GetIO();
    ui::build_font_atlas(*io.Fonts, scale);
    io.FontGlobalScale = 1.0f / scale;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

// At the display scales people use and at window widths from the smallest to
// a wide one, the status line is cut exactly when it is wider than the room the
// row leaves it: pixel by pixel wherever the answer could go either way (near
// where the line just fits, where the status line is hidden and where the
// concurrency control appears), and every sixteenth pixel elsewhere.
TEST_F(NarrowBarTest, TheStatusLineIsCutOnlyWhenItDoesNotFit) {
    // Wider than any bar tried: every scale's widest bar is 1700 points less 32, 1668.
    ImGui::GetIO().DisplaySize = {1800, 760};
    struct Line {
        const char* name;
        VideoInfo info;
        bool always_fits;
    };
    // The one-video line is short enough to fit at every width; the none-fits line is long and
    // must be cut somewhere.
    const Line lines[] = {{"one video", kFits, true}, {"none fits", kTooLong, false}};
    for (const float scale : {1.0f, 1.25f, 1.5f, 1.75f, 2.0f}) {
        bake_fonts_at(scale);
        for (const Line& l : lines) {
            app_->queue->jobs.clear();
            add_job(JobState::Ready, l.info);
            const std::string line = status_line(*app_);
            // Drawing once lets the fonts meet the line's characters; if that asks for a rebuild,
            // the atlas is baked again so the measured width matches the drawn one.
            draw_at(700);  // characters first met are baked before measuring
            if (ui::fonts_need_rebuild()) bake_fonts_at(scale);
            const float whole = ui::text_size({13}, line).x;
            const float pill = ui::pill_width("Save next to the original");
            const float fit = ui::text_width(ui::kNoIcon, "Make It Fit", ui::ButtonStyle::Primary);
            // Both options, each text plus 24, plus 4 more, as the control takes its width.
            const float concurrency =
                ui::text_size({14}, "1 at a time").x + 24 + ui::text_size({14}, "2 at a time").x + 24 + 4;
            int cut = 0;
            int whole_lines = 0;
            // Window widths in device pixels, 640 to 1700 points scaled.
            for (int pixels = static_cast<int>(640 * scale); pixels <= static_cast<int>(1700 * scale); ++pixels) {
                // The bar's child window takes whole points of the width.
                const float width = std::floor(static_cast<float>(pixels) / scale - 32);
                // The pill and its gap, the concurrency control and its gap only from 700 points,
                // then Make It Fit and its gap.
                const float room = width - pill - 8 - (width >= 700 ? concurrency + 8 : 0) - fit - 8;
                const bool close_call = std::abs(whole - room) <= 3 || std::abs(room - 80) <= 3 ||
                                        std::abs(width - 700) <= 3;
                // Far from every boundary, only every sixteenth pixel is drawn.
                if (!close_call && pixels % 16 != 0) continue;
                frames_.frame({0, 0}, false, [&] {
                    ImGui::BeginChild("bar", {width, 60});
                    bottom_bar(*app_);
                    ImGui::EndChild();
                    ui::order_layers();
                });
                const std::string drawn = testing::drawn_text();
                const std::string where = fmt::format("{} at x{} in a {:.3f}-point bar (room {:.3f}, line {:.3f})",
                                                      l.name, scale, width, room, whole);
                // Within a hundredth of a point of the room nothing is checked, as rounding could
                // go either way; at 80.01 points of room or less the line may be hidden, so no cut
                // is expected there.
                if (whole <= room - 0.01f) {
                    ++whole_lines;
                    EXPECT_TRUE(shows(drawn, line) && !shows(drawn, "…")) << where << ": " << drawn;
                } else if (whole > room + 0.01f && room > 80.01f) {
                    ++cut;
                    EXPECT_TRUE(shows(drawn, "…") && !shows(drawn, line)) << where << ": " << drawn;
                }
                // Stops at the first failing width, so one bad case doesn't flood the output.
                if (HasFailure()) return;
            }
            if (l.always_fits) {
                EXPECT_EQ(cut, 0) << l.name;
            } else {
                // The long line must be cut at some widths and whole at others; the product is
                // zero if either never happened.
                EXPECT_GT(cut * whole_lines, 0) << l.name << ": cut in narrow windows only";
            }
        }
    }
}

}  // namespace
}  // namespace tamsel
