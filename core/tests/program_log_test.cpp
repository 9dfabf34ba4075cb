// The program's log: where it lives, what a line looks like whatever a name
// holds, the file and folder it makes, its turn to tamsel.log.1 past the
// limit, and writers of many threads and processes at once.
#include "program_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "folders.h"
#include "test_support.h"
#include "utf8.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(LogLine, HasTheUtcTimeTheProcessAndTheMessage) {
    EXPECT_EQ(log_line(0, 1, "checking x"), "1970-01-01 00:00:00Z [1] checking x\n");
    EXPECT_EQ(log_line(1'795'026'845, 4'294'967'295U, "a\nb"), "2026-11-18 18:34:05Z [4294967295] a\\nb\n");
    EXPECT_EQ(log_line(951'782'400, 7, "leap"), "2000-02-29 00:00:00Z [7] leap\n");
}

// Whatever a file name or a server's text holds, a line stays one line of
// valid UTF-8 and says which bytes it held.
TEST(LogLine, EscapesWhatWouldBreakOrForgeALine) {
    const struct {
        const char* why;
        std::string text;
        std::string logged;
    } cases[] = {
        {"a line feed and a return", "clip\n2026-01-01 00:00:00Z [1] placed\r.mp4",
         "clip\\n2026-01-01 00:00:00Z [1] placed\\r.mp4"},
        {"a zero byte, a tab, escape and delete", std::string("a\0b\tc\x1b[2J\x7f", 10), "a\\0b\\tc\\u{1b}[2J\\u{7f}"},
        {"a byte that is no UTF-8", "clip\xff.mp4", "clip\\x{ff}.mp4"},
        {"a lone continuation byte", "a\x80z", "a\\x{80}z"},
        {"a sequence cut short", "euro \xe2\x82", "euro \\x{e2}\\x{82}"},
        {"an overlong slash", "a\xc0\xaf" "b", "a\\x{c0}\\x{af}b"},
        {"a surrogate", "\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}"},
        {"a C1 line end", "a\xc2\x85" "b", "a\\u{85}b"},
        {"the line separator", "a\xe2\x80\xa8" "b", "a\\u{2028}b"},
        {"a right-to-left override", "clip\xe2\x80\xaemp4.exe", "clip\\u{202e}mp4.exe"},
        {"letters, quotes and backslashes stay", "Vidéo \"été\" C:\\ 日本 😀", "Vidéo \"été\" C:\\ 日本 😀"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(log_text(c.text), c.logged);
        const std::string line = log_line(0, 1, c.text);
        EXPECT_TRUE(is_valid_utf8(line));
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
}

TEST(LogLine, QuotesAPathSoItsQuotesAndBackslashesCantBeMisread) {
    EXPECT_EQ(log_quoted("/v/clip.mp4"), "\"/v/clip.mp4\"");
    EXPECT_EQ(log_quoted("/v/a \"b\": c\\d.mp4"), "\"/v/a \\\"b\\\": c\\\\d.mp4\"");
    // The rest is the line's to escape.
    EXPECT_EQ(log_text(log_quoted("/v/two\nlines\xff.mp4")), "\"/v/two\\nlines\\x{ff}.mp4\"");
}

TEST(LogFolder, FollowsXdgStateHome) {
    const TempDir home;
    const ScopedEnv home_env("HOME", home.path().native());
    const fs::path fallback = home / ".local" / "state" / "tamsel" / "tamsel.log";
    const struct {
        std::optional<std::string> value;
        fs::path file;
    } cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"relative/state", fallback},
        {(home / "elsewhere").native(), home / "elsewhere" / "tamsel" / "tamsel.log"},
        {(home / "with space" / "").native(), home / "with space" / "tamsel" / "tamsel.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const ScopedEnv state("XDG_STATE_HOME", c.value);
        EXPECT_EQ(log_file().lexically_normal(), c.file.lexically_normal());
        EXPECT_EQ(logs_dir() / "tamsel.log", log_file());
        write_log("here");
        EXPECT_TRUE(read_file(c.file).ends_with("] here\n")) << c.file;
        fs::remove_all(c.file.parent_path());
    }
    // Nothing went anywhere else: not beside the program, not in the cache.
    EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

class LogFile : public ::testing::Test {
protected:
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().native()};
    fs::path state_ = home_ / "state" / "deeper";
    ScopedEnv state_env_{"XDG_STATE_HOME", state_.native()};
    fs::path folder_ = state_ / "tamsel";
    fs::path log_ = folder_ / "tamsel.log";
    fs::path old_ = folder_ / "tamsel.log.1";
};

TEST_F(LogFile, MakesPrivateFoldersAndAFileOnlyTheUserReads) {
    write_log("first");
    write_log("second");
    const std::regex lines(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \[(\d+)\] first\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \[\d+\] second\n)");
    std::smatch parts;
    const std::string text = read_file(log_);
    ASSERT_TRUE(std::regex_match(text, parts, lines)) << text;
    EXPECT_EQ(parts[1], std::to_string(::getpid()));
    EXPECT_EQ(mode_of(log_), 0600U);
    // Every folder it had to make, the XDG base folders too.
    for (const fs::path& folder : {folder_, state_, home_ / "state"}) EXPECT_EQ(mode_of(folder), 0700U) << folder;
    EXPECT_EQ(testing::folder_names(folder_), std::vector<std::string>{"tamsel.log"});
}

TEST_F(LogFile, PastTheLimitTheFileBecomesTheOldOneAndANewOneBegins) {
    fs::create_directories(folder_);
    // At the limit it still grows.
    write_file(log_, std::string(kLogLimit, 'a'));
    write_log("at the limit");
    EXPECT_EQ(read_file(log_).substr(0, kLogLimit), std::string(kLogLimit, 'a'));
    EXPECT_TRUE(read_file(log_).ends_with("] at the limit\n"));
    EXPECT_FALSE(fs::exists(old_));
    const std::string before_the_turn = read_file(log_);

    // Past it, the whole file is kept as the old one.
    write_log("after the turn");
    EXPECT_EQ(read_file(old_), before_the_turn);
    EXPECT_EQ(lines_of(read_file(log_)).size(), 1U);
    EXPECT_TRUE(read_file(log_).ends_with("] after the turn\n"));

    // The next turn keeps only the newest old file.
    write_file(log_, std::string(kLogLimit + 1, 'b'));
    write_log("after the second turn");
    EXPECT_EQ(read_file(old_), std::string(kLogLimit + 1, 'b'));
    EXPECT_TRUE(read_file(log_).ends_with("] after the second turn\n"));
    EXPECT_EQ(testing::folder_names(folder_), (std::vector<std::string>{"tamsel.log", "tamsel.log.1"}));
}

// Writers of several processes, each with several threads, all find the file
// full at once: one of them turns it, the lines before the turn all stay in
// the old file, and every line written is in the new one, whole.
TEST_F(LogFile, ManyWritersAtTheTurnLoseNoLineAndMixNone) {
    fs::create_directories(folder_);
    const std::string full(kLogLimit + 1, 'x');
    write_file(log_, full);
    constexpr int kProcesses = 6;
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    // A long line, so that a write cut in two or mixed with another shows.
    const std::string filler(300, '=');
    // Every writer waits at the gate, a pipe that opens for all of them at
    // once when the test closes its end: they all meet the full file together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(gate[1]);
            char byte = 0;
            while (::read(gate[0], &byte, 1) > 0) {
            }
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, p, t] {
                    for (int n = 0; n < kLines; ++n) write_log(fmt::format("writer {}.{} line {} {}", p, t, n, filler));
                });
            }
            for (std::thread& thread : threads) thread.join();
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read_file(old_), full);
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \[\d+\] writer (\d)\.(\d) line (\d+) =+)");
    std::map<std::string, int> next;  // each writer's lines come in its own order
    int count = 0;
    for (const std::string& text : lines_of(read_file(log_))) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
        ASSERT_EQ(text.size() - text.find(" line "), fmt::format(" line {} {}", parts[3].str(), filler).size());
        const std::string writer = parts[1].str() + "." + parts[2].str();
        EXPECT_EQ(std::stoi(parts[3].str()), next[writer]++) << writer;
        ++count;
    }
    EXPECT_EQ(count, kProcesses * kThreads * kLines);
}

