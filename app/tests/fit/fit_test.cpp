// `tamsel fit`'s own rules, without running a copy: what --to takes, the
// options read over the saved settings, the outcome lines in text and JSON,
// the exit code they add up to, and the progress as a terminal and a pipe
// receive it.

#include "job_states.h"
#include "fit/fit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fit/fit_report.h"
#include "test_support.h"
#include "texts.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each text either names exactly one destination or must be refused; named keys are matched
// case-sensitively, and bare sizes ignore case and allow a space before the unit, with KB and GB
// converted to MB by 1000 (500KB is 0.5, 1.5GB is 1500).
TEST(FitDestination, TakesTheKeysOfTheSettingsAndBareSizes) {
    const struct {
        const char* text;
        std::optional<Destination> destination;
    } cases[] = {
        {"discord", Destination::discord(DiscordTier::Free)},
        {"discord-basic", Destination::discord(DiscordTier::NitroBasic)},
        {"discord-nitro", Destination::discord(DiscordTier::Nitro)},
        {"email", Destination::email()},
        {"whatsapp", Destination::whatsapp()},
        {"custom:25", Destination::custom(25)},
        {"custom:2.5", Destination::custom(2.5)},
        {"smaller:h264", Destination::smaller(Codec::H264)},
        {"smaller:hevc", Destination::smaller(Codec::Hevc)},
        {"8MB", Destination::custom(8)},
        {"8mb", Destination::custom(8)},
        {"8 MB", Destination::custom(8)},
        {"500KB", Destination::custom(0.5)},
        {"100KB", Destination::custom(0.1)},
        {"1.5GB", Destination::custom(1500)},
        {"4000MB", Destination::custom(4000)},
        // What the settings' reader lets pass would hide a typing error here.
        {"email:x", std::nullopt},
        {"discord:nitro", std::nullopt},
        {"smaller", std::nullopt},
        {"smaller:h265", std::nullopt},
        {"Discord", std::nullopt},
        // The custom sizes the window takes, 1 to 4000 MB; bare sizes from 100 KB.
        {"custom:0.5", std::nullopt},
        {"custom:4001", std::nullopt},
        {"99KB", std::nullopt},
        {"4001MB", std::nullopt},
        {"5GB", std::nullopt},
        {"nanMB", std::nullopt},
        {"infMB", std::nullopt},
        {"8", std::nullopt},
        {"MB", std::nullopt},
        {"8 TB", std::nullopt},
        {"nonsense", std::nullopt},
        {"", std::nullopt},
    };
    // The text is streamed with each failure so the failing case is named.
    for (const auto& c : cases) EXPECT_EQ(read_fit_destination(c.text), c.destination) << c.text;
}

// The options as the command line's table reads them.
Result<FitSettings> read(std::vector<std::string> arguments, const Prefs& prefs = default_prefs()) {
    arguments.insert(arguments.begin(), "fit");
    Result<cli::ReadArguments> read = cli::read_arguments(cli::tamsel_command_line(), arguments);
    if (!read) return read.failure();
    std::vector<fs::path> paths(read->operands.begin(), read->operands.end());
    return read_fit_settings(read->options, paths, prefs);
}

// Without options, destination, output folder and jobs come from the preferences; given options
// override them.
TEST(FitSettingsRead, TakesTheWindowsChoicesUnlessGiven) {
    const TempDir folder;
    Prefs prefs = default_prefs();
    prefs.destination = "email";
    prefs.output_folder = folder.path();
    prefs.concurrency = 2;
    const Result<FitSettings> saved = read({"/v/a.mp4"}, prefs);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->destination, Destination::email());
    EXPECT_EQ(saved->out, folder.path());
    EXPECT_EQ(saved->jobs, 2u);
    EXPECT_EQ(saved->paths, std::vector<fs::path>{"/v/a.mp4"});
    // Every option that only a flag can turn on stays off when no argument names it.
    EXPECT_FALSE(saved->start || saved->end || saved->keep_first || saved->allow_lower_quality || saved->plan_only ||
                 saved->json || saved->quiet || saved->notify);

    // Both "--end 2:00" and "--end=2:00.5" spellings are read; 1:30 becomes 90 seconds and 2:00.5
    // becomes 120.5.
    const Result<FitSettings> given =
        read({"--to", "8MB", "--out", folder.path().native(), "--start", "1:30", "--end=2:00.5", "--keep-first",
              "--allow-lower-quality", "--plan", "--jobs", "4", "--json", "-q", "--notify", "/v/a.mp4", "/v/b.mkv"},
             prefs);
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(given->destination, Destination::custom(8));
    EXPECT_EQ(given->start, 90.0);
    EXPECT_EQ(given->end, 120.5);
    EXPECT_TRUE(given->keep_first && given->allow_lower_quality && given->plan_only && given->json && given->quiet &&
                given->notify);
    EXPECT_EQ(given->jobs, 4u);
    EXPECT_EQ(given->paths.size(), 2u);

    // A destination the settings can't name is the window's fallback.
    prefs.destination = "nonsense";
    prefs.concurrency = 7;
    const Result<FitSettings> fallback = read({"/v/a.mp4"}, prefs);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->destination, Destination::discord(DiscordTier::Free));
    // Here a saved concurrency of 7 gives a single job.
    EXPECT_EQ(fallback->jobs, 1u);
}

