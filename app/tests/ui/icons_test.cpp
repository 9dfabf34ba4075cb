/*
 * Checks icon geometry by building each icon's shapes in known rectangles and inspecting the shape
 * values without drawing, except the last test, which paints into a standalone ImGui draw list.
 * Helpers give each shape a one-letter code, gather the points it reaches, and flatten its lengths
 * into a list of numbers. The tests compare these against expected letter strings, grid bounds,
 * mirror images, and shifted or scaled copies. The pen tests fix how a rectangle maps onto a
 * 20-unit grid, and later tests trace that mapping with worked coordinates. Many tests use the 20
 * × 20 square at the origin, where screen points and grid points coincide.
 */
#include "ui/icons.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ui/painter.h"

namespace tamsel::ui {
namespace {

// Float pi is used for the arc angles; kInk is not white, so ink strokes and white marks can be
// told apart.
constexpr float kPi = std::numbers::pi_v<float>;
constexpr Color kInk = Color::hex(0x3366cc);

// Takes a width and height, not a far corner: rect_at(100, 50, 40, 20) spans x 100..140 and y
// 50..70.
ImRect rect_at(float x, float y, float width, float height) { return {x, y, x + width, y + height}; }
// The 20 × 20 square at the origin, where screen points equal grid points.
const ImRect kUnitRect = rect_at(0, 0, 20, 20);

// Lets the tests loop over plain values 0 to kIconKindCount − 1, matching the expected table,
// which is indexed by kind value.
IconKind kind_at(int value) { return static_cast<IconKind>(value); }

// With the defaults, a bare shapes_of(kind) gives shapes in the unit square, where screen
// coordinates equal grid coordinates.
std::vector<Shape> shapes_of(IconKind kind, const ImRect& rect = kUnitRect, Color color = kInk) {
    return icon_shapes(rect, kind, color);
}

// The shape at `index` if it is a T, else null.
template <typename T>
const T* shape_at(const std::vector<Shape>& shapes, std::size_t index) {
    // The index is checked first, so an index past the end and a wrong alternative both give null,
    // which callers turn into ASSERT_NE failures instead of a crash.
    return index < shapes.size() ? std::get_if<T>(&shapes[index]) : nullptr;
}

// Every point a shape reaches: path points, curve control points (the curve
// stays inside their hull) and the corners of circles' and rectangles' boxes.
std::vector<ImVec2> extent_points(const Shape& shape) {
    // Circles and rectangles give only two opposite box corners, minimum then maximum;
    // reached_points widens these to four where point order must not matter.
    return std::visit(
        [](const auto& s) -> std::vector<ImVec2> {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, PathShape>) {
                return s.points;
            } else if constexpr (std::is_same_v<T, CircleShape>) {
                return {{s.center.x - s.radius, s.center.y - s.radius}, {s.center.x + s.radius, s.center.y + s.radius}};
            } else if constexpr (std::is_same_v<T, RectShape>) {
                return {s.rect.Min, s.rect.Max};
            } else {
                // The remaining alternative is the cubic, whose four control points are copied
                // into a vector.
                return {s.points.begin(), s.points.end()};
            }
        },
        shape);
}

// Every length of a shape in screen units, in a fixed order: coordinates,
// radii and corner radii. Two icons drawn in different rectangles compare
// through these.
std::vector<float> geometry(const Shape& shape) {
    // Values come as x then y for each extent point, then one extra length for a circle (radius)
    // or a rectangle (rounding). A circle therefore yields minimum x, minimum y, maximum x,
    // maximum y, radius, so its last value is the radius.
    std::vector<float> values;
    for (const ImVec2& point : extent_points(shape)) {
        values.push_back(point.x);
        values.push_back(point.y);
    }
    if (const auto* circle = std::get_if<CircleShape>(&shape)) values.push_back(circle->radius);
    if (const auto* rect = std::get_if<RectShape>(&shape)) values.push_back(rect->rounding);
    return values;
}

Stroke stroke_of(const Shape& shape) {
    // Every Shape alternative has a stroke member, so one generic lambda can read it from any of
    // them.
    return std::visit([](const auto& s) { return s.stroke; }, shape);
}

// One letter per shape, saying what kind of primitive it is:
//   P open path   O closed outline   F filled polygon   R rectangle
//   C circle      D disc             A arc (25-point open path)
//   B cubic curve W white stroke     w white disc        ? anything else
char letter(const Shape& shape, Color color) {
    // The checks run in order: a white stroke wins before the fill is looked at, so the Success
    // check and the Warning bar read as W. A closed path is F only with exactly the icon colour
    // and no stroke; any other fill gives '?'.
    if (const auto* path = std::get_if<PathShape>(&shape)) {
        if (path->stroke.color == Color::white()) return 'W';
        if (path->closed && path->fill == color && path->stroke.is_none()) return 'F';
        if (!path->fill.is_transparent()) return '?';
        if (path->closed) return 'O';
        // 25 points is what icon_arc produces (24 steps plus the start), and that count is how an
        // arc is told from an ordinary polyline.
        return path->points.size() == 25 ? 'A' : 'P';
    }
    if (const auto* circle = std::get_if<CircleShape>(&shape)) {
        // White fill is tested first, so when the icon colour is white a filled disc reads as w,
        // not D.
        if (circle->fill == Color::white() && circle->stroke.is_none()) return 'w';
        if (circle->fill == color && circle->stroke.is_none()) return 'D';
        if (circle->fill.is_transparent() && circle->stroke.color == color) return 'C';
        return '?';
    }
    if (const auto* rect = std::get_if<RectShape>(&shape)) {
        // Only a rectangle with a transparent fill, a centred stroke and all corners rounded is R;
        // anything else is '?', which fails the expected strings.
        const bool outline = rect->fill.is_transparent() && rect->stroke_place == StrokePlace::Centred &&
                             rect->corners == ImDrawFlags_RoundCornersAll;
        return outline ? 'R' : '?';
    }
    // Anything that is not a path, circle or rectangle reaches this line and counts as a cubic.
    return 'B';
}

// One character per shape, so the string's length is also the shape count.
std::string letters(const std::vector<Shape>& shapes, Color color) {
    std::string out;
    for (const Shape& shape : shapes) out += letter(shape, color);
    return out;
}

// ASSERT_EQ in this void helper returns only from the helper, so a size mismatch stops the point
// checks but lets the calling test go on.
void expect_points(const std::vector<ImVec2>& actual, const std::vector<ImVec2>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(actual[i].x, expected[i].x) << "point " << i;
        EXPECT_FLOAT_EQ(actual[i].y, expected[i].y) << "point " << i;
    }
}

