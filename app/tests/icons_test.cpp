/*
 * Checks how the icon code turns a rectangle, a kind and a colour into drawing primitives, and
 * then paints them. icon_pen fits a 20 × 20 design grid into the largest square centred in the
 * rectangle; its unit is the square's side over 20, and its stroke is 1.6 units held between 1.2
 * and 3.0. icon_shapes, icon_arc and icon_curve map grid points through that pen. The helpers
 * reduce a shape list to letters (which primitive comes in which order), to extent points (for
 * bounds) and to flat length lists (for scaling), so each test compares one of these views.
 */
#include "ui/icons.h"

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

// A float π, so angles built from it match the float angles the arc code is handed.
constexpr float kPi = std::numbers::pi_v<float>;
// A colour that is neither white nor transparent, so letter() can tell shapes drawn in the icon's
// colour from the white marks.
constexpr Color kInk = Color::hex(0x3366cc);

// Takes an origin and a size, where ImRect wants two corners.
ImRect rect_at(float x, float y, float width, float height) { return {x, y, x + width, y + height}; }
// The 20 × 20 square at the origin, where screen points equal grid points.
const ImRect kUnitRect = rect_at(0, 0, 20, 20);

// The loops below walk kinds as the integers 0 to kIconKindCount − 1, so they count on the kinds
// being numbered without gaps from zero.
IconKind kind_at(int value) { return static_cast<IconKind>(value); }

// Defaults to the unit square and the test ink, where grid and screen coordinates are equal.
std::vector<Shape> shapes_of(IconKind kind, const ImRect& rect = kUnitRect, Color color = kInk) {
    return icon_shapes(rect, kind, color);
}

// The shape at `index` if it is a T, else null.
template <typename T>
const T* shape_at(const std::vector<Shape>& shapes, std::size_t index) {
    // The bounds check means a list that is too short gives null just like a shape of the wrong
    // type, so a single ASSERT_NE catches both.
    return index < shapes.size() ? std::get_if<T>(&shapes[index]) : nullptr;
}

// Every point a shape reaches: path points, curve control points (the curve
// stays inside their hull) and the corners of circles' and rectangles' boxes.
std::vector<ImVec2> extent_points(const Shape& shape) {
    // Circles add the two corners of their bounding box and rectangles their two corners. Any
    // other alternative gives its control points, which are enough because a cubic stays inside
    // their hull.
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
                return {s.points.begin(), s.points.end()};
            }
        },
        shape);
}

// Every length of a shape in screen units, in a fixed order: coordinates,
// radii and corner radii. Two icons drawn in different rectangles compare
// through these.
std::vector<float> geometry(const Shape& shape) {
    // The x and y pairs come first and a circle's radius or a rectangle's rounding goes last, so
    // the scaling test finds the radius at the last index. For a circle that gives five values: x,
    // y, x, y, radius.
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
    // Each alternative has a stroke member, so one generic lambda covers the whole variant.
    return std::visit([](const auto& s) { return s.stroke; }, shape);
}

// One letter per shape, saying what kind of primitive it is:
//   P open path   O closed outline   F filled polygon   R rectangle
//   C circle      D disc             A arc (25-point open path)
//   B cubic curve W white stroke     w white disc        ? anything else
char letter(const Shape& shape, Color color) {
    // White is tested first, so a white-stroked path reads W whether or not it is closed. F needs
    // a closed path filled with the icon colour and no stroke, and any other path with a fill
    // reads '?'. An open path of exactly 25 points is taken to be an arc, since icon_arc produces
    // 24 steps.
    if (const auto* path = std::get_if<PathShape>(&shape)) {
        if (path->stroke.color == Color::white()) return 'W';
        if (path->closed && path->fill == color && path->stroke.is_none()) return 'F';
        if (!path->fill.is_transparent()) return '?';
        if (path->closed) return 'O';
        return path->points.size() == 25 ? 'A' : 'P';
    }
    if (const auto* circle = std::get_if<CircleShape>(&shape)) {
        // The white-disc check runs before the colour check, so a disc in an icon drawn white
        // would read 'w' rather than 'D'.
        if (circle->fill == Color::white() && circle->stroke.is_none()) return 'w';
        if (circle->fill == color && circle->stroke.is_none()) return 'D';
        if (circle->fill.is_transparent() && circle->stroke.color == color) return 'C';
        return '?';
    }
    if (const auto* rect = std::get_if<RectShape>(&shape)) {
        // Only an unfilled rectangle with a centred stroke and all corners rounded counts as R.
        // Any other rectangle reads '?', so a change to those settings shows up in the letter
        // strings.
        const bool outline = rect->fill.is_transparent() && rect->stroke_place == StrokePlace::Centred &&
                             rect->corners == ImDrawFlags_RoundCornersAll;
        return outline ? 'R' : '?';
    }
    // Whatever is not a path, a circle or a rectangle is reported as a cubic curve.
    return 'B';
}

