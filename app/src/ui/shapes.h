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
struct PathShape {
    std::vector<ImVec2> points;
    bool closed = false;
    Color fill;
    Stroke stroke;
};

struct CircleShape {
    ImVec2 center;
    float radius = 0;
    Color fill;
    Stroke stroke;
};

// Where a rectangle's outline lies: centred on its edge, or inside it.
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