// --- The pen ---------------------------------------------------------------

struct PenCase {
    const char* name;
    ImRect rect;
    // Expected top-left corner of the centred square.
    ImVec2 origin;
    // Expected screen points per grid unit.
    float unit;
    // Expected stroke width in screen points.
    float stroke;
};

TEST(IconPen, CentresTheLargestSquareAndClampsTheStroke) {
    // The table implies unit = shorter side / 20, an origin shifted by half the leftover length,
    // and stroke = 1.6 × unit held between 1.2 and 3.0. The 10-point square gives 0.8, raised to
    // 1.2; 40 gives 3.2, cut to 3.0; 30 gives 2.4. The 40 × 20 offset rect has a 20-point square
    // starting at x = 100 + (40 − 20) / 2 = 110.
    const PenCase cases[] = {
        {"unit square", rect_at(0, 0, 20, 20), {0, 0}, 1.0f, 1.6f},
        {"wide rect centres across", rect_at(0, 0, 60, 20), {20, 0}, 1.0f, 1.6f},
        {"tall rect centres down", rect_at(0, 0, 20, 60), {0, 20}, 1.0f, 1.6f},
        {"offset rect", rect_at(100, 50, 40, 20), {110, 50}, 1.0f, 1.6f},
        {"small: lower limit", rect_at(0, 0, 10, 10), {0, 0}, 0.5f, 1.2f},
        {"40: upper limit", rect_at(0, 0, 40, 40), {0, 0}, 2.0f, 3.0f},
        {"80: still upper limit", rect_at(0, 0, 80, 80), {0, 0}, 4.0f, 3.0f},
        {"between limits", rect_at(0, 0, 30, 30), {0, 0}, 1.5f, 2.4f},
    };
    for (const PenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const IconPen pen = icon_pen(c.rect, kInk);
        EXPECT_FLOAT_EQ(pen.origin.x, c.origin.x);
        EXPECT_FLOAT_EQ(pen.origin.y, c.origin.y);
        EXPECT_FLOAT_EQ(pen.unit, c.unit);
        EXPECT_FLOAT_EQ(pen.stroke, c.stroke);
        EXPECT_EQ(pen.color, kInk);
    }
}

// --- Every icon ------------------------------------------------------------

TEST(IconShapes, EachKindDrawsItsPrimitivesInOrder) {
    // Indexed by kind value.
    const char* const expected[kIconKindCount] = {
        "PO",              // Discord
        "RPPP",            // Email
        "APBPP",           // WhatsApp
        "RPPPPP",          // Ruler
        "PPPP",            // Shrink
        "OC",              // Gear
        "CABD",            // Question
        "OP",              // Folder
        "F",               // Play
        "RP",              // Copy
        "PP",              // Close
        "CCPP",            // Scissors
        "PP",              // Plus
        "P",               // Minus
        "RPPPDDDDDDDDPP",  // Film
        "P",               // Check
        "DW",              // Success
        "FWw",             // Warning
        "CPP",             // Download
        "P",               // ChevronDown
        "PP",              // ExternalLink
        "PAPPPBBP",        // Grip
        "OP",              // Send
        "RAPP",            // Lock
        "AP",              // Again
    };
    // Each string fixes both the primitive types and their order, and its length fixes how many
    // shapes the kind produces.
    for (int value = 0; value < kIconKindCount; ++value) {
        SCOPED_TRACE("kind " + std::to_string(value));
        const std::vector<Shape> shapes = shapes_of(kind_at(value));
        EXPECT_EQ(letters(shapes, kInk), expected[value]);
        // The range 1 to 14 restates the shortest and longest expected strings; Film is the kind
        // that reaches 14.
        EXPECT_GE(shapes.size(), 1u);
        EXPECT_LE(shapes.size(), 14u);
    }
    EXPECT_EQ(shapes_of(IconKind::Film).size(), 14u);
}

