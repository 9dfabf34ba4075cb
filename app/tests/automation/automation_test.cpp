// The automation runner, its commands, waits and state report against an App
// without a window, a window that records what it was asked, and a clock the
// test moves.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "job_states.h"
#include "automation/automation.h"
#include "automation/log.h"
#include "jobs/operations.h"
#include "imgui_frames.h"
#include "png_reader.h"
#include "state/app.h"
#include "test_support.h"
#include "texts.h"
#include "ui/anchors.h"
#include "ui/widgets.h"
#include "view/job_list.h"
#include "view/trim_sheet.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ScopedEnv;
using testing::TempDir;
using Kind = AutomationWait::Kind;

// A 640 × 360, 30 fps clip with sound, `length` seconds long.
VideoInfo small_video(double length) {
    // At 250,000 bytes a second the file of a 10 s clip is 2,500,000 bytes; the video and audio
    // rates are set apart from that figure.
    VideoInfo info;
    info.codec_name = "H.264";
    info.duration = length;
    info.fps = 30;
    info.file_bytes = static_cast<std::uint64_t>(length * 250'000);
    info.video_bitrate = 2'000'000;
    info.audio_bitrate = 128'000;
    info.width = 640;
    info.height = 360;
    info.sample_rate = 48'000;
    info.has_audio = true;
    return info;
}

// Every job points at /videos/<name>, starts with the default free-tier destination and, unless
// told otherwise, carries a 10 s clip's facts; testing::set_state gives it any state directly.
Job make_job(std::uint64_t id, std::string name, JobState state, std::optional<VideoInfo> info = small_video(10)) {
    Job job;
    job.id = id;
    job.input = fs::path("/videos") / name;
    job.destination = Destination::discord(DiscordTier::Free);
    testing::set_state(job, state);
    job.info = std::move(info);
    return job;
}

// Each request is kept as a line of text that the tests compare, and each screenshot's callback is
// held until the test answers it with a picture.
struct FakeWindow : AutomationWindow {
    std::vector<std::string> calls;
    std::vector<std::function<void(window::RgbaImage)>> screenshots;
    int repaints = 0;

    void request_repaint_after(double after) override { calls.push_back(fmt::format("repaint {}", after)); }
    RepaintFn repaint_fn() override {
        // Counts repaint requests, which lets the snapshot test see that a delivered picture wakes
        // the window once.
        return [this] { ++repaints; };
    }
    void close() override { calls.push_back("close"); }
    void set_outer_position(ImVec2 pixels) override { calls.push_back(fmt::format("position {} {}", pixels.x, pixels.y)); }
    void set_inner_size(ImVec2 points) override { calls.push_back(fmt::format("size {} {}", points.x, points.y)); }
    void screenshot(std::function<void(window::RgbaImage)> done) override { screenshots.push_back(std::move(done)); }
};

window::RgbaImage test_image(std::uint32_t width, std::uint32_t height) {
    window::RgbaImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // The bytes i × 7 mod 251 differ from their neighbours, so a PNG with shifted or swapped
    // channels fails the pixel checks.
    for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return image;
}

// An App with a runner on a clock the test moves, the settings and the log
// in a scratch folder.
class AutomationTest : public ::testing::Test {
protected:
    // scratch_ is declared before the environment guards, so it already exists when cache_ reads
    // its path; TAMSEL_AUTOMATION is set empty and the cache goes into the scratch folder.
    AutomationTest()
        : automation_(std::make_unique<ScopedEnv>("TAMSEL_AUTOMATION", "")),
          cache_(std::make_unique<ScopedEnv>("TAMSEL_CACHE_DIR", scratch_.path().native())) {
        // Opened before the App is built, so the log already points into this test's scratch
        // folder.
        open_automation_log(log_path());
        app_ = bare_app();
        runner_ = new_automation_runner({}, [this] { return now_; });
        // Made Ready so the first run() and poll() don't meet the start wait that a new runner
        // holds.
        runner().wait = AutomationWait::ready();
    }
    // Points the log at a folder that doesn't exist, which writes nothing, so later tests never
    // append to this fixture's log.
    ~AutomationTest() override { open_automation_log(scratch_ / "closed" / "log.txt"); }

    fs::path log_path() const { return scratch_ / "automation.log"; }
    AutomationRunner& runner() { return *runner_; }
    std::vector<Job>& jobs() { return app_->queue->jobs; }

    // The log's lines since the last call, without their prefix.
    std::vector<std::string> take_log() {
        // Reads the whole file and skips the read_ characters already returned, so each call gives
        // only new lines; the prefix "automation: " is 12 characters.
        const std::string text = testing::read_file(log_path());
        std::vector<std::string> lines;
        std::size_t from = read_;
        while (from < text.size()) {
            const std::size_t end = text.find('\n', from);
            std::string line = text.substr(from, end - from);
            if (line.starts_with("automation: ")) line.erase(0, 12);
            lines.push_back(line);
            from = end + 1;
        }
        read_ = text.size();
        return lines;
    }

    // One script line, as the frame's step would run it.
    void run(std::string_view line) {
        const ScriptLine parts = split_script_line(line);
        run_automation_command(runner(), *app_, window_, parts.word, parts.rest, parts.words);
    }
    bool poll() { return poll_automation_wait(runner(), *app_, window_); }
    void advance(std::chrono::nanoseconds by) { now_ += by; }

    // Polls frame by frame (16 ms apart) until the next line may run; gives
    // the time that took.
    std::chrono::milliseconds time_until_ready(std::chrono::seconds limit = std::chrono::seconds(600)) {
        // Polls once at the current time, then after each 16 ms step, so the result is always a
        // multiple of 16 ms: a 250 ms sleep gives 256 (16 × 16).
        const AutomationTime began = now_;
        while (!poll()) {
            // Stops at the limit (600 s by default) with a failure rather than looping forever.
            if (now_ - began > limit) {
                ADD_FAILURE() << "never ready";
                break;
            }
            advance(milliseconds(16));
        }
        return std::chrono::duration_cast<milliseconds>(now_ - began);
    }

    TempDir scratch_;
    std::unique_ptr<ScopedEnv> automation_;
    std::unique_ptr<ScopedEnv> cache_;
    std::unique_ptr<App> app_;
    // The runner the program would keep beside the App.
    std::unique_ptr<AutomationRunner> runner_;
    FakeWindow window_;
    AutomationTime now_ = AutomationTime() + std::chrono::hours(1000);
    // How many characters of the log take_log has returned so far.
    std::size_t read_ = 0;
};

// [SECTION] Script text

TEST(AutomationScript, KeepsTrimmedLinesThatAreNotCommentsOrBlank) {
    // Each row is a script's text and the lines script_lines keeps, trimmed and in order; blank
    // lines and lines that start with # after trimming are dropped.
    struct Case {
        const char* text;
        std::deque<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\n\n  \n# only a comment\n\t# indented comment\n", {}},
        {"wait 1\r\nprint-state\r\n", {"wait 1", "print-state"}},
        {"  open a.mp4  \n\tquit\t", {"open a.mp4", "quit"}},
        // No-break space, ideographic space and a line separator are white space too.
        {"\xc2\xa0wait 2\xe3\x80\x80\n\xe2\x80\xa8# comment", {"wait 2"}},
        {"a # not a comment\nlast line without feed", {"a # not a comment", "last line without feed"}},
        // A carriage return inside a line is white space only at its ends.
        {"wait\r2\r\n", {"wait\r2"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(script_lines(row.text), row.lines);
    }
}

// The first word ends at the first plain space, so "wait\t2" stays one word. The rest is trimmed,
// and words splits the rest at any white space, so runs of it collapse.
TEST(AutomationScript, SplitsALineIntoWordRestAndWords) {
    struct Case {
        const char* line;
        std::string word;
        std::string rest;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"wait", "wait", "", {}},
        {"wait\t2", "wait\t2", "", {}},
        {"open  a.mp4 | b.mp4", "open", "a.mp4 | b.mp4", {"a.mp4", "|", "b.mp4"}},
        {"click 10\t20", "click", "10\t20", {"10", "20"}},
        {"trim my\xe2\x80\x83" "clip.mp4  0:01", "trim", "my\xe2\x80\x83" "clip.mp4  0:01", {"my", "clip.mp4", "0:01"}},
        {"cancel my  clip.mp4 ", "cancel", "my  clip.mp4", {"my", "clip.mp4"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.line);
        const ScriptLine parts = split_script_line(row.line);
        EXPECT_EQ(parts.word, row.word);
        EXPECT_EQ(parts.rest, row.rest);
        EXPECT_EQ(parts.words, row.words);
    }
}

// A path under a regular file fails with the system's message, and a script that isn't UTF-8 is
// refused. Neither gives a runner, yet automation still counts as active and anchors are recorded.
TEST(AutomationScript, AScriptThatCannotBeReadIsLoggedAndGivesNoRunner) {
    TempDir scratch;
    testing::write_file(scratch / "file", "x");
    testing::write_file(scratch / "latin1.txt", "wait 1\n\xe9t\xe9\n");
    testing::write_file(scratch / "good.txt", "# start\nwait 1\n\nquit\n");
    const fs::path log = scratch / "log.txt";

    EXPECT_EQ(start_automation(scratch / "file" / "script.txt", log), nullptr);
    EXPECT_EQ(testing::read_file(log),
              fmt::format("automation: can't read {}: Not a directory\n", (scratch / "file" / "script.txt").native()));
    EXPECT_TRUE(automation_active());
    EXPECT_TRUE(ui::anchor_recording()) << "the widgets record their places for the script";

    EXPECT_EQ(start_automation(scratch / "latin1.txt", log), nullptr);
    EXPECT_EQ(testing::read_file(log),
              fmt::format("automation: can't read {}: not UTF-8 text\n", (scratch / "latin1.txt").native()));

    // The log is emptied at start; a readable script logs nothing yet.
    const std::unique_ptr<AutomationRunner> runner = start_automation(scratch / "good.txt", log);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->lines, (std::deque<std::string>{"wait 1", "quit"}));
    // A new runner starts with a Sleep wait instead of running its first line at once.
    EXPECT_EQ(runner->wait.kind, Kind::Sleep);
    EXPECT_EQ(testing::read_file(log), "");

    // A log in a folder that does not exist: no file, and no failure.
    ASSERT_NE(start_automation(scratch / "good.txt", scratch / "missing" / "log.txt"), nullptr);
    EXPECT_FALSE(fs::exists(scratch / "missing"));
}

// [SECTION] Numbers and lookups

TEST(AutomationArguments, WaitReadsSecondsAsTheNumberReaderDoes) {
    // Seconds become milliseconds. Unreadable or trailing text gives the 1000 ms default;
    // negatives, NaN and underflow give 0; anything too large saturates at the maximum. 0.0019 s
    // is 1.9 ms and gives 1, so the fraction of a millisecond is dropped.
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"2", 2000},   {"+1.5", 1500},  {"0.0019", 1},   {"abc", 1000}, {"", 1000},  {"2s", 1000},
        {"1 2", 1000}, {"-3", 0},       {"nan", 0},      {"-inf", 0},   {"1e30", kMost}, {"INF", kMost},
        {"1e-400", 0},
    };
    for (const auto& [text, ms] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(wait_milliseconds(text), ms);
    }
}

