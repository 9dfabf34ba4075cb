// The clipboard read back by another X client (xclip). Runs under
// with_display.sh.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "command.h"
#include "shell/desktop/desktop.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads one target of the CLIPBOARD selection through xclip; timeout 10 turns an owner that never
// answers into a failed read after ten seconds instead of a test that hangs.
std::string clipboard(const char* target) {
    return testing::run_command({"timeout", "10", "xclip", "-selection", "clipboard", "-o", "-t", target}).output;
}

TEST(ClipboardCopy, OffersTheFileAsUriGnomeFilesAndText) {
    TempDir scratch;
    const std::string folder = scratch.path().native();
    // Each row pairs a file name with the form it must take inside the file URI and the form the
    // plain text target must give back.
    struct Case {
        const char* name;
        const char* encoded;  // in the URI
        const char* text;     // as UTF8_STRING
    };
    // The rows cover a plain name, reserved characters that are percent-encoded (space, #,
    // parentheses and % itself), a multi-byte UTF-8 name encoded byte by byte in upper-case hex,
    // and a name with a line feed and a byte that isn't UTF-8, which the URI keeps as %0A and %FF
    // but the text target replaces.
    const Case cases[] = {
        {"clip.mp4", "clip.mp4", "clip.mp4"},
        {"my clip #1 (50%).mp4", "my%20clip%20%231%20%2850%25%29.mp4", "my clip #1 (50%).mp4"},
        {"na\xc3\xafve.mp4", "na%C3%AFve.mp4", "na\xc3\xafve.mp4"},
        {"two\nlines\xff.mp4", "two%0Alines%FF.mp4", "two\nlines\xef\xbf\xbd.mp4"},
    };
    // Taken before any copy and compared at the end, so none of the four copies may change the set
    // testing::inherited_descriptors reports.
    const std::set<std::string> inherited = testing::inherited_descriptors();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        testing::write_file(scratch / row.name, "x");
        // A copy counts as made when run_on_shell_thread returns no value; each row's copy
        // replaces what the previous row put on the clipboard.
        ASSERT_EQ(run_on_shell_thread(scratch / row.name), std::nullopt);
        const std::string uri = "file://" + folder + "/" + row.encoded;
        // The uri-list form ends its line in CR LF, while the gnome-copied-files form has no line
        // end after the URI.
        EXPECT_EQ(clipboard("text/uri-list"), uri + "\r\n");
        EXPECT_EQ(clipboard("x-special/gnome-copied-files"), "copy\n" + uri);
        EXPECT_EQ(clipboard("UTF8_STRING"), folder + "/" + row.text);
        // Only the presence of the four names in TARGETS is checked, not their order or any extra
        // targets.
        const std::string targets = clipboard("TARGETS");
        for (const char* target : {"TARGETS", "text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING"}) {
            EXPECT_NE(targets.find(target), std::string::npos) << targets;
        }
    }
    EXPECT_EQ(testing::inherited_descriptors(), inherited);
}

// Another program taking the clipboard ends our owner; a later copy of ours
// takes it back.
TEST(ClipboardCopy, GivesWayToAnotherOwnerAndTakesItBack) {
    TempDir scratch;
    testing::write_file(scratch / "clip.mp4", "x");
    testing::write_file(scratch / "text.txt", "other program's text");
    ASSERT_EQ(run_on_shell_thread(scratch / "clip.mp4"), std::nullopt);
    // xclip -i stays in the background while it owns the selection.
    // (not through run_command: its pipe would stay open in that background).
    const std::string text = (scratch / "text.txt").native();
    const char* argv[] = {"xclip", "-selection", "clipboard", "-i", text.c_str(), nullptr};
    pid_t xclip = 0;
    ASSERT_EQ(::posix_spawnp(&xclip, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ::waitpid(xclip, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(clipboard("UTF8_STRING"), "other program's text");
    // A second copy must take the selection back from the background xclip.
    ASSERT_EQ(run_on_shell_thread(scratch / "clip.mp4"), std::nullopt);
    EXPECT_EQ(clipboard("UTF8_STRING"), (scratch / "clip.mp4").native());
    EXPECT_EQ(clipboard("STRING"), "");  // not offered
}

// Our owner keeps its own X server here, which then goes away under it.
TEST(ClipboardCopy, ALostDisplayEndsOnlyTheOwner) {
    TempDir scratch;
    testing::write_file(scratch / "clip.mp4", "x");
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Inside Xvfb the pipe's write end becomes descriptor 3, the one -displayfd 3 names, so the
    // server writes its display number into the pipe.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", nullptr};
    pid_t server = 0;
    ASSERT_EQ(::posix_spawnp(&server, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // Zero-filled and read into at most 15 bytes, so the text always ends in a zero byte for
    // strlen.
    char number[16] = {};
    const ssize_t got = ::read(pipe_ends[0], number, sizeof number - 1);
    ::close(pipe_ends[0]);
    ASSERT_GT(got, 0);
    {
        // Drops the last character read, the line end after the number; ScopedEnv points DISPLAY
        // at the new server only inside this block.
        testing::ScopedEnv display("DISPLAY", ":" + std::string(number, std::strlen(number) - 1));
        EXPECT_EQ(run_on_shell_thread(scratch / "clip.mp4"), std::nullopt);
        EXPECT_EQ(clipboard("UTF8_STRING"), (scratch / "clip.mp4").native());
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // The owner's thread meets the closed connection; this process goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // DISPLAY is back to the display the test started on, so this copy must still work after the
    // owner on the killed server has ended.
    ASSERT_EQ(run_on_shell_thread(scratch / "clip.mp4"), std::nullopt);
    EXPECT_EQ(clipboard("UTF8_STRING"), (scratch / "clip.mp4").native());
}

}  // namespace
}  // namespace tamsel