TEST(IconShapes, StrokesUseThePenExceptWhiteMarks) {
    // Side 10 hits the lower stroke limit, 80 the upper, and 30 falls between them, so every
    // branch of the pen rule is covered. White marks must be 1.1 × the pen stroke (1.76 at side
    // 20), and shapes with no stroke, such as fills and discs, are skipped.
    for (const float side : {10.0f, 20.0f, 30.0f, 80.0f}) {
        const IconPen pen = icon_pen(rect_at(0, 0, side, side), kInk);
        for (int value = 0; value < kIconKindCount; ++value) {
            SCOPED_TRACE("side " + std::to_string(side) + ", kind " + std::to_string(value));
            for (const Shape& shape : shapes_of(kind_at(value), rect_at(0, 0, side, side))) {
                const Stroke stroke = stroke_of(shape);
                if (stroke.is_none()) continue;
                if (stroke.color == Color::white()) {
                    EXPECT_FLOAT_EQ(stroke.width, 1.1f * pen.stroke);
                } else {
                    EXPECT_EQ(stroke.color, kInk);
                    EXPECT_FLOAT_EQ(stroke.width, pen.stroke);
                }
            }
        }
    }
}

TEST(IconShapes, StayInsideTheSquareGrownByTheStroke) {
    // The second rect is wider than tall and has a negative y, so its 17-point square starts at
    // (21.5, −7). The last rect is taller than wide, so it is centred down instead.
    const ImRect rects[] = {kUnitRect, rect_at(13.5f, -7, 33, 17), rect_at(0, 0, 10, 10), rect_at(5, 5, 90, 120)};
    for (const ImRect& rect : rects) {
        const IconPen pen = icon_pen(rect, kInk);
        const float side = 20 * pen.unit;
        ImRect bounds(pen.origin, {pen.origin.x + side, pen.origin.y + side});
        // A centred stroke spills past the square by half its width, so growing every side by a
        // full width leaves room to spare.
        bounds.Expand(pen.stroke);
        for (int value = 0; value < kIconKindCount; ++value) {
            SCOPED_TRACE("side " + std::to_string(side) + ", kind " + std::to_string(value));
            for (const Shape& shape : shapes_of(kind_at(value), rect)) {
                // Extent points are used, so a curve is bounded by its control points and a circle
                // by its box.
                for (const ImVec2& point : extent_points(shape)) {
                    EXPECT_TRUE(bounds.Contains(point)) << point.x << ", " << point.y;
                }
            }
        }
    }
}

TEST(IconShapes, MoveAndScaleWithTheSquare) {
    // The same icon in a wider rectangle is shifted by the centring offset;
    // in a square twice the size every length doubles (corner radii are
    // whole numbers, so the rectangles' radii are compared separately).
    for (int value = 0; value < kIconKindCount; ++value) {
        SCOPED_TRACE("kind " + std::to_string(value));
        // The wide rect is 60 × 20, whose 20-point square starts at x 20. The big rect is 50 × 50,
        // with unit 2.5 at the same origin.
        const std::vector<Shape> base = shapes_of(kind_at(value), rect_at(0, 0, 20, 20));
        const std::vector<Shape> wide = shapes_of(kind_at(value), rect_at(0, 0, 60, 20));
        const std::vector<Shape> big = shapes_of(kind_at(value), rect_at(0, 0, 50, 50));
        ASSERT_EQ(wide.size(), base.size());
        ASSERT_EQ(big.size(), base.size());
        for (std::size_t i = 0; i < base.size(); ++i) {
            const std::vector<float> b = geometry(base[i]);
            const std::vector<float> w = geometry(wide[i]);
            const std::vector<float> g = geometry(big[i]);
            ASSERT_EQ(w.size(), b.size());
            ASSERT_EQ(g.size(), b.size());
            const bool is_rect = std::holds_alternative<RectShape>(base[i]);
            const bool is_circle = std::holds_alternative<CircleShape>(base[i]);
            for (std::size_t j = 0; j < b.size(); ++j) {
                // For a circle or rectangle, the last value is a radius or rounding and belongs to
                // neither axis. Every other even index is an x, because geometry stores x, y
                // pairs.
                const bool is_radius = (is_rect || is_circle) && j + 1 == b.size();
                const bool is_x = !is_radius && j % 2 == 0;
                // In the wide rect only the x values move, by the 20-point offset, while y values
                // and radii stay the same; a grid point (4.5, 4.5) becomes (24.5, 4.5).
                EXPECT_NEAR(w[j], b[j] + (is_x ? 20.0f : 0.0f), 1e-4f) << "shape " << i << ", value " << j;
                // With the origin at 0, unit 2.5 multiplies every coordinate and circle radius by
                // 2.5. Rectangle rounding is left out because it is rounded down to a whole
                // number.
                if (!(is_rect && is_radius)) {
                    EXPECT_NEAR(g[j], 2.5f * b[j], 1e-4f) << "shape " << i << ", value " << j;
                }
            }
        }
    }
}

