/*
 * Turns an icon kind and a screen rectangle into shapes for the painter. icon_pen fits the 20-unit
 * grid into the largest square centred in the rectangle and derives the stroke width from the
 * unit. icon_shapes then feeds one builder with grid coordinates for the chosen kind, and the
 * builder maps each point through the pen and gives it the pen's stroke or fill. icon_arc and
 * icon_curve serve the builder but are public too, so other code can draw with the same pen.
 * Shapes keep the order they were added in, so later ones paint over earlier ones, which the white
 * marks rely on.
 */
#include "ui/icons.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "ui/painter.h"

namespace tamsel::ui {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Collects one icon's shapes. Every coordinate is on the 20-unit grid; the
// builder maps it to the screen and gives it the pen's stroke or fill.
class IconBuilder {
public:
    explicit IconBuilder(const IconPen& pen) : pen_(pen) {}

    // Polyline and outline differ only in whether the path closes back to its first point.
    void line(float x0, float y0, float x1, float y1) { polyline({{x0, y0}, {x1, y1}}); }
    void polyline(std::vector<ImVec2> points) { add_path(std::move(points), false, {}, stroke()); }
    void outline(std::vector<ImVec2> points) { add_path(std::move(points), true, {}, stroke()); }
    // A closed path with the pen's colour and an empty stroke; the painter fills it with a
    // convex-polygon fill, so the points must form a convex shape, as the triangles given here do.
    void fill(std::vector<ImVec2> points) { add_path(std::move(points), true, pen_.color, {}); }

    // An outline centred on the rectangle's edge, its corner radius the whole
    // part of factor × unit.
    void rect(float x0, float y0, float x1, float y1, float factor) {
        // Corner radius in screen pixels: with unit 1.2 (a 24-pixel square) and factor 1.5, 1.8
        // floors to 1; the result is never above 255.
        const float rounding = std::min(std::floor(factor * pen_.unit), 255.0f);
        shapes_.push_back(RectShape{.rect = ImRect(pen_.at(x0, y0), pen_.at(x1, y1)),
                                    .rounding = rounding,
                                    .corners = ImDrawFlags_RoundCornersAll,
                                    .fill = Color::transparent(),
                                    .stroke = stroke(),
                                    .stroke_place = StrokePlace::Centred});
    }
    // Circle is stroked with no fill, disc is filled with no stroke; both give the radius in grid
    // units.
    void circle(float cx, float cy, float radius) { add_circle(cx, cy, radius, Color::transparent(), stroke()); }
    void disc(float cx, float cy, float radius) { add_circle(cx, cy, radius, pen_.color, {}); }
    void arc(float cx, float cy, float radius, float a0, float a1) {
        shapes_.push_back(icon_arc(pen_, cx, cy, radius, a0, a1));
    }
    void curve(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3) {
        shapes_.push_back(icon_curve(pen_, x0, y0, x1, y1, x2, y2, x3, y3));
    }

    // Marks cut out of a filled shape: white whatever the icon's colour, the
    // stroke a little wider so that the cut reads at small sizes.
    void white_line(float x0, float y0, float x1, float y1) { white_polyline({{x0, y0}, {x1, y1}}); }
    void white_polyline(std::vector<ImVec2> points) {
        // Drawn after the filled shape so it paints over it; with a stroke of 1.92 the cut is
        // about 2.11 wide.
        add_path(std::move(points), false, {}, {1.1f * pen_.stroke, Color::white()});
    }
    void white_disc(float cx, float cy, float radius) { add_circle(cx, cy, radius, Color::white(), {}); }

    // Moves the shapes out, so it is called once, after the last shape is added.
    std::vector<Shape> take() { return std::move(shapes_); }

private:
    Stroke stroke() const { return {pen_.stroke, pen_.color}; }

