#pragma once
// Where things are on screen, for automation scripts: the user interface
// records named rectangles while a script runs, and the script's commands
// read them. Process-wide, behind a lock of its own; entries are only added
// or replaced, never removed.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tamsel {

// A rectangle in points, in window coordinates.
struct AnchorRect {
    float min_x = 0;
    float min_y = 0;
    float max_x = 0;
    float max_y = 0;
    bool operator==(const AnchorRect&) const = default;
};

// Name → rectangle, in byte-wise name order.
using AnchorMap = std::map<std::string, AnchorRect, std::less<>>;

// Stores `rect` under `name`, replacing an earlier entry.
void record_anchor(const std::string& name, const AnchorRect& rect);

// The entry under `name`, looked up exactly; none when there is none.
std::optional<AnchorRect> find_anchor(const std::string& name);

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

}  // namespace tamsel
