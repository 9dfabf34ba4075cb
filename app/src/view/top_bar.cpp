// The top bar: the program's name on the left; Help, Settings, Add videos
// and, while an update waits, "Restart to update" on the right.

#include <algorithm>

#include <fmt/format.h>

#include "state/app.h"
#include "ui/accessible.h"
#include "ui/widgets.h"
#include "view/layout.h"
#include "view/main_view.h"

namespace tamsel {

namespace {

constexpr float kRowHeight = 44;
constexpr float kButtonHeight = 32;

bool any_job_busy(const App& app) {
    return std::any_of(app.queue->jobs.begin(), app.queue->jobs.end(),
                       [](const Job& job) { return is_busy(job.state()); });
}

// Opening another sheet ends whatever the trim sheet was doing.
void open_sheet(App& app, Sheet sheet) {
    app.ui.trim_editor.reset();
    app.sheet = sheet;
}

}  // namespace

std::string restart_hover_text(const std::string& version, bool busy) {
    if (busy) return "A video is being made smaller. Tamsel can restart when it’s done.";
    return fmt::format("Tamsel {} is ready", version);
}

ui::Response restart_button(const std::string& version, bool busy) {
    const ui::Response response = ui::styled_button(ui::icon(ui::IconKind::Again), "Restart to update",
                                                    ui::ButtonStyle::Primary, !busy, kButtonHeight);
    // A disabled button still senses the pointer, so the reason shows.
    view::hover_text(response, restart_hover_text(version, busy));
    return response;
}

void top_bar(App& app) {
    const ui::Palette& palette = ui::current_palette();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImRect row = ui::allocate({width, kRowHeight});

    // The name on the left.
    constexpr ui::TextFont kName{18, ui::FontFamily::Semibold};
    const ImVec2 name_size = ui::text_size(kName, "Tamsel");
    ImGui::SetCursorScreenPos({row.Min.x, row.GetCenter().y - name_size.y / 2});
    ImGui::PushFont(ui::font(kName.family, kName.size));
    ImGui::PushStyleColor(ImGuiCol_Text, palette.text.to_imgui());
    ImGui::TextUnformatted("Tamsel");
    ui::accessible_label("Tamsel", {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    ImGui::PopStyleColor();
    ImGui::PopFont();

    // The buttons, from the right edge leftwards.
    ui::RightToLeftRow right(row, 0);
    auto place = [&](ImVec2 size) { ImGui::SetCursorScreenPos(right.next(size).Min); };

    place({44, 44});
    if (ui::icon_button(ui::IconKind::Question, "Help (F1)").clicked)
        open_sheet(app, Sheet::help(HelpTopic::HowItWorks));

    place({44, 44});
    if (ui::icon_button(ui::IconKind::Gear, "Settings (Ctrl+,)").clicked) {
        // The settings sheet reads the app-menu entry anew when it opens.
        app.ui.app_menu_entry = AppMenuEntryState::Unknown;
        open_sheet(app, Sheet::settings(SettingsTab::General));
    }

    right.next({8, 0});
    const ui::IconChoice plus = ui::icon(ui::IconKind::Plus);
    place({ui::text_width(plus, "Add videos", ui::ButtonStyle::Secondary), kButtonHeight});
    const ui::Response add = ui::styled_button(plus, "Add videos", ui::ButtonStyle::Secondary, true, kButtonHeight);
    view::hover_text(add, "Add videos (Ctrl+O)");

    // Read every frame, so the button comes and goes with the updater.
    bool restart = false;
    if (const std::optional<std::string> version = ready_update_version(app)) {
        right.next({8, 0});
        place({ui::text_width(ui::icon(ui::IconKind::Again), "Restart to update", ui::ButtonStyle::Primary),
               kButtonHeight});
        restart = restart_button(*version, any_job_busy(app)).clicked;
    }

    view::end_row(row);
    // The dialog and the restart run after the row is laid out.
    if (add.clicked) choose_videos(app);
    if (restart) restart_to_update(app);
}

}  // namespace tamsel
