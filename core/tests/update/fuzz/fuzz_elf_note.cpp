// libFuzzer target: the program image check and its release note reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/program_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view image(reinterpret_cast<const char*>(data), size);
    (void)tamsel::read_release_note(image);
    tamsel::Manifest manifest;
    manifest.version = "1.0.1";
    manifest.build = 202611171834;
    (void)tamsel::check_downloaded_program(image, manifest);
    return 0;
}