// --- The drawing's properties at unit scale --------------------------------
// In the 20 × 20 square at the origin every screen point is its grid point.

TEST(IconShapes, EveryPointLiesOnTheGrid) {
    for (int value = 0; value < kIconKindCount; ++value) {
        SCOPED_TRACE("kind " + std::to_string(value));
        const std::vector<Shape> shapes = shapes_of(kind_at(value));
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            for (const ImVec2& point : extent_points(shapes[i])) {
                // The ends 0 and 20 are allowed. Stroke width may still carry the drawn line past
                // the square; the bounds test above limits that.
                EXPECT_TRUE(point.x >= 0 && point.x <= 20 && point.y >= 0 && point.y <= 20)
                    << "shape " << i << ": " << point.x << ", " << point.y;
            }
            if (const auto* circle = std::get_if<CircleShape>(&shapes[i])) {
                // Non-positive radii, and below that empty or inverted rectangles, are rejected;
                // the grid check alone would let them through.
                EXPECT_GT(circle->radius, 0) << i;
            }
            if (const auto* rect = std::get_if<RectShape>(&shapes[i])) {
                EXPECT_LT(rect->rect.Min.x, rect->rect.Max.x) << i;
                EXPECT_LT(rect->rect.Min.y, rect->rect.Max.y) << i;
            }
        }
    }
}

// The 1e-3 tolerance absorbs float error from the trigonometry in arcs and gear teeth while still
// catching a true repeat.
bool same_point(ImVec2 a, ImVec2 b) { return std::abs(a.x - b.x) < 1e-3f && std::abs(a.y - b.y) < 1e-3f; }

// Outlines and fills are closed, so their last corner joins the first
// without a notch; a stroke that comes back to where it started would be
// such an outline drawn open. No path has a segment of no length.
TEST(IconShapes, OutlinesAreClosedAndStrokesEndElsewhere) {
    for (int value = 0; value < kIconKindCount; ++value) {
        SCOPED_TRACE("kind " + std::to_string(value));
        const std::vector<Shape> shapes = shapes_of(kind_at(value));
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const auto* path = std::get_if<PathShape>(&shapes[i]);
            if (path == nullptr) continue;
            const std::vector<ImVec2>& points = path->points;
            // This ASSERT ends the whole test at the first path too short to have a segment: fewer
            // than two points if open, or three if closed.
            ASSERT_GE(points.size(), path->closed ? 3u : 2u) << "shape " << i;
            if (!path->fill.is_transparent()) {
                EXPECT_TRUE(path->closed) << "shape " << i << " is filled";
            }
            // For a closed path this catches a first point repeated at the end, which would add a
            // zero-length closing edge; for an open path it catches an outline left open.
            EXPECT_FALSE(same_point(points.front(), points.back()))
                << "shape " << i << (path->closed ? " repeats its first point" : " ends where it starts");
            // Two equal neighbouring points would form a zero-length segment.
            for (std::size_t k = 1; k < points.size(); ++k) {
                EXPECT_FALSE(same_point(points[k - 1], points[k])) << "shape " << i << ", point " << k;
            }
        }
    }
}

// The points a shape reaches, boxes by all four corners, so that a shape and
// its mirror image compare equal whatever order their points come in.
std::vector<ImVec2> reached_points(const Shape& shape) {
    // A box stored as (min, max) becomes the other diagonal when mirrored left-right: (2, 4)-(6,
    // 8) gives (18, 4) and (14, 8). Listing all four corners makes the point set the same however
    // the box is mirrored.
    std::vector<ImVec2> points = extent_points(shape);
    if (std::holds_alternative<CircleShape>(shape) || std::holds_alternative<RectShape>(shape)) {
        points = {points[0], {points[0].x, points[1].y}, {points[1].x, points[0].y}, points[1]};
    }
    return points;
}

