#include "drag_start.h"

#include "waits.h"

#include <X11/Xlib.h>

namespace tamsel::testing {

bool wait_for_drag_start(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Atom selection = XInternAtom(display, "XdndSelection", False);
    const bool started = wait_until([&] { return XGetSelectionOwner(display, selection) == window; });
    XCloseDisplay(display);
    return started;
}

}  // namespace tamsel::testing
