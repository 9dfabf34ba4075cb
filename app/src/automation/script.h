#pragma once
// The automation script's text as the runner reads it: its lines, each
// line's command word and words, and the numbers, times and test clips those
// words name. Pure functions of the text (the window, the App and the jobs
// are the runner's), so they are tested, and fuzzed, on their own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/clip.h"

namespace tamsel {

// The script's lines: split at line feeds (a carriage return before one
// belongs to the line end), trimmed, empty and "#" lines left out.
std::deque<std::string> script_lines(std::string_view text);

// One script line in its three forms: the command word (up to the first
// blank), the rest (after it, trimmed) and the rest's words.
struct ScriptLine {
    std::string word;
    std::string rest;
    std::vector<std::string> words;
};
ScriptLine split_script_line(std::string_view line);

// Whole milliseconds of "wait": negative or not a number 0, beyond the range
// the largest count, an unreadable text 1000.
std::uint64_t wait_milliseconds(std::string_view rest);

// The words from `begin` to `end` joined with single blanks.
std::string join_words(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end);

// All words but the last n joined with blanks, and the last n words.
std::pair<std::string, std::vector<std::string>> split_name_and_numbers(const std::vector<std::string>& words,
                                                                        std::size_t n);
// The trimmed pieces between separators, empty ones left out.
std::vector<std::string> split_trimmed(std::string_view text, char separator);
std::vector<double> parse_times(const std::vector<std::string>& words);
// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text);
// The pieces of `text` between separators that read as such numbers, in order.
std::vector<std::uint32_t> u32_pieces(std::string_view text, char separator);

// The generate command's clip, or nothing for a line that doesn't say one
// (or asks for more than a test clip may be).
struct GenerateRequest {
    std::string path;
    TestClipSpec spec;
};
std::optional<GenerateRequest> parse_generate(const std::vector<std::string>& words);

}  // namespace tamsel