bool same_points(const std::vector<ImVec2>& a, const std::vector<ImVec2>& b) {
    const auto within = [](const std::vector<ImVec2>& these, const std::vector<ImVec2>& those) {
        return std::all_of(these.begin(), these.end(), [&](ImVec2 p) {
            return std::any_of(those.begin(), those.end(), [&](ImVec2 q) { return same_point(p, q); });
        });
    };
    // The sizes must match, and each point must find a match on the other side in both directions.
    // Order is ignored, so a path traced backwards still matches.
    return a.size() == b.size() && within(a, b) && within(b, a);
}

float radius_of(const Shape& shape) {
    const auto* circle = std::get_if<CircleShape>(&shape);
    // Non-circles count as radius 0, so the radius comparison in the mirror search only tells
    // circles apart.
    return circle != nullptr ? circle->radius : 0;
}

// QuarterTurn is a 90° rotation about the centre (10, 10), not a reflection.
enum class Mirror { LeftRight, TopBottom, HalfTurn, QuarterTurn };

ImVec2 mirrored(ImVec2 p, Mirror mirror) {
    switch (mirror) {
        // Every map assumes the 20-unit grid, so it applies only to shapes built in kUnitRect.
        // QuarterTurn sends (15, 10) to (10, 15) and (10, 15) to (5, 10).
        case Mirror::LeftRight: return {20 - p.x, p.y};
        case Mirror::TopBottom: return {p.x, 20 - p.y};
        case Mirror::HalfTurn: return {20 - p.x, 20 - p.y};
        case Mirror::QuarterTurn: return {20 - p.y, p.x};
    }
    // Reached only for a value outside the four enumerators; it gives the function a return on
    // every path.
    return p;
}

// Icons drawn symmetric are: each shape's mirror image is a shape of the
// same kind in the same icon. A slip in one coordinate breaks this.
TEST(IconShapes, SymmetricIconsMatchTheirMirrorImage) {
    // Close, Plus and Minus are each listed under two maps, so they must hold their symmetry under
    // both.
    const struct {
        IconKind kind;
        Mirror mirror;
    } cases[] = {
        {IconKind::Email, Mirror::LeftRight},     {IconKind::Shrink, Mirror::HalfTurn},
        {IconKind::Gear, Mirror::QuarterTurn},    {IconKind::Play, Mirror::TopBottom},
        {IconKind::Close, Mirror::LeftRight},     {IconKind::Close, Mirror::TopBottom},
        {IconKind::Scissors, Mirror::TopBottom},  {IconKind::Plus, Mirror::LeftRight},
        {IconKind::Plus, Mirror::QuarterTurn},    {IconKind::Minus, Mirror::LeftRight},
        {IconKind::Minus, Mirror::TopBottom},     {IconKind::Film, Mirror::LeftRight},
        {IconKind::Warning, Mirror::LeftRight},   {IconKind::Download, Mirror::LeftRight},
        {IconKind::ChevronDown, Mirror::LeftRight}, {IconKind::Lock, Mirror::LeftRight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)) + ", mirror " +
                     std::to_string(static_cast<int>(c.mirror)));
        const std::vector<Shape> shapes = shapes_of(c.kind);
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            std::vector<ImVec2> image = reached_points(shapes[i]);
            // The image is searched for among all shapes of the icon, not just the shape itself,
            // so two shapes that are mirror copies of each other, such as the two Close diagonals,
            // each find their match.
            for (ImVec2& point : image) point = mirrored(point, c.mirror);
            const bool found = std::any_of(shapes.begin(), shapes.end(), [&](const Shape& other) {
                // A match needs the same letter and radius as well as the same points, so a disc
                // cannot stand in for a ring with the same box.
                return letter(other, kInk) == letter(shapes[i], kInk) &&
                       std::abs(radius_of(other) - radius_of(shapes[i])) < 1e-3f &&
                       same_points(reached_points(other), image);
            });
            EXPECT_TRUE(found) << "shape " << i << " has no mirror image";
        }
    }
}

TEST(IconShapes, RectangleRadiusScalesWithItsOwnFactor) {
    // At side 100 (unit 5) the factors part: 1.2 → 6, 1.5 → 7, 1.6 → 8.
    const std::pair<IconKind, float> cases[] = {
        {IconKind::Ruler, 6}, {IconKind::Email, 7}, {IconKind::Copy, 7}, {IconKind::Lock, 7}, {IconKind::Film, 8}};
    for (const auto& [kind, rounding] : cases) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
        const std::vector<Shape> shapes = shapes_of(kind, rect_at(0, 0, 100, 100));
        // Shape 0 is the rectangle in each of these kinds, since their expected letter strings all
        // begin with R.
        const auto* rect = shape_at<RectShape>(shapes, 0);
        ASSERT_NE(rect, nullptr);
        EXPECT_FLOAT_EQ(rect->rounding, rounding);
    }
}

