/*
 * Draws the program's widgets on the toolkit of toolkit.h: buttons, links, badges, a text field, a
 * switch, a segmented control, menu items, a spinner and labels. Most follow one path: `allocate`
 * takes a slot at the layout cursor, `sense` registers it for pointer, Tab order and anchors,
 * `accessible` marks its role for a screen reader, `button_colors` or the current palette gives
 * colours by state, and a `Painter` on the window's draw list paints it before the `Response` is
 * returned. The text field instead hands its text to ImGui::InputText and splits the draw list so
 * that its frame lies under the edit. Widgets share only the toolkit's and ImGui's state: palette,
 * Tab order, accessible recording, pointer shape and repaint requests.
 */
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>

#include <imgui_stdlib.h>

#include "ui/accessible.h"
#include "ui/anchors.h"

namespace tamsel::ui {

namespace {

// Primary button labels and the selected segment use the semibold face; every other label here is
// proportional, both at 14 points.
constexpr TextFont kLabel{14, FontFamily::Proportional};
constexpr TextFont kStrongLabel{14, FontFamily::Semibold};

// `text_width` measures and `styled_button` paints with this same choice, so the measured slot and
// the painted label agree.
TextFont label_font(ButtonStyle style) { return style == ButtonStyle::Primary ? kStrongLabel : kLabel; }

bool has_icon(IconChoice choice) { return choice != kNoIcon; }

// The label's ID in the current ID scope is hashed once more with one salt byte, so one text used
// by different widget kinds (links 0x11, menu items 0x3E, labels 0x5A and 0x7A, pills 0xB1,
// buttons their icon choice) gives different IDs.
ImGuiID id_of(std::string_view text, std::uint8_t salt) {
    const ImGuiID base = ImGui::GetID(text.data(), text.data() + text.size());
    return ImHashData(&salt, 1, base);
}

// For example, centre (10, 10) and side 16 give the square from (2, 2) to (18, 18).
ImRect square_at(ImVec2 center, float side) {
    return {{center.x - side / 2, center.y - side / 2}, {center.x + side / 2, center.y + side / 2}};
}

// Disabled outranks pressed, which outranks hovered, so a disabled widget never shows hover
// colours, even though `sense` still reports hovering for it.
WidgetState state_of(const Response& r, bool enabled) {
    if (!enabled) return WidgetState::Disabled;
    if (r.pressed) return WidgetState::Pressed;
    if (r.hovered) return WidgetState::Hovered;
    return WidgetState::Idle;
}

// Its capitals centred on `center_y`: labels of one size in a row share a
// baseline, whichever family each is in.
void paint_label_centered_y(Painter& painter, float left, float center_y, const TextFont& font, Color color,
                            std::string_view text) {
    paint_text(painter, {left, text_top(font, centered_baseline(painter, center_y, font.size))}, font, color, text);
}

// Paints into the draw list of the window being built, so it is only used between a window's begin
// and end.
Painter window_painter() { return Painter(ImGui::GetWindowDrawList()); }

// What a screen reader is told a widget is, once `sense` has recorded it.
AccessibleItem* accessible(const Response& r, AccessibleRole role) {
    AccessibleItem* item = accessible_item(r.id);
    if (item != nullptr) item->role = role;
    return item;
}

// What the Tab order calls a button that shows only an icon.
std::string_view icon_name(IconChoice choice) {
    // Each name is read at its icon's index, so the list's order has to follow IconKind's; any
    // choice at or past kIconKindCount falls back to "Button".
    static constexpr std::string_view kNames[kIconKindCount] = {
        "Discord", "Email",   "WhatsApp", "Ruler",    "Shrink",      "Gear",         "Question",
        "Folder",  "Play",    "Copy",     "Close",    "Scissors",    "Plus",         "Minus",
        "Film",    "Check",   "Success",  "Warning",  "Download",    "ChevronDown",  "ExternalLink",
        "Grip",    "Send",    "Lock",     "Again"};
    return choice < kIconKindCount ? kNames[choice] : std::string_view("Button");
}

}  // namespace

// [SECTION] Buttons and badges

ButtonColors button_colors(ButtonStyle style, WidgetState state, const Palette& p) {
    // Picks the fill, outline, label and icon colours of a button from its style and state; the
    // Primary label and icon share one colour.
    switch (style) {
        case ButtonStyle::Primary: {
            const Color fill = state == WidgetState::Disabled  ? p.accent_disabled
                               : state == WidgetState::Pressed ? p.accent_pressed
                               : state == WidgetState::Hovered ? p.accent_hover
                                                               : p.accent_strong;
            // White at 80 % stands out more on the dark theme's deep disabled
            // fill than white does on the enabled one: there the label is faint.
            const Color disabled_label = p.dark ? p.text_faint : Color::white_alpha(204);
            const Color label = state == WidgetState::Disabled ? disabled_label : p.on_accent;
            return {fill, {}, label, label};
        }
        case ButtonStyle::Secondary: {
            // A disabled Secondary button keeps the surface fill and its outline; only its text
            // and icon turn faint.
            const Color fill = state == WidgetState::Pressed   ? p.fill_active
                               : state == WidgetState::Hovered ? p.fill_hover
                                                               : p.surface;
            const bool disabled = state == WidgetState::Disabled;
            return {fill, {1, p.border_strong}, disabled ? p.text_faint : p.text,
                    disabled ? p.text_faint : p.text_secondary};
        }
        case ButtonStyle::Quiet: {
            const Color fill = state == WidgetState::Pressed   ? p.fill_active
                               : state == WidgetState::Hovered ? p.fill_hover
                                                               : Color::transparent();
            const bool disabled = state == WidgetState::Disabled;
            return {fill, {}, disabled ? p.text_faint : p.text, disabled ? p.text_faint : p.text_secondary};
        }
    }
    // Reached only for a value outside the three styles: everything empty.
    return {};
}

// Label width plus 28 of margin, plus 22 with an icon, but at least 96 for Primary and 64
// otherwise; an empty label gives a 36-point square. For example, a 50-point label with an icon in
// Primary: 50 + 28 + 22 = 100; without the icon 78, raised to 96.
float text_width(IconChoice icon_choice, std::string_view label, ButtonStyle style) {
    if (label.empty()) return 36;
    float width = text_size(label_font(style), label).x + 28;
    if (has_icon(icon_choice)) width += 22;
    return std::max(width, style == ButtonStyle::Primary ? 96.0f : 64.0f);
}

Response styled_button(IconChoice icon_choice, std::string_view label, ButtonStyle style, bool enabled, float height) {
    const ImRect rect = allocate({text_width(icon_choice, label, style), height});
    // Without a label the Tab order names the button by its icon, since there is no text to name
    // it by.
    Response r = sense(id_of(label, icon_choice), rect, tall_hit_area(rect), enabled,
                       label.empty() ? icon_name(icon_choice) : label);
    if (AccessibleItem* item = accessible(r, AccessibleRole::PushButton); item != nullptr && label.empty()) {
        // Never the icon's own name: its hover text, when the view gives it.
        item->name.clear();
        item->named_by_description = true;
    }
    const Palette& p = current_palette();
    const ButtonColors colors = button_colors(style, state_of(r, enabled), p);
    Painter painter = window_painter();
    painter.add(RectShape{rect, 6, ImDrawFlags_RoundCornersAll, colors.fill, colors.border, StrokePlace::Inside});
    // Only enabled Secondary buttons on the light theme get a faint dark line along their bottom
    // edge, inset 3 from each side.
    if (!p.dark && enabled && style == ButtonStyle::Secondary) {
        // Along the bottom edge as the outline lies on pixels: its last rows.
        const float y = painter.snapped(rect.Max.y) - 0.5f;
        painter.add(
            PathShape{{{rect.Min.x + 3, y}, {rect.Max.x - 3, y}}, false, {}, {1, Color::black_alpha(22)}, true});
    }
    const TextFont font = label_font(style);
    const float label_width = label.empty() ? 0 : text_size(font, label).x;
    // Icon and label are centred as one block: the icon's 15-point square is centred 8 from the
    // block's left and the label starts one gap later. With a 40-point label, block 62: x = centre
    // − 31, label at x + 22; icon only, block 16: the icon is centred on the button.
    const float gap = label.empty() ? 16 : 22;
    const ImVec2 center = rect.GetCenter();
    float x = center.x - (label_width + (has_icon(icon_choice) ? gap : 0)) / 2;
    if (has_icon(icon_choice)) {
        paint_icon(painter, square_at({x + 8, center.y}, 15), static_cast<IconKind>(icon_choice), colors.icon);
        x += gap;
    }
    if (!label.empty()) paint_label_centered_y(painter, x, center.y, font, colors.label, label);
    // Radius 8: the button's corner radius of 6 plus 2.
    if (r.focused) paint_focus_ring(painter, rect, 8);
    // Only an enabled button asks for the hand pointer.
    if (enabled && r.hovered) set_pointer_shape(PointerShape::PointingHand);
    return r;
}

// The 44-point square slot is already tall enough, so the hit area is the slot itself; the ID is
// the hover text salted by the icon kind.
Response icon_button(IconKind kind, std::string_view tooltip) {
    const ImRect rect = allocate({44, 44});
    Response r = sense(id_of(tooltip, static_cast<std::uint8_t>(kind)), rect, rect, true,
                       tooltip.empty() ? icon_name(icon(kind)) : tooltip);
    if (AccessibleItem* item = accessible(r, AccessibleRole::PushButton)) {
        // Named by its hover text, the keys that do the same apart.
        const NameAndKeys parts = name_and_keys(tooltip);
        item->name.assign(parts.name);
        item->shortcut.assign(parts.keys);
    }
    const Palette& p = current_palette();
    Painter painter = window_painter();
    const ImVec2 center = rect.GetCenter();
    // A 15-point circle shows hover and press; the focus ring is a 16-point circle in the accent
    // colour instead of `paint_focus_ring`'s rounded rectangle.
    if (r.pressed || r.hovered) painter.add(CircleShape{center, 15, r.pressed ? p.fill_active : p.fill_hover, {}});
    paint_icon(painter, square_at(center, 16), kind, p.text_secondary);
    if (r.focused) painter.add(CircleShape{center, 16, {}, {1.5f, p.accent}});
    if (r.hovered) hover_text(tooltip, r.rect);
    return r;
}

// 12 points of margin on the left and 32 on the right for the chevron, capped at 240. A 100-point
// label gives 144 with room 102, so it shows whole; a 300-point label gives 240 with room 198, so
// it is cut with "…".
float pill_width(std::string_view label) { return std::min(text_size(kLabel, label).x + 44, 240.0f); }

Response pill_button(std::string_view label, float height, const char* id) {
    const ImRect rect = allocate({pill_width(label), height});
    // With an `id` the widget's identity no longer follows its label, so a label that changes
    // between frames keeps one ID; otherwise the label is salted with 0xB1.
    Response r = sense(id != nullptr ? ImGui::GetID(id) : id_of(label, 0xB1), rect, tall_hit_area(rect), true, label);
    // Reported as a menu button that opens something, hence the expandable state.
    if (AccessibleItem* item = accessible(r, AccessibleRole::MenuButton)) item->states.expandable = true;
    const Palette& p = current_palette();
    Painter painter = window_painter();
    const Color fill = r.pressed ? p.fill_active : r.hovered ? p.fill_hover : p.surface;
    painter.add(RectShape{rect, 6, ImDrawFlags_RoundCornersAll, fill, {1, p.border_strong}, StrokePlace::Inside});
    const ImVec2 center = rect.GetCenter();
    const float room = (rect.Max.x - 30) - (rect.Min.x + 12);
    paint_label_centered_y(painter, rect.Min.x + 12, center.y, kLabel, p.text, truncated_text(kLabel, label, room));
    paint_icon(painter, square_at({rect.Max.x - 17, center.y}, 13), IconKind::ChevronDown, p.text_secondary);
    if (r.focused) paint_focus_ring(painter, rect, 8);
    return r;
}

Response external_link(std::string_view label) {
    constexpr TextFont kLink{13, FontFamily::Proportional};
    const ImVec2 size = text_size(kLink, label);
    // 14 points past the text hold the 11-point arrow icon, centred 7 after the text's end.
    const ImRect rect = allocate({size.x + 14, 24});
    // 10 points above and below bring the 24-point link to a 44-point hit area.
    const ImRect hit({rect.Min.x, rect.Min.y - 10}, {rect.Max.x, rect.Max.y + 10});
    Response r = sense(id_of(label, 0x11), rect, hit, true, label);
    accessible(r, AccessibleRole::Link);
    const Palette& p = current_palette();
    Painter painter = window_painter();
    const float center_y = rect.GetCenter().y;
    paint_text(painter, {rect.Min.x, center_y - size.y / 2}, kLink, p.accent_text, label);
    paint_icon(painter, square_at({rect.Min.x + size.x + 7, center_y}, 11), IconKind::ExternalLink, p.accent_text);
    if (r.hovered) {
        // The underline runs along the text's bottom edge and only while hovered, under the text
        // and not under the icon.
        const float y = center_y + size.y / 2;
        painter.add(PathShape{{{rect.Min.x, y}, {rect.Min.x + size.x, y}}, false, {}, {1, p.accent_text}, true});
        set_pointer_shape(PointerShape::PointingHand);
    }
    if (r.focused) paint_focus_ring(painter, rect, 6);
    return r;
}

std::string_view url_host(std::string_view address) {
    std::string_view rest = address;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (rest.size() >= 4 && rest.starts_with("www.")) rest.remove_prefix(4);
    return rest;
}

void header_badge(IconKind kind) {
    const ImRect rect = allocate({36, 36});
    // Not clickable: sensed only so that hovering and its place are known.
    sense(ImGui::GetID("header-badge"), rect, rect, false);
    const Palette& p = current_palette();
    Painter painter = window_painter();
    // A copy shifted 1.8 points down, in the accent scaled by 0.3, acts as the badge's shadow
    // under the accent square.
    ImRect shadow = rect;
    shadow.Translate({0, 1.8f});
    painter.add(RectShape{shadow, 10, ImDrawFlags_RoundCornersAll, p.accent.scaled(0.3f), {}, StrokePlace::Inside});
    painter.add(RectShape{rect, 10, ImDrawFlags_RoundCornersAll, p.accent, {}, StrokePlace::Inside});
    // The upper half, rounded only at the top, gets a faint white sheen over the fill.
    const ImRect top(rect.Min, {rect.Max.x, rect.GetCenter().y});
    painter.add(RectShape{top, 10, ImDrawFlags_RoundCornersTop, Color::white_alpha(28), {}, StrokePlace::Inside});
    paint_icon(painter, square_at(rect.GetCenter(), 18.72f), kind, Color::white());
}

// Paints a 20-point-high badge with the caller's painter at any point, without taking layout room,
// and gives its rectangle.
ImRect overlay_badge(Painter& painter, ImVec2 point, BadgeAnchor anchor, std::string_view label,
                     IconChoice icon_choice) {
    constexpr TextFont kBadge{12, FontFamily::Semibold};
    const float label_width = text_size(kBadge, label).x;
    const float width = label_width + 14 + (has_icon(icon_choice) ? 16 : 0);
    // Anchor values 0, 1 and 2 (higher ones clamped to 2) put `point` at the left, middle or right
    // edge, and at the top, middle or bottom. With a 40-point label, an icon and horizontal 1:
    // width 40 + 14 + 16 = 70, x = point.x − 35.
    const float x = point.x - width * static_cast<float>(std::min<std::uint8_t>(anchor.horizontal, 2)) / 2;
    const float y = point.y - 20 * static_cast<float>(std::min<std::uint8_t>(anchor.vertical, 2)) / 2;
    const ImRect rect({x, y}, {x + width, y + 20});
    painter.add(RectShape{rect, 10, ImDrawFlags_RoundCornersAll, Color::black_alpha(165),
                          {1, Color::white_alpha(40)}, StrokePlace::Inside});
    float at = x + 7;
    if (has_icon(icon_choice)) {
        paint_icon(painter, square_at({at + 6, y + 10}, 13), static_cast<IconKind>(icon_choice), Color::white());
        at += 16;
    }
    paint_label_centered_y(painter, at, y + 10, kBadge, Color::white(), label);
    return rect;
}

// [SECTION] Inputs, menus and labels

Response text_field(const char* id, std::string& text, float width, bool align_right, bool invalid) {
    const ThemeStyle& style = current_style();
    const Palette& p = current_palette();
    ImGui::PushID(id);
    // `allocate` moves the cursor past the field; that position is kept to put the cursor back
    // once the edit, which is placed over the field, is done.
    const ImRect rect = allocate({width, 32});
    const ImVec2 after = ImGui::GetCursorScreenPos();
    // What the field adds to the window's contents is its rectangle; moving
    // the cursor back below it at the end must not add the item spacing too.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 contents = window->DC.CursorMaxPos;

    // The field's frame is ours; the toolkit's edit draws only text, cursor
    // and selection inside it. Right alignment places the edit against the
    // right edge, as wide as the text needs.
    constexpr float kMargin = 8;
    const float text_width_now = text_size(kLabel, text).x;
    // The edit spans the text plus both margins and 2 more, pushed against the right edge but
    // never left of the field. For example, a 120-point field with 30 points of text gives an edit
    // 48 wide at its right end.
    const float edit_left = align_right ? std::max(rect.Min.x, rect.Max.x - text_width_now - 2 * kMargin - 2) : rect.Min.x;
    ImGui::SetCursorScreenPos({edit_left, rect.Min.y});
    ImGui::PushFont(font(kLabel.family, kLabel.size));
    // (32 − 14) / 2 = 9 points above and below centre the 14-point text in the 32-point field.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {kMargin, (32 - kLabel.size) / 2});
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    // The edit's own frame is transparent in every state, so only the frame painted below shows.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, p.text.to_imgui());
    // The field draws its own ring, around the whole field.
    ImGui::PushStyleColor(ImGuiCol_NavHighlight, IM_COL32(0, 0, 0, 0));
    ImGui::SetNextItemWidth(rect.Max.x - edit_left);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The frame goes under the edit: reserve its place in the draw list.
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);
    const ImGuiID focus_key = ImGui::GetID("##focus");
    const ImGuiID edit_id = ImGui::GetID("##edit");
    // The Tab stop is the edit's ID under the field's name and spans the whole field rectangle.
    add_tab_stop(edit_id, rect, id, true);
    if (anchor_recording()) record_anchor(id, {rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y});
    // Focus comes from a request for the edit or from the flag set by a click last frame; the flag
    // is cleared first, so it acts for one frame only, and SetKeyboardFocusHere acts on the
    // InputText that follows.
    if (take_edit_request(edit_id) || ImGui::GetStateStorage()->GetBool(focus_key)) {
        ImGui::GetStateStorage()->SetBool(focus_key, false);
        ImGui::SetKeyboardFocusHere();
    }
    // Text a screen reader sets is taken as typed: the edit lets go of what
    // it held, and the change is reported as a keystroke's would be.
    std::optional<std::string> given = take_queued_text(edit_id);
    if (given && ImGui::GetActiveID() == edit_id) ImGui::ClearActiveID();
    if (given) text = std::move(*given);
    Response r;
    r.changed = ImGui::InputText("##edit", &text) || given.has_value();
    r.id = ImGui::GetItemID();
    r.rect = rect;
    r.hit = rect;
    // Hovering also counts over the part of a right-aligned field outside the edit.
    r.hovered = ImGui::IsItemHovered() || ImGui::IsMouseHoveringRect(rect.Min, rect.Max);
    const bool editing = ImGui::IsItemActive();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // Focused while editing, or while keyboard navigation is on the edit and its highlight shows.
    r.focused = editing || (g.NavId == r.id && !g.NavDisableHighlight);
    r.lost_focus = ImGui::IsItemDeactivated();
    if (accessible_recording()) {
        AccessibleItem item;
        item.key = r.id;
        item.role = AccessibleRole::TextField;
        item.name = id;
        item.rect = rect;
        item.states.focusable = true;
        item.states.focused = r.focused;
        item.states.invalid = invalid;
        item.editable = true;
        // The caret, in characters, while the edit has it; else at the end.
        const ImGuiInputTextState& edit = g.InputTextState;
        const int length = static_cast<int>(ImTextCountCharsFromUtf8(text.data(), text.data() + text.size()));
        // With "abc" and no edit active, the caret is reported at 3; while editing, the edit's
        // cursor is clamped to 0..length.
        const int caret = editing && edit.ID == r.id ? std::clamp(edit.Stb.cursor, 0, length) : length;
        item.text = AccessibleText{text, caret};
        record_accessible(std::move(item));
    }
    // The edit covers only the text's part of a right-aligned field: a click
    // anywhere else in the field gives it the keyboard in the next frame,
    // with the text selected.
    if (!editing && r.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsWindowHovered() &&
        !ImGui::IsItemHovered()) {
        ImGui::GetStateStorage()->SetBool(focus_key, true);
    }
    // Five colours, two style variables and the font were pushed above; these counts have to match
    // them.
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();

