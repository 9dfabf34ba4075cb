#pragma once
// Small text rules of the updater: Unicode white space, code-point walking
// and ASCII case folding. Release information is UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// The next code point of valid UTF-8 `text` at `at`, advancing `at`; nothing
// at an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view text, size_t& at);

// `text` without Unicode white space at either end. Invalid UTF-8 at an end
// stops the trim there.
std::string_view trim_unicode_space(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace tamsel