std::string letters(const std::vector<Shape>& shapes, Color color) {
    std::string out;
    for (const Shape& shape : shapes) out += letter(shape, color);
    return out;
}

// The size is asserted first so the loop never indexes past the shorter list, and each failure
// names the point's index.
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
    // The rectangle handed to icon_pen.
    ImRect rect;
    // The expected top-left corner of the centred square.
    ImVec2 origin;
    // Screen units per grid unit: the square's side over 20.
    float unit;
    // The expected stroke width after the limits are applied.
    float stroke;
};

// In a 60 × 20 rectangle the square has side 20 and is shifted (60 − 20) / 2 = 20 across. In the
// offset rectangle its x is 100 + (40 − 20) / 2 = 110. At side 10 the unit is 0.5, and 1.6 × 0.5 =
// 0.8 is raised to 1.2. At side 40 the unit is 2, and 3.2 is lowered to 3.0. At side 30 the value
// 2.4 lies between the limits and is kept.
TEST(IconPen, CentresTheLargestSquareAndClampsTheStroke) {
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
    // The strings pin both the type and the order of every primitive, so the tests below can
    // address a shape by its index. The count stays between 1 and 14, and Film is the kind that
    // reaches 14.
    for (int value = 0; value < kIconKindCount; ++value) {
        SCOPED_TRACE("kind " + std::to_string(value));
        const std::vector<Shape> shapes = shapes_of(kind_at(value));
        EXPECT_EQ(letters(shapes, kInk), expected[value]);
        EXPECT_GE(shapes.size(), 1u);
        EXPECT_LE(shapes.size(), 14u);
    }
    EXPECT_EQ(shapes_of(IconKind::Film).size(), 14u);
}

