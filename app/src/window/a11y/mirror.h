#pragma once
// The window's accessible tree as a screen reader last saw it: the items
// the widgets recorded in the frames drawn so far (ui/accessible.h), kept by
// their ids between frames. Each drawn frame is laid over it: an item drawn
// again keeps its node and tells what changed of it (name, states, value,
// text), a new one is added where it was drawn, one no longer drawn goes with
// what it held, but for the members of a group that says it keeps them (a
// card out of view). The window itself is the root.
//
// No accessibility library here: what changed is told to a MirrorListener
// (the ATK layer beside it), in an order a screen reader can follow: what
// went, then what came, then the other changes, the keyboard's move last.
// UI thread only.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ui/accessible.h"

namespace tamsel::a11y {

struct MirrorNode {
    ui::AccessibleItem item;
    MirrorNode* parent = nullptr;
    std::vector<MirrorNode*> children;
    void* peer = nullptr;            // what the listener made for it
    double value_told_at = -1e300;   // when its value was last told
    double value_told = 0;           // the value then
};

// Which state a change is of.
enum class MirrorState : std::uint8_t {
    Enabled, Focusable, Focused, Checkable, Checked, Expandable, Expanded, Selected, Showing, Busy, Modal, Invalid
};

class MirrorListener {
public:
    virtual ~MirrorListener() = default;
    // A node came, at `index` among its parent's children; its members came
    // with it (the listener is told of them through `created` only).
    virtual void created(MirrorNode& node) = 0;
    virtual void added(MirrorNode& node, int index) = 0;
    // A node goes, with its members, from `index` among its parent's
    // children; told before any of them is destroyed (`destroyed`, members
    // first).
    virtual void removed(MirrorNode& node, int index) = 0;
    virtual void destroyed(MirrorNode& node) = 0;
    virtual void name_changed(MirrorNode& node) = 0;
    virtual void description_changed(MirrorNode& node) = 0;
    virtual void state_changed(MirrorNode& node, MirrorState state, bool on) = 0;
    virtual void value_changed(MirrorNode& node) = 0;
    virtual void text_changed(MirrorNode& node, const std::string& before) = 0;
    virtual void caret_moved(MirrorNode& node) = 0;
};

class Mirror {
public:
    // Value changes (a progress bar's) are told at most this often a node.
    static constexpr double kValueInterval = 0.25;

    Mirror();
    ~Mirror();
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    // Lays a drawn frame over the tree; `now` in seconds, for the pace of
    // value changes.
    void update(const ui::AccessibleFrame& frame, double now, MirrorListener& listener);

    // The window.
    MirrorNode& root() { return root_; }
    // The node of the item `key`; none.
    MirrorNode* find(ImGuiID key);
    // Every node goes (told as destroyed, members first).
    void clear(MirrorListener& listener);

private:
    void destroy(MirrorNode& node, MirrorListener& listener);
    MirrorNode root_;
    std::unordered_map<ImGuiID, std::unique_ptr<MirrorNode>> nodes_;
};

}  // namespace tamsel::a11y
