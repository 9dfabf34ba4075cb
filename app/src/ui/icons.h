#pragma once
// The program's icons, drawn as a handful of vector strokes and fills on a
// 20 × 20 grid, so that they scale with the interface and take any colour.

#include <cstdint>
#include <vector>

#include "ui/shapes.h"

namespace tamsel::ui {

class Painter;

// The values are fixed: callers keep icons in packed tables. Kinds 0 to 4 are
// the destinations' icons, in the order of the destination table.
enum class IconKind : std::uint8_t {
    Discord = 0,
    Email = 1,
    WhatsApp = 2,
    Ruler = 3,
    Shrink = 4,
    Gear = 5,
    Question = 6,
    Folder = 7,
    Play = 8,
    Copy = 9,
    Close = 10,
    Scissors = 11,
    Plus = 12,
    Minus = 13,
    Film = 14,
    Check = 15,
    Success = 16,
    Warning = 17,
    Download = 18,
    ChevronDown = 19,
    ExternalLink = 20,
    Grip = 21,
    Send = 22,
    Lock = 23,
    Again = 24,
};

inline constexpr int kIconKindCount = 25;
// What widgets that take an optional icon are given for "no icon".
inline constexpr std::uint8_t kNoIcon = 255;

// Where one icon is drawn: the grid's origin on screen, the size of one grid
// unit, the stroke width and the colour.
struct IconPen {
    ImVec2 origin;
    float unit = 1;
    float stroke = 1.6f;
    Color color;

    ImVec2 at(float x, float y) const { return {origin.x + unit * x, origin.y + unit * y}; }
};

// The pen for an icon in `rect`: the largest square centred in it.
IconPen icon_pen(const ImRect& rect, Color color);

// An arc of 25 points (24 equal steps) from angle a0 to a1 (radians; growing
// angles run clockwise on screen), in grid units.
Shape icon_arc(const IconPen& pen, float cx, float cy, float radius, float a0, float a1);

// One cubic curve through four control points in grid units.
Shape icon_curve(const IconPen& pen, float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3);

// The shapes of one icon, in drawing order.
std::vector<Shape> icon_shapes(const ImRect& rect, IconKind kind, Color color);

void paint_icon(Painter& painter, const ImRect& rect, IconKind kind, Color color);

}  // namespace tamsel::ui
