/*
 * Draws the program's mark, a rounded accent-coloured square with the film icon in white, in three
 * forms: pixels, SVG text and an installed PNG. mark_shapes builds the one shape list that every
 * form starts from. render_mark tessellates it with the toolkit's draw list through the Painter,
 * then rasterises each index triple with fill_triangle into premultiplied float pixels and
 * converts them to straight 8-bit RGBA. mark_svg turns the same shapes into SVG elements through
 * svg_shape, which follows the toolkit's pixel placement. window_icons and install_menu_icon hand
 * rendered sizes to the window and to the desktop's icon folder.
 */
#include "window/window_icon.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "numbers.h"
#include "ui/icons.h"
#include "ui/painter.h"
#include "ui/theme.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// One pixel as floats from 0 to 1; in render_mark's buffer the colour channels are multiplied by
// alpha.
struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

// Unpacks a packed toolkit colour with its shift macros, each byte over 255: 0xFF gives 1.0, 0x80
// about 0.502.
Rgba vertex_color(ImU32 color) {
    return {static_cast<float>((color >> IM_COL32_R_SHIFT) & 0xFF) / 255.0f,
            static_cast<float>((color >> IM_COL32_G_SHIFT) & 0xFF) / 255.0f,
            static_cast<float>((color >> IM_COL32_B_SHIFT) & 0xFF) / 255.0f,
            static_cast<float>((color >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f};
}

// Twice the signed area of the triangle a, b, (x, y): positive on one side of the line ab,
// negative on the other, zero on it.
float edge(const ImVec2& a, const ImVec2& b, float x, float y) { return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x); }

// Fills one triangle the way the renderer blends: colours interpolated
// across it, laid over what is there by their alpha, sampled at pixel centres.
void fill_triangle(std::vector<Rgba>& pixels, std::uint32_t size, const std::array<ImDrawVert, 3>& v) {
    // Signed area of the whole triangle. The weights below are divided by it, so they come out
    // positive inside for either winding order.
    const float area = edge(v[0].pos, v[1].pos, v[2].pos.x, v[2].pos.y);
    // Collinear vertices cover nothing and would divide by zero below.
    if (area == 0) return;
    const Rgba colors[3] = {vertex_color(v[0].col), vertex_color(v[1].col), vertex_color(v[2].col)};
    const float limit = static_cast<float>(size);
    // The bounding box, floored and ceiled so partly covered pixels are tested, then clamped to
    // the image: x from 2.3 to 5.7 gives columns 2 to 5.
    const auto low = [&](float a, float b, float c) {
        return static_cast<std::uint32_t>(std::clamp(std::floor(std::min({a, b, c})), 0.0f, limit));
    };
    const auto high = [&](float a, float b, float c) {
        return static_cast<std::uint32_t>(std::clamp(std::ceil(std::max({a, b, c})), 0.0f, limit));
    };
    const std::uint32_t x0 = low(v[0].pos.x, v[1].pos.x, v[2].pos.x), x1 = high(v[0].pos.x, v[1].pos.x, v[2].pos.x);
    const std::uint32_t y0 = low(v[0].pos.y, v[1].pos.y, v[2].pos.y), y1 = high(v[0].pos.y, v[1].pos.y, v[2].pos.y);
    for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
            const float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
            // Barycentric weights of the pixel centre; the third follows because all three sum to
            // 1.
            const float w0 = edge(v[1].pos, v[2].pos, px, py) / area;
            const float w1 = edge(v[2].pos, v[0].pos, px, py) / area;
            const float w2 = 1.0f - w0 - w1;
            // Any negative weight puts the centre outside; a centre exactly on an edge has a zero
            // weight and is filled.
            if (w0 < 0 || w1 < 0 || w2 < 0) continue;
            // The colour at the centre, interpolated in straight alpha, as the vertex colours are.
            const Rgba s{w0 * colors[0].r + w1 * colors[1].r + w2 * colors[2].r,
                         w0 * colors[0].g + w1 * colors[1].g + w2 * colors[2].g,
                         w0 * colors[0].b + w1 * colors[1].b + w2 * colors[2].b,
                         w0 * colors[0].a + w1 * colors[1].a + w2 * colors[2].a};
            Rgba& d = pixels[static_cast<std::size_t>(y) * size + x];
            // Source-over blending that keeps the result premultiplied: white at alpha 0.5 over an
            // empty pixel stores (0.5, 0.5, 0.5, 0.5), which render_mark later divides back to
            // white at half alpha.
            d = {s.r * s.a + d.r * (1 - s.a), s.g * s.a + d.g * (1 - s.a), s.b * s.a + d.b * (1 - s.a),
                 s.a + d.a * (1 - s.a)};
        }
    }
}

