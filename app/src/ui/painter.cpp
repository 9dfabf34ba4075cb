#include "ui/painter.h"

#include <cmath>

#include "numbers.h"

namespace tamsel::ui {

namespace {

float display_scale() {
    if (ImGui::GetCurrentContext() == nullptr) return 1;
    const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
    return scale > 0 ? scale : 1;
}

// A stroke's width in whole pixels, at least one.
float pixel_width(float points, float pixels_per_point) {
    return std::max(1.0f, round_half_away(points * pixels_per_point));
}

// The middle of a line `pixels` wide near `middle` (in pixels), so that it
// covers whole pixels.
float middle_on_pixels(float middle, float pixels) { return round_half_away(middle - pixels / 2) + pixels / 2; }

// The draw list smooths edges over one pixel and draws every line as
// geometry, for the time the object lives. (Its own lines from a texture are
// smoothed over a point, scaled with everything else.)
class PixelEdges {
public:
    PixelEdges(ImDrawList* list, float pixels_per_point)
        : list_(list), fringe_(list->_FringeScale), flags_(list->Flags) {
        list_->_FringeScale = 1.0f / pixels_per_point;
        list_->Flags &= ~ImDrawListFlags_AntiAliasedLinesUseTex;
    }
    PixelEdges(const PixelEdges&) = delete;
    PixelEdges& operator=(const PixelEdges&) = delete;
    ~PixelEdges() {
        list_->_FringeScale = fringe_;
        list_->Flags = flags_;
    }

private:
    ImDrawList* list_;
    float fringe_;
    ImDrawListFlags flags_;
};

}  // namespace

Painter::Painter(ImDrawList* list) : Painter(list, display_scale()) {}

Painter::Painter(ImDrawList* list, float pixels_per_point)
    : list_(list), pixels_per_point_(pixels_per_point > 0 ? pixels_per_point : 1) {}

float Painter::snapped(float points) const { return round_half_away(points * pixels_per_point_) / pixels_per_point_; }

ImRect Painter::snapped(const ImRect& rect) const {
    return {{snapped(rect.Min.x), snapped(rect.Min.y)}, {snapped(rect.Max.x), snapped(rect.Max.y)}};
}

void Painter::add(const Shape& shape) {
    const PixelEdges edges(list_, pixels_per_point_);
    const float ppp = pixels_per_point_;
    std::visit(
        [this, ppp](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, PathShape>) {
                if (s.points.size() < 2) return;
                const bool level = s.points.size() == 2 && s.points[0].y == s.points[1].y;
                const bool upright = s.points.size() == 2 && s.points[0].x == s.points[1].x;
                if (s.on_pixels && !s.closed && !s.stroke.is_none() && (level || upright)) {
                    const float pixels = pixel_width(s.stroke.width, ppp);
                    ImVec2 from = s.points[0];
                    ImVec2 to = s.points[1];
                    if (level) {
                        from.y = to.y = middle_on_pixels(from.y * ppp, pixels) / ppp;
                    } else {
                        from.x = to.x = middle_on_pixels(from.x * ppp, pixels) / ppp;
                    }
                    list_->PathLineTo(from);
                    list_->PathLineTo(to);
                    list_->PathStroke(s.stroke.color.to_imgui(), ImDrawFlags_None, pixels / ppp);
                    return;
                }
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
                const bool inside = s.stroke_place == StrokePlace::Inside && !s.stroke.is_none();
                // A rectangle with an outline inside it lies on whole pixels,
                // its fill too, so that the two meet exactly.
                const ImRect rect = inside ? snapped(s.rect) : s.rect;
                if (s.fill.a > 0) list_->AddRectFilled(rect.Min, rect.Max, s.fill.to_imgui(), s.rounding, s.corners);
                if (s.stroke.is_none()) return;
                if (!inside) {
                    list_->AddRect(rect.Min, rect.Max, s.stroke.color.to_imgui(), s.rounding, s.corners,
                                   s.stroke.width);
                    return;
                }
                // The line's middle half its width in from the edge, drawn
                // as a path: the toolkit's rectangle outline moves it by half
                // a point, which lays a 1-point line across two pixels.
                const float width = pixel_width(s.stroke.width, ppp) / ppp;
                ImRect edge = rect;
                edge.Expand(-width / 2);
                list_->PathRect(edge.Min, edge.Max, std::max(0.0f, s.rounding - width / 2), s.corners);
                list_->PathStroke(s.stroke.color.to_imgui(), ImDrawFlags_Closed, width);
            } else if constexpr (std::is_same_v<T, CubicShape>) {
                if (s.stroke.is_none()) return;
                list_->AddBezierCubic(s.points[0], s.points[1], s.points[2], s.points[3], s.stroke.color.to_imgui(),
                                      s.stroke.width);
            }
        },
        shape);
}

}  // namespace tamsel::ui
