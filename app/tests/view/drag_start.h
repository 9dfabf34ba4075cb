#pragma once
// The start of a drag out, as another X client sees it: the drag takes the
// XdndSelection for its window just before it grabs the pointer, so input
// sent after that goes to the drag and not to whatever it would have met
// before it began. No X11 type shows here.

namespace tamsel::testing {

// Waits until `window` holds the XdndSelection; false when no drag from it
// began before the hang guard (or there is no display). On a connection of
// its own: the drag's is busy with the drag.
bool wait_for_drag_start(unsigned long window);

}  // namespace tamsel::testing
