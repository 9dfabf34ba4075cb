#include "ui/painter.h"

namespace tamsel::ui {

void Painter::add(const Shape& shape) {
    std::visit(
        [this](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, PathShape>) {
                if (s.points.size() < 2) return;
                const int count = static_cast<int>(s.points.size());
                if (s.closed && s.fill.a > 0) list_->AddConvexPolyFilled(s.points.data(), count, s.fill.to_imgui());
                if (!s.stroke.is_none()) {
                    list_->AddPolyline(s.points.data(), count, s.stroke.color.to_imgui(),
                                       s.closed ? ImDrawFlags_Closed : ImDrawFlags_None, s.stroke.width);
                }
            } else if constexpr (std::is_same_v<T, CircleShape>) {
                const int segments = std::clamp(static_cast<int>(s.radius * 2.0f), 12, 64);
                if (s.fill.a > 0) list_->AddCircleFilled(s.center, s.radius, s.fill.to_imgui(), segments);
                if (!s.stroke.is_none()) {
                    list_->AddCircle(s.center, s.radius, s.stroke.color.to_imgui(), segments, s.stroke.width);
                }
            } else if constexpr (std::is_same_v<T, RectShape>) {
                if (s.fill.a > 0) list_->AddRectFilled(s.rect.Min, s.rect.Max, s.fill.to_imgui(), s.rounding, s.corners);
                if (!s.stroke.is_none()) {
                    ImRect edge = s.rect;
                    float rounding = s.rounding;
                    if (s.stroke_place == StrokePlace::Inside) {
                        const float half = s.stroke.width / 2;
                        edge.Expand(-half);
                        rounding = std::max(0.0f, rounding - half);
                    }
                    list_->AddRect(edge.Min, edge.Max, s.stroke.color.to_imgui(), rounding, s.corners, s.stroke.width);
                }
            } else if constexpr (std::is_same_v<T, CubicShape>) {
                if (s.stroke.is_none()) return;
                list_->AddBezierCubic(s.points[0], s.points[1], s.points[2], s.points[3], s.stroke.color.to_imgui(),
                                      s.stroke.width);
            }
        },
        shape);
}

}  // namespace tamsel::ui