TEST(IconShapes, EmailCornerRadiusIsTheWholePartOfTheScaledFactor) {
    struct RadiusCase {
        float side;
        float stroke;
        float rounding;
    };
    // The rounding follows floor(1.5 × unit), capped at 255. Side 40 (unit 2) gives 3, side 80
    // gives 6, and side 4000 (unit 200) gives 300, which is capped. The stroke column follows the
    // pen limits.
    const RadiusCase cases[] = {
        {10, 1.2f, 0},  // 0.75 rounds down to square corners
        {20, 1.6f, 1},
        {40, 3.0f, 3},
        {80, 3.0f, 6},
        {4000, 3.0f, 255},  // 300, limited
    };
    for (const RadiusCase& c : cases) {
        SCOPED_TRACE("side " + std::to_string(c.side));
        const std::vector<Shape> shapes = shapes_of(IconKind::Email, rect_at(0, 0, c.side, c.side));
        const auto* envelope = shape_at<RectShape>(shapes, 0);
        ASSERT_NE(envelope, nullptr);
        const float u = c.side / 20;
        // The envelope spans grid x 2..18 and y 4.5..15.5, scaled by the unit at every size, so
        // only its rounding departs from plain scaling.
        EXPECT_FLOAT_EQ(envelope->rect.Min.x, 2 * u);
        EXPECT_FLOAT_EQ(envelope->rect.Min.y, 4.5f * u);
        EXPECT_FLOAT_EQ(envelope->rect.Max.x, 18 * u);
        EXPECT_FLOAT_EQ(envelope->rect.Max.y, 15.5f * u);
        EXPECT_FLOAT_EQ(envelope->rounding, c.rounding);
        EXPECT_EQ(envelope->stroke_place, StrokePlace::Centred);
        EXPECT_EQ(envelope->stroke, (Stroke{c.stroke, kInk}));
        EXPECT_TRUE(envelope->fill.is_transparent());
    }
}

TEST(IconShapes, GearHasEightTeethAroundAHub) {
    const std::vector<Shape> shapes = shapes_of(IconKind::Gear);
    const auto* teeth = shape_at<PathShape>(shapes, 0);
    ASSERT_NE(teeth, nullptr);
    // The teeth form one closed outline of 32 points: four per tooth for eight teeth, listed tooth
    // by tooth.
    ASSERT_EQ(teeth->points.size(), 32u);
    EXPECT_TRUE(teeth->closed);
    // Gives the grid point at this angle and radius around (10, 10); the angle grows clockwise on
    // screen because y points down.
    auto polar = [](double angle, double radius) {
        return ImVec2(static_cast<float>(10 + radius * std::cos(angle)),
                      static_cast<float>(10 + radius * std::sin(angle)));
    };
    const double pi = std::numbers::pi;
    for (int tooth = 0; tooth < 8; ++tooth) {
        SCOPED_TRACE("tooth " + std::to_string(tooth));
        // Teeth sit π/4 apart. Each tooth has an outer pair at radius 8.3 spanning a ± π/32, then
        // an inner pair at radius 6.3 at a + 3π/32 and a + 5π/32, leading into the next tooth.
        const double a = tooth * pi / 4;
        const ImVec2 expected[] = {polar(a - pi / 32, 8.3), polar(a + pi / 32, 8.3), polar(a + 3 * pi / 32, 6.3),
                                   polar(a + 5 * pi / 32, 6.3)};
        for (int k = 0; k < 4; ++k) {
            const ImVec2 point = teeth->points[static_cast<std::size_t>(4 * tooth + k)];
            EXPECT_NEAR(point.x, expected[k].x, 1e-4f) << "point " << k;
            EXPECT_NEAR(point.y, expected[k].y, 1e-4f) << "point " << k;
        }
    }
    // The first tooth straddles the positive x axis.
    EXPECT_NEAR(teeth->points[0].y, 20.0f - teeth->points[1].y, 1e-4f);
    // That x is 10 + 8.3 cos(π/32), about 18.26, which puts the first tooth on the right.
    EXPECT_GT(teeth->points[0].x, 18.0f);

    const auto* hub = shape_at<CircleShape>(shapes, 1);
    ASSERT_NE(hub, nullptr);
    EXPECT_FLOAT_EQ(hub->center.x, 10);
    EXPECT_FLOAT_EQ(hub->center.y, 10);
    // The hub is an outlined ring (letter C) of radius 2.8 at the centre.
    EXPECT_FLOAT_EQ(hub->radius, 2.8f);
}