TEST(IconShapes, StrokesUseThePenExceptWhiteMarks) {
    // Side 10 hits the lower stroke limit, 40 and above the upper one, and 20 and 30 lie between
    // them. At unit scale a white mark's width is 1.1 × 1.6 = 1.76.
    for (const float side : {10.0f, 20.0f, 30.0f, 80.0f}) {
        const IconPen pen = icon_pen(rect_at(0, 0, side, side), kInk);
        for (int value = 0; value < kIconKindCount; ++value) {
            SCOPED_TRACE("side " + std::to_string(side) + ", kind " + std::to_string(value));
            for (const Shape& shape : shapes_of(kind_at(value), rect_at(0, 0, side, side))) {
                const Stroke stroke = stroke_of(shape);
                // Fills and discs carry no stroke, so there is nothing to compare.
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
    // The rectangles include a non-square one at a negative y, a small one and a tall one. For
    // rect_at(13.5, −7, 33, 17) the side is 17 and the unit 0.85, and the square starts at x =
    // 13.5 + (33 − 17) / 2 = 21.5.
    const ImRect rects[] = {kUnitRect, rect_at(13.5f, -7, 33, 17), rect_at(0, 0, 10, 10), rect_at(5, 5, 90, 120)};
    for (const ImRect& rect : rects) {
        const IconPen pen = icon_pen(rect, kInk);
        const float side = 20 * pen.unit;
        ImRect bounds(pen.origin, {pen.origin.x + side, pen.origin.y + side});
        // The box is grown by a whole stroke width on each side, which leaves room for line ends
        // that stick out past a point.
        bounds.Expand(pen.stroke);
        for (int value = 0; value < kIconKindCount; ++value) {
            SCOPED_TRACE("side " + std::to_string(side) + ", kind " + std::to_string(value));
            for (const Shape& shape : shapes_of(kind_at(value), rect)) {
                for (const ImVec2& point : extent_points(shape)) {
                    EXPECT_TRUE(bounds.Contains(point)) << point.x << ", " << point.y;
                }
            }
        }
    }
}

// Offsets and sizes are chosen so the expected change is one known number: the 60 × 20 rectangle
// moves the square 20 across, and the 50 × 50 one gives a unit of 2.5.
TEST(IconShapes, MoveAndScaleWithTheSquare) {
    // The same icon in a wider rectangle is shifted by the centring offset;
    // in a square twice the size every length doubles (corner radii are
    // whole numbers, so the rectangles' radii are compared separately).
    for (int value = 0; value < kIconKindCount; ++value) {
        SCOPED_TRACE("kind " + std::to_string(value));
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
                // The radius is the last value for rectangles and circles only. Every other value
                // alternates x then y, so an even index is an x and is the only one shifted by 20;
                // a radius moves with neither shift.
                const bool is_radius = (is_rect || is_circle) && j + 1 == b.size();
                const bool is_x = !is_radius && j % 2 == 0;
                EXPECT_NEAR(w[j], b[j] + (is_x ? 20.0f : 0.0f), 1e-4f) << "shape " << i << ", value " << j;
                // A circle's radius still scales: 2.8 at unit 1 becomes 7 at unit 2.5.
                if (!(is_rect && is_radius)) {
                    EXPECT_NEAR(g[j], 2.5f * b[j], 1e-4f) << "shape " << i << ", value " << j;
                }
            }
        }
    }
}

// --- Exact coordinates at unit scale ---------------------------------------
// In the 20 × 20 square at the origin every screen point is its grid point,
// so these tables list each icon's drawing as designed.

struct PathCase {
    IconKind kind;
    // The position in icon_shapes' output, as fixed by the letter table.
    std::size_t index;
    bool closed;
    std::vector<ImVec2> points;
};

TEST(IconShapes, PathsFollowTheGridAtUnitScale) {
    const std::vector<PathCase> cases = {
        {IconKind::Discord, 0, false, {{7, 4.5f}, {7, 3.5f}, {18, 3.5f}, {18, 10.5f}, {16.5f, 10.5f}}},
        {IconKind::Discord, 1, true, {{2, 7}, {14, 7}, {14, 14.5f}, {8, 14.5f}, {5, 17.5f}, {5, 14.5f}, {2, 14.5f}}},
        {IconKind::Email, 1, false, {{2.5f, 5.5f}, {10, 11}, {17.5f, 5.5f}}},
        {IconKind::Email, 2, false, {{2.5f, 15}, {7.8f, 9.5f}}},
        {IconKind::Email, 3, false, {{17.5f, 15}, {12.2f, 9.5f}}},
        {IconKind::WhatsApp, 1, false, {{4.2f, 14.4f}, {3, 18}, {6.8f, 16.6f}}},
        {IconKind::WhatsApp, 3, false, {{7.2f, 6.4f}, {8.6f, 5.8f}, {9.6f, 8}, {8.5f, 8.8f}}},
        {IconKind::WhatsApp, 4, false, {{13.2f, 12.6f}, {13.8f, 11.2f}, {11.6f, 10.2f}, {10.8f, 11.3f}}},
        // The ruler's ticks: the three long ones, then the two short ones.
        {IconKind::Ruler, 1, false, {{4.5f, 7}, {4.5f, 10}}},
        {IconKind::Ruler, 2, false, {{9.5f, 7}, {9.5f, 10}}},
        {IconKind::Ruler, 3, false, {{14.5f, 7}, {14.5f, 10}}},
        {IconKind::Ruler, 4, false, {{7, 7}, {7, 9}}},
        {IconKind::Ruler, 5, false, {{12, 7}, {12, 9}}},
        {IconKind::Shrink, 0, false, {{3, 3}, {8.5f, 8.5f}}},
        {IconKind::Shrink, 1, false, {{4, 8.5f}, {8.5f, 8.5f}, {8.5f, 4}}},
        {IconKind::Shrink, 2, false, {{17, 17}, {11.5f, 11.5f}}},
        {IconKind::Shrink, 3, false, {{16, 11.5f}, {11.5f, 11.5f}, {11.5f, 16}}},
        {IconKind::Folder,
         0,
         true,
         {{2, 5}, {2, 15.5f}, {18, 15.5f}, {18, 6.8f}, {9.6f, 6.8f}, {8, 4.5f}, {2.6f, 4.5f}}},
        {IconKind::Folder, 1, false, {{2, 8.8f}, {18, 8.8f}}},
        {IconKind::Play, 0, true, {{5.5f, 3.5f}, {16.5f, 10}, {5.5f, 16.5f}}},
        {IconKind::Copy, 1, false, {{13, 6.5f}, {13, 3.5f}, {4.5f, 3.5f}, {3, 3.5f}, {3, 14}, {7, 14}}},
        {IconKind::Close, 0, false, {{4.5f, 4.5f}, {15.5f, 15.5f}}},
        {IconKind::Close, 1, false, {{15.5f, 4.5f}, {4.5f, 15.5f}}},
        {IconKind::Scissors, 2, false, {{7.2f, 6.9f}, {17.5f, 14.8f}}},
        {IconKind::Scissors, 3, false, {{7.2f, 13.1f}, {17.5f, 5.2f}}},
        {IconKind::Plus, 0, false, {{10, 3.5f}, {10, 16.5f}}},
        {IconKind::Plus, 1, false, {{3.5f, 10}, {16.5f, 10}}},
        {IconKind::Minus, 0, false, {{3.5f, 10}, {16.5f, 10}}},
        {IconKind::Film, 1, false, {{5.5f, 5.5f}, {5.5f, 17}}},
        {IconKind::Film, 2, false, {{14.5f, 5.5f}, {14.5f, 17}}},
        {IconKind::Film, 3, false, {{5.5f, 11.25f}, {14.5f, 11.25f}}},
        {IconKind::Film, 12, false, {{4.5f, 3.8f}, {15.5f, 3.8f}}},
        {IconKind::Film, 13, false, {{6.5f, 2.2f}, {13.5f, 2.2f}}},
        {IconKind::Check, 0, false, {{4, 10.5f}, {8.2f, 14.5f}, {16, 5.5f}}},
        {IconKind::Success, 1, false, {{6, 10.3f}, {8.8f, 13}, {14, 7.2f}}},
        {IconKind::Warning, 0, true, {{10, 2}, {18.8f, 17.5f}, {1.2f, 17.5f}}},
        {IconKind::Warning, 1, false, {{10, 7.5f}, {10, 12.2f}}},
        {IconKind::Download, 1, false, {{10, 5.5f}, {10, 14}}},
        {IconKind::Download, 2, false, {{6.5f, 10.7f}, {10, 14.2f}, {13.5f, 10.7f}}},
        {IconKind::ChevronDown, 0, false, {{5, 8}, {10, 13}, {15, 8}}},
        {IconKind::ExternalLink, 0, false, {{6, 14}, {14, 6}}},
        {IconKind::ExternalLink, 1, false, {{8, 6}, {14, 6}, {14, 12}}},
        {IconKind::Grip, 0, false, {{8, 11}, {8, 3.8f}}},
        {IconKind::Grip, 2, false, {{10.5f, 3.8f}, {10.5f, 9.5f}}},
        {IconKind::Grip, 3, false, {{10.5f, 8.6f}, {12.8f, 8.6f}, {13.2f, 9.8f}}},
        {IconKind::Grip, 4, false, {{13, 9.2f}, {15, 9.2f}, {15.5f, 10.3f}, {15.5f, 13}}},
        {IconKind::Grip, 7, false, {{5.2f, 13.4f}, {4.6f, 11.4f}, {5.6f, 10.6f}, {8, 12.5f}}},
        {IconKind::Send, 0, true, {{2.5f, 9}, {17.5f, 2.5f}, {11, 17.5f}, {9, 11}}},
        {IconKind::Send, 1, false, {{9, 11}, {17.5f, 2.5f}}},
        {IconKind::Lock, 2, false, {{6.5f, 8.5f}, {6.5f, 9}}},
        {IconKind::Lock, 3, false, {{13.5f, 8.5f}, {13.5f, 9}}},
        {IconKind::Again, 1, false, {{11.8f, 2.2f}, {15.6f, 4.2f}, {13.2f, 7.6f}}},
    };
    // shape_at returns null both when the index is out of range and when the shape there is not a
    // path, so either case fails the assertion.
    for (const PathCase& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)) + ", shape " + std::to_string(c.index));
        const std::vector<Shape> shapes = shapes_of(c.kind);
        const auto* path = shape_at<PathShape>(shapes, c.index);
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(path->closed, c.closed);
        expect_points(path->points, c.points);
    }
}

