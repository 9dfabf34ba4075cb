#pragma once
// UTF-8 checks for text that comes from outside (file names, file contents),
// and the order of file names by their lower-cased text.

#include <filesystem>
#include <string>
#include <string_view>

namespace tamsel {

bool is_valid_utf8(std::string_view bytes);

// The text with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD. For display only: paths keep their own bytes.
std::string to_valid_utf8(std::string_view bytes);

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
