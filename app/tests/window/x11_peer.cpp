/*
 * Gives the tests a second X connection that can act as a window manager, a file manager or
 * another program toward a test window. X11Peer reads a window's class, text, size-hint and 32-bit
 * properties, minimises and restores by unmapping or mapping and setting WM_STATE, takes the
 * focus, warps the pointer, and sends XDND client messages from its own 1×1 source window. Its
 * drop runs a whole enter, position and drop exchange on a thread and connection of its own,
 * answering the target's selection request with the URI list. WindowManagerStandIn publishes EWMH
 * support on the root window and runs a thread that marks mapped windows as shown and records
 * attention requests. Each class shares its State with its thread by raw pointer, so each
 * destructor sets the stop flag and joins before the State goes.
 */
#include "x11_peer.h"

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "waits.h"

#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GLFW's X11 accessors, declared here: glfw3native.h wants the XRandR headers
// for them, which we don't use.
extern "C" {
// Given C linkage so the calls link against GLFW's own functions.
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace tamsel::window::testing {

namespace {

// Goes in the top byte of the XdndEnter message's second long: 5 << 24 is 0x05000000.
constexpr long xdnd_version = 5;

// Builds a 32-bit ClientMessage carrying the five longs. With an empty event mask, XSendEvent
// delivers it to the client that created the target window. The flush makes it leave at once
// rather than wait in Xlib's buffer.
void send_message(Display* display, Window target, const char* type, const std::array<long, 5>& data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    for (std::size_t i = 0; i < data.size(); ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
}

// Interned with only_if_exists False, so the atom is created when absent. It is cast to long
// because a ClientMessage's data holds longs.
long atom(Display* display, const char* name) { return static_cast<long>(XInternAtom(display, name, False)); }

void enter(Display* display, Window source, Window target, DragOffer offer) {
    const long uri_list = atom(display, "text/uri-list");
    const long text = atom(display, "text/plain;charset=utf-8");
    // Setting bit 0 of the second long says there are more than three types. The target must then
    // read XdndTypeList, where text/uri-list is fourth, since the three types in the message are
    // all text.
    if (offer == DragOffer::FilesInTypeList) {
        const std::array<long, 4> types{text, atom(display, "text/plain"), atom(display, "UTF8_STRING"), uri_list};
        XChangeProperty(display, source, XInternAtom(display, "XdndTypeList", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(types.data()), static_cast<int>(types.size()));
        send_message(display, target, "XdndEnter",
                     {static_cast<long>(source), (xdnd_version << 24) | 1, text, atom(display, "text/plain"),
                      atom(display, "UTF8_STRING")});
    } else {
        // Only the first of the three type slots is filled; zero marks the others as unused.
        const long first = offer == DragOffer::Files ? uri_list : text;
        send_message(display, target, "XdndEnter", {static_cast<long>(source), xdnd_version << 24, first, 0, 0});
    }
}

// XdndPosition carries root coordinates, x in the high 16 bits and y in the low. For example, (20,
// 20) in a window whose origin is at root (100, 50) becomes (120 << 16) | 70.
void position(Display* display, Window source, Window target, int x, int y) {
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(display, target, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
    send_message(display, target, "XdndPosition",
                 {static_cast<long>(source), 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
                  atom(display, "XdndActionCopy")});
}

}  // namespace

// Needs an OpenGL context current on the calling thread.
unsigned long current_x11_window() { return glfwGetX11Window(glfwGetCurrentContext()); }

// Syncs GLFW's connection, not the peer's.
void sync_window_connection() { XSync(glfwGetX11Display(), False); }

// display stays null when no X server could be opened, and connected() reports that. source is the
// XDND source and the window take_focus shows.
struct X11Peer::State {
    Display* display = nullptr;
    Window source = 0;
    std::thread drop_thread;
    // Written by the drop thread and read from the test thread, hence atomic. stopping is set only
    // by the destructor.
    std::atomic<bool> drop_finished{false};
    std::atomic<bool> stopping{false};
};

X11Peer::X11Peer() : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(nullptr);
    if (state_->display == nullptr) return;
    state_->source = XCreateSimpleWindow(state_->display, DefaultRootWindow(state_->display), 0, 0, 1, 1, 0, 0, 0);
    XFlush(state_->display);
}

// The stop flag comes first so the drop thread leaves its loop within one 20 ms poll. It must be
// joined before State is freed, because the thread holds a pointer to it.
X11Peer::~X11Peer() {
    state_->stopping = true;
    if (state_->drop_thread.joinable()) state_->drop_thread.join();
    if (state_->display != nullptr) {
        XDestroyWindow(state_->display, state_->source);
        XCloseDisplay(state_->display);
    }
}

bool X11Peer::connected() const { return state_->display != nullptr; }

// Yields (res_name, res_class), with an absent member read as an empty string. Xlib allocated
// both, so both are freed.
std::optional<std::pair<std::string, std::string>> X11Peer::class_hint(unsigned long window) {
    XClassHint hint{};
    if (XGetClassHint(state_->display, window, &hint) == 0) return std::nullopt;
    std::pair<std::string, std::string> names{hint.res_name != nullptr ? hint.res_name : "",
                                              hint.res_class != nullptr ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
}

// Only the root's direct children are checked, in XQueryTree's bottom-to-top stacking order, and
// the first match wins.
std::optional<unsigned long> X11Peer::find_window(const std::string& class_name) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(state_->display, DefaultRootWindow(state_->display), &root, &parent, &children, &count) == 0) {
        return std::nullopt;
    }
    std::optional<unsigned long> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        if (const auto hint = class_hint(children[i]); hint && hint->second == class_name) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
}

namespace {

// WM_STATE's type is the WM_STATE atom itself, holding two 32-bit items: the state and an icon
// window (0 for none).
void set_wm_state(Display* display, Window window, long state) {
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    const std::array<long, 2> value{state, 0};
    XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

}  // namespace

// XSync makes sure the server has both the unmap and the new state before the test looks.
void X11Peer::minimise(unsigned long window) {
    XUnmapWindow(state_->display, window);
    set_wm_state(state_->display, window, IconicState);
    XSync(state_->display, False);
}

// The state is set before the map, so it already reads normal when the window sees its MapNotify.
void X11Peer::restore(unsigned long window) {
    set_wm_state(state_->display, window, NormalState);
    XMapWindow(state_->display, window);
    XSync(state_->display, False);
}

// Asks for LONG_MAX 32-bit units so that the whole property comes back. Only 8-bit data counts as
// text, and for that format count is the byte length.
std::optional<std::string> X11Peer::text_property(unsigned long window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(state_->display, window, XInternAtom(state_->display, name, False), 0,
                                          LONG_MAX, False, AnyPropertyType, &type, &format, &count, &after, &data);
    std::optional<std::string> text;
    if (status == Success && data != nullptr && format == 8) text = std::string(reinterpret_cast<char*>(data), count);
    if (data != nullptr) XFree(data);
    return text;
}

// nullopt when there are no normal hints or the minimum size is not among them.
std::optional<std::pair<int, int>> X11Peer::min_size(unsigned long window) {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(state_->display, window, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) {
        return std::nullopt;
    }
    return std::pair{hints.min_width, hints.min_height};
}

// count is in 32-bit units. Xlib hands format-32 data back as an array of C long, so the cast
// matches even where long is 64 bits. Missing data or another format gives an empty vector.
std::vector<long> X11Peer::long_property(unsigned long window, const char* name, long count) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(state_->display, window, XInternAtom(state_->display, name, False), 0, count,
                                          False, AnyPropertyType, &type, &format, &items, &after, &data);
    std::vector<long> values;
    if (status == Success && data != nullptr && format == 32) {
        const auto* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + items);
    }
    if (data != nullptr) XFree(data);
    return values;
}

void X11Peer::take_focus() {
    XMapWindow(state_->display, state_->source);
    // Mapped without a window manager to redirect it: viewable once the
    // server has done it, which the focus needs.
    XSync(state_->display, False);
    XSetInputFocus(state_->display, state_->source, RevertToParent, CurrentTime);
    XSync(state_->display, False);
}

// A source window of 0 warps the pointer wherever it is. (x, y) is relative to the target window's
// origin.
void X11Peer::move_pointer(unsigned long window, int x, int y) {
    XWarpPointer(state_->display, 0, window, 0, 0, 0, 0, x, y);
    XFlush(state_->display);
}

void X11Peer::drag_enter(unsigned long target, DragOffer offer) {
    enter(state_->display, state_->source, target, offer);
}

void X11Peer::drag_position(unsigned long target, int x, int y) {
    position(state_->display, state_->source, target, x, y);
}

void X11Peer::drag_leave(unsigned long target) {
    send_message(state_->display, target, "XdndLeave", {static_cast<long>(state_->source), 0, 0, 0, 0});
}

// Returns at once while a drop thread exists, even a finished one, since the thread is joined only
// in the destructor. So each peer makes one drop.
void X11Peer::drop(unsigned long target, std::string uri_list) {
    if (state_->drop_thread.joinable()) return;
    // Opens its own connection so its event loop never shares an Xlib Display with the test
    // thread.
    state_->drop_thread = std::thread([state = state_.get(), target, uri_list = std::move(uri_list)] {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return;
        const Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = XInternAtom(display, "XdndSelection", False);
        const Atom uri_list_type = XInternAtom(display, "text/uri-list", False);
        const Atom finished = XInternAtom(display, "XdndFinished", False);
        // Owning XdndSelection is what routes the target's conversion request to this connection.
        XSetSelectionOwner(display, selection, source, CurrentTime);
        enter(display, source, target, DragOffer::Files);
        // The drop lands at (20, 20) in the target's pixels.
        position(display, source, target, 20, 20);
        send_message(display, target, "XdndDrop", {static_cast<long>(source), 0, CurrentTime, 0, 0});

        const auto give_up = std::chrono::steady_clock::now() + tamsel::testing::kHangGuard;
        // Stops at XdndFinished, at the peer's destruction, or when the hang guard runs out.
        while (!state->drop_finished && !state->stopping && std::chrono::steady_clock::now() < give_up) {
            // With no queued event, it waits up to 20 ms on the connection's socket, then checks
            // the flags again.
            if (XPending(display) == 0) {
                pollfd fd{ConnectionNumber(display), POLLIN, 0};
                poll(&fd, 1, 20);
                continue;
            }
            XEvent event{};
            XNextEvent(display, &event);
            if (event.type == SelectionRequest) {
                const XSelectionRequestEvent& request = event.xselectionrequest;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.display = display;
                reply.xselection.requestor = request.requestor;
                reply.xselection.selection = request.selection;
                reply.xselection.target = request.target;
                reply.xselection.time = request.time;
                // A property of 0 in the reply refuses the request. Only a text/uri-list request
                // that names a property gets the list.
                reply.xselection.property = 0;
                if (request.target == uri_list_type && request.property != 0) {
                    // The list is written as 8-bit data of the string's size, with no terminating
                    // byte.
                    XChangeProperty(display, request.requestor, request.property, uri_list_type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(uri_list.data()),
                                    static_cast<int>(uri_list.size()));
                    reply.xselection.property = request.property;
                }
                XSendEvent(display, request.requestor, False, NoEventMask, &reply);
                XFlush(display);
            } else if (event.type == ClientMessage && event.xclient.message_type == finished) {
                state->drop_finished = true;
            }
        }
        XDestroyWindow(display, source);
        XCloseDisplay(display);
    });
}

bool X11Peer::drop_finished() const { return state_->drop_finished; }

}  // namespace tamsel::window::testing

namespace tamsel::window::testing {

struct WindowManagerStandIn::State {
    Display* display = nullptr;
    Window check = 0;  // the window _NET_SUPPORTING_WM_CHECK names
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Guards attention. It is mutable so that the const attention_asked can lock it.
    mutable std::mutex mutex;
    std::vector<unsigned long> attention;

    void serve() {
        const Atom net_wm_state = XInternAtom(display, "_NET_WM_STATE", False);
        const Atom demands_attention = XInternAtom(display, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
        while (!stopping) {
            if (XPending(display) == 0) {
                pollfd fd{ConnectionNumber(display), POLLIN, 0};
                poll(&fd, 1, 20);
                continue;
            }
            XEvent event{};
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect && event.xmap.window != check) {
                set_wm_state(display, event.xmap.window, NormalState);
                XFlush(display);
            } else if (event.type == ClientMessage && event.xclient.message_type == net_wm_state &&
                       event.xclient.format == 32) {
                // data: the action (1: add), the first and the second state.
                const long* data = event.xclient.data.l;
                // An action of 1 means add. The attention state may sit in either of the message's
                // two state slots.
                if (data[0] == 1 && (static_cast<Atom>(data[1]) == demands_attention ||
                                     static_cast<Atom>(data[2]) == demands_attention)) {
                    std::lock_guard lock(mutex);
                    attention.push_back(event.xclient.window);
                }
            }
        }
    }
};

// On failure, display stays null and no thread starts, so running() is false and the destructor
// returns early.
WindowManagerStandIn::WindowManagerStandIn() : state_(std::make_unique<State>()) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    state_->display = display;
    const Window root = DefaultRootWindow(display);
    state_->check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom supporting = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    // EWMH wants the check window named both on the root and on itself.
    for (const Window on : {root, state_->check}) {
        XChangeProperty(display, on, supporting, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&state_->check), 1);
    }
    const std::array<Atom, 2> supported{XInternAtom(display, "_NET_WM_STATE", False),
                                        XInternAtom(display, "_NET_WM_STATE_DEMANDS_ATTENTION", False)};
    XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported.data()), static_cast<int>(supported.size()));
    // Hears the top-level windows mapped and what clients send the window
    // manager through the root window.
    XSelectInput(display, root, SubstructureNotifyMask);
    // The sync puts the properties and the input selection in place on the server before the
    // thread starts and before GLFW can look.
    XSync(display, False);
    state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

// Without a display no thread was started, so there is nothing to join.
WindowManagerStandIn::~WindowManagerStandIn() {
    if (state_->display == nullptr) return;
    state_->stopping = true;
    state_->thread.join();
    Display* display = state_->display;
    const Window root = DefaultRootWindow(display);
    XDeleteProperty(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
    XDeleteProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False));
    XDestroyWindow(display, state_->check);
    XCloseDisplay(display);
}

bool WindowManagerStandIn::running() const { return state_->display != nullptr; }

// Returns a copy taken under the lock, so the serving thread can keep appending.
std::vector<unsigned long> WindowManagerStandIn::attention_asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->attention;
}

}  // namespace tamsel::window::testing
