#pragma once
// What the program paints, as plain records: paths, circles, rectangles and
// cubic curves in points, each with its fill and stroke. Drawing code builds
// these and hands them to a Painter; tests read them back.

#include <array>
#include <variant>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/color.h"

namespace tamsel::ui {

struct Stroke {
    float width = 0;
    Color color;

    bool is_none() const { return width <= 0 || color.a == 0; }
    bool operator==(const Stroke&) const = default;
};

// A polyline, open or closed. A closed path may also be filled (convex only).
// A straight level or upright line `on_pixels` (a hairline, a separator) is
// laid on whole pixel rows: its width rounded to whole pixels, its middle
// moved by less than half a pixel.
struct PathShape {
    std::vector<ImVec2> points;
    bool closed = false;
    Color fill;
    Stroke stroke;
    bool on_pixels = false;
};

struct CircleShape {
    ImVec2 center;
    float radius = 0;
    Color fill;
    Stroke stroke;
};

// Where a rectangle's outline lies: centred on its edge, or inside it. A
// rectangle with an outline inside it is laid on whole pixels, its outline
// rounded to whole pixels of width: a 1-point outline is round(scale) pixel
// rows in its colour, not two rows half as strong.
enum class StrokePlace { Centred, Inside };

struct RectShape {
    ImRect rect;
    float rounding = 0;
    ImDrawFlags corners = ImDrawFlags_RoundCornersAll;
    Color fill;
    Stroke stroke;
    StrokePlace stroke_place = StrokePlace::Inside;
};

// One cubic Bézier curve through four control points, open, not filled.
struct CubicShape {
    std::array<ImVec2, 4> points;
    Stroke stroke;
};

using Shape = std::variant<PathShape, CircleShape, RectShape, CubicShape>;

}  // namespace tamsel::ui
