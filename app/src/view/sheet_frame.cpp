/*
 * Draws the card that modal sheets share. The width comes from the window and the height is the
 * one stored from the previous frame, so the card can be centred before its contents are measured.
 * Header, body and footer are laid out top to bottom into channel 1 of a split draw list. The
 * shadow, fill, bands, separators and outline are then painted into channel 0 once their edges are
 * known, and the merge puts them behind. The measured height is stored under the modal id for the
 * next frame, and a repaint is requested whenever it changed, so the card settles centred one
 * frame later.
 */
#include "view/sheet_frame.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ui/accessible.h"
#include "ui/painter.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"

namespace tamsel {
namespace {

// Used both as the window space kept free on each side of the sheet and as the inner padding left
// of the contents and above and below the body.
constexpr float kMargin = 24;
constexpr float kRadius = 12;
// A sheet is read after every part of the window under it.
constexpr int kDialogOrder = 100;

// A hairline across the sheet at `y`, in the border colour.
void separator(ui::Painter& painter, float left, float right, float y, ui::Color border) {
    // A filled rect one point high. The layout leaves exactly one point after `header_bottom` and
    // `body_bottom` for it.
    painter.add(ui::RectShape{{{left, y}, {right, y + 1}}, 0, ImDrawFlags_None, border, {}, ui::StrokePlace::Inside});
}

// Runs `contents` in a group whose top-left corner is `at` and gives its height.
float group_height(ImVec2 at, const std::function<void()>& contents) {
    // The height is read from the last item's rect, which after `EndGroup` is the whole group.
    ImGui::SetCursorScreenPos(at);
    ImGui::BeginGroup();
    contents();
    ImGui::EndGroup();
    return ImGui::GetItemRectSize().y;
}

}  // namespace

// Example: `widest` 560 in a 500-point window gives 500 − 48 = 452. A 300-point window gives 252,
// which is raised to 320.
float sheet_width(float widest, float content_width) {
    const float width = std::min(widest, content_width - 2 * kMargin);
    return std::max(320.0f, std::isnan(width) ? widest : width);
}

ui::Color header_band_color(ui::Color accent_tint, bool dark) {
    const float factor = dark ? 0.7f : 0.8f;
    const auto fainter = [factor](std::uint8_t byte) {
        // Every channel, alpha included, is scaled and rounded to nearest, so a tint of (100, 150,
        // 200, 40) becomes (70, 105, 140, 28) in the dark theme and (80, 120, 160, 32) in the
        // light one.
        return static_cast<std::uint8_t>(std::clamp(std::floor(byte * factor + 0.5f), 0.0f, 255.0f));
    };
    return {fainter(accent_tint.r), fainter(accent_tint.g), fainter(accent_tint.b), fainter(accent_tint.a)};
}

bool sheet_frame(const SheetLook& look, const ImRect& content, const std::function<void(float width)>& body,
                 const std::function<void(float width)>& footer) {
    const ui::Palette& palette = ui::current_palette();
    // Both edges on a 1/32-point grid, so the width does not flicker by a
    // rounding error while the window is resized.
    const float width = sheet_width(look.widest, ui::snap_to_32nds(content.Max.x) - ui::snap_to_32nds(content.Min.x));

    // The card is centred by the height it had in the last frame.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID(look.modal_id);
    // The stored height is 0 until a first frame has been measured. That frame draws the card from
    // the centre down, and the repaint below re-centres it.
    const float height = storage->GetFloat(key, 0.0f);
    const ImVec2 centre = content.GetCenter();
    // Floored so the card's edges fall on whole points.
    const ImVec2 top_left{std::floor(centre.x - width / 2), std::floor(centre.y - height / 2)};
    const ImRect card(top_left, {top_left.x + width, top_left.y + height});

    ui::begin_modal_area(look.modal_id, card);
    // A screen reader hears the sheet as a modal dialog under its title.
    std::optional<ui::AccessibleGroup> dialog;
    dialog.emplace(key, ui::AccessibleRole::Dialog, look.title, look.subtitle, kDialogOrder);
    if (ui::AccessibleItem* item = dialog->item()) {
        item->states.modal = true;
        // This rect comes from last frame's height. It is replaced by the measured one after
        // painting.
        item->rect = card;
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImDrawListSplitter splitter;
    // The backgrounds can only be sized once the contents are laid out. Channel 1 takes the
    // contents now, and channel 0 takes the backgrounds later, drawn beneath them on merge.
    splitter.Split(list, 2);
    splitter.SetCurrentChannel(list, 1);
    // With no vertical item spacing, the measured group heights hold only their contents, so the
    // bands and lines sum exactly. It is popped once the footer is done.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});

    const float left = top_left.x;
    const float right = top_left.x + width;
    float y = top_left.y;
    const float header = group_height({left + kMargin, y + 14}, [&] {
        sheet_header(width, look.badge, look.title, look.subtitle, palette.text, palette.text_secondary);
    });
    // There are 14 points above and below the header contents. Example: a top of 100 and a header
    // of 36 give a line at 164, and body contents starting at 165 + 24 = 189.
    const float header_bottom = y + 14 + header + 14;
    y = header_bottom + 1;
    const float body_height = group_height({left + kMargin, y + kMargin}, [&] { body(width); });
    const float body_bottom = y + kMargin + body_height + kMargin;
    y = body_bottom + 1;
    const float footer_top = y;
    group_height({left + kMargin, y + 12}, [&] {
        // Eight points between the footer's buttons.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 0});
        footer(width);
        ImGui::PopStyleVar();
        // The row is 32 high whatever its contents.
        ImGui::SetCursorScreenPos({left + kMargin, footer_top + 12});
        // Returns to the row's start so this 32-high dummy overlaps the footer's own items. The
        // group then spans at least the full width and 32 points, whatever the footer drew.
        ImGui::Dummy({width - 2 * kMargin, 32});
    });
    // The footer band is always 56 points high: 12 above, 32 for the row and 12 below.
    const float bottom = footer_top + 12 + 32 + 12;
    ImGui::PopStyleVar();

    // Behind the contents: shadow, card, bands and lines.
    splitter.SetCurrentChannel(list, 0);
    ui::Painter painter(list);
    const ImRect whole(top_left, {right, bottom});
    ui::paint_shadow(painter, whole, kRadius, ui::ShadowSpec{{0, 12}, 36, 0, palette.shadow});
    painter.add(ui::RectShape{whole, kRadius, ImDrawFlags_RoundCornersAll, palette.background, {},
                              ui::StrokePlace::Inside});
    // Only the header band rounds its top corners and only the footer band its bottom ones. The
    // outline painted last covers all their edges.
    painter.add(ui::RectShape{{top_left, {right, header_bottom}}, kRadius, ImDrawFlags_RoundCornersTop,
                              header_band_color(palette.accent_tint, palette.dark), {}, ui::StrokePlace::Inside});
    painter.add(ui::RectShape{{{left, footer_top}, {right, bottom}}, kRadius, ImDrawFlags_RoundCornersBottom,
                              palette.bar, {}, ui::StrokePlace::Inside});
    separator(painter, left, right, header_bottom, palette.border);
    separator(painter, left, right, body_bottom, palette.border);
    painter.add(ui::RectShape{whole, kRadius, ImDrawFlags_RoundCornersAll, {}, {1, palette.border},
                              ui::StrokePlace::Inside});
    splitter.Merge(list);
    if (ui::AccessibleItem* item = dialog->item()) item->rect = whole;
    // Ends the dialog's accessible group here, inside the modal area.
    dialog.reset();

    const bool backdrop_clicked = ui::end_modal_area();
    const float measured = bottom - top_left.y;
    storage->SetFloat(key, measured);
    // Only a change in height asks for another frame, so a settled sheet does not repaint itself.
    if (measured != height) ui::request_repaint();
    return backdrop_clicked;
}

void sheet_header(float width, ui::IconKind badge, std::string_view title, std::string_view subtitle,
                  ui::Color text, ui::Color text_secondary) {
    const float row_width = width - 2 * kMargin;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ui::TextFont title_font{17, ui::FontFamily::Semibold};
    const ImVec2 title_size = ui::text_size(title_font, title);
    const float subtitle_height = subtitle.empty() ? 0 : ui::text_size({13, ui::FontFamily::Proportional}, subtitle).y;
    const float column = subtitle.empty() ? title_size.y : title_size.y + 2 + subtitle_height;
    // At least 36 high for the badge, and at least a frame high. Example: a title 22 high and a
    // subtitle 18 high make a column of 42, so the badge sits 3 points down.
    const float row_height = std::max({36.0f, column, ImGui::GetFrameHeight()});

    ImGui::SetCursorScreenPos({origin.x, origin.y + (row_height - 36) / 2});
    ui::header_badge(badge);
    const float text_left = origin.x + 36 + 12;
    const float text_top = origin.y + (row_height - column) / 2;
    ui::Painter painter(ImGui::GetWindowDrawList());
    ui::paint_text(painter, {text_left, text_top}, title_font, text,
                   ui::truncated_text(title_font, title, row_width - 48));
    if (!subtitle.empty()) {
        ImGui::SetCursorScreenPos({text_left, text_top + title_size.y + 2});
        ImGui::PushTextWrapPos(origin.x + row_width);
        ui::sized_label(subtitle, 13, text_secondary);
        ImGui::PopTextWrapPos();
    }
    ImGui::SetCursorScreenPos(origin);
    // The painted title does not advance the cursor, so the dummy claims the whole row from its
    // origin and the header group measures `row_height`.
    ImGui::Dummy({row_width, row_height});
}

void done_button(bool& done) {
    // 32 high, the footer row's fixed height.
    if (ui::styled_button(ui::kNoIcon, "Done", ui::ButtonStyle::Primary, true, 32).clicked) done = true;
}

}  // namespace tamsel
