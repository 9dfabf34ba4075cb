#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "job_states.h"
#include "../shell/desktop/desktop_lookup.h"
#include "../shell/desktop/stub_opener.h"
#include "job_test_support.h"
#include "planner.h"
#include "shell/desktop/desktop.h"
#include "texts.h"
#include "view/job_list.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::frame_text;
using testing::hd_video;
using testing::make_job;
using testing::shows;
using testing::text_position;
using Kind = CardAction::Kind;

TEST(ListColumns, CentresCardsOfAtMost900WithMarginsOfAtLeast16) {
    struct Case {
        float available, card, margin;
    };
    const Case cases[] = {{400, 368, 16}, {1200, 900, 150}, {640, 608, 16}, {1400, 900, 250}, {933, 900, 16.5f}};
    for (const Case& c : cases) {
        const ListColumns columns = list_columns(c.available);
        EXPECT_EQ(columns.card_width, c.card) << c.available;
        EXPECT_EQ(columns.left_margin, c.margin) << c.available;
    }
}

// The empty list's block with a one-line title (28.6), a two-line intro (39)
// and a one-line hint (15.6), in drop zones from roomy to cramped.
TEST(EmptyBlockLayout, ShrinksItsSpacesThenLeavesOutTheHintAndAlwaysFitsItsZone) {
    constexpr float kTitle = 28.6f, kIntro = 39, kHint = 15.6f;
    struct Case {
        float zone;
        EmptyBlockLayout layout;
    };
    const Case cases[] = {
        {500, {105, 1, true}},                               // centred as drawn at full size
        {314, {16, 1, true}},                                // full size just fits
        {276, {16 * 48.8f / 86, 48.8f / 86, true}},          // the smallest window: spaces shrink
        {260, {16 * 48.4f / 70, 48.4f / 70, false}},         // the hint goes, and the spaces grow back
        {211.6f, {0, 0, false}},                             // no space left between the items
        // Shorter still (the smallest window with the card that asks about
        // update checks below the list), the circle gives way.
        {200, {8, 0, false, 84.4f}},
        {155.6f, {8, 0, false, 40}},
        {140, {16, 0, false, 0}},  // too small to show: left out
        {110, {5.2f, 0, false, 0}},
    };
    for (const Case& c : cases) {
        const EmptyBlockLayout layout = empty_block_layout(c.zone, kTitle, kIntro, kHint);
        EXPECT_NEAR(layout.top, c.layout.top, 0.01) << c.zone;
        EXPECT_NEAR(layout.spacing, c.layout.spacing, 0.001) << c.zone;
        EXPECT_EQ(layout.hint, c.layout.hint) << c.zone;
        EXPECT_NEAR(layout.circle, c.layout.circle, 0.01) << c.zone;
    }
    // Whatever the zone, the block ends at least as far above its bottom as it
    // starts below its top, and the spaces shrink at most to two fifths while the
    // hint is shown.
    for (float zone = 100; zone <= 700; zone += 0.25f) {
        const EmptyBlockLayout l = empty_block_layout(zone, kTitle, kIntro, kHint);
        const float end = l.top + l.circle + kTitle + kIntro + 32 + (16 + 6 + 16) * l.spacing +
                          (l.hint ? 16 * l.spacing + kHint : 0);
        // Where even the title, intro and button don't fit, they are all left.
        if (zone < kTitle + kIntro + 32) {
            EXPECT_EQ(l.circle, 0) << zone;
            EXPECT_EQ(l.top, 0) << zone;
            continue;
        }
        EXPECT_LE(end, zone - std::min(l.top, 16.0f) + 0.01f) << zone;
        EXPECT_TRUE(l.circle == 112 || l.spacing == 0) << zone;
        EXPECT_GE(l.top, 16 * l.spacing - 0.01f) << zone;
        EXPECT_TRUE(!l.hint || l.spacing >= 0.4f) << zone;
    }
}

