// PNG files of the window's screenshots, through libpng's simplified API.

#include <png.h>

#include <cstring>

#include "window/window.h"

namespace tamsel::window {

Result<void> write_png(const fs::path& path, const RgbaImage& image) {
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    if (image.width == 0 || image.height == 0 || image.rgba.size() != pixels * 4) {
        return fail("The picture couldn't be saved: it has no pixels.");
    }
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&rgb[i * 3], &image.rgba[i * 4], 3);

    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGB;
    const bool written = png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
    std::string message = png.message;
    png_image_free(&png);
    if (!written) {
        if (message.empty()) message = "libpng gave no reason";
        return fail("The picture couldn't be saved to " + path.string() + ": " + message + ".");
    }
    return {};
}

}  // namespace tamsel::window
