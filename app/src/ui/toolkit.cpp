#include "ui/toolkit.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "numbers.h"
#include "ui/accessible.h"
#include "ui/anchors.h"
#include "ui/shaped_text.h"

namespace tamsel::ui {

namespace {

struct BoolAnimation {
    bool value = false;
    float from = 0;
    double start = 0;
};

// State that lives from frame to frame on the UI thread.
struct ToolkitState {
    std::unordered_map<ImGuiID, BoolAnimation> animations;
    std::optional<double> repaint_in;
    PointerShape pointer = PointerShape::Default;
    ImRect modal_contents;
    std::vector<std::pair<Layer, ImGuiWindow*>> layered;  // this frame's areas
    // The popup frames being drawn, innermost last: contents go to the second
    // channel, the frame to the first once the window's size is known.
    std::vector<std::unique_ptr<ImDrawListSplitter>> popup_frames;
    // The open menus, as a screen reader is told of them.
    std::vector<std::unique_ptr<AccessibleGroup>> menus;
};

ToolkitState& toolkit() {
    static ToolkitState s;
    return s;
}

constexpr float kHitHeight = 44;

}  // namespace

void reset_toolkit() {
    toolkit() = ToolkitState{};
    reset_tab_order();
}

// [SECTION] Layout and sensing

ImRect allocate(ImVec2 size) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect rect(at, {at.x + size.x, at.y + size.y});
    ImGui::ItemSize(size);
    return rect;
}

float snap_to_32nds(float points) { return round_half_away(points * 32) / 32; }

ImRect tall_hit_area(const ImRect& rect) {
    const float grow = std::max(0.0f, (kHitHeight - rect.GetHeight()) / 2);
    return {{rect.Min.x, rect.Min.y - grow}, {rect.Max.x, rect.Max.y + grow}};
}

namespace {

// The item a widget with a name records for a screen reader: a push button
// until the widget says what else it is.
void record_sensed(const Response& r, bool clickable, bool shown, std::string_view name) {
    AccessibleItem item;
    item.key = r.id;
    item.name.assign(name);
    item.rect = r.rect;
    item.states.enabled = clickable;
    item.states.focusable = clickable;
    item.states.focused = r.focused;
    item.states.showing = shown;
    item.actionable = clickable;
    record_accessible(std::move(item));
}

}  // namespace

Response sense(ImGuiID id, const ImRect& rect, const ImRect& hit, bool clickable, std::string_view tab_name) {
    Response r;
    r.id = id;
    r.rect = rect;
    r.hit = hit;
    // Ids made by hashing further are not kept alive by GetID: without this a
    // held button lets go after a frame.
    ImGui::KeepAliveID(id);
    // Also when scrolled out of view: Tab scrolls it back in.
    if (clickable && !tab_name.empty()) add_tab_stop(id, rect, tab_name);
    if (anchor_recording() && !tab_name.empty()) {
        record_anchor(tab_name, {rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y});
    }
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // A screen reader's press is the widget's click, in view or not.
    const bool pressed_for_reader = clickable && take_activation(id);
    const bool shown = ImGui::ItemAdd(hit, id, &rect, clickable ? ImGuiItemFlags_None : ImGuiItemFlags_Disabled);
    if (shown && clickable) {
        bool hovered = false;
        bool held = false;
        // Hovering is the pointer's: a widget with keyboard focus shows its ring,
        // not the pointer's fill, hover text and pointer shape.
        r.clicked = ImGui::ButtonBehavior(hit, id, &hovered, &held, ImGuiButtonFlags_NoHoveredOnFocus);
        r.hovered = hovered;
        r.pressed = held;
        r.focused = g.NavId == id && !g.NavDisableHighlight;
        if (r.focused && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) r.clicked = true;
    } else if (shown) {
        r.hovered = ImGui::IsMouseHoveringRect(hit.Min, hit.Max) && ImGui::IsWindowHovered();
    }
    r.clicked = r.clicked || pressed_for_reader;
    if (accessible_recording() && !tab_name.empty()) {
        record_sensed(r, clickable, shown || (clickable && r.focused), tab_name);
    }
    return r;
}