TEST_F(LogFile, NeverWritesThroughALinkNorIntoAFolderOthersMayWrite) {
    const fs::path target = home_ / "target";
    write_file(target, "");
    fs::create_directories(folder_);

    // The file is a link: the line is lost, the link's target untouched.
    fs::create_symlink(target, log_);
    write_log("not through the link");
    EXPECT_EQ(read_file(target), "");
    fs::remove(log_);

    // A link in the old file's place goes at the turn; where it led stays.
    write_file(log_, std::string(kLogLimit + 1, 'x'));
    fs::create_symlink(target, old_);
    write_log("turned");
    EXPECT_EQ(read_file(target), "");
    EXPECT_FALSE(fs::is_symlink(old_));
    EXPECT_EQ(fs::file_size(old_), kLogLimit + 1);
    fs::remove_all(folder_);

    // The folder is a link to another.
    const fs::path other = home_ / "other";
    fs::create_directories(other);
    fs::create_symlink(other, folder_);
    write_log("not through the folder's link");
    EXPECT_TRUE(testing::folder_names(other).empty());
    fs::remove(folder_);

    // A folder others may write to.
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_all);
    write_log("not where others write");
    EXPECT_TRUE(testing::folder_names(folder_).empty());
}

TEST_F(LogFile, NeverWaitsOnAPipeAndNeverFails) {
    fs::create_directories(folder_);
    ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
    write_log("not into a pipe nobody reads");  // returns at once
    fs::remove(log_);

    // A logs folder that can't exist (a file in its place) loses the line quietly.
    fs::remove_all(folder_);
    write_file(folder_, "a file");
    write_log("lost");
    EXPECT_EQ(read_file(folder_), "a file");
}

TEST_F(LogFile, MakeLogsFolderMakesItForTheUserAlone) {
    EXPECT_TRUE(make_logs_folder());
    EXPECT_EQ(mode_of(folder_), 0700U);
    EXPECT_TRUE(testing::folder_names(folder_).empty());
    fs::remove_all(folder_);
    write_file(folder_, "a file");
    EXPECT_FALSE(make_logs_folder());
}

}  // namespace
}  // namespace tamsel