TEST(IconShapes, CurvesFollowTheGridAtUnitScale) {
    // The four points are start, two controls and end, all on the grid.
    struct CurveCase {
        IconKind kind;
        std::size_t index;
        std::vector<ImVec2> points;
    };
    const std::vector<CurveCase> cases = {
        {IconKind::WhatsApp, 2, {{7.2f, 6.4f}, {6.6f, 10}, {9.6f, 13}, {13.2f, 12.6f}}},
        {IconKind::Question, 2, {{11.8f, 9.8f}, {10.4f, 10.6f}, {10, 11}, {10, 12.3f}}},
        {IconKind::Grip, 5, {{15.5f, 13}, {15.5f, 16.2f}, {13.6f, 18}, {11, 18}}},
        {IconKind::Grip, 6, {{11, 18}, {8.4f, 18}, {6.6f, 16.4f}, {5.2f, 13.4f}}},
    };
    for (const CurveCase& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)) + ", shape " + std::to_string(c.index));
        const std::vector<Shape> shapes = shapes_of(c.kind);
        const auto* curve = shape_at<CubicShape>(shapes, c.index);
        ASSERT_NE(curve, nullptr);
        expect_points({curve->points.begin(), curve->points.end()}, c.points);
        // At unit scale the pen stroke is 1.6 with no limit involved, which shows curves take the
        // pen unchanged.
        EXPECT_EQ(curve->stroke, (Stroke{1.6f, kInk}));
    }
}