void paint_focus_ring(Painter& painter, const ImRect& rect, float rounding) {
    ImRect ring = rect;
    ring.Expand(2.5f);
    // The ring's 1.5-point line lies outside the grown rectangle.
    ring.Expand(0.75f);
    painter.add(RectShape{ring, rounding + 0.75f, ImDrawFlags_RoundCornersAll, {},
                          {1.5f, current_palette().accent.scaled(0.85f)}, StrokePlace::Centred});
}

namespace {

// The right edge of a window's scroll bar: the last whole pixel inside the
// window and what it is clipped to, so that the bar shows its whole width at
// every scale, also in a window whose edges lie within a pixel. The renderer
// cuts by whole pixels: from the clip's left edge, truncated, as many pixels
// as the clip's width holds whole.
float scroll_bar_right(ImGuiWindow* window) {
    const float pixels_per_point = ImGui::GetIO().DisplayFramebufferScale.x;
    const float clip_left = window->DrawList->GetClipRectMin().x * pixels_per_point;
    const float clip_right = window->DrawList->GetClipRectMax().x * pixels_per_point;
    const float shown_right = std::floor(clip_left) + std::floor(clip_right - clip_left);
    const float right = std::min(std::floor(window->InnerRect.Max.x * pixels_per_point + 1e-3f), shown_right);
    return right / pixels_per_point;
}

}  // namespace

void floating_scroll_bar() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->ScrollMax.y <= 0) return;
    const ImRect inner = window->InnerRect;
    const float width = current_style().scroll_bar_width;
    const float right = scroll_bar_right(window);
    const ImRect bar({right - width, inner.Min.y}, {right, inner.Max.y});
    const float contents = window->ContentSize.y + window->WindowPadding.y * 2;
    const float visible = inner.GetHeight();
    const float scroll_max = window->ScrollMax.y;
    const ImGuiStyle& imgui_style = ImGui::GetStyle();
    const float thumb_height =
        std::clamp(bar.GetHeight() * visible / std::max(contents, visible), imgui_style.GrabMinSize, bar.GetHeight());
    const float travel = bar.GetHeight() - thumb_height;
    const auto thumb_at = [&](float scroll) {
        const float top = bar.Min.y + (scroll_max > 0 ? travel * scroll / scroll_max : 0);
        return ImRect({bar.Min.x, top}, {bar.Max.x, top + thumb_height});
    };

    // The toolkit's own id for the bar, kept alive every frame: a held grab
    // lets go otherwise.
    const ImGuiID id = ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y);
    ImGui::KeepAliveID(id);
    if (!ImGui::ItemAdd(bar, id, nullptr, ImGuiItemFlags_NoNav)) return;
    bool hovered = false;
    bool held = false;
    ImGui::ButtonBehavior(bar, id, &hovered, &held, ImGuiButtonFlags_NoNavFocus);
    // Where on the thumb the pointer took it, from the thumb's top; a press
    // beside the thumb takes it by its middle.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID hold_key = ImHashStr("thumb-held-at", 0, id);
    const float pointer = ImGui::GetIO().MousePos.y;
    if (held) {
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            const ImRect thumb = thumb_at(window->Scroll.y);
            storage->SetFloat(hold_key, thumb.Contains(ImGui::GetIO().MousePos) ? pointer - thumb.Min.y
                                                                               : thumb_height / 2);
        }
        const float held_at = storage->GetFloat(hold_key, thumb_height / 2);
        if (travel > 0) {
            const float fraction = std::clamp((pointer - held_at - bar.Min.y) / travel, 0.0f, 1.0f);
            ImGui::SetScrollY(window, round_half_away(fraction * scroll_max));
        }
    }
    // Drawn where the scroll will be once set: the thumb follows the pointer
    // in the same frame.
    const float scroll = window->ScrollTarget.y < FLT_MAX ? std::clamp(window->ScrollTarget.y, 0.0f, scroll_max)
                                                          : window->Scroll.y;
    const Palette& p = current_palette();
    const Color colour = held ? p.divider : hovered ? p.control_border : p.border_strong;
    Painter painter(window->DrawList);
    painter.add(RectShape{painter.snapped(thumb_at(scroll)), width / 2, ImDrawFlags_RoundCornersAll, colour, {},
                          StrokePlace::Inside});
}

