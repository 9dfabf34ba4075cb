// What the build made from the command-line table, as a user's system reads
// it: the manual page tamsel.1 through man and groff, the completion script
// sourced by a real bash, in a folder of videos of every kind the program
// reads.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "cli/command_line.h"
#include "command.h"
#include "completion_driver.h"
#include "folders.h"
#include "test_support.h"

namespace tamsel::cli {
namespace {

namespace fs = std::filesystem;
using tamsel::testing::TempDir;
using tamsel::testing::write_file;

TEST(BuiltManPage, ReadsWithoutWarningsAndListsTheWholeTable) {
    const fs::path page = TAMSEL_MAN_PAGE;
    const testing::CommandResult man =
        testing::run_command_with_errors({"env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "man", "--warnings", "-l", page.native()});
    ASSERT_EQ(man.exit_code, 0) << man.errors;
    EXPECT_EQ(man.errors, "");
    EXPECT_TRUE(man.output.starts_with("TAMSEL(1)                        User Commands                       TAMSEL(1)\n"))
        << man.output;
    for (const std::string_view text :
         {"NAME\n       tamsel - make any video small enough to send\n",
          "SYNOPSIS\n       tamsel [OPTION]... [FILE|FOLDER]...\n       tamsel MODE [ARGUMENT]...\n",
          "OPTIONS\n       -h, --help\n              print this help and exit\n", "CONSOLE MODES\n",
          "       --bench [SECONDS]\n", "EXIT STATUS\n", "Tamsel 1.0.0                      2026-11-17"}) {
        EXPECT_NE(man.output.find(text), std::string::npos) << text << "\n" << man.output;
    }
    for (const OptionSpec& option : tamsel_command_line().command.options) {
        EXPECT_NE(man.output.find("\n       " + option_heading(option)), std::string::npos) << option.name;
    }
    for (const ExitCodeSpec& exit_code : tamsel_command_line().command.exit_codes) {
        EXPECT_NE(man.output.find("\n       " + std::string(exit_code.code) + " "), std::string::npos) << exit_code.code;
    }
    // The commands, each with its options and its exit codes, under COMMANDS.
    const std::size_t commands = man.output.find("\nCOMMANDS\n");
    ASSERT_NE(commands, std::string::npos) << man.output;
    for (const CommandSpec& command : tamsel_command_line().subcommands) {
        const std::string name = command_name(tamsel_command_line(), command);
        EXPECT_NE(man.output.find(fmt::format("\n       {} [OPTION]... {}\n", name, command.operands)), std::string::npos)
            << name;
        const std::size_t at = man.output.find("\n   " + name + "\n", commands);
        ASSERT_NE(at, std::string::npos) << name;
        for (const OptionSpec& option : command.options) {
            EXPECT_NE(man.output.find("\n       " + option_heading(option), at), std::string::npos) << option.name;
        }
        for (const ExitCodeSpec& exit_code : command.exit_codes) {
            EXPECT_NE(man.output.find("\n       " + std::string(exit_code.code) + " ", at), std::string::npos)
                << exit_code.code;
        }
    }
    const testing::CommandResult groff =
        testing::run_command_with_errors({"groff", "-ww", "-z", "-man", "-Tutf8", page.native()});
    EXPECT_EQ(groff.exit_code, 0) << groff.errors;
    EXPECT_EQ(groff.errors, "");
}

class BuiltCompletion : public ::testing::Test {
protected:
    BuiltCompletion() {
        for (const char* name : {"clip.mp4", "CLIP2.MKV", "notes.txt", "no-extension", "my video.mov", "-x.mp4",
                                 "archive.mp4.zip", "sub/inner.webm", "sub/inner.txt", "folder.mp4/inside.avi"}) {
            fs::create_directories((folder_ / name).parent_path());
            write_file(folder_ / name, "");
        }
    }

    std::set<std::string> offered(const std::vector<std::string>& words) const {
        const std::vector<std::string> list = completions(TAMSEL_BASH_COMPLETION, folder_.path(), words);
        return {list.begin(), list.end()};
    }

    TempDir folder_;
};

TEST_F(BuiltCompletion, CompletesOptionsAndConsoleModesAsTheReaderReadsThem) {
    const struct {
        std::vector<std::string> words;
        std::set<std::string> offered;
    } cases[] = {
        {{"tamsel", "--he"}, {"--help"}},
        {{"tamsel", "--"}, {"--", "--help", "--version", "--self-test", "--bench", "--update-test"}},
        // A single hyphen may begin a file's name.
        {{"tamsel", "-"}, {"-h", "--help", "--", "--version", "--self-test", "--bench", "--update-test", "-x.mp4"}},
        // Console modes count only as the first word.
        {{"tamsel", "clip.mp4", "--"}, {"--help", "--"}},
        {{"tamsel", "clip.mp4", "--ver"}, {}},
        // A console mode reads the words after it.
        {{"tamsel", "--bench", ""}, {}},
        {{"tamsel", "--version", "c"}, {}},
        {{"tamsel", "--update-test", "--a"}, {"--after"}},
        // After "--" every word is a file or folder.
        {{"tamsel", "--", "-"}, {"-x.mp4"}},
        {{"tamsel", "--", "--h"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(offered(c.words), c.offered) << c.words[1] << " … " << c.words.back();
}

TEST_F(BuiltCompletion, CompletesFoldersAndVideoFilesInAnyLetterCase) {
    const struct {
        std::vector<std::string> words;
        std::set<std::string> offered;
    } cases[] = {
        // The first word may also be a command.
        {{"tamsel", ""}, {"clip.mp4", "CLIP2.MKV", "my video.mov", "-x.mp4", "sub", "folder.mp4", "fit"}},
        {{"tamsel", "c"}, {"clip.mp4"}},
        {{"tamsel", "C"}, {"CLIP2.MKV"}},
        {{"tamsel", "sub/"}, {"sub/inner.webm"}},
        {{"tamsel", "folder.mp4/"}, {"folder.mp4/inside.avi"}},
        // The word as typed, with its quoting.
        {{"tamsel", "my\\ v"}, {"my video.mov"}},
        {{"tamsel", "'my v"}, {"my video.mov"}},
        {{"tamsel", "clip.mp4", "--", ""}, {"clip.mp4", "CLIP2.MKV", "my video.mov", "-x.mp4", "sub", "folder.mp4"}},
    };
    for (const auto& c : cases) EXPECT_EQ(offered(c.words), c.offered) << c.words.back();
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Every kind the program reads, its extension in lower and in upper case.
TEST_F(BuiltCompletion, OffersEveryKindOfVideoTheProgramReads) {
    const TempDir kinds;
    std::set<std::string> expected;
    for (const VideoFileKind& kind : video_file_kinds()) {
        for (const std::string& name :
             {"v." + std::string(kind.extension), "V." + upper(kind.extension)}) {
            write_file(kinds / name, "");
            expected.insert(name);
        }
    }
    write_file(kinds / "v.txt", "");
    write_file(kinds / "v.mp4.part", "");
    const std::vector<std::string> list = completions(TAMSEL_BASH_COMPLETION, kinds.path(), {"tamsel", "fit", ""});
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), expected);
}

// "tamsel fit": its own options, the destinations for --to, folders alone
// for --out, nothing for a time; the program's console modes are not its own.
TEST_F(BuiltCompletion, CompletesTheFitCommandAsItReadsItsOptions) {
    const struct {
        std::vector<std::string> words;
        std::set<std::string> offered;
    } cases[] = {
        {{"tamsel", "fi"}, {"fit"}},
        {{"tamsel", "fit", "--k"}, {"--keep-first"}},
        {{"tamsel", "fit", "--ver"}, {}},
        {{"tamsel", "fit", "-q"}, {"-q"}},
        {{"tamsel", "fit", "--to", ""}, {"discord", "discord-basic", "discord-nitro", "email", "whatsapp"}},
        {{"tamsel", "fit", "--to", "discord-"}, {"discord-basic", "discord-nitro"}},
        {{"tamsel", "fit", "--out", ""}, {"sub", "folder.mp4"}},
        {{"tamsel", "fit", "--start", ""}, {}},
        {{"tamsel", "fit", "--to", "email", "c"}, {"clip.mp4"}},
        {{"tamsel", "fit", "--", "--"}, {}},
        // Only the first word names a command.
        {{"tamsel", "clip.mp4", "fi"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(offered(c.words), c.offered) << c.words[1] << " … " << c.words.back();
}

}  // namespace
}  // namespace tamsel::cli
