// The command-line table and what is written from it, on Tamsel's own table
// and on a table with a subcommand of its own options: the reader, --help,
// the manual page through man and groff, the completion in a real bash.

#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "cli/bash_completion.h"
#include "cli/man_page.h"
#include "cli/usage.h"
#include "command.h"
#include "completion_driver.h"
#include "test_support.h"

namespace tamsel::cli {
namespace {

namespace fs = std::filesystem;
using tamsel::testing::TempDir;

// A program with a subcommand, "tamsel fit", whose options take values (their
// roles are borrowed: only how they are read and written matters here).
constexpr std::array<std::string_view, 2> kDestinations = {"discord", "email"};
// The four options cover a flag with a short name, the end-of-options marker, and an option whose
// value is the next word and comes from a fixed list. Every reader and writer below therefore
// meets each form; the list in value_words is what the completion offers after --to, as the bash
// test checks with "discord" and "email".
constexpr std::array<OptionSpec, 4> kFitOptions = {{
    {.name = "--help", .short_name = "-h", .role = OptionRole::Help, .help = "print this help and exit"},
    {.name = "--", .role = OptionRole::EndOfOptions, .help = "end the options"},
    {.name = "--to",
     .role = OptionRole::Updated,
     .form = ValueForm::Next,
     .value = "DEST",
     .help = "where the copy goes",
     .value_words = kDestinations},
    {.name = "--quiet", .short_name = "-q", .role = OptionRole::Version, .help = "say nothing"},
}};
constexpr std::array<ExitCodeSpec, 1> kFitExitCodes = {{{"3", "a copy failed"}}};
// The single "fit" entry is matched only as the first argument; its summary, operands and
// description are what the help and the manual page later show.
constexpr std::array<CommandSpec, 1> kSubcommands = {{{
    .word = "fit",
    .summary = "make copies in the terminal",
    .operands = "FILE...",
    .description = "Makes copies without a window.",
    .options = kFitOptions,
    .exit_codes = kFitExitCodes,
}}};
// Copies Tamsel's own table and swaps in the subcommand list, so the program keeps its own
// options, console modes and exit codes and gains "fit"; the lambda runs once, at static
// initialisation.
const ProgramSpec kWithFit = [] {
    ProgramSpec program = tamsel_command_line();
    program.subcommands = kSubcommands;
    return program;
}();

// One expected reading of an argument list: each option pairs the word as typed with the value the
// reader took from it, so "--to=email" gives "email" and a flag gives "".
struct ReadCase {
    std::vector<std::string> arguments;
    std::string_view command;  // the subcommand's word, empty for the program's
    std::vector<std::pair<std::string, std::string>> options;  // (argument, value)
    std::vector<std::string> operands;
};

TEST(ReadArguments, ASubcommandReadsItsOwnOptions) {
    // "-x.mp4" is not a known short name and is read as an operand, while "--to" after "--" is an
    // operand too; options are still read after a first operand, as the refusal test shows.
    const ReadCase cases[] = {
        {{"fit", "--to", "discord", "a.mp4"}, "fit", {{"--to", "discord"}}, {"a.mp4"}},
        {{"fit", "--to=email", "-q", "a.mp4", "-x.mp4"}, "fit", {{"--to=email", "email"}, {"-q", ""}}, {"a.mp4", "-x.mp4"}},
        {{"fit", "--", "--to", "b.mp4"}, "fit", {{"--", ""}}, {"--to", "b.mp4"}},
        // Only the first word names a command; later a word is a file.
        {{"a.mp4", "fit"}, "", {}, {"a.mp4", "fit"}},
        {{"--", "fit"}, "", {{"--", ""}}, {"fit"}},
    };
    // Even with no subcommand, the test expects command to point to an entry whose word is empty,
    // so the dereference holds for every case.
    for (const ReadCase& c : cases) {
        const Result<ReadArguments> read = read_arguments(kWithFit, c.arguments);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->command->word, c.command) << c.arguments.front();
        std::vector<std::pair<std::string, std::string>> options;
        for (const GivenOption& option : read->options) options.emplace_back(option.argument, option.value);
        EXPECT_EQ(options, c.options) << c.arguments.front();
        EXPECT_EQ(read->operands, c.operands) << c.arguments.front();
        // None of these lists names a console mode, so mode stays null whether or not a subcommand
        // was read.
        EXPECT_EQ(read->mode, nullptr);
    }
}

TEST(ReadArguments, ASubcommandRefusesWhatIsNotItsOwn) {
    // Each message names "tamsel fit" in its pointer to --help, sending the user to the
    // subcommand's own option list rather than the program's.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        // The program's console modes are not the subcommand's.
        {{"fit", "--version"}, R"(unknown option "--version"; tamsel fit --help lists the options.)"},
        {{"fit", "a.mp4", "--to"}, R"(the option "--to" needs a value (DEST); tamsel fit --help lists the options.)"},
        {{"fit", "--to-x"}, R"(unknown option "--to-x"; tamsel fit --help lists the options.)"},
    };
    // ASSERT_FALSE ends the test on an unexpected success, so error() is only read from a failed
    // result.
    for (const auto& [arguments, line] : cases) {
        const Result<ReadArguments> read = read_arguments(kWithFit, arguments);
        ASSERT_FALSE(read) << arguments.back();
        EXPECT_EQ(read.error(), line);
    }
}

