#pragma once
// How well a text reads on its ground: the WCAG contrast ratio of two opaque
// colours, and a premultiplied colour laid over an opaque ground.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ui/color.h"

namespace tamsel::testing {

// The WCAG relative luminance of an opaque sRGB colour.
inline double luminance(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const auto channel = [](std::uint8_t v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

// From 1 (the same) to 21 (black on white).
inline double contrast_ratio(ui::Color a, ui::Color b) {
    const double la = luminance(a.r, a.g, a.b);
    const double lb = luminance(b.r, b.g, b.b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` (premultiplied) painted over the opaque `ground`.
inline ui::Color over(ui::Color top, ui::Color ground) {
    const auto mix = [&](std::uint8_t t, std::uint8_t g) {
        return static_cast<std::uint8_t>(std::lround(t + g * (255 - top.a) / 255.0));
    };
    return {mix(top.r, ground.r), mix(top.g, ground.g), mix(top.b, ground.b), 255};
}

}  // namespace tamsel::testing
