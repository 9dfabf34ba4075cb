// The trim sheet's body: the preview picture, the timeline with its two
// handles, and the Start and End time fields.

#include <algorithm>
#include <cmath>

#include "texts.h"
#include "ui/accessible.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "ui/widgets.h"
#include "view/layout.h"
#include "view/trim_sheet.h"

namespace tamsel {

namespace {

constexpr float kBarHeight = 44;
// trim_timeline_bar's pointer mapping and timeline_x share this inset, so a handle is drawn where
// the time it maps to lies.
constexpr float kBarInset = 22;  // from each end of the bar to the ends of the scale

// The painted text's place, centred on `center_y`.
void label_at(ui::Painter& painter, float left, float center_y, const ui::TextFont& font, ui::Color color,
              std::string_view text) {
    const ImVec2 size = ui::text_size(font, text);
    // The text's top is set half its height above center_y.
    ui::paint_text(painter, {left, center_y - size.y / 2}, font, color, text);
}

// [SECTION] Preview

void trim_preview(TrimEditor& editor, const std::optional<PreviewTexture>& poster, float width) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // For example, an 800-pixel-tall viewport gives 800 - 380 = 420, capped to 320. A 500-pixel
    // one gives 120, raised to 160.
    const float height = trim_preview_height(viewport->Pos.y, viewport->Pos.y + viewport->Size.y);
    const ImRect area = ui::allocate({width, height});
    ui::Painter painter(ImGui::GetWindowDrawList());
    // The black rounded area is painted first. Any margin left around a scaled picture stays
    // black.
    painter.add(ui::RectShape{area, 8, ImDrawFlags_RoundCornersAll, ui::Color{0, 0, 0, 255}, {}, ui::StrokePlace::Inside});
    // Once any picture has arrived, the editor's texture is used instead of the poster.
    const std::optional<PreviewTexture>& picture = editor.preview_texture ? editor.preview_texture : poster;
    if (picture && picture->id != nullptr) {
        const ImRect drawn = preview_picture_rect(area, picture->width, picture->height);
        // Rounded corners are used only when the picture spans the area's width within a pixel. A
        // narrower picture keeps square corners inside the black frame.
        const bool full_width = std::abs(drawn.GetWidth() - area.GetWidth()) <= 1;
        ImGui::GetWindowDrawList()->AddImageRounded(picture->id, drawn.Min, drawn.Max, {0, 0}, {1, 1}, IM_COL32_WHITE,
                                                    full_width ? 8.0f : 0.0f,
                                                    full_width ? ImDrawFlags_RoundCornersAll : ImDrawFlags_RoundCornersNone);
    }
    // The badge is anchored 8 pixels in from the area's bottom-right corner.
    ui::overlay_badge(painter, {area.Max.x - 8, area.Max.y - 8}, {2, 2}, preview_badge_text(editor), ui::kNoIcon);
}

// [SECTION] Timeline bar

void paint_handle(ui::Painter& painter, float x, float center, bool dragged, const ui::Palette& palette) {
    // Each handle is 14 by 30 pixels, centred on its time's x.
    const ImRect handle({x - 7, center - 15}, {x + 7, center + 15});
    ImRect shadow = handle;
    // The shadow is the handle moved one pixel down and painted underneath it.
    shadow.Translate({0, 1});
    painter.add(ui::RectShape{shadow, 4, ImDrawFlags_RoundCornersAll, palette.shadow, {}, ui::StrokePlace::Inside});
    painter.add(ui::RectShape{handle, 4, ImDrawFlags_RoundCornersAll, ui::Color::white(),
                              {dragged ? 3.0f : 2.0f, palette.accent}, ui::StrokePlace::Inside});
}

void trim_timeline_bar(TrimEditor& editor, float width) {
    const ImRect bar = ui::allocate({width, kBarHeight});
    const ImGuiID id = ImGui::GetID("trim-bar");
    // Scripts find the bar by this name (ui/anchors.h): keep it.
    const ui::Response r = ui::sense(id, bar, bar, true, "trim-bar");

    const double duration = editor.duration;
    const float x0 = bar.Min.x + kBarInset;
    // The scale is at least one pixel, so the division on the pointer's x never divides by zero.
    const float scale = std::max(1.0f, bar.GetWidth() - 2 * kBarInset);
    ImGuiContext& g = *ImGui::GetCurrentContext();

    // The pointer: while its button is held on the bar, the handle chosen at
    // the press follows it.
    const bool held = r.pressed && g.ActiveId == id && g.ActiveIdSource == ImGuiInputSource_Mouse;
    if (held && ImGui::IsMousePosValid()) {
        // For example, a 600-pixel bar gives a scale of 556. A pointer 278 pixels past x0 on a 60
        // s video gives 30 s.
        double t = (ImGui::GetIO().MousePos.x - x0) / scale * duration;
        t = std::clamp(t, 0.0, std::max(duration, 0.0));
        // The handle is chosen once, at the press, and kept in editor.drag until release. Dragging
        // past the other handle stops at the 0.5 s gap instead of switching handles.
        if (!editor.drag) editor.drag = nearer_handle(t, editor.start, editor.end);
        double moved = 0;
        if (*editor.drag == TrimHandle::Start) {
            editor.start = clamped_start(t, editor.end);
            moved = editor.start;
        } else {
            editor.end = clamped_end(t, editor.start, duration);
            moved = editor.end;
        }
        // Dragging discards a bad entry in either field, so both fields show the values again.
        editor.start_invalid = false;
        editor.end_invalid = false;
        // A request goes out on every held frame. The thread reads only the newest one waiting.
        editor.request_preview(moved);
    } else if (!held) {
        editor.drag.reset();
    }

    // The keyboard: arrows move the end, with Shift the start. The toolkit
    // would move the focus with them: the bar keeps it instead.
    const bool right = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow));
    const bool left = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow));
    bool focused = r.focused;
    // The cancel happens only when the bar is the navigation target and nothing is active, so
    // arrows typed into a field are left alone.
    if ((left || right) && g.NavId == id && g.ActiveId == 0) {
        ImGui::NavMoveRequestCancel();
        g.NavDisableHighlight = false;  // the keyboard is in use: show where it acts
        focused = true;
    }
    if (focused && (left || right)) {
        // For example, on a 100 s video the step is 2 s, so Right moves an end at 60 to 62.
        const double step = arrow_step(duration);
        const double change = right ? step : -step;
        if (ImGui::GetIO().KeyShift) {
            // The new value is first kept within the video, then held 0.5 s before the end.
            const double v = std::clamp(editor.start + change, 0.0, std::max(duration, 0.0));
            editor.start = clamped_start(v, editor.end);
            editor.request_preview(editor.start);
        } else {
            const double v = std::clamp(editor.end + change, 0.0, std::max(duration, 0.0));
            editor.end = clamped_end(v, editor.start, duration);
            editor.request_preview(editor.end);
        }
    }

    // A screen reader hears the two handles as sliders over the video's
    // length: the end, which the arrows move, and the start (Shift).
    if (ui::AccessibleItem* item = ui::accessible_item(r.id)) {
        const double length = std::max(duration, 0.0);
        item->role = ui::AccessibleRole::Slider;
        item->name = "End";
        item->value = ui::AccessibleValue{editor.end, 0, length, time_text_tenths(editor.end)};
        ui::AccessibleItem start;
        start.key = ImGui::GetID("trim-start");
        start.role = ui::AccessibleRole::Slider;
        start.name = "Start";
        start.rect = bar;
        start.value = ui::AccessibleValue{editor.start, 0, length, time_text_tenths(editor.start)};
        ui::record_accessible(std::move(start));
    }

    const ui::Palette& palette = ui::current_palette();
    ui::Painter painter(ImGui::GetWindowDrawList());
    const float center = (bar.Min.y + bar.Max.y) / 2;
    const auto x = [&](double v) { return timeline_x(bar.Min.x, bar.Max.x, v, duration); };
    // The track runs from time 0 to the duration, both mapped by timeline_x.
    painter.add(ui::RectShape{{{x(0), center - 4}, {x(duration), center + 4}}, 4, ImDrawFlags_RoundCornersAll,
                              palette.track, {}, ui::StrokePlace::Inside});
    const float from = x(editor.start);
    // The kept part is painted at least 4 pixels wide, so it stays visible when both handles are
    // close.
    painter.add(ui::RectShape{{{from, center - 4}, {std::max(x(editor.end), from + 4), center + 4}}, 4,
                              ImDrawFlags_RoundCornersAll, palette.accent, {}, ui::StrokePlace::Inside});
    // The handle being dragged gets a 3-pixel outline instead of 2.
    paint_handle(painter, x(editor.start), center, editor.drag == TrimHandle::Start, palette);
    paint_handle(painter, x(editor.end), center, editor.drag == TrimHandle::End, palette);
    if (focused) {
        // The ring is inset 4 by 2 pixels from the bar, then grown by 3.25 pixels in all.
        ImRect ring({bar.Min.x + 4, bar.Min.y + 2}, {bar.Max.x - 4, bar.Max.y - 2});
        ring.Expand(2.5f);
        ring.Expand(0.75f);  // the line lies outside the grown rectangle
        painter.add(ui::RectShape{ring, 10.75f, ImDrawFlags_RoundCornersAll, {}, {1.5f, palette.focus.scaled(0.85f)},
                                  ui::StrokePlace::Centred});
    }
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
}

}  // namespace

