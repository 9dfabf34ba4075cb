#pragma once
// The job queue: the videos in the list, and the order their files sort in.

#include <filesystem>
#include <string>

namespace tamsel {

// The key a file sorts by: its name as text (invalid bytes replaced),
// lower-cased by the full Unicode rules; empty for a path without a name.
std::string file_name_key(const std::filesystem::path& path);

// Whether `a` sorts before `b`: their keys compared byte by byte in UTF-8,
// a key that is a prefix of another first. The order of a folder's files and
// of the videos chosen in a file dialog.
bool compare_by_file_name(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tamsel
