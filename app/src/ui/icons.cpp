#include "ui/icons.h"

#include "ui/painter.h"

namespace tamsel::ui {

IconPen icon_pen(const ImRect& rect, Color color) {
    const float side = std::min(rect.GetWidth(), rect.GetHeight());
    const ImVec2 center = rect.GetCenter();
    const float unit = side / 20.0f;
    return {{center.x - side / 2, center.y - side / 2}, unit, std::clamp(1.6f * unit, 1.2f, 3.0f), color};
}

std::vector<Shape> icon_shapes(const ImRect& /*rect*/, IconKind /*kind*/, Color /*color*/) { return {}; }

void paint_icon(Painter& painter, const ImRect& rect, IconKind kind, Color color) {
    painter.add(icon_shapes(rect, kind, color));
}

}  // namespace tamsel::ui