TEST(AutomationArguments, WholeNumbersTakeAPlusAndDigitsOnly) {
    // parse_u32 takes an optional plus and digits only. Leading zeros are fine and 4294967295 is
    // the largest value; one more is refused, as are signs, suffixes, decimals and white space.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"640", 640}, {"+12", 12}, {"007", 7}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"-1", std::nullopt}, {"12px", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"1.0", std::nullopt}, {" 1", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_u32(text), value);
    }
    // u32_pieces splits at the separator and drops pieces that don't parse; the separator is
    // case-sensitive, so "640X360" is one bad piece and gives nothing.
    EXPECT_EQ(u32_pieces("640x360", 'x'), (std::vector<std::uint32_t>{640, 360}));
    EXPECT_EQ(u32_pieces("ax360xb", 'x'), (std::vector<std::uint32_t>{360}));
    EXPECT_EQ(u32_pieces("640X360", 'x'), (std::vector<std::uint32_t>{}));
}

TEST(AutomationArguments, SplittersKeepWhatTheCommandsNeed) {
    using Words = std::vector<std::string>;
    // split_name_and_numbers takes the last n words as numbers and joins the rest with one space
    // as the name; with n words or fewer, the name is empty and every word counts as a number.
    EXPECT_EQ(split_name_and_numbers({"my", "clip.mp4", "1", "2"}, 2),
              (std::pair<std::string, Words>{"my clip.mp4", {"1", "2"}}));
    EXPECT_EQ(split_name_and_numbers({"trim-bar", "100"}, 2), (std::pair<std::string, Words>{"", {"trim-bar", "100"}}));
    EXPECT_EQ(split_name_and_numbers({}, 1), (std::pair<std::string, Words>{"", {}}));
    // split_trimmed trims each piece and drops the empty ones.
    EXPECT_EQ(split_trimmed("a.mp4||b.mp4|", '|'), (Words{"a.mp4", "b.mp4"}));
    EXPECT_EQ(split_trimmed("  my clip.mp4 |  ", '|'), (Words{"my clip.mp4"}));
    // parse_times keeps only readable times: 1:02:03 is 3723 s, while "0:60" (seconds past 59),
    // "-1" and "abc" are dropped.
    EXPECT_EQ(parse_times({"0:05", "abc", "1:02:03", "0:60", "-1", "7"}), (std::vector<double>{5, 3723, 7}));
}

TEST(AutomationArguments, TabsAndTopicsAreFoundByTheirNames) {
    // A tab matches its whole name with case ignored, so "limit" finds no tab.
    EXPECT_EQ(find_settings_tab("LIMITS"), SettingsTab::Limits);
    EXPECT_EQ(find_settings_tab("updates"), SettingsTab::Updates);
    EXPECT_EQ(find_settings_tab("limit"), std::nullopt);
    EXPECT_EQ(find_settings_tab(""), std::nullopt);

    // Topics are matched by text that need not be the enum's name: "limits" finds Destinations and
    // "quality" finds Formats, while an empty word finds nothing.
    const std::pair<const char*, std::optional<HelpTopic>> topics[] = {
        {"", std::nullopt},
        {"how it works", HelpTopic::HowItWorks},
        {"formats", HelpTopic::Formats},
        {"limits", HelpTopic::Destinations},
        {"privacy", HelpTopic::Privacy},
        {"v", HelpTopic::HowItWorks},  // "video" in the first title
        {"quality", HelpTopic::Formats},
        {"foo", std::nullopt},
    };
    for (const auto& [text, topic] : topics) {
        SCOPED_TRACE(text);
        EXPECT_EQ(find_help_topic(text), topic);
    }
}

TEST(AutomationArguments, ItemsAreFoundByExactNameThenByPrefix) {
    // Lookups return the job's id, not its index. "clip.mp4" matches job 2 exactly although job 1
    // comes first, and a bare prefix such as "clip" takes the first job in list order. Matching is
    // case-sensitive, and spaces must match exactly.
    std::vector<Job> jobs = {make_job(1, "clip2.mp4", JobState::Ready), make_job(2, "clip.mp4", JobState::Ready),
                             make_job(3, "my  clip.mp4", JobState::Ready)};
    jobs.push_back(make_job(4, "", JobState::Ready));
    // A path ending in a slash has an empty file name, which only the empty word matches.
    jobs[3].input = "/videos/";
    EXPECT_EQ(find_job_by_name(jobs, "clip.mp4"), 2u);
    EXPECT_EQ(find_job_by_name(jobs, "clip2.mp4"), 1u);
    EXPECT_EQ(find_job_by_name(jobs, "clip"), 1u);
    EXPECT_EQ(find_job_by_name(jobs, "Clip"), std::nullopt);
    EXPECT_EQ(find_job_by_name(jobs, "my  clip.mp4"), 3u);
    EXPECT_EQ(find_job_by_name(jobs, "my clip.mp4"), std::nullopt);
    EXPECT_EQ(find_job_by_name(jobs, ""), 4u);  // the job without a file name
    jobs.pop_back();
    EXPECT_EQ(find_job_by_name(jobs, ""), std::nullopt);

    // finished_copy_path finds the job the same way and gives its outcome's path, or nothing when
    // there is no outcome.
    EXPECT_EQ(finished_copy_path(jobs, "clip"), std::nullopt);
    jobs[0].outcome = ConvertOutcome{};
    jobs[0].outcome->path = "/videos/clip2 (Discord).mp4";
    EXPECT_EQ(finished_copy_path(jobs, "clip"), fs::path("/videos/clip2 (Discord).mp4"));
}

