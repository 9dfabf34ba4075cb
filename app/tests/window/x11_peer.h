#pragma once
// A second X client for the tests: looks at the window the way a window
// manager does, and drags files over it the way a file manager does (XDND).
// No X11 type shows here.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsel::window::testing {

// The X window of the current OpenGL context's GLFW window.
unsigned long current_x11_window();
// Waits until the X server has done what GLFW's connection asked of it.
void sync_window_connection();

enum class DragOffer {
    Files,            // text/uri-list among the three types in the enter message
    FilesInTypeList,  // text/uri-list only in the source's XdndTypeList
    TextOnly,
};

class X11Peer {
public:
    X11Peer();
    ~X11Peer();
    X11Peer(const X11Peer&) = delete;
    X11Peer& operator=(const X11Peer&) = delete;

    bool connected() const;

    std::optional<std::pair<std::string, std::string>> class_hint(unsigned long window);
    std::optional<std::string> text_property(unsigned long window, const char* name);
    std::optional<std::pair<int, int>> min_size(unsigned long window);
    // The first values of a 32-bit property (CARDINAL, ATOM, …).
    std::vector<long> long_property(unsigned long window, const char* name, long count);

    // A top-level window whose class is `class_name`, when one is mapped or
    // was minimised.
    std::optional<unsigned long> find_window(const std::string& class_name);
    // What a window manager does to minimise a window (unmaps it and marks
    // its WM_STATE iconic) and to show it again.
    void minimise(unsigned long window);
    void restore(unsigned long window);

    // Gives the keyboard focus to a window of the peer's own, shown for it,
    // as a click on another program's window does.
    void take_focus();

    // Moves the pointer to (x, y) in the window's pixels.
    void move_pointer(unsigned long window, int x, int y);

    void drag_enter(unsigned long target, DragOffer offer);
    // (x, y): in the target's pixels.
    void drag_position(unsigned long target, int x, int y);
    void drag_leave(unsigned long target);

    // Drags `uri_list` over the target and drops it, from a thread and a
    // connection of its own, handing the list over when the target asks; the
    // thread ends when the target reports the drop finished (or the hang
    // guard ran out).
    void drop(unsigned long target, std::string uri_list);
    bool drop_finished() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The window manager, as far as the tests need one that follows the
// desktop's window rules (EWMH), on a connection and a thread of its own.
// It declares itself on the root window as such a window manager does (GLFW
// reads that at glfwInit, so make it before the window's loop starts), and
// with _NET_WM_STATE and its urgency hint as what it supports; it marks a
// top-level window that is mapped as shown (WM_STATE NormalState), so that
// a minimised window that maps itself again counts as restored; and it
// notes each window that asks for the user's attention (the _NET_WM_STATE
// request that adds _NET_WM_STATE_DEMANDS_ATTENTION). Its going takes the
// declaration back.
class WindowManagerStandIn {
public:
    WindowManagerStandIn();
    ~WindowManagerStandIn();
    WindowManagerStandIn(const WindowManagerStandIn&) = delete;
    WindowManagerStandIn& operator=(const WindowManagerStandIn&) = delete;

    bool running() const;
    // The windows that asked for attention so far, one entry an ask, in order.
    std::vector<unsigned long> attention_asked() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tamsel::window::testing
