// PNG files of the window's screenshots, through libpng's simplified API.

#include <png.h>

#include <cstring>

#include "window/window.h"

namespace tamsel::window {

namespace {

// Writes the image as an 8-bit PNG through libpng's simplified writer, which reads the buffer in
// the layout named by format. An image with zero width or height, or whose rgba size isn't width ×
// height × 4, fails before libpng is called.
Result<void> write_png_file(const fs::path& path, const RgbaImage& image, bool keep_alpha) {
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    if (image.width == 0 || image.height == 0 || image.rgba.size() != pixels * 4) {
        return fail("The picture couldn’t be saved: it has no pixels.");
    }
    std::vector<std::uint8_t> rgb;
    if (!keep_alpha) {
        rgb.resize(pixels * 3);
        // Copies the first three bytes of each four-byte pixel, dropping alpha; a 2×1 image gives
        // 6 rgb bytes from its 8 rgba bytes.
        for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&rgb[i * 3], &image.rgba[i * 4], 3);
    }

    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = keep_alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    const void* data = keep_alpha ? static_cast<const void*>(image.rgba.data()) : rgb.data();
    // A row stride of 0 makes libpng take rows as packed, width × 3 or width × 4 bytes each.
    const bool written = png_image_write_to_file(&png, path.c_str(), 0, data, 0, nullptr) != 0;
    // Copied before png_image_free; an empty message gets a generic reason below.
    std::string message = png.message;
    png_image_free(&png);
    if (!written) {
        if (message.empty()) message = "libpng gave no reason";
        return fail("The picture couldn’t be saved to " + path.string() + ": " + message + ".");
    }
    return {};
}

}  // namespace

// Drops alpha; write_rgba_png below keeps it.
Result<void> write_png(const fs::path& path, const RgbaImage& image) { return write_png_file(path, image, false); }

Result<void> write_rgba_png(const fs::path& path, const RgbaImage& image) {
    return write_png_file(path, image, true);
}

}  // namespace tamsel::window
