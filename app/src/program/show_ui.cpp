// The main window, drawn once a frame: the keyboard shortcuts, the four
// panels, the veil while files are dragged over the window, the open sheet
// and the toasts, in that order.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>

#include "program/frame.h"
#include "jobs/operations.h"
#include "shell/desktop/desktop.h"
#include "ui/accessible.h"
#include "ui/focus.h"
#include "ui/icons.h"
#include "ui/painter.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "view/help_sheet.h"
#include "view/job_list.h"
#include "view/main_view.h"
#include "view/settings_sheet.h"
#include "view/sheet_frame.h"
#include "view/trim_sheet.h"

namespace tamsel {

namespace {

using window::Key;

struct Margins {
    float left, right, top, bottom;
};

// [SECTION] Shortcuts

// Whether the frame's input has a press of `key` with exactly these
// modifiers (Ctrl alone, or none).
bool pressed(const window::WindowContext& context, Key key, bool ctrl) {
    for (const window::InputEvent& event : context.input().events) {
        if (event.kind == window::InputEvent::Kind::Key && event.key == key && event.down &&
            event.modifiers == window::Modifiers{.ctrl = ctrl}) {
            return true;
        }
    }
    return false;
}

// Takes the key out of the frame when it was pressed; true then.
bool take(window::WindowContext& context, Key key, bool ctrl = false) {
    if (!pressed(context, key, ctrl)) return false;
    context.take_key(key);
    return true;
}

// A widget is being edited, or shows keyboard focus (one that is still
// drawn: a removed card's button no longer holds Enter).
bool widget_holds_focus() { return ui::widget_has_keyboard_focus(); }

// The parts of the window in reading order, for Tab.
enum TabPart : int { kTopBar, kDestinationPanel, kJobList, kUpdateQuestion, kToasts, kBottomBar };

void drop_trim_editor(App& app) { app.ui.trim_editor.reset(); }

void keyboard_shortcuts(App& app, window::WindowContext& context) {
    // Esc while a text is typed into puts that text back and leaves the
    // sheet open: the edit takes it.
    if (!ui::text_edit_active() && take(context, Key::Escape)) {
        if (app.sheet.kind != Sheet::Kind::None) {
            app.sheet = Sheet::none();
            drop_trim_editor(app);
            return;
        }
    }
    if (take(context, Key::F1)) {
        const HelpTopic topic = app.sheet.kind == Sheet::Kind::Help ? app.sheet.topic : HelpTopic::HowItWorks;
        drop_trim_editor(app);
        app.sheet = Sheet::help(topic);
    }
    if (take(context, Key::Comma, true)) {
        drop_trim_editor(app);
        app.sheet = Sheet::settings(SettingsTab::General);
        return;
    }
    if (app.sheet.kind != Sheet::Kind::None) return;
    if (take(context, Key::O, true)) choose_videos(app);
    if (app.sheet.kind == Sheet::Kind::None && !widget_holds_focus() && take(context, Key::Enter)) {
        const bool busy = std::any_of(app.queue->jobs.begin(), app.queue->jobs.end(),
                                      [](const Job& job) { return is_busy(job.state()); });
        if (!busy && count_startable_jobs(app.queue->jobs) > 0) start_all_jobs(*app.queue);
    }
}

// [SECTION] Panels

enum class Hairline { None, Top, Bottom };

// Fills `area` from pixel edge to pixel edge, so that neighbouring areas meet
// on one edge and no row is shared or left out between them, with its
// hairline in the area's last whole pixel rows on that side, as many as
// every 1-point outline takes. The toolkit puts a window's edges, and its
// clipping, on whole points, which at a scale such as 1.5 lie between
// pixels: what is painted here is clipped to the area itself instead.
void paint_panel(ui::Painter& painter, const ImRect& area, ui::Color fill, Hairline hairline) {
    ImRect reach = area;
    reach.Expand(1);
    painter.draw_list()->PushClipRect(reach.Min, reach.Max, false);
    const ImRect filled = painter.snapped(area);
    painter.add(ui::RectShape{filled, 0, ImDrawFlags_None, fill, {}, ui::StrokePlace::Inside});
    if (hairline != Hairline::None) {
        const float y = hairline == Hairline::Top ? filled.Min.y + 0.5f : filled.Max.y - 0.5f;
        painter.add(ui::PathShape{{{filled.Min.x, y}, {filled.Max.x, y}}, false, {},
                                  {1, ui::current_palette().border}, true});
    }
    painter.draw_list()->PopClipRect();
}

// A panel across the window whose top edge is at `edge`, or, `from_bottom`,
// whose bottom edge is; as high as its contents (at least 20 points), filled,
// with its separator line where `hairline` says. The height measured in one
// frame places the window of the next; while the two differ, `moved` is set
// and the frame is drawn again before it is shown.
class Panel {
public:
    Panel(const char* id, float edge, bool from_bottom, ui::Color fill, Margins margins, Hairline hairline,
          bool& moved)
        : fill_(fill), margins_(margins), hairline_(hairline), moved_(moved) {
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        const ImGuiID key = ImGui::GetID(id);
        ImGuiStorage* storage = ImGui::GetStateStorage();
        height_ = storage->GetFloat(key, 20.0f);
        const float y = from_bottom ? edge - height_ : edge;
        area_ = ImRect({viewport->Pos.x, y}, {viewport->Pos.x + viewport->Size.x, y + height_});
        ui::begin_layer_area(ui::Layer::Panels, id, area_, true);
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        // A splitter of our own: widgets inside split the window's list too.
        splitter_.Split(window->DrawList, 2);
        splitter_.SetCurrentChannel(window->DrawList, 1);
        const ImRect inner({area_.Min.x + margins.left, area_.Min.y + margins.top},
                           {area_.Max.x - margins.right, area_.Max.y - margins.bottom});
        window->WorkRect = inner;
        window->ContentRegionRect = inner;
        window->DC.CursorStartPos = inner.Min;
        ImGui::SetCursorScreenPos(inner.Min);
        ImGui::BeginGroup();
        storage_key_ = key;
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;
    ~Panel() {
        ImGui::EndGroup();
        const float contents = ImGui::GetItemRectSize().y;
        const float height = std::max(20.0f, margins_.top + contents + margins_.bottom);
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        splitter_.SetCurrentChannel(window->DrawList, 0);
        ui::Painter painter(window->DrawList);
        paint_panel(painter, area_, fill_, hairline_);
        splitter_.Merge(window->DrawList);
        ui::end_layer_area();
        ImGui::GetStateStorage()->SetFloat(storage_key_, height);
        if (height != height_) {
            moved_ = true;
            ui::request_repaint();
        }
    }
    const ImRect& area() const { return area_; }

private:
    ui::Color fill_;
    Margins margins_;
    Hairline hairline_;
    bool& moved_;
    float height_ = 20;
    ImRect area_;
    ImGuiID storage_key_ = 0;
    ImDrawListSplitter splitter_;
};

// [SECTION] Drop veil

void drop_veil(const ImRect& content, const ui::Palette& palette) {
    ui::begin_layer_area(ui::Layer::Veil, "drop-veil", content, false);
    ui::Painter painter(ImGui::GetWindowDrawList());
    const ImRect outer({content.Min.x + 8, content.Min.y + 8}, {content.Max.x - 8, content.Max.y - 8});
    painter.add(ui::RectShape{outer, 12, ImDrawFlags_RoundCornersAll, palette.accent.scaled(0.12f),
                              {2, palette.accent}, ui::StrokePlace::Inside});
    const ImVec2 centre = outer.GetCenter();
    const ImRect box({centre.x - 110, centre.y - 24}, {centre.x + 110, centre.y + 24});
    painter.add(ui::RectShape{box, 24, ImDrawFlags_RoundCornersAll, palette.accent_strong, {}, ui::StrokePlace::Inside});
    // The "+" and the label stand together in the middle of the box, 8
    // points apart, whatever the label's width in the font at hand.
    const ui::Color white{255, 255, 255, 255};
    const ui::TextFont font{15, ui::FontFamily::Semibold};
    const char* label = "Add to the list";
    const ImVec2 size = ui::text_size(font, label);
    constexpr float kIcon = 18;
    constexpr float kGap = 8;
    const float left = centre.x - (kIcon + kGap + size.x) / 2;
    ui::paint_icon(painter, {{left, centre.y - kIcon / 2}, {left + kIcon, centre.y + kIcon / 2}}, ui::IconKind::Plus,
                   white);
    ui::paint_text(painter, {left + kIcon + kGap, centre.y - size.y / 2}, font, white, label);
    ui::end_layer_area();
}

// [SECTION] Sheet host

// The settings and help sheets: the frame around their contents, then
// closing, or writing back the tab or topic the sheet's own copy holds.
void hosted_sheet(App& app, const ImRect& content) {
    if (app.sheet.kind == Sheet::Kind::Settings && app.ui.app_menu_entry == AppMenuEntryState::Unknown) {
        read_app_menu_state(app.ui);
    }
    const Sheet before = app.sheet;
    Sheet working = app.sheet;
    bool done = false;
    const bool settings = app.sheet.kind == Sheet::Kind::Settings;
    const SheetLook look = settings ? SheetLook{"settings-sheet", 640, ui::IconKind::Gear, "Settings", ""}
                                    : SheetLook{"help-sheet", 860, ui::IconKind::Question, "Tamsel Help", ""};
    const bool backdrop_clicked = sheet_frame(
        look, content,
        [&](float width) {
            if (settings) return settings_body(app, width, working.tab);
            help_body(width, working.topic);
        },
        [&](float) { settings ? settings_footer(done) : help_footer(done); });

    if (backdrop_clicked || done) {
        app.sheet = Sheet::none();
        app.ui.trim_editor.reset();
    } else if (app.sheet == before) {
        app.sheet = working;
    }
}

void sheet_host(App& app, window::WindowContext& context, const ImRect& content) {
    switch (app.sheet.kind) {
        case Sheet::Kind::None: return;
        case Sheet::Kind::Trim: return show_trim_sheet(app, context, content, app.sheet.job);
        case Sheet::Kind::Settings:
        case Sheet::Kind::Help: hosted_sheet(app, content); return;
    }
}

}  // namespace

void show_ui(App& app, window::WindowContext& context) {
    const ui::Palette& palette = ui::palette_for(ui::current_style().dark);
    // A sheet opened or closed, told as it happens: by a script (before
    // this frame's drawing), a shortcut, a control of the panels, the sheet
    // itself. The keyboard goes back where it was when the sheet closes.
    const auto note_sheet = [&app] { ui::note_sheet(app.sheet.kind != Sheet::Kind::None); };
    note_sheet();
    keyboard_shortcuts(app, context);
    note_sheet();
    app.ui.poster_textures.drop_gone(app.queue->jobs);

    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImRect content(viewport->Pos, {viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y});
    float top = content.Min.y;
    bool moved = false;
    {
        Panel panel("top-panel", top, false, palette.bar, {16, 8, 6, 6}, Hairline::Bottom, moved);
        const ui::TabSection part(kTopBar);
        const ui::AccessibleGroup group(ImGui::GetID("top-panel"), ui::AccessibleRole::Panel, {}, {}, kTopBar);
        top_bar(app);
        top = panel.area().Max.y;
    }
    {
        Panel panel("destination-panel", top, false, palette.surface, {16, 16, 12, 12}, Hairline::Bottom, moved);
        const ui::TabSection part(kDestinationPanel);
        const ui::AccessibleGroup group(ImGui::GetID("destination-panel"), ui::AccessibleRole::Panel, {}, {}, kDestinationPanel);
        destination_panel(app);
        top = panel.area().Max.y;
    }
    float bottom = content.Max.y;
    {
        Panel panel("bottom-panel", bottom, true, palette.bar, {16, 16, 12, 12}, Hairline::Top, moved);
        const ui::TabSection part(kBottomBar);
        const ui::AccessibleGroup group(ImGui::GetID("bottom-panel"), ui::AccessibleRole::Panel, {}, {}, kBottomBar);
        bottom_bar(app);
        bottom = panel.area().Min.y;
    }
    // The question about automatic update checks stands on the list's
    // ground, right above the bottom bar, until it is answered; the list
    // ends above it and the toasts stand over it.
    if (asks_about_update_checks(app)) {
        Panel panel("update-question-panel", bottom, true, palette.background, {16, 16, 4, 12}, Hairline::None,
                    moved);
        const ui::TabSection part(kUpdateQuestion);
        const ui::AccessibleGroup group(ImGui::GetID("update-question-panel"), ui::AccessibleRole::Panel, {}, {}, kUpdateQuestion);
        update_question(app);
        bottom = panel.area().Min.y;
    }
    {
        const ImRect central({content.Min.x, top}, {content.Max.x, std::max(top, bottom)});
        ui::begin_layer_area(ui::Layer::Panels, "job-list-panel", central, true);
        ui::Painter painter(ImGui::GetWindowDrawList());
        paint_panel(painter, central, palette.background, Hairline::None);
        const ui::TabSection part(kJobList);
        const ui::AccessibleGroup group(ImGui::GetID("job-list-panel"), ui::AccessibleRole::Panel, {}, {}, kJobList);
        if (job_list(app)) moved = true;
        ui::end_layer_area();
    }
    // The list stood where the panels' last heights left it, or its cards in
    // view where those above them were before they were measured.
    if (moved) context.hide_unsettled_frame();
    note_sheet();
    if (!context.input().hovered_files.empty()) drop_veil(content, palette);
    sheet_host(app, context, content);
    note_sheet();
    const ui::TabSection part(kToasts);
    const ui::AccessibleGroup group(ImGui::GetID("toast-stack"), ui::AccessibleRole::Panel, {}, {}, kToasts);
    toast_stack(app, content, bottom, std::chrono::steady_clock::now());
}

}  // namespace tamsel