    void add_path(std::vector<ImVec2> points, bool closed, Color fill_color, Stroke outline_stroke) {
        // Points are mapped from grid units to screen coordinates in place, before they are
        // stored.
        for (ImVec2& point : points) point = pen_.at(point.x, point.y);
        shapes_.push_back(
            PathShape{.points = std::move(points), .closed = closed, .fill = fill_color, .stroke = outline_stroke});
    }
    void add_circle(float cx, float cy, float radius, Color fill_color, Stroke outline_stroke) {
        // The radius is scaled by the one unit that serves both axes, so the circle stays round on
        // screen.
        shapes_.push_back(CircleShape{
            .center = pen_.at(cx, cy), .radius = radius * pen_.unit, .fill = fill_color, .stroke = outline_stroke});
    }

    IconPen pen_;
    std::vector<Shape> shapes_;
};

// Eight teeth around (10, 10): each tooth's two outer corners, then the two
// points of the valley before the next one.
std::vector<ImVec2> gear_points() {
    std::vector<ImVec2> points;
    // Eight teeth of four points each.
    points.reserve(32);
    auto polar = [&points](float angle, float radius) {
        points.push_back({10.0f + radius * std::cos(angle), 10.0f + radius * std::sin(angle)});
    };
    for (int tooth = 0; tooth < 8; ++tooth) {
        // Tooth centres lie every 45°. For tooth 0 the points fall at −π/32 and π/32 on radius
        // 8.3, then 3π/32 and 5π/32 on radius 6.3; the next tooth starts at 7π/32, so each flank
        // spans π/32. The polygon is not convex, which is fine because it is only outlined.
        const float a = static_cast<float>(tooth) * kPi / 4.0f;
        polar(a - kPi / 32.0f, 8.3f);
        polar(a + kPi / 32.0f, 8.3f);
        polar(a + 3.0f * kPi / 32.0f, 6.3f);
        polar(a + 5.0f * kPi / 32.0f, 6.3f);
    }
    return points;
}

}  // namespace

IconPen icon_pen(const ImRect& rect, Color color) {
    // Example: a 30 × 24 rectangle gives side 24, unit 1.2 and stroke clamp(1.92, 1.2, 3.0) =
    // 1.92, with the origin 12 up and left of the centre.
    const float side = std::min(rect.GetWidth(), rect.GetHeight());
    const ImVec2 center = rect.GetCenter();
    const float unit = side / 20.0f;
    // The stroke follows the unit only between units 0.75 and 1.875; smaller icons keep 1.2 and
    // larger ones stop at 3.0.
    return {{center.x - side / 2, center.y - side / 2}, unit, std::clamp(1.6f * unit, 1.2f, 3.0f), color};
}

Shape icon_arc(const IconPen& pen, float cx, float cy, float radius, float a0, float a1) {
    constexpr int kSteps = 24;
    std::vector<ImVec2> points;
    points.reserve(kSteps + 1);
    // k runs up to kSteps inclusive, so the last point lands on a1 itself.
    for (int k = 0; k <= kSteps; ++k) {
        const float a = a0 + (a1 - a0) * static_cast<float>(k) / static_cast<float>(kSteps);
        points.push_back(pen.at(cx + radius * std::cos(a), cy + radius * std::sin(a)));
    }
    return PathShape{
        .points = std::move(points), .closed = false, .fill = Color::transparent(), .stroke = {pen.stroke, pen.color}};
}

Shape icon_curve(const IconPen& pen, float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3) {
    return CubicShape{.points = {pen.at(x0, y0), pen.at(x1, y1), pen.at(x2, y2), pen.at(x3, y3)},
                      .stroke = {pen.stroke, pen.color}};
}

