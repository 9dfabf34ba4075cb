#pragma once
// The frame the three modal sheets share: a rounded card over a darkened
// backdrop, a tinted header band with a badge, a title and an optional
// subtitle, the sheet's body, and a footer band with its buttons.

#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/color.h"
#include "ui/icons.h"

namespace tamsel {

// What tells one sheet from another.
struct SheetLook {
    const char* modal_id;  // what the toolkit keys the card's place, scrolls and focus by
    float widest;          // the sheet's width when the window allows it
    ui::IconKind badge;
    std::string title;
    std::string subtitle;  // empty: none
};

// A sheet's width in a window whose content is `content_width` wide: at most
// `widest`, 24 points of window left free on each side when it allows it,
// never narrower than 320.
float sheet_width(float widest, float content_width);

// Shows the sheet centred in `content` in its modal area: header, body and
// footer band, each separated by a line. `body` and `footer` draw into the
// current toolkit window and are given the sheet width. The result is true
// when the backdrop was clicked or activated from the keyboard.
bool sheet_frame(const SheetLook& look, const ImRect& content, const std::function<void(float width)>& body,
                 const std::function<void(float width)>& footer);

// The header row: the badge, then the title (and the subtitle below it).
void sheet_header(float width, ui::IconKind badge, std::string_view title, std::string_view subtitle,
                  ui::Color text, ui::Color text_secondary);

// The footer's primary "Done" button; sets `done` when it is clicked.
void done_button(bool& done);

// The header band's fill: the accent tint made fainter, by 0.7 in the dark
// theme and 0.8 in the light one.
ui::Color header_band_color(ui::Color accent_tint, bool dark);

}  // namespace tamsel
