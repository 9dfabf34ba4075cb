/*
 * Test helpers that watch a drag out from a separate X connection: one waits until the source
 * window owns XdndSelection, and one reads back a window's pixels as RGB bytes. Each call opens
 * its own display and closes it before returning, so it works while the window's own connection is
 * busy with the drag.
 */
#include "drag_start.h"

#include "waits.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tamsel::testing {

bool wait_for_drag_start(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Atom selection = XInternAtom(display, "XdndSelection", False);
    // Polls the selection owner until it is `window` or the hang guard runs out.
    const bool started = wait_until([&] { return XGetSelectionOwner(display, selection) == window; });
    XCloseDisplay(display);
    return started;
}

std::optional<ShownPicture> shown_picture(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    std::optional<ShownPicture> picture;
    XWindowAttributes attributes{};
    // An unreadable window or one with no area gives no picture.
    if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.width > 0 && attributes.height > 0) {
        if (XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
            picture.emplace();
            picture->width = static_cast<unsigned>(image->width);
            picture->height = static_cast<unsigned>(image->height);
            picture->rgb.reserve(static_cast<std::size_t>(picture->width) * picture->height * 3);
            for (int y = 0; y < image->height; ++y) {
                for (int x = 0; x < image->width; ++x) {
                    // Each channel is masked and shifted into one byte, with red taken from bits
                    // 16 to 23 and green from bits 8 to 15.
                    const unsigned long pixel = XGetPixel(image, x, y);
                    picture->rgb.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> 16));
                    picture->rgb.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> 8));
                    picture->rgb.push_back(static_cast<std::uint8_t>(pixel & image->blue_mask));
                }
            }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return picture;
}

}  // namespace tamsel::testing
