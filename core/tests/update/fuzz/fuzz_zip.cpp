// libFuzzer target: the release zip reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tamsel::unpack_program(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