// Each refusal is one line; the ones about the options' values end by pointing at tamsel fit
// --help, while the two about an unusable --out folder give the system's reason or say it is no
// folder.
TEST(FitSettingsRead, RefusesWhatItCannotDoInOneLine) {
    const TempDir folder;
    testing::write_file(folder / "file", "x");
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"--to", "nonsense", "a.mp4"},
         R"("nonsense" is no destination: give discord, discord-basic, discord-nitro, email, whatsapp, custom:MB (1 )"
         R"(to 4000), smaller:h264, smaller:hevc, or a size from 100KB to 4000MB such as 8MB; tamsel fit --help )"
         R"(lists the options.)"},
        {{"--start", "1:75", "a.mp4"},
         R"("1:75" is no time for --start: give seconds, M:SS or H:MM:SS; tamsel fit --help lists the options.)"},
        {{"--end", "-3", "a.mp4"},
         R"("-3" is no time for --end: give seconds, M:SS or H:MM:SS; tamsel fit --help lists the options.)"},
        {{"--start", "5", "--end", "4", "a.mp4"},
         "--start (0:05.0) must come before --end (0:04.0); tamsel fit --help lists the options."},
        {{"--start", "5", "--end", "5.2", "a.mp4"},
         "the part to keep, 0:05.0 to 0:05.2, is shorter than half a second; tamsel fit --help lists the options."},
        {{"--jobs", "0", "a.mp4"}, R"(--jobs takes a whole number from 1 to 16, not "0"; tamsel fit --help lists the options.)"},
        {{"--jobs", "17", "a.mp4"}, R"(--jobs takes a whole number from 1 to 16, not "17"; tamsel fit --help lists the options.)"},
        {{"--jobs", "+2", "a.mp4"}, R"(--jobs takes a whole number from 1 to 16, not "+2"; tamsel fit --help lists the options.)"},
        {{"--out", (folder / "missing").native(), "a.mp4"},
         fmt::format(R"(the folder "{}" can’t be used: No such file or directory.)", (folder / "missing").native())},
        {{"--out", (folder / "file").native(), "a.mp4"}, fmt::format(R"("{}" isn’t a folder.)", (folder / "file").native())},
        {{"--out", "", "a.mp4"}, "--out needs a folder; tamsel fit --help lists the options."},
        {{"--to", "email"}, "no file given; tamsel fit --help lists the options."},
        {{"--version", "a.mp4"}, R"(unknown option "--version"; tamsel fit --help lists the options.)"},
    };
    // ASSERT_FALSE stops at the first case that is accepted, and the expected line is printed with
    // it.
    for (const auto& c : cases) {
        const Result<FitSettings> settings = read(c.arguments);
        ASSERT_FALSE(settings) << c.line;
        EXPECT_EQ(settings.error(), c.line);
    }
}

// A finished copy with every field that a done outcome can carry, fits_up_to excepted; the JSON,
// text and exit code tests share it.
FitOutcome made_copy() {
    FitOutcome o;
    o.file = "/videos/clip.mp4";
    o.kind = FitState::Done;
    o.copy = "/videos/clip (Discord).mp4";
    o.bytes = 9'200'000;
    o.limit_bytes = 20'000'000;
    o.seconds = 65.5;
    o.width = 1280;
    o.height = 720;
    o.fps = 29.97;
    o.codec = Codec::H264;
    o.copies_made = 1;
    o.message = "under the 20 MB for Discord · was 154 MB";
    return o;
}

