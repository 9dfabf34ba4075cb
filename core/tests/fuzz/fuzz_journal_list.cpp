// libFuzzer target: the reader of the temporary-file journal's lists, which
// lie in the cache folder where a crash or another program may leave any
// bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "temporaries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::vector<std::filesystem::path>> paths = tamsel::read_journal_list(text);
    // A whole list is what writing its paths gives.
    if (paths && tamsel::journal_list_text(*paths) != text) __builtin_trap();
    return 0;
}
