#include "utf8.h"

#include <glib.h>

#include <memory>

namespace tamsel {
namespace {

// The length of the valid UTF-8 sequence at the front of `bytes`, or 0.
size_t valid_sequence_length(std::string_view bytes) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t length = valid_sequence_length(bytes);
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t length = valid_sequence_length(bytes);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

std::string lower_case_text(std::string_view bytes) {
    const std::string text = to_valid_utf8(bytes);
    if (text.empty()) return text;
    const std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size())),
                                                          &g_free);
    return lower ? std::string(lower.get()) : text;
}

std::string file_name_key(const std::filesystem::path& path) { return lower_case_text(path.filename().native()); }

bool compare_by_file_name(const std::filesystem::path& a, const std::filesystem::path& b) {
    // std::string compares bytes as unsigned chars, and a prefix first.
    return file_name_key(a) < file_name_key(b);
}

}  // namespace tamsel
