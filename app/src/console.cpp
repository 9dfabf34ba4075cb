/*
 * Small helpers for the terminal. print_line writes a line to standard output and flushes it at
 * once, report_lines splits text into lines, and quoted_list writes names as a bracketed list of
 * quoted strings with their control characters escaped.
 */
#include "console.h"

#include <cstdio>

#include <fmt/format.h>

namespace tamsel {

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::vector<std::string> report_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A "\r\n" ending loses its "\r"; a "\r" on the last line, with no newline after it,
        // stays.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        // A closing newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives
        // none.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

namespace {

void append_quoted(std::string& out, std::string_view name) {
    out += '"';
    for (const char c : name) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        append_quoted(out, names[i]);
    }
    out += ']';
    return out;
}

}  // namespace tamsel