// Without the hint (nothing in the app menu makes it true) the rest of the
// block is centred as the whole would be, and fits its zone the same way.
TEST(EmptyBlockLayout, WithoutTheHintTheRestIsCentred) {
    constexpr float kTitle = 28.6f, kIntro = 39;
    const std::pair<float, EmptyBlockLayout> cases[] = {
        {500, {120.8f, 1, false}},  // 15.8 lower than the block with its hint line
        {282, {16, 1, false}},
        {260, {16 * 48.4f / 70, 48.4f / 70, false}},
        // Too short for the whole circle: it gives way, 8 points from either edge.
        {200, {8, 0, false, 200 - (kTitle + kIntro + 32) - 16}},
        // Too short for a circle that can be told: none, the rest centred.
        {140, {16, 0, false, 0}},
    };
    for (const auto& [zone, expected] : cases) {
        const EmptyBlockLayout layout = empty_block_layout(zone, kTitle, kIntro, std::nullopt);
        EXPECT_NEAR(layout.top, expected.top, 0.01) << zone;
        EXPECT_NEAR(layout.spacing, expected.spacing, 0.001) << zone;
        EXPECT_FALSE(layout.hint) << zone;
        EXPECT_NEAR(layout.circle, expected.circle, 0.01) << zone;
    }
    for (float zone = 212; zone <= 700; zone += 0.25f) {
        const EmptyBlockLayout l = empty_block_layout(zone, kTitle, kIntro, std::nullopt);
        const float end = l.top + 112 + kTitle + kIntro + 32 + (16 + 6 + 16) * l.spacing;
        EXPECT_LE(end, zone - std::min(l.top, 16.0f) + 0.01f) << zone;
        EXPECT_GE(l.top, 16 * l.spacing - 0.01f) << zone;
    }
}

class JobListTest : public testing::ViewTest {
protected:
    JobListTest() { app_->queue->concurrency = 1; }

    Job& add(Job job) {
        app_->queue->jobs.push_back(std::move(job));
        return app_->queue->jobs.back();
    }

    Job* find(std::uint64_t id) {
        for (Job& job : app_->queue->jobs) {
            if (job.id == id) return &job;
        }
        return nullptr;
    }

    // A conversion that seems to run, so that the pump starts nothing.
    void occupy_the_slot() {
        Job busy = make_job(100, JobState::Encoding, hd_video(60));
        busy.cancel = std::make_shared<std::atomic<bool>>(false);
        add(std::move(busy));
    }

    void draw() { job_list(*app_); }

    // Clicks the painted text (the list drawn before and after).
    void click_text(std::string_view label, int skip = 0) {
        frame_text(frames_, {0, 0}, drawer_);
        const std::optional<ImVec2> at = text_position(label, skip);
        ASSERT_TRUE(at) << label;
        frames_.click({at->x + 2, at->y + 4}, drawer_);
    }

    static ImGuiWindow* scroll_area() {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (std::string_view(window->Name).find("job-list-scroll") != std::string_view::npos) return window;
        }
        return nullptr;
    }

    const std::function<void()> drawer_ = [this] { draw(); };
    // The app menu's folders, empty but for what a test puts there.
    testing::ScratchDesktop desktop_{dir_ / "desktop"};
};

TEST_F(JobListTest, AnEmptyListInvitesToDropAndTheFirstVideoShowsItsCard) {
    ASSERT_EQ(testing::failure_text(write_app_menu_entry("/bin/true", *app_menu_entry_path())), std::nullopt);
    std::string drawn = frame_text(frames_, {0, 0}, drawer_);
    for (const char* text : {"Drop videos here",
                             "Tamsel makes a copy small enough for where it’s going. The original stays as it is.",
                             "Choose videos…",
                             "Or right-click videos in the file manager and choose Open with › Tamsel."}) {
        EXPECT_TRUE(shows(drawn, text)) << text;
    }
    EXPECT_EQ(scroll_area(), nullptr);
    add(make_job(1, JobState::Reading, std::nullopt));
    drawn = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_FALSE(shows(drawn, "Drop videos here"));
    EXPECT_TRUE(shows(drawn, "Reading the video…"));
    EXPECT_NE(scroll_area(), nullptr);
}