TEST(AutomationArguments, GenerateReadsPathLengthSizeAndOptions) {
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> path;
        TestClipSpec spec;
    };
    // Each row holds the words after "generate", the expected path (none when refused) and the
    // spec. Defaults fill whatever can't be read: 4 s, 1280 × 720 (a lone width keeps 720), 30
    // fps, 8,000,000 bit/s and sound. "mbps 1.5" gives 1,500,000 and "mbps 1e12" saturates at
    // 4294967295; options are case-sensitive.
    const Case cases[] = {
        {{"out/clip.mp4", "3", "640x360"}, "out/clip.mp4", {3, 640, 360, 30, 8'000'000, true, false}},
        {{"my", "clip.mp4", "2", "1920"}, "my clip.mp4", {2, 1920, 720, 30, 8'000'000, true, false}},
        {{"c.mp4", "abc", "x"}, "c.mp4", {4, 1280, 720, 30, 8'000'000, true, false}},
        {{"c.mp4", "1", "320x180x9", "fps", "24", "mbps", "1.5", "silent", "portrait"},
         "c.mp4",
         {1, 320, 180, 24, 1'500'000, false, true}},
        {{"c.mp4", "1", "320x180", "fps"}, "c.mp4", {1, 320, 180, 30, 8'000'000, true, false}},
        {{"c.mp4", "1", "320x180", "fps", "x", "mbps", "1e12"}, "c.mp4", {1, 320, 180, 30, 4294967295u, true, false}},
        {{"c.mp4", "1", "320x180", "SILENT"}, "c.mp4", {1, 320, 180, 30, 8'000'000, true, false}},
        {{"c.mp4", "2"}, std::nullopt, {}},
        {{"clip.txt", "2", "320x180"}, std::nullopt, {}},
        // What no test clip needs is refused before anything is made.
        {{"c.mp4", "2", "99999x99999"}, std::nullopt, {}},
        {{"c.mp4", "2", "8193x100"}, std::nullopt, {}},
        {{"c.mp4", "2", "320x180", "fps", "241"}, std::nullopt, {}},
        {{"c.mp4", "inf", "320x180"}, std::nullopt, {}},
        {{"c.mp4", "3601", "320x180"}, std::nullopt, {}},
        {{"c.mp4", "-1", "320x180"}, std::nullopt, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row.words, " ")));
        const std::optional<GenerateRequest> request = parse_generate(row.words);
        ASSERT_EQ(request.has_value(), row.path.has_value());
        if (!request) continue;
        EXPECT_EQ(request->path, *row.path);
        EXPECT_EQ(request->spec.seconds, row.spec.seconds);
        EXPECT_EQ(request->spec.width, row.spec.width);
        EXPECT_EQ(request->spec.height, row.spec.height);
        EXPECT_EQ(request->spec.fps, row.spec.fps);
        EXPECT_EQ(request->spec.bit_rate, row.spec.bit_rate);
        EXPECT_EQ(request->spec.sound, row.spec.sound);
        EXPECT_EQ(request->spec.portrait, row.spec.portrait);
    }
}

// [SECTION] Deadlines and waits

TEST(AutomationDeadlines, AreHeldAtTheClocksEndInsteadOfOverflowing) {
    // deadline_after saturates at the clock's end and treats a negative wait as none.
    // timeout_deadline takes the default for infinite, NaN or negative seconds, and 0 means now.
    // 9.3e9 s is more than the largest nanosecond count (about 9.22e9 s), so it saturates.
    const AutomationTime now = AutomationTime() + std::chrono::hours(24);
    EXPECT_EQ(deadline_after(now, seconds(2)), now + seconds(2));
    EXPECT_EQ(deadline_after(now, std::chrono::nanoseconds::max()), AutomationTime::max());
    EXPECT_EQ(deadline_after(now, -seconds(1)), now);
    EXPECT_EQ(timeout_deadline(now, 1e30, 300), AutomationTime::max());
    EXPECT_EQ(timeout_deadline(now, 9.3e9, 300), AutomationTime::max());
    EXPECT_EQ(timeout_deadline(now, 1.5, 300), now + milliseconds(1500));
    EXPECT_EQ(timeout_deadline(now, std::numeric_limits<double>::infinity(), 300), now + seconds(300));
    EXPECT_EQ(timeout_deadline(now, std::nan(""), 300), now + seconds(300));
    EXPECT_EQ(timeout_deadline(now, -1, 120), now + seconds(120));
    EXPECT_EQ(timeout_deadline(now, 0, 120), now);
}

TEST_F(AutomationTest, WaitSleepsItsMillisecondsAndHugeWaitsNeverEnd) {
    run("wait 0.25");
    EXPECT_EQ(time_until_ready(), milliseconds(256));  // the first frame at or after 250 ms
    // Both set the deadline to the clock's end, so the poll stays false even a year later; a
    // negative wait is over at the first poll.
    for (const char* line : {"wait 1e30", "wait inf"}) {
        SCOPED_TRACE(line);
        run(line);
        EXPECT_EQ(runner().wait.kind, Kind::Sleep);
        EXPECT_EQ(runner().wait.deadline, AutomationTime::max());
        advance(std::chrono::hours(24 * 365));
        EXPECT_FALSE(poll());
    }
    run("wait -3");
    EXPECT_TRUE(poll());
}

TEST_F(AutomationTest, TimeoutsThatAreNotFiniteOrNegativeTakeTheDefaults) {
    jobs().push_back(make_job(1, "clip.mp4", JobState::Encoding));
    // wait-done takes its 300 s default when the timeout isn't finite or is negative, while a huge
    // finite timeout saturates at the clock's end instead.
    run("wait-done inf");
    EXPECT_EQ(runner().wait.kind, Kind::WaitDone);
    EXPECT_EQ(runner().wait.deadline, now_ + seconds(300));
    run("wait-done");
    EXPECT_EQ(runner().wait.deadline, now_ + seconds(300));
    run("wait-done 1e30");
    EXPECT_EQ(runner().wait.deadline, AutomationTime::max());
    run("wait-progress 0.3 -1");
    EXPECT_EQ(runner().wait.kind, Kind::WaitProgress);
    EXPECT_EQ(runner().wait.fraction, 0.3);
    EXPECT_EQ(runner().wait.deadline, now_ + seconds(120));
    // An unreadable fraction leaves it at 0.3, and NaN seconds take the 120 s default of
    // wait-progress.
    run("wait-progress abc nan");
    EXPECT_EQ(runner().wait.fraction, 0.3);
    EXPECT_EQ(runner().wait.deadline, now_ + seconds(120));
    run("wait-progress 0.8 2");
    EXPECT_EQ(runner().wait.fraction, 0.8);
    EXPECT_EQ(runner().wait.deadline, now_ + seconds(2));
}

TEST_F(AutomationTest, WaitProgressEndsOnTheFractionNoBusyJobOrItsDeadline) {
    // Only Ready jobs: at once.
    jobs().push_back(make_job(1, "clip.mp4", JobState::Ready));
    run("wait-progress 0.5");
    EXPECT_TRUE(poll());

    // Encoding past the fraction: 120 ms later.
    testing::set_state(jobs()[0], JobState::Encoding);
    // At 0.6 the job is past 0.5; the 120 ms settle reaches the 16 ms polls at 128.
    jobs()[0].progress = 0.6;
    run("wait-progress 0.5");
    EXPECT_EQ(time_until_ready(), milliseconds(128));

    // Below it: until the deadline.
    jobs()[0].progress = 0.1;
    // At 0.1 the fraction is never reached, so the 3 s deadline ends the wait: 3000 ms becomes
    // 3008, the 188th poll.
    run("wait-progress 0.5 3");
    EXPECT_EQ(time_until_ready(), milliseconds(3008));
}

TEST_F(AutomationTest, WaitDoneSettlesUntilEveryCopyHasItsPoster) {
    // No jobs: Settle at once, then 400 ms.
    run("wait-done");
    EXPECT_FALSE(poll());
    // With no jobs the first poll goes straight to Settle and returns false; 400 ms of Settle is
    // exactly 25 polls.
    EXPECT_EQ(runner().wait.kind, Kind::Settle);
    EXPECT_EQ(time_until_ready(), milliseconds(400));

    jobs().push_back(make_job(1, "clip.mp4", JobState::Encoding));
    run("wait-done 10");
    advance(seconds(2));
    EXPECT_FALSE(poll());
    EXPECT_EQ(runner().wait.kind, Kind::WaitDone);
    // Done moves the wait to Settle at once, but Settle lasts as long as the copy's poster is
    // missing.
    testing::set_state(jobs()[0], JobState::Done);
    EXPECT_FALSE(poll());
    EXPECT_EQ(runner().wait.kind, Kind::Settle);
    advance(seconds(1));
    EXPECT_FALSE(poll());
    EXPECT_EQ(runner().wait.kind, Kind::Settle);  // the copy's poster is still missing
    jobs()[0].copy_poster = std::make_shared<FrameImage>();
    EXPECT_EQ(time_until_ready(), milliseconds(400));

    // A poster that never comes: 5 s of Settle, then 400 ms.
    jobs()[0].copy_poster.reset();
    // Settle gives up on the poster after 5 s and then waits its 400 ms: 5400 becomes 5408 in 16
    // ms polls.
    run("wait-done");
    EXPECT_EQ(time_until_ready(), milliseconds(5408));
}

