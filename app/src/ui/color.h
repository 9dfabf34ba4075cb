#pragma once
// The program's colours: four bytes with alpha premultiplied, as the theme's
// tables give them. They become straight alpha only when handed to the
// renderer.

#include <algorithm>
#include <cstdint>

#include <imgui.h>

namespace tamsel::ui {

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;

    // An opaque colour from 0xRRGGBB.
    static constexpr Color hex(std::uint32_t rgb) {
        return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                static_cast<std::uint8_t>(rgb), 255};
    }
    static constexpr Color black_alpha(std::uint8_t alpha) { return {0, 0, 0, alpha}; }
    static constexpr Color white_alpha(std::uint8_t alpha) { return {alpha, alpha, alpha, alpha}; }
    static constexpr Color white() { return {255, 255, 255, 255}; }
    static constexpr Color transparent() { return {}; }

    // Every channel (alpha too) times `factor`: the whole part of
    // value × factor + 0.5, kept within 0 to 255. Fades a colour.
    constexpr Color scaled(float factor) const {
        auto channel = [factor](std::uint8_t v) {
            const float x = static_cast<float>(v) * factor + 0.5f;
            return static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
        };
        return {channel(r), channel(g), channel(b), channel(a)};
    }

    constexpr bool is_transparent() const { return a == 0 && r == 0 && g == 0 && b == 0; }

    // Straight alpha, as the renderer blends.
    ImU32 to_imgui() const;

    constexpr bool operator==(const Color&) const = default;
};

}  // namespace tamsel::ui
