/*
 * Tests how the console side reads its arguments: which mode word is chosen, which arguments stay
 * with it, how paths are made absolute, when help is asked for, and how unknown options are
 * refused. They also check the bench length's accepted and refused forms, the bench cases offered
 * with and without an HEVC encoder, and the bench report line. Every parameterised case is read
 * against the starting folder "/", so each relative path in the expectations is that argument with
 * "/" in front of it.
 */
#include "console/entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// mode is empty when no mode word leads. mode_arguments holds everything after the mode word, and
// paths are made absolute against "/".
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<ConsoleMode> mode;
    std::vector<std::string> mode_arguments;
    std::vector<fs::path> paths;
    bool help = false;
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLineRules : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineRules, SelectTheModeAndThePaths) {
    const CommandLineCase& c = GetParam();
    const Result<CommandLine> line = read_command_line(c.arguments, "/");
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->mode, c.mode);
    EXPECT_EQ(line->mode_arguments, c.mode_arguments);
    EXPECT_EQ(line->paths, c.paths);
    EXPECT_EQ(line->help, c.help);
}

// "cd folder; tamsel clip.mp4": the copy belongs beside the clip in that
// folder, so a path is read against the folder the program started in.
TEST(CommandLinePaths, AreMadeAbsoluteAgainstTheStartingFolder) {
    // An empty argument stays empty and "-" is a path. A trailing slash is kept and ".." is not
    // folded away: the starting folder is only put in front of relative paths.
    const std::vector<std::string> arguments = {"clip.mp4", "/abs/b.mov", "../up/c.mkv", "sub/", "", "-"};
    EXPECT_EQ(read_command_line(arguments, "/home/u/videos")->paths,
              (std::vector<fs::path>{"/home/u/videos/clip.mp4", "/abs/b.mov", "/home/u/videos/../up/c.mkv",
                                     "/home/u/videos/sub/", "", "/home/u/videos/-"}));
    // Without a starting folder, the process's current folder is used.
    EXPECT_EQ(read_command_line(std::vector<std::string>{"clip.mp4"})->paths,
              std::vector<fs::path>{fs::current_path() / "clip.mp4"});
}

// Each case's name becomes its test name, so names are kept to letters and underscores. A mode
// word counts only as the first argument; everything after it goes to the mode unread, unknown
// options included. Later mode words are accepted but select nothing, and their values become
// paths. "--updated=N" is accepted without a mode. Only "-h" among single-hyphen arguments means
// help.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineRules,
    ::testing::Values(
        CommandLineCase{"nothing", {}, std::nullopt, {}, {}},
        CommandLineCase{"version", {"--version"}, ConsoleMode::Version, {}, {}},
        CommandLineCase{"version_ignores_the_rest", {"--version", "a.mp4", "--bench", "--nonsense"},
                        ConsoleMode::Version, {"a.mp4", "--bench", "--nonsense"}, {}},
        CommandLineCase{"self_test", {"--self-test"}, ConsoleMode::SelfTest, {}, {}},
        CommandLineCase{"update_test_keeps_its_arguments", {"--update-test", "--after", "--updated=12"},
                        ConsoleMode::UpdateTest, {"--after", "--updated=12"}, {}},
        CommandLineCase{"bench_with_a_length_and_more", {"--bench", "2.5", "x", "--help"}, ConsoleMode::Bench,
                        {"2.5", "x", "--help"}, {}},
        CommandLineCase{"mode_word_second_is_only_an_option", {"clip.mp4", "--version", "--bench", "3"},
                        std::nullopt, {}, {"/clip.mp4", "/3"}},
        CommandLineCase{"updated_then_a_file", {"--updated=4242", "clip.mp4"}, std::nullopt, {}, {"/clip.mp4"}},
        CommandLineCase{"hyphens_and_empty_arguments", {"-", "-v", "", "-x.mp4", "folder"}, std::nullopt, {},
                        {"/-", "/-v", "", "/-x.mp4", "/folder"}},
        // Everything after "--" is a path, a mode word and "--" itself too.
        CommandLineCase{"two_hyphens_end_the_options",
                        {"a.mp4", "--", "--nonsense", "--", "--help", "-h", "--updated=1"},
                        std::nullopt,
                        {},
                        {"/a.mp4", "/--nonsense", "/--", "/--help", "/-h", "/--updated=1"}},
        CommandLineCase{"two_hyphens_first_select_no_mode", {"--", "--version"}, std::nullopt, {}, {"/--version"}},
        CommandLineCase{"help", {"--help"}, std::nullopt, {}, {}, true},
        CommandLineCase{"short_help_after_a_file", {"clip.mp4", "-h"}, std::nullopt, {}, {"/clip.mp4"}, true},
        // Help ends the reading: what follows it is not looked at.
        CommandLineCase{"help_before_an_unknown_option", {"--help", "--nonsense"}, std::nullopt, {}, {}, true}),
    [](const ::testing::TestParamInfo<CommandLineCase>& c) { return std::string(c.param.name); });