// "Or right-click videos in the file manager and choose Open with › Tamsel."
// is said only while it is true: while an entry puts Tamsel in the app menu,
// the user's own or the package's. The entries are read once, not at every
// frame: again only when the state is to be read anew.
TEST_F(JobListTest, TheOpenWithHintShowsOnlyWhileAnEntryIsThere) {
    constexpr std::string_view kHint = "Or right-click videos in the file manager and choose Open with › Tamsel.";
    const fs::path own = *app_menu_entry_path();
    const fs::path package = desktop_.system_applications() / "Orvane.Tamsel.desktop";
    const struct {
        const char* name;
        bool own;
        bool package;
    } cases[] = {{"none", false, false}, {"the user's own", true, false}, {"the package's", false, true},
                 {"both", true, true}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(desktop_.home());
        fs::remove_all(desktop_.system());
        if (row.own) testing::put_file(own, desktop_entry_text("/bin/true"));
        if (row.package) testing::put_file(package, desktop_entry_text("/bin/true"));
        app_->ui.app_menu_entry = AppMenuEntryState::Unknown;
        std::string drawn = frame_text(frames_, {0, 0}, drawer_);
        EXPECT_TRUE(shows(drawn, "Choose videos…")) << drawn;
        EXPECT_EQ(shows(drawn, kHint), row.own || row.package) << drawn;
        EXPECT_FALSE(!row.own && !row.package && shows(drawn, "Open with")) << drawn;
        // Kept from frame to frame until it is read again.
        fs::remove_all(desktop_.home());
        fs::remove_all(desktop_.system());
        drawn = frame_text(frames_, {0, 0}, drawer_);
        EXPECT_EQ(shows(drawn, kHint), row.own || row.package) << drawn;
        app_->ui.app_menu_entry = AppMenuEntryState::Unknown;
        EXPECT_FALSE(shows(frame_text(frames_, {0, 0}, drawer_), kHint));
    }
}

TEST_F(JobListTest, TwentyJobsScrollAndCardsKeepToTheWidthRules) {
    for (std::uint64_t id = 1; id <= 20; ++id) add(make_job(id, JobState::Ready, hd_video(60)));
    for (const float width : {640.0f, 1400.0f}) {
        ImGui::GetIO().DisplaySize = {width, 760};
        frame_text(frames_, {0, 0}, drawer_);
        ImGuiWindow* area = scroll_area();
        ASSERT_NE(area, nullptr);
        EXPECT_GT(area->ScrollMax.y, 20 * 100.0f - area->Size.y);
        // The cards' fill spans the card width from the left margin.
        const ImRect cards = testing::color_extent(area->DrawList, ui::current_palette().surface);
        const float available = area->WorkRect.GetWidth();
        const ListColumns columns = list_columns(available);
        // (The fill's anti-aliased fringe lies half a point inside each edge.)
        EXPECT_NEAR(cards.Min.x - area->WorkRect.Min.x, columns.left_margin + 0.5f, 0.01f) << width;
        EXPECT_NEAR(cards.GetWidth(), columns.card_width - 1, 0.01f) << width;
        EXPECT_LE(cards.GetWidth(), 900.0f);
        EXPECT_GE(area->WorkRect.Max.x - cards.Max.x, 16.0f);

        // The wheel scrolls the list.
        const ImVec2 over = area->Rect().GetCenter();
        frames_.frame(over, false, drawer_);
        ImGui::GetIO().MouseWheel = -5;
        frames_.frame(over, false, drawer_);
        frames_.frame(over, false, drawer_);
        EXPECT_GT(area->Scroll.y, 0) << width;
    }
}