void keep_clear_of_scroll_bar() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->ScrollMax.y <= 0) return;
    const float bar_left = scroll_bar_right(window) - current_style().scroll_bar_width;
    window->WorkRect.Max.x = std::min(window->WorkRect.Max.x, bar_left);
    window->ContentRegionRect.Max.x = std::min(window->ContentRegionRect.Max.x, bar_left);
}

// [SECTION] Text

namespace {

ImVec2 plain_size(const TextFont& f, std::string_view text) {
    ImFont* face = font(f.family, f.size);
    return face->CalcTextSizeA(f.size, FLT_MAX, 0, text.data(), text.data() + text.size());
}

}  // namespace

ImVec2 text_size(const TextFont& f, std::string_view text) {
    if (text_kind(text) == TextKind::Shaped) return {shaped_width(f, text), f.size};
    return plain_size(f, text);
}

void paint_text(Painter& painter, ImVec2 pos, const TextFont& f, Color color, std::string_view text) {
    const TextKind kind = text_kind(text);
    if (kind == TextKind::Shaped) {
        paint_shaped(painter.draw_list(), pos, f, color, text);
        return;
    }
    // A character not baked yet would show as a box: the text waits.
    if (kind == TextKind::PlainWaiting) {
        note_text_waited();
        return;
    }
    ImDrawList* list = painter.draw_list();
    // The toolkit cuts a text's place to whole points, which at a scale such
    // as 1.5 leaves its glyphs between pixel rows, blurred and a row off from
    // their neighbours': the glyphs are moved back by what it cut off.
    const ImVec2 at{painter.snapped(pos.x), painter.snapped(pos.y)};
    const ImVec2 cut{at.x - static_cast<float>(static_cast<int>(at.x)), at.y - static_cast<float>(static_cast<int>(at.y))};
    const int first = list->VtxBuffer.Size;
    list->AddText(font(f.family, f.size), f.size, at, color.to_imgui(), text.data(), text.data() + text.size());
    if (cut.x == 0 && cut.y == 0) return;
    for (int k = first; k < list->VtxBuffer.Size; ++k) {
        list->VtxBuffer[k].pos.x += cut.x;
        list->VtxBuffer[k].pos.y += cut.y;
    }
}

float centered_baseline(const Painter& painter, float center_y, float size) {
    // The capitals' height, from the regular face's "H" as baked: from the
    // top of its line to the baseline (the ascent) less the room above it.
    const ImFont* face = font(FontFamily::Proportional, size);
    const float points = face->FontSize > 0 ? size / face->FontSize : 1;
    const ImFontGlyph* h = face->FindGlyphNoFallback('H');
    const float caps = h != nullptr ? (face->Ascent - h->Y0) * points : 0.7f * size;
    return painter.snapped(center_y + caps / 2);
}

float text_top(const TextFont& f, float baseline) {
    const ImFont* face = font(f.family, f.size);
    const float points = face->FontSize > 0 ? f.size / face->FontSize : 1;
    return baseline - face->Ascent * points;
}

