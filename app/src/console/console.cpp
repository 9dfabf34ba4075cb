/*
 * Console text helpers for the windowless modes. print_line escapes control characters, then
 * writes, ends and flushes each line. report_lines splits a text into lines. quoted_list builds a
 * bracketed list of debug_quoted names.
 */
#include "console/console.h"

#include <cstdio>

#include <fmt/format.h>

#include "texts.h"

namespace tamsel {

void print_line(std::string_view text) {
    const std::string line = escape_control_characters(text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::vector<std::string> report_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A carriage return is dropped only when a line feed follows it. "a\r\nb" gives "a" and
        // "b", while a last "c\r" with no feed keeps its "\r". A trailing feed adds no empty line,
        // since the loop stops once the rest is empty.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(names[i]);
    }
    out += ']';
    return out;
}

}  // namespace tamsel
