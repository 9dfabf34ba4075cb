// The central panel: the drop zone while the list is empty, else the
// scrolling column of cards; then the actions the cards recorded.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "jobs/operations.h"
#include "planner.h"
#include "shell/desktop/desktop.h"
#include "state/app.h"
#include "state/toasts.h"
#include "ui/accessible.h"
#include "ui/icons.h"
#include "ui/painter.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "utf8.h"
#include "view/job_list.h"
#include "view/layout.h"

namespace tamsel {

namespace {

using Kind = CardAction::Kind;
using ui::FontFamily;

Job* first_job(Queue& queue, std::uint64_t id) {
    for (Job& job : queue.jobs) {
        if (job.id == id) return &job;
    }
    return nullptr;
}

// The dashed outline's path: clockwise from the top-right corner, nine
// points on each corner's quarter circle, the first point again at the end.
std::vector<ImVec2> zone_outline(const ImRect& zone, float radius) {
    const ImVec2 centers[4] = {{zone.Max.x - radius, zone.Min.y + radius},
                               {zone.Max.x - radius, zone.Max.y - radius},
                               {zone.Min.x + radius, zone.Max.y - radius},
                               {zone.Min.x + radius, zone.Min.y + radius}};
    std::vector<ImVec2> points;
    constexpr double kPi = 3.14159265358979323846;
    for (int corner = 0; corner < 4; ++corner) {
        for (int step = 0; step <= 8; ++step) {
            const double degrees = -90.0 + 90.0 * corner + 11.25 * step;
            const double a = degrees * kPi / 180;
            points.push_back({centers[corner].x + radius * static_cast<float>(std::cos(a)),
                              centers[corner].y + radius * static_cast<float>(std::sin(a))});
        }
    }
    points.push_back(points.front());
    return points;
}

}  // namespace

ListColumns list_columns(float available) {
    const float card = std::min(available - 32, 900.0f);
    const float margin = std::max((available - card) / 2, 16.0f);
    return {card, ui::snap_to_32nds(margin)};
}

CardInputs card_inputs(const App& app) {
    CardInputs inputs;
    inputs.hevc_available = !app.hevc_encoder || app.hevc_encoder->load() != HevcEncoder::Missing;
    const double custom = app.prefs.custom_megabytes;
    inputs.custom_megabytes = custom >= kCustomMegabytesMin && custom <= kCustomMegabytesMax ? custom : 25;
    return inputs;
}

EmptyBlockLayout empty_block_layout(float zone_height, float title, float intro, std::optional<float> hint) {
    constexpr float kCircle = 112;
    constexpr float kButton = 32;
    constexpr float kMargin = 16;  // above the block and, when short, below it
    constexpr float kGapsWithHint = 16 + 6 + 16 + 16;
    constexpr float kGapsWithoutHint = 16 + 6 + 16;
    constexpr float kHintLine = 12 * 1.3f;
    const float items = kCircle + title + intro + kButton;
    if (hint) {
        const float top = std::max((zone_height - 290) / 2, kMargin);
        if (top + items + *hint + kGapsWithHint + kMargin <= zone_height) return {top, 1, true};
        const float with_hint = (zone_height - items - *hint) / (kGapsWithHint + 2 * kMargin);
        if (with_hint >= 0.4f) return {kMargin * with_hint, with_hint, true};
    } else {
        // The block is shorter by the hint's line and the space above it.
        const float top = std::max((zone_height - (290 - 16 - kHintLine)) / 2, kMargin);
        if (top + items + kGapsWithoutHint + kMargin <= zone_height) return {top, 1, false};
    }
    const float without = std::clamp((zone_height - items) / (kGapsWithoutHint + 2 * kMargin), 0.0f, 1.0f);
    if (zone_height >= items) return {kMargin * without, without, false, kCircle};
    // Too short even without spaces: the circle gives way, 8 points from
    // either edge, and goes when it would be too small to tell.
    constexpr float kSmallestCircle = 40;
    constexpr float kTightMargin = 8;
    const float rest = items - kCircle;
    const float circle = zone_height - rest - 2 * kTightMargin;
    if (circle >= kSmallestCircle) return {kTightMargin, 0, false, circle};
    return {std::clamp((zone_height - rest) / 2, 0.0f, kMargin), 0, false, 0};
}

void empty_drop_zone(App& app) {
    const ui::Palette& p = ui::current_palette();
    const ImRect panel = ImGui::GetCurrentWindow()->Rect();
    ImRect zone = panel;
    zone.Expand(-16);
    const bool hovering = app.ui.main_window != nullptr && !app.ui.main_window->input().hovered_files.empty();
    ui::Painter painter(ImGui::GetWindowDrawList());
    if (hovering) {
        painter.add(ui::RectShape{zone, 16, ImDrawFlags_RoundCornersAll, p.accent.scaled(0.08f), {},
                                  ui::StrokePlace::Inside});
    }
    ui::paint_dashed_path(painter, zone_outline(zone, 16), false, {2, hovering ? p.accent : p.border_strong}, 8, 6);

    const float left = zone.Min.x + 24;
    const float right = zone.Max.x - 24;
    const float width = std::max(right - left, 1.0f);
    const float center_x = (left + right) / 2;
    constexpr ui::TextFont kTitle{22, FontFamily::Bold};
    constexpr ui::TextFont kIntro{15, FontFamily::Proportional};
    constexpr ui::TextFont kHint{12, FontFamily::Proportional};
    constexpr std::string_view kTitleText = "Drop videos here";
    constexpr std::string_view kIntroText =
        "Tamsel makes a copy small enough for where it’s going. The original stays as it is.";
    constexpr std::string_view kHintText = "Or right-click videos in the file manager and choose Open with › Tamsel.";
    const float intro_width = std::min(width, 440.0f);
    // As the wrapped lines are painted: 1.3 times the size apart.
    const auto height_of = [](const ui::TextFont& f, std::string_view text, float wrap) {
        return static_cast<float>(ui::wrapped_lines(f, text, wrap).size()) * f.size * 1.3f;
    };
    // The hint is shown only while it is true: while Tamsel is in the app
    // menu (its entry lists the video types for the file manager).
    const std::optional<float> hint =
        app_menu_has_tamsel(app.ui) ? std::optional<float>(height_of(kHint, kHintText, width)) : std::nullopt;
    const EmptyBlockLayout layout = empty_block_layout(zone.GetHeight(), height_of(kTitle, kTitleText, width),
                                                       height_of(kIntro, kIntroText, intro_width), hint);
    const float gap = layout.spacing;
    float y = zone.Min.y + layout.top;

    if (layout.circle > 0) {
        const float radius = layout.circle / 2;
        const float icon = radius * 26 / 56;
        const ImVec2 circle(center_x, y + radius);
        painter.add(ui::CircleShape{circle, radius, p.accent.scaled(p.dark ? 0.16f : 0.12f), {}});
        ui::paint_icon(painter, {{circle.x - icon, circle.y - icon}, {circle.x + icon, circle.y + icon}},
                       ui::IconKind::Film, p.accent);
        y += layout.circle + 16 * gap;
    }

    const float title_top = y;
    y += ui::paint_centered_wrapped(painter, center_x, y, width, kTitle, p.text, kTitleText);
    ui::accessible_label(kTitleText, {{left, title_top}, {right, y}});
    y += 6 * gap;
    const float intro_top = y;
    y += ui::paint_centered_wrapped(painter, center_x, y, intro_width, kIntro, p.text_secondary, kIntroText);
    ui::accessible_label(kIntroText, {{center_x - intro_width / 2, intro_top}, {center_x + intro_width / 2, y}});
    y += 16 * gap;
    const std::string_view choose = "Choose videos…";
    const float button = ui::text_width(ui::kNoIcon, choose, ui::ButtonStyle::Primary);
    ImGui::SetCursorScreenPos({center_x - button / 2, y});
    const ui::Response r = ui::styled_button(ui::kNoIcon, choose, ui::ButtonStyle::Primary, true, 32);
    view::hover_text(r, "Ctrl+O");
    y += 32 + 16 * gap;
    if (layout.hint) {
        const float hint_top = y;
        y += ui::paint_centered_wrapped(painter, center_x, y, width, kHint, p.text_secondary, kHintText);
        ui::accessible_label(kHintText, {{left, hint_top}, {right, y}});
    }
    if (r.clicked) choose_videos(app);
}

namespace {

constexpr float kCardGap = 12;

// Forgets the heights of cards that left the list, now and then.
void forget_gone_cards(JobListMemory& memory, const std::vector<Job>& jobs) {
    if (memory.card_heights.size() <= 2 * jobs.size() + 16) return;
    std::unordered_map<std::uint64_t, float> kept;
    for (const Job& job : jobs) {
        if (const auto found = memory.card_heights.find(job.id); found != memory.card_heights.end()) {
            kept.insert(*found);
        }
    }
    memory.card_heights = std::move(kept);
}

// Cards drawn wherever they stand: the first and the last (Tab comes into
// the list at either end) and the card that had the keyboard with the cards
// beside it (Tab goes on from it to them).
bool drawn_anywhere(std::size_t index, std::size_t count, std::optional<std::size_t> keyboard) {
    if (index == 0 || index + 1 == count) return true;
    return keyboard && index + 1 >= *keyboard && index <= *keyboard + 1;
}

std::optional<std::size_t> index_of(const std::vector<Job>& jobs, std::optional<std::uint64_t> id) {
    if (!id) return std::nullopt;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].id == *id) return i;
    }
    return std::nullopt;
}