TEST_F(AutomationTest, OpenDropsThePathsAndWaitsForFactsAndPosters) {
    // Paths are split at "|" with empty pieces dropped, and are held until the next frame's input
    // takes them.
    run("open a.mp4 || my clip.mp4 |");
    EXPECT_EQ(runner().pending_paths, (std::vector<fs::path>{"a.mp4", "my clip.mp4"}));
    window::FrameInput input;
    // deliver_automation_input moves the held paths into the frame as dropped files and leaves
    // none for the next frame.
    deliver_automation_input(runner(), input);
    ASSERT_EQ(input.dropped_files.size(), 2u);
    EXPECT_EQ(input.dropped_files[1].path, "my clip.mp4");
    EXPECT_TRUE(runner().pending_paths.empty());

    // Nothing was added (not videos): the list counts as read.
    EXPECT_EQ(time_until_ready(), milliseconds(400));

    jobs().push_back(make_job(1, "clip.mp4", JobState::Reading));
    // With a Reading job, the Opening wait holds until the job has facts (Ready) and a poster, and
    // then settles for 400 ms.
    run("open clip.mp4");
    advance(seconds(1));
    EXPECT_FALSE(poll());
    testing::set_state(jobs()[0], JobState::Ready);  // facts, but no poster yet
    advance(seconds(1));
    EXPECT_FALSE(poll());
    EXPECT_EQ(runner().wait.kind, Kind::Opening);
    jobs()[0].poster = std::make_shared<FrameImage>();
    EXPECT_EQ(time_until_ready(), milliseconds(400));

    // A video that is never read: the 20 s deadline, then 400 ms.
    testing::set_state(jobs()[0], JobState::Reading);
    run("open clip.mp4");
    EXPECT_EQ(time_until_ready(), milliseconds(20'400));
}

TEST_F(AutomationTest, TrimLoadingEndsWithTheFirstPreviewPicture) {
    jobs().push_back(make_job(7, "clip.mp4", JobState::Ready));
    // "clip" finds job 7 by prefix and opens its trim sheet; the wait stays TrimLoading until an
    // editor exists with a preview texture.
    run("sheet trim clip");
    EXPECT_EQ(app_->sheet, Sheet::trim(7));
    EXPECT_EQ(runner().wait.kind, Kind::TrimLoading);
    advance(seconds(1));
    EXPECT_FALSE(poll());

    auto [requests_in, requests_out] = make_channel<double>();
    auto [frames_in, frames_out] = make_channel<PreviewFrame>();
    // An editor alone isn't enough: the wait goes on until preview_texture is set.
    app_->ui.trim_editor = std::make_unique<TrimEditor>(std::move(requests_in), std::move(frames_out));
    app_->ui.trim_editor->start = 1.25;
    app_->ui.trim_editor->end = 83.46;
    advance(seconds(1));
    EXPECT_FALSE(poll());
    app_->ui.trim_editor->preview_texture = PreviewTexture{};
    EXPECT_EQ(time_until_ready(), milliseconds(400));

    // The report shows the editor's range while it is open.
    const std::vector<std::string> lines = state_lines(*app_);
    ASSERT_GE(lines.size(), 2u);
    // 1.25 s shows as 0:01.3 and 83.46 s as 1:23.5, to a tenth of a second.
    EXPECT_EQ(lines[0], "destination=discord items=1 running=false sheet=Trim(7)");
    EXPECT_EQ(lines[1], "trim-sheet start=0:01.3 end=1:23.5");

    // Another sheet drops the editor; an unknown item opens none.
    run("help");
    EXPECT_EQ(app_->ui.trim_editor, nullptr);
    // An unknown item opens no sheet, logs "no item" and leaves a plain Sleep wait.
    run("sheet trim nothing.mp4");
    EXPECT_EQ(app_->sheet, Sheet::none());
    EXPECT_EQ(runner().wait.kind, Kind::Sleep);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"no item nothing.mp4"}));
    // Without an editor the trim sheet's wait ends at its deadline.
    run("sheet trim clip.mp4");
    // The 8 s deadline plus the 400 ms settle gives 8400 ms.
    EXPECT_EQ(time_until_ready(), milliseconds(8400));
}

TEST_F(AutomationTest, GeneratingEndsWithTheThreadsResultOrItsEnd) {
    // Sets a Generating wait by hand, giving it the receiving end of a new channel and returning
    // the sending end.
    const auto generating = [this] {
        auto [sender, results] = make_channel<Result<void>>();
        runner().wait = AutomationWait{};
        runner().wait.kind = Kind::Generating;
        runner().wait.results = std::move(results);
        return std::move(sender);
    };
    {
        Sender<Result<void>> sender = generating();
        EXPECT_FALSE(poll());
        // A failure ends the wait and is logged after "generate failed: ".
        sender.send(fail("The test clip couldn’t be written (No such file or directory)"));
        EXPECT_TRUE(poll());
        EXPECT_EQ(take_log(), (std::vector<std::string>{
                                  "generate failed: The test clip couldn’t be written (No such file or directory)"}));
    }
    {
        Sender<Result<void>> sender = generating();
        // A success ends the wait without a log line.
        sender.send({});
        EXPECT_TRUE(poll());
    }
    { Sender<Result<void>> gone = generating(); }
    // A sender dropped without a result also ends the wait, and nothing is logged.
    EXPECT_TRUE(poll());
    EXPECT_TRUE(take_log().empty());

    // A sender whose receiver was let go drops its result.
    Sender<Result<void>> orphan = generating();
    runner().wait = AutomationWait::ready();
    // Replacing the wait dropped the receiver; the send must still return normally.
    orphan.send(fail("late"));
}

TEST_F(AutomationTest, TheGenerateThreadWritesTheClipAndLogsIt) {
    const fs::path path = scratch_ / "made" / "clip.mp4";
    // Writes a real clip on a thread; the "made" folder doesn't exist beforehand.
    run(fmt::format("generate {} 0.5 64x48 fps 10 silent", path.native()));
    ASSERT_EQ(runner().wait.kind, Kind::Generating);
    // Generating has no deadline: the wait is for the thread to report.
    ASSERT_TRUE(testing::wait_until([&] { return poll(); }));
    EXPECT_GT(fs::file_size(path), 0u);
    const std::vector<std::string> log = take_log();
    ASSERT_EQ(log.size(), 1u);
    // The log line names the path and the time taken, in seconds.
    EXPECT_TRUE(log[0].starts_with(fmt::format("generated {} in ", path.native()))) << log[0];
    EXPECT_TRUE(log[0].ends_with(" s")) << log[0];

    // A folder that can't be made: the writer's own message comes back.
    testing::write_file(scratch_ / "file", "x");
    // A path under a regular file can't be made into a folder.
    run(fmt::format("generate {} 0.5 64x48", (scratch_ / "file" / "clip.mp4").native()));
    ASSERT_TRUE(testing::wait_until([&] { return poll(); }));
    const std::vector<std::string> failed = take_log();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("generate failed: ")) << failed[0];
}

// [SECTION] Synthetic input

