#pragma once
// Reads a PNG file back for the tests: its header as written, and its pixels
// as 8-bit RGB through libpng.

#include <png.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "test_support.h"

namespace tamsel::testing {

struct PngFile {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    std::vector<std::uint8_t> rgb;  // the top row first

    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

inline std::optional<PngFile> read_png(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    // The signature, then the IHDR chunk: length, type, width, height, depth, colour type.
    if (bytes.size() < 33 || std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    PngFile file;
    file.bit_depth = static_cast<unsigned char>(bytes[24]);
    file.color_type = static_cast<unsigned char>(bytes[25]);

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    file.width = image.width;
    file.height = image.height;
    file.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, file.rgb.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    return file;
}

}  // namespace tamsel::testing
