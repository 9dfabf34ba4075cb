// The bottom bar: where the copies go, how many are made at a time, and on
// the right the status line with Make It Fit (or Cancel all) and Clear
// finished.

#include <algorithm>

#include <fmt/format.h>

#include "jobs/operations.h"
#include "planner.h"
#include "state/app.h"
#include "texts.h"
#include "ui/accessible.h"
#include "ui/painter.h"
#include "ui/widgets.h"
#include "utf8.h"
#include "view/layout.h"
#include "view/main_view.h"

namespace tamsel {

namespace {

constexpr float kRowHeight = 32;
constexpr float kSpacing = 8;
constexpr float kMenuWidth = 240;
constexpr float kStatusSize = 13;
constexpr float kStatusMinRoom = 80;
constexpr const char* kFolderMenu = "output-folder-menu";
constexpr float kMenuRowHeight = 36;
constexpr float kMenuGap = 4;

bool any_in(const std::vector<Job>& jobs, JobState state) {
    return std::any_of(jobs.begin(), jobs.end(), [state](const Job& job) { return job.state() == state; });
}

bool any_busy(const std::vector<Job>& jobs) {
    return std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return is_busy(job.state()); });
}

// The last component of a folder, trailing separators ignored; nothing for
// a root.
std::optional<std::filesystem::path> last_component(std::filesystem::path path) {
    while (!path.empty() && path.filename().empty() && path.has_relative_path()) path = path.parent_path();
    std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

enum class FolderChoice { None, BesideSource, ChooseFolder };

// The pill and its menu; gives the row's next free x.
float output_folder_pill(App& app, const ImRect& row) {
    const std::optional<std::filesystem::path>& folder = app.queue->output_folder;
    const std::string label = output_folder_text(folder);
    ImGui::SetCursorScreenPos(row.Min);
    const ui::Response pill = ui::pill_button(label, kRowHeight);

    // The menu is an area in front of the panels, open from a click on the
    // pill until a row is chosen, the pill is clicked again, the pointer
    // clicks elsewhere or a sheet opens.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID open_key = ImGui::GetID(kFolderMenu);
    bool open = storage->GetBool(open_key, false);
    if (pill.clicked) open = !open;
    if (app.sheet.kind != Sheet::Kind::None) open = false;
    // While its menu is open the pill says nothing over it.
    const std::string hover = folder ? to_valid_utf8(folder->native()) : std::string("Where the copies go");
    ui::describe_accessible(pill.id, hover);
    if (ui::AccessibleItem* item = ui::accessible_item(pill.id)) item->states.expanded = open;
    if (!open) view::hover_text(pill, hover);

    FolderChoice choice = FolderChoice::None;
    if (open) {
        const ui::ThemeStyle& style = ui::current_style();
        const float margin = style.menu_margin;
        const ImVec2 size{kMenuWidth + 2 * margin, 2 * kMenuRowHeight + ImGui::GetStyle().ItemSpacing.y + 2 * margin};
        // Under the pill, or above it when the window ends below.
        const bool room_below = pill.rect.Max.y + kMenuGap + size.y <= ImGui::GetMainViewport()->Size.y;
        const float top = room_below ? pill.rect.Max.y + kMenuGap : pill.rect.Min.y - kMenuGap - size.y;
        const ImRect menu({pill.rect.Min.x, top}, {pill.rect.Min.x + size.x, top + size.y});

        ui::begin_layer_area(ui::Layer::Toasts, "##output-folder-menu", menu, true);
        ui::Painter painter(ImGui::GetWindowDrawList());
        ImRect shadow_reach = menu;
        shadow_reach.Expand(32);
        painter.draw_list()->PushClipRect(shadow_reach.Min, shadow_reach.Max, false);
        ui::paint_shadow(painter, menu, style.menu_rounding, style.popup_shadow);
        painter.draw_list()->PopClipRect();
        painter.add(ui::RectShape{menu, style.menu_rounding, ImDrawFlags_RoundCornersAll, style.window_fill,
                                  style.window_outline, ui::StrokePlace::Inside});
        {
            const ui::AccessibleGroup menu_item_group(open_key, ui::AccessibleRole::Menu);
            view::ContentRight narrow(menu.Max.x - margin);
            // Each row starts at the margin; the rows are the item spacing apart.
            const auto row_at = [&](int index) {
                const float y = menu.Min.y + margin +
                                static_cast<float>(index) * (kMenuRowHeight + ImGui::GetStyle().ItemSpacing.y);
                ImGui::SetCursorScreenPos({menu.Min.x + margin, y});
            };
            row_at(0);
            if (ui::menu_item("Next to the original", !folder).clicked) choice = FolderChoice::BesideSource;
            row_at(1);
            if (ui::menu_item("Choose a folder…", false).clicked) choice = FolderChoice::ChooseFolder;
        }
        ui::end_layer_area();

        const ImVec2 pointer = ImGui::GetIO().MousePos;
        const bool clicked_elsewhere =
            ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !menu.Contains(pointer) && !pill.hit.Contains(pointer);
        if (choice != FolderChoice::None || clicked_elsewhere) open = false;
    }
    storage->SetBool(open_key, open);

    switch (choice) {
        case FolderChoice::None: break;
        case FolderChoice::BesideSource: set_output_folder(app, std::nullopt); break;
        case FolderChoice::ChooseFolder: choose_output_folder(app); break;
    }
    return pill.rect.Max.x + kSpacing;
}

// "1 at a time / 2 at a time"; gives the row's next free x.
float concurrency_control(App& app, const ImRect& row, float x) {
    ImGui::SetCursorScreenPos({x, row.Min.y});
    const size_t selected = app.queue->concurrency >= 2 ? 1 : 0;
    const std::optional<size_t> clicked =
        ui::segmented_control("concurrency", {"1 at a time", "2 at a time"}, selected);
    const float next = view::last_item_right() + kSpacing;
    if (clicked) {
        const auto count = static_cast<std::uint8_t>(std::min<size_t>(*clicked + 1, 2));
        app.queue->concurrency = count;
        app.prefs.concurrency = count;
        save_settings(*app.queue, app.prefs);
    }
    return next;
}

}  // namespace

