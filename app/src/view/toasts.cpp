// Toasts: the card of one toast and the stack at the bottom right of the
// window.

#include <algorithm>
#include <chrono>

#include "state/app.h"
#include "state/toasts.h"
#include "ui/accessible.h"
#include "ui/icons.h"
#include "ui/painter.h"
#include "ui/widgets.h"
#include "view/layout.h"
#include "view/main_view.h"

namespace tamsel {

namespace {

using ui::FontFamily;

constexpr float kMarginLeft = 12;
constexpr float kMarginY = 4;
constexpr float kIconSlotWidth = 20;
constexpr float kIconSlotHeight = 36;
constexpr float kCloseSlot = 44;
constexpr float kSpacing = 8;
constexpr float kColumnSpacing = 2;
constexpr float kColumnPad = 6;
constexpr float kTitleSize = 14;
constexpr float kBodySize = 12;
constexpr float kRounding = 10;
constexpr float kStackSpacing = 8;

// The text column's width in a card `width` wide: the margin, the icon slot,
// the Close slot and two gaps are taken off. Never below one point, so that a
// very narrow window still lays the texts out.
float column_width(float width) {
    return std::max(1.0f, width - kMarginLeft - kIconSlotWidth - kSpacing - kSpacing - kCloseSlot);
}

float column_height(const Toast& toast, float width) {
    const float wrap = column_width(width);
    float height =
        kColumnPad + kColumnSpacing + view::label_height(toast.title, FontFamily::Semibold, kTitleSize, wrap);
    if (!toast.body.empty()) {
        height += kColumnSpacing + view::label_height(toast.body, FontFamily::Proportional, kBodySize, wrap);
    }
    return height + kColumnSpacing + kColumnPad;
}

float row_height(const Toast& toast, float width) {
    return std::max({kCloseSlot, kIconSlotHeight, column_height(toast, width)});
}

}  // namespace

float toast_card_height(const Toast& toast, float width) { return row_height(toast, width) + 2 * kMarginY; }

std::optional<std::string> toast_card(const Toast& toast, float width, const ui::Palette& palette) {
    const float height = toast_card_height(toast, width);
    const ImRect card = ui::allocate({width, height});
    // A screen reader hears it as a notification, an error as an alert; one
    // pushed again is a new one.
    const auto created = toast.created.time_since_epoch().count();
    const ImGuiID key = ImHashData(&created, sizeof created, ImHashStr(toast.id.c_str()));
    const ui::AccessibleGroup notice(key,
                                     toast.kind == ToastKind::Error ? ui::AccessibleRole::Alert
                                                                    : ui::AccessibleRole::Notification,
                                     toast.title, toast.body);
    if (ui::AccessibleItem* item = ui::accessible_item(key)) item->rect = card;
    ui::Painter painter(ImGui::GetWindowDrawList());

    // The shadow reaches past the area the stack is drawn in.
    ImRect shadow_reach = card;
    shadow_reach.Expand(32);
    painter.draw_list()->PushClipRect(shadow_reach.Min, shadow_reach.Max, false);
    ui::paint_shadow(painter, card, kRounding, {{0, 4}, 16, 0, palette.shadow});
    painter.draw_list()->PopClipRect();
    painter.add(ui::RectShape{
        card, kRounding, ImDrawFlags_RoundCornersAll, palette.surface, {1, palette.border}, ui::StrokePlace::Inside});

    const float row_top = card.Min.y + kMarginY;
    const float row_center = row_top + row_height(toast, width) / 2;
    float x = card.Min.x + kMarginLeft;

    // The icon, 18 points square in its 20 × 36 cell.
    const ImVec2 icon_center{x + kIconSlotWidth / 2, row_center};
    const ImRect icon_rect({icon_center.x - 9, icon_center.y - 9}, {icon_center.x + 9, icon_center.y + 9});
    ui::paint_icon(painter, icon_rect, toast.icon, toast.kind == ToastKind::Error ? palette.warning : palette.accent);
    x += kIconSlotWidth + kSpacing;

    // The title and the body, wrapped within the column.
    const float column = column_width(width);
    {
        view::ContentRight narrow(x + column);
        float y = row_center - column_height(toast, width) / 2 + kColumnPad + kColumnSpacing;
        ImGui::SetCursorScreenPos({x, y});
        ui::family_label(toast.title, FontFamily::Semibold, kTitleSize, palette.text);
        if (!toast.body.empty()) {
            y += view::label_height(toast.title, FontFamily::Semibold, kTitleSize, column) + kColumnSpacing;
            ImGui::SetCursorScreenPos({x, y});
            ui::sized_label(toast.body, kBodySize, palette.text_secondary);
        }
    }

    // Close, at the card's right edge.
    ImGui::SetCursorScreenPos({card.Max.x - kCloseSlot, row_center - kCloseSlot / 2});
    const ui::Response close = ui::icon_button(ui::IconKind::Close, "Close");
    view::end_row(card);
    if (close.clicked) return toast.id;
    return std::nullopt;
}

float toast_card_width(float content_width) { return std::max(0.0f, std::min(content_width - 32, 380.0f)); }

void toast_stack(App& app, const ImRect& content, float bottom_panel_top, std::chrono::steady_clock::time_point now) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point>& held_since = app.ui.toasts_held_since;
    if (app.sheet.kind != Sheet::Kind::None) {
        if (!held_since) held_since = now;
        return;
    }
    if (held_since) {
        // Each toast takes up its life where the sheet stopped it; one that
        // came while the sheet was open starts it now.
        for (Toast& toast : app.toasts) toast.created += now - std::max(toast.created, *held_since);
        held_since.reset();
    }
    std::erase_if(app.toasts, [&](const Toast& toast) { return now - toast.created >= toast_lifetime(toast.kind); });
    if (app.toasts.empty()) return;

    Clock::duration soonest = Clock::duration::max();
    for (const Toast& toast : app.toasts) {
        soonest =
            std::min(soonest, std::max(Clock::duration::zero(), toast.created + toast_lifetime(toast.kind) - now));
    }
    ui::request_repaint_after(std::chrono::duration<double>(soonest).count() + 0.030);

    const float width = toast_card_width(content.GetWidth());
    float height = 0;
    for (const Toast& toast : app.toasts) height += toast_card_height(toast, width);
    height += kStackSpacing * static_cast<float>(app.toasts.size() - 1);
    const ImVec2 corner{content.Max.x - 16, bottom_panel_top - 12};
    const ImRect area({corner.x - width, corner.y - height}, corner);

    const ui::Palette& palette = ui::current_palette();
    std::optional<std::string> closed;
    ui::begin_layer_area(ui::Layer::Toasts, "##toast-stack", area, true);
    float y = area.Min.y;
    for (size_t i = 0; i < app.toasts.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        ImGui::SetCursorScreenPos({area.Min.x, y});
        if (auto id = toast_card(app.toasts[i], width, palette)) closed = std::move(id);
        y += toast_card_height(app.toasts[i], width) + kStackSpacing;
        ImGui::PopID();
    }
    ui::end_layer_area();

    if (closed) std::erase_if(app.toasts, [&](const Toast& toast) { return toast.id == *closed; });
}

}  // namespace tamsel
