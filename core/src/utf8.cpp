#include "utf8.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace tamsel {
namespace {

// The length of the valid UTF-8 sequence at the front of `bytes`, or 0.
size_t valid_sequence_length(std::string_view bytes) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.empty()) return 0;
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

std::optional<Utf8Character> utf8_character_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    text.remove_prefix(at);
    const size_t length = valid_sequence_length(text);
    if (length == 0) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    char32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
    return Utf8Character{c, length};
}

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

namespace {

// Letters written right to left (Hebrew, Arabic, Syriac, Thaana, N’Ko and
// the other scripts of those blocks, their presentation forms, and the
// right-to-left scripts beyond 16 bits) and the controls that set a
// direction: what can turn the text round a name.
bool turns_direction(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFE) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string name_in_sentence(std::string_view name) {
    std::string shown = to_valid_utf8(name);
    for (std::size_t at = 0; at < shown.size();) {
        const std::optional<Utf8Character> c = utf8_character_at(shown, at);
        if (!c) break;  // valid text: never
        if (turns_direction(c->code_point)) return "\u2068" + shown + "\u2069";
        at += c->length;
    }
    return shown;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The length of the white-space character that `text` begins with, or 0.
size_t white_space_at(std::string_view text, size_t at) {
    const std::optional<Utf8Character> c = utf8_character_at(text, at);
    return c && is_unicode_white_space(c->code_point) ? c->length : 0;
}

// The length of the white-space character that `text` ends with, or 0: the
// sequence that begins at most 4 bytes from the end and runs to it.
size_t white_space_before_end(std::string_view text) {
    for (size_t length = 1; length <= std::min<size_t>(4, text.size()); ++length) {
        if (white_space_at(text, text.size() - length) == length) return length;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (const size_t length = white_space_at(text, 0)) text.remove_prefix(length);
    while (const size_t length = white_space_before_end(text)) text.remove_suffix(length);
    return text;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = white_space_at(text, at);
        if (space > 0 && at > begin) pieces.push_back(text.substr(begin, at - begin));
        at += std::max<size_t>(space, 1);
        if (space > 0) begin = at;
    }
    if (at > begin) pieces.push_back(text.substr(begin));
    return pieces;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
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