std::string output_folder_text(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return "Save next to the original";
    const std::optional<std::filesystem::path> name = last_component(*folder);
    return fmt::format("Save in “{}”", name_in_sentence(name ? name->native() : folder->native()));
}

std::string status_line(const App& app) {
    const std::vector<Job>& jobs = app.queue->jobs;
    if (jobs.empty()) return "Add a video first.";
    const auto busy = static_cast<std::uint64_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return is_busy(job.state()); }));
    if (busy > 0) return fmt::format("{} to go", count_text(busy, "video"));

    std::uint64_t startable = 0;
    std::uint64_t bytes = 0;
    // Cards that can't start, by what their plan panel shows: too long in
    // orange; already compact in grey.
    std::uint64_t too_long = 0;
    std::uint64_t compact = 0;
    for (const Job& job : jobs) {
        const std::optional<PlanResult> plan = plan_to_start(job);
        if (!plan) continue;
        too_long += plan->kind == PlanResult::Kind::TooLong ? 1 : 0;
        compact += plan->kind == PlanResult::Kind::AlreadyCompact ? 1 : 0;
        if (!plan->is_ready()) continue;
        ++startable;
        bytes += plan->plan.estimated_bytes;
    }
    if (startable > 0) {
        return fmt::format("{} · about {}", count_text(startable, "video"),
                           size_text(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX))));
    }
    if (any_in(jobs, JobState::Reading)) return "Reading the videos…";
    // Failed cards say why in the error colour, red in both themes.
    const auto failed = static_cast<std::uint64_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return job.state() == JobState::Failed; }));
    // Every orange note is named, in its number, whatever else the list
    // holds: a line that says the list is done beside an orange card, or
    // names only the red notes, leaves the user to find the rest alone.
    const auto notes = [](std::uint64_t count) { return count == 1 ? "note" : "notes"; };
    if (failed > 0 && too_long > 0) {
        return fmt::format("{} failed and {} too long: see the notes in red and orange.", failed,
                           count_text(too_long, "video"));
    }
    if (failed > 0) return fmt::format("{} failed: see the {} in red.", failed, notes(failed));
    if (too_long == jobs.size()) {
        return fmt::format("No video in the list fits yet: see the {} in orange.", notes(too_long));
    }
    if (too_long > 0) {
        return fmt::format("{} {} too long: see the {} in orange.", count_text(too_long, "video"),
                           too_long == 1 ? "is" : "are", notes(too_long));
    }
    if (any_in(jobs, JobState::Done)) return "Everything in the list is done.";
    if (compact > 0) return "Every video in the list is already compact.";
    return "No video in the list fits yet.";
}