TEST(IconShapes, CirclesFollowTheGridAtUnitScale) {
    struct CircleCase {
        IconKind kind;
        std::size_t index;
        ImVec2 center;
        float radius;
    };
    const CircleCase cases[] = {
        {IconKind::Gear, 1, {10, 10}, 2.8f},      {IconKind::Question, 0, {10, 10}, 8},
        {IconKind::Question, 3, {10, 14.6f}, 1.05f}, {IconKind::Scissors, 0, {5, 5.5f}, 2.6f},
        {IconKind::Scissors, 1, {5, 14.5f}, 2.6f},  {IconKind::Success, 0, {10, 10}, 8.5f},
        {IconKind::Warning, 2, {10, 14.8f}, 1.05f}, {IconKind::Download, 0, {10, 10}, 8},
    };
    // Each index below matches a C, D or w in the letter table.
    for (const CircleCase& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)) + ", shape " + std::to_string(c.index));
        const std::vector<Shape> shapes = shapes_of(c.kind);
        const auto* circle = shape_at<CircleShape>(shapes, c.index);
        ASSERT_NE(circle, nullptr);
        EXPECT_FLOAT_EQ(circle->center.x, c.center.x);
        EXPECT_FLOAT_EQ(circle->center.y, c.center.y);
        EXPECT_FLOAT_EQ(circle->radius, c.radius);
    }
}

