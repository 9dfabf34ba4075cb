#pragma once
// The start of a drag out, as another X client sees it: the drag takes the
// XdndSelection for its window just before it grabs the pointer, so input
// sent after that goes to the drag and not to whatever it would have met
// before it began. And the window's picture as the X server shows it, which
// another client can read while the window's own thread is busy with the
// drag. No X11 type shows here.

#include <cstdint>
#include <optional>
#include <vector>

namespace tamsel::testing {

// Waits until `window` holds the XdndSelection; false when no drag from it
// began before the hang guard (or there is no display). On a connection of
// its own: the drag's is busy with the drag.
bool wait_for_drag_start(unsigned long window);

// What the X server shows of `window` now: red, green and blue bytes of each
// pixel, the top row first. None without a display or when it can't be read.
struct ShownPicture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgb;
};
std::optional<ShownPicture> shown_picture(unsigned long window);

}  // namespace tamsel::testing