TEST_F(AutomationTest, AClickIsFourFramesAndADragSixteen) {
    using window::InputEvent;
    // "abc" is not a number and is skipped, so the click goes to 10, 20; each of the four batches
    // is delivered in a frame of its own.
    run("click 10 abc 20");
    EXPECT_EQ(runner().wait.kind, Kind::InputPending);
    std::vector<window::InputEvent> events;
    while (!runner().input_batches.empty()) {
        // The wait stays InputPending while batches remain.
        EXPECT_FALSE(poll());
        window::FrameInput input;
        input.events.push_back(InputEvent::focus_change(true));  // the frame's own event stays first
        deliver_automation_input(runner(), input);
        ASSERT_EQ(input.events.size(), 2u);
        // Each frame gets one synthetic event, added after the frame's own events.
        events.push_back(input.events[1]);
    }
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, InputEvent::Kind::PointerMoved);
    EXPECT_EQ(events[0].position.x, 10);
    EXPECT_EQ(events[0].position.y, 20);
    EXPECT_EQ(events[1].kind, InputEvent::Kind::Button);
    EXPECT_TRUE(events[1].down);
    EXPECT_EQ(events[1].button, window::PointerButton::Left);
    EXPECT_EQ(events[2].kind, InputEvent::Kind::Button);
    EXPECT_FALSE(events[2].down);
    EXPECT_EQ(events[3].kind, InputEvent::Kind::PointerLeft);
    // The next line runs 500 ms after the last event went out.
    EXPECT_EQ(time_until_ready(), milliseconds(512));

    // Batch 0 moves to the start, batch 1 presses, batches 2 to 13 are twelve steps along the line
    // and batch 14 releases. Step i lands i/12 of the way along: 120/12 = 10 and -60/12 = -5 per
    // step, so step 12 (batch 13) reaches 120, -60.
    run("drag 0 0 120 -60");
    ASSERT_EQ(runner().input_batches.size(), 16u);
    for (int i = 1; i <= 12; ++i) {
        const InputEvent& move = runner().input_batches[static_cast<std::size_t>(i) + 1].front();
        EXPECT_EQ(move.kind, InputEvent::Kind::PointerMoved);
        EXPECT_FLOAT_EQ(move.position.x, 10.0f * static_cast<float>(i));
        EXPECT_FLOAT_EQ(move.position.y, -5.0f * static_cast<float>(i));
    }
    EXPECT_EQ(runner().input_batches[14].front().position.x, 0);  // the release carries no position
    EXPECT_EQ(runner().input_batches[13].front().position.x, 120);
}

TEST_F(AutomationTest, AnchorsAreTappedAndDraggedFromTheirRectangles) {
    // The rectangle is min x, min y, max x, max y, so print-anchors reports the corner 100,400 and
    // the size 600 × 20.
    ui::record_anchor("trim-bar", {100, 400, 700, 420});
    run("print-anchors");
    const std::vector<std::string> anchors = take_log();
    EXPECT_NE(std::find(anchors.begin(), anchors.end(), "anchor trim-bar 100,400 600x20"), anchors.end());

    struct Case {
        const char* line;
        std::optional<ImVec2> start;
        std::optional<ImVec2> end;
        const char* message;
    };
    // tap takes a fraction along the width (0.5 by default) at the middle height, 410. 0 is the
    // left edge; 1 is the float just below 700, so the point stays inside; 1.5 is refused.
    // drag-anchor moves by dx and dy from its start and reads unreadable numbers as 0. With one
    // number only, split_name_and_numbers leaves the name empty, which gives "no anchor ".
    const Case cases[] = {
        {"tap trim-bar", ImVec2{400, 410}, std::nullopt, nullptr},
        {"tap trim-bar 1", ImVec2{std::nextafter(700.0f, 0.0f), 410}, std::nullopt, nullptr},
        {"tap trim-bar 0", ImVec2{100, 410}, std::nullopt, nullptr},
        {"tap trim-bar 1.5", std::nullopt, std::nullopt, "no anchor trim-bar 1.5"},
        {"tap nothing", std::nullopt, std::nullopt, "no anchor nothing"},
        {"drag-anchor trim-bar 100 0", ImVec2{122, 410}, ImVec2{222, 410}, nullptr},
        {"drag-anchor trim-bar 100 abc", ImVec2{122, 410}, ImVec2{222, 410}, nullptr},
        {"drag-anchor trim-bar -50 30", ImVec2{122, 410}, ImVec2{72, 440}, nullptr},
        {"drag-anchor trim-bar abc abc", ImVec2{122, 410}, ImVec2{122, 410}, nullptr},
        {"drag-anchor trim-bar 100", std::nullopt, std::nullopt, "no anchor "},
        {"click 10", std::nullopt, std::nullopt, "click needs coordinates"},
        {"drag 1 2 3", std::nullopt, std::nullopt, "drag needs coordinates"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.line);
        runner().input_batches.clear();
        runner().wait = AutomationWait::ready();
        run(row.line);
        const std::vector<std::string> log = take_log();
        if (row.message != nullptr) {
            EXPECT_EQ(log, (std::vector<std::string>{row.message}));
            EXPECT_EQ(runner().wait.kind, Kind::Ready);
            EXPECT_TRUE(runner().input_batches.empty());
            continue;
        }
        EXPECT_TRUE(log.empty());
        // A tap is four batches and a drag sixteen, as with click and drag.
        ASSERT_EQ(runner().input_batches.size(), row.end ? 16u : 4u);
        const ImVec2 start = runner().input_batches.front().front().position;
        EXPECT_FLOAT_EQ(start.x, row.start->x);
        EXPECT_FLOAT_EQ(start.y, row.start->y);
        if (row.end) {
            const ImVec2 end = runner().input_batches[13].front().position;
            EXPECT_FLOAT_EQ(end.x, row.end->x);
            EXPECT_FLOAT_EQ(end.y, row.end->y);
        }
    }
}

// A widget out of view in a scrolling area (a card further down the list)
// is scrolled into view before the pointer goes to it: a tap lands where the
// widget stands once scrolled, inside the area, and a widget in view stays.
TEST_F(AutomationTest, ATapScrollsAWidgetOutOfViewIntoViewFirst) {
    testing::ImguiFrames frames;
    ui::clear_anchors();
    ui::set_anchor_recording(true);
    // Twenty rows of 28 points in a child 300 × 200 in size, so most rows are out of view.
    const auto draw = [] {
        ImGui::BeginChild("rows", {300, 200});
        for (int i = 0; i < 20; ++i) {
            ImGui::PushID(i);
            ui::styled_button(ui::kNoIcon, fmt::format("row-{}", i), ui::ButtonStyle::Secondary, true, 28);
            ImGui::PopID();
        }
        ImGui::EndChild();
    };
    const auto rows = [] {
        // A child window's name is compound, so the child is found by the part "rows".
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (std::string_view(window->Name).find("rows") != std::string_view::npos) return window;
        }
        return static_cast<ImGuiWindow*>(nullptr);
    };
    // Two frames, so the child window exists and every row's anchor is recorded.
    frames.frame({0, 0}, false, draw);
    frames.frame({0, 0}, false, draw);
    ASSERT_NE(rows(), nullptr);
    const ImRect view = rows()->InnerRect;
    struct Case {
        const char* name;
        bool in_view_before;
    };
    // The order matters: tapping row-15 scrolls down, which puts row-1 out of view above; tapping
    // row-1 scrolls back up, which leaves row-2 in view.
    for (const Case row : {Case{"row-15", false}, Case{"row-1", false}, Case{"row-2", true}}) {
        SCOPED_TRACE(row.name);
        const std::optional<ui::AnchorRect> before = ui::find_anchor(row.name);
        ASSERT_TRUE(before.has_value());
        EXPECT_EQ(before->min_y >= view.Min.y && before->max_y <= view.Max.y, row.in_view_before);
        runner().input_batches.clear();
        runner().wait = AutomationWait::ready();
        // As in the program: the line runs in a frame, before the window is drawn.
        frames.frame({0, 0}, false, [&] {
            run(fmt::format("tap {}", row.name));
            draw();
        });
        ASSERT_FALSE(runner().input_batches.empty());
        const ImVec2 tapped = runner().input_batches.front().front().position;
        const std::optional<ui::AnchorRect> after = ui::find_anchor(row.name);
        ASSERT_TRUE(after.has_value());
        if (row.in_view_before) {
            // A row that was already in view isn't scrolled, so its rectangle stays the same.
            EXPECT_EQ(*after, *before);
        }
        // The tap lands within the row's new vertical range and inside the child's visible area.
        EXPECT_GE(tapped.y, after->min_y);
        EXPECT_LE(tapped.y, after->max_y);
        EXPECT_TRUE(view.Contains(tapped)) << tapped.y;
    }
    ui::set_anchor_recording(false);
}

// [SECTION] Commands

