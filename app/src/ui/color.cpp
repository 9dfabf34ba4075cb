/*
 * Converts a premultiplied colour to the renderer's straight alpha, rounding each channel and
 * capping it at 255; zero alpha gives 0.
 */
#include "ui/color.h"

namespace tamsel::ui {

ImU32 Color::to_imgui() const {
    if (a == 0) return 0;
    auto straight = [this](std::uint8_t v) {
        const int x = (static_cast<int>(v) * 255 + a / 2) / a;
        return static_cast<ImU32>(std::min(x, 255));
    };
    return IM_COL32(straight(r), straight(g), straight(b), a);
}

}  // namespace tamsel::ui
