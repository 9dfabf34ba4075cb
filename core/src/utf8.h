#pragma once
// The program's one text kit: UTF-8 read character by character, checks for
// text that comes from outside (file names, file contents, release
// information, scripts), Unicode white space, ASCII case folding, and the
// order of file names by their lower-cased text.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// [SECTION] Characters

// One character of UTF-8 text: its code point and the length of its
// sequence in bytes (1 to 4).
struct Utf8Character {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The character whose sequence begins at byte `at` of `text`; nothing where
// no valid sequence begins there (a continuation byte, a sequence cut short,
// an overlong form, a surrogate, a value above U+10FFFF) or `at` is past the
// end. The one UTF-8 decoder of the program.
std::optional<Utf8Character> utf8_character_at(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// The text with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD. For display only: paths keep their own bytes.
std::string to_valid_utf8(std::string_view bytes);

// A name (of a file or a folder) as a sentence embeds it: its display form
// (`to_valid_utf8`), between U+2068 FIRST STRONG ISOLATE and U+2069 POP
// DIRECTIONAL ISOLATE where it holds a letter written right to left or a
// direction control, so that it reads in its own direction without turning
// the sentence round it. A name without either can't turn the program's
// sentences (all of them left to right) and is kept as it is.
std::string name_in_sentence(std::string_view name);

// [SECTION] White space and case

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without Unicode white space at either end. Invalid UTF-8 at an end
// stops the trim there.
std::string_view trim_unicode_space(std::string_view text);

// The pieces of `text` between runs of Unicode white space, in order; a byte
// that begins no valid sequence is no white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// `text` with the letters A to Z lower-cased and every other byte as it is.
std::string ascii_lower(std::string_view text);

// [SECTION] Names in order

// The text with invalid UTF-8 replaced and every letter lower-cased by the
// full Unicode rules.
std::string lower_case_text(std::string_view bytes);

// The key a file sorts by: its name as text (invalid bytes replaced),
// lower-cased by the full Unicode rules; empty for a path without a name.
std::string file_name_key(const std::filesystem::path& path);

// Whether `a` sorts before `b`: their keys compared byte by byte in UTF-8,
// a key that is a prefix of another first. The order of a folder's files and
// of the videos chosen in a file dialog.
bool compare_by_file_name(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tamsel
