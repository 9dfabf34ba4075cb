#pragma once
// The program's own widgets, shared by the main view and the sheets: text
// buttons in three looks, round icon buttons, drop-down pills, links, badges,
// a one-line text field, an on/off switch, a segmented control, menu rows, a
// spinner and labels. Sizes are in points; colours come from the palette of
// the theme in use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/icons.h"
#include "ui/toolkit.h"

namespace tamsel::ui {

enum class ButtonStyle : std::uint8_t { Primary = 0, Secondary = 1, Quiet = 2 };

// An optional icon: kNoIcon for none.
using IconChoice = std::uint8_t;
inline IconChoice icon(IconKind kind) { return static_cast<IconChoice>(kind); }

// [SECTION] Buttons and badges

// The width `styled_button` takes: 36 for an icon alone; else the label at
// 14 points plus 28 (and 22 with an icon), at least 96 for Primary and 64
// for the others.
float text_width(IconChoice icon, std::string_view label, ButtonStyle style);

Response styled_button(IconChoice icon, std::string_view label, ButtonStyle style, bool enabled, float height);

Response icon_button(IconKind icon, std::string_view tooltip);

// The label's width plus 44, at most 240.
float pill_width(std::string_view label);

// `id`, when given, names the pill in place of its label: a pill whose label
// shows a choice stays the same widget when the choice changes, so that the
// keyboard's focus stays on it.
Response pill_button(std::string_view label, float height, const char* id = nullptr);

Response external_link(std::string_view label);

// The host of a web address: after "://" (when there is one), up to the next
// "/", without a leading "www.". A part of the same text.
std::string_view url_host(std::string_view address);

void header_badge(IconKind icon);

// Where a badge's point lies on it: 0 left/top, 1 centre, 2 right/bottom.
struct BadgeAnchor {
    std::uint8_t horizontal = 0;
    std::uint8_t vertical = 0;
};

ImRect overlay_badge(Painter& painter, ImVec2 point, BadgeAnchor anchor, std::string_view label, IconChoice icon);

// [SECTION] Inputs, menus and labels

Response text_field(const char* id, std::string& text, float width, bool align_right, bool invalid);

// An on/off switch in a 44 × 32 slot; a click flips `value`. A switch that
// is not `enabled` takes no click and no keyboard focus and is drawn in the
// faded colours of the toolkit's disabled widgets.
Response toggle_switch(const char* id, bool& value, bool enabled = true);

// The index of the option clicked in this frame (the selected one too).
std::optional<size_t> segmented_control(std::string_view id, const std::vector<std::string>& options,
                                        size_t selected);

// A click also closes the menu that holds the row.
Response menu_item(std::string_view label, bool current);

void menu_separator();

void spinner();

Response sized_label(std::string_view text, float size, Color color);
// A label in one of the theme's families, wrapping at the content region's edge.
void family_label(std::string_view text, FontFamily family, float size, Color color);
Response truncated_label(std::string_view text, float size, Color color);

// [SECTION] Colours by state, for tests and for callers that paint alike

enum class WidgetState : std::uint8_t { Idle, Hovered, Pressed, Disabled };

struct ButtonColors {
    Color fill;     // transparent: none
    Stroke border;  // width 0: none
    Color label;
    Color icon;
};

ButtonColors button_colors(ButtonStyle style, WidgetState state, const Palette& palette);

}  // namespace tamsel::ui