TEST_F(AutomationTest, EveryLineIsLoggedBeforeItsMessagesAndOneRunsAFrame) {
    // One line runs per frame. The two unknown lines, print-state and quit take four frames, each
    // asking for the next frame 16 ms later. quit finishes the runner, closes the window once and
    // leaves the last line unrun.
    runner().lines = {"frobnicate now", "wait\t2", "print-state", "quit", "print-state"};
    App& app = *app_;
    for (int frame = 0; frame < 8; ++frame) {
        automation_step(runner(), app, window_);
        advance(milliseconds(16));
    }
    // The tab of a line is logged escaped, as every control character is.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"frobnicate now", "unknown frobnicate", "wait\\t2", "unknown wait\\t2",
                                                    "print-state", "destination=discord items=0 running=false sheet=None",
                                                    "quit"}));
    EXPECT_TRUE(runner().finished);
    EXPECT_EQ(runner().lines, (std::deque<std::string>{"print-state"}));
    EXPECT_EQ(std::count(window_.calls.begin(), window_.calls.end(), "close"), 1);
    // Four frames ran a line and asked for the next frame; once finished, none.
    EXPECT_EQ(std::count(window_.calls.begin(), window_.calls.end(), "repaint 0.016"), 4);

    // A script of comments alone: finished at the first step, nothing logged.
    runner_ = new_automation_runner(script_lines("# a\n\n"), [this] { return now_; });
    // A new runner holds a one-second start wait, so even a script of comments alone finishes only
    // at the first step after that second.
    automation_step(runner(), app, window_);
    EXPECT_FALSE(runner().finished);  // the first second
    advance(seconds(1));
    automation_step(runner(), app, window_);
    EXPECT_TRUE(runner().finished);
    EXPECT_TRUE(take_log().empty());
}

// The frames a window draws for a script: one 16 ms after each line, during
// a sleep only one at its end, which runs the next line.
TEST_F(AutomationTest, ASleepAsksForOneFrameAtItsEnd) {
    runner().lines = {"wait 2", "print-state"};
    App& app = *app_;
    // The line runs, and the next frame is asked for 16 ms later.
    automation_step(runner(), app, window_);
    EXPECT_EQ(window_.calls, std::vector<std::string>{"repaint 0.016"});
    advance(milliseconds(16));
    window_.calls.clear();
    automation_step(runner(), app, window_);
    // The sleep counts from when "wait 2" ran, 16 ms earlier, so 2 − 0.016 = 1.984 s remain, and
    // the one frame asked for comes at its end.
    EXPECT_EQ(window_.calls, std::vector<std::string>{"repaint 1.984"});
    advance(milliseconds(1984));
    window_.calls.clear();
    automation_step(runner(), app, window_);
    EXPECT_EQ(window_.calls, std::vector<std::string>{"repaint 0.016"});
    EXPECT_EQ(take_log(), (std::vector<std::string>{"wait 2", "print-state",
                                                    "destination=discord items=0 running=false sheet=None"}));
}

TEST_F(AutomationTest, JobCommandsChangeOnlyJobsThatAreNotBusy) {
    jobs().push_back(make_job(1, "clip.mp4", JobState::Ready));
    jobs().push_back(make_job(2, "clip2.mp4", JobState::Encoding));
    // A 600 s clip, which can't fit once the destination becomes custom:1; fit-trim needs it
    // later.
    jobs().push_back(make_job(3, "long.mp4", JobState::Ready, small_video(600)));
    jobs().push_back(make_job(4, "reading.mp4", JobState::Reading, std::nullopt));
    jobs()[1].cancel = new_cancel_flag();
    jobs().back().info.reset();

    struct Case {
        const char* line;
        std::vector<std::string> messages;
    };
    // trim needs a known item with its start before its end. A busy (Encoding) job stays unchanged
    // without a message, while an unknown name logs one. fit-trim says so for a job that fits or
    // has no facts. row-destination logs one combined message for a bad word or a missing item.
    const Case cases[] = {
        {"trim clip.mp4 0:05 0:10", {}},
        {"trim clip2.mp4 0:01 0:02", {}},        // Encoding: unchanged
        {"trim clip.mp4 5", {"trim <name> <start> <end>"}},
        {"trim clip.mp4 0:08 0:03", {"trim <name> <start> <end>"}},
        {"trim clip.mp4 0:03 0:03", {"trim <name> <start> <end>"}},
        {"trim nothing.mp4 1 2", {"trim <name> <start> <end>"}},
        {"fit-trim reading.mp4", {"fit-trim: reading.mp4 fits already"}},
        {"fit-trim clip.mp4", {"fit-trim: clip.mp4 fits already"}},
        {"fit-trim nothing", {"no item nothing"}},
        {"very-low clip2.mp4", {}},
        {"very-low nothing", {"no item nothing"}},
        {"row-destination clip.mp4 email", {}},
        {"row-destination clip.mp4 mail", {"row-destination: no item clip.mp4 or bad destination"}},
        {"row-destination", {"row-destination: no item  or bad destination"}},
        {"destination nowhere", {"unknown destination nowhere"}},
        {"cancel nothing", {"no item nothing"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.line);
        run(row.line);
        EXPECT_EQ(take_log(), row.messages);
    }
    // Only "trim clip.mp4 0:05 0:10" took effect; the bad trims after it changed nothing.
    EXPECT_EQ(jobs()[0].trim, (TrimRange{5, 10}));
    EXPECT_EQ(jobs()[0].destination, Destination::email());
    EXPECT_FALSE(jobs()[1].trim);
    EXPECT_FALSE(jobs()[1].allow_low_quality);
    // After trim, fit-trim, very-low and row-destination the next line runs
    // 200 ms later, also after a message.
    run("very-low nothing");
    take_log();
    EXPECT_EQ(time_until_ready(), milliseconds(208));

    // 600 s of video for 1 MB: too long; fit-trim keeps the part that fits.
    run("destination custom:1");
    ASSERT_TRUE(plan_of(jobs()[2])->is_too_long());
    const double fits = plan_of(jobs()[2])->too_long.fits_seconds;
    // "long" finds long.mp4 by prefix; the trim kept runs from 0 to the plan's fits_seconds.
    run("fit-trim long");
    ASSERT_TRUE(jobs()[2].trim);
    EXPECT_EQ(*jobs()[2].trim, (TrimRange{0, fits}));
    run("very-low long.mp4");
    EXPECT_TRUE(jobs()[2].allow_low_quality);

    // Cancel: an Encoding job's flag is set; a Waiting one goes back to Ready.
    testing::set_state(jobs()[0], JobState::Waiting);
    // Cancelling a Waiting job puts it back to Ready at once.
    run("cancel clip");
    EXPECT_EQ(jobs()[0].state(), JobState::Ready);
    run("cancel-all");
    // Raising the cancel flag is the only change cancel-all makes to an Encoding job.
    EXPECT_TRUE(jobs()[1].cancel->load());
    EXPECT_EQ(jobs()[1].state(), JobState::Encoding);  // until its worker answers

    // Clear keeps only the Encoding job.
    run("clear");
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].id, 2u);
    // clear leaves a Sleep wait.
    EXPECT_EQ(runner().wait.kind, Kind::Sleep);
}