TEST(IconShapes, FilmPerforationsRunLeftThenRightTopToBottom) {
    const std::vector<Shape> shapes = shapes_of(IconKind::Film);
    const auto* frame = shape_at<RectShape>(shapes, 0);
    ASSERT_NE(frame, nullptr);
    const CircleShape* previous = nullptr;
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("hole " + std::to_string(i));
        // Shapes 4 to 11 are the eight holes, coming after the frame and three strokes in the Film
        // letter string.
        const auto* hole = shape_at<CircleShape>(shapes, 4 + i);
        ASSERT_NE(hole, nullptr);
        EXPECT_FLOAT_EQ(hole->radius, 0.55f);
        EXPECT_EQ(hole->fill, kInk);
        EXPECT_TRUE(hole->stroke.is_none());
        // On the film's two edges, inside its frame from top to bottom.
        EXPECT_FLOAT_EQ(hole->center.x, i % 2 == 0 ? 4 : 16);
        EXPECT_GT(hole->center.y, frame->rect.Min.y);
        EXPECT_LT(hole->center.y, frame->rect.Max.y);
        if (previous != nullptr) {
            // An odd hole sits beside the even hole before it, and each even hole starts a new
            // pair lower down.
            if (i % 2 == 1) {
                EXPECT_FLOAT_EQ(hole->center.y, previous->center.y) << "a pair side by side";
            } else {
                EXPECT_GT(hole->center.y, previous->center.y) << "the next pair lower";
            }
        }
        previous = hole;
    }
}

TEST(IconShapes, CentresTheSquareInAWideRect) {
    const std::vector<Shape> shapes = shapes_of(IconKind::Close, rect_at(0, 0, 60, 20));
    const auto* stroke = shape_at<PathShape>(shapes, 0);
    ASSERT_NE(stroke, nullptr);
    // The 60 × 20 rect puts the square at x 20, so the first Close stroke, grid (4.5, 4.5) to
    // (15.5, 15.5), lands at (24.5, 4.5) to (35.5, 15.5). Here y is unchanged and the unit is 1,
    // so the stroke width is 1.6.
    expect_points(stroke->points, {{24.5f, 4.5f}, {35.5f, 15.5f}});
    EXPECT_EQ(stroke->stroke, (Stroke{1.6f, kInk}));
}

// --- Fills and white marks -------------------------------------------------

TEST(IconShapes, PlayAndWarningTrianglesAreFilledNotOutlined) {
    for (const IconKind kind : {IconKind::Play, IconKind::Warning}) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
        const std::vector<Shape> shapes = shapes_of(kind);
        const auto* triangle = shape_at<PathShape>(shapes, 0);
        ASSERT_NE(triangle, nullptr);
        EXPECT_TRUE(triangle->closed);
        // Three points and a fill with no stroke: the triangle is filled, not outlined.
        EXPECT_EQ(triangle->points.size(), 3u);
        EXPECT_EQ(triangle->fill, kInk);
        EXPECT_TRUE(triangle->stroke.is_none());
    }
}

TEST(IconShapes, WhiteMarksStayWhiteWhateverTheColour) {
    // The list includes white itself and fully transparent. The disc and triangle take whatever
    // colour is passed, while the check, bar and dot must stay white.
    const Color colours[] = {kInk, Color::white(), Color::transparent(), Color::black_alpha(255),
                             Color::hex(0xff0000).scaled(0.5f)};
    for (const Color colour : colours) {
        SCOPED_TRACE(::testing::Message() << "colour " << int{colour.r} << "," << int{colour.g} << ","
                                          << int{colour.b} << "," << int{colour.a});
        const std::vector<Shape> success = shapes_of(IconKind::Success, kUnitRect, colour);
        const auto* disc = shape_at<CircleShape>(success, 0);
        const auto* check = shape_at<PathShape>(success, 1);
        ASSERT_NE(disc, nullptr);
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(disc->fill, colour);
        EXPECT_FLOAT_EQ(disc->radius, 8.5f);
        EXPECT_TRUE(disc->stroke.is_none());
        EXPECT_FALSE(check->closed);
        EXPECT_TRUE(check->fill.is_transparent());
        EXPECT_EQ(check->stroke.color, Color::white());
        // 1.76 is 1.1 × the 1.6 pen stroke at unit 1.
        EXPECT_FLOAT_EQ(check->stroke.width, 1.76f);

        const std::vector<Shape> warning = shapes_of(IconKind::Warning, kUnitRect, colour);
        const auto* triangle = shape_at<PathShape>(warning, 0);
        const auto* bar = shape_at<PathShape>(warning, 1);
        const auto* dot = shape_at<CircleShape>(warning, 2);
        ASSERT_NE(triangle, nullptr);
        ASSERT_NE(bar, nullptr);
        ASSERT_NE(dot, nullptr);
        EXPECT_EQ(triangle->fill, colour);
        EXPECT_EQ(bar->stroke.color, Color::white());
        EXPECT_FLOAT_EQ(bar->stroke.width, 1.76f);
        EXPECT_EQ(dot->fill, Color::white());
        EXPECT_TRUE(dot->stroke.is_none());
        EXPECT_FLOAT_EQ(dot->center.x, 10);
        EXPECT_FLOAT_EQ(dot->center.y, 14.8f);
        EXPECT_FLOAT_EQ(dot->radius, 1.05f);
    }
}