// The scroll bar floats over the list's right margin: it takes no width from
// the cards, and dragging its grab scrolls the list.
TEST_F(JobListTest, TheScrollBarFloatsOverTheMarginAndDrags) {
    for (std::uint64_t id = 1; id <= 20; ++id) add(make_job(id, JobState::Ready, hd_video(60)));
    frame_text(frames_, {0, 0}, drawer_);
    ImGuiWindow* area = scroll_area();
    ASSERT_NE(area, nullptr);
    ASSERT_GT(area->ScrollMax.y, 0);
    EXPECT_EQ(area->WorkRect.GetWidth(), area->Rect().GetWidth());
    const ImRect cards = testing::color_extent(area->DrawList, ui::current_palette().surface);
    EXPECT_NEAR(cards.GetWidth(), list_columns(area->Rect().GetWidth()).card_width - 1, 0.01f);

    // The grab starts at the top of the bar, 8 points wide at the right edge.
    const ImVec2 grab{area->Rect().Max.x - 4, area->Rect().Min.y + 10};
    frames_.frame(grab, false, drawer_);
    frames_.frame(grab, true, drawer_);
    for (const float down : {20.0f, 40.0f, 60.0f, 80.0f, 100.0f}) {
        frames_.frame({grab.x, grab.y + down}, true, drawer_);
    }
    frames_.frame({grab.x, grab.y + 100}, false, drawer_);
    frames_.frame({grab.x, grab.y + 100}, false, drawer_);
    EXPECT_GT(area->Scroll.y, 100.0f);
}

TEST_F(JobListTest, ActionsApplyOnlyInTheStatesThatAllowThem) {
    const VideoInfo fits = hd_video(60);
    const VideoInfo too_long = hd_video(600);
    struct Case {
        const char* name;
        JobState state;
        std::optional<VideoInfo> info;
        Kind kind;
        std::optional<JobState> after;  // none: the job left the list
    };
    const Case cases[] = {
        {"remove ready", JobState::Ready, fits, Kind::Remove, std::nullopt},
        {"remove done", JobState::Done, fits, Kind::Remove, std::nullopt},
        {"remove encoding", JobState::Encoding, fits, Kind::Remove, JobState::Encoding},
        {"cancel waiting", JobState::Waiting, fits, Kind::CancelJob, JobState::Ready},
        {"cancel done", JobState::Done, fits, Kind::CancelJob, JobState::Done},
        {"try again failed", JobState::Failed, fits, Kind::TryAgain, JobState::Waiting},
        {"try again cancelled", JobState::Cancelled, fits, Kind::TryAgain, JobState::Waiting},
        {"try again too long", JobState::Failed, too_long, Kind::TryAgain, JobState::Failed},
        {"try again unread", JobState::Failed, std::nullopt, Kind::TryAgain, JobState::Failed},
        {"try again done", JobState::Done, fits, Kind::TryAgain, JobState::Done},
        {"make again done", JobState::Done, fits, Kind::MakeAgain, JobState::Ready},
        {"make again cancelled", JobState::Cancelled, fits, Kind::MakeAgain, JobState::Ready},
        {"make again unread", JobState::Done, std::nullopt, Kind::MakeAgain, JobState::Failed},
        {"make again waiting", JobState::Waiting, fits, Kind::MakeAgain, JobState::Waiting},
    };
    for (const Case& c : cases) {
        app_->queue->jobs.clear();
        occupy_the_slot();
        Job job = testing::done_job(1, dir_ / "clip (Discord).mp4");
        testing::set_state(job, c.state);
        job.info = c.info;
        job.error = "It failed.";
        job.note = "A note.";
        if (c.kind == Kind::MakeAgain) job.trim = TrimRange{1, 50};
        job.copy_poster = std::make_shared<FrameImage>();
        add(std::move(job));
        run_card_actions(*app_, {CardAction::for_job(c.kind, 1)});
        const Job* after = find(1);
        ASSERT_EQ(after != nullptr, c.after.has_value()) << c.name;
        EXPECT_NE(find(100), nullptr) << c.name;
        if (after == nullptr) continue;
        EXPECT_EQ(after->state(), *c.after) << c.name;
        if (c.kind == Kind::TryAgain && after->state() == JobState::Waiting) {
            EXPECT_FALSE(after->error) << c.name;
            EXPECT_EQ(after->progress, 0) << c.name;
        }
        if (c.kind == Kind::MakeAgain && after->state() != c.state) {
            EXPECT_FALSE(after->outcome || after->copy_poster || after->note) << c.name;
            EXPECT_EQ(after->error, "It failed.") << c.name;
            EXPECT_EQ(after->trim, (TrimRange{1, 50})) << c.name;
        }
    }
    // Cancel on a job being made only raises its flag.
    run_card_actions(*app_, {CardAction::for_job(Kind::CancelJob, 100)});
    EXPECT_TRUE(find(100)->cancel->load());
    EXPECT_EQ(find(100)->state(), JobState::Encoding);
}

