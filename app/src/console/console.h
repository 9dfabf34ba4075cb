#pragma once
// Lines on the console for the modes that run without a window: each line is
// written whole to standard output and flushed, so that the lines of a long
// run appear as they happen and keep their order with other output; its
// control characters are escaped, so that a name with a line break in it
// never starts a line of its own.

#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

void print_line(std::string_view line);

// The lines of a report: split at line feeds, a carriage return before a line
// feed dropped; no line for an empty text.
std::vector<std::string> report_lines(std::string_view text);

// A list of names as ["a", "b \"c\""]: each name in double quotes, with
// quotes, backslashes and control characters escaped.
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace tamsel