// --- Arcs and curves -------------------------------------------------------

TEST(IconArc, TakesTwentyFourEqualStepsBetweenItsAngles) {
    // Unit 2 and stroke 2.5 are set directly. icon_pen would give 3.0 for unit 2, so a stroke of
    // 2.5 here shows that icon_arc uses the pen's stroke as it stands.
    const IconPen pen{{5, 7}, 2.0f, 2.5f, kInk};
    const Shape shape = icon_arc(pen, 10, 10, 4, 0.25f * kPi, 1.75f * kPi);
    const auto* arc = std::get_if<PathShape>(&shape);
    ASSERT_NE(arc, nullptr);
    ASSERT_EQ(arc->points.size(), 25u);
    EXPECT_FALSE(arc->closed);
    EXPECT_TRUE(arc->fill.is_transparent());
    EXPECT_EQ(arc->stroke, (Stroke{2.5f, kInk}));

    // Centre (10, 10) and radius 4 on the grid are (25, 27) and 8 on screen.
    for (std::size_t k = 0; k < arc->points.size(); ++k) {
        // Twenty-four steps across 1.5π make each step π/16, so k = 0 sits at π/4 and k = 24 at
        // 7π/4.
        const float a = 0.25f * kPi + 1.5f * kPi * static_cast<float>(k) / 24.0f;
        EXPECT_NEAR(arc->points[k].x, 25 + 8 * std::cos(a), 1e-4f) << "point " << k;
        EXPECT_NEAR(arc->points[k].y, 27 + 8 * std::sin(a), 1e-4f) << "point " << k;
    }
    EXPECT_NEAR(arc->points.front().x, 25 + 8 * std::cos(0.25f * kPi), 1e-4f);
    EXPECT_NEAR(arc->points.back().y, 27 + 8 * std::sin(1.75f * kPi), 1e-4f);
}

TEST(IconArc, GrowingAnglesRunClockwiseOnScreen) {
    const IconPen pen{{0, 0}, 1.0f, 1.6f, kInk};
    // This is a quarter turn from angle 0 to π/2 around grid (10, 10) with radius 5, on a pen with
    // origin 0 and unit 1.
    const Shape shape = icon_arc(pen, 10, 10, 5, 0, 0.5f * kPi);
    const auto& points = std::get<PathShape>(shape).points;
    ASSERT_EQ(points.size(), 25u);
    // From the right of the centre down to below it: y grows downward.
    EXPECT_NEAR(points.front().x, 15, 1e-4f);
    EXPECT_NEAR(points.front().y, 10, 1e-4f);
    EXPECT_NEAR(points.back().x, 10, 1e-4f);
    EXPECT_NEAR(points.back().y, 15, 1e-4f);
    // Midway, k = 12 is at angle π/4, where y = 10 + 5 sin(π/4) ≈ 13.5, below the centre.
    EXPECT_GT(points[12].y, 10);
}

TEST(IconCurve, MapsItsControlPointsAndTakesThePen) {
    const IconPen pen{{5, 7}, 2.0f, 2.5f, kInk};
    const Shape shape = icon_curve(pen, 1, 2, 3, 4, 5, 6, 7, 8);
    const auto* curve = std::get_if<CubicShape>(&shape);
    ASSERT_NE(curve, nullptr);
    // Each grid pair maps to origin + unit × value: (1, 2) becomes (5 + 2, 7 + 4) = (7, 11), and
    // so on up to (19, 23).
    expect_points({curve->points.begin(), curve->points.end()}, {{7, 11}, {11, 15}, {15, 19}, {19, 23}});
    EXPECT_EQ(curve->stroke, (Stroke{2.5f, kInk}));
}

// --- Painting --------------------------------------------------------------

TEST(PaintIcon, AddsGeometryToTheDrawList) {
    // What the toolkit sets up each frame; rounded corners need the circle
    // tessellation tables.
    ImDrawListSharedData shared;
    // Rounded corners read the circle tessellation table, which SetCircleTessellationMaxError
    // fills. ClipRectFullscreen is what PushClipRectFullScreen pushes, and _ResetForNewFrame
    // readies the list before any command is added.
    shared.SetCircleTessellationMaxError(0.3f);
    shared.ClipRectFullscreen = {0, 0, 100, 100};
    ImDrawList list(&shared);
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    Painter painter(&list);
    for (int value = 0; value < kIconKindCount; ++value) {
        SCOPED_TRACE("kind " + std::to_string(value));
        // Each kind is compared with the vertex count taken just before its own call, so every
        // icon, not just the first, must add geometry.
        const int before = list.VtxBuffer.Size;
        paint_icon(painter, rect_at(0, 0, 24, 24), kind_at(value), kInk);
        EXPECT_GT(list.VtxBuffer.Size, before);
    }
}

}  // namespace
}  // namespace tamsel::ui
