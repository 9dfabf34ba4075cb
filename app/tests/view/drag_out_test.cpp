// The XDND drag source against a target window of the test's own on another
// X connection, the pointer moved and pressed with xdotool.

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "drag_start.h"
#include "view/drag_out.h"
#include "waits.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tamsel {
namespace {

using namespace std::chrono_literals;

// Runs through the shell. ASSERT_EQ in a void function ends only this call on failure, not the
// test.
void xdotool(const std::string& arguments) {
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
}

// `False` makes the atom be created if it does not exist yet.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// A 200 × 200 top-level window marked with XDND version 5 as one 32-bit atom, so a drag treats it
// as a drop target. The sync makes it mapped and marked before any drag starts.
Window aware_window(Display* display, int x, int y) {
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, 200, 200, 0, 0, 0);
    const unsigned long version = 5;
    XChangeProperty(display, window, atom(display, "XdndAware"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XSelectInput(display, window, PropertyChangeMask);
    XMapRaised(display, window);
    XSync(display, False);
    return window;
}

// A drop target: answers positions (accepting, unless told to stay silent),
// fetches the file list on a drop and says it has finished.
class FakeTarget {
public:
    // Its own X connection and its own thread, so it answers while the test's connection is
    // blocked in the drag. At x = 300 it lies right of the source window (0 to 200), so pointer x
    // 350 is over it.
    explicit FakeTarget(bool answers) : answers_(answers) {
        display_ = XOpenDisplay(nullptr);
        window_ = aware_window(display_, 300, 0);
        thread_ = std::thread([this] { run(); });
    }
    // The thread must stop and be joined before the display is closed, because it is using that
    // connection.
    ~FakeTarget() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(display_);
    }

    // Counts of enter and leave messages, the first offered type, the last action asked for in a
    // position message, and the bytes of the dropped file list.
    struct Seen {
        int enters = 0;
        int leaves = 0;
        Atom offered = 0;
        Atom action = 0;
        std::string dropped;
    };
    Seen seen() {
        // Returns a copy taken under the lock, so the caller never reads a half-updated value
        // while the thread writes.
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // What the target has seen once `done` holds (or the hang guard ran
    // out): the source's last message may still be on its way when the drag
    // has ended.
    Seen seen_once(const std::function<bool(const Seen&)>& done) {
        // Takes a fresh snapshot on every poll. If the guard runs out, the last snapshot is
        // returned anyway.
        Seen now = seen();
        testing::wait_until([&] { return done(now = seen()); });
        return now;
    }

private:
    void run() {
        const Atom enter = atom(display_, "XdndEnter"), position = atom(display_, "XdndPosition"),
                   leave = atom(display_, "XdndLeave"), drop = atom(display_, "XdndDrop"),
                   status = atom(display_, "XdndStatus"), finished = atom(display_, "XdndFinished"),
                   copy = atom(display_, "XdndActionCopy"), uri_list = atom(display_, "text/uri-list"),
                   selection = atom(display_, "XdndSelection"), property = atom(display_, "FAKE_DROP");
        // When no event is queued, waits on the socket for at most 20 ms, so `stop_` is checked
        // often without busy looping.
        while (!stop_) {
            if (XPending(display_) == 0) {
                pollfd fd{ConnectionNumber(display_), POLLIN, 0};
                ::poll(&fd, 1, 20);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            std::lock_guard lock(mutex_);
            // The answer to the conversion asked for on a drop. The property is read (up to 65536
            // items) and deleted, its bytes are kept, and XdndFinished is sent with "accepted" set
            // and the copy action.
            if (event.type == SelectionNotify && event.xselection.property == property) {
                Atom type = 0;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                XGetWindowProperty(display_, window_, property, 0, 65536, True, AnyPropertyType, &type, &format,
                                   &count, &after, &data);
                if (data != nullptr) {
                    seen_.dropped.assign(reinterpret_cast<const char*>(data), count);
                    XFree(data);
                }
                reply(finished, {static_cast<long>(window_), 1, static_cast<long>(copy), 0, 0});
            }
            if (event.type != ClientMessage) continue;
            const XClientMessageEvent& m = event.xclient;
            // In every XDND client message, the first long is the source window. Replies are sent
            // there.
            source_ = static_cast<Window>(m.data.l[0]);
            if (m.message_type == enter) {
                ++seen_.enters;
                // The third long of XdndEnter is the first offered type.
                seen_.offered = static_cast<Atom>(m.data.l[2]);
            } else if (m.message_type == leave) {
                ++seen_.leaves;
            } else if (m.message_type == position) {
                // The fifth long of XdndPosition is the action asked for. A silent target records
                // it but never sends XdndStatus.
                seen_.action = static_cast<Atom>(m.data.l[4]);
                // The status accepts the drop (flag 1) with the copy action in the fifth long.
                if (answers_) reply(status, {static_cast<long>(window_), 1, 0, 0, static_cast<long>(copy)});
            } else if (m.message_type == drop) {
                // Asks the selection owner for the file list as `text/uri-list`, using the drop's
                // timestamp. The data arrives later as SelectionNotify.
                XConvertSelection(display_, selection, uri_list, property, window_,
                                  static_cast<Time>(m.data.l[2]));
                XFlush(display_);
            }
        }
    }

    // XDND replies are 32-bit client messages with five longs, sent directly to the source window.
    void reply(Atom type, const long (&data)[5]) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = source_;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
        XSendEvent(display_, source_, False, NoEventMask, &event);
        XFlush(display_);
    }

    bool answers_;
    Display* display_ = nullptr;
    Window window_ = 0;
    Window source_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Seen seen_;
    std::thread thread_;
};

class DragOutTest : public ::testing::Test {
protected:
    // The display can be absent. Each test asserts it before use, so the failure is named instead
    // of a crash.
    DragOutTest() {
        display_ = XOpenDisplay(nullptr);
        if (display_ != nullptr) source_ = aware_window(display_, 0, 0);
    }
    ~DragOutTest() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    // Presses over the source, runs the drag while `moves` (xdotool
    // commands, in order) play once it has begun, and gives how it ended.
    DragEnd drag(const std::vector<std::string>& moves) {
        // The button is pressed over the source window, where `run_xdnd_drag` expects the drag to
        // start.
        xdotool("mousemove 100 100 mousedown 1");
        // The moves play only after the drag holds the XdndSelection, so they go to the drag.
        // `moves` is copied into the thread, because the drag blocks this thread until it ends.
        std::thread pointer([moves, source = source_] {
            if (!testing::wait_for_drag_start(source)) return;
            for (const std::string& move : moves) xdotool(move);
        });
        const DragEnd end = run_xdnd_drag(display_, source_, kUri, timeouts_);
        pointer.join();
        // Releases the button whatever happened, since a cancelled or refused drag can end with it
        // still down.
        xdotool("mouseup 1");
        return end;
    }

    static constexpr const char* kUri = "file:///home/ana/Clips/clip%20(Discord).mp4\r\n";
    Display* display_ = nullptr;
    Window source_ = 0;
    // Only a hang runs these out; the test of a silent target shortens the
    // wait for its answer.
    DragTimeouts timeouts_{testing::kHangGuard, testing::kHangGuard, testing::kHangGuard};
};

TEST_F(DragOutTest, ADropHandsTheFileListToTheTargetWithTheCopyAction) {
    // The fake target runs only on a live X display.
    ASSERT_NE(display_, nullptr);
    FakeTarget target(true);
    // Two moves over the target send at least one position before the release drops.
    EXPECT_EQ(drag({"mousemove 350 100", "mousemove 360 110", "mouseup 1"}), DragEnd::Dropped);
    const FakeTarget::Seen seen = target.seen();
    EXPECT_EQ(seen.enters, 1);
    EXPECT_EQ(seen.offered, atom(display_, "text/uri-list"));
    EXPECT_EQ(seen.action, atom(display_, "XdndActionCopy"));
    EXPECT_EQ(seen.dropped, kUri);
}

TEST_F(DragOutTest, OurOwnWindowIsNoTarget) {
    ASSERT_NE(display_, nullptr);
    FakeTarget target(true);
    // The moves stay over the source's own window, so the drag is refused and the target is never
    // entered.
    EXPECT_EQ(drag({"mousemove 150 150", "mouseup 1"}), DragEnd::Refused);
    EXPECT_EQ(target.seen().enters, 0);
}

TEST_F(DragOutTest, EscGivesUpAndLeavesTheTarget) {
    ASSERT_NE(display_, nullptr);
    FakeTarget target(true);
    EXPECT_EQ(drag({"mousemove 350 100", "key Escape"}), DragEnd::Cancelled);
    // The leave can arrive after the drag has returned, so the check waits for it.
    const FakeTarget::Seen seen = target.seen_once([](const FakeTarget::Seen& s) { return s.leaves > 0; });
    EXPECT_EQ(seen.enters, 1);
    EXPECT_EQ(seen.leaves, 1);
    EXPECT_TRUE(seen.dropped.empty());
}

TEST_F(DragOutTest, ATargetThatNeverAnswersGetsNoDrop) {
    ASSERT_NE(display_, nullptr);
    FakeTarget target(false);
    // A short status wait, so the drag gives up well before the idle limit.
    timeouts_.status = 500ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(drag({"mousemove 350 100", "mouseup 1"}), DragEnd::Refused);
    // Given up when the answer didn't come, not when the drag went idle.
    EXPECT_LT(std::chrono::steady_clock::now() - started, timeouts_.idle);
    const FakeTarget::Seen seen = target.seen_once([](const FakeTarget::Seen& s) { return s.leaves > 0; });
    EXPECT_EQ(seen.leaves, 1);
    EXPECT_TRUE(seen.dropped.empty());
}

}  // namespace
}  // namespace tamsel
