#include "window/a11y/mirror.h"

#include <algorithm>
#include <unordered_set>

namespace tamsel::a11y {

namespace {

using ui::AccessibleItem;
using ui::AccessibleStates;

// Items whose objects differ in what they can do are not the same node:
// one replaces the other.
bool same_shape(const AccessibleItem& a, const AccessibleItem& b) {
    return a.role == b.role && a.actionable == b.actionable && a.editable == b.editable &&
           a.value.has_value() == b.value.has_value() && a.text.has_value() == b.text.has_value();
}

int index_in(const std::vector<MirrorNode*>& list, const MirrorNode* node) {
    const auto at = std::find(list.begin(), list.end(), node);
    return at == list.end() ? -1 : static_cast<int>(at - list.begin());
}

struct StateField {
    MirrorState state;
    bool AccessibleStates::*field;
};

constexpr StateField kStates[] = {
    {MirrorState::Enabled, &AccessibleStates::enabled},     {MirrorState::Focusable, &AccessibleStates::focusable},
    {MirrorState::Checkable, &AccessibleStates::checkable}, {MirrorState::Checked, &AccessibleStates::checked},
    {MirrorState::Expandable, &AccessibleStates::expandable}, {MirrorState::Expanded, &AccessibleStates::expanded},
    {MirrorState::Selected, &AccessibleStates::selected},   {MirrorState::Showing, &AccessibleStates::showing},
    {MirrorState::Busy, &AccessibleStates::busy},           {MirrorState::Modal, &AccessibleStates::modal},
    {MirrorState::Invalid, &AccessibleStates::invalid},
};

}  // namespace

Mirror::Mirror() = default;

Mirror::~Mirror() = default;

MirrorNode* Mirror::find(ImGuiID key) {
    const auto found = nodes_.find(key);
    return found == nodes_.end() ? nullptr : found->second.get();
}

void Mirror::destroy(MirrorNode& node, MirrorListener& listener) {
    for (MirrorNode* child : node.children) {
        if (child->parent == &node) destroy(*child, listener);
    }
    listener.destroyed(node);
    nodes_.erase(node.item.key);
}

void Mirror::clear(MirrorListener& listener) {
    for (MirrorNode* child : root_.children) destroy(*child, listener);
    root_.children.clear();
}

void Mirror::update(const ui::AccessibleFrame& frame, double now, MirrorListener& listener) {
    // The frame's items by id; an id drawn twice counts once, as first drawn.
    std::unordered_map<ImGuiID, const AccessibleItem*> drawn;
    std::vector<const AccessibleItem*> order;
    for (const AccessibleItem& item : frame) {
        if (item.key != 0 && drawn.emplace(item.key, &item).second) order.push_back(&item);
    }
    const auto is_drawn = [&](const MirrorNode* node) {
        const auto found = drawn.find(node->item.key);
        return found != drawn.end() && same_shape(*found->second, node->item);
    };

    // What stays without being drawn: the members of a drawn group that
    // keeps them, and theirs.
    std::unordered_set<const MirrorNode*> kept;
    const auto keep = [&](auto&& self, const MirrorNode& node) -> void {
        for (const MirrorNode* child : node.children) {
            if (is_drawn(child)) continue;
            kept.insert(child);
            self(self, *child);
        }
    };
    for (const AccessibleItem* item : order) {
        if (!item->keeps_members) continue;
        if (const MirrorNode* node = find(item->key); node != nullptr && same_shape(node->item, *item)) keep(keep, *node);
    }

    // What went: told from the top down, each with what it held. A member
    // drawn this frame under another group is taken out first and goes
    // there below.
    const auto detach_drawn = [&](auto&& self, MirrorNode& node) -> void {
        for (MirrorNode*& child : node.children) {
            if (is_drawn(child)) {
                child->parent = nullptr;
                child = nullptr;
            } else {
                self(self, *child);
            }
        }
        std::erase(node.children, nullptr);
    };
    const auto prune = [&](auto&& self, MirrorNode& node) -> void {
        for (std::size_t i = 0; i < node.children.size();) {
            MirrorNode* child = node.children[i];
            if (is_drawn(child) || kept.count(child) != 0) {
                self(self, *child);
                ++i;
                continue;
            }
            listener.removed(*child, static_cast<int>(i));
            node.children.erase(node.children.begin() + static_cast<std::ptrdiff_t>(i));
            detach_drawn(detach_drawn, *child);
            destroy(*child, listener);
        }
    };
    prune(prune, root_);

    // The frame's nodes: new ones made, the others brought up to date.
    struct Change {
        MirrorNode* node;
        AccessibleItem before;
    };
    std::vector<Change> changes;
    std::unordered_set<MirrorNode*> made;
    for (const AccessibleItem* item : order) {
        MirrorNode* node = find(item->key);
        if (node == nullptr) {
            auto owned = std::make_unique<MirrorNode>();
            node = owned.get();
            node->item = *item;
            nodes_.emplace(item->key, std::move(owned));
            made.insert(node);
            continue;
        }
        changes.push_back({node, node->item});
        node->item = *item;
    }

    // Each group's members in the order drawn (the window's groups in their
    // reading order); a group that keeps its members keeps its list.
    std::unordered_map<ImGuiID, std::vector<MirrorNode*>> members;
    for (const AccessibleItem* item : order) {
        const ImGuiID parent = drawn.count(item->parent) != 0 ? item->parent : 0;
        members[parent].push_back(find(item->key));
    }
    std::stable_sort(members[0].begin(), members[0].end(),
                     [](const MirrorNode* a, const MirrorNode* b) { return a->item.order < b->item.order; });
    std::vector<MirrorNode*> parents{&root_};
    for (const AccessibleItem* item : order) {
        if (!item->keeps_members) parents.push_back(find(item->key));
    }
    std::vector<std::pair<MirrorNode*, int>> additions;
    for (MirrorNode* parent : parents) {
        std::vector<MirrorNode*>& now_members = members[parent == &root_ ? 0 : parent->item.key];
        // Members that moved to another group leave this one first.
        for (std::size_t i = parent->children.size(); i-- > 0;) {
            MirrorNode* child = parent->children[i];
            if (std::find(now_members.begin(), now_members.end(), child) != now_members.end()) continue;
            if (made.count(parent) == 0) listener.removed(*child, static_cast<int>(i));
            parent->children.erase(parent->children.begin() + static_cast<std::ptrdiff_t>(i));
        }
        const std::vector<MirrorNode*> before = parent->children;
        parent->children = now_members;
        for (std::size_t i = 0; i < now_members.size(); ++i) {
            MirrorNode* child = now_members[i];
            child->parent = parent;
            const bool told_with_parent = made.count(parent) != 0 && parent != &root_;
            if (index_in(before, child) < 0 && !told_with_parent) additions.emplace_back(child, static_cast<int>(i));
        }
    }
    // Made from the top down, so that a parent exists before its members.
    for (const AccessibleItem* item : order) {
        MirrorNode* node = find(item->key);
        if (made.count(node) != 0) listener.created(*node);
    }
    for (const auto& [node, index] : additions) listener.added(*node, index);

    // What changed of the nodes that stayed; the keyboard's move last, after
    // the control it left says so.
    MirrorNode* focused = nullptr;
    for (const Change& change : changes) {
        MirrorNode& node = *change.node;
        const AccessibleItem& before = change.before;
        const AccessibleItem& after = node.item;
        if (before.name != after.name) listener.name_changed(node);
        if (before.description != after.description) listener.description_changed(node);
        for (const StateField& state : kStates) {
            if (before.states.*state.field != after.states.*state.field) {
                listener.state_changed(node, state.state, after.states.*state.field);
            }
        }
        if (before.states.focused && !after.states.focused) listener.state_changed(node, MirrorState::Focused, false);
        if (!before.states.focused && after.states.focused) focused = &node;
        if (after.value && before.value && after.value->current != before.value->current) {
            // A progress bar moves with every frame it is drawn in: told a
            // few times a second at most, and always when it reaches an end.
            const bool at_end = after.value->current <= after.value->minimum ||
                                after.value->current >= after.value->maximum;
            if (now - node.value_told_at >= kValueInterval || (at_end && node.value_told != after.value->current)) {
                node.value_told_at = now;
                node.value_told = after.value->current;
                listener.value_changed(node);
            }
        }
        if (after.text && before.text) {
            if (after.text->text != before.text->text) {
                listener.text_changed(node, before.text->text);
            } else if (after.text->caret != before.text->caret) {
                listener.caret_moved(node);
            }
        }
    }
    for (MirrorNode* node : made) {
        if (node->item.states.focused) focused = node;
    }
    if (focused != nullptr) listener.state_changed(*focused, MirrorState::Focused, true);
}

}  // namespace tamsel::a11y