    list->ChannelsSetCurrent(0);
    // Frame visuals follow editing, then hovering; an invalid field replaces the outline with the
    // error colour, 1.5 points while editing.
    const WidgetVisuals& visuals = editing ? style.active : r.hovered ? style.hovered : style.inactive;
    Stroke outline = visuals.outline;
    if (invalid) outline = {editing ? 1.5f : 1.0f, p.error};
    Painter field_painter(list);
    field_painter.add(RectShape{rect, style.inactive.rounding, ImDrawFlags_RoundCornersAll,
                                style.text_edit_background, outline, StrokePlace::Inside});
    // The ring shows for keyboard navigation only, not while the edit was entered by the pointer.
    if (g.NavId == r.id && !g.NavDisableHighlight) paint_focus_ring(field_painter, rect, style.inactive.rounding + 2);
    list->ChannelsMerge();
    if (r.hovered) set_pointer_shape(PointerShape::Text);
    // The cursor and the contents' extent go back to what `allocate` left, so the edit placed over
    // the field neither moves the layout nor adds spacing.
    ImGui::SetCursorScreenPos(after);
    window->DC.CursorMaxPos = contents;
    ImGui::PopID();
    return r;
}

Response toggle_switch(const char* id, bool& value, bool enabled) {
    // A 44 × 32 slot with 6 points above and below gives a 44-point hit area.
    const ImRect slot = allocate({44, 32});
    const ImRect hit({slot.Min.x, slot.Min.y - 6}, {slot.Max.x, slot.Max.y + 6});
    Response r = sense(ImGui::GetID(id), slot, hit, enabled, id);
    if (r.clicked) {
        // A click flips the caller's value in place and reports the change.
        value = !value;
        r.changed = true;
    }
    if (AccessibleItem* item = accessible(r, AccessibleRole::Switch)) {
        item->states.checkable = true;
        item->states.checked = value;
    }
    const Palette& p = current_palette();
    Painter painter = window_painter();
    const ImVec2 center = slot.GetCenter();
    const ImRect bar({center.x - 20, center.y - 10}, {center.x + 20, center.y + 10});
    // Disabled, as a disabled Primary button is: its fill, and on it the
    // label's colour; off, the faint text colour.
    const Color on_fill = enabled ? p.accent_strong : p.accent_disabled;
    // The knob takes the colour a disabled Primary label would have.
    const Color on_knob = enabled ? Color::white() : p.dark ? p.text_faint : Color::white_alpha(204);
    const Color off_colour = enabled ? p.text_secondary : p.text_faint;
    if (value) {
        painter.add(RectShape{bar, 10, ImDrawFlags_RoundCornersAll, on_fill, {}, StrokePlace::Inside});
    } else {
        painter.add(RectShape{bar, 10, ImDrawFlags_RoundCornersAll, {}, {1, off_colour}, StrokePlace::Inside});
    }
    const float t = animate_bool(r.id, value);
    // The knob's centre moves 20 points, from 10 inside the left end to 10 inside the right end,
    // eased by `animate_bool`; t = 0.5 puts it at the bar's centre.
    const float x = (bar.Max.x - 10) * t + (bar.Min.x + 10) * (1 - t);
    // The knob grows from radius 5 to 6 under the pointer, only when enabled.
    const float knob = enabled && r.hovered ? 6.0f : 5.0f;
    painter.add(CircleShape{{x, bar.GetCenter().y}, knob, value ? on_knob : off_colour, {}});
    if (r.focused) paint_focus_ring(painter, bar, 12);
    return r;
}

