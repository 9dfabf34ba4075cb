// Dragging a finished copy out of the window: our own XDND source on the
// window's X connection.

#include "view/drag_out.h"

#include <poll.h>

#include <algorithm>
#include <optional>

#include "shell/desktop/desktop.h"
#include "view/job_list.h"

// Last: Xlib's macros (None, Bool, Status …) would clash with our headers.
#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

// GLFW's X11 accessors (glfw3native.h would want the XRandR headers).
extern "C" {
// Declared here with C linkage so the native display and window handles can be reached; the
// signatures must match the ones GLFW exports.
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace tamsel {

namespace {

using Clock = std::chrono::steady_clock;

// Highest XDND version this source speaks; target_at caps what a target advertises to it, so a
// target offering 6 is spoken to as version 5.
constexpr long kXdndVersion = 5;

// Interns every atom the drag needs, once per drag, on the display it runs on; with only_if_exists
// False each name is created if no client has used it yet.
struct Atoms {
    explicit Atoms(Display* display)
        : aware(XInternAtom(display, "XdndAware", False)),
          selection(XInternAtom(display, "XdndSelection", False)),
          enter(XInternAtom(display, "XdndEnter", False)),
          position(XInternAtom(display, "XdndPosition", False)),
          status(XInternAtom(display, "XdndStatus", False)),
          leave(XInternAtom(display, "XdndLeave", False)),
          drop(XInternAtom(display, "XdndDrop", False)),
          finished(XInternAtom(display, "XdndFinished", False)),
          action_copy(XInternAtom(display, "XdndActionCopy", False)),
          uri_list(XInternAtom(display, "text/uri-list", False)),
          targets(XInternAtom(display, "TARGETS", False)) {}
    Atom aware, selection, enter, position, status, leave, drop, finished, action_copy, uri_list, targets;
};

// The window the drag currently hovers and the protocol version agreed with it; window 0 means no
// target, and leave() and moved() reset the whole value to {} for that.
struct Target {
    Window window = 0;
    long version = 0;
};

// The XDND-aware window under the root point, walking down from the root;
// none when there is none or it is the source itself.
Target target_at(Display* display, const Atoms& atoms, Window root, Window source, int x, int y) {
    // Starts at the root; each pass goes one level down to the child holding the point and checks
    // XdndAware on it, and the depth cap of 32 bounds the walk.
    Window window = root;
    for (int depth = 0; depth < 32; ++depth) {
        Window child = 0;
        int cx = 0;
        int cy = 0;
        // XTranslateCoordinates reports child 0 when no child of the current window contains the
        // point, so the walk ends at the innermost window.
        if (!XTranslateCoordinates(display, root, window, x, y, &cx, &cy, &child) || child == 0) break;
        window = child;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Reads one 32-bit item of XdndAware; its value is the highest XDND version that window
        // supports.
        const bool read = XGetWindowProperty(display, window, atoms.aware, 0, 1, False, XA_ATOM, &type, &format, &count,
                                             &after, &data) == Success;
        long version = 0;
        if (read && data != nullptr && type == XA_ATOM && format == 32 && count == 1) {
            // Xlib hands format-32 property data back as long-sized items, hence the read through
            // unsigned long.
            version = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        }
        // Freed whenever Xlib returned data, even when the property's type or format did not
        // match.
        if (data != nullptr) XFree(data);
        if (version > 0) {
            // Reaching the source window stops the walk with no target, so the source is never
            // dropped onto.
            if (window == source) return {};
            return {window, std::min(version, kXdndVersion)};
        }
    }
    return {};
}

// Sends a 32-bit XDND client message straight to the target window with an empty event mask; the
// flush sends it at once because the caller may block in poll next.
void send_message(Display* display, Window to, Atom type, const long (&data)[5]) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = to;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display, to, False, NoEventMask, &event);
    XFlush(display);
}

// Context for drag_event, passed through XCheckIfEvent's pointer argument; next_event takes it by
// reference so it outlives each check.
struct Filter {
    Window source;
    const Atoms* atoms;
};

// The events the drag takes; everything else stays for the window.
Bool drag_event(Display*, XEvent* event, XPointer argument) {
    const Filter& filter = *reinterpret_cast<const Filter*>(argument);
    switch (event->type) {
        case MotionNotify:
        case ButtonRelease:
        // Pointer and key events count only when reported on the source window, which holds both
        // grabs.
        case KeyPress: return event->xany.window == filter.source ? True : False;
        case ClientMessage:
            // Only status and finished replies addressed to the source are taken; any other client
            // message stays queued.
            return event->xclient.window == filter.source && (event->xclient.message_type == filter.atoms->status ||
                                                              event->xclient.message_type == filter.atoms->finished)
                       ? True
                       : False;
        // Every conversion request for XdndSelection is taken, whoever the requestor is.
        case SelectionRequest: return event->xselectionrequest.selection == filter.atoms->selection ? True : False;
        default: return False;
    }
}

// Writes the data onto the requestor's property, then sends SelectionNotify; for a target other
// than the two handled, property stays 0, which tells the requestor the conversion was refused.
void answer_request(Display* display, const Atoms& atoms, const XSelectionRequestEvent& request,
                    const std::string& uri_list) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    // A request with property 0 gets its data under the target atom's name instead, as ICCCM
    // allows for such requestors.
    const Atom property = request.property != 0 ? request.property : request.target;
    reply.xselection.property = 0;
    if (request.target == atoms.uri_list) {
        XChangeProperty(display, request.requestor, property, atoms.uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri_list.data()), static_cast<int>(uri_list.size()));
        reply.xselection.property = property;
    } else if (request.target == atoms.targets) {
        // TARGETS lists the two atoms this source converts to.
        const Atom offered[] = {atoms.targets, atoms.uri_list};
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.xselection.property = property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

// The next drag event, waiting until `deadline`; none when it passed.
std::optional<XEvent> next_event(Display* display, Filter& filter, Clock::time_point deadline) {
    XEvent event{};
    for (;;) {
        if (XCheckIfEvent(display, &event, drag_event, reinterpret_cast<XPointer>(&filter))) return event;
        // Whole milliseconds left; each wait is at most 50 ms, so 120 ms left polls for 50, 50 and
        // then 20 before returning empty.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
        // Reads what arrived into the queue without taking anything from it.
        XEventsQueued(display, QueuedAfterReading);
    }
}

}  // namespace

