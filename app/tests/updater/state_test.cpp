// The update status's printed form, status changes with their repaints, and
// the update log's lines, file and rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "program_log.h"
#include "test_support.h"
#include "updater/updater.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

TEST(UpdateStatusText, NamesTheVariantAndQuotesItsTexts) {
    Manifest manifest;
    manifest.version = "1.0.1";
    manifest.notes = {"Faster \"copies\"", "C:\\path\ttab\r"};
    const struct {
        UpdateStatus status;
        std::string text;
    } cases[] = {
        {idle_status(), "Idle"},
        {checking_status(), "Checking"},
        {up_to_date_status(), "UpToDate"},
        {downloading_status("1.0.1", 0), "Downloading { version: \"1.0.1\", fraction: 0.0 }"},
        {downloading_status("1.0.1", 0.25), "Downloading { version: \"1.0.1\", fraction: 0.25 }"},
        {ready_status(manifest),
         "Ready { version: \"1.0.1\", notes: \"Faster \\\"copies\\\"\\nC:\\\\path\\ttab\\r\" }"},
        {failed_status(std::string("bell \x07 and \x1b, \x7f") + "é"),
         "Failed { message: \"bell \\u{7} and \\u{1b}, \\u{7f}é\" }"},
        {failed_status(""), "Failed { message: \"\" }"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_text(c.status), c.text);
}

TEST(UpdateStatusText, ReadyJoinsTheNotesWithLineFeeds) {
    Manifest manifest;
    manifest.version = "2.0.0";
    manifest.notes = {"one", "two", ""};
    EXPECT_EQ(ready_status(manifest).notes, "one\ntwo\n");
    manifest.notes.clear();
    EXPECT_EQ(ready_status(manifest).notes, "");
}

TEST(UpdateStatusChange, EveryChangeRepaintsEvenTheSameStatus) {
    UpdateShared shared;
    int repaints = 0;
    const RepaintFn repaint = [&] { ++repaints; };
    set_update_status(shared, repaint, checking_status());
    set_update_status(shared, repaint, checking_status());
    EXPECT_EQ(repaints, 2);
    EXPECT_EQ(update_status(shared), checking_status());
}

// The update steps go to the program's log, tamsel.log in the state folder;
// the cache's old "Logs" folder is no longer written.
class UpdateLogFile : public ::testing::Test {
protected:
    TempDir cache_;
    ScopedEnv env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    TempDir state_;
    ScopedEnv state_env_{"XDG_STATE_HOME", state_.path().native()};
    fs::path log_ = state_ / "tamsel" / "tamsel.log";
};

// Texts from the server reach the log inside messages: a line feed must not
// forge a line of its own, nor an escape sequence reach a terminal that shows
// the log.
TEST_F(UpdateLogFile, ControlCharactersFromOutsideAreEscaped) {
    const struct {
        const char* why;
        std::string message;
        std::string logged;
    } cases[] = {
        {"a forged line", "notes: a\n2026-01-01 00:00:00Z [1] ready: 9.9.9\r", "notes: a\\n2026-01-01 00:00:00Z [1] ready: 9.9.9\\r"},
        {"a terminal sequence", "version \x1b]0;title\x07\x1b[2J", "version \\u{1b}]0;title\\u{7}\\u{1b}[2J"},
        {"a zero byte and a tab", std::string("a\0b\tc", 5), "a\\0b\\tc"},
        {"quotes, backslashes and letters stay", "C:\\ \"é\"", "C:\\ \"é\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(log_);
        update_log(c.message);
        const std::string text = read_file(log_);
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_TRUE(text.ends_with("] " + c.logged + "\n")) << text;
    }
}

TEST_F(UpdateLogFile, MakesTheFolderAndAppendsPrivateLines) {
    // What an earlier version wrote in the cache stays as it was.
    fs::create_directories(cache_ / "Logs");
    testing::write_file(cache_ / "Logs" / "updates.log", "an earlier line\n");
    update_log("first");
    update_log("second");
    EXPECT_EQ(read_file(cache_ / "Logs" / "updates.log"), "an earlier line\n");
    EXPECT_EQ(testing::folder_names(cache_ / "Logs"), std::vector<std::string>{"updates.log"});
    const std::string text = read_file(log_);
    const std::regex lines(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \[(\d+)\] first\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \[\d+\] second\n)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, lines)) << text;
    EXPECT_EQ(parts[1], std::to_string(::getpid()));
    struct stat info {};
    ASSERT_EQ(::stat(log_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(UpdateLogFile, TurnsToTheOldFileOnlyAboveTheLimit) {
    fs::create_directories(log_.parent_path());
    for (const std::uint64_t size : {kLogLimit, kLogLimit + 1}) {
        SCOPED_TRACE(size);
        testing::write_file(log_, std::string(size, 'x'));
        update_log("next");
        const std::string text = read_file(log_);
        if (size == kLogLimit) {
            EXPECT_GT(text.size(), size);
            EXPECT_EQ(text.substr(0, size), std::string(size, 'x'));
        } else {
            EXPECT_LT(text.size(), 100U);
            EXPECT_TRUE(text.ends_with("] next\n"));
            // The lines before the turn are kept in the old file.
            EXPECT_EQ(read_file(log_.parent_path() / "tamsel.log.1"), std::string(size, 'x'));
        }
    }
}

TEST_F(UpdateLogFile, NeverFollowsALinkAndNeverFails) {
    fs::create_directories(log_.parent_path());
    const fs::path target = cache_ / "elsewhere";
    testing::write_file(target, "");
    fs::create_symlink(target, log_);
    update_log("not through the link");
    EXPECT_EQ(read_file(target), "");
    // A logs folder that can't exist (a file in its place) loses the line quietly.
    const TempDir other;
    testing::write_file(other / "tamsel", "a file");
    const ScopedEnv blocked("XDG_STATE_HOME", other.path().native());
    update_log("lost");
    EXPECT_EQ(read_file(other / "tamsel"), "a file");
}

}  // namespace
}  // namespace tamsel