// A too-long verdict with no copy, so its copy, size, picture and codec fields stay unset;
// fits_up_to of 342 seconds is the 5:42 its message names.
FitOutcome too_long() {
    FitOutcome o;
    o.file = "/videos/long.mp4";
    o.kind = FitState::TooLong;
    o.limit_bytes = 20'000'000;
    o.seconds = 600;
    o.title = "Too long for 20 MB";
    o.message = "At the lowest quality that still looks okay, 5:42 of it fits in 20 MB.";
    o.fits_up_to = 342;
    return o;
}

// Every line is one object with every key, in the issue's order; what an
// outcome has no value for is null.
TEST(FitJsonLine, WritesEveryKeyOnOneLine) {
    // The order fit_json_line must write the keys in.
    const std::vector<std::string> keys = {"file",   "state", "copy",  "bytes",       "limit_bytes", "seconds", "width",
                                           "height", "fps",   "codec", "copies_made", "message",     "fits_up_to"};
    const std::string made = fit_json_line(made_copy());
    EXPECT_EQ(made.find('\n'), std::string::npos);
    // ordered_json keeps the keys in the order they were written, so that order can be compared;
    // plain json, used below, would sort them.
    const nlohmann::ordered_json done = nlohmann::ordered_json::parse(made);
    std::vector<std::string> order;
    for (const auto& [key, value] : done.items()) order.push_back(key);
    EXPECT_EQ(order, keys);
    EXPECT_EQ(done["file"], "/videos/clip.mp4");
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["copy"], "/videos/clip (Discord).mp4");
    EXPECT_EQ(done["bytes"], 9'200'000);
    EXPECT_EQ(done["limit_bytes"], 20'000'000);
    EXPECT_EQ(done["seconds"], 65.5);
    EXPECT_EQ(done["width"], 1280);
    EXPECT_EQ(done["height"], 720);
    EXPECT_EQ(done["fps"], 29.97);
    EXPECT_EQ(done["codec"], "h264");
    EXPECT_EQ(done["copies_made"], 1);
    EXPECT_EQ(done["message"], "under the 20 MB for Discord · was 154 MB");
    EXPECT_TRUE(done["fits_up_to"].is_null());

    // Plain json is enough here because these checks look keys up by name.
    const nlohmann::json verdict = nlohmann::json::parse(fit_json_line(too_long()));
    EXPECT_EQ(verdict["state"], "too_long");
    EXPECT_EQ(verdict["fits_up_to"], 342);
    EXPECT_EQ(verdict["copies_made"], 0);
    for (const char* key : {"copy", "bytes", "width", "height", "fps", "codec"}) EXPECT_TRUE(verdict[key].is_null()) << key;

    // A name that isn't UTF-8, or holds a line feed, still makes one line of valid JSON.
    FitOutcome odd = failed_outcome(fs::path("/videos/a\xff\nb.mp4"), "This file can’t be read as a video.", std::nullopt);
    const std::string line = fit_json_line(odd);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const nlohmann::json failed = nlohmann::json::parse(line);
    // The invalid byte comes back as the replacement character, and the line feed is escaped
    // inside the JSON string, so the line itself holds none.
    EXPECT_EQ(failed["file"], "/videos/a\xEF\xBF\xBD\nb.mp4");
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_TRUE(failed["limit_bytes"].is_null());
}

// A done line is the file, the copy, its size in decimal MB (9'200'000 bytes is 9.2 MB) and the
// message; a too-long line joins title and message with a full stop, and a planned line does the
// same with summary and message.
TEST(FitTextLine, SaysEachOutcomeOnOneLine) {
    FitOutcome planned;
    planned.file = "/videos/clip.mp4";
    planned.kind = FitState::Planned;
    planned.summary = "About 19.2 MB · 1280 × 720 · 30 fps · H.264";
    planned.message = "Keeps 0:12–0:47 (0:34).";
    // A name holding ESC and BEL, which would otherwise reach the terminal as a command to set the
    // window title.
    FitOutcome escape = failed_outcome("/videos/\x1b]0;x\a.mp4", "This file can’t be read as a video.", std::nullopt);
    const std::pair<FitOutcome, std::string> cases[] = {
        {made_copy(), "/videos/clip.mp4: /videos/clip (Discord).mp4 · 9.2 MB · under the 20 MB for Discord · was 154 MB"},
        {too_long(),
         "/videos/long.mp4: Too long for 20 MB. At the lowest quality that still looks okay, 5:42 of it fits in 20 MB."},
        {planned, "/videos/clip.mp4: About 19.2 MB · 1280 × 720 · 30 fps · H.264. Keeps 0:12–0:47 (0:34)."},
        // A name can't reach the terminal as a command.
        {escape, "/videos/\\u{1b}]0;x\\u{7}.mp4: This file can’t be read as a video."},
    };
    for (const auto& [outcome, line] : cases) EXPECT_EQ(fit_text_line(outcome), line);
}

