#pragma once
// Paints shapes and text into one of the toolkit's draw lists, turning the
// program's premultiplied colours into the renderer's straight alpha.

#include <string_view>

#include "ui/shapes.h"

namespace tamsel::ui {

class Painter {
public:
    explicit Painter(ImDrawList* list) : list_(list) {}

    void add(const Shape& shape);
    void add(const std::vector<Shape>& shapes) {
        for (const Shape& shape : shapes) add(shape);
    }
    ImDrawList* draw_list() const { return list_; }

private:
    ImDrawList* list_;
};

}  // namespace tamsel::ui
