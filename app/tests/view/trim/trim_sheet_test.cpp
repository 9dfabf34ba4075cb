// The trim sheet's rules on their own, and the sheet drawn in toolkit frames
// without a window: opening, the handles, the fields, the buttons and the
// ways it closes.

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "job_states.h"
#include "job_test_support.h"
#include "texts.h"
#include "ui/anchors.h"
#include "view/trim_sheet.h"
#include "view_test_support.h"

namespace tamsel {
namespace {

using testing::frame_text;
using testing::shows;
using testing::text_position;

// [SECTION] Rules

TEST(TrimRules, PreviewHeightFollowsTheWindowBetween160And320) {
    // Each case gives the window's top and bottom and the preview height expected for them. The
    // figures agree with the window's height less 380, held between 160 and 320. For example, 600
    // gives 220, while 500 would give 120 and is raised to 160. The last two rows sit a hair off
    // 600 and still give 220, so the height is snapped to the grid before the rule is applied.
    const struct {
        float top, bottom, height;
    } cases[] = {
        {0, 700, 320}, {0, 600, 220}, {0, 500, 160}, {0, 300, 160}, {0, 1400, 320},
        {100, 700, 220},                // the window's own height counts, not where it lies
        {0, 599.99f, 220}, {0.01f, 600, 220},  // edges on the 1/32-point grid
    };
    for (const auto& c : cases) {
        // The streamed top–bottom pair names the failing case in the test output.
        EXPECT_EQ(trim_preview_height(c.top, c.bottom), c.height) << c.top << "–" << c.bottom;
    }
}

TEST(TrimRules, ThePictureFitsThePreviewCentred) {
    // A 672 × 320 area, whose shape is 2.1 : 1.
    const ImRect area({24, 100}, {24 + 672, 100 + 320});
    // A 16:9 picture is narrower than the area, so the height decides the size: 320 × 960 / 540 ≈
    // 568.9 wide, with equal margins left and right.
    const ImRect wide = preview_picture_rect(area, 960, 540);
    EXPECT_NEAR(wide.GetWidth(), 568.9f, 0.1f);
    EXPECT_FLOAT_EQ(wide.GetHeight(), 320);
    EXPECT_FLOAT_EQ(wide.GetCenter().x, area.GetCenter().x);
    EXPECT_FLOAT_EQ(wide.GetCenter().y, area.GetCenter().y);
    // Wider than 2.1 : 1: the picture takes the whole width, letter-boxed.
    const ImRect wider = preview_picture_rect(area, 2200, 1000);
    EXPECT_FLOAT_EQ(wider.GetWidth(), 672);
    EXPECT_NEAR(wider.GetHeight(), 305.5f, 0.1f);
    EXPECT_FLOAT_EQ(wider.GetCenter().y, area.GetCenter().y);
    // A texture without a size fills the area.
    EXPECT_EQ(preview_picture_rect(area, 0, 540).Min.x, area.Min.x);
    EXPECT_EQ(preview_picture_rect(area, 960, 0).Max.y, area.Max.y);
}

TEST(TrimRules, APressTakesTheNearerHandleAndATieTheStart) {
    const struct {
        double t;
        TrimHandle handle;
    } cases[] = {{21, TrimHandle::End}, {20, TrimHandle::Start}, {19, TrimHandle::Start}, {0, TrimHandle::Start},
                 {40, TrimHandle::End}};
    for (const auto& c : cases) EXPECT_EQ(nearer_handle(c.t, 10, 30), c.handle) << c.t;
    // Handles on the same spot tie at every press, so the start wins here too.
    EXPECT_EQ(nearer_handle(5, 5, 5), TrimHandle::Start);  // handles on one another
}

TEST(TrimRules, ArrowStepIsAFiftiethOfTheVideoAndAtLeastATenth) {
    // 600 / 50 = 12 seconds per key.
    EXPECT_DOUBLE_EQ(arrow_step(600), 12);
    // 3 / 50 = 0.06 is under the floor, so the step is raised to 0.1; likewise for 2 and for a
    // zero duration.
    EXPECT_DOUBLE_EQ(arrow_step(3), 0.1);
    EXPECT_DOUBLE_EQ(arrow_step(2), 0.1);
    EXPECT_DOUBLE_EQ(arrow_step(0), 0.1);
}

TEST(TrimRules, HandlesStayHalfASecondApartWithinTheVideo) {
    const struct {
        double v, other, duration, start, end;
    } cases[] = {
        // v, the other handle, duration → the start at v, the end at v
        {5, 30, 40, 5, 30.5},     // room on both sides
        {-3, 30, 40, 0, 30.5},    // before the video
        {35, 30, 40, 29.5, 35},   // past the other handle: 0.5 s short of it
        {50, 30, 40, 29.5, 40},   // past the video's end
        {0.2, 0.3, 0.4, 0, 0.4},  // a video too short for half a second
    };
    for (const auto& c : cases) {
        // The start is held at or above 0 and at most half a second before the other handle.
        EXPECT_DOUBLE_EQ(clamped_start(c.v, c.other), c.start) << c.v;
        // The end is held at or below the duration and at least half a second after the other
        // handle; the duration cap is what wins in the short-video row.
        EXPECT_DOUBLE_EQ(clamped_end(c.v, c.other, c.duration), c.end) << c.v;
    }
}

TEST(TrimRules, ValidAndWholeParts) {
    EXPECT_TRUE(trim_valid(10, 10.5));
    // 0.4999995 s passes, so a part a floating-point hair under half a second still counts as long
    // enough; 0.49 s does not.
    EXPECT_TRUE(trim_valid(10, 10.4999995));
    EXPECT_FALSE(trim_valid(10, 10.49));
    // trim_whole treats a part within a few hundredths of both ends as the whole video. 0.04 in
    // from each end is whole; 0.06 at either end is not.
    EXPECT_TRUE(trim_whole(0.04, 59.96, 60));
    EXPECT_FALSE(trim_whole(0.06, 59.96, 60));
    EXPECT_FALSE(trim_whole(0.04, 59.94, 60));
    // A video shorter than half a second, kept from 0 to its end, is whole even though trim_valid
    // would reject it.
    EXPECT_TRUE(trim_whole(0, 0.4, 0.4));
}

TEST(TrimRules, TitleNamesTheFileWithInvalidBytesReplaced) {
    // Only the part after the last slash is named.
    EXPECT_EQ(trim_title("/videos/holiday.mp4"), "Trim “holiday.mp4”");
    // A byte that isn't valid UTF-8 is swapped for the three-byte replacement character, and the
    // rest of the name stays as it was.
    EXPECT_EQ(trim_title("/videos/a\xff" "b.mp4"), "Trim “a\xEF\xBF\xBD" "b.mp4”");
    // A path ending in a slash, or an empty path, gives empty quotes rather than failing.
    EXPECT_EQ(trim_title("/videos/"), "Trim “”");
    EXPECT_EQ(trim_title(""), "Trim “”");
}

// Builds a ready plan whose only set fields are the estimate and the output size, which the
// summary line reads.
PlanResult ready_plan(std::uint64_t bytes, std::int32_t width, std::int32_t height) {
    Plan plan;
    plan.estimated_bytes = bytes;
    plan.width = width;
    plan.height = height;
    return PlanResult::ready(plan);
}

// Builds a too-long verdict that carries just the number of seconds that would fit.
PlanResult too_long(double fits) {
    TooLong verdict;
    verdict.fits_seconds = fits;
    return PlanResult::too_long_verdict(verdict);
}

TEST(TrimRules, SummaryLineAndTheLengthThatFits) {
    const struct {
        PlanResult plan;
        double start, end;
        std::string line;
        std::optional<double> fit;
    } cases[] = {
        {ready_plan(18'400'000, 1280, 720), 0, 59.94, "Keeps 0:59 · about 18.4 MB at 720p", std::nullopt},
        {ready_plan(18'400'000, 720, 1280), 0, 59.96, "Keeps 1:00 · about 18.4 MB at 720p", std::nullopt},
        {PlanResult::already_compact(ready_plan(850'000, 640, 360).plan), 5, 3730, "Keeps 1:02:05 · about 850 KB at 360p",
         std::nullopt},
        {too_long(0.7), 0, 600, "Keeps 10:00 · still too long: up to 0:00 fits", std::nullopt},
        {too_long(1.0), 0, 600, "Keeps 10:00 · still too long: up to 0:01 fits", 1.0},
        {too_long(95.3), 10, 610, "Keeps 10:00 · still too long: up to 1:35 fits", 95.3},
    };
    for (const auto& c : cases) {
        const TrimSummary summary = trim_summary(c.plan, c.start, c.end);
        EXPECT_EQ(summary.line, c.line);
        EXPECT_EQ(summary.fit, c.fit) << c.line;
    }
}

// A video so wide that not even a second of it fits in 1 MB.
VideoInfo very_wide_video() {
    // The video is a 60-second HD clip, made only 64,000 points wide so that its estimate grows
    // far past the 1 MB target.
    VideoInfo info = testing::hd_video(60);
    info.width = 64'000;
    info.height = 360;
    return info;
}

TEST(TrimRules, NoKeepButtonWhenLessThanASecondFits) {
    // The real planner is used rather than a hand-made verdict, so this checks that its
    // fits_seconds below one second leaves no fit.
    const PlanResult plan = plan_copy(very_wide_video(), Destination::custom(1), TrimRange{0, 60}, false, 1.0);
    ASSERT_TRUE(plan.is_too_long());
    ASSERT_LT(plan.too_long.fits_seconds, 1.0);
    EXPECT_FALSE(trim_summary(plan, 0, 60).fit);
}

// [SECTION] The sheet in toolkit frames

class TrimSheetTest : public testing::ViewTest {
protected:
    // Each test starts from a known host. Repaint requests are dropped, and take_enter hands the
    // pending Enter to the sheet once, clearing it. That lets a test read enter_ afterwards to
    // learn whether the sheet took the key.
    TrimSheetTest() {
        // Anchors are the process's: each test starts with none, unrecorded.
        ui::set_anchor_recording(false);
        ui::clear_anchors();
        host_.repaint = [] {};
        host_.take_enter = [this] { return std::exchange(enter_, false); };
    }

    Job& add_job(double seconds, std::optional<TrimRange> trim = std::nullopt, JobState state = JobState::Ready) {
        // Ids count from 1 in insertion order, so the first job added is 1 and the second is 2.
        Job job = testing::make_job(app_->queue->jobs.size() + 1, state, testing::hd_video(seconds));
        job.trim = trim;
        app_->queue->jobs.push_back(job);
        job_ = job.id;
        // Every added job becomes the job the trim sheet is open for.
        app_->sheet = Sheet::trim(job_);
        // Returns the element in the queue, not the local copy, so changes through it reach the
        // sheet.
        return app_->queue->jobs.back();
    }
    // Tests that use this hold a single job, so the front is the one being trimmed.
    Job& job() { return app_->queue->jobs.front(); }

    void draw() {
        // Once the sheet has closed, later frames draw nothing.
        if (app_->sheet.kind == Sheet::Kind::Trim) run_trim_sheet(*app_, host_, content_, app_->sheet.job);
        ui::order_layers();  // as the window does after each frame's widgets
    }
    std::function<void()> drawer() {
        return [this] { draw(); };
    }
    // Opens the sheet and lets its layout settle; gives what it painted.
    std::string open() {
        ui::set_anchor_recording(true);  // for the bar's anchor
        // Painted text from the frames, collected with the pointer resting on the idle spot.
        return frame_text(frames_, idle_, drawer());
    }
    std::string settle(ImVec2 pointer = {2, 2}) { return frame_text(frames_, pointer, drawer()); }
    void frame(ImVec2 pointer, bool down) { frames_.frame(pointer, down, drawer()); }
    void click(ImVec2 pointer) { frames_.click(pointer, drawer()); }
    // text_position gives the text's top-left; the 3, 5 offset moves the click inside the glyphs.
    void click_text(std::string_view text) {
        const std::optional<ImVec2> at = text_position(text);
        ASSERT_TRUE(at) << text;
        click({at->x + 3, at->y + 5});
    }
    // Clicks into the middle of the Start or End field, right of its label.
    void click_field(TrimHandle which) {
        const char* label = which == TrimHandle::Start ? "Start" : "End";
        const std::optional<ImVec2> at = text_position(label);
        ASSERT_TRUE(at) << label;
        // The x is the label's left edge plus its width at the 14-point proportional size, then 56
        // points further on, so the click lands in the field.
        click({at->x + ui::text_size({14, ui::FontFamily::Proportional}, label).x + 8 + 48, at->y + 6});
    }
    void press_enter() {
        // The Enter is only offered through take_enter during the next frame; if the sheet takes
        // it, enter_ reads false afterwards.
        enter_ = true;
        frames_.frame(idle_, false, drawer());
    }
    void press_key(ImGuiKey key, bool shift = false) {
        // Shift is held only for this one key and released after it, so later keys arrive
        // unshifted.
        ImGui::GetIO().KeyShift = shift;
        testing::press_key(frames_, idle_, key, drawer());
        ImGui::GetIO().KeyShift = false;
    }

    TrimEditor& editor() { return *app_->ui.trim_editor; }
    // Open means the sheet is the trim kind and also has an editor; after closing, both are gone.
    bool open_now() const { return app_->sheet.kind == Sheet::Kind::Trim && app_->ui.trim_editor != nullptr; }

    // Takes over the requests the sheet sends to its thread.
    Receiver<double> watch_requests() {
        // The editor's sender is swapped for one the test holds, so later time requests arrive
        // here. Requests sent before the swap are not seen.
        auto [sender, receiver] = make_channel<double>();
        editor().requests = std::move(sender);
        return std::move(receiver);
    }
    static std::vector<double> taken(Receiver<double>& requests) {
        std::vector<double> times;
        while (std::optional<double> t = requests.try_recv()) times.push_back(*t);
        return times;
    }

    // The timeline's scale, read back from where its track was painted.
    struct Scale {
        float x0, length, y;
        // Maps a time to a point on the track by its share of the duration. For example, on a
        // 672-wide bar the track is 628 long, so 10 s of 40 lies 157 points past x0.
        ImVec2 at(double t, double duration) const { return {x0 + static_cast<float>(t / duration) * length, y}; }
    };
    // Read from the bar's anchor, which is there while anchors are recorded.
    Scale scale() const {
        const std::optional<ui::AnchorRect> bar = ui::find_anchor("trim-bar");
        EXPECT_TRUE(bar) << "anchors are recorded and the bar was drawn";
        if (!bar) return {};
        // The track starts 22 points inside the bar and ends 22 before its right edge, hence the
        // 44. The y is the bar's middle.
        return {bar->min_x + 22, bar->max_x - bar->min_x - 44, (bar->min_y + bar->max_y) / 2};
    }
    // A press at `from`, moved to `to`, let go there.
    void drag(ImVec2 from, ImVec2 to) {
        // The four frames are a hover with the button up, the press, the move with the button
        // held, and the release at the target.
        frame(from, false);
        frame(from, true);
        frame(to, true);
        frame(to, false);
    }

    // Carries the repaint and Enter callbacks that the fixture sets up.
    TrimSheetHost host_;
    bool enter_ = false;
    std::uint64_t job_ = 0;
    // The region the sheet is laid out in, 880 × 760 points.
    const ImRect content_{{0, 0}, {880, 760}};
    const ImVec2 idle_{2, 2};  // on the backdrop, never clicked
};

TEST_F(TrimSheetTest, TheBarIsAnAnchorOnlyUnderAutomation) {
    add_job(40);
    // Recording is off after construction, so the first frame leaves no anchor.
    frame_text(frames_, idle_, drawer());
    EXPECT_FALSE(ui::find_anchor("trim-bar"));
    ui::set_anchor_recording(true);  // as the start of a script does
    settle();
    const std::optional<ui::AnchorRect> bar = ui::find_anchor("trim-bar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->max_y - bar->min_y, 44);
    // 672 is the sheet's 720 less 24 on each side.
    EXPECT_EQ(bar->max_x - bar->min_x, 720 - 48) << "the full body width of a 720-wide sheet";
    // The track runs from 22 points inside the bar's left end to 22 inside its right.
    const ImRect track = testing::color_extent(ImGui::FindWindowByName("trim-sheet")->DrawList, palette_.track);
    EXPECT_NEAR(track.Min.x, bar->min_x + 22, 1);
    EXPECT_NEAR(track.Max.x, bar->max_x - 22, 1);
    EXPECT_NEAR(track.GetCenter().y, (bar->min_y + bar->max_y) / 2, 0.5);
}

TEST_F(TrimSheetTest, OpensOnTheSavedPartAndAsksForItsStartFirst) {
    add_job(40, TrimRange{10, 20});
    const std::string drawn = open();
    ASSERT_TRUE(open_now());
    EXPECT_EQ(editor().start, 10);
    EXPECT_EQ(editor().end, 20);
    EXPECT_EQ(editor().duration, 40);
    // The preview starts at the saved start, and no picture has arrived yet.
    EXPECT_EQ(editor().preview_at, 10);
    EXPECT_EQ(editor().job_id, job_);
    EXPECT_FALSE(editor().preview_texture);
    EXPECT_TRUE(shows(drawn, "Trim “clip 1.mp4”"));
    EXPECT_TRUE(shows(drawn, "Keep the part you want to send. The original stays whole."));
    EXPECT_TRUE(shows(drawn, "0:10.0")) << "the badge and the Start field";
    EXPECT_TRUE(shows(drawn, "0:20.0"));
    EXPECT_TRUE(shows(drawn, "Keeps 0:10 · about"));
    for (const char* text : {"Start", "End", "Done", "Cancel", "Reset"}) EXPECT_TRUE(shows(drawn, text)) << text;
}

TEST_F(TrimSheetTest, WithoutASavedTrimTheWholeVideoIsKept) {
    add_job(75.3);
    const std::string drawn = open();
    EXPECT_EQ(editor().start, 0);
    EXPECT_EQ(editor().end, 75.3);
    // 75.3 s shows in the End field as 1:15.3.
    EXPECT_TRUE(shows(drawn, "1:15.3"));
}

TEST_F(TrimSheetTest, AnEditorOfAnotherJobIsReplaced) {
    add_job(40, TrimRange{10, 20});
    add_job(60);
    // Pointing the sheet at job 1 while job 2 is newest tests that the sheet follows Sheet::trim,
    // not the last job added.
    app_->sheet = Sheet::trim(1);
    open();
    EXPECT_EQ(editor().job_id, 1u);
    app_->sheet = Sheet::trim(2);
    // The next frame sees the sheet naming job 2 and builds a new editor from that job, with no
    // trim, so its end is 60.
    settle();
    EXPECT_EQ(editor().job_id, 2u);
    EXPECT_EQ(editor().end, 60);
}

TEST_F(TrimSheetTest, ClosesWithoutAWordWhenTheJobIsGoneOrUnread) {
    add_job(40);
    open();
    app_->queue->jobs.clear();
    // With no job to trim, the sheet is set to None and the editor dropped, all within one frame.
    settle();
    EXPECT_EQ(app_->sheet.kind, Sheet::Kind::None);
    EXPECT_FALSE(app_->ui.trim_editor);

    // A job whose video info is absent closes the sheet in the same way.
    add_job(40).info.reset();
    settle();
    EXPECT_EQ(app_->sheet.kind, Sheet::Kind::None);
    EXPECT_FALSE(app_->ui.trim_editor);
}

TEST_F(TrimSheetTest, ArrivedPicturesBecomeThePreviewAndABadOneIsABlackPixel) {
    add_job(40);
    open();
    auto [sender, receiver] = make_channel<PreviewFrame>();
    editor().frames = std::move(receiver);
    // A 3 × 2 picture with four bytes per pixel, 24 in all, becomes a texture of the same size.
    ASSERT_TRUE(sender.send(PreviewFrame{1.0, std::vector<std::uint8_t>(3 * 2 * 4, 200), 3, 2}));
    settle();
    ASSERT_TRUE(editor().preview_texture);
    EXPECT_EQ(editor().preview_texture->width, 3u);
    EXPECT_EQ(editor().preview_texture->height, 2u);
    // The picture was stamped 1.0 s, but preview_at stays at the time that was asked for.
    EXPECT_EQ(editor().preview_at, 0) << "the badge keeps the asked time";
    // One picture has zero width, and the other is one byte short of 2 × 2 × 4. Each replaces the
    // texture with a 1 × 1 one.
    for (const PreviewFrame& bad : {PreviewFrame{2.0, std::vector<std::uint8_t>(16, 1), 0, 2},
                                    PreviewFrame{2.0, std::vector<std::uint8_t>(15, 1), 2, 2}}) {
        ASSERT_TRUE(sender.send(bad));
        settle();
        EXPECT_EQ(editor().preview_texture->width, 1u);
        EXPECT_EQ(editor().preview_texture->height, 1u);
    }
}

// The badge tells its time at once, marked as on its way until the picture
// at that very time has come: never over a stand-in, the poster, or the
// picture of a time asked for before.
TEST_F(TrimSheetTest, TheBadgeMarksItsTimeUntilThePictureAtThatTimeHasCome) {
    add_job(40);
    open();
    auto [sender, receiver] = make_channel<PreviewFrame>();
    editor().frames = std::move(receiver);
    // Sends a 2 × 2 picture for a time, with `exact` telling whether it is the picture at that
    // very time.
    const auto arrives = [&sender](double time, bool exact) {
        ASSERT_TRUE(sender.send(PreviewFrame{time, std::vector<std::uint8_t>(2 * 2 * 4, 90), 2, 2, exact}));
    };
    const struct {
        const char* what;
        std::function<void()> happens;
        const char* badge;
    } steps[] = {
        {"no picture yet", [] {}, "0:00.0…"},
        {"a stand-in on the way", [&] { arrives(0.0, false); }, "0:00.0…"},
        {"the picture at 0 s", [&] { arrives(0.0, true); }, "0:00.0"},
        {"the start moved", [&] { drag(scale().at(0, 40), scale().at(10, 40)); }, "0:10.0…"},
        {"a late picture of 0 s", [&] { arrives(0.0, true); }, "0:10.0…"},
        {"a stand-in for 10 s", [&] { arrives(10.0, false); }, "0:10.0…"},
        {"the picture at 10 s", [&] { arrives(10.0, true); }, "0:10.0"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.happens();
        const std::string drawn = settle();
        EXPECT_EQ(preview_badge_text(editor()), step.badge);
        EXPECT_TRUE(shows(drawn, step.badge)) << drawn;
        // The mark is drawn only once, never as a doubled ellipsis.
        EXPECT_FALSE(shows(drawn, std::string(step.badge) + "…")) << drawn;
    }
}

struct DoneCase {
    double start, end;
    JobState state;
    // The trim the job should hold after Done; the job always starts with {1, 2}.
    std::optional<TrimRange> trim_after;
};

TEST_F(TrimSheetTest, DoneStoresThePartUnlessItIsTheWholeVideoOrTheJobIsBusy) {
    const DoneCase cases[] = {
        {0.04, 59.96, JobState::Ready, std::nullopt},
        {0.06, 59.96, JobState::Ready, TrimRange{0.06, 59.96}},
        {12, 30, JobState::Done, TrimRange{12, 30}},
        {12, 30, JobState::Waiting, TrimRange{1, 2}},
        {12, 30, JobState::Encoding, TrimRange{1, 2}},
    };
    for (const DoneCase& c : cases) {
        // Clearing the queue makes each case's job the only one, with id 1, so job() and the sheet
        // agree.
        app_->queue->jobs.clear();
        add_job(60, TrimRange{1, 2});
        open();
        editor().start = c.start;
        editor().end = c.end;
        testing::set_state(job(), c.state);  // it may have started while the sheet was open
        settle();
        click_text("Done");
        EXPECT_EQ(app_->sheet.kind, Sheet::Kind::None);
        EXPECT_FALSE(app_->ui.trim_editor);
        EXPECT_EQ(job().trim, c.trim_after) << c.start << "–" << c.end;
        // Done never changes the job's state.
        EXPECT_EQ(job().state(), c.state);
    }
}

TEST_F(TrimSheetTest, CancelAndTheBackdropCloseWithoutChangingTheJob) {
    for (const bool cancel : {true, false}) {
        app_->queue->jobs.clear();
        add_job(60, TrimRange{1, 2});
        open();
        editor().start = 20;
        editor().end = 40;
        settle();
        if (cancel) {
            click_text("Cancel");
        } else {
            const std::optional<ImVec2> title = text_position("Trim");
            ASSERT_TRUE(title);
            // A click above the title is on the card, and must not count as the backdrop.
            click({title->x + 2, title->y - 8});  // inside the card's header: not the backdrop
            EXPECT_TRUE(open_now());
            // 10, 700 lies outside the card, on the backdrop, which closes like Cancel.
            click({10, 700});
        }
        EXPECT_EQ(app_->sheet.kind, Sheet::Kind::None) << cancel;
        EXPECT_FALSE(app_->ui.trim_editor);
        // Either way the saved {1, 2} is untouched, though the editor had 20–40.
        EXPECT_EQ(job().trim, (TrimRange{1, 2}));
    }
}

TEST_F(TrimSheetTest, EnterActsAsDoneOnlyWithoutFocusAndIsTakenEvenWhenThePartIsTooShort) {
    add_job(60);
    open();
    editor().start = 5;
    // With no field focused, Enter acts as Done: start 5 and the untouched end 60 are saved.
    press_enter();
    EXPECT_FALSE(enter_) << "taken";
    EXPECT_EQ(app_->sheet.kind, Sheet::Kind::None);
    EXPECT_EQ(job().trim, (TrimRange{5, 60}));

    app_->queue->jobs.clear();
    // A 0.4 s video is shorter than the half-second minimum, so its only part is both too short
    // and whole.
    add_job(0.4);
    const std::string drawn = open();
    // The Enter is still taken, so it doesn't reach anything else, but the sheet stays open.
    press_enter();
    EXPECT_FALSE(enter_) << "taken";
    EXPECT_TRUE(open_now());
    // Done and Reset are off: the part is both too short and the whole video.
    click_text("Done");
    click_text("Reset");
    EXPECT_TRUE(open_now());
    EXPECT_EQ(editor().end, 0.4);
    EXPECT_FALSE(job().trim);
}

TEST_F(TrimSheetTest, EnterInATimeFieldIsTheFieldsNotDone) {
    add_job(120);
    open();
    // Puts the keyboard in the End field before typing.
    click_field(TrimHandle::End);
    testing::type_text(frames_, idle_, "9", drawer());
    press_enter();
    // With a field holding the keyboard, take_enter is never called and the Enter stays pending.
    EXPECT_TRUE(enter_) << "left for the field";
    EXPECT_TRUE(open_now());
    // A further frame also leaves the sheet open.
    settle();
    EXPECT_TRUE(open_now());
}

TEST_F(TrimSheetTest, ThePressedHandleFollowsThePointerWithinItsLimits) {
    add_job(40, TrimRange{10, 30});
    open();
    // Taken after opening, so the request made on opening isn't counted.
    Receiver<double> requests = watch_requests();
    const Scale s = scale();

    // 21 s is 9 from the end at 30 and 11 from the start at 10, so the end handle moves.
    click(s.at(21, 40));  // 9 s from the end, 11 from the start
    EXPECT_NEAR(editor().end, 21, 0.1);
    EXPECT_EQ(editor().start, 10);
    // With the end now at 21, 14 s is 4 from the start and 7 from the end, so the start moves.
    click(s.at(14, 40));  // now 7 s from the end, 4 from the start
    EXPECT_NEAR(editor().start, 14, 0.1);
    EXPECT_NEAR(editor().end, 21, 0.1);
    EXPECT_EQ(taken(requests).size(), 2u) << "one request for each frame of a press";
    // The preview follows whichever handle moved last.
    EXPECT_EQ(editor().preview_at, editor().start);

    // The start dragged past the end stops half a second before it, and
    // stays the dragged handle all the way.
    drag(s.at(14, 40), s.at(35, 40));
    // The start stops at end − 0.5, about 20.5. It does not switch to the end handle as the
    // pointer passes it.
    EXPECT_EQ(editor().start, editor().end - 0.5);
    EXPECT_NEAR(editor().end, 21, 0.1);
    EXPECT_FALSE(editor().drag) << "let go";
    // The end dragged before the start stops half a second after it; past
    // the bar it stops at the video's end.
    const double end = editor().end;
    // The drag begins on the end, which is 0.5 after the start. Pulled back to 2 s, it cannot
    // move, so it stays where it was.
    drag(s.at(end, 40), s.at(2, 40));
    EXPECT_EQ(editor().end, editor().start + 0.5);
    EXPECT_EQ(editor().end, end);
    // 870 is past the bar's right edge, so the time would exceed the duration; it is capped at 40.
    drag(s.at(end, 40), {870, s.y});
    EXPECT_EQ(editor().end, 40);
    const std::vector<double> sent = taken(requests);
    ASSERT_FALSE(sent.empty());
    // The last request is the capped 40, not the time under the pointer.
    EXPECT_EQ(sent.back(), 40);
    EXPECT_EQ(editor().preview_at, 40);
}

TEST_F(TrimSheetTest, APressOnTheBarClearsTheFieldsErrors) {
    add_job(40);
    open();
    editor().start_invalid = true;
    editor().end_invalid = true;
    settle();
    // A single press on the bar clears both error flags, not just the one for the moved handle.
    click(scale().at(30, 40));
    EXPECT_FALSE(editor().start_invalid);
    EXPECT_FALSE(editor().end_invalid);
}

TEST_F(TrimSheetTest, ArrowKeysMoveTheEndAndWithShiftTheStart) {
    const struct {
        double duration, step;
    } cases[] = {{600, 12}, {2, 0.1}, {3, 0.1}};
    for (const auto& c : cases) {
        app_->queue->jobs.clear();
        add_job(c.duration);
        open();
        // A press at the very end goes to the end handle and leaves it at the duration, but gives
        // the bar the keyboard.
        click(scale().at(c.duration, c.duration));  // gives the bar the keyboard; the end stays
        ASSERT_EQ(editor().end, c.duration);
        // Watching starts after the click, so only the three key presses are counted.
        Receiver<double> requests = watch_requests();
        press_key(ImGuiKey_LeftArrow);
        // Left moves the end by one step: 600 − 12 = 588, or 2 − 0.1 = 1.9.
        EXPECT_NEAR(editor().end, c.duration - c.step, 1e-9) << c.duration;
        press_key(ImGuiKey_LeftArrow);
        EXPECT_NEAR(editor().end, c.duration - 2 * c.step, 1e-9) << "the bar kept the keyboard";
        // With Shift, the arrow moves the start instead, from 0 up one step. The preview goes to
        // the start.
        press_key(ImGuiKey_RightArrow, true);
        EXPECT_NEAR(editor().start, c.step, 1e-9);
        EXPECT_NEAR(editor().end, c.duration - 2 * c.step, 1e-9);
        EXPECT_NEAR(editor().preview_at, c.step, 1e-9);
        EXPECT_EQ(taken(requests).size(), 3u);
        // Closing the sheet and dropping the editor lets the next case's add_job open a fresh
        // editor.
        app_->sheet = Sheet::none();
        app_->ui.trim_editor.reset();
    }
}

TEST_F(TrimSheetTest, ArrowsNeverPushTheHandlesTogether) {
    add_job(2);
    open();
    click(scale().at(2, 2));
    // Twenty steps of 0.1 would reach 0, but the end stops at start + 0.5 = 0.5.
    for (int i = 0; i < 20; ++i) press_key(ImGuiKey_LeftArrow);
    EXPECT_NEAR(editor().end, 0.5, 1e-9);
    // The start cannot go past end − 0.5 = 0, so thirty steps leave it at 0.
    for (int i = 0; i < 30; ++i) press_key(ImGuiKey_RightArrow, true);
    EXPECT_EQ(editor().start, 0) << "no room before an end at 0.5 s";
    editor().start_invalid = true;
    press_key(ImGuiKey_RightArrow);
    EXPECT_TRUE(editor().start_invalid) << "the keyboard leaves an error alone";
}

TEST_F(TrimSheetTest, ATypedTimeMovesItsHandleAndABadOneShowsTheErrorLook) {
    add_job(120);
    open();
    Receiver<double> requests = watch_requests();
    // Clicks the field, selects its text and types over it. It then clicks the title so the field
    // lets go and commits, and returns the next frame's paint.
    const auto type = [&](TrimHandle field, const std::string& text) {
        click_field(field);
        testing::select_all(frames_, idle_, drawer());
        testing::type_text(frames_, idle_, text, drawer());
        click_text("Trim");  // elsewhere in the sheet: the field lets go
        return settle();
    };

    std::string drawn = type(TrimHandle::End, "90");
    EXPECT_EQ(editor().end, 90);
    // The typed 90 is read as seconds, and the field is rewritten in m:ss.t form.
    EXPECT_EQ(editor().end_text, "1:30.0");
    EXPECT_TRUE(shows(drawn, "1:30.0"));
    EXPECT_EQ(taken(requests), std::vector<double>{90});
    EXPECT_EQ(editor().preview_at, 90);

    drawn = type(TrimHandle::End, "abc");
    EXPECT_TRUE(editor().end_invalid);
    // A bad entry keeps the last good end and the typed text, shows the m:ss hint and sends no
    // request.
    EXPECT_EQ(editor().end, 90);
    EXPECT_EQ(editor().end_text, "abc");
    EXPECT_TRUE(shows(drawn, "m:ss"));
    EXPECT_TRUE(taken(requests).empty());
    const ImRect outline =
        testing::color_extent(ImGui::FindWindowByName("trim-sheet")->DrawList, palette_.error);
    EXPECT_LT(outline.Min.x, outline.Max.x) << "the field's outline in the error colour";

    // A Start after the end is pulled back half a second before it.
    drawn = type(TrimHandle::Start, "1:45");
    // 1:45 is 105 s, past the end at 90, so the start is pulled back to 89.5.
    EXPECT_EQ(editor().start, 89.5);
    EXPECT_EQ(editor().start_text, "1:29.5");
    EXPECT_TRUE(editor().end_invalid) << "the other field keeps its error";

    // 1:40 is 100 s, valid and after the start, so the end's error clears and the hint goes away.
    drawn = type(TrimHandle::End, "1:40");
    EXPECT_FALSE(editor().end_invalid);
    EXPECT_EQ(editor().end, 100);
    EXPECT_FALSE(shows(drawn, "m:ss"));

    // A fraction of a minute is no time (read whole, it would be 331 s).
    drawn = type(TrimHandle::End, "0:05.50:01");
    EXPECT_TRUE(editor().end_invalid);
    EXPECT_EQ(editor().end, 100);
    EXPECT_TRUE(shows(drawn, "m:ss"));
}

TEST_F(TrimSheetTest, ResetKeepsTheWholeVideoAndTheFieldsFollow) {
    add_job(60, TrimRange{5, 50});
    std::string drawn = open();
    Receiver<double> requests = watch_requests();
    // An invalid end with odd text, to show that Reset clears both.
    editor().end_invalid = true;
    editor().end_text = "zz";
    click_text("Reset");
    EXPECT_EQ(editor().start, 0);
    EXPECT_EQ(editor().end, 60);
    EXPECT_FALSE(editor().end_invalid);
    EXPECT_EQ(editor().preview_at, 0);
    // Reset sends a single request, for the new start at 0.
    EXPECT_EQ(taken(requests), std::vector<double>{0});
    drawn = settle();
    // The End text is refilled on the following frame, as 60 s in m:ss.t form.
    EXPECT_EQ(editor().end_text, "1:00.0");
    EXPECT_TRUE(shows(drawn, "0:00.0"));
}

TEST_F(TrimSheetTest, KeepButtonTakesThePartThatFitsFromTheStart) {
    Job& long_job = add_job(600, TrimRange{30, 600});
    // The planner is run on the same range as the sheet, so the test's fit matches the sheet's.
    const PlanResult plan = plan_copy(*long_job.info, long_job.destination, TrimRange{30, 600}, false, 1.0);
    ASSERT_TRUE(plan.is_too_long());
    const double fit = plan.too_long.fits_seconds;
    // At least a second must fit, or the button would not be shown.
    ASSERT_GE(fit, 1.0);
    const std::string label = "Keep " + clock_text(fit) + " from the start";
    std::string drawn = open();
    EXPECT_TRUE(shows(drawn, "still too long: up to " + clock_text(fit) + " fits"));
    ASSERT_TRUE(shows(drawn, label));
    Receiver<double> requests = watch_requests();
    editor().end_invalid = true;
    editor().start_invalid = true;
    click_text(label);
    // The start stays at 30 and the end becomes 30 plus the fit. One request goes out, for the new
    // end.
    EXPECT_EQ(editor().start, 30);
    EXPECT_DOUBLE_EQ(editor().end, 30 + fit);
    EXPECT_FALSE(editor().end_invalid);
    EXPECT_TRUE(editor().start_invalid) << "only the end's error is cleared";
    EXPECT_EQ(taken(requests), std::vector<double>{30 + fit});
    drawn = settle();
    EXPECT_FALSE(shows(drawn, label)) << "the kept part fits now";
}

TEST_F(TrimSheetTest, KeepButtonStopsAtTheVideosEnd) {
    Job& long_job = add_job(600, TrimRange{590, 600});
    long_job.destination = Destination::custom(1);
    // At 64,000 points wide and a 1 MB target, only a few seconds fit. The 10-second part at the
    // video's end is still too long.
    long_job.info->width = 64'000;  // wide enough that only a few seconds fit in 1 MB
    open();
    const PlanResult plan = plan_copy(*long_job.info, long_job.destination, TrimRange{590, 600}, false, 1.0);
    ASSERT_TRUE(plan.is_too_long());
    // Below a second there is no button at all.
    EXPECT_EQ(shows(settle(), "from the start"), plan.too_long.fits_seconds >= 1.0);
}

}  // namespace
}  // namespace tamsel