namespace {

constexpr std::string_view kEllipsis = "…";

// The byte length of the longest prefix made of whole characters.
size_t utf8_prefix_end(std::string_view text, size_t limit) {
    size_t end = std::min(limit, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

std::string truncated_text(const TextFont& f, std::string_view text, float width) {
    if (text_kind(text) == TextKind::Shaped) return shaped_truncated(f, text, width);
    if (plain_size(f, text).x <= width) return std::string(text);
    // The longest prefix that fits with the ellipsis after it.
    size_t low = 0;
    size_t high = text.size();
    while (low < high) {
        const size_t mid = utf8_prefix_end(text, (low + high + 1) / 2);
        if (mid <= low) break;
        const std::string candidate = std::string(text.substr(0, mid)) + std::string(kEllipsis);
        if (plain_size(f, candidate).x <= width) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    std::string cut(text.substr(0, utf8_prefix_end(text, low)));
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + std::string(kEllipsis);
}

std::vector<std::string> wrapped_lines(const TextFont& f, std::string_view text, float width) {
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(at, end - at);
        const std::string tried = line.empty() ? std::string(word) : line + " " + std::string(word);
        if (!line.empty() && text_size(f, tried).x > width) {
            lines.push_back(line);
            line = std::string(word);
        } else {
            line = tried;
        }
        at = end + 1;
    }
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

float paint_centered_wrapped(Painter& painter, float center_x, float top, float width, const TextFont& f,
                             Color color, std::string_view text) {
    float y = top;
    for (const std::string& line : wrapped_lines(f, text, width)) {
        const ImVec2 size = text_size(f, line);
        paint_text(painter, {center_x - size.x / 2, y}, f, color, line);
        y += f.size * 1.3f;
    }
    return y - top;
}

namespace {

// The lines of a label: broken at spaces, and a word too long for a line of
// its own broken between graphemes.
std::vector<std::string> label_lines(const TextFont& f, std::string_view text, float width) {
    std::vector<std::string> lines;
    for (std::string line : wrapped_lines(f, text, width)) {
        while (text_size(f, line).x > width) {
            const std::vector<std::uint32_t> starts = grapheme_starts(line);
            std::size_t kept = 1;
            while (kept + 1 < starts.size() - 1 && text_size(f, line.substr(0, starts[kept + 1])).x <= width) ++kept;
            if (kept + 1 >= starts.size()) break;
            lines.push_back(line.substr(0, starts[kept]));
            line.erase(0, starts[kept]);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Where a label at the cursor wraps: `wrap_width` from the cursor, or the
// content region's edge when it is 0.
float label_wrap_width(float wrap_width) {
    if (wrap_width > 0) return wrap_width;
    return std::max(ImGui::GetContentRegionMaxAbs().x - ImGui::GetCursorScreenPos().x, 1.0f);
}

// The toolkit's own label, for plain text; one that waits for its
// characters takes its place empty.
void plain_label(std::string_view text, const TextFont& f, Color color, float wrap_width, bool wrap, bool ready) {
    ImGui::PushFont(font(f.family, f.size));
    if (!ready) {
        note_text_waited();
        const float wrap_at = wrap ? label_wrap_width(wrap_width) : -1.0f;
        ImGui::Dummy(ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap_at));
        ImGui::PopFont();
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_Text, color.to_imgui());
    if (wrap) ImGui::PushTextWrapPos(wrap_width > 0 ? ImGui::GetCursorPos().x + wrap_width : 0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Shaped lines as one item at the cursor, in the paragraph's direction: a
// paragraph written right to left keeps its lines to the right.
void shaped_label(const std::vector<std::string>& lines, bool rtl, const TextFont& f, Color color) {
    std::vector<float> widths;
    float widest = 0;
    const Direction direction = rtl ? Direction::RightToLeft : Direction::LeftToRight;
    for (const std::string& line : lines) widest = std::max(widest, widths.emplace_back(shaped_width(f, line, direction)));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect rect(at, {at.x + widest, at.y + f.size * static_cast<float>(lines.size())});
    ImGui::ItemSize(rect.GetSize());
    if (!ImGui::ItemAdd(rect, 0)) return;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const float x = rtl ? rect.Max.x - widths[i] : rect.Min.x;
        paint_shaped(ImGui::GetWindowDrawList(), {x, at.y + f.size * static_cast<float>(i)}, f, color, lines[i], direction);
    }
}

}  // namespace

void wrapped_label(std::string_view text, const TextFont& f, Color color, float wrap_width) {
    const TextKind kind = text_kind(text);
    if (kind != TextKind::Shaped) return plain_label(text, f, color, wrap_width, true, kind == TextKind::Plain);
    shaped_label(label_lines(f, text, label_wrap_width(wrap_width)), right_to_left(text), f, color);
}

void line_label(std::string_view text, const TextFont& f, Color color) {
    const TextKind kind = text_kind(text);
    if (kind != TextKind::Shaped) return plain_label(text, f, color, 0, false, kind == TextKind::Plain);
    shaped_label({std::string(text)}, right_to_left(text), f, color);
}

float wrapped_label_height(const TextFont& f, std::string_view text, float wrap_width) {
    if (text_kind(text) == TextKind::Shaped) {
        const float lines = wrap_width > 0 ? static_cast<float>(label_lines(f, text, wrap_width).size()) : 1.0f;
        return lines * f.size;
    }
    // What the toolkit's text size is with that font pushed; no window needed.
    const ImFont* face = font(f.family, f.size);
    const float font_size = ImGui::GetIO().FontGlobalScale * face->FontSize * face->Scale;
    return face->CalcTextSizeA(font_size, FLT_MAX, wrap_width, text.data(), text.data() + text.size()).y;
}

// [SECTION] Motion and repaint

float ease_out(float t) {
    const float u = std::clamp(t, 0.0f, 1.0f) - 1.0f;
    return 1.0f + u * u * u;
}

float animate_bool(ImGuiID id, bool value) {
    ToolkitState& s = toolkit();
    const double now = ImGui::GetTime();
    const double length = current_style().animation_time;
    auto [at, inserted] = s.animations.try_emplace(id, BoolAnimation{value, value ? 1.0f : 0.0f, now - length});
    BoolAnimation& a = at->second;
    auto progress = [&] { return length > 0 ? static_cast<float>((now - a.start) / length) : 1.0f; };
    if (!inserted && a.value != value) {
        // Turn around from wherever the motion is now.
        const float eased = ease_out(progress());
        const float position = a.value ? a.from + (1.0f - a.from) * eased : a.from * (1.0f - eased);
        a = {value, position, now};
    }
    const float t = std::clamp(progress(), 0.0f, 1.0f);
    if (t < 1.0f) request_repaint();
    const float eased = ease_out(t);
    return a.value ? a.from + (1.0f - a.from) * eased : a.from * (1.0f - eased);
}

void request_repaint() { request_repaint_after(0); }

void request_repaint_after(double seconds) {
    std::optional<double>& in = toolkit().repaint_in;
    const double wanted = std::max(0.0, seconds);
    in = in ? std::min(*in, wanted) : wanted;
}

std::optional<double> take_repaint_request() { return std::exchange(toolkit().repaint_in, std::nullopt); }

// [SECTION] Painting helpers

void paint_shadow(Painter& painter, const ImRect& rect, float rounding, const ShadowSpec& shadow) {
    ImRect base = rect;
    base.Translate(shadow.offset);
    base.Expand(shadow.spread);
    // Rings from the outside in, each a little denser: a cheap blur.
    const int rings = std::clamp(static_cast<int>(shadow.blur / 2), 1, 12);
    for (int i = 0; i < rings; ++i) {
        const float grow = shadow.blur / 2 * (1.0f - static_cast<float>(i) / static_cast<float>(rings));
        ImRect ring = base;
        ring.Expand(grow);
        painter.add(RectShape{ring, rounding + grow, ImDrawFlags_RoundCornersAll,
                              shadow.color.scaled(1.0f / static_cast<float>(rings)), {}, StrokePlace::Inside});
    }
}

std::vector<std::pair<ImVec2, ImVec2>> dashed_segments(const std::vector<ImVec2>& points, bool closed, float dash,
                                                       float gap) {
    std::vector<std::pair<ImVec2, ImVec2>> dashes;
    if (points.size() < 2 || dash <= 0 || gap < 0) return dashes;
    std::vector<ImVec2> path = points;
    if (closed) path.push_back(points.front());
    bool drawing = true;
    float left = dash;  // of the current dash or gap
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        ImVec2 from = path[i];
        const ImVec2 to = path[i + 1];
        float remaining = std::hypot(to.x - from.x, to.y - from.y);
        while (remaining > 1e-4f) {
            const float step = std::min(left, remaining);
            const float f = step / remaining;
            const ImVec2 next{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
            // A dash that turns a corner goes on as a second piece.
            if (drawing) dashes.emplace_back(from, next);
            from = next;
            remaining -= step;
            left -= step;
            if (left <= 1e-4f) {
                drawing = !drawing;
                left = drawing ? dash : gap;
            }
        }
    }
    return dashes;
}

void paint_dashed_path(Painter& painter, const std::vector<ImVec2>& points, bool closed, Stroke stroke, float dash,
                       float gap) {
    for (const auto& [from, to] : dashed_segments(points, closed, dash, gap)) {
        painter.add(PathShape{{from, to}, false, {}, stroke});
    }
}

// [SECTION] Rows placed right to left

ImRect RightToLeftRow::next(ImVec2 size) {
    const float top = row_.GetCenter().y - size.y / 2;
    const ImRect slot({right_ - size.x, top}, {right_, top + size.y});
    right_ -= size.x + spacing_;
    return slot;
}

// [SECTION] Layers

void begin_layer_area(Layer layer, const char* id, const ImRect& area, bool interactive) {
    ImGui::SetNextWindowPos(area.Min);
    ImGui::SetNextWindowSize(area.GetSize());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                             ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (!interactive) flags |= ImGuiWindowFlags_NoInputs;
    if (layer != Layer::Sheet) flags |= ImGuiWindowFlags_NoFocusOnAppearing;
    ImGui::Begin(id, nullptr, flags);
    ImGui::PopStyleVar(2);
    toolkit().layered.emplace_back(layer, ImGui::GetCurrentWindow());
}

void end_layer_area() { ImGui::End(); }

void order_layers() {
    std::vector<std::pair<Layer, ImGuiWindow*>>& layered = toolkit().layered;
    std::stable_sort(layered.begin(), layered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [layer, window] : layered) ImGui::BringWindowToDisplayFront(window);
    layered.clear();
    // The toolkit's own popups and hover texts stay above every layer.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    std::vector<ImGuiWindow*> above;
    for (ImGuiWindow* window : g.Windows) {
        if (window->Active && (window->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) != 0) {
            above.push_back(window);
        }
    }
    for (ImGuiWindow* window : above) ImGui::BringWindowToDisplayFront(window);
}

// [SECTION] Popup frame

namespace {

constexpr float kMenuGap = 4;

// The style the frame's window is begun with; popped after it ends.
void push_popup_style() {
    const ThemeStyle& style = current_style();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {style.menu_margin, style.menu_margin});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, style.item_spacing);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, style.menu_rounding);
    // The outline is painted with the fill, under the shadow's edge.
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
}

void pop_popup_style() { ImGui::PopStyleVar(4); }

void begin_popup_frame() {
    ImDrawList* list = ImGui::GetWindowDrawList();
    auto& splitter = toolkit().popup_frames.emplace_back(std::make_unique<ImDrawListSplitter>());
    splitter->Split(list, 2);
    splitter->SetCurrentChannel(list, 1);
}

// Under the contents: the shadow, reaching past the window, then the fill
// and the outline.
void end_popup_frame() {
    std::unique_ptr<ImDrawListSplitter> splitter = std::move(toolkit().popup_frames.back());
    toolkit().popup_frames.pop_back();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* list = window->DrawList;
    splitter->SetCurrentChannel(list, 0);
    const ThemeStyle& style = current_style();
    const ImRect frame = window->Rect();
    Painter painter(list);
    ImRect reach = frame;
    reach.Expand(style.popup_shadow.blur + 2 * std::fabs(style.popup_shadow.offset.y) + style.popup_shadow.spread);
    // The window clips what it holds a little inside its sides; the frame
    // itself reaches its edges.
    list->PushClipRect(reach.Min, reach.Max, false);
    paint_shadow(painter, frame, style.menu_rounding, style.popup_shadow);
    painter.add(RectShape{frame, style.menu_rounding, ImDrawFlags_RoundCornersAll, style.window_fill,
                          style.window_outline, StrokePlace::Inside});
    list->PopClipRect();
    splitter->Merge(list);
}

// The size a window of the toolkit had in the last frame (none before its
// first). Popups and hover texts are measured in a first, hidden frame, so
// the size is known by the time they show.
std::optional<ImVec2> last_size(const char* name) {
    const ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (window == nullptr) return std::nullopt;
    return window->Size;
}

// The top of something `height` high beside `anchor`: under it when the
// window has room there, else above it when it has room there, else as low
// as the window lets it stand whole.
float top_beside(const ImRect& anchor, float height, float gap) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float top = viewport->Pos.y;
    const float bottom = viewport->Pos.y + viewport->Size.y;
    const float below = anchor.Max.y + gap;
    if (below + height <= bottom) return below;
    const float above = anchor.Min.y - gap - height;
    if (above >= top) return above;
    return std::max(top, bottom - height);
}

constexpr float kHoverGap = 4;

}  // namespace

void begin_hover_text(const ImRect& own) {
    push_popup_style();
    // Beside the control it tells about, never over it: under it or above
    // it, from the pointer's x, a little in from the window's sides.
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    char name[16];
    ImFormatString(name, IM_ARRAYSIZE(name), "##Tooltip_%02d", g.TooltipOverrideCount);
    const ImVec2 size = last_size(name).value_or(ImVec2(0, 0));
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float left = viewport->Pos.x + kHoverGap;
    const float right = viewport->Pos.x + viewport->Size.x - kHoverGap;
    const float x = std::max(left, std::min(ImGui::GetIO().MousePos.x, right - size.x));
    ImGui::SetNextWindowPos({x, top_beside(own, size.y, kHoverGap)});
    ImGui::BeginTooltipEx(ImGuiTooltipFlags_None, ImGuiWindowFlags_NoBackground);
    begin_popup_frame();
}

void end_hover_text() {
    end_popup_frame();
    ImGui::EndTooltip();
    pop_popup_style();
}

void hover_text(std::string_view text, const ImRect& own) {
    if (text.empty()) return;
    // None while a pointer button is held: the press may turn into a drag,
    // one out of the window too, whose picture would keep the text over
    // what the drag passes.
    if (ImGui::IsAnyMouseDown()) return;
    const TextFont body = current_style().text_styles.at(TextStyle::Body);
    begin_hover_text(own);
    wrapped_label(text, body, current_palette().text, kHoverTextWidth);
    end_hover_text();
}

bool begin_menu_popup(ImGuiID id, const ImRect& anchor, float min_width) {
    if (!ImGui::IsPopupOpen(id, ImGuiPopupFlags_None)) return false;
    push_popup_style();
    // Placed before the window begins: a window moved once begun keeps the
    // clipping of where it was, and shows nothing it holds.
    char name[20];
    ImFormatString(name, IM_ARRAYSIZE(name), "##Popup_%08x", id);
    const float height = last_size(name).value_or(ImVec2(0, 0)).y;
    ImGui::SetNextWindowPos({anchor.Max.x, top_beside(anchor, height, kMenuGap)}, ImGuiCond_Always, {1, 0});
    ImGui::SetNextWindowSizeConstraints({min_width, 0}, {FLT_MAX, FLT_MAX});
    if (!ImGui::BeginPopupEx(id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground)) {
        pop_popup_style();
        return false;
    }
    begin_popup_frame();
    toolkit().menus.push_back(std::make_unique<AccessibleGroup>(id, AccessibleRole::Menu));
    return true;
}

void end_menu_popup() {
    if (!toolkit().menus.empty()) toolkit().menus.pop_back();
    end_popup_frame();
    ImGui::EndPopup();
    pop_popup_style();
}

// [SECTION] Modal area

void begin_modal_area(const char* id, const ImRect& contents) {
    toolkit().modal_contents = contents;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    begin_layer_area(Layer::Sheet, id, {viewport->Pos, {viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y}},
                     true);
    Painter painter(ImGui::GetWindowDrawList());
    painter.add(RectShape{{viewport->Pos, {viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y}},
                          0, ImDrawFlags_None, current_palette().scrim, {}, StrokePlace::Inside});
    ImGui::SetCursorScreenPos(contents.Min);
    begin_modal_tab_order();
}

bool end_modal_area() {
    const ImRect contents = toolkit().modal_contents;
    const bool clicked = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                         ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
                         !contents.Contains(ImGui::GetIO().MousePos);
    end_modal_tab_order();
    end_layer_area();
    return clicked;
}

// [SECTION] Pointer shape

void set_pointer_shape(PointerShape shape) { toolkit().pointer = shape; }

PointerShape take_pointer_shape() { return std::exchange(toolkit().pointer, PointerShape::Default); }

}  // namespace tamsel::ui
