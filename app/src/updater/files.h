#pragma once
// Small file helpers of the updater: whole reads and writes through plain
// descriptors (close-on-exec, never following a link at the last step).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tamsel::update_files {

// The whole regular file (not a link), at most `cap` bytes; the system's
// error text otherwise.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t cap);
// Creates or truncates the file with `mode`, writes all, flushes it to disk.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
// Is anything at the path (a dangling link included)?
bool exists_here(const std::filesystem::path& path);
// A path as UTF-8 text for messages and the log.
std::string display(const std::filesystem::path& path);

}  // namespace tamsel::update_files
