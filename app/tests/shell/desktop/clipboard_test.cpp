// The clipboard read back by another X client (xclip). Runs under
// with_display.sh.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "command.h"
#include "shell/desktop/desktop.h"
#include "test_support.h"
#include "thread_names.h"
#include "thread_start.h"
#include "waits.h"

// Last: Xlib's macros (None, Bool, …) would break the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::failure_text;
using testing::TempDir;

std::string clipboard(const char* target) {
    return testing::run_command(
               {"timeout", testing::hang_guard_seconds(), "xclip", "-selection", "clipboard", "-o", "-t", target})
        .output;
}

TEST(ClipboardCopy, OffersTheFileAsUriGnomeFilesAndText) {
    TempDir scratch;
    const std::string folder = scratch.path().native();
    struct Case {
        const char* name;
        const char* encoded;  // in the URI
        const char* text;     // as UTF8_STRING
    };
    const Case cases[] = {
        {"clip.mp4", "clip.mp4", "clip.mp4"},
        {"my clip #1 (50%).mp4", "my%20clip%20%231%20%2850%25%29.mp4", "my clip #1 (50%).mp4"},
        {"na\xc3\xafve.mp4", "na%C3%AFve.mp4", "na\xc3\xafve.mp4"},
        {"two\nlines\xff.mp4", "two%0Alines%FF.mp4", "two\nlines\xef\xbf\xbd.mp4"},
    };
    const std::set<std::string> inherited = testing::inherited_descriptors();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        testing::write_file(scratch / row.name, "x");
        ASSERT_EQ(failure_text(copy_files_to_clipboard(scratch / row.name)), std::nullopt);
        const std::string uri = "file://" + folder + "/" + row.encoded;
        EXPECT_EQ(clipboard("text/uri-list"), uri + "\r\n");
        EXPECT_EQ(clipboard("x-special/gnome-copied-files"), "copy\n" + uri);
        EXPECT_EQ(clipboard("UTF8_STRING"), folder + "/" + row.text);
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
    ASSERT_EQ(failure_text(copy_files_to_clipboard(scratch / "clip.mp4")), std::nullopt);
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
    ASSERT_EQ(failure_text(copy_files_to_clipboard(scratch / "clip.mp4")), std::nullopt);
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
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", nullptr};
    pid_t server = 0;
    ASSERT_EQ(::posix_spawnp(&server, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // Xvfb writes its display number and a line feed once it accepts
    // connections; the line may come in more than one piece. An Xvfb that
    // failed closes the pipe first.
    std::string number;
    for (char c = 0; number.size() < 16;) {
        const ssize_t got = ::read(pipe_ends[0], &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') break;
        number += c;
    }
    ::close(pipe_ends[0]);
    ASSERT_FALSE(number.empty());
    int owners = 0;  // with those that earlier copies left on the test's display
    {
        testing::ScopedEnv display("DISPLAY", ":" + number);
        EXPECT_EQ(failure_text(copy_files_to_clipboard(scratch / "clip.mp4")), std::nullopt);
        EXPECT_EQ(clipboard("UTF8_STRING"), (scratch / "clip.mp4").native());
        owners = testing::threads_named("clipboard");
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // The owner's thread meets the closed connection and ends; this process goes on.
    EXPECT_TRUE(testing::threads_become("clipboard", owners - 1));
    ASSERT_EQ(failure_text(copy_files_to_clipboard(scratch / "clip.mp4")), std::nullopt);
    EXPECT_EQ(clipboard("UTF8_STRING"), (scratch / "clip.mp4").native());
}

// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER and, asked
// to SAVE_TARGETS, fetches the listed targets from the clipboard's owner with
// one MULTIPLE request before it answers.
class TestClipboardManager {
public:
    TestClipboardManager() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, atom("CLIPBOARD_MANAGER"), window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { saved_.set_value(serve()); });
    }
    ~TestClipboardManager() {
        if (thread_.joinable()) thread_.join();
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool running() const { return display_ != nullptr; }

    // Target name → bytes, once one save has been served (nothing when none
    // came before the hang guard).
    std::map<std::string, std::string> saved() {
        std::future<std::map<std::string, std::string>> result = saved_.get_future();
        if (result.wait_for(testing::kHangGuard) != std::future_status::ready) return {};
        return result.get();
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    std::string read_property(Atom property) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window_, property, 0, 65536, True, AnyPropertyType, &type, &format, &count,
                           &after, &data);
        std::string bytes;
        if (data != nullptr && format == 8) bytes.assign(reinterpret_cast<const char*>(data), count);
        if (data != nullptr) XFree(data);
        return bytes;
    }

    // The next event, waiting no longer than the hang guard from the
    // manager's start.
    bool next_event(XEvent& event) {
        while (XPending(display_) == 0) {
            if (std::chrono::steady_clock::now() > deadline_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        XNextEvent(display_, &event);
        return true;
    }

    std::map<std::string, std::string> serve() {
        std::map<std::string, std::string> saved;
        XEvent event;
        do {
            if (!next_event(event)) return saved;
        } while (event.type != SelectionRequest || event.xselectionrequest.target != atom("SAVE_TARGETS"));
        const XSelectionRequestEvent request = event.xselectionrequest;

        // The owner lists what it wants kept on its own window.
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, request.requestor, request.property, 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data);
        std::vector<Atom> pairs;
        for (unsigned long i = 0; data != nullptr && i < count; ++i) {
            pairs.push_back(reinterpret_cast<const Atom*>(data)[i]);
            pairs.push_back(atom(("SAVED_" + std::to_string(i)).c_str()));
        }
        if (data != nullptr) XFree(data);
        XChangeProperty(display_, window_, atom("PAIRS"), atom("ATOM_PAIR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        XConvertSelection(display_, atom("CLIPBOARD"), atom("MULTIPLE"), atom("PAIRS"), window_, request.time);
        do {
            if (!next_event(event)) return saved;
        } while (event.type != SelectionNotify);
        if (event.xselection.property != None) {
            for (std::size_t i = 0; i < pairs.size(); i += 2) {
                char* name = XGetAtomName(display_, pairs[i]);
                saved[name] = read_property(pairs[i + 1]);
                XFree(name);
            }
        }
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = request.property;
        reply.xselection.time = request.time;
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
        return saved;
    }

    Display* display_;
    Window window_ = None;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + testing::kHangGuard;
    std::promise<std::map<std::string, std::string>> saved_;
    std::thread thread_;
};

TEST(ClipboardManager, KeepsTheCopyWhenHandedOver) {
    TempDir scratch;
    testing::write_file(scratch / "my clip.mp4", "x");
    TestClipboardManager manager;
    ASSERT_TRUE(manager.running());
    ASSERT_EQ(failure_text(copy_files_to_clipboard(scratch / "my clip.mp4")), std::nullopt);
    EXPECT_TRUE(hand_clipboard_to_manager(testing::kHangGuard));
    const std::string uri = "file://" + scratch.path().native() + "/my%20clip.mp4";
    const std::map<std::string, std::string> expected = {
        {"text/uri-list", uri + "\r\n"},
        {"x-special/gnome-copied-files", "copy\n" + uri},
        {"UTF8_STRING", (scratch / "my clip.mp4").native()},
    };
    EXPECT_EQ(manager.saved(), expected);
    // Asked once: a second request has nothing more to hand over.
    EXPECT_FALSE(hand_clipboard_to_manager(std::chrono::milliseconds(200)));
}

// The owner that no thread could take on is gone with the copy: nothing is
// left for the hand-over at exit.
TEST(ClipboardCopy, ARefusedThreadFailsTheCopyAndLeavesNothingToHandOver) {
    TempDir scratch;
    testing::write_file(scratch / "clip.mp4", "x");
    const RefuseThreadStarts refused("clipboard");
    const std::optional<std::string> failure = failure_text(copy_files_to_clipboard(scratch / "clip.mp4"));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, "couldn’t use the clipboard: Resource temporarily unavailable");
    EXPECT_FALSE(hand_clipboard_to_manager(std::chrono::seconds(5)));
}

TEST(ClipboardManager, NothingToHandOverWithoutACopyOrAManager) {
    EXPECT_FALSE(hand_clipboard_to_manager(std::chrono::seconds(5)));  // nothing copied yet
    TempDir scratch;
    testing::write_file(scratch / "clip.mp4", "x");
    ASSERT_EQ(failure_text(copy_files_to_clipboard(scratch / "clip.mp4")), std::nullopt);
    // No manager runs: told so at once, not after the wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hand_clipboard_to_manager(testing::kHangGuard));
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kHangGuard);
    EXPECT_EQ(clipboard("UTF8_STRING"), (scratch / "clip.mp4").native());  // still ours
}

}  // namespace
}  // namespace tamsel
