/*
 * Walks UTF-8 text code point by code point to trim Unicode white space from both ends, and folds
 * ASCII letters to lower case. `next_code_point` picks a sequence length from the lead byte and
 * lets `is_valid_utf8` reject a bad sequence before the value is assembled. `trim_unicode_space`
 * uses it from the front, and from the back first finds where the last sequence starts.
 */
#include "update/text_rules.h"

#include <algorithm>

#include "utf8.h"

namespace tamsel {

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<char32_t> next_code_point(std::string_view text, size_t& at) {
    if (at >= text.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[at]);
    // Only the lead byte sets the length: 0xE2 gives 3. Leads that can't start a sequence, such as
    // 0x80 or 0xF8, still get a length here, and the validity check below turns them away.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size() || !is_valid_utf8(text.substr(at, length))) return std::nullopt;
    // Keeps the lead's payload bits, then the loop below adds six bits per continuation byte: C2
    // A0 gives 0x02 << 6 | 0x20 = U+00A0.
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1Fu) : length == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    at += length;
    return c;
}

std::string_view trim_unicode_space(std::string_view text) {
    // From the front, code point by code point.
    size_t at = 0;
    while (at < text.size()) {
        size_t next = at;
        const std::optional<char32_t> c = next_code_point(text, next);
        if (!c || !is_unicode_white_space(*c)) break;
        at = next;
    }
    text.remove_prefix(at);
    // From the back: find the start of the last sequence (at most 4 bytes back).
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t next = start;
        const std::optional<char32_t> c = next_code_point(text, next);
        // A sequence that doesn't end exactly at the end of the text, such as stray continuation
        // bytes, counts as invalid and stops the trim.
        if (!c || next != text.size() || !is_unicode_white_space(*c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

}  // namespace tamsel
