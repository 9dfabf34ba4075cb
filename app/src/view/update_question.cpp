// The question about automatic update checks: a card above the bottom bar
// that stays until the user answers it, with the answer's two buttons.

#include <algorithm>

#include "state/app.h"
#include "ui/accessible.h"
#include "ui/focus.h"
#include "ui/icons.h"
#include "ui/painter.h"
#include "ui/widgets.h"
#include "view/layout.h"
#include "view/main_view.h"

namespace tamsel {

namespace {

// The four margins and gaps below set where the icon, text and buttons sit inside the card, in the
// same units as the cursor positions.
constexpr float kMarginX = 16;
constexpr float kMarginY = 12;
constexpr float kIconSlot = 20;
constexpr float kGap = 12;
constexpr float kButtonGap = 8;
constexpr float kButtonHeight = 32;
constexpr float kTextSize = 14;
constexpr float kRounding = 10;
// Narrower than this, the text takes the whole card and the buttons go on a
// line of their own below it.
constexpr float kMinTextWidth = 200;

constexpr const char* kYes = "Check automatically";
constexpr const char* kNo = "Not now";

}  // namespace

void update_question(App& app) {
    const ui::Palette& palette = ui::current_palette();
    const ui::TextFont font{kTextSize, ui::FontFamily::Proportional};
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // The width is at least 1, so the later text width and the card rectangle stay positive even
    // when the region has collapsed.
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    const float inner_left = top.x + kMarginX;
    const float inner_right = top.x + width - kMarginX;
    // Both widths are measured with the same icon, label and style later given to styled_button,
    // so the slots laid out here match the buttons as drawn.
    const float yes_width = ui::text_width(ui::kNoIcon, kYes, ui::ButtonStyle::Primary);
    const float no_width = ui::text_width(ui::kNoIcon, kNo, ui::ButtonStyle::Secondary);
    const float buttons_width = no_width + kButtonGap + yes_width;
    // The text starts past the left margin, the icon's 20-unit slot and a 12-unit gap, 48 units
    // right of the card's edge.
    const float text_left = inner_left + kIconSlot + kGap;

    // The buttons beside the text while it has room, else under it.
    float text_width = inner_right - buttons_width - kGap - text_left;
    // With a 500-wide card and 250 of buttons, the text beside them would get 500 - 16 - 250 - 12
    // - 48 = 174, below 200, so the buttons drop under it and the text gets 500 - 16 - 48 = 436.
    const bool beside = text_width >= kMinTextWidth;
    if (!beside) text_width = std::max(1.0f, inner_right - text_left);
    const float text_height = view::label_height(update_question_text, font.family, font.size, text_width);
    const float row_top = top.y + kMarginY;
    // Beside the buttons, the row is at least a button tall so they fit in it; under them, the row
    // is just the text.
    const float text_row = beside ? std::max(kButtonHeight, text_height) : text_height;
    // Beside, the buttons are centred on the row; otherwise they start one button gap below the
    // text.
    const float buttons_top = beside ? row_top + (text_row - kButtonHeight) / 2 : row_top + text_row + kButtonGap;
    const float bottom = (beside ? row_top + text_row : buttons_top + kButtonHeight) + kMarginY;
    const ImRect card(top, {top.x + width, bottom});

    ui::Painter painter(ImGui::GetWindowDrawList());
    painter.add(ui::RectShape{card, kRounding, ImDrawFlags_RoundCornersAll, palette.surface, {1, palette.border},
                              ui::StrokePlace::Inside});
    const float text_center = row_top + text_row / 2;
    // Under the buttons, the icon is centred on the first button height of the text (or all of it,
    // if shorter), so it stays by the first line.
    const float icon_center = beside ? text_center : row_top + std::min(text_height, kButtonHeight) / 2;
    // An 18-unit square, one unit in from each side of the 20-unit slot.
    ui::paint_icon(painter, {{inner_left + 1, icon_center - 9}, {inner_left + 19, icon_center + 9}},
                   ui::IconKind::Download, palette.accent);
    ImGui::SetCursorScreenPos({text_left, beside ? text_center - text_height / 2 : row_top});
    ui::wrapped_label(update_question_text, font, palette.text, text_width);
    // The label's rectangle for assistive tools is the item wrapped_label just drew.
    ui::accessible_label(update_question_text, {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});

    bool yes = false;
    bool no = false;
    {
        // The braces end the row object's life right after the two buttons, before end_row is
        // called.
        const ui::TabRow row;
        // The pair is right-aligned: "Not now" first, then the primary button one gap to its
        // right, ending at the right margin.
        const float no_left = inner_right - buttons_width;
        ImGui::SetCursorScreenPos({no_left, buttons_top});
        const ui::Response not_now = ui::styled_button(ui::kNoIcon, kNo, ui::ButtonStyle::Secondary, true, kButtonHeight);
        view::hover_text(not_now, update_question_no_hover);
        no = not_now.clicked;
        ImGui::SetCursorScreenPos({no_left + no_width + kButtonGap, buttons_top});
        const ui::Response automatic =
            ui::styled_button(ui::kNoIcon, kYes, ui::ButtonStyle::Primary, true, kButtonHeight);
        view::hover_text(automatic, update_question_yes_hover);
        yes = automatic.clicked;
    }
    view::end_row(card);

    // Only a click stores an answer; either button answers, and only "Check automatically" passes
    // true.
    if (yes || no) set_automatic_update_checks(app, yes);
}

}  // namespace tamsel