// Rounds to the nearest byte by adding 0.5 before truncating, and saturates values outside 0 to 1:
// 0.5 gives 128.
std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(value * 255.0f + 0.5f, 0.0f, 255.0f)); }

// [SECTION] The mark as SVG

// A coordinate or length, without trailing zeros.
std::string svg_number(float value) { return fmt::format("{:g}", std::abs(value) < 5e-4f ? 0.0f : value); }

// A paint attribute ("fill" or "stroke") in straight alpha.
std::string svg_paint(const char* attribute, ui::Color color) {
    // Colour bytes are written as six lowercase hex digits.
    const ImU32 straight = color.to_imgui();
    std::string text = fmt::format(R"({}="#{:02x}{:02x}{:02x}")", attribute, (straight >> IM_COL32_R_SHIFT) & 0xFF,
                                   (straight >> IM_COL32_G_SHIFT) & 0xFF, (straight >> IM_COL32_B_SHIFT) & 0xFF);
    const ImU32 alpha = (straight >> IM_COL32_A_SHIFT) & 0xFF;
    // Opacity is written only for partial alpha: alpha 128 adds an opacity of 0.501961.
    if (alpha != 255) {
        text += fmt::format(R"( {}-opacity="{}")", attribute, svg_number(static_cast<float>(alpha) / 255));
    }
    return text;
}

// An unfilled outline; the width is passed apart from the stroke so callers can give a
// pixel-rounded one.
std::string svg_stroke(const ui::Stroke& stroke, float width) {
    return R"(fill="none" )" + svg_paint("stroke", stroke.color) +
           fmt::format(R"( stroke-width="{}" stroke-linecap="butt" stroke-linejoin="miter")", svg_number(width));
}

// Space-separated "x,y" pairs, as the points attribute takes them.
std::string svg_points(const std::vector<ImVec2>& points) {
    std::string text;
    for (const ImVec2& point : points) {
        if (!text.empty()) text += ' ';
        text += svg_number(point.x) + "," + svg_number(point.y);
    }
    return text;
}

// A rectangle's outline with the toolkit's rounding rules: the corners the
// flags name (none named: all), each radius at most half the shorter side.
std::string svg_rounded_rect(const ImRect& rect, float rounding, ImDrawFlags corners) {
    // Only the corner bits of the flags count; other draw flags are dropped.
    ImDrawFlags named = corners & ImDrawFlags_RoundCornersMask_;
    if (named == 0) named = ImDrawFlags_RoundCornersAll;
    // Half the shorter side, never negative: rounding 8 on a 10 by 10 rectangle becomes radius 5.
    const float most = std::max(0.0f, std::min(rect.GetWidth(), rect.GetHeight()) / 2);
    const auto radius = [&](ImDrawFlags corner) {
        return (named & corner) != 0 ? std::clamp(rounding, 0.0f, most) : 0.0f;
    };
    const float tl = radius(ImDrawFlags_RoundCornersTopLeft), tr = radius(ImDrawFlags_RoundCornersTopRight);
    const float br = radius(ImDrawFlags_RoundCornersBottomRight), bl = radius(ImDrawFlags_RoundCornersBottomLeft);
    // Sweep flag 1 turns clockwise in SVG's downward y; a zero radius leaves a sharp corner with
    // no arc.
    const auto arc = [](float r, float x, float y) {
        return r > 0 ? fmt::format(" A{} {} 0 0 1 {} {}", svg_number(r), svg_number(r), svg_number(x), svg_number(y))
                     : std::string();
    };
    const float x0 = rect.Min.x, y0 = rect.Min.y, x1 = rect.Max.x, y1 = rect.Max.y;
    // Traces clockwise from the top edge. The tag is left open so the caller appends its paint
    // attributes and the closing "/>".
    return fmt::format(R"(<path d="M{} {} H{}{} V{}{} H{}{} V{}{} Z")", svg_number(x0 + tl), svg_number(y0),
                       svg_number(x1 - tr), arc(tr, x1, y0 + tr), svg_number(y1 - br), arc(br, x1 - br, y1),
                       svg_number(x0 + bl), arc(bl, x0, y1 - bl), svg_number(y0 + tl), arc(tl, x0 + tl, y0));
}