// Every kind here starts with its rectangle, which agrees with the R at the start of these kinds'
// letter strings.
TEST(IconShapes, RectanglesFollowTheGridAtUnitScale) {
    struct RectCase {
        IconKind kind;
        ImRect rect;
    };
    const RectCase cases[] = {
        {IconKind::Email, {2, 4.5f, 18, 15.5f}}, {IconKind::Ruler, {1.5f, 7, 18.5f, 13.5f}},
        {IconKind::Copy, {7, 6.5f, 17, 18}},     {IconKind::Film, {2.5f, 5.5f, 17.5f, 17}},
        {IconKind::Lock, {4, 9, 16, 17.5f}},
    };
    for (const RectCase& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)));
        const std::vector<Shape> shapes = shapes_of(c.kind);
        const auto* rect = shape_at<RectShape>(shapes, 0);
        ASSERT_NE(rect, nullptr);
        expect_points({rect->rect.Min, rect->rect.Max}, {c.rect.Min, c.rect.Max});
        // Factors 1.2 to 1.6 all round down to 1 at unit scale.
        EXPECT_FLOAT_EQ(rect->rounding, 1);
        EXPECT_EQ(rect->stroke, (Stroke{1.6f, kInk}));
    }
}

TEST(IconShapes, RectangleRadiusScalesWithItsOwnFactor) {
    // At side 100 (unit 5) the factors part: 1.2 → 6, 1.5 → 7, 1.6 → 8.
    const std::pair<IconKind, float> cases[] = {
        {IconKind::Ruler, 6}, {IconKind::Email, 7}, {IconKind::Copy, 7}, {IconKind::Lock, 7}, {IconKind::Film, 8}};
    // Email, Copy and Lock share the 1.5 factor, so all three expect 7.
    for (const auto& [kind, rounding] : cases) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
        const std::vector<Shape> shapes = shapes_of(kind, rect_at(0, 0, 100, 100));
        const auto* rect = shape_at<RectShape>(shapes, 0);
        ASSERT_NE(rect, nullptr);
        EXPECT_FLOAT_EQ(rect->rounding, rounding);
    }
}

// a0 and a1 are angles in radians on the grid circle. The first point lies at a0 and the last at
// a1, so the direction and span of each arc are pinned by its ends. Again starts at a negative
// angle and sweeps 1.8π.
TEST(IconShapes, ArcsRunBetweenTheirAngles) {
    struct ArcCase {
        IconKind kind;
        std::size_t index;
        float cx, cy, radius, a0, a1;
    };
    const ArcCase cases[] = {
        {IconKind::WhatsApp, 0, 10, 9.5f, 7.5f, 0.72f * kPi, 2.62f * kPi},
        {IconKind::Question, 1, 10, 7.9f, 2.6f, 1.05f * kPi, 2.25f * kPi},
        {IconKind::Grip, 1, 9.25f, 3.8f, 1.25f, kPi, 2 * kPi},
        {IconKind::Lock, 1, 10, 8.5f, 3.5f, kPi, 2 * kPi},
        {IconKind::Again, 0, 10, 10, 6.5f, -0.35f * kPi, 1.45f * kPi},
    };
    for (const ArcCase& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)));
        const std::vector<Shape> shapes = shapes_of(c.kind);
        const auto* arc = shape_at<PathShape>(shapes, c.index);
        ASSERT_NE(arc, nullptr);
        ASSERT_EQ(arc->points.size(), 25u);
        EXPECT_FALSE(arc->closed);
        EXPECT_NEAR(arc->points.front().x, c.cx + c.radius * std::cos(c.a0), 1e-4f);
        EXPECT_NEAR(arc->points.front().y, c.cy + c.radius * std::sin(c.a0), 1e-4f);
        EXPECT_NEAR(arc->points.back().x, c.cx + c.radius * std::cos(c.a1), 1e-4f);
        EXPECT_NEAR(arc->points.back().y, c.cy + c.radius * std::sin(c.a1), 1e-4f);
    }
}