// Draws the job's card at `at` and keeps its height, and whether it has the
// keyboard.
CardDrawn draw_card(App& app, const Job& job, ImVec2 at, float width, CardActions& actions, const CardInputs& inputs) {
    const Job copy = clone_job(job);
    const std::optional<PosterTexture> texture = poster_texture(app.ui.poster_textures, copy);
    ImGui::SetCursorScreenPos(at);
    const CardDrawn card = job_card(width, copy, texture, actions, inputs, ui::current_palette());
    JobListMemory& memory = app.ui.job_list;
    memory.card_heights[copy.id] = card.height;
    memory.last_measured = card.height;
    if (card.has_keyboard) memory.keyboard_card = copy.id;
    return card;
}

// The column of cards in the scrolling area. A card is drawn when it stands
// in view or within `margin` of it (so that one coming into view has been
// drawn a step before), or when Tab needs it; any other takes the height it
// had when last drawn, and costs no more. Cards that were measured anew above
// the view would move those in view: the area scrolls by as much, so they
// stay where they were, and the frame is not shown (true is given).
bool card_column(App& app, const ListColumns& columns, CardActions& actions) {
    ImGuiWindow* area = ImGui::GetCurrentWindow();
    JobListMemory& memory = app.ui.job_list;
    const std::vector<Job>& jobs = app.queue->jobs;
    forget_gone_cards(memory, jobs);
    const CardInputs inputs = card_inputs(app);
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImRect view = area->InnerRect;
    const float margin = std::max(view.GetHeight() / 2, 200.0f);
    const std::optional<std::size_t> keyboard = index_of(jobs, memory.keyboard_card);
    float y = origin.y + 16;
    float moved_above = 0;
    // Cards never change the queue while they are drawn: the list stays as it is.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // A card never drawn keeps the height it was first taken to have until
        // it is drawn: the others stay where they are meanwhile.
        const float guess = memory.card_heights.try_emplace(jobs[i].id, memory.last_measured).first->second;
        const bool near_view = y + guess >= view.Min.y - margin && y <= view.Max.y + margin;
        float height = guess;
        if (near_view || drawn_anywhere(i, jobs.size(), keyboard)) {
            const ImVec2 at(origin.x + columns.left_margin, y);
            height = draw_card(app, jobs[i], at, columns.card_width, actions, inputs).height;
            if (y + height < view.Min.y) moved_above += height - guess;
        } else if (ui::accessible_recording()) {
            // Not drawn, still in the list: what its card said when last
            // drawn stays as it was.
            ui::AccessibleItem item;
            item.key = card_accessible_key(jobs[i].id);
            item.role = ui::AccessibleRole::ListItem;
            item.name = to_valid_utf8(jobs[i].input.filename().native());
            item.description = card_state_text(jobs[i], std::chrono::steady_clock::now());
            item.states.showing = false;
            item.states.busy = jobs[i].state() == JobState::Reading || jobs[i].state() == JobState::Encoding;
            item.keeps_members = true;
            ui::record_accessible(std::move(item));
        }
        y += height + kCardGap;
    }
    ImGui::SetCursorScreenPos({origin.x, y - kCardGap});
    ImGui::Dummy({1, 16});
    if (moved_above == 0) return false;
    ImGui::SetScrollY(area, area->Scroll.y + moved_above);
    return true;
}

}  // namespace

