// libFuzzer target: both readers of release information.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/manifest.h"
#include "update/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Whatever the lenient reader accepts is also validated against the running release and must
    // read back unchanged after being written.
    const tamsel::Result<tamsel::Manifest> lenient = tamsel::parse_release_info(input);
    if (lenient) {
        (void)tamsel::validate_release(*lenient, tamsel::running_release(), "https://u.example");
        // What is written reads back the same.
        const tamsel::Result<tamsel::Manifest> again = tamsel::read_manifest(tamsel::write_manifest(*lenient));
        // The trap stops the run, so libFuzzer keeps the input as a crash.
        if (!again || !(*again == *lenient)) __builtin_trap();
    }
    (void)tamsel::read_manifest(input);
    return 0;
}
