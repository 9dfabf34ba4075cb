#pragma once
// Where the window's widgets are, for scripts that drive the window: while
// recording is on, the toolkit's widgets record their rectangles by name as
// they are drawn, and a script's commands read them back. The program turns
// recording on when it starts a script; otherwise a widget pays one branch.
// The idea of a test engine's hooks in the widget code, kept in this layer:
// the tools above read what the toolkit records, the toolkit knows nothing of
// them.
//
// The naming rule. A widget is recorded under the name it has in the
// keyboard's Tab order (focus.h), whether it is enabled or not:
//   - a text button, link, drop-down pill, menu row or segment: its label as
//     shown ("Make It Fit", "Email", "2 at a time");
//   - a round icon button: its hover text ("Settings (Ctrl+,)"); a text
//     button without a label: its icon's name ("Plus", "Minus");
//   - a text field or switch: the id its caller gives it ("auto-check");
//   - what a view senses itself through `sense`: the name it passes there
//     ("trim-bar" for the trim sheet's timeline, a tile's title).
// Widgets without a name (badges, tracks, labels) are not recorded. A name
// drawn more than once (each card's "Cancel") keeps the rectangle drawn
// last. Names are compared byte for byte. Entries are only added or
// replaced while the window runs: a widget no longer drawn keeps its last
// place. clear_anchors forgets them all, for a test that starts afresh. A
// widget out of view in a scrolling area (a card further down the list) is
// scrolled into view before a script's pointer goes to it
// (scroll_to_tab_stop, focus.h).
//
// Process-wide, behind a lock of its own, so a reader on any thread sees
// whole entries.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::ui {

// A rectangle in points, in window coordinates, as the widget was drawn
// (not its larger hit area).
struct AnchorRect {
    float min_x = 0;
    float min_y = 0;
    float max_x = 0;
    float max_y = 0;
    bool operator==(const AnchorRect&) const = default;
};

// Name → rectangle, in byte-wise name order.
using AnchorMap = std::map<std::string, AnchorRect, std::less<>>;

namespace detail {
inline std::atomic<bool> anchor_recording_on{false};
}  // namespace detail

// Whether the toolkit's widgets record their rectangles. Off until turned on.
inline bool anchor_recording() { return detail::anchor_recording_on.load(std::memory_order_relaxed); }
void set_anchor_recording(bool on);

// Stores `rect` under `name`, replacing an earlier entry, whether recording
// is on or not (widgets ask `anchor_recording` first).
void record_anchor(std::string_view name, const AnchorRect& rect);

// The entry under `name`, looked up exactly; none when there is none.
std::optional<AnchorRect> find_anchor(std::string_view name);

// Forgets every entry.
void clear_anchors();

// The map, read under the lock for as long as the guard lives.
class AnchorsGuard {
public:
    const AnchorMap& map() const { return map_; }

private:
    friend AnchorsGuard lock_anchors();
    AnchorsGuard(std::unique_lock<std::mutex> lock, const AnchorMap& map) : lock_(std::move(lock)), map_(map) {}
    std::unique_lock<std::mutex> lock_;
    const AnchorMap& map_;
};
AnchorsGuard lock_anchors();

}  // namespace tamsel::ui
