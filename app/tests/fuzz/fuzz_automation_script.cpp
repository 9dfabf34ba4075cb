// libFuzzer target: the automation script's text as the runner reads it:
// its lines, each line's words, and the numbers, times and test clips the
// commands read from those words.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "automation/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::deque<std::string> lines = tamsel::script_lines(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const std::string& line : lines) {
        const tamsel::ScriptLine parts = tamsel::split_script_line(line);
        (void)tamsel::wait_milliseconds(parts.rest);
        (void)tamsel::split_name_and_numbers(parts.words, 2);
        (void)tamsel::split_trimmed(parts.rest, ',');
        (void)tamsel::parse_times(parts.words);
        (void)tamsel::u32_pieces(parts.rest, 'x');
        (void)tamsel::parse_generate(parts.words);
    }
    return 0;
}