std::optional<size_t> segmented_control(std::string_view id, const std::vector<std::string>& options,
                                        size_t selected) {
    // Each segment is its label plus 24; the 4 added to the total is 2 points of track around the
    // segments. With no options only the empty track is drawn.
    std::vector<float> widths;
    float total = 4;
    for (const std::string& option : options) {
        widths.push_back(text_size(kLabel, option).x + 24);
        total += widths.back();
    }
    const ImRect rect = allocate({total, 32});
    ImGui::PushID(id.data(), id.data() + id.size());
    sense(ImGui::GetID("track"), rect, rect, false);
    // Its segments are one choice: a screen reader hears them as radio
    // buttons of one group.
    const AccessibleGroup group(ImGui::GetID("track"), AccessibleRole::Grouping);
    const Palette& p = current_palette();
    Painter painter = window_painter();
    painter.add(RectShape{rect, 7, ImDrawFlags_RoundCornersAll, p.track, {1, p.border_strong.scaled(0.6f)},
                          StrokePlace::Inside});
    // Set only by a click: the caller keeps the selection and passes it back as `selected`; an
    // index outside the options highlights no segment.
    std::optional<size_t> result;
    float left = rect.Min.x + 2;
    for (size_t i = 0; i < options.size(); ++i) {
        const ImRect segment({left, rect.Min.y + 2}, {left + widths[i], rect.Min.y + 30});
        left += widths[i];
        const ImRect hit({segment.Min.x, segment.Min.y - 6}, {segment.Max.x, segment.Max.y + 6});
        // The index goes into the ID, so options with the same text are still different segments.
        ImGui::PushID(static_cast<int>(i));
        const Response r = sense(ImGui::GetID("segment"), segment, hit, true, options[i]);
        ImGui::PopID();
        const bool is_selected = i == selected;
        if (AccessibleItem* item = accessible(r, AccessibleRole::RadioButton)) {
            item->states.checkable = true;
            item->states.checked = is_selected;
        }
        if (is_selected) {
            ImRect shadow = segment;
            shadow.Translate({0, 1});
            painter.add(RectShape{shadow, 6, ImDrawFlags_RoundCornersAll, p.shadow, {}, StrokePlace::Inside});
            painter.add(RectShape{segment, 6, ImDrawFlags_RoundCornersAll, p.thumb, {0.75f, p.divider},
                                  StrokePlace::Inside});
        } else {
            if (r.pressed || r.hovered) {
                painter.add(RectShape{segment, 6, ImDrawFlags_RoundCornersAll, r.pressed ? p.fill_active : p.fill_hover,
                                      {}, StrokePlace::Inside});
            }
            // A divider separates two unselected neighbours only; none is drawn beside the
            // selected segment or after the last.
            if (i + 1 < options.size() && i + 1 != selected) {
                painter.add(PathShape{{{segment.Max.x, segment.Min.y + 7}, {segment.Max.x, segment.Max.y - 7}},
                                      false, {}, {1, p.border_strong.scaled(0.7f)}, true});
            }
        }
        const TextFont font = is_selected ? kStrongLabel : kLabel;
        const ImVec2 center = segment.GetCenter();
        // Centred with the font actually painted, so the wider semibold label of the selected
        // segment stays centred in its slot.
        paint_label_centered_y(painter, center.x - text_size(font, options[i]).x / 2, center.y, font, p.text,
                               options[i]);
        if (r.focused) paint_focus_ring(painter, segment, 8);
        if (r.clicked) result = i;
    }
    ImGui::PopID();
    return result;
}