TEST(IconShapes, EmailCornerRadiusIsTheWholePartOfTheScaledFactor) {
    // The expected pen stroke and corner radius at one side length.
    struct RadiusCase {
        float side;
        float stroke;
        float rounding;
    };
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
        // The unit is side / 20. At side 80 it is 4, the stroke is held at 3.0, and the rounding
        // is the whole part of 1.5 × 4 = 6.
        const float u = c.side / 20;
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

// There are 8 teeth with 4 points each, for 32 in all. Tooth k is centred on angle kπ/4: its outer
// pair sits at ±π/32 on radius 8.3 and its inner pair at 3π/32 and 5π/32 on radius 6.3. The next
// tooth then starts at kπ/4 + 7π/32.
TEST(IconShapes, GearHasEightTeethAroundAHub) {
    const std::vector<Shape> shapes = shapes_of(IconKind::Gear);
    const auto* teeth = shape_at<PathShape>(shapes, 0);
    ASSERT_NE(teeth, nullptr);
    ASSERT_EQ(teeth->points.size(), 32u);
    EXPECT_TRUE(teeth->closed);
    // Points are built in double precision around the grid centre (10, 10) and then cast to float
    // like the icon's points.
    auto polar = [](double angle, double radius) {
        return ImVec2(static_cast<float>(10 + radius * std::cos(angle)),
                      static_cast<float>(10 + radius * std::sin(angle)));
    };
    const double pi = std::numbers::pi;
    for (int tooth = 0; tooth < 8; ++tooth) {
        SCOPED_TRACE("tooth " + std::to_string(tooth));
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
    EXPECT_GT(teeth->points[0].x, 18.0f);

    const auto* hub = shape_at<CircleShape>(shapes, 1);
    ASSERT_NE(hub, nullptr);
    EXPECT_FLOAT_EQ(hub->center.x, 10);
    EXPECT_FLOAT_EQ(hub->center.y, 10);
    EXPECT_FLOAT_EQ(hub->radius, 2.8f);
}

// The holes follow a rectangle and three paths, so they take indices 4 to 11. Each is a disc of
// radius 0.55 in the icon colour with no outline.
TEST(IconShapes, FilmPerforationsRunLeftThenRightTopToBottom) {
    const std::vector<Shape> shapes = shapes_of(IconKind::Film);
    const ImVec2 centres[] = {{4, 7.6f},  {16, 7.6f},  {4, 10},    {16, 10},
                              {4, 12.5f}, {16, 12.5f}, {4, 14.9f}, {16, 14.9f}};
    for (std::size_t i = 0; i < std::size(centres); ++i) {
        SCOPED_TRACE("hole " + std::to_string(i));
        const auto* hole = shape_at<CircleShape>(shapes, 4 + i);
        ASSERT_NE(hole, nullptr);
        EXPECT_FLOAT_EQ(hole->center.x, centres[i].x);
        EXPECT_FLOAT_EQ(hole->center.y, centres[i].y);
        EXPECT_FLOAT_EQ(hole->radius, 0.55f);
        EXPECT_EQ(hole->fill, kInk);
        EXPECT_TRUE(hole->stroke.is_none());
    }
}

// The 60 × 20 rectangle moves the square 20 across, so the cross's first stroke from (4.5, 4.5) to
// (15.5, 15.5) ends up at x 24.5 and 35.5.
TEST(IconShapes, CentresTheSquareInAWideRect) {
    const std::vector<Shape> shapes = shapes_of(IconKind::Close, rect_at(0, 0, 60, 20));
    const auto* stroke = shape_at<PathShape>(shapes, 0);
    ASSERT_NE(stroke, nullptr);
    expect_points(stroke->points, {{24.5f, 4.5f}, {35.5f, 15.5f}});
    EXPECT_EQ(stroke->stroke, (Stroke{1.6f, kInk}));
}

// --- Fills and white marks -------------------------------------------------

TEST(IconShapes, PlayAndWarningTrianglesAreFilledNotOutlined) {
    // These are the two F shapes in the letter table: three-point closed paths filled with the
    // icon colour and drawn without an outline.
    for (const IconKind kind : {IconKind::Play, IconKind::Warning}) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
        const std::vector<Shape> shapes = shapes_of(kind);
        const auto* triangle = shape_at<PathShape>(shapes, 0);
        ASSERT_NE(triangle, nullptr);
        EXPECT_TRUE(triangle->closed);
        EXPECT_EQ(triangle->points.size(), 3u);
        EXPECT_EQ(triangle->fill, kInk);
        EXPECT_TRUE(triangle->stroke.is_none());
    }
}

TEST(IconShapes, WhiteMarksStayWhiteWhateverTheColour) {
    // The colours include white, transparent, opaque black and a scaled red. The disc and the
    // triangle take whatever colour is given, while the check, the bar and the dot stay white with
    // the 1.1 × 1.6 = 1.76 stroke.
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
    // The fields are origin, unit, stroke and colour, so the grid point (x, y) maps to (5 + 2x, 7
    // + 2y).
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
        // Each step is (1.75 − 0.25)π / 24 = π/16, counted from the starting angle.
        const float a = 0.25f * kPi + 1.5f * kPi * static_cast<float>(k) / 24.0f;
        EXPECT_NEAR(arc->points[k].x, 25 + 8 * std::cos(a), 1e-4f) << "point " << k;
        EXPECT_NEAR(arc->points[k].y, 27 + 8 * std::sin(a), 1e-4f) << "point " << k;
    }
    EXPECT_NEAR(arc->points.front().x, 25 + 8 * std::cos(0.25f * kPi), 1e-4f);
    EXPECT_NEAR(arc->points.back().y, 27 + 8 * std::sin(1.75f * kPi), 1e-4f);
}