// A script's line and a click on the card's button run the same operation of
// the jobs: the queue tells it as it runs (the same operation, for the same
// job), and the job ends alike.
TEST_F(AutomationTest, AScriptLineAndAClickOnTheCardMeetInOneOperation) {
    struct Case {
        const char* name;
        JobState state;
        double length;  // of the job's video
        const char* line;
        std::function<std::string()> button;  // the name the button is known by
        JobOperation operation;
        std::optional<JobState> after;  // none: the job left the list
    };
    // Worked out once from a copy of the too-long job, so the trim case can name its button "Keep
    // the first <fits>" and check the range.
    Job long_one = make_job(1, "clip.mp4", JobState::Ready, small_video(600));
    long_one.destination = Destination::custom(1);
    ASSERT_TRUE(plan_of(long_one)->is_too_long());
    const double fits = plan_of(long_one)->too_long.fits_seconds;
    const Case cases[] = {
        {"cancel", JobState::Waiting, 10, "cancel clip.mp4", [] { return std::string("Cancel"); },
         JobOperation::Cancel, JobState::Ready},
        {"remove", JobState::Ready, 10, "clear", [] { return std::string("Remove from the list"); },
         JobOperation::Remove, std::nullopt},
        {"try again", JobState::Failed, 10, "start", [] { return std::string("Try again"); },
         JobOperation::WaitForSlot, JobState::Waiting},
        {"trim", JobState::Ready, 600, "fit-trim clip.mp4", [fits] { return "Keep the first " + clock_text(fits); },
         JobOperation::SetTrim, JobState::Ready},
    };
    struct Outcome {
        std::vector<std::pair<JobOperation, std::uint64_t>> operations;
        std::optional<JobState> state;
        std::optional<TrimRange> trim;
        bool operator==(const Outcome&) const = default;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The job of the case, behind a copy that holds the only slot, so
        // that nothing starts.
        const auto set_up = [&](Outcome& outcome) {
            jobs().clear();
            app_->queue->concurrency = 1;
            Job job = make_job(1, "clip.mp4", c.state, small_video(c.length));
            if (c.length > 10) job.destination = Destination::custom(1);
            jobs().push_back(std::move(job));
            // Try again must not start the job, so the busy copy holds the only slot; it carries a
            // cancel flag as Encoding jobs do.
            if (c.operation == JobOperation::WaitForSlot) {
                Job busy = make_job(2, "busy.mp4", JobState::Encoding);
                busy.cancel = new_cancel_flag();
                jobs().push_back(std::move(busy));
            }
            // The queue calls operated with each operation it runs and the job's id, and the
            // outcome collects them.
            app_->queue->operated = [&outcome](JobOperation operation, std::uint64_t id) {
                outcome.operations.emplace_back(operation, id);
            };
        };
        // Unhooks the callback before reading, so nothing recorded later lands in an outcome that
        // has gone out of scope.
        const auto result = [&](Outcome& outcome) -> void {
            app_->queue->operated = nullptr;
            for (const Job& job : jobs()) {
                if (job.id != 1) continue;
                // A job that left the list leaves state and trim unset, which is what an "after"
                // of none expects.
                outcome.state = job.state();
                outcome.trim = job.trim;
            }
        };

        Outcome scripted;
        set_up(scripted);
        run(c.line);
        EXPECT_TRUE(take_log().empty());
        result(scripted);

        Outcome clicked;
        set_up(clicked);
        {
            testing::ImguiFrames frames;
            ui::clear_anchors();
            ui::set_anchor_recording(true);
            const auto draw = [this] { job_list(*app_); };
            // Two frames, so the card's buttons have anchors; the click then goes to the button's
            // centre.
            frames.frame({0, 0}, false, draw);
            frames.frame({0, 0}, false, draw);
            const std::optional<ui::AnchorRect> button = ui::find_anchor(c.button());
            ui::set_anchor_recording(false);
            ASSERT_TRUE(button.has_value()) << c.button();
            frames.click({(button->min_x + button->max_x) / 2, (button->min_y + button->max_y) / 2}, draw);
        }
        result(clicked);

        // Both ways must report exactly one operation, on job 1, and end with the same state and
        // trim.
        EXPECT_EQ(scripted.operations,
                  (std::vector<std::pair<JobOperation, std::uint64_t>>{{c.operation, std::uint64_t{1}}}));
        EXPECT_EQ(clicked.operations, scripted.operations);
        EXPECT_EQ(scripted.state, c.after);
        EXPECT_EQ(clicked.state, scripted.state);
        EXPECT_EQ(clicked.trim, scripted.trim);
        if (c.operation == JobOperation::SetTrim) {
            EXPECT_EQ(scripted.trim, (TrimRange{0, fits}));
        }
    }
}

TEST_F(AutomationTest, WindowSheetAndAppearanceCommands) {
    struct Case {
        const char* line;
        std::vector<std::string> messages;
        Kind wait;
    };
    // "scale 4" starts a Rescale wait, and 4.01 is refused; a bad scale logs its usage and leaves
    // the wait Ready. window-size takes exactly two positive finite numbers and leaves a Sleep
    // wait even when it fails. "appearance Dark" changes nothing and logs nothing; only the
    // lower-case words take effect.
    const Case cases[] = {
        {"scale 4", {}, Kind::Rescale},
        {"scale 4.01", {"scale <pixels per point>"}, Kind::Ready},
        {"scale", {"scale <pixels per point>"}, Kind::Ready},
        {"scale nan", {"scale <pixels per point>"}, Kind::Ready},
        {"window-size 800 600 100", {"window-size <w> <h>"}, Kind::Sleep},
        {"window-size 800", {"window-size <w> <h>"}, Kind::Sleep},
        {"window-size 800 inf", {"window-size <w> <h>"}, Kind::Sleep},
        {"window-size 800 -600", {"window-size <w> <h>"}, Kind::Sleep},
        {"snapshot", {"snapshot <png>"}, Kind::Ready},
        {"generate c.mp4 2 99999x99999",
         {"generate <path> <seconds> <w>x<h> [fps n] [portrait] [silent] [mbps n]"},
         Kind::Ready},
        {"appearance Dark", {}, Kind::Sleep},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.line);
        runner().wait = AutomationWait::ready();
        run(row.line);
        EXPECT_EQ(take_log(), row.messages);
        EXPECT_EQ(runner().wait.kind, row.wait);
    }
    // Only "scale 4" was applied, and no failed window-size reached the window.
    EXPECT_EQ(app_->scale_override, 4.0f);
    EXPECT_FALSE(runner().window_size);
    EXPECT_TRUE(window_.calls.empty());
    EXPECT_EQ(app_->appearance_override, AppearanceOverride::None);
    run("appearance dark");
    EXPECT_EQ(app_->appearance_override, AppearanceOverride::Dark);
    run("appearance light");
    EXPECT_EQ(app_->appearance_override, AppearanceOverride::Light);

    // The size goes to the window at once and again after a new scale.
    run("window-size 800 600");
    // The outer position goes to 8, 8 before the size is set.
    EXPECT_EQ(window_.calls, (std::vector<std::string>{"position 8 8", "size 800 600"}));
    EXPECT_EQ(time_until_ready(), milliseconds(400));
    window_.calls.clear();
    // A new scale sends the stored size again after 200 ms (nothing at 199), and the wait ends 512
    // ms after that.
    run("scale 2");
    EXPECT_EQ(app_->scale_override, 2.0f);
    advance(milliseconds(199));
    EXPECT_FALSE(poll());
    EXPECT_TRUE(window_.calls.empty());
    advance(milliseconds(1));
    EXPECT_FALSE(poll());
    EXPECT_EQ(window_.calls, (std::vector<std::string>{"size 800 600"}));
    EXPECT_EQ(time_until_ready(), milliseconds(512));

    // An unknown tab or topic falls back to the first one, and a bare "sheet" or "sheet settings"
    // closes any sheet. Each of these leaves a Sleep wait, and opening settings resets
    // app_menu_entry to Unknown.
    const std::pair<const char*, Sheet> sheets[] = {
        {"settings", Sheet::settings(SettingsTab::General)},     {"settings LIMITS", Sheet::settings(SettingsTab::Limits)},
        {"settings foo", Sheet::settings(SettingsTab::General)}, {"settings updates", Sheet::settings(SettingsTab::Updates)},
        {"help", Sheet::help(HelpTopic::HowItWorks)},           {"help foo", Sheet::help(HelpTopic::HowItWorks)},
        {"help Limits", Sheet::help(HelpTopic::Destinations)},  {"help How It Works", Sheet::help(HelpTopic::HowItWorks)},
        {"help formats", Sheet::help(HelpTopic::Formats)},      {"help PRIVACY", Sheet::help(HelpTopic::Privacy)},
        {"sheet", Sheet::none()},                                {"sheet settings", Sheet::none()},
    };
    for (const auto& [line, sheet] : sheets) {
        SCOPED_TRACE(line);
        app_->ui.app_menu_entry = AppMenuEntryState::Present;
        run(line);
        EXPECT_EQ(app_->sheet, sheet);
        EXPECT_EQ(runner().wait.kind, Kind::Sleep);
        if (sheet.kind == Sheet::Kind::Settings) {
            EXPECT_EQ(app_->ui.app_menu_entry, AppMenuEntryState::Unknown);
        }
    }
    // After a sheet the next line runs 400 ms later; after "settings" it runs at 608 ms.
    EXPECT_EQ(time_until_ready(), milliseconds(400));
    run("settings");
    EXPECT_EQ(time_until_ready(), milliseconds(608));
}

TEST_F(AutomationTest, ResetPrefsPutsTheDefaultsBackWithoutSaving) {
    jobs().push_back(make_job(1, "clip.mp4", JobState::Ready));
    jobs().push_back(make_job(2, "done.mp4", JobState::Done));
    // By the time of the check a prefs file exists; reset-prefs must delete it rather than save.
    run("destination email");
    app_->prefs.concurrency = 2;
    app_->queue->concurrency = 2;
    app_->queue->output_folder = "/elsewhere";
    app_->sheet = Sheet::settings(SettingsTab::Limits);
    jobs()[0].allow_low_quality = true;
    ASSERT_TRUE(fs::exists(prefs_path()));

    runner().wait = AutomationWait::ready();
    run("reset-prefs");
    EXPECT_FALSE(fs::exists(prefs_path()));
    EXPECT_EQ(app_->prefs, default_prefs());
    EXPECT_EQ(app_->queue->destination, Destination::discord(DiscordTier::Free));
    EXPECT_EQ(jobs()[0].destination, Destination::discord(DiscordTier::Free));
    EXPECT_FALSE(jobs()[0].allow_low_quality);
    EXPECT_EQ(jobs()[1].destination, Destination::discord(DiscordTier::Free));  // never changed by "email" either
    EXPECT_EQ(app_->queue->concurrency, 1u);
    EXPECT_EQ(app_->queue->output_folder, std::nullopt);
    EXPECT_EQ(app_->sheet, Sheet::none());
    // The custom size box shows its default text again.
    EXPECT_EQ(app_->ui.custom_size_text, "25");
    // reset-prefs leaves the wait Ready.
    EXPECT_EQ(runner().wait.kind, Kind::Ready);
    run("print-state");
    EXPECT_EQ(take_log().front(), "destination=discord items=2 running=false sheet=None");
}

