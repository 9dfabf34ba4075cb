#pragma once
// The keyboard's way through the window. Dear ImGui's own Tab stops only at
// text edits and never leaves the window it is in, so the toolkit keeps the
// order itself: every widget that takes focus registers as it is drawn, and
// Tab and Shift+Tab move the focus along those registrations (wrapping at
// the ends), across all the window's panels. The focus itself stays where
// the toolkit keeps it (its nav id), so the arrow keys, Space and Enter act
// on the same widget, and the widget draws its own ring.
//
// Order: the parts of the window in their `TabSection` order, each part in
// the order its widgets were drawn, rows laid out right to left put back
// left to right. While a modal area is open, only its widgets take part;
// while a menu of the toolkit is open, only its rows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace tamsel::ui {

// A widget that Tab can reach, under `name` (what the order lists: its label,
// or the hover text of an icon-only widget). A text edit starts editing when
// Tab reaches it.
void add_tab_stop(ImGuiID id, const ImRect& rect, std::string_view name, bool text_edit = false);

// Whether Tab has just reached the text edit `id`: it then asks for the
// keyboard in this frame. Asks once.
bool take_edit_request(ImGuiID id);

// Widgets drawn while it lives belong to part `order` of the window; Tab
// visits the parts in ascending order whatever order they are drawn in.
class TabSection {
public:
    explicit TabSection(int order);
    ~TabSection();
    TabSection(const TabSection&) = delete;
    TabSection& operator=(const TabSection&) = delete;

private:
    int outer_;
};

// Widgets drawn while it lives stand side by side in one row: Tab visits
// them from left to right, whatever order they were drawn in.
class TabRow {
public:
    TabRow();
    ~TabRow();
    TabRow(const TabRow&) = delete;
    TabRow& operator=(const TabRow&) = delete;

private:
    int frame_;
    std::size_t first_;
    std::size_t first_accessible_;
};

// Widgets drawn while it lives belong to one block (a card of a list): Tab
// reaching one of them scrolls the whole block into view when it fits, so
// that the control is seen with what it belongs to.
class TabBlock {
public:
    TabBlock();
    TabBlock(const TabBlock&) = delete;
    TabBlock& operator=(const TabBlock&) = delete;
    // The block's rectangle, once its widgets are drawn; whether one of them
    // has the keyboard (shown or not: a click gives it too) or is being
    // edited.
    bool close(const ImRect& block);

private:
    int frame_;
    std::size_t first_;
};

// While a modal area is open (between these), only its widgets take part.
void begin_modal_tab_order();
void end_modal_tab_order();

// Whether a sheet (a modal area) is open, told a few times a frame as the
// window is drawn. When one opens, the control that had the keyboard is
// remembered, whatever opened the sheet: that control, a shortcut or a
// script. When it closes, the keyboard goes back to that control, showing
// its focus as it did before; or, when none had it (or its window is gone),
// to no control at all, so that the next Enter goes to the window and not to
// some control the toolkit picked.
void note_sheet(bool open);

// Scrolls the last widget drawn in the last frame under `name` (the one its
// anchor gives, anchors.h) into view with its block, as Tab does; gives how
// far it moves down the screen once the scroll is done (up: below 0), 0 when
// it is in view already, stands in no scrolling area or was not drawn.
float scroll_to_tab_stop(std::string_view name);

// A widget is being edited, or one of the last frame's widgets shows
// keyboard focus.
bool widget_has_keyboard_focus();

// A text edit is being typed into and holds a change (as of the last
// frame): its keys, Esc included, are its own.
bool text_edit_active();

// The name of the widget that has the keyboard (shows its focus or is being
// edited), as of the last frame.
std::optional<std::string> keyboard_focus_name();

// The names in Tab order, as of the last frame.
std::vector<std::string> tab_order();

// Forgets the order: for a new window.
void reset_tab_order();

}  // namespace tamsel::ui