// Splits on line feeds without keeping them, and a trailing one adds no empty last line: "a\nb\n"
// gives {"a", "b"}, while "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        // When no line feed remains, find returns npos and min clamps it to the text's size, so a
        // last line with no line feed is still taken whole.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Each option, console mode and exit code of the table is in the help, each
// line fits a terminal of 80 columns, and the text ends with a line feed.
TEST(UsageText, ListsTheWholeTableInLinesOfEightyColumns) {
    // Checks both tables, and within each the program's command and every subcommand, so the help
    // of "fit" is held to the same width, layout and completeness as the program's.
    for (const ProgramSpec* program : {&tamsel_command_line(), &kWithFit}) {
        std::vector<const CommandSpec*> commands = {&program->command};
        for (const CommandSpec& subcommand : program->subcommands) commands.push_back(&subcommand);
        for (const CommandSpec* command : commands) {
            const std::string text = usage_text(*program, *command);
            ASSERT_TRUE(text.ends_with('\n'));
            for (const std::string& line : lines_of(text)) {
                EXPECT_LE(text_columns(line), kUsageColumns) << line;
                EXPECT_FALSE(line.ends_with(' ')) << line;
            }
            EXPECT_TRUE(text.starts_with("Usage: " + command_name(*program, *command) + " [OPTION]... " +
                                         std::string(command->operands) + "\n"))
                << text;
            for (const OptionSpec& option : command->options) {
                // Headings sit two columns in and are followed by at least two spaces, the gap
                // before the help text; exit codes are checked the same way.
                EXPECT_NE(text.find("\n  " + option_heading(option) + "  "), std::string::npos) << option.name;
            }
            for (const ExitCodeSpec& exit_code : command->exit_codes) {
                EXPECT_NE(text.find("\n  " + std::string(exit_code.code) + "  "), std::string::npos) << exit_code.code;
            }
        }
    }
    // The program's help names its commands and how to call them.
    const std::string text = usage_text(kWithFit, kWithFit.command);
    // The program's help adds each subcommand as an "or:" synopsis line and lists it with its
    // summary starting 27 columns in, the same column as the option help ("  --bench [SECONDS]" is
    // 19 columns, then 8 spaces).
    EXPECT_NE(text.find("\n   or: tamsel fit [OPTION]... FILE...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  fit                      make copies in the terminal\n"), std::string::npos) << text;
}

// Pins exact lines of Tamsel's own help; exit code texts start nine columns in ("  2" then six
// spaces), not at the options' 27.
TEST(UsageText, ReadsTheWayTamselsHelpReads) {
    const std::string text = usage_text(tamsel_command_line(), tamsel_command_line().command);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Usage: tamsel [OPTION]... [FILE|FOLDER]...");
    EXPECT_EQ(lines[1], "   or: tamsel MODE [ARGUMENT]...");
    EXPECT_NE(text.find("\nOptions:\n  -h, --help               print this help and exit\n"), std::string::npos);
    EXPECT_NE(text.find("\n  --bench [SECONDS]        time the copies"), std::string::npos);
    EXPECT_NE(text.find("\nExit status:\n  0      "), std::string::npos);
    EXPECT_NE(text.find("\n  2      the command line was wrong: an unknown option\n"), std::string::npos);
}

// A dot or apostrophe starting a line is guarded with \& because roff reads either as a request,
// while a dot mid-line stays. Hyphens become \-, a backslash becomes \e, and a non-ASCII character
// becomes \[u…] by its code point. A control byte becomes a space, and a byte that is not valid
// UTF-8 becomes U+FFFD.
TEST(RoffText, EscapesWhatRoffWouldReadAsItsOwn) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"--bench", "\\-\\-bench"},
        {"a\\b", "a\\eb"},
        {".TH x", "\\&.TH x"},
        {"'x", "\\&'x"},
        {"one\n.two", "one\n\\&.two"},
        {"a.b", "a.b"},
        {"couldn’t", "couldn\\[u2019]t"},
        {"\xF0\x9F\x8E\xAC", "\\[u1F3AC]"},
        {"a\x01z", "a z"},
        {"a\xFFz", "a\\[uFFFD]z"},
    };
    for (const auto& [text, roff] : cases) EXPECT_EQ(roff_text(text), roff) << text;
}