// One shape as the painter draws it at one pixel a unit.
std::string svg_shape(const ui::Shape& shape) {
    // Each alternative writes its fill before its stroke, so the outline lies over the fill.
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            std::string text;
            if constexpr (std::is_same_v<T, ui::PathShape>) {
                // Fewer than two points draw nothing.
                if (s.points.size() < 2) return text;
                const bool level = s.points.size() == 2 && s.points[0].y == s.points[1].y;
                const bool upright = s.points.size() == 2 && s.points[0].x == s.points[1].x;
                // A straight horizontal or vertical open line snapped to pixels: its width is
                // rounded to whole pixels, at least 1, and its position across the line is moved
                // so both stroke edges fall on pixel boundaries.
                if (s.on_pixels && !s.closed && !s.stroke.is_none() && (level || upright)) {
                    // Whole pixels wide, its middle where that covers whole pixels.
                    const float width = std::max(1.0f, round_half_away(s.stroke.width));
                    std::vector<ImVec2> points = s.points;
                    for (ImVec2& point : points) {
                        float& across = level ? point.y : point.x;
                        // Width 1 at y 3.2 gives round(2.7) + 0.5 = 3.5, covering rows 3 to 4;
                        // width 2 at y 3.2 gives round(2.2) + 1 = 3, covering rows 2 to 4.
                        across = round_half_away(across - width / 2) + width / 2;
                    }
                    return "<polyline points=\"" + svg_points(points) + "\" " + svg_stroke(s.stroke, width) + "/>\n";
                }
                // A closed path with visible fill is written as a filled polygon; an open path is
                // never filled.
                if (s.closed && s.fill.a > 0) {
                    text += "<polygon points=\"" + svg_points(s.points) + "\" " + svg_paint("fill", s.fill) + "/>\n";
                }
                if (!s.stroke.is_none()) {
                    text += std::string(s.closed ? "<polygon" : "<polyline") + " points=\"" + svg_points(s.points) +
                            "\" " + svg_stroke(s.stroke, s.stroke.width) + "/>\n";
                }
            } else if constexpr (std::is_same_v<T, ui::CircleShape>) {
                const std::string centre =
                    fmt::format(R"(cx="{}" cy="{}")", svg_number(s.center.x), svg_number(s.center.y));
                // A fully transparent fill writes no element.
                if (s.fill.a > 0) {
                    text += fmt::format(R"(<circle {} r="{}" {}/>)", centre, svg_number(s.radius),
                                        svg_paint("fill", s.fill)) +
                            "\n";
                }
                if (!s.stroke.is_none()) {
                    // The toolkit draws a circle's outline half a pixel inside its radius.
                    text += fmt::format(R"(<circle {} r="{}" {}/>)", centre, svg_number(s.radius - 0.5f),
                                        svg_stroke(s.stroke, s.stroke.width)) +
                            "\n";
                }
            } else if constexpr (std::is_same_v<T, ui::RectShape>) {
                // An inside outline makes the rectangle snap to whole pixels first, so its fill
                // and outline share those edges.
                const bool inside = s.stroke_place == ui::StrokePlace::Inside && !s.stroke.is_none();
                ImRect rect = s.rect;
                if (inside) {
                    rect = {{round_half_away(rect.Min.x), round_half_away(rect.Min.y)},
                            {round_half_away(rect.Max.x), round_half_away(rect.Max.y)}};
                }
                if (s.fill.a > 0) {
                    text += svg_rounded_rect(rect, s.rounding, s.corners) + " " + svg_paint("fill", s.fill) + "/>\n";
                }
                if (s.stroke.is_none()) return text;
                // The outline is centred half its width inside the snapped rectangle, with the
                // rounding reduced by the same amount: a 0 to 64 square with width 2 is outlined
                // along 1 to 63.
                if (inside) {
                    const float width = std::max(1.0f, round_half_away(s.stroke.width));
                    ImRect edge = rect;
                    edge.Expand(-width / 2);
                    return text + svg_rounded_rect(edge, std::max(0.0f, s.rounding - width / 2), s.corners) + " " +
                           svg_stroke(s.stroke, width) + "/>\n";
                }
                // The toolkit lays a centred outline half a pixel inside the rectangle.
                ImRect edge = rect;
                // Same half-pixel inset as the circle above, for outlines not placed inside.
                edge.Expand(-0.5f);
                text +=
                    svg_rounded_rect(edge, s.rounding, s.corners) + " " + svg_stroke(s.stroke, s.stroke.width) + "/>\n";
            } else if constexpr (std::is_same_v<T, ui::CubicShape>) {
                // A curve has no fill, so without a stroke nothing is written.
                if (s.stroke.is_none()) return text;
                const auto& p = s.points;
                // Reads four points as start, two control points and end.
                text +=
                    fmt::format(R"(<path d="M{} {} C{} {} {} {} {} {}" {}/>)", svg_number(p[0].x), svg_number(p[0].y),
                                svg_number(p[1].x), svg_number(p[1].y), svg_number(p[2].x), svg_number(p[2].y),
                                svg_number(p[3].x), svg_number(p[3].y), svg_stroke(s.stroke, s.stroke.width)) +
                    "\n";
            }
            return text;
        },
        shape);
}

}  // namespace