// [SECTION] Rules

std::string preview_badge_text(const TrimEditor& editor) {
    const std::string time = time_text_tenths(editor.preview_at);
    return editor.picture_at == editor.preview_at ? time : time + "…";
}

float trim_preview_height(float top, float bottom) {
    // Both edges are snapped before subtracting, so the height follows the snapped screen size.
    const float screen = ui::snap_to_32nds(bottom) - ui::snap_to_32nds(top);
    return std::min(320.0f, std::max(160.0f, screen - 380));
}

ImRect preview_picture_rect(const ImRect& area, std::uint32_t texture_width, std::uint32_t texture_height) {
    // A texture with no size would divide by zero below, so it simply fills the area.
    if (texture_width == 0 || texture_height == 0) return area;
    const float across = area.GetWidth() / static_cast<float>(texture_width);
    const float down = area.GetHeight() / static_cast<float>(texture_height);
    // For example, a 600×300 area and a 1920×1080 texture give across 0.3125 and down 0.2778. The
    // scale is 0.2778, drawing about 533×300, centred. A NaN vertical ratio falls back to the
    // horizontal one.
    const float scale = std::isnan(down) ? across : std::min(across, down);
    const ImVec2 size{static_cast<float>(texture_width) * scale, static_cast<float>(texture_height) * scale};
    const ImVec2 centre = area.GetCenter();
    return {{centre.x - size.x / 2, centre.y - size.y / 2}, {centre.x + size.x / 2, centre.y + size.y / 2}};
}

