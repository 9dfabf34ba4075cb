// libFuzzer target: the strict JSON reader of the files the program reads,
// with each way of treating a repeated key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tamsel::read_json(text);
    const tamsel::Result<nlohmann::json> lenient =
        tamsel::read_json(text, {.max_depth = 16, .repeated_keys = tamsel::RepeatedKeys::LaterWins});
    if (lenient) {
        // What was read is written and reads back the same.
        const tamsel::Result<nlohmann::json> again =
            tamsel::read_json(lenient->dump(), {.max_depth = 16, .repeated_keys = tamsel::RepeatedKeys::Fail});
        if (!again || *again != *lenient) __builtin_trap();
    }
    return 0;
}