// `man --warnings` and `groff -ww` read the page and say nothing; the page
// holds `expected`.
void expect_page_reads_cleanly(const fs::path& page, const std::vector<std::string>& expected) {
    // MANWIDTH=80 fixes the line length so the expected layouts hold, C.UTF-8 lets man print the
    // \[u…] characters, and --warnings sends roff's warnings to standard error, which must stay
    // empty.
    const testing::CommandResult man =
        testing::run_command_with_errors({"env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "man", "--warnings", "-l", page.native()});
    EXPECT_EQ(man.exit_code, 0) << man.errors;
    EXPECT_EQ(man.errors, "");
    for (const std::string& text : expected) EXPECT_NE(man.output.find(text), std::string::npos) << text << "\n" << man.output;
    // -ww turns on every groff warning and -z throws the formatted output away, so only
    // diagnostics could reach standard error.
    const testing::CommandResult groff =
        testing::run_command_with_errors({"groff", "-ww", "-z", "-man", "-Tutf8", page.native()});
    EXPECT_EQ(groff.exit_code, 0) << groff.errors;
    EXPECT_EQ(groff.errors, "");
}

TEST(ManPage, WithASubcommandReadsCleanlyAndShowsIt) {
    const TempDir folder;
    const fs::path page = folder / "tamsel.1";
    // The version and date are passed in, and the footer is expected to show exactly these, so
    // man_page takes them from its arguments.
    testing::write_file(page, man_page(kWithFit, "9.9.9", "2030-01-02"));
    expect_page_reads_cleanly(page, {
                                        "       tamsel fit [OPTION]... FILE...\n",
                                        "COMMANDS\n   tamsel fit\n       Makes copies without a window.\n",
                                        "       --to DEST\n              where the copy goes\n",
                                        "Tamsel 9.9.9                      2030-01-02",
                                    });
}

TEST(BashCompletion, RefusesWordsTheScriptCouldNotHold) {
    constexpr std::array<std::string_view, 1> kFine = {"mp4"};
    constexpr std::array<std::string_view, 2> kQuoted = {"mp4", "m'v"};
    EXPECT_TRUE(bash_completion(tamsel_command_line(), kFine));
    // A word with an apostrophe is refused with a message naming it, so no script is produced that
    // would hold it as it stands.
    const Result<std::string> refused = bash_completion(tamsel_command_line(), kQuoted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), R"("m'v" can’t stand in the completion as it is.)");
}

TEST(BashCompletion, CompletesASubcommandsOptionsAndValues) {
    const TempDir folder;
    constexpr std::array<std::string_view, 1> kMp4 = {"mp4"};
    const Result<std::string> script = bash_completion(kWithFit, kMp4);
    ASSERT_TRUE(script) << script.error();
    testing::write_file(folder / "completion", *script);
    // a.mp4 and fitness.mp4 let "fi" as the first word be offered both as the command and as a
    // file, and later only as the file.
    fs::create_directory(folder / "videos");
    testing::write_file(folder / "videos" / "a.mp4", "");
    testing::write_file(folder / "videos" / "fitness.mp4", "");
    const struct {
        std::vector<std::string> words;
        std::set<std::string> offered;
    } cases[] = {
        {{"tamsel", "fi"}, {"fit", "fitness.mp4"}},
        {{"tamsel", "fit", "--"}, {"--help", "--", "--to", "--quiet"}},
        {{"tamsel", "fit", "-"}, {"-h", "--help", "--", "--to", "-q", "--quiet"}},
        {{"tamsel", "fit", "--to", ""}, {"discord", "email"}},
        {{"tamsel", "fit", "--to", "discord", "a"}, {"a.mp4"}},
        {{"tamsel", "fit", "--", "--t"}, {}},
        // A later "fit" is a file's name.
        {{"tamsel", "a.mp4", "fi"}, {"fitness.mp4"}},
    };
    for (const auto& c : cases) {
        // Each case sources the script in a real bash, with the videos folder as the working
        // folder, and compares the offers as a set, so their order does not matter.
        const std::vector<std::string> offered = completions(folder / "completion", folder / "videos", c.words);
        EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), c.offered) << c.words.back();
    }
}

}  // namespace
}  // namespace tamsel::cli