float timeline_x(float left, float right, double v, double duration) {
    const float scale = std::max(1.0f, (right - left) - 2 * kBarInset);
    // The duration has a floor of 0.001, so a zero-length video does not divide by zero. v equal
    // to the duration lands kBarInset before `right`.
    return left + kBarInset + static_cast<float>(v / std::max(duration, 0.001)) * scale;
}

// [SECTION] Body

void trim_editor_body(float width, TrimEditor& editor, const std::optional<PreviewTexture>& poster,
                      const std::optional<double>& fit) {
    // The body is 48 pixels narrower than the sheet, the same as the footer row.
    const float body = width - 48;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 6});
    ImGui::BeginGroup();
    trim_preview(editor, poster, body);
    // A 16-pixel gap separates the preview, the bar and the times row.
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + 16});
    trim_timeline_bar(editor, body);
    ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + 16});
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect row(at, {at.x + body, at.y + 32});
    {
        // ContentRight lives only inside this block, so its effect ends before end_row.
        view::ContentRight right(row.Max.x);
        trim_times_row(editor, fit);
    }
    view::end_row(row);
    ImGui::EndGroup();
    ImGui::PopStyleVar();
}

void trim_times_row(TrimEditor& editor, const std::optional<double>& fit) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The row reaches the content region's right edge, where the fit button is placed from the
    // right.
    const float right = ImGui::GetContentRegionMaxAbs().x;
    const ImRect row(at, {right, at.y + 32});
    trim_time_field(editor, TrimHandle::Start);
    ImGui::SameLine(0, 16);
    trim_time_field(editor, TrimHandle::End);
    if (fit) {
        const std::string label = "Keep " + clock_text(*fit) + " from the start";
        ui::RightToLeftRow from_right(row, 8);
        ImGui::SetCursorScreenPos(
            from_right.next({ui::text_width(ui::kNoIcon, label, ui::ButtonStyle::Secondary), 32}).Min);
        keep_fitting_part_button(*fit, editor);
    }
}