// An argument that begins with "--" and is none of the program's is refused
// with a line that names it, wherever it stands before "--".
TEST(UnknownOptions, AreRefusedByNameWhereverTheyStandBeforeTwoHyphens) {
    // Each row gives the arguments and the exact error line expected.
    const struct {
        std::vector<std::string> arguments;
        const char* line;
    } cases[] = {
        {{"--nonsense"}, R"(unknown option "--nonsense"; tamsel --help lists the options.)"},
        {{"--fit", "discord", "x.mp4"}, R"(unknown option "--fit"; tamsel --help lists the options.)"},
        {{"clip.mp4", "--nonsense", "--help"}, R"(unknown option "--nonsense"; tamsel --help lists the options.)"},
        // A mode word only as it stands: another letter case, a longer word,
        // a value attached.
        {{"--Version"}, R"(unknown option "--Version"; tamsel --help lists the options.)"},
        {{"--versions"}, R"(unknown option "--versions"; tamsel --help lists the options.)"},
        {{"--bench=3"}, R"(unknown option "--bench=3"; tamsel --help lists the options.)"},
        {{"---x"}, R"(unknown option "---x"; tamsel --help lists the options.)"},
        {{"--updated"}, R"(unknown option "--updated"; tamsel --help lists the options.)"},
        // A name that would break the line is shown escaped.
        {{"--a\nb\x1b[2J"}, R"(unknown option "--a\nb\u{1b}[2J"; tamsel --help lists the options.)"},
    };
    // Every row must fail. The first argument is printed to tell the rows apart.
    for (const auto& c : cases) {
        const Result<CommandLine> line = read_command_line(c.arguments, "/");
        ASSERT_FALSE(line) << c.arguments.front();
        EXPECT_EQ(line.error(), c.line);
    }
}

// A missing length and anything that is not a plain number give the default of 10 s instead of an
// error: a word, empty text, a leading space, hex, or a unit suffix.
TEST(BenchLength, WordsAndMissingLengthsGiveTenSeconds) {
    for (const std::optional<std::string_view> argument :
         {std::optional<std::string_view>(), std::optional<std::string_view>("fast"),
          std::optional<std::string_view>(""), std::optional<std::string_view>(" 3"),
          std::optional<std::string_view>("0x10"), std::optional<std::string_view>("3s")}) {
        const Result<double> length = bench_length(argument);
        ASSERT_TRUE(length) << argument.value_or("(none)");
        EXPECT_EQ(*length, 10.0) << argument.value_or("(none)");
    }
}

// Plain decimals, a leading plus, a missing leading or trailing digit, and exponents are all read.
TEST(BenchLength, NumbersAreReadInTheirUsualForms) {
    const std::pair<std::string_view, double> cases[] = {
        {"2.5", 2.5}, {"3", 3.0}, {"+4", 4.0}, {".5", 0.5}, {"1e2", 100.0}, {"3600", 3600.0}, {"5.", 5.0},
    };
    for (const auto& [text, seconds] : cases) {
        const Result<double> length = bench_length(text);
        ASSERT_TRUE(length) << text;
        EXPECT_EQ(*length, seconds) << text;
    }
}

// A number outside (0, 3600] is refused, and so are negative zero, infinities, NaN and an
// overflowing 1e400. The message quotes the text exactly as given.
TEST(BenchLength, LengthsNoClipCanHaveAreRefused) {
    for (const std::string_view text : {"0", "-0", "-2", "3600.5", "1e9", "inf", "-infinity", "NaN", "1e400"}) {
        const Result<double> length = bench_length(text);
        ASSERT_FALSE(length) << text;
        EXPECT_EQ(length.error(),
                  std::string("the length must be more than 0 and at most 3600 seconds, not ") + std::string(text));
    }
}

// Without an HEVC encoder only the HEVC case is dropped; the first two cases keep their order.
TEST(BenchCases, TheHevcCaseNeedsAnHevcEncoder) {
    const std::vector<BenchCase> with_hevc = bench_cases(true);
    ASSERT_EQ(with_hevc.size(), 3u);
    EXPECT_EQ(with_hevc[0].label, "1080p H.264 (Discord Nitro)");
    EXPECT_EQ(with_hevc[0].destination, Destination::discord(DiscordTier::Nitro));
    EXPECT_EQ(with_hevc[1].label, "Discord 20 MB");
    EXPECT_EQ(with_hevc[1].destination, Destination::discord(DiscordTier::Free));
    EXPECT_EQ(with_hevc[2].label, "1080p HEVC (smaller)");
    EXPECT_EQ(with_hevc[2].destination, Destination::smaller(Codec::Hevc));

    const std::vector<BenchCase> without = bench_cases(false);
    ASSERT_EQ(without.size(), 2u);
    EXPECT_EQ(without[1].label, "Discord 20 MB");
}

// A 1080p, 30 fps, 10 s plan. The bytes are shown rounded as 19.2 MB.
ConvertOutcome outcome_of(double seconds, std::uint32_t attempts, std::uint32_t encoder_runs) {
    ConvertOutcome outcome;
    outcome.plan.width = 1920;
    outcome.plan.height = 1080;
    outcome.plan.fps = 30;
    outcome.plan.duration = 10;
    outcome.bytes = 19'234'567;
    outcome.seconds = seconds;
    outcome.copies_made = attempts;
    outcome.encoder_runs = encoder_runs;
    outcome.encoder = "x264";
    return outcome;
}

// The speed divides the requested length (not the plan's duration); the
// frames per second count the frames of every encoder pass, which the line
// tells apart from the copies the size check made.
TEST(BenchReportLine, CountsTheRequestedLengthAndEveryEncoderPass) {
    // Speed is the requested length over the time taken: 12.5 s in 5 s is 2.5× real time. Frames
    // come from the plan: 30 fps × 10 s = 300 frames a pass, so 2 passes over 5 s give 120
    // frames/s and 4 passes give 240. At zero seconds the speed prints as inf× and the frame rate
    // as 0.
    const BenchCase discord{"Discord 20 MB", Destination::discord(DiscordTier::Free)};
    const struct {
        ConvertOutcome outcome;
        double length;
        const char* line;
    } cases[] = {
        {outcome_of(5.0, 1, 2), 12.5,
         "bench: Discord 20 MB: 1920 × 1080 30 fps, 19.2 MB in 5.00 s = 2.5× real time, 1 attempt(s), 2 encoder "
         "pass(es), 120 frames/s counting every encoder pass, encoder x264"},
        {outcome_of(5.0, 2, 4), 12.5,
         "bench: Discord 20 MB: 1920 × 1080 30 fps, 19.2 MB in 5.00 s = 2.5× real time, 2 attempt(s), 4 encoder "
         "pass(es), 240 frames/s counting every encoder pass, encoder x264"},
        {outcome_of(5.0, 2, 2), 12.5,
         "bench: Discord 20 MB: 1920 × 1080 30 fps, 19.2 MB in 5.00 s = 2.5× real time, 2 attempt(s), 2 encoder "
         "pass(es), 120 frames/s counting every encoder pass, encoder x264"},
        {outcome_of(0.0, 1, 1), 10,
         "bench: Discord 20 MB: 1920 × 1080 30 fps, 19.2 MB in 0.00 s = inf× real time, 1 attempt(s), 1 encoder "
         "pass(es), 0 frames/s counting every encoder pass, encoder x264"},
    };
    for (const auto& c : cases) EXPECT_EQ(bench_report_line(discord, c.outcome, c.length), c.line);
}

}  // namespace
}  // namespace tamsel
