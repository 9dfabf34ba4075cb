/*
 * Connects the GLFW window to Xlib for what GLFW leaves out: theme cursors, the _GTK_THEME_VARIANT
 * property, the connection's descriptor and queue, and a watch on XDND drags. Every entry point
 * gets its Display through display_of and returns 0, -1, false or nothing when there is none.
 * DragWatch installs on_wire_event as Xlib's ClientMessage converter. That converter runs inside
 * whatever call reads the connection and copies the four XDND message kinds for the watched window
 * into the one process-wide Hook. DragWatch::update later swaps those messages out and turns them
 * into the hovering state, and no Xlib call is made while the Hook's mutex is held.
 */
#include "window/x11.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

// GLFW's X11 accessors, declared here: glfw3native.h wants the XRandR headers
// for them, which we don't use.
extern "C" {
Display* glfwGetX11Display(void);
Window glfwGetX11Window(GLFWwindow* window);
}

namespace tamsel::window::detail {

namespace {

// Null for a null window, and null when GLFW has no X11 display; each caller below reads null as
// "not on X11".
Display* display_of(GLFWwindow* window) {
    if (window == nullptr) return nullptr;
    return glfwGetX11Display();
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Runs `request` with X errors ignored (a window that vanished gives BadWindow,
// which would otherwise end the process).
template <class F>
auto ignoring_x_errors(Display* display, F&& request) {
    // The first sync sends errors from earlier requests to the previous handler, so only this
    // request's errors are swallowed; the second makes the server answer this request before that
    // handler is put back.
    XSync(display, False);
    auto* previous = XSetErrorHandler(ignore_x_errors);
    auto result = request();
    XSync(display, False);
    XSetErrorHandler(previous);
    return result;
}

}  // namespace

// Tries the names in order and stops at the first cursor Xcursor loads; the caller owns it and
// gives it back with free_theme_cursor.
unsigned long load_theme_cursor(GLFWwindow* window, std::initializer_list<const char*> names) {
    Display* display = display_of(window);
    if (display == nullptr) return 0;
    for (const char* name : names) {
        if (const Cursor cursor = XcursorLibraryLoadCursor(display, name)) return cursor;
    }
    return 0;
}

void show_theme_cursor(GLFWwindow* window, unsigned long cursor) {
    Display* display = display_of(window);
    if (display == nullptr || cursor == 0) return;
    XDefineCursor(display, glfwGetX11Window(window), cursor);
    XFlush(display);
}

void free_theme_cursor(GLFWwindow* window, unsigned long cursor) {
    Display* display = display_of(window);
    if (display == nullptr || cursor == 0) return;
    XFreeCursor(display, cursor);
}

std::uint64_t x_window_id(GLFWwindow* window) { return glfwGetX11Window(window); }

int x_connection_descriptor(GLFWwindow* window) {
    Display* display = display_of(window);
    return display != nullptr ? ConnectionNumber(display) : -1;
}

bool x_events_queued(GLFWwindow* window) {
    Display* display = display_of(window);
    return display != nullptr && XPending(display) > 0;
}

void set_theme_variant(GLFWwindow* window, bool dark) {
    Display* display = display_of(window);
    if (display == nullptr) return;
    const Atom variant = XInternAtom(display, "_GTK_THEME_VARIANT", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const char* value = dark ? "dark" : "light";
    // Format 8 with the string's length and no terminator, so the property holds exactly the bytes
    // of "dark" or "light".
    XChangeProperty(display, glfwGetX11Window(window), variant, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value), static_cast<int>(std::strlen(value)));
    XFlush(display);
}

// The drag watch hooks Xlib's conversion of ClientMessage events from the wire:
// every one read on the connection passes through it once, whoever reads it
// (GLFW, inside glfwWaitEvents), and still reaches GLFW unchanged. The hook runs
// with the display locked, so it makes no Xlib call: it only notes the
// messages for DragWatch::update.
namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

enum class DragMessageType { Enter, Position, Leave, Drop };

// One XDND message as the hook copied it: data.l[0] is the source window, bit 0 of data.l[1] says
// the source offers more than three types, and data.l[2..4] hold the first three types.
struct DragMessage {
    DragMessageType type;
    unsigned long source;
    bool more_types;
    std::array<Atom, 3> types;
};

// Shared by the converter and every DragWatch; there is one for the whole process, so only the
// latest DragWatch's display and window are matched.
struct Hook {
    // Atomic because the converter reads it without the mutex, on whichever thread is reading the
    // connection.
    std::atomic<WireToEvent> previous{nullptr};
    std::mutex mutex;  // guards the rest
    Display* display = nullptr;
    Window window = 0;
    Atom enter = 0, position = 0, leave = 0, drop = 0;
    std::vector<DragMessage> messages;
};

Hook& hook() {
    static Hook instance;
    return instance;
}

// Chains to the earlier converter first, so GLFW gets the event exactly as it would without the
// hook; only format-32 ClientMessages are looked at after that.
Bool on_wire_event(Display* display, XEvent* event, xEvent* wire) {
    Hook& h = hook();
    WireToEvent previous = h.previous.load();
    // Until XESetWireToEvent has returned the previous converter, Xlib's own is it.
    const Bool converted = previous != nullptr ? previous(display, event, wire) : _XWireToEvent(display, event, wire);
    if (!converted || event->type != ClientMessage || event->xclient.format != 32) return converted;

    std::lock_guard lock(h.mutex);
    // Messages for another display or window, or those arriving while no watch is set (display
    // null), pass through untouched.
    if (display != h.display || event->xclient.window != h.window) return converted;
    const Atom type = event->xclient.message_type;
    const long* data = event->xclient.data.l;
    DragMessage message{DragMessageType::Enter, static_cast<unsigned long>(data[0]), (data[1] & 1) != 0,
                        {static_cast<Atom>(data[2]), static_cast<Atom>(data[3]), static_cast<Atom>(data[4])}};
    if (type == h.enter) {
        message.type = DragMessageType::Enter;
    } else if (type == h.position) {
        message.type = DragMessageType::Position;
    } else if (type == h.leave) {
        message.type = DragMessageType::Leave;
    } else if (type == h.drop) {
        message.type = DragMessageType::Drop;
    } else {
        return converted;
    }
    // A drag sends positions as the pointer moves; a bounded list is plenty.
    if (h.messages.size() < 4096) h.messages.push_back(message);
    return converted;
}

}  // namespace

struct DragWatch::Atoms {
    Display* display = nullptr;
    Atom uri_list = 0;
    Atom type_list = 0;
};

DragWatch::DragWatch(GLFWwindow* window) : window_(window), atoms_(std::make_unique<Atoms>()) {
    Display* display = display_of(window);
    if (display == nullptr) return;
    atoms_->display = display;
    atoms_->uri_list = XInternAtom(display, "text/uri-list", False);
    atoms_->type_list = XInternAtom(display, "XdndTypeList", False);

    // Xlib calls stay outside the hook's lock: the hook takes it with the
    // display locked.
    const Window x_window = glfwGetX11Window(window);
    const Atom enter = XInternAtom(display, "XdndEnter", False);
    const Atom position = XInternAtom(display, "XdndPosition", False);
    const Atom leave = XInternAtom(display, "XdndLeave", False);
    const Atom drop = XInternAtom(display, "XdndDrop", False);
    Hook& h = hook();
    {
        std::lock_guard lock(h.mutex);
        h.display = display;
        h.window = x_window;
        h.enter = enter;
        h.position = position;
        h.leave = leave;
        h.drop = drop;
        h.messages.clear();
    }
    // Set last, once the hook knows the window, so the converter never matches half-set fields;
    // XESetWireToEvent returns the converter it replaces, which on_wire_event then chains to.
    h.previous = XESetWireToEvent(display, ClientMessage, on_wire_event);
}

DragWatch::~DragWatch() {
    if (atoms_->display == nullptr) return;
    Hook& h = hook();
    const WireToEvent previous = h.previous.load();
    // Puts back the replaced converter, or Xlib's own when none was recorded; the hook is then
    // reset under its lock, so later events match nothing.
    XESetWireToEvent(atoms_->display, ClientMessage, previous != nullptr ? previous : _XWireToEvent);
    h.previous = nullptr;
    std::lock_guard lock(h.mutex);
    h.display = nullptr;
    h.window = 0;
    h.messages.clear();
}

// Swaps the pending messages out under the lock and handles them after it is released, because
// Enter may call XGetWindowProperty and the converter takes the same lock while the display is
// locked.
bool DragWatch::update(double now) {
    const bool was_hovering = hovering_;
    std::vector<DragMessage> messages;
    if (atoms_->display != nullptr) {
        Hook& h = hook();
        std::lock_guard lock(h.mutex);
        messages.swap(h.messages);
    }

    for (const DragMessage& message : messages) {
        switch (message.type) {
            case DragMessageType::Enter: {
                source_ = message.source;
                offers_files_ = std::find(message.types.begin(), message.types.end(), atoms_->uri_list) !=
                                message.types.end();
                // More than three types: the full list is in the source's XdndTypeList property,
                // read with X errors ignored because the source window may already be gone, which
                // then counts as no files.
                if (!offers_files_ && message.more_types) {
                    Display* display = atoms_->display;
                    offers_files_ = ignoring_x_errors(display, [&] {
                        Atom actual_type = 0;
                        int actual_format = 0;
                        unsigned long count = 0, after = 0;
                        unsigned char* data = nullptr;
                        const int status =
                            XGetWindowProperty(display, message.source, atoms_->type_list, 0, LONG_MAX, False,
                                               XA_ATOM, &actual_type, &actual_format, &count, &after, &data);
                        bool found = false;
                        if (status == Success && data != nullptr && actual_type == XA_ATOM && actual_format == 32) {
                            const auto* types = reinterpret_cast<const Atom*>(data);
                            found = std::find(types, types + count, atoms_->uri_list) != types + count;
                        }
                        if (data != nullptr) XFree(data);
                        return found;
                    });
                }
                // A drag without files still records its source, so its Position, Leave and Drop
                // are matched but never set hovering.
                hovering_ = offers_files_;
                last_message_ = now;
                break;
            }
            case DragMessageType::Position:
                // Only positions from the source of the last Enter count; each one renews
                // last_message_ and so pushes the deadline forward.
                if (message.source != source_) break;
                hovering_ = offers_files_;
                last_message_ = now;
                break;
            case DragMessageType::Leave:
            case DragMessageType::Drop:
                if (message.source != source_) break;
                hovering_ = false;
                source_ = 0;
                break;
        }
    }
    // Checked after the batch, so a message in it renews the time first. For example, a last
    // message at 5.0 and now at 15.0 gives 10.0 ≥ 10, and the hover ends; at 14.9 it stays.
    if (hovering_ && now - last_message_ >= quiet_limit) hovering_ = false;
    return hovering_ != was_hovering;
}

std::optional<double> DragWatch::deadline() const {
    if (!hovering_) return std::nullopt;
    return last_message_ + quiet_limit;
}

}  // namespace tamsel::window::detail
