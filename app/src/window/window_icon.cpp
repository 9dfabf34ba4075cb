#include "window/window_icon.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "ui/icons.h"
#include "ui/painter.h"
#include "ui/theme.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

Rgba vertex_color(ImU32 color) {
    return {static_cast<float>((color >> IM_COL32_R_SHIFT) & 0xFF) / 255.0f,
            static_cast<float>((color >> IM_COL32_G_SHIFT) & 0xFF) / 255.0f,
            static_cast<float>((color >> IM_COL32_B_SHIFT) & 0xFF) / 255.0f,
            static_cast<float>((color >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f};
}

float edge(const ImVec2& a, const ImVec2& b, float x, float y) { return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x); }

// Fills one triangle the way the renderer blends: colours interpolated
// across it, laid over what is there by their alpha, sampled at pixel centres.
void fill_triangle(std::vector<Rgba>& pixels, std::uint32_t size, const std::array<ImDrawVert, 3>& v) {
    const float area = edge(v[0].pos, v[1].pos, v[2].pos.x, v[2].pos.y);
    if (area == 0) return;
    const Rgba colors[3] = {vertex_color(v[0].col), vertex_color(v[1].col), vertex_color(v[2].col)};
    const float limit = static_cast<float>(size);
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
            const float w0 = edge(v[1].pos, v[2].pos, px, py) / area;
            const float w1 = edge(v[2].pos, v[0].pos, px, py) / area;
            const float w2 = 1.0f - w0 - w1;
            if (w0 < 0 || w1 < 0 || w2 < 0) continue;
            const Rgba s{w0 * colors[0].r + w1 * colors[1].r + w2 * colors[2].r,
                         w0 * colors[0].g + w1 * colors[1].g + w2 * colors[2].g,
                         w0 * colors[0].b + w1 * colors[1].b + w2 * colors[2].b,
                         w0 * colors[0].a + w1 * colors[1].a + w2 * colors[2].a};
            Rgba& d = pixels[static_cast<std::size_t>(y) * size + x];
            d = {s.r * s.a + d.r * (1 - s.a), s.g * s.a + d.g * (1 - s.a), s.b * s.a + d.b * (1 - s.a),
                 s.a + d.a * (1 - s.a)};
        }
    }
}

std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(value * 255.0f + 0.5f, 0.0f, 255.0f)); }

}  // namespace

window::RgbaImage render_mark(std::uint32_t size) {
    if (size == 0) return {};
    // Shared data of our own: the context's is only set up by its first frame.
    const float side = static_cast<float>(size);
    ImDrawListSharedData shared;
    shared.SetCircleTessellationMaxError(0.3f);
    shared.InitialFlags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill;
    shared.ClipRectFullscreen = {0, 0, side, side};
    ImDrawList list(&shared);
    list._ResetForNewFrame();
    list.PushClipRect({0, 0}, {side, side});
    {
        ui::Painter painter(&list);
        const ui::Palette& palette = ui::light_palette();
        painter.add(ui::RectShape{{{0, 0}, {side, side}}, side * 0.22f, ImDrawFlags_RoundCornersAll,
                                  palette.accent, {}, ui::StrokePlace::Inside});
        const float inset = side * 0.2f;
        ui::paint_icon(painter, {{inset, inset}, {side - inset, side - inset}}, ui::IconKind::Film,
                       ui::Color{255, 255, 255, 255});
    }
    std::vector<Rgba> pixels(static_cast<std::size_t>(size) * size);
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

std::vector<window::RgbaImage> window_icons() {
    std::vector<window::RgbaImage> icons;
    for (const std::uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) icons.push_back(render_mark(size));
    return icons;
}

std::vector<fs::path> menu_icon_files(const fs::path& data_home) {
    return {data_home / "icons" / "hicolor" / "256x256" / "apps" / "Orvane.Tamsel.png"};
}

Result<void> install_menu_icon(const fs::path& data_home) {
    const fs::path folder = menu_icon_files(data_home).front().parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(folder.string() + ": " + error.message());
    const fs::path temporary = folder / ".Orvane.Tamsel.png.tmp";
    if (Result<void> written = window::write_rgba_png(temporary, render_mark(256)); !written) {
        fs::remove(temporary, error);
        return written;
    }
    fs::rename(temporary, folder / "Orvane.Tamsel.png", error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return fail(folder.string() + ": " + error.message());
    }
    return {};
}

}  // namespace tamsel
