#pragma once
// What the program's widgets need of the GUI toolkit beyond Dear ImGui's own
// calls: the response of a widget, layout slots with a larger hit area, focus
// that shows, text measured and laid out in the theme's fonts (cut with "…"
// or wrapped and centred), animated booleans, shadows, dashed paths, rows
// placed right to left, a modal area whose backdrop reports clicks, pointer
// shapes and repaint requests that the window layer collects after a frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/focus.h"
#include "ui/painter.h"
#include "ui/theme.h"

namespace tamsel::ui {

// What a widget reports about this frame.
struct Response {
    ImGuiID id = 0;
    ImRect rect;      // as drawn
    ImRect hit;       // where it reacts
    bool hovered = false;
    bool pressed = false;   // the pointer button is held down on it
    bool clicked = false;   // a click, or Enter while it shows keyboard focus
    bool changed = false;   // the widget changed the value it edits
    bool focused = false;   // it shows keyboard focus or is being edited
    bool lost_focus = false;
};

// Forgets every animation, request and pointer shape: for a new window.
void reset_toolkit();

// [SECTION] Layout and sensing

// A slot of `size` at the layout's cursor; the cursor moves past it.
ImRect allocate(ImVec2 size);

// `points` rounded to the nearest 1/32 point, a step a float holds exactly:
// edges taken from the window's size this way keep what lies between them
// from flickering by a rounding error while the window is resized.
float snap_to_32nds(float points);

// The rectangle grown above and below so that it is at least 44 points high.
ImRect tall_hit_area(const ImRect& rect);

// Registers a widget and reads the pointer and keyboard for it. A widget that
// does not sense clicks only reports hovering. A clickable widget with a
// `tab_name` is also a stop of the keyboard's Tab order, under that name.
// While anchors are recorded, a widget with a `tab_name`, clickable or not,
// records its rectangle under that name (anchors.h).
Response sense(ImGuiID id, const ImRect& rect, const ImRect& hit, bool clickable, std::string_view tab_name = {});

// The 1.5-point ring of a focused widget, outside its rectangle grown by 2.5.
void paint_focus_ring(Painter& painter, const ImRect& rect, float rounding);

// The vertical scroll bar of the current window, over the right edge of its
// contents. The window is begun with ImGuiWindowFlags_NoScrollbar, so that
// the bar takes no layout width: what is laid out keeps its width whether the
// window scrolls or not. Drawn after the contents, nothing covers it. Its
// thumb is as wide as the bar, with round ends, and can be dragged; a press
// elsewhere on the bar brings the thumb there.
void floating_scroll_bar();

// For a window whose contents reach its right edge (a sheet's text and
// cards): while it scrolls, its contents end where the floating scroll bar
// begins, so that nothing laid out lies under the bar. Called right after
// the window is begun; whether it scrolls is known from the last frame.
void keep_clear_of_scroll_bar();

// [SECTION] Text

ImVec2 text_size(const TextFont& font, std::string_view text);

// Draws one line of text with its top-left corner at `pos`, moved to the
// nearest whole pixel so that its glyphs stand on pixel rows at every scale.
// A text that needs shaping is laid out as its readers write it
// (shaped_text); any text whose characters are not in the atlas yet waits
// for the next bake and is not drawn.
void paint_text(Painter& painter, ImVec2 pos, const TextFont& font, Color color, std::string_view text);

// The baseline that centres a line of `size`-point capitals on `center_y`,
// on a whole pixel. Labels of one row given the same centre and size stand
// on one baseline, whatever their family.
float centered_baseline(const Painter& painter, float center_y, float size);

// Where the top of a line in `font` goes for its baseline to be `baseline`.
float text_top(const TextFont& font, float baseline);

// The text cut at the end with "…" so that it fits `width` (whole when it
// fits): between graphemes, the "…" where its reading ends (at the left of a
// paragraph written right to left).
std::string truncated_text(const TextFont& font, std::string_view text, float width);

// Lines of the text broken at spaces to fit `width`, each to be centred.
std::vector<std::string> wrapped_lines(const TextFont& font, std::string_view text, float width);

// A label of one item at the layout's cursor, wrapped at `wrap_width` points
// from the cursor (at the content region's edge when 0); its lines follow
// its paragraph's direction.
void wrapped_label(std::string_view text, const TextFont& font, Color color, float wrap_width = 0);

// A label on one line at the layout's cursor.
void line_label(std::string_view text, const TextFont& font, Color color);

// The height of `wrapped_label` with that wrap width (one line per line of
// text when 0).
float wrapped_label_height(const TextFont& font, std::string_view text, float wrap_width);

// Paints wrapped lines centred on `center_x` from `top`; gives the height used.
float paint_centered_wrapped(Painter& painter, float center_x, float top, float width, const TextFont& font,
                             Color color, std::string_view text);

// [SECTION] Motion and repaint

// The ease-out curve of animated booleans: 1 + (t − 1)³.
float ease_out(float t);

// 0 to 1: how far a bool under `id` has moved toward `value` over the
// style's animation time; asks for frames while it moves.
float animate_bool(ImGuiID id, bool value);

// Frames wanted: now, or after a delay. The window layer takes them after
// each frame.
void request_repaint();
void request_repaint_after(double seconds);
// Seconds until the next frame is wanted (0 = at once), and forgets it.
std::optional<double> take_repaint_request();

// [SECTION] Painting helpers

// A soft shadow of a rounded rectangle: rings fading outward over `blur`.
void paint_shadow(Painter& painter, const ImRect& rect, float rounding, const ShadowSpec& shadow);

// The dashes along the points: `dash` long, `gap` apart, carried round corners.
std::vector<std::pair<ImVec2, ImVec2>> dashed_segments(const std::vector<ImVec2>& points, bool closed, float dash,
                                                       float gap);

// A dashed line along the points.
void paint_dashed_path(Painter& painter, const std::vector<ImVec2>& points, bool closed, Stroke stroke, float dash,
                       float gap);

// [SECTION] Rows placed right to left

// Hands out slots from the right edge of `row` toward the left, each centred
// vertically in the row, `spacing` apart. Tab still visits the widgets drawn
// in them from left to right.
class RightToLeftRow {
public:
    RightToLeftRow(const ImRect& row, float spacing) : row_(row), right_(row.Max.x), spacing_(spacing) {}
    ImRect next(ImVec2 size);
    float left_edge() const { return right_; }

private:
    ImRect row_;
    float right_;
    float spacing_;
    TabRow tab_row_;
};

// [SECTION] Layers

// What lies over what, back to front. The toolkit's own popups and tooltips
// stay above all of these.
enum class Layer : std::uint8_t { Panels, Veil, Backdrop, Sheet, Toasts };

// An area of the window in a layer, without frame or fill; widgets go
// between begin and end. An area that is not interactive lets the pointer
// through. Only a sheet takes the keyboard as it appears: a toast, a menu
// or the veil coming up leaves the focus and any edit where they are.
void begin_layer_area(Layer layer, const char* id, const ImRect& area, bool interactive);
void end_layer_area();

// Puts this frame's areas in their layers' order; run after the frame's UI.
void order_layers();

// [SECTION] Popup frame

// Hover texts and drop-down menus stand in the theme's popup frame: fill
// `surface`, a 1-point `border` outline, corner radius 8, an inner margin of 6
// on every side and the popup shadow, whatever spacing the widgets around
// them have pushed. Hover texts wrap at this width.
constexpr float kHoverTextWidth = 320;

// The item under the pointer shows `text` beside `own`, the rectangle of
// the control it tells about: under it, or above it when the window has no
// room under it, so that it never covers the control. None while a pointer
// button is held.
void hover_text(std::string_view text, const ImRect& own);

// A hover text with contents of the caller's own, drawn between the two.
void begin_hover_text(const ImRect& own);
void end_hover_text();

// The drop-down menu `id` (opened with ImGui::OpenPopupEx), right-aligned
// under `anchor` and at least `min_width` wide; above the anchor when the
// window ends below it and has room above, else as low as the window lets it
// stand whole. While it is open the contents go between begin (when it gives
// true) and end.
bool begin_menu_popup(ImGuiID id, const ImRect& anchor, float min_width);
void end_menu_popup();

// [SECTION] Modal area

// A window over everything else, with a veil in `scrim` behind it. Between
// begin and end the caller draws the contents; end reports whether the
// backdrop (outside the contents) got a primary click this frame.
void begin_modal_area(const char* id, const ImRect& contents);
bool end_modal_area();

// [SECTION] Pointer shape

enum class PointerShape : std::uint8_t { Default, PointingHand, Text, Grab, Grabbing };

void set_pointer_shape(PointerShape shape);
// The shape asked for in this frame, and forgets it.
PointerShape take_pointer_shape();

}  // namespace tamsel::ui
