// libFuzzer target: the reader of x264's analysis file, which lies beside
// the user's video while a copy is made, and what is worked out from it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/av/encoder_setup.h"

namespace {

std::filesystem::path scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory when the system has such a folder: the files are written
    // and synced once an input.
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
    std::string folder = (base / "tamsel-fuzz-x264-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    scratch = folder;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path analysis = scratch / "analysis.log";
    {
        std::ofstream out(analysis, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::vector<tamsel::av::AnalysedPicture> pictures = tamsel::av::read_x264_analysis(analysis);
    tamsel::av::VideoStreamSettings settings;
    settings.frame_rate = {30, 1};
    settings.bit_rate = 2'000'000;
    (void)tamsel::av::share_held_back(pictures, settings, 1.5, 2.0);
    return 0;
}
