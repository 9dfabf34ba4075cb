// libFuzzer target: the time the user types in the trim sheet ("1:30",
// "1:02:03.5").
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "texts.h"

// A time that parses must be finite and not negative; anything else traps, so libFuzzer keeps the
// input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<double> seconds = tamsel::parse_time(std::string_view(reinterpret_cast<const char*>(data), size));
    if (seconds && (!std::isfinite(*seconds) || *seconds < 0)) __builtin_trap();
    // Only a parsed time is passed to both text writers, which then see only values the parser can
    // give.
    if (seconds) {
        (void)tamsel::time_text_tenths(*seconds);
        (void)tamsel::time_text_hundredths(*seconds);
    }
    return 0;
}
