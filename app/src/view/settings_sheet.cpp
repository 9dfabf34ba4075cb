// The settings sheet's frame-independent parts: the tab bar, the scrolling
// area with one scroll position per tab, the cards and rows every tab is
// made of, and the footer.

#include "view/settings_sheet.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ui/accessible.h"
#include "ui/painter.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "view/layout.h"
#include "view/sheet_frame.h"

namespace tamsel {
namespace {

struct TabTile {
    SettingsTab tab;
    ui::IconKind icon;
};

constexpr std::array<TabTile, 3> kTiles = {{
    {SettingsTab::General, ui::IconKind::Gear},
    {SettingsTab::Limits, ui::IconKind::Ruler},
    {SettingsTab::Updates, ui::IconKind::Download},
}};

const ImVec2 kTileSize{88, 56};
constexpr float kTileGap = 4;

// Where the body ends on the right, kept for the footer of the same frame
// (the footer is drawn in the same window, after the body).
ImGuiID body_right_key() { return ImHashStr("settings-body-right"); }

ImRect square_around(ImVec2 centre, float side) {
    return {{centre.x - side / 2, centre.y - side / 2}, {centre.x + side / 2, centre.y + side / 2}};
}

ImGuiID tile_id(SettingsTab tab) {
    ImGui::PushID(static_cast<int>(tab));
    const ImGuiID id = ImGui::GetID("settings-tile");
    ImGui::PopID();
    return id;
}

// One tile of the tab bar, at `rect`.
void tab_tile(const TabTile& tile, const ImRect& rect, SettingsTab& tab) {
    const ui::Palette& palette = ui::current_palette();
    const ui::Response response = ui::sense(tile_id(tile.tab), rect, rect, true, settings_tab_name(tile.tab));
    const bool selected = tile.tab == tab;
    if (ui::AccessibleItem* item = ui::accessible_item(response.id)) {
        item->role = ui::AccessibleRole::PageTab;
        item->states.selected = selected;
    }

    ui::Painter painter(ImGui::GetWindowDrawList());
    ui::Color fill;
    if (selected) {
        fill = palette.fill_hover;
    } else if (response.pressed) {
        fill = palette.fill_active;
    } else if (response.hovered) {
        fill = palette.fill_weak;
    }
    if (fill.a != 0) {
        painter.add(ui::RectShape{rect, 8, ImDrawFlags_RoundCornersAll, fill, {}, ui::StrokePlace::Inside});
    }
    const float centre_x = rect.GetCenter().x;
    ui::paint_icon(painter, square_around({centre_x, rect.Min.y + 19}, 20), tile.icon,
                   selected ? palette.accent : palette.text_secondary);
    const ui::TextFont font{13, selected ? ui::FontFamily::Semibold : ui::FontFamily::Proportional};
    const std::string_view name = settings_tab_name(tile.tab);
    const ImVec2 size = ui::text_size(font, name);
    ui::paint_text(painter, {centre_x - size.x / 2, rect.Max.y - 13 - size.y / 2}, font,
                   selected ? palette.accent_text : palette.text, name);
    if (response.focused) ui::paint_focus_ring(painter, rect, 10);
    if (response.hovered) ui::set_pointer_shape(ui::PointerShape::PointingHand);
    if (response.clicked) tab = tile.tab;
}

}  // namespace

std::string_view settings_tab_name(SettingsTab tab) {
    switch (tab) {
        case SettingsTab::General: return "General";
        case SettingsTab::Limits: return "Limits";
        case SettingsTab::Updates: return "Updates";
    }
    return "General";
}

float settings_scroll_height(float top, float bottom) {
    const float height = ui::snap_to_32nds(bottom) - ui::snap_to_32nds(top);
    return std::clamp(height - 300, 200.0f, 460.0f);
}

void settings_tab_bar(SettingsTab& tab) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ui::AccessibleGroup tabs(ImGui::GetID("settings-tabs"), ui::AccessibleRole::PageTabList);
    float x = origin.x;
    for (const TabTile& tile : kTiles) {
        tab_tile(tile, {{x, origin.y}, {x + kTileSize.x, origin.y + kTileSize.y}}, tab);
        x += kTileSize.x + kTileGap;
    }
    view::end_row({origin, {x - kTileGap, origin.y + kTileSize.y}});
}

void settings_body(App& app, float width, SettingsTab& tab) {
    const float body_width = width - 48;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::GetStateStorage()->SetFloat(body_right_key(), origin.x + body_width);
    view::ContentRight narrow(origin.x + body_width);
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 6});

    settings_tab_bar(tab);
    ImGui::Dummy({0, 16 - 6});

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float height = settings_scroll_height(viewport->Pos.y, viewport->Pos.y + viewport->Size.y);
    // One area per tab, so each keeps its own scroll position. Every tab's
    // area is as tall, shorter contents too: the sheet keeps its height and
    // place from tab to tab, and the tab row stays under the pointer that
    // clicks it.
    const std::string area_id = fmt::format("settings-scroll-{}", settings_tab_name(tab));
    ImGui::BeginChild(area_id.c_str(), {body_width, height}, false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened | ImGuiWindowFlags_NoScrollbar);
    ui::keep_clear_of_scroll_bar();
    settings_tab_contents(tab, app);
    ui::floating_scroll_bar();
    ImGui::EndChild();

    ImGui::PopStyleVar();
    ImGui::EndGroup();
}