TEST_F(JobListTest, TrimLowQualityAndTrimSheetChangeReadyJobsOnly) {
    occupy_the_slot();
    add(make_job(1, JobState::Ready, hd_video(600)));
    add(make_job(2, JobState::Waiting, hd_video(600)));
    CardAction trim = CardAction::for_job(Kind::SetTrim, 1);
    trim.start = 0;
    trim.end = 342.5;
    CardAction busy_trim = trim;
    busy_trim.job = 2;
    run_card_actions(*app_, {trim, busy_trim, CardAction::for_job(Kind::AllowLowQuality, 2)});
    EXPECT_EQ(find(1)->trim, (TrimRange{0, 342.5}));
    EXPECT_FALSE(find(2)->trim);
    EXPECT_FALSE(find(2)->allow_low_quality);

    run_card_actions(*app_, {CardAction::for_job(Kind::OpenTrim, 7)});
    EXPECT_EQ(app_->sheet, Sheet::none());
    run_card_actions(*app_, {CardAction::for_job(Kind::OpenTrim, 1)});
    EXPECT_EQ(app_->sheet, Sheet::trim(1));
}

TEST_F(JobListTest, KeepTheFirstAndAllowLowQualityMakeTheCardPlan) {
    occupy_the_slot();
    add(make_job(1, JobState::Ready, hd_video(600)));
    add(make_job(2, JobState::Ready, hd_video(600)));
    click_text("Keep the first 5:42");
    ASSERT_TRUE(find(1)->trim);
    const PlanResult kept = plan_copy(*find(1)->info, find(1)->destination, find(1)->trim, false, 1.0);
    ASSERT_TRUE(kept.is_ready());
    EXPECT_TRUE(shows(frame_text(frames_, {0, 0}, drawer_), plan_summary(kept.plan)));
    EXPECT_FALSE(find(2)->trim);

    click_text("Allow low quality");
    ASSERT_TRUE(find(2)->allow_low_quality);
    const PlanResult low = plan_copy(*find(2)->info, find(2)->destination, std::nullopt, true, 1.0);
    ASSERT_TRUE(low.is_ready());
    EXPECT_TRUE(low.plan.low_quality);
    EXPECT_TRUE(shows(frame_text(frames_, {0, 0}, drawer_), plan_summary(low.plan)));
}

TEST_F(JobListTest, TheDestinationMenuChangesOneCardOnly) {
    add(make_job(1, JobState::Ready, hd_video(60)));
    add(make_job(2, JobState::Ready, hd_video(60)));
    click_text("Discord · 20 MB", 1);
    click_text("Email · 18 MB");
    EXPECT_EQ(find(1)->destination, Destination::discord(DiscordTier::Free));
    EXPECT_EQ(find(2)->destination, Destination::email());
}