// Any failed outcome makes 1 even beside a too-long one; otherwise any too-long one makes 3;
// skipped, done and none at all make 0.
TEST(FitExitCode, FailureBeforeTooLongBeforeSuccess) {
    FitOutcome failed = failed_outcome("/v/x.txt", "x", std::nullopt);
    FitOutcome skipped = made_copy();
    skipped.kind = FitState::Skipped;
    const std::pair<std::vector<FitOutcome>, int> cases[] = {
        {{}, 0},
        {{made_copy(), skipped}, 0},
        {{made_copy(), too_long()}, 3},
        {{too_long(), failed, made_copy()}, 1},
        {{failed}, 1},
    };
    // The count of outcomes is printed to tell the failing case apart.
    for (const auto& [outcomes, code] : cases) EXPECT_EQ(fit_exit_code(outcomes), code) << outcomes.size();
}

// Builds a job with id 1 for /videos/clip.mp4 in the given state through testing::set_state, with
// the given progress as a fraction from 0 to 1.
Job job_in(JobState state, double progress = 0) {
    Job job;
    job.id = 1;
    job.input = "/videos/clip.mp4";
    testing::set_state(job, state);
    job.progress = progress;
    return job;
}

// Half done after 100 seconds leaves about 100 more, shown as about 2 minutes; at 3 % after 5
// seconds no time is shown; 0.999 shows 99 because the percent is cut down, and copy_number 2 is
// pass 2.
TEST(FitProgress, TellsEachJobUnderWay) {
    const auto now = std::chrono::steady_clock::now();
    Job encoding = job_in(JobState::Encoding, 0.5);
    encoding.copy_started = now - std::chrono::seconds(100);
    Job early = job_in(JobState::Encoding, 0.03);
    early.copy_started = now - std::chrono::seconds(5);
    Job again = job_in(JobState::Encoding, 0.999);
    again.copy_number = 2;
    Job measuring = job_in(JobState::Reading);
    measuring.measured = 0.25;
    const std::pair<Job, std::optional<std::string>> cases[] = {
        {encoding, "clip.mp4 · 50 % · pass 1 · About 2 minutes left"},
        // Too little is made to tell the time left; a percent is never rounded up.
        {early, "clip.mp4 · 3 % · pass 1"},
        {again, "clip.mp4 · 99 % · pass 2"},
        {job_in(JobState::Reading), "clip.mp4 · reading"},
        {measuring, "clip.mp4 · measuring its length · 25 %"},
        {job_in(JobState::Waiting), "clip.mp4 · waiting"},
        {job_in(JobState::Ready), std::nullopt},
        {job_in(JobState::Done), std::nullopt},
    };
    for (const auto& [job, text] : cases) EXPECT_EQ(progress_text(job, now), text) << job_state_name(job.state());
}

// Columns are counted one per character, as the last cases show: a line of exactly 15 stays whole,
// at 14 it keeps 13 and ends in one ellipsis, five columns keep four CJK characters and the
// ellipsis, and zero gives nothing.
TEST(FitProgress, CutsALineToTheTerminalsWidth) {
    EXPECT_EQ(cut_to_columns("clip.mp4 · 50 %", 20), "clip.mp4 · 50 %");
    EXPECT_EQ(cut_to_columns("clip.mp4 · 50 %", 15), "clip.mp4 · 50 %");
    EXPECT_EQ(cut_to_columns("clip.mp4 · 50 %", 14), "clip.mp4 · 50…");
    EXPECT_EQ(cut_to_columns("日本語の名前.mp4", 5), "日本語の…");
    EXPECT_EQ(cut_to_columns("abc", 0), "");
}