TEST_F(AutomationTest, CopyAndShowInFolderNeedAFinishedCopy) {
    jobs().push_back(make_job(1, "clip.mp4", JobState::Ready));
    run("copy clip.mp4");
    run("show-in-folder clip");
    run("copy");
    // Without a finished copy both commands only log, naming the word as given, even an empty one.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"no finished copy for clip.mp4", "no finished copy for clip",
                                                    "no finished copy for "}));
}

// [SECTION] Screenshots

TEST_F(AutomationTest, SnapshotsAreWrittenAsRgbPngsInFoldersMadeForThem) {
    const fs::path path = scratch_ / "shots" / "deeper" / "a.png";
    // Neither shots nor deeper exists yet; the folders are made for the picture.
    run("snapshot " + path.native());
    EXPECT_EQ(runner().wait.kind, Kind::SnapshotDue);
    // The screenshot is asked for only after 250 ms of SnapshotDue; the wait then stays
    // SnapshotPending until the callback runs.
    advance(milliseconds(249));
    EXPECT_FALSE(poll());
    EXPECT_TRUE(window_.screenshots.empty());
    advance(milliseconds(1));
    EXPECT_FALSE(poll());
    ASSERT_EQ(window_.screenshots.size(), 1u);
    EXPECT_EQ(runner().wait.kind, Kind::SnapshotPending);
    EXPECT_FALSE(poll());

    const window::RgbaImage image = test_image(1280, 720);
    window_.screenshots[0](image);
    // Delivering the picture asks the window for one repaint, so the pending wait gets polled.
    EXPECT_EQ(window_.repaints, 1);
    EXPECT_TRUE(poll());
    EXPECT_EQ(take_log(), (std::vector<std::string>{fmt::format("wrote {} (1280x720)", path.native())}));
    const std::optional<testing::PngFile> png = testing::read_png(path);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 1280u);
    EXPECT_EQ(png->height, 720u);
    EXPECT_EQ(png->bit_depth, 8);
    // PNG colour type 2 is RGB without alpha, so only the first three bytes of each RGBA pixel are
    // compared.
    EXPECT_EQ(png->color_type, 2);
    for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{1279u, 0u}, std::pair{640u, 360u}, std::pair{1279u, 719u}}) {
        // (y × 1280 + x) × 4; pixel 640, 360 starts at byte 1,845,760.
        const std::size_t at = (static_cast<std::size_t>(y) * 1280 + x) * 4;
        EXPECT_EQ(png->pixel(x, y)[0], image.rgba[at]);
        EXPECT_EQ(png->pixel(x, y)[1], image.rgba[at + 1]);
        EXPECT_EQ(png->pixel(x, y)[2], image.rgba[at + 2]);
    }
}

TEST_F(AutomationTest, ALateOrMissingScreenshotAndAnUnwritablePath) {
    // Two snapshots: the first never gets its picture, and one arriving late
    // is dropped by the second request.
    run("snapshot " + (scratch_ / "first.png").native());
    advance(milliseconds(250));
    poll();
    // The first picture never comes, and the wait gives up after about 5 s (5008 ms in 16 ms
    // polls) with a log line.
    EXPECT_EQ(time_until_ready(), milliseconds(5008));
    EXPECT_EQ(take_log(), (std::vector<std::string>{fmt::format("no screenshot for {}", (scratch_ / "first.png").native())}));

    // The late answer to the first request is dropped, so first.png is never written.
    window_.screenshots[0](test_image(4, 4));
    run("snapshot " + (scratch_ / "second.png").native());
    advance(milliseconds(250));
    poll();
    // The second request waits for its own callback.
    EXPECT_FALSE(poll());
    window_.screenshots[1](test_image(8, 6));
    EXPECT_TRUE(poll());
    EXPECT_EQ(testing::read_png(scratch_ / "second.png")->width, 8u);
    EXPECT_FALSE(fs::exists(scratch_ / "first.png"));
    take_log();

    testing::write_file(scratch_ / "file", "x");
    const fs::path beneath = scratch_ / "file" / "c.png";
    run("snapshot " + beneath.native());
    advance(milliseconds(250));
    poll();
    window_.screenshots[2](test_image(8, 6));
    EXPECT_TRUE(poll());
    // The write fails after the picture has come; the wait still ends, and the error is logged.
    EXPECT_EQ(take_log(), (std::vector<std::string>{fmt::format("couldn't write {}: Not a directory", beneath.native())}));
}

// [SECTION] State report

TEST_F(AutomationTest, TheStateReportHasAHeaderAndALinePerJob) {
    // With no jobs the report is the header line alone.
    EXPECT_EQ(state_lines(*app_), (std::vector<std::string>{"destination=discord items=0 running=false sheet=None"}));

    Job encoding = make_job(1, "clip.mp4", JobState::Encoding);
    // 0.427 shows as 42%, so the percentage is cut rather than rounded; the trim from 1 to 83.46 s
    // shows as 0:01.0-1:23.5.
    encoding.progress = 0.427;
    encoding.copy_number = 2;
    encoding.trim = TrimRange{1, 83.46};
    encoding.allow_low_quality = true;
    jobs().push_back(encoding);

    Job done = make_job(2, "big.mp4", JobState::Done);
    done.destination = Destination::custom(1);
    ConvertOutcome outcome;
    outcome.limit = 1'000'000;
    // One byte over the limit marks TOO-BIG; 1,000,001 bytes shows as 1.0 MB and 3.456 s as 3.46.
    outcome.bytes = 1'000'001;
    outcome.path = "/videos/big (1 MB).mp4";
    outcome.plan.width = 640;
    outcome.plan.height = 360;
    outcome.plan.fps = 29.97;
    outcome.plan.duration = 10;
    outcome.copies_made = 2;
    outcome.seconds = 3.456;
    done.outcome = outcome;
    jobs().push_back(done);

    Job smaller = done;
    smaller.id = 3;
    // With an empty file name the line starts with the space before state=. Without a limit it
    // shows limit=-, 999 bytes shows as 1 KB, and the error is quoted.
    smaller.input = "/videos/";
    smaller.destination = Destination::smaller(Codec::H264);
    smaller.outcome->limit.reset();
    smaller.outcome->bytes = 999;
    smaller.error = "It broke.";
    jobs().push_back(smaller);

    Job too_long = make_job(4, "long.mp4", JobState::Ready, small_video(600));
    too_long.destination = Destination::custom(1);
    jobs().push_back(too_long);

    const std::vector<std::string> lines = state_lines(*app_);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "destination=discord items=4 running=true sheet=None");
    EXPECT_TRUE(lines[1].starts_with("clip.mp4 state=Encoding choice=discord trim=0:01.0-1:23.5 very-low plan=\"About "))
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" progress=42% pass=2")) << lines[1];
    EXPECT_EQ(lines[2],
              "big.mp4 state=Done choice=custom:1 result=1000001 bytes (1.0 MB) limit=1000000 TOO-BIG 640 × 360 "
              "29.97 fps H.264 duration=0:10.0 passes=2 seconds=3.46 file=/videos/big (1 MB).mp4");
    EXPECT_EQ(lines[3],
              " state=Done choice=smaller:h264 result=999 bytes (1 KB) limit=- 640 × 360 29.97 fps H.264 "
              "duration=0:10.0 passes=2 seconds=3.46 file=/videos/big (1 MB).mp4 error=\"It broke.\"");
    const PlanResult verdict = *plan_of(too_long);
    ASSERT_TRUE(verdict.is_too_long());
    // A too-long job lists the plan's title, the longest part that fits as a clock time, and
    // whether very low quality would fit.
    EXPECT_EQ(lines[4], fmt::format("long.mp4 state=Ready choice=custom:1 impossible=\"{}\" max={} lowFits={}",
                                    verdict.too_long.title, clock_text(verdict.too_long.fits_seconds),
                                    verdict.too_long.low_quality_fits));
    // job_ids gives the ids in list order.
    EXPECT_EQ(job_ids(jobs()), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tamsel