void make_it_fit_bar(App& app, ui::Color text_secondary) {
    Queue& queue = *app.queue;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImRect region(start, {start.x + std::max(0.0f, ImGui::GetContentRegionAvail().x), start.y + kRowHeight});
    ui::RightToLeftRow row(region, kSpacing);
    const auto place = [&](float width) { ImGui::SetCursorScreenPos(row.next({width, kRowHeight}).Min); };

    if (any_busy(queue.jobs)) {
        place(ui::text_width(ui::kNoIcon, "Cancel all", ui::ButtonStyle::Secondary));
        if (ui::styled_button(ui::kNoIcon, "Cancel all", ui::ButtonStyle::Secondary, true, kRowHeight).clicked) {
            cancel_all_jobs(queue);
        }
    } else {
        const size_t startable = count_startable_jobs(queue.jobs);
        const std::string label = startable >= 2 ? fmt::format("Make {} Videos Fit", startable) : "Make It Fit";
        place(ui::text_width(ui::kNoIcon, label, ui::ButtonStyle::Primary));
        const ui::Response fit =
            ui::styled_button(ui::kNoIcon, label, ui::ButtonStyle::Primary, startable > 0, kRowHeight);
        if (startable > 0) view::hover_text(fit, "Enter");
        if (fit.clicked) start_all_jobs(queue);
        if (any_in(queue.jobs, JobState::Done)) {
            place(ui::text_width(ui::kNoIcon, "Clear finished", ui::ButtonStyle::Quiet));
            if (ui::styled_button(ui::kNoIcon, "Clear finished", ui::ButtonStyle::Quiet, true, kRowHeight).clicked) {
                clear_finished(queue);
            }
        }
    }

    // After the buttons, so it shows what a click did in this frame.
    const float room = row.left_edge() - region.Min.x;
    if (room > kStatusMinRoom) {
        const std::string line = status_line(app);
        constexpr ui::TextFont kStatus{kStatusSize, ui::FontFamily::Proportional};
        // Cut once, against the room, and shown as cut: cut again against the
        // width it came to, the line would meet a hair less room (the row's
        // edges are fractions of a point at most scales) and lose its end.
        const std::string shown = ui::truncated_text(kStatus, line, room);
        const float width = ui::text_size(kStatus, shown).x;
        const float height = view::label_height(line, kStatus.family, kStatus.size, 0);
        // On the baseline of the row's 14-point labels, though smaller.
        ui::Painter painter(ImGui::GetWindowDrawList());
        const float baseline = ui::centered_baseline(painter, region.GetCenter().y, 14);
        const ImVec2 at{row.left_edge() - width, ui::text_top(kStatus, baseline)};
        ImGui::SetCursorScreenPos(at);
        ImGui::Dummy({width, height});
        ui::paint_text(painter, at, kStatus, text_secondary, shown);
        ui::Response label;
        label.hovered = ImGui::IsItemHovered();
        label.rect = label.hit = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
        if (shown != line) view::hover_text(label, line);
    }
    view::end_row(region);
}

void bottom_bar(App& app) {
    const ui::Palette& palette = ui::current_palette();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImRect row = ui::allocate({width, kRowHeight});

    float x = output_folder_pill(app, row);
    if (width >= kConcurrencyControlMinWidth) x = concurrency_control(app, row, x);

    ImGui::SetCursorScreenPos({x, row.Min.y});
    make_it_fit_bar(app, palette.text_secondary);
    view::end_row(row);
}

}  // namespace tamsel