Response menu_item(std::string_view label, bool current) {
    // As wide as the menu's content region, at least 160 points.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 160.0f);
    const ImRect rect = allocate({width, 36});
    Response r = sense(id_of(label, 0x3E), rect, rect, true, label);
    if (AccessibleItem* item = accessible(r, AccessibleRole::MenuItem)) {
        // Only the current item is reported as checkable and checked.
        item->states.checkable = current;
        item->states.checked = current;
    }
    const Palette& p = current_palette();
    Painter painter = window_painter();
    // Keyboard focus shows as the hover fill rather than as a ring.
    if (r.pressed || r.hovered || r.focused) {
        painter.add(RectShape{rect, 4, ImDrawFlags_RoundCornersAll, r.pressed ? p.fill_active : p.fill_hover, {},
                              StrokePlace::Inside});
    }
    const float center_y = rect.GetCenter().y;
    if (current) paint_icon(painter, square_at({rect.Min.x + 16, center_y}, 14), IconKind::Check, p.accent);
    // The label starts at 34 whether or not the check mark is drawn, so the labels of a menu line
    // up.
    paint_label_centered_y(painter, rect.Min.x + 34, center_y, kLabel, p.text, label);
    // A click closes the popup this item is in.
    if (r.clicked) ImGui::CloseCurrentPopup();
    return r;
}

