// What the desktop is told of copies that end while the window is in the
// background: the notices' texts and buttons, a job's end as its card tells
// it, and the rule that gathers ends into one notification a batch, timed on
// a clock of the test's own.

#include "job_states.h"
#include "state/copy_notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Every made copy sits under /videos and carries the same detail sentence, so the made cases
// differ only by name and size.
CopyEnd made(const std::string& name, const std::string& size) {
    return {true, name, fs::path("/videos") / name, size, "under the 10 MB for Discord · was 154 MB"};
}

// A failed copy carries no path and no size; its sentence stands as the detail.
CopyEnd failed(const std::string& name, const std::string& sentence) { return {false, name, {}, {}, sentence}; }

// A button as "label → action path".
std::vector<std::string> buttons_of(const Notice& notice) {
    std::vector<std::string> buttons;
    for (const NoticeButton& button : notice.buttons) {
        // Actions are written as short words. Any action other than ShowInFolder or Play is
        // written as "raise".
        const char* action = button.action == NoticeAction::ShowInFolder ? "show"
                             : button.action == NoticeAction::Play       ? "play"
                                                                         : "raise";
        buttons.push_back(button.label + " → " + action + " " + button.copy.native());
    }
    return buttons;
}

// Each row feeds copy_notice a list of ends and checks the summary, the body, the category and the
// buttons it builds.
TEST(CopyNotice, SaysWhatEndedAndOffersTheCardsButtons) {
    const std::string gone = "The video couldn’t be read: No such file or directory.";
    struct Case {
        const char* what;
        std::vector<CopyEnd> ends;
        std::string summary;
        std::string body;
        std::string category;
        std::vector<std::string> buttons;
    };
    // One made copy says "is ready" and offers both Show in folder and Play. Several ends get a
    // counted summary, a line per copy and only Show in folder, for the last copy made. In "one
    // made, one failed" that is a, since b failed. The category is transfer.error only when no
    // copy was made. Up to five ends get a line each; six give four lines and "and 2 more copies".
    const Case cases[] = {
        {"one copy made",
         {made("a (Discord).mp4", "9.2 MB")},
         "“a (Discord).mp4” is ready",
         "9.2 MB · under the 10 MB for Discord · was 154 MB",
         "transfer.complete",
         {"Show in folder → show /videos/a (Discord).mp4", "Play → play /videos/a (Discord).mp4"}},
        {"one copy failed", {failed("b.mp4", gone)}, "No copy of “b.mp4” was made", gone, "transfer.error", {}},
        {"two made",
         {made("a (Discord).mp4", "9.2 MB"), made("c (Discord).mp4", "4.1 MB")},
         "2 copies are ready",
         "“a (Discord).mp4”: 9.2 MB\n“c (Discord).mp4”: 4.1 MB",
         "transfer.complete",
         {"Show in folder → show /videos/c (Discord).mp4"}},
        {"one made, one failed",
         {made("a (Discord).mp4", "9.2 MB"), failed("b.mp4", gone)},
         "1 copy is ready; 1 couldn’t be made",
         "“a (Discord).mp4”: 9.2 MB\n“b.mp4”: " + gone,
         "transfer.complete",
         {"Show in folder → show /videos/a (Discord).mp4"}},
        {"two made, then one failed",
         {made("a.mp4", "1 KB"), made("c.mp4", "2 KB"), failed("b.mp4", gone)},
         "2 copies are ready; 1 couldn’t be made",
         "“a.mp4”: 1 KB\n“c.mp4”: 2 KB\n“b.mp4”: " + gone,
         "transfer.complete",
         {"Show in folder → show /videos/c.mp4"}},
        {"two failed",
         {failed("b.mp4", gone), failed("d.mp4", "Cancelled by the system.")},
         "2 copies couldn’t be made",
         "“b.mp4”: " + gone + "\n“d.mp4”: Cancelled by the system.",
         "transfer.error",
         {}},
        {"five made: a line each",
         {made("1.mp4", "1 KB"), made("2.mp4", "1 KB"), made("3.mp4", "1 KB"), made("4.mp4", "1 KB"),
          made("5.mp4", "1 KB")},
         "5 copies are ready",
         "“1.mp4”: 1 KB\n“2.mp4”: 1 KB\n“3.mp4”: 1 KB\n“4.mp4”: 1 KB\n“5.mp4”: 1 KB",
         "transfer.complete",
         {"Show in folder → show /videos/5.mp4"}},
        {"six made: four lines and the rest counted",
         {made("1.mp4", "1 KB"), made("2.mp4", "1 KB"), made("3.mp4", "1 KB"), made("4.mp4", "1 KB"),
          made("5.mp4", "1 KB"), failed("6.mp4", gone)},
         "5 copies are ready; 1 couldn’t be made",
         "“1.mp4”: 1 KB\n“2.mp4”: 1 KB\n“3.mp4”: 1 KB\n“4.mp4”: 1 KB\nand 2 more copies",
         "transfer.complete",
         {"Show in folder → show /videos/5.mp4"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // The batch number passed in, 7 here, comes back unchanged on the notice.
        const Notice notice = copy_notice(7, row.ends);
        EXPECT_EQ(notice.batch, 7u);
        EXPECT_EQ(notice.summary, row.summary);
        EXPECT_EQ(notice.body, row.body);
        EXPECT_EQ(notice.category, row.category);
        // Buttons are compared as strings, so a wrong label, action, path or order shows in one
        // readable difference.
        EXPECT_EQ(buttons_of(notice), row.buttons);
    }
}

TEST(CopyNotice, AJobsEndIsWhatItsCardSays) {
    Job done;
    done.input = "/videos/a.mp4";
    done.destination = Destination::discord(DiscordTier::Free);
    // Only a job in the Done state with an outcome reports a made copy here.
    testing::set_state(done, JobState::Done);
    done.info = VideoInfo{};
    // Worked numbers: 9'230'000 bytes shows as "9.2 MB", the 10'000'000 limit as "10 MB", and the
    // probe's 153'600'000 bytes as "was 154 MB".
    done.info->file_bytes = 153'600'000;
    done.outcome = ConvertOutcome{};
    done.outcome->path = "/videos/a (Discord).mp4";
    done.outcome->bytes = 9'230'000;
    done.outcome->limit = 10'000'000;
    done.outcome->source_bytes = 1;  // the probe's size counts, as on the card
    EXPECT_EQ(copy_end_of(done), (CopyEnd{true, "a (Discord).mp4", "/videos/a (Discord).mp4", "9.2 MB",
                                          "under the 10 MB for Discord · was 154 MB"}));

    // This is a copy of the done job with only its destination and outcome changed, so the detail
    // sentence is the one thing that differs.
    Job smaller = done;
    smaller.destination = Destination::smaller(Codec::H264);
    // Without a limit, the detail compares sizes instead. 61'440'000 is 40 % of 153'600'000, so
    // the copy reads "60 % smaller than 154 MB".
    smaller.outcome->limit.reset();
    smaller.outcome->bytes = 61'440'000;
    EXPECT_EQ(copy_end_of(smaller).detail, "60 % smaller than 154 MB");

    Job broken;
    // The expected name below is not the raw file name byte for byte, so the end reports a
    // converted form of the name.
    broken.input = "/videos/b\xff.mp4";
    testing::set_state(broken, JobState::Failed);
    broken.error = "The copy couldn’t be saved: No space left on device";
    // A failed job has no path or size, and its error text becomes the detail.
    EXPECT_EQ(copy_end_of(broken),
              (CopyEnd{false, "b\xEF\xBF\xBD.mp4", {}, {}, "The copy couldn’t be saved: No space left on device"}));
    broken.error.reset();
    // With no error text, the detail falls back to a fixed sentence rather than staying empty.
    EXPECT_EQ(copy_end_of(broken).detail, "Something went wrong.");
}

// Each step at a time on the test's clock: a copy ends, the window becomes
// active, or the notice due then is taken (with what it should say, or
// nothing).
TEST(CopyNotices, GatherEndsCloseTogetherIntoOneNotificationABatch) {
    enum class Kind { End, Active, Take };
    struct Step {
        double at;
        Kind kind;
        std::string name;  // End: the copy; Take: the summary expected, empty for none
        // The batch is left at 0 on End and Active steps. Take steps that expect a notice name the
        // batch it must carry.
        std::uint64_t batch = 0;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // The span is taken in seconds as a double, so steps can be written as offsets such as span -
    // 0.001.
    const double span = std::chrono::duration<double>(kGatherSpan).count();
    // First case traced: a ends at 0, so the notice is due at span. A take at span - 0.001 gets
    // nothing, one at span gets batch 1, and one at span + 60 gets nothing, since it was already
    // taken. Later cases show that a new end after a notice re-tells the same batch with every
    // copy, and that the window becoming active starts a new batch.
    const Case cases[] = {
        {"one end waits the span, then is told",
         {{0, Kind::End, "a.mp4"}, {span - 0.001, Kind::Take, ""}, {span, Kind::Take, "“a.mp4” is ready", 1},
          {span + 60, Kind::Take, ""}}},
        {"ends within the span are one notice; a later end tells the batch again, in its place",
         {{0, Kind::End, "a.mp4"}, {span - 0.5, Kind::End, "b.mp4"}, {span, Kind::Take, "2 copies are ready", 1},
          {30, Kind::End, "c.mp4"}, {30 + span - 0.001, Kind::Take, ""},
          {30 + span, Kind::Take, "3 copies are ready", 1}}},
        {"the span counts from the first end not yet told, however many follow",
         {{0, Kind::End, "a.mp4"}, {1, Kind::End, "b.mp4"}, {1.9, Kind::End, "c.mp4"},
          {span, Kind::Take, "3 copies are ready", 1}}},
        {"the window active before the notice: nothing is told, and the next end opens a new batch",
         {{0, Kind::End, "a.mp4"}, {1, Kind::Active, ""}, {span, Kind::Take, ""}, {60, Kind::End, "b.mp4"},
          {60 + span, Kind::Take, "“b.mp4” is ready", 2}}},
        {"the window active after the notice: a new batch, a new notification",
         {{0, Kind::End, "a.mp4"}, {span, Kind::Take, "“a.mp4” is ready", 1}, {10, Kind::Active, ""},
          {20, Kind::End, "b.mp4"}, {20 + span, Kind::Take, "“b.mp4” is ready", 2}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // Every step time is an offset from this fixed point of the test's own, so no real time is
        // read and runs repeat exactly.
        const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        // A fresh CopyNotices per case restarts batch numbering, so each case's first notice is
        // batch 1.
        CopyNotices notices;
        for (const Step& step : row.steps) {
            SCOPED_TRACE(step.at);
            // duration_cast truncates to the clock's ticks, which is fine far below the 0.001 s
            // margins the steps use.
            const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(step.at));
            switch (step.kind) {
                case Kind::End:
                    notices.copy_ended(made(step.name, "1 KB"), at);
                    // After any end a notice is due, and never later than one span after this end.
                    // The third case relies on it: the due time stays with the first end, and c at
                    // 1.9 still joins.
                    ASSERT_TRUE(notices.due_at());
                    EXPECT_LE(*notices.due_at(), at + kGatherSpan);
                    break;
                case Kind::Active:
                    notices.window_active();
                    // Becoming active drops whatever was waiting, so nothing is due afterwards.
                    EXPECT_FALSE(notices.due_at());
                    break;
                case Kind::Take: {
                    const std::optional<Notice> notice = notices.take_due(at);
                    if (step.name.empty()) {
                        // The summary is streamed only when the expectation fails, which is
                        // exactly when notice holds a value.
                        EXPECT_FALSE(notice) << notice->summary;
                    } else {
                        ASSERT_TRUE(notice);
                        EXPECT_EQ(notice->summary, step.name);
                        EXPECT_EQ(notice->batch, step.batch);
                        // Taking a notice clears the due time until another copy ends.
                        EXPECT_FALSE(notices.due_at());
                    }
                    break;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tamsel