std::vector<Shape> icon_shapes(const ImRect& rect, IconKind kind, Color color) {
    const IconPen pen = icon_pen(rect, color);
    IconBuilder b(pen);
    switch (kind) {
        case IconKind::Discord:
            b.polyline({{7, 4.5f}, {7, 3.5f}, {18, 3.5f}, {18, 10.5f}, {16.5f, 10.5f}});
            b.outline({{2, 7}, {14, 7}, {14, 14.5f}, {8, 14.5f}, {5, 17.5f}, {5, 14.5f}, {2, 14.5f}});
            break;
        case IconKind::Email:
            b.rect(2, 4.5f, 18, 15.5f, 1.5f);
            b.polyline({{2.5f, 5.5f}, {10, 11}, {17.5f, 5.5f}});
            b.line(2.5f, 15, 7.8f, 9.5f);
            b.line(17.5f, 15, 12.2f, 9.5f);
            break;
        case IconKind::WhatsApp:
            // A span of 1.9π leaves a gap of 0.1π on the lower left, where the speech tail's
            // polyline sits.
            b.arc(10, 9.5f, 7.5f, 0.72f * kPi, 2.62f * kPi);
            b.polyline({{4.2f, 14.4f}, {3, 18}, {6.8f, 16.6f}});
            b.curve(7.2f, 6.4f, 6.6f, 10, 9.6f, 13, 13.2f, 12.6f);
            b.polyline({{7.2f, 6.4f}, {8.6f, 5.8f}, {9.6f, 8}, {8.5f, 8.8f}});
            b.polyline({{13.2f, 12.6f}, {13.8f, 11.2f}, {11.6f, 10.2f}, {10.8f, 11.3f}});
            break;
        case IconKind::Ruler:
            b.rect(1.5f, 7, 18.5f, 13.5f, 1.2f);
            b.line(4.5f, 7, 4.5f, 10);
            b.line(9.5f, 7, 9.5f, 10);
            b.line(14.5f, 7, 14.5f, 10);
            b.line(7, 7, 7, 9);
            b.line(12, 7, 12, 9);
            break;
        case IconKind::Shrink:
            b.line(3, 3, 8.5f, 8.5f);
            b.polyline({{4, 8.5f}, {8.5f, 8.5f}, {8.5f, 4}});
            b.line(17, 17, 11.5f, 11.5f);
            b.polyline({{16, 11.5f}, {11.5f, 11.5f}, {11.5f, 16}});
            break;
        case IconKind::Gear:
            b.outline(gear_points());
            b.circle(10, 10, 2.8f);
            break;
        case IconKind::Question:
            b.circle(10, 10, 8);
            // The hook ends at angle 2.25π, at about (11.84, 9.74), which is where the curve below
            // it starts, so the two read as one stroke.
            b.arc(10, 7.9f, 2.6f, 1.05f * kPi, 2.25f * kPi);
            b.curve(11.8f, 9.8f, 10.4f, 10.6f, 10, 11, 10, 12.3f);
            b.disc(10, 14.6f, 1.05f);
            break;
        case IconKind::Folder:
            b.outline({{2, 5}, {2, 15.5f}, {18, 15.5f}, {18, 6.8f}, {9.6f, 6.8f}, {8, 4.5f}, {2.6f, 4.5f}});
            b.line(2, 8.8f, 18, 8.8f);
            break;
        case IconKind::Play:
            b.fill({{5.5f, 3.5f}, {16.5f, 10}, {5.5f, 16.5f}});
            break;
        case IconKind::Copy:
            b.rect(7, 6.5f, 17, 18, 1.5f);
            b.polyline({{13, 6.5f}, {13, 3.5f}, {4.5f, 3.5f}, {3, 3.5f}, {3, 14}, {7, 14}});
            break;
        case IconKind::Close:
            b.line(4.5f, 4.5f, 15.5f, 15.5f);
            b.line(15.5f, 4.5f, 4.5f, 15.5f);
            break;
        case IconKind::Scissors:
            b.circle(5, 5.5f, 2.6f);
            b.circle(5, 14.5f, 2.6f);
            b.line(7.2f, 6.9f, 17.5f, 14.8f);
            b.line(7.2f, 13.1f, 17.5f, 5.2f);
            break;
        case IconKind::Plus:
            b.line(10, 3.5f, 10, 16.5f);
            b.line(3.5f, 10, 16.5f, 10);
            break;
        case IconKind::Minus:
            b.line(3.5f, 10, 16.5f, 10);
            break;
        case IconKind::Film:
            b.rect(2.5f, 5.5f, 17.5f, 17, 1.6f);
            b.line(5.5f, 5.5f, 5.5f, 17);
            b.line(14.5f, 5.5f, 14.5f, 17);
            b.line(5.5f, 11.25f, 14.5f, 11.25f);
            // Perforations: left then right, top to bottom.
            for (const float y : {7.6f, 10.0f, 12.5f, 14.9f}) {
                b.disc(4, y, 0.55f);
                b.disc(16, y, 0.55f);
            }
            b.line(4.5f, 3.8f, 15.5f, 3.8f);
            b.line(6.5f, 2.2f, 13.5f, 2.2f);
            break;
        case IconKind::Check:
            b.polyline({{4, 10.5f}, {8.2f, 14.5f}, {16, 5.5f}});
            break;
        case IconKind::Success:
            b.disc(10, 10, 8.5f);
            // The check is drawn after the disc so that it shows as a white cut across it.
            b.white_polyline({{6, 10.3f}, {8.8f, 13}, {14, 7.2f}});
            break;
        case IconKind::Warning:
            b.fill({{10, 2}, {18.8f, 17.5f}, {1.2f, 17.5f}});
            b.white_line(10, 7.5f, 10, 12.2f);
            b.white_disc(10, 14.8f, 1.05f);
            break;
        case IconKind::Download:
            b.circle(10, 10, 8);
            b.line(10, 5.5f, 10, 14);
            b.polyline({{6.5f, 10.7f}, {10, 14.2f}, {13.5f, 10.7f}});
            break;
        case IconKind::ChevronDown:
            b.polyline({{5, 8}, {10, 13}, {15, 8}});
            break;
        case IconKind::ExternalLink:
            b.line(6, 14, 14, 6);
            b.polyline({{8, 6}, {14, 6}, {14, 12}});
            break;
        case IconKind::Grip:
            b.line(8, 11, 8, 3.8f);
            // With centre 9.25 and radius 1.25, the half circle from π to 2π runs from x = 8 to x
            // = 10.5 over the top, joining the two finger lines.
            b.arc(9.25f, 3.8f, 1.25f, kPi, 2.0f * kPi);
            b.line(10.5f, 3.8f, 10.5f, 9.5f);
            b.polyline({{10.5f, 8.6f}, {12.8f, 8.6f}, {13.2f, 9.8f}});
            b.polyline({{13, 9.2f}, {15, 9.2f}, {15.5f, 10.3f}, {15.5f, 13}});
            b.curve(15.5f, 13, 15.5f, 16.2f, 13.6f, 18, 11, 18);
            b.curve(11, 18, 8.4f, 18, 6.6f, 16.4f, 5.2f, 13.4f);
            b.polyline({{5.2f, 13.4f}, {4.6f, 11.4f}, {5.6f, 10.6f}, {8, 12.5f}});
            break;
        case IconKind::Send:
            b.outline({{2.5f, 9}, {17.5f, 2.5f}, {11, 17.5f}, {9, 11}});
            b.line(9, 11, 17.5f, 2.5f);
            break;
        case IconKind::Lock:
            b.rect(4, 9, 16, 17.5f, 1.5f);
            // The shackle's half circle spans x = 6.5 to 13.5; the two short lines carry it from y
            // = 8.5 down to the body's top at 9.
            b.arc(10, 8.5f, 3.5f, kPi, 2.0f * kPi);
            b.line(6.5f, 8.5f, 6.5f, 9);
            b.line(13.5f, 8.5f, 13.5f, 9);
            break;
        case IconKind::Again:
            // A span of 1.8π leaves a 0.2π gap at the upper right, where the arrowhead polyline is
            // drawn.
            b.arc(10, 10, 6.5f, -0.35f * kPi, 1.45f * kPi);
            b.polyline({{11.8f, 2.2f}, {15.6f, 4.2f}, {13.2f, 7.6f}});
            break;
    }
    return b.take();
}

void paint_icon(Painter& painter, const ImRect& rect, IconKind kind, Color color) {
    // The shapes are painted one by one in the order icon_shapes gave them.
    painter.add(icon_shapes(rect, kind, color));
}

}  // namespace tamsel::ui