bool job_list(App& app) {
    CardActions actions;
    bool moved = false;
    if (app.queue->jobs.empty()) {
        empty_drop_zone(app);
    } else {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
        ImGui::BeginChild("job-list-scroll", ImGui::GetContentRegionAvail(), false,
                          ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
        {
            // One item a card, for a screen reader.
            const ui::AccessibleGroup list(ImGui::GetID("job-list"), ui::AccessibleRole::List);
            moved = card_column(app, list_columns(ImGui::GetContentRegionAvail().x), actions);
        }
        ui::floating_scroll_bar();
        ImGui::EndChild();
        ImGui::PopStyleVar(2);
    }
    run_card_actions(app, actions);
    return moved;
}

void run_card_actions(App& app, const CardActions& actions) {
    Queue& queue = *app.queue;
    for (const CardAction& action : actions) {
        switch (action.kind) {
            case Kind::Remove: remove_job(queue, action.job); break;
            case Kind::SetDestination: set_job_destination(queue, action.job, action.destination); break;
            case Kind::OpenTrim:
                if (first_job(queue, action.job) != nullptr) {
                    app.sheet = Sheet::trim(action.job);
                    app.ui.trim_editor.reset();
                }
                break;
            case Kind::SetTrim: set_trim(queue, action.job, TrimRange{action.start, action.end}); break;
            case Kind::AllowLowQuality: allow_lower_quality(queue, action.job); break;
            case Kind::CancelJob: cancel_job(queue, action.job); break;
            case Kind::TryAgain: try_again(queue, action.job); break;
            case Kind::MakeAgain: make_again(queue, action.job); break;
            case Kind::PlayCopy: open_with_default_app(action.path.native()); break;
            case Kind::CopyToClipboard: {
                const std::string name = name_in_sentence(action.path.filename().native());
                const Result<void> copied = copy_files_to_clipboard(action.path);
                if (!copied) {
                    push_toast(app.toasts, error_toast("copied", "Couldn’t copy the file", copied.error()));
                } else {
                    Toast toast = info_toast("copied", fmt::format("Copied “{}”", name),
                                             "Paste it into a chat, a mail or a file manager window.");
                    toast.icon = ui::IconKind::Copy;
                    push_toast(app.toasts, std::move(toast));
                }
                break;
            }
            case Kind::ShowInFolder: reveal_in_folder(action.path); break;
            case Kind::DragOut: drag_out_copy(action.path); break;
        }
    }
}

}  // namespace tamsel