// What a display writes, read from the other end of a pipe.
class PipeEnds {
public:
    // Non-blocking, so take returns once the pipe is drained instead of waiting for more; a failed
    // pipe2 aborts because a constructor can't use the test's assertions.
    PipeEnds() {
        if (::pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    }
    ~PipeEnds() {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    int write_end() const { return ends_[1]; }
    // Reads until read returns 0 or fails, as it does with EAGAIN on the empty non-blocking pipe,
    // and returns everything written since the previous take.
    std::string take() {
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(ends_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
        return text;
    }

private:
    int ends_[2] = {-1, -1};
};

// On a terminal each redraw first moves the cursor up one line for each line drawn before (ESC
// [1A) and erases to the end of the screen (ESC [J), then writes the new lines.
TEST(FitProgressDisplay, OnATerminalDrawsItsLinesAgainInPlace) {
    PipeEnds pipe;
    ProgressDisplay display(pipe.write_end(), ProgressDisplay::Mode::Terminal);
    const auto start = std::chrono::steady_clock::now();
    std::vector<Job> jobs = {job_in(JobState::Reading)};
    display.show(jobs, start);
    EXPECT_EQ(pipe.take(), "clip.mp4 · reading\n");
    // Nothing new, nothing written.
    display.show(jobs, start + std::chrono::seconds(1));
    EXPECT_EQ(pipe.take(), "");
    testing::replace_job(jobs[0], job_in(JobState::Encoding, 0.1));
    display.show(jobs, start + std::chrono::seconds(2));
    EXPECT_EQ(pipe.take(), "\033[1A\033[Jclip.mp4 · 10 % · pass 1\n");
    // More often than ten times a second, a change in the numbers waits.
    jobs[0].progress = 0.11;
    // 50 ms after the previous draw the change waits, and next_due reports when it may be drawn;
    // 150 ms after that draw it is written.
    display.show(jobs, start + std::chrono::milliseconds(2050));
    EXPECT_EQ(pipe.take(), "");
    ASSERT_TRUE(display.next_due(start + std::chrono::milliseconds(2050)));
    display.show(jobs, start + std::chrono::milliseconds(2150));
    EXPECT_EQ(pipe.take(), "\033[1A\033[Jclip.mp4 · 11 % · pass 1\n");
    // The lines give way to an outcome's line, and come back after it.
    display.clear();
    EXPECT_EQ(pipe.take(), "\033[1A\033[J");
    display.clear();
    EXPECT_EQ(pipe.take(), "");
    EXPECT_FALSE(display.next_due(start));
    display.show(jobs, start + std::chrono::milliseconds(2200));
    EXPECT_EQ(pipe.take(), "clip.mp4 · 11 % · pass 1\n");
}

// In plain mode a reading job writes nothing and leaves nothing due; an encoding job is written at
// once and then only when kPlainInterval has passed since that line.
TEST(FitProgressDisplay, ElsewhereWritesPlainLinesEveryFewSeconds) {
    PipeEnds pipe;
    ProgressDisplay display(pipe.write_end(), ProgressDisplay::Mode::Plain);
    const auto start = std::chrono::steady_clock::now();
    std::vector<Job> jobs = {job_in(JobState::Reading)};
    display.show(jobs, start);
    EXPECT_EQ(pipe.take(), "");
    EXPECT_FALSE(display.next_due(start));
    testing::replace_job(jobs[0], job_in(JobState::Encoding, 0));
    display.show(jobs, start);
    EXPECT_EQ(pipe.take(), "clip.mp4 · 0 % · pass 1\n");
    EXPECT_EQ(display.next_due(start), start + ProgressDisplay::kPlainInterval);
    jobs[0].progress = 0.5;
    display.show(jobs, start + std::chrono::seconds(1));
    EXPECT_EQ(pipe.take(), "");
    display.show(jobs, start + ProgressDisplay::kPlainInterval);
    EXPECT_EQ(pipe.take(), "clip.mp4 · 50 % · pass 1\n");
    // Once no job is under way, nothing is written or due, and clear has no lines to take back,
    // since plain lines are never erased.
    testing::set_state(jobs[0], JobState::Done);
    display.show(jobs, start + 2 * ProgressDisplay::kPlainInterval);
    EXPECT_EQ(pipe.take(), "");
    EXPECT_FALSE(display.next_due(start));
    display.clear();  // nothing to take away
    EXPECT_EQ(pipe.take(), "");
}

// Quiet mode writes nothing at all; mode_for picks Quiet when its second argument is true and
// Plain for a pipe, which is no terminal.
TEST(FitProgressDisplay, QuietWritesNothing) {
    PipeEnds pipe;
    ProgressDisplay display(pipe.write_end(), ProgressDisplay::Mode::Quiet);
    const std::vector<Job> jobs = {job_in(JobState::Encoding, 0.5)};
    display.show(jobs, std::chrono::steady_clock::now());
    display.clear();
    EXPECT_EQ(pipe.take(), "");
    EXPECT_EQ(ProgressDisplay::mode_for(pipe.write_end(), true), ProgressDisplay::Mode::Quiet);
    EXPECT_EQ(ProgressDisplay::mode_for(pipe.write_end(), false), ProgressDisplay::Mode::Plain);
}

}  // namespace
}  // namespace tamsel