void settings_footer(bool& done) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float region_right = at.x + ImGui::GetContentRegionAvail().x;
    const float right = std::min(region_right, ImGui::GetStateStorage()->GetFloat(body_right_key(), region_right));
    // Done is the row's only item, at its right end, centred in the 32-point row.
    const float done_width = ui::text_width(ui::kNoIcon, "Done", ui::ButtonStyle::Primary);
    ImGui::SetCursorScreenPos({right - done_width, at.y});
    done_button(done);
}

void settings_tab_contents(SettingsTab tab, App& app) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {12, 12});
    const ui::Palette& palette = ui::current_palette();
    switch (tab) {
        case SettingsTab::General:
            appearance_make_card(app);
            save_copies_card(app);
            app_menu_card(app);
            break;
        case SettingsTab::Limits:
            limits_card();
            ui::sized_label(limits_footnote(), 12, palette.text_secondary);
            break;
        case SettingsTab::Updates: {
            // An App without an updater (a test's) shows the idle state.
            const UpdateStatus status = app.updater.shared ? update_status(app.updater) : UpdateStatus{};
            const bool busy = std::any_of(app.queue->jobs.begin(), app.queue->jobs.end(),
                                          [](const Job& job) { return is_busy(job.state()); });
            updates_card(app, status, busy);
            // A package's updates come with the system's: nothing to check
            // or switch, and no server to name.
            if (!app.updater.self_update) break;
            auto_check_card(app);
            ui::sized_label(updates_footnote(), 12, palette.text_secondary);
            break;
        }
    }
    ImGui::PopStyleVar();
}

// [SECTION] Cards and rows

void settings_card(const std::function<void(float width)>& contents) {
    const ui::Palette& palette = ui::current_palette();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float outer = ImGui::GetContentRegionAvail().x;
    const float inner = std::max(1.0f, outer - 32);

    ImDrawList* list = ImGui::GetWindowDrawList();
    ImDrawListSplitter splitter;
    splitter.Split(list, 2);
    splitter.SetCurrentChannel(list, 1);
    ImGui::SetCursorScreenPos({top.x + 16, top.y + 12});
    ImGui::BeginGroup();
    {
        view::ContentRight narrow(top.x + 16 + inner);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {12, 10});
        contents(inner);
        ImGui::PopStyleVar();
    }
    ImGui::EndGroup();
    const float bottom = std::max(ImGui::GetItemRectMax().y, top.y + 12) + 12;

    splitter.SetCurrentChannel(list, 0);
    ui::Painter painter(list);
    painter.add(ui::RectShape{{top, {top.x + outer, bottom}}, 10, ImDrawFlags_RoundCornersAll, palette.surface,
                              {1, palette.border}, ui::StrokePlace::Inside});
    splitter.Merge(list);
    view::end_row({top, {top.x + outer, bottom}});
}

void card_separator(float width) {
    const ImRect strip = ui::allocate({width, 1});
    ui::Painter painter(ImGui::GetWindowDrawList());
    painter.add(ui::RectShape{strip, 0, ImDrawFlags_None, ui::current_palette().border, {}, ui::StrokePlace::Inside});
}

float setting_text_width(float content_width, float control_width) {
    return std::max(120.0f, content_width - control_width - 12);
}

void setting_row(std::string_view title, const std::optional<std::string>& description, float content_width,
                 float control_width, const std::function<void(float right)>& control) {
    const ui::Palette& palette = ui::current_palette();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float column = setting_text_width(content_width, control_width);

    ImGui::BeginGroup();
    {
        view::ContentRight narrow(top.x + column);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {12, 2});
        ImGui::SetCursorScreenPos({top.x, top.y + 4});
        ui::sized_label(title, 14, palette.text);
        if (description) ui::sized_label(*description, 12, palette.text_secondary);
        ImGui::PopStyleVar();
    }
    ImGui::EndGroup();
    float bottom = ImGui::GetItemRectMax().y;

    // The control at the right end, its top on the row's top. What it lays
    // out extends the window's contents, which tells the row's height.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float max_before = window->DC.CursorMaxPos.y;
    window->DC.CursorMaxPos.y = top.y;
    ImGui::SetCursorScreenPos({top.x + column + 12, top.y});
    ImGui::PushID(title.data(), title.data() + title.size());
    const std::size_t first_control = ui::accessible_count();
    control(top.x + content_width);
    // A switch or a choice is read under the row's title.
    ui::name_accessible_controls(first_control, title, description.value_or(std::string()));
    ImGui::PopID();
    bottom = std::max(bottom, window->DC.CursorMaxPos.y);
    window->DC.CursorMaxPos.y = std::max(max_before, window->DC.CursorMaxPos.y);

    view::end_row({top, {top.x + content_width, bottom}});
}

}  // namespace tamsel
