#pragma once
// Paints shapes and text into one of the toolkit's draw lists, turning the
// program's premultiplied colours into the renderer's straight alpha. Shapes
// are given in points; the painter knows how many pixels a point is, so that
// outlines and hairlines land on whole pixels and edges are smoothed over
// one pixel, not one point.

#include <string_view>

#include "ui/shapes.h"

namespace tamsel::ui {

class Painter {
public:
    // At the scale of the toolkit's display (1 without a toolkit).
    explicit Painter(ImDrawList* list);
    Painter(ImDrawList* list, float pixels_per_point);

    void add(const Shape& shape);
    void add(const std::vector<Shape>& shapes) {
        for (const Shape& shape : shapes) add(shape);
    }
    ImDrawList* draw_list() const { return list_; }
    float pixels_per_point() const { return pixels_per_point_; }

    // The nearest pixel edge to a coordinate in points.
    float snapped(float points) const;
    // A rectangle with its edges on the nearest pixel edges.
    ImRect snapped(const ImRect& rect) const;

private:
    ImDrawList* list_;
    float pixels_per_point_;
};

}  // namespace tamsel::ui
