// libFuzzer target: the reader of settings.json, a file the user (or any
// program of theirs) may have edited.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tamsel::Result<tamsel::Prefs> prefs =
        tamsel::parse_prefs(std::string_view(reinterpret_cast<const char*>(data), size));
    if (prefs) {
        // A record that was read is written and reads back the same.
        const std::optional<std::string> text = tamsel::prefs_text(*prefs);
        if (text) {
            const tamsel::Result<tamsel::Prefs> again = tamsel::parse_prefs(*text);
            if (!again || !(*again == *prefs)) __builtin_trap();
        }
    }
    return 0;
}
