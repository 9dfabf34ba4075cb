#pragma once
// Dragging a file out of the window with the X drag-and-drop protocol
// (XDND): we are the source, offering the file as text/uri-list with the
// copy action. The drag runs modally: it grabs the pointer and keyboard and
// returns when the file was dropped, refused or the drag was given up.

#include <chrono>
#include <string>

namespace tamsel {

enum class DragEnd { Dropped, Refused, Cancelled, Failed };

struct DragTimeouts {
    // How long a target may take to answer a position, and to finish a drop.
    std::chrono::milliseconds status{2000};
    std::chrono::milliseconds finished{5000};
    // A drag with no pointer, key or target news for this long is given up.
    std::chrono::milliseconds idle{120000};
};

// Runs the drag on `display` (an Xlib Display*) from `source` (an X window of
// ours, viewable, which is never a target itself); `uri_list` is what a drop
// receives. Selection requests for the drag are answered while it runs; other
// events stay queued for their owner.
DragEnd run_xdnd_drag(void* display, unsigned long source, const std::string& uri_list, const DragTimeouts& timeouts);

}  // namespace tamsel
