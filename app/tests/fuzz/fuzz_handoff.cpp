// libFuzzer target: the single-instance hand-over's message text, which any
// process of the user's may send over the socket.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<std::vector<std::filesystem::path>> paths =
        tamsel::decode_hand_off(std::string_view(reinterpret_cast<const char*>(data), size));
    if (paths) {
        // Paths that were read travel again, and arrive the same.
        const std::optional<std::string> text = tamsel::hand_off_text(*paths);
        if (text) {
            const std::optional<std::vector<std::filesystem::path>> again = tamsel::decode_hand_off(*text);
            if (!again || *again != *paths) __builtin_trap();
        }
        (void)tamsel::absolute_hand_off_paths(*paths, "/home/someone");
    }
    return 0;
}