TEST(IconArc, GrowingAnglesRunClockwiseOnScreen) {
    // The origin is (0, 0) and the unit is 1, so grid and screen coordinates are equal.
    const IconPen pen{{0, 0}, 1.0f, 1.6f, kInk};
    const Shape shape = icon_arc(pen, 10, 10, 5, 0, 0.5f * kPi);
    const auto& points = std::get<PathShape>(shape).points;
    ASSERT_EQ(points.size(), 25u);
    // From the right of the centre down to below it: y grows downward.
    EXPECT_NEAR(points.front().x, 15, 1e-4f);
    EXPECT_NEAR(points.front().y, 10, 1e-4f);
    EXPECT_NEAR(points.back().x, 10, 1e-4f);
    EXPECT_NEAR(points.back().y, 15, 1e-4f);
    // Point 12 is the middle of the sweep, at π/4, which lies below the centre on screen.
    EXPECT_GT(points[12].y, 10);
}

TEST(IconCurve, MapsItsControlPointsAndTakesThePen) {
    const IconPen pen{{5, 7}, 2.0f, 2.5f, kInk};
    // The arguments are four x, y pairs. (1, 2) maps to (5 + 2·1, 7 + 2·2) = (7, 11), and the
    // others follow in the same way.
    const Shape shape = icon_curve(pen, 1, 2, 3, 4, 5, 6, 7, 8);
    const auto* curve = std::get_if<CubicShape>(&shape);
    ASSERT_NE(curve, nullptr);
    expect_points({curve->points.begin(), curve->points.end()}, {{7, 11}, {11, 15}, {15, 19}, {19, 23}});
    EXPECT_EQ(curve->stroke, (Stroke{2.5f, kInk}));
}

// --- Painting --------------------------------------------------------------

TEST(PaintIcon, AddsGeometryToTheDrawList) {
    // What the toolkit sets up each frame; rounded corners need the circle
    // tessellation tables.
    ImDrawListSharedData shared;
    // The clip rectangle covers the 24 × 24 square each icon is painted into, so no icon is
    // clipped away.
    shared.SetCircleTessellationMaxError(0.3f);
    shared.ClipRectFullscreen = {0, 0, 100, 100};
    ImDrawList list(&shared);
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    Painter painter(&list);
    for (int value = 0; value < kIconKindCount; ++value) {
        SCOPED_TRACE("kind " + std::to_string(value));
        // The vertex count is read before each icon, so every kind must add geometry of its own
        // rather than pass on the count left by an earlier icon.
        const int before = list.VtxBuffer.Size;
        paint_icon(painter, rect_at(0, 0, 24, 24), kind_at(value), kInk);
        EXPECT_GT(list.VtxBuffer.Size, before);
    }
}

}  // namespace
}  // namespace tamsel::ui