// Owns XdndSelection and holds the pointer grab before any message goes out, so motion over other
// clients' windows still reaches the source.
DragEnd run_xdnd_drag(void* display_handle, unsigned long source, const std::string& uri_list,
                      const DragTimeouts& timeouts) {
    auto* display = static_cast<Display*>(display_handle);
    if (display == nullptr || source == 0) return DragEnd::Failed;
    const Atoms atoms(display);
    const Window root = DefaultRootWindow(display);
    // Owning the selection first lets a target that converts on drop find this window as the
    // owner.
    XSetSelectionOwner(display, atoms.selection, source, CurrentTime);
    const int grabbed = XGrabPointer(display, source, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                     GrabModeAsync, 0, 0, CurrentTime);
    if (grabbed != GrabSuccess) return DragEnd::Failed;
    // The keyboard grab's result is not checked; it is there so Escape reaches the source.
    XGrabKeyboard(display, source, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(display);

    Filter filter{source, &atoms};
    Target target;
    bool accepted = false;
    std::optional<Clock::time_point> status_due;  // a position waits for its answer
    std::optional<std::pair<int, int>> unsent;     // a move made while waiting
    // Server time of the latest motion or release, sent in position and drop messages; CurrentTime
    // until the first one arrives.
    Time time = CurrentTime;
    const auto leave = [&] {
        if (target.window != 0) send_message(display, target.window, atoms.leave, {static_cast<long>(source), 0, 0, 0, 0});
        target = {};
    };
    // Packs root coordinates as x in the high 16 bits and y in the low 16, so (300, 200) becomes
    // 19661000; it starts the status wait and drops any held-back move.
    const auto position = [&](int x, int y) {
        send_message(display, target.window, atoms.position,
                     {static_cast<long>(source), 0, (static_cast<long>(x) << 16) | (y & 0xFFFF),
                      static_cast<long>(time), static_cast<long>(atoms.action_copy)});
        status_due = Clock::now() + timeouts.status;
        unsent.reset();
    };
    // On a change of target, sends leave to the old one and enter to the new one, with the version
    // in the top byte of the second word and text/uri-list as the only type offered.
    const auto moved = [&](int x, int y) {
        const Target under = target_at(display, atoms, root, source, x, y);
        if (under.window != target.window) {
            leave();
            target = under;
            // A new target has to accept on its own; an earlier acceptance does not carry over.
            accepted = false;
            status_due.reset();
            if (target.window != 0) {
                send_message(display, target.window, atoms.enter,
                             {static_cast<long>(source), target.version << 24, static_cast<long>(atoms.uri_list), 0, 0});
            }
        }
        if (target.window == 0) return;
        // While a status is awaited, only the latest point is kept, so at most one position is
        // ever outstanding.
        if (status_due) {
            unsent = std::pair{x, y};
        } else {
            position(x, y);
        }
    };

    DragEnd end = DragEnd::Cancelled;
    bool released = false;
    auto idle_deadline = Clock::now() + timeouts.idle;
    for (;;) {
        Clock::time_point deadline = idle_deadline;
        // The wait wakes for whichever comes first: the idle limit or the pending status.
        if (status_due) deadline = std::min(deadline, *status_due);
        const std::optional<XEvent> event = next_event(display, filter, deadline);
        if (!event) {
            if (status_due && Clock::now() >= *status_due) {
                // A target that does not answer takes nothing.
                status_due.reset();
                accepted = false;
                // Before the release a silent target only loses its acceptance and the drag goes
                // on; after it, the drag ends below as Refused.
                if (!released) continue;
            }
            if (released || Clock::now() >= idle_deadline) {
                leave();
                end = released ? DragEnd::Refused : DragEnd::Cancelled;
                break;
            }
            continue;
        }
        // Any drag event, even a selection request, restarts the idle limit.
        idle_deadline = Clock::now() + timeouts.idle;
        if (event->type == SelectionRequest) {
            answer_request(display, atoms, event->xselectionrequest, uri_list);
        } else if (event->type == MotionNotify && !released) {
            time = event->xmotion.time;
            moved(event->xmotion.x_root, event->xmotion.y_root);
        } else if (event->type == KeyPress && !released) {
            // Index 0 reads the keysym without shift, so Escape is seen whatever modifiers are
            // held.
            if (XLookupKeysym(const_cast<XKeyEvent*>(&event->xkey), 0) == XK_Escape) {
                leave();
                end = DragEnd::Cancelled;
                break;
            }
        } else if (event->type == ButtonRelease && !released && event->xbutton.button == Button1) {
            time = event->xbutton.time;
            released = true;
        } else if (event->type == ClientMessage && event->xclient.message_type == atoms.status &&
                   static_cast<Window>(event->xclient.data.l[0]) == target.window && target.window != 0) {
            // Bit 0 of the second word is the target's accept flag.
            accepted = (event->xclient.data.l[1] & 1) != 0;
            status_due.reset();
            // A move held back while waiting goes out now; after the release no new position is
            // sent.
            if (unsent && !released) position(unsent->first, unsent->second);
        } else if (event->type == ClientMessage && event->xclient.message_type == atoms.finished &&
                   static_cast<Window>(event->xclient.data.l[0]) == target.window && target.window != 0) {
            end = DragEnd::Dropped;
            target = {};
            break;
        }
        // Drops only once the release is in and no status is pending, so the acceptance tested
        // answers the last position sent.
        if (released && !status_due && target.window != 0 && end != DragEnd::Dropped) {
            if (!accepted) {
                leave();
                end = DragEnd::Refused;
                break;
            }
            // Dropped: serve the file until the target says it has finished.
            send_message(display, target.window, atoms.drop, {static_cast<long>(source), 0, static_cast<long>(time), 0, 0});
            const Clock::time_point finish_by = Clock::now() + timeouts.finished;
            // Stays Refused unless XdndFinished arrives before finish_by.
            end = DragEnd::Refused;
            // Keeps answering selection requests while waiting, because the target fetches the
            // data between the drop and its finished message.
            while (const std::optional<XEvent> next = next_event(display, filter, finish_by)) {
                if (next->type == SelectionRequest) {
                    answer_request(display, atoms, next->xselectionrequest, uri_list);
                } else if (next->type == ClientMessage && next->xclient.message_type == atoms.finished &&
                           static_cast<Window>(next->xclient.data.l[0]) == target.window) {
                    end = DragEnd::Dropped;
                    break;
                }
            }
            break;
        }
        // A release with no target under the pointer ends the drag at once.
        if (released && target.window == 0) {
            end = DragEnd::Refused;
            break;
        }
    }
    XUngrabKeyboard(display, CurrentTime);
    XUngrabPointer(display, CurrentTime);
    XFlush(display);
    return end;
}

// Uses the window of the calling thread's current GL context as the source, so it only works on a
// thread where that context is current.
bool drag_out_copy(const std::filesystem::path& path) {
    GLFWwindow* window = glfwGetCurrentContext();
    if (window == nullptr) return false;
    Display* display = glfwGetX11Display();
    const Window source = glfwGetX11Window(window);
    if (display == nullptr || source == 0) return false;
    // The URI is built from the absolute, normalised path; an empty result returns false without
    // starting a drag.
    const std::string uri = file_uri(std::filesystem::absolute(path).lexically_normal());
    if (uri.empty()) return false;
    // Each text/uri-list line ends in CRLF; the empty braces give the default timeouts.
    const DragEnd end = run_xdnd_drag(display, source, uri + "\r\n", {});

    // The window saw the button go down when the drag began; the release
    // happened during the drag. When the button is up now, hand the window
    // one release so it does not think it is still held.
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
    if (XQueryPointer(display, source, &root_return, &child, &root_x, &root_y, &x, &y, &mask) &&
        (mask & Button1Mask) == 0) {
        XEvent release{};
        release.xbutton.type = ButtonRelease;
        release.xbutton.display = display;
        release.xbutton.window = source;
        release.xbutton.root = root_return;
        release.xbutton.time = CurrentTime;
        release.xbutton.x = x;
        release.xbutton.y = y;
        release.xbutton.x_root = root_x;
        release.xbutton.y_root = root_y;
        // The state still shows the button down, as it does in a release the server sends.
        release.xbutton.state = Button1Mask;
        release.xbutton.button = Button1;
        release.xbutton.same_screen = True;
        // Put back at the head of Xlib's queue, so the window's next event processing reads it.
        XPutBackEvent(display, &release);
    }
    // Dropped, Refused and Cancelled all count as a drag that ran; only Failed returns false.
    return end != DragEnd::Failed;
}

}  // namespace tamsel
