/*
 * Keeps the anchor map and its mutex as function-local statics made on first use. Every access
 * goes through that one mutex, so while a lock_anchors guard lives, record_anchor and find_anchor
 * wait.
 */
#include "automation/anchors.h"

namespace tamsel {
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

void record_anchor(const std::string& name, const AnchorRect& rect) {
    const std::lock_guard<std::mutex> lock(anchors_lock());
    anchors().insert_or_assign(name, rect);
}

std::optional<AnchorRect> find_anchor(const std::string& name) {
    const std::lock_guard<std::mutex> lock(anchors_lock());
    const auto found = anchors().find(name);
    if (found == anchors().end()) return std::nullopt;
    return found->second;
}

AnchorsGuard lock_anchors() { return AnchorsGuard(std::unique_lock<std::mutex>(anchors_lock()), anchors()); }

}  // namespace tamsel
