/*
 * Keeps named widget rectangles in one process-wide map behind one mutex, so other threads can
 * look up where a widget was last drawn. Recording overwrites the rectangle under a known name and
 * adds new names; `find_anchor` copies a rectangle out under the lock. `lock_anchors` hands out
 * the lock together with the map for reads of several entries that must see one state.
 */
#include "ui/anchors.h"

namespace tamsel::ui {
namespace {

std::mutex& anchors_lock() {
    static std::mutex lock;
    return lock;
}

AnchorMap& anchors() {
    static AnchorMap map;
    return map;
}

}  // namespace

// Only the flag's own value matters, so relaxed ordering is used; the map has its own lock.
void set_anchor_recording(bool on) { detail::anchor_recording_on.store(on, std::memory_order_relaxed); }

void record_anchor(std::string_view name, const AnchorRect& rect) {
    const std::lock_guard<std::mutex> lock(anchors_lock());
    AnchorMap& map = anchors();
    // Looked up first: a widget drawn again, frame after frame, allocates no name.
    if (const auto found = map.find(name); found != map.end()) {
        found->second = rect;
    } else {
        map.emplace(std::string(name), rect);
    }
}

// A copy is returned, so the rectangle stays usable after the lock is released.
std::optional<AnchorRect> find_anchor(std::string_view name) {
    const std::lock_guard<std::mutex> lock(anchors_lock());
    const auto found = anchors().find(name);
    if (found == anchors().end()) return std::nullopt;
    return found->second;
}

void clear_anchors() {
    const std::lock_guard<std::mutex> lock(anchors_lock());
    anchors().clear();
}

// The guard holds the mutex while it lives; calling the other functions here meanwhile would
// deadlock, since `std::mutex` is not recursive.
AnchorsGuard lock_anchors() { return AnchorsGuard(std::unique_lock<std::mutex>(anchors_lock()), anchors()); }

}  // namespace tamsel::ui
