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
#include "scratch.h"

namespace {

std::filesystem::path scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = tamsel::fuzz::make_scratch_folder("x264");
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
