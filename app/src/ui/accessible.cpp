/*
 * Builds, frame by frame, a flat list of what a screen reader is told, with each item's parent
 * taken from a stack of the groups open while it is drawn. All of it lives in one static record
 * that `state()` resets whenever the toolkit's frame count moves on, so a frame nobody takes is
 * never mixed with the next. Widgets record items, then complete or rename them by key during the
 * same frame, and `take_accessible_frame` hands over the list. Presses and texts from the screen
 * reader wait in a queue that is not reset with the frame; widgets take them by key, and
 * `take_accessible_frame` ages them.
 */
#include "ui/accessible.h"

#include <algorithm>
#include <utility>

#include "ui/toolkit.h"

namespace tamsel::ui {

namespace {

// One entry for each `AccessibleGroup` now open; `labels` gives the place of its next label.
struct OpenGroup {
    ImGuiID key = 0;
    std::uint32_t labels = 0;  // labels recorded in it so far
};

struct Queued {
    ImGuiID key = 0;
    std::optional<std::string> text;  // none: a press
    int frames = 0;                   // frames drawn since it was queued
};

// Kept in one function-local static, used from the UI thread only.
struct AccessibleState {
    int frame_number = -1;  // the toolkit's frame the record is of
    AccessibleFrame frame;
    std::vector<OpenGroup> groups;
    std::uint32_t window_labels = 0;
    std::vector<Queued> queued;
};

// The frame is checked on every access; with no toolkit context the frame is -1. The queue is
// never cleared here, only aged in `take_accessible_frame`.
AccessibleState& state() {
    static AccessibleState s;
    // A frame nobody took (a window whose frames are not published) is
    // dropped as the next one records.
    const int frame = ImGui::GetCurrentContext() != nullptr ? ImGui::GetFrameCount() : -1;
    if (frame != s.frame_number) {
        s.frame_number = frame;
        s.frame.clear();
        s.groups.clear();
        s.window_labels = 0;
    }
    return s;
}

ImGuiID current_parent() {
    const AccessibleState& s = state();
    return s.groups.empty() ? 0 : s.groups.back().key;
}

}  // namespace

void set_accessible_recording(bool on) { detail::accessible_recording_on.store(on, std::memory_order_relaxed); }

// The pointer points into the frame's vector, so a later record may move the item; complete it
// before recording another.
AccessibleItem* record_accessible(AccessibleItem item) {
    if (!accessible_recording() || item.key == 0) return nullptr;
    item.parent = current_parent();
    return &state().frame.emplace_back(std::move(item));
}

// The search starts at the back, so when a key was recorded twice in one frame, the later item is
// found.
AccessibleItem* accessible_item(ImGuiID key) {
    if (!accessible_recording() || key == 0) return nullptr;
    AccessibleFrame& frame = state().frame;
    for (auto it = frame.rbegin(); it != frame.rend(); ++it) {
        if (it->key == key) return &*it;
    }
    return nullptr;
}

// Example: "Add videos (Ctrl+O)" ends in ')', " (" is at 10, and the keys are `substr(12, 19 - 10
// - 3)` = "Ctrl+O", leaving "Add videos". Text that starts with " (" or has a space inside the
// parentheses stays whole.
NameAndKeys name_and_keys(std::string_view text) {
    // Keys are short and hold no space: "Ctrl+,", "F1", "Ctrl+O".
    if (!text.ends_with(')')) return {text, {}};
    const std::size_t open = text.rfind(" (");
    if (open == std::string_view::npos || open == 0) return {text, {}};
    const std::string_view keys = text.substr(open + 2, text.size() - open - 3);
    if (keys.empty() || keys.find(' ') != std::string_view::npos) return {text, {}};
    return {text.substr(0, open), keys};
}

// An icon-only item takes its name and keys from the text. If the text's name equals the item's
// name, only the keys are taken. Any other text becomes the description, with its keys left in it.
void describe_accessible(ImGuiID key, std::string_view description) {
    AccessibleItem* item = accessible_item(key);
    if (item == nullptr) return;
    const NameAndKeys parts = name_and_keys(description);
    if (item->named_by_description) {
        item->name.assign(parts.name);
        item->shortcut.assign(parts.keys);
    } else if (parts.name == item->name) {
        item->shortcut.assign(parts.keys);
    } else {
        item->description.assign(description);
    }
}

// Labels outside any group count on the window's counter. The key is built from the label's place
// and the parent's id, so the second label of a group keeps its key when its text changes.
void accessible_label(std::string_view text, const ImRect& rect) {
    if (!accessible_recording() || text.empty()) return;
    AccessibleState& s = state();
    std::uint32_t& count = s.groups.empty() ? s.window_labels : s.groups.back().labels;
    const std::uint32_t place = count++;
    const ImGuiID parent = current_parent();
    AccessibleItem item;
    item.key = ImHashData(&place, sizeof place, ImHashStr("label", 0, parent));
    item.role = AccessibleRole::Label;
    item.name.assign(text);
    item.rect = rect;
    record_accessible(std::move(item));
}

// Only switches, text fields and groupings are renamed; buttons and labels in the range keep their
// own names.
void name_accessible_controls(std::size_t first, std::string_view name, std::string_view description) {
    AccessibleFrame& frame = state().frame;
    for (std::size_t i = first; i < frame.size(); ++i) {
        AccessibleItem& item = frame[i];
        if (item.role != AccessibleRole::Switch && item.role != AccessibleRole::TextField &&
            item.role != AccessibleRole::Grouping) {
            continue;
        }
        item.name.assign(name);
        item.description.assign(description);
    }
}

// The group's item is recorded before it is pushed, so its parent is the group around it. `open_`
// is set only when something was pushed, so the destructor pops only its own entry.
AccessibleGroup::AccessibleGroup(ImGuiID key, AccessibleRole role, std::string_view name,
                                 std::string_view description, int order)
    : key_(key) {
    if (!accessible_recording() || key == 0) return;
    AccessibleItem item;
    item.key = key;
    item.role = role;
    item.name.assign(name);
    item.description.assign(description);
    item.order = order;
    record_accessible(std::move(item));
    state().groups.push_back({key, 0});
    open_ = true;
}

// If the frame was reset since the constructor ran, the top is no longer this group and nothing is
// popped.
AccessibleGroup::~AccessibleGroup() {
    if (!open_) return;
    std::vector<OpenGroup>& groups = state().groups;
    if (!groups.empty() && groups.back().key == key_) groups.pop_back();
}

AccessibleItem* AccessibleGroup::item() { return open_ ? accessible_item(key_) : nullptr; }

// Each take adds one to a queued entry's count, and it is dropped at the third take after it was
// queued (count 3 > 2).
AccessibleFrame take_accessible_frame() {
    AccessibleState& s = state();
    AccessibleFrame frame = std::exchange(s.frame, {});
    s.groups.clear();
    s.window_labels = 0;
    // A press or text for a widget that is no longer drawn is dropped after
    // a frame or two: it may not wait for another widget to take its id.
    std::erase_if(s.queued, [](Queued& q) { return ++q.frames > 2; });
    return frame;
}

std::size_t accessible_count() { return state().frame.size(); }

// Nothing is sorted when an item from `first` on belongs to a nested group. A stable sort keeps
// the drawing order of items with equal left edges.
void order_accessible_row(std::size_t first) {
    AccessibleFrame& frame = state().frame;
    if (first >= frame.size()) return;
    const ImGuiID parent = frame[first].parent;
    const bool one_group = std::all_of(frame.begin() + static_cast<std::ptrdiff_t>(first), frame.end(),
                                       [parent](const AccessibleItem& item) { return item.parent == parent; });
    if (!one_group) return;
    std::stable_sort(frame.begin() + static_cast<std::ptrdiff_t>(first), frame.end(),
                     [](const AccessibleItem& a, const AccessibleItem& b) { return a.rect.Min.x < b.rect.Min.x; });
}

void queue_activation(ImGuiID key) { state().queued.push_back({key, std::nullopt}); }

// Only the first matching press is taken; a second press for the same key waits for a later frame.
bool take_activation(ImGuiID key) {
    std::vector<Queued>& queued = state().queued;
    if (queued.empty()) return false;
    const auto found =
        std::find_if(queued.begin(), queued.end(), [key](const Queued& q) { return q.key == key && !q.text; });
    if (found == queued.end()) return false;
    queued.erase(found);
    // What the press changed shows in the next frame, as after a click.
    request_repaint();
    return true;
}

void queue_text(ImGuiID key, std::string text) { state().queued.push_back({key, std::move(text)}); }

// Every text queued for the key is removed, and the one queued last is returned.
std::optional<std::string> take_queued_text(ImGuiID key) {
    std::vector<Queued>& queued = state().queued;
    std::optional<std::string> text;
    // The last text given wins.
    for (auto it = queued.begin(); it != queued.end();) {
        if (it->key == key && it->text) {
            text = std::move(it->text);
            it = queued.erase(it);
            request_repaint();
        } else {
            ++it;
        }
    }
    return text;
}

// The queue is cleared as well, and `frame_number` returns to -1.
void reset_accessible() { state() = AccessibleState{}; }

}  // namespace tamsel::ui