void menu_separator() {
    const ImRect rect = allocate({ImGui::GetContentRegionAvail().x, 9});
    const float y = rect.GetCenter().y;
    window_painter().add(
        PathShape{{{rect.Min.x + 6, y}, {rect.Max.x - 6, y}}, false, {}, {1, current_palette().border}, true});
}

// A 16-point spinner: a track circle of radius 6.5 and, over it, an arc of 17 points spanning 4
// radians that turns 5 radians a second.
void spinner() {
    const ImRect rect = allocate({16, 16});
    const Palette& p = current_palette();
    Painter painter = window_painter();
    const ImVec2 center = rect.GetCenter();
    painter.add(CircleShape{center, 6.5f, {}, {2, p.track}});
    const float start = 5.0f * static_cast<float>(ImGui::GetTime());
    std::vector<ImVec2> arc;
    for (int k = 0; k <= 16; ++k) {
        const float a = start + 0.25f * static_cast<float>(k);
        arc.push_back({center.x + 6.5f * std::cos(a), center.y + 6.5f * std::sin(a)});
    }
    painter.add(PathShape{std::move(arc), false, {}, {2, p.accent}});
    // Asks for the next frame each time it is drawn, so it keeps turning while shown.
    request_repaint();
}

namespace {

// Builds a response from the item just submitted, so it must follow the label's item directly;
// only hovering is filled in and no Tab stop is made.
Response label_response(ImGuiID id) {
    Response r;
    r.id = id;
    r.rect = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    r.hit = r.rect;
    r.hovered = ImGui::IsItemHovered();
    return r;
}

}  // namespace

void family_label(std::string_view text, FontFamily family, float size, Color color) {
    wrapped_label(text, {size, family}, color);
    // A screen reader is told the label's text over the item's rectangle.
    if (accessible_recording()) accessible_label(text, {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
}

Response sized_label(std::string_view text, float size, Color color) {
    family_label(text, FontFamily::Proportional, size, color);
    return label_response(id_of(text, 0x5A));
}

Response truncated_label(std::string_view text, float size, Color color) {
    const TextFont f{size, FontFamily::Proportional};
    // Cut to the content region's remaining width and shown on one line.
    const std::string shown = truncated_text(f, text, ImGui::GetContentRegionAvail().x);
    line_label(shown, f, color);
    // Read whole, as its hover text shows it.
    if (accessible_recording()) accessible_label(text, {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    Response r = label_response(id_of(text, 0x7A));
    // The full text appears as hover text only when it was cut.
    if (r.hovered && shown != text) hover_text(text, r.rect);
    return r;
}

}  // namespace tamsel::ui