// First the background: a square of the whole side, rounded by 22 % of it on all corners, filled
// with the light palette's accent, with an empty stroke. Then the film icon in white in a box
// inset 20 % on each side: for side 256, from 51.2 to 204.8.
std::vector<ui::Shape> mark_shapes(float side) {
    std::vector<ui::Shape> shapes = {ui::RectShape{{{0, 0}, {side, side}},
                                                   side * 0.22f,
                                                   ImDrawFlags_RoundCornersAll,
                                                   ui::light_palette().accent,
                                                   {},
                                                   ui::StrokePlace::Inside}};
    const float inset = side * 0.2f;
    for (ui::Shape& shape : ui::icon_shapes({{inset, inset}, {side - inset, side - inset}}, ui::IconKind::Film,
                                            ui::Color{255, 255, 255, 255})) {
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

window::RgbaImage render_mark(std::uint32_t size) {
    // A zero size gives an empty image.
    if (size == 0) return {};
    // Shared data of our own: the context's is only set up by its first frame.
    const float side = static_cast<float>(size);
    ImDrawListSharedData shared;
    // The largest error allowed when circles are split into segments.
    shared.SetCircleTessellationMaxError(0.3f);
    // Anti-aliased lines and fills make the draw list add feathered edge vertices, which the
    // rasteriser blends into soft edges.
    shared.InitialFlags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill;
    shared.ClipRectFullscreen = {0, 0, side, side};
    ImDrawList list(&shared);
    list._ResetForNewFrame();
    // Clips drawing to the image's own square.
    list.PushClipRect({0, 0}, {side, side});
    {
        ui::Painter painter(&list);
        painter.add(mark_shapes(side));
    }
    // Starts fully transparent: all channels zero.
    std::vector<Rgba> pixels(static_cast<std::size_t>(size) * size);
    // Every three indices make one triangle, filled in index order so later shapes lie over
    // earlier ones; a trailing partial triple is skipped and clip rectangles are not applied.
    for (int i = 0; i + 2 < list.IdxBuffer.Size; i += 3) {
        fill_triangle(pixels, size,
                      {list.VtxBuffer[list.IdxBuffer[i]], list.VtxBuffer[list.IdxBuffer[i + 1]],
                       list.VtxBuffer[list.IdxBuffer[i + 2]]});
    }
    window::RgbaImage image{size, size, std::vector<std::uint8_t>(pixels.size() * 4)};
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const Rgba& p = pixels[i];
        // Blending left the colours multiplied by coverage; files want them straight.
        const float a = p.a > 0 ? p.a : 1;
        image.rgba[i * 4 + 0] = to_byte(p.r / a);
        image.rgba[i * 4 + 1] = to_byte(p.g / a);
        image.rgba[i * 4 + 2] = to_byte(p.b / a);
        image.rgba[i * 4 + 3] = to_byte(p.a);
    }
    return image;
}

// The view box equals the pixel size, so one unit is one pixel, the scale svg_shape places its
// pixel snapping on.
std::string mark_svg(std::uint32_t size) {
    const std::string side = svg_number(static_cast<float>(size));
    std::string text = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\">\n",
        side);
    for (const ui::Shape& shape : mark_shapes(static_cast<float>(size))) text += svg_shape(shape);
    return text + "</svg>\n";
}

// Renders each size from the shapes, rather than scaling one image, so each size gets its own
// tessellation and edges.
std::vector<window::RgbaImage> window_icons() {
    std::vector<window::RgbaImage> icons;
    for (const std::uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) icons.push_back(render_mark(size));
    return icons;
}

// A single file, in the hicolor theme's 256 by 256 application folder under data_home.
std::vector<fs::path> menu_icon_files(const fs::path& data_home) {
    return {data_home / "icons" / "hicolor" / "256x256" / "apps" / "Orvane.Tamsel.png"};
}

Result<void> install_menu_icon(const fs::path& data_home) {
    // The folder is taken from menu_icon_files, so the installed name and the listed file share
    // one folder.
    const fs::path folder = menu_icon_files(data_home).front().parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(folder.string() + ": " + error.message());
    // The image is written to a hidden file in the same folder first, so the rename below replaces
    // the icon in one step and a failed write leaves any earlier icon as it was.
    const fs::path temporary = folder / ".Orvane.Tamsel.png.tmp";
    // On a failed write the partial file is removed and the write's own failure is returned.
    if (Result<void> written = window::write_rgba_png(temporary, render_mark(256)); !written) {
        fs::remove(temporary, error);
        return written;
    }
    fs::rename(temporary, folder / "Orvane.Tamsel.png", error);
    if (error) {
        // A separate error code, so the removal cannot overwrite the rename's error in the
        // message.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return fail(folder.string() + ": " + error.message());
    }
    return {};
}

}  // namespace tamsel
