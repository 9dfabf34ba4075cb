#pragma once
// What a screen reader is told of the window, recorded by the same widget
// calls that draw it. While recording is on (an accessibility layer runs,
// window/a11y), every widget that senses the pointer through `sense` records
// an item as it is drawn: its id, its name (the one Tab and the scripts know
// it by, anchors.h), where it is, whether it is enabled and has the
// keyboard; the widget then says what it is (a switch, a menu row, a link)
// and the view adds what only it knows (the hover text, through
// view::hover_text). Groups (a panel, a card, a dialog, a menu) hold what is
// drawn while they live. A frame's items are taken once it is drawn
// (take_accessible_frame) and the layer above keeps them, by id, between
// frames: a new control is published by the code that draws it, and nothing
// is listed twice. With recording off a widget pays one branch.
//
// The other way round: a screen reader's "press" or text reaches the
// widget in the next frame, as a click or typing would (queue_activation,
// queue_text); the widget takes it while it is drawn.
//
// UI thread only, but for the recording flag.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace tamsel::ui {

enum class AccessibleRole : std::uint8_t {
    Panel,
    Grouping,
    Label,
    PushButton,
    MenuButton,
    Menu,
    MenuItem,
    RadioButton,
    PageTabList,
    PageTab,
    Switch,
    TextField,
    Slider,
    Link,
    List,
    ListItem,
    ProgressBar,
    Dialog,
    Notification,
    Alert,
};

struct AccessibleStates {
    bool enabled = true;
    bool focusable = false;
    bool focused = false;
    bool checkable = false;
    bool checked = false;
    bool expandable = false;
    bool expanded = false;
    bool selected = false;
    bool showing = true;
    bool busy = false;
    bool modal = false;
    bool invalid = false;
    bool operator==(const AccessibleStates&) const = default;
};

// A number with its bounds: a slider's place, a progress bar's fill.
struct AccessibleValue {
    double current = 0;
    double minimum = 0;
    double maximum = 1;
    std::string text;  // as the window shows it ("1:02", "42 %"), or empty
    bool operator==(const AccessibleValue&) const = default;
};

// A text field's text and where its caret stands, in characters.
struct AccessibleText {
    std::string text;
    int caret = 0;
    bool operator==(const AccessibleText&) const = default;
};

struct AccessibleItem {
    ImGuiID key = 0;     // the widget's id; never 0
    ImGuiID parent = 0;  // the group it was drawn in; 0 for the window
    AccessibleRole role = AccessibleRole::PushButton;
    std::string name;
    std::string description;
    std::string shortcut;  // the keys that do the same, as the hover text gives them ("Ctrl+O")
    AccessibleStates states;
    ImRect rect;  // points, in the window
    std::optional<AccessibleValue> value;
    std::optional<AccessibleText> text;
    bool actionable = false;    // takes "press" (queue_activation)
    bool editable = false;      // takes text (queue_text)
    bool named_by_description = false;  // an icon alone: its hover text is its name
    // A group whose members were not drawn in this frame (a card out of
    // view): they stay as they were last drawn.
    bool keeps_members = false;
    int order = 0;  // among the window's groups: the order they are read in
};

// The items of one frame, in the order they were drawn.
using AccessibleFrame = std::vector<AccessibleItem>;

namespace detail {
inline std::atomic<bool> accessible_recording_on{false};
}  // namespace detail

inline bool accessible_recording() { return detail::accessible_recording_on.load(std::memory_order_relaxed); }
void set_accessible_recording(bool on);

// Records an item drawn now, in the group drawn around it; gives it back
// for the caller to complete (none while recording is off). The parent is
// filled in here.
AccessibleItem* record_accessible(AccessibleItem item);

// The item recorded in this frame under `key`, the last one first; none.
AccessibleItem* accessible_item(ImGuiID key);

// The description of the item `key` (its hover text); for a control that
// shows only an icon, its name. A hover text that is the name with its keys
// after it in parentheses ("Add videos (Ctrl+O)") gives the shortcut.
void describe_accessible(ImGuiID key, std::string_view description);

// A name of a hover text with its keys after it ("Help (F1)") parted into
// the name and the keys ("Help", "F1"); the keys empty when it has none.
struct NameAndKeys {
    std::string_view name;
    std::string_view keys;
};
NameAndKeys name_and_keys(std::string_view text);

// A text the window shows, recorded as a label of the current group (keyed
// by its place in the group, so that a text that changes keeps its item).
void accessible_label(std::string_view text, const ImRect& rect);

// The controls recorded from `first` on that are named by an id of the
// program's own (a switch, a text field, a segmented control's group) take
// the `name` and `description` the row shows beside them.
void name_accessible_controls(std::size_t first, std::string_view name, std::string_view description);

// A group around what is drawn while it lives. Its key is its own id.
class AccessibleGroup {
public:
    AccessibleGroup(ImGuiID key, AccessibleRole role, std::string_view name = {}, std::string_view description = {},
                    int order = 0);
    ~AccessibleGroup();
    AccessibleGroup(const AccessibleGroup&) = delete;
    AccessibleGroup& operator=(const AccessibleGroup&) = delete;
    // The group's item, to complete (none while recording is off).
    AccessibleItem* item();

private:
    ImGuiID key_ = 0;
    bool open_ = false;
};

// The items recorded since the last call, and a fresh record for the next
// frame.
AccessibleFrame take_accessible_frame();

// The number of items recorded so far in this frame, and the items from
// `first` on put in the order of their left edges (a row laid out right to
// left is read left to right), those of one group only.
std::size_t accessible_count();
void order_accessible_row(std::size_t first);

// [SECTION] From the screen reader to the widgets

// A press of the widget `key` in the next frame it is drawn in, as its click.
void queue_activation(ImGuiID key);
// Whether a press is waiting for `key`; takes it.
bool take_activation(ImGuiID key);

// The text field `key` gets `text` in the next frame, as if it were typed.
void queue_text(ImGuiID key, std::string text);
std::optional<std::string> take_queued_text(ImGuiID key);

// Forgets what was recorded and queued: for a new window.
void reset_accessible();

}  // namespace tamsel::ui