TEST_F(JobListTest, MakeAgainSendsTheDoneJobBackToReadyWithItsPill) {
    add(testing::done_job(1, dir_ / "clip (Discord).mp4"));
    EXPECT_FALSE(shows(frame_text(frames_, {0, 0}, drawer_), "Discord · 20 MB"));
    click_text("Make again");
    EXPECT_EQ(find(1)->state(), JobState::Ready);
    EXPECT_TRUE(shows(frame_text(frames_, {0, 0}, drawer_), "Discord · 20 MB"));
}

TEST_F(JobListTest, RemoveLeavesTheListWithoutTouchingAnyFile) {
    const fs::path input = dir_ / "clip.mp4";
    const fs::path copy = dir_ / "clip (Discord).mp4";
    testing::write_file(input, "source");
    testing::write_file(copy, "copy");
    Job job = testing::done_job(1, copy);
    job.input = input;
    add(std::move(job));
    add(make_job(2, JobState::Ready, hd_video(60)));
    run_card_actions(*app_, {CardAction::for_job(Kind::Remove, 1)});
    ASSERT_EQ(app_->queue->jobs.size(), 1u);
    EXPECT_EQ(app_->queue->jobs[0].id, 2u);
    EXPECT_EQ(testing::read_file(input), "source");
    EXPECT_EQ(testing::read_file(copy), "copy");
}

TEST_F(JobListTest, PlayOpensTheCopyAndShowInFolderItsFolder) {
    const fs::path copy = dir_ / "out" / "clip (Discord).mp4";
    fs::create_directories(copy.parent_path());
    testing::write_file(copy, "copy");
    // Without a file manager on the session bus the folder opens with the
    // default opener, as in the desktop services' own tests.
    {
        testing::StubOpener opener;
        run_card_actions(*app_, {CardAction::for_copy(Kind::PlayCopy, copy)});
        EXPECT_EQ(opener.wait_for_call(), std::vector<std::string>{copy.native()});
    }
    {
        testing::StubOpener opener;
        run_card_actions(*app_, {CardAction::for_copy(Kind::ShowInFolder, copy)});
        EXPECT_EQ(opener.wait_for_call(), std::vector<std::string>{(dir_ / "out").native()});
    }
    EXPECT_TRUE(testing::StubOpener::children_reaped());
}

TEST_F(JobListTest, CopyShowsOneCopiedToast) {
    const fs::path copy = dir_ / "clip (Discord).mp4";
    testing::write_file(copy, "copy");
    run_card_actions(*app_, {CardAction::for_copy(Kind::CopyToClipboard, copy),
                             CardAction::for_copy(Kind::CopyToClipboard, copy)});
    ASSERT_EQ(app_->toasts.size(), 1u);
    const Toast& toast = app_->toasts[0];
    EXPECT_EQ(toast.id, "copied");
    if (toast.kind == ToastKind::Info) {
        EXPECT_EQ(toast.title, "Copied “clip (Discord).mp4”");
        EXPECT_EQ(toast.body, "Paste it into a chat, a mail or a file manager window.");
        EXPECT_EQ(toast.icon, ui::IconKind::Copy);
    } else {
        // No display to own the clipboard on: the failure is the body.
        EXPECT_EQ(toast.title, "Couldn’t copy the file");
        EXPECT_FALSE(toast.body.empty());
    }
}

TEST_F(JobListTest, CopyWithoutADisplayReportsTheFailure) {
    testing::ScopedEnv display("DISPLAY", std::nullopt);
    const fs::path copy = dir_ / "clip (Discord).mp4";
    testing::write_file(copy, "copy");
    run_card_actions(*app_, {CardAction::for_copy(Kind::CopyToClipboard, copy)});
    ASSERT_EQ(app_->toasts.size(), 1u);
    EXPECT_EQ(app_->toasts[0].kind, ToastKind::Error);
    EXPECT_EQ(app_->toasts[0].title, "Couldn’t copy the file");
    EXPECT_FALSE(app_->toasts[0].body.empty());
}

}  // namespace
}  // namespace tamsel