void trim_time_field(TrimEditor& editor, TrimHandle which) {
    const bool is_start = which == TrimHandle::Start;
    const char* id = is_start ? "trim-start-field" : "trim-end-field";
    // These references select the start's or the end's fields, so one body serves both handles.
    double& value = is_start ? editor.start : editor.end;
    std::string& text = is_start ? editor.start_text : editor.end_text;
    bool& invalid = is_start ? editor.start_invalid : editor.end_invalid;
    const ui::Palette& palette = ui::current_palette();
    ui::Painter painter(ImGui::GetWindowDrawList());

    // Every item of the row is centred on the row's middle, 32 high.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float middle = at.y + 16;
    const ui::TextFont label_font{14, ui::FontFamily::Proportional};
    const char* label = is_start ? "Start" : "End";
    label_at(painter, at.x, middle, label_font, palette.text_secondary, label);
    const float label_width = ui::text_size(label_font, label).x;

    // Taken before editing, so the "m:ss" hint reflects the field as it was when this frame began.
    const bool was_invalid = invalid;
    ImGui::PushID(id);
    const ImGuiID edit_id = ImGui::GetID("##edit");
    ImGui::PopID();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // Tab moves the keyboard on before the field is drawn: in that frame the
    // field is still the one typed into, and its text is read as it leaves.
    const bool focused = g.ActiveId == edit_id || g.ActiveIdPreviousFrame == edit_id ||
                         (g.NavId == edit_id && !g.NavDisableHighlight);
    // The text is rewritten from the value only when the field is neither focused nor holding a
    // bad entry. Typing is not overwritten, and bad text stays to be corrected.
    if (!invalid && !focused) text = time_text_tenths(value);

    ImGui::SetCursorScreenPos({at.x + label_width + 8, at.y});
    const ui::Response r = ui::text_field(id, text, 96, false, invalid);
    if (ui::AccessibleItem* item = ui::accessible_item(r.id)) item->name = label;
    if (r.lost_focus) {
        // The text is parsed only when the field loses focus. The end's clamp matches clamped_end:
        // a start of 10 with a typed end of 5 gives 10.5. Unreadable text leaves the value
        // unchanged and marks the field.
        if (const std::optional<double> v = parse_time(text)) {
            value = is_start ? clamped_start(*v, editor.end)
                             : std::clamp(*v, std::min(editor.start + 0.5, editor.duration), editor.duration);
            invalid = false;
            editor.request_preview(value);
        } else {
            invalid = true;
        }
    }
    // The row's right edge, which the hint extends when present.
    float end = at.x + label_width + 8 + 96;
    if (was_invalid) {
        const ui::TextFont hint_font{12, ui::FontFamily::Proportional};
        label_at(painter, end + 8, middle, hint_font, palette.error, "m:ss");
        end += 8 + ui::text_size(hint_font, "m:ss").x;
    }
    // What the row holds so far, so that the next item follows it.
    ImGui::SetCursorScreenPos(at);
    // The dummy spans the label, the field and any hint, so SameLine in trim_times_row puts the
    // End field 16 pixels after all of it.
    ImGui::Dummy({end - at.x, 32});
}

}  // namespace tamsel
