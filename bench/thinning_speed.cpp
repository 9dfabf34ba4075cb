// The processor time of a copy at half its source's frame rate (a 3840 × 2160
// clip at 60 fps copied for e-mail, which runs at 30), made twice: with the
// pictures left out before they are scaled, as copies are made, and with
// every picture scaled first and half of them dropped afterwards, as they
// were made before. Prints both, whole-process processor seconds (every
// thread: decoding, scaling, encoding).
//
//   tamsel_bench_thinning [seconds] [source file]
//
// (default 10 s; without a source file a synthetic 4K60 clip of that length
// is made.)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "media/clip.h"
#include "media/convert.h"
#include "media/encode.h"
#include "media/probe.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;

double processor_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    const double length = argc > 1 ? std::atof(argv[1]) : 10.0;
    const fs::path scratch = fs::temp_directory_path() / ("tamsel-bench-thinning-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    fs::path source = argc > 2 ? fs::path(argv[2]) : scratch / "4k60.mp4";
    if (argc <= 2) {
        std::printf("bench: making a %.0f s 3840 × 2160 clip at 60 fps…\n", length);
        if (const Result<void> made = write_test_clip(source, {length, 3840, 2160, 60, 40'000'000, true, false}); !made) {
            std::fprintf(stderr, "bench: %s\n", made.error().c_str());
            return 1;
        }
    }
    const Result<VideoInfo> info = probe_video(source);
    if (!info) {
        std::fprintf(stderr, "bench: %s\n", info.error().c_str());
        return 1;
    }
    for (const bool early : {false, true}) {
        set_pictures_left_before_scaling(early);
        ConvertRequest request;
        request.source = source;
        request.info = *info;
        request.destination = Destination::email();
        const fs::path output = scratch / (early ? "early.mp4" : "late.mp4");
        const double before = processor_seconds();
        const auto wall = std::chrono::steady_clock::now();
        const Result<ConvertOutcome> made = convert(request, output, new_cancel_flag(), nullptr);
        const double spent = processor_seconds() - before;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        if (!made) {
            std::fprintf(stderr, "bench: %s\n", made.error().c_str());
            return 1;
        }
        std::printf("bench: %s: %d × %d at %.0f fps from %.0f fps, %.1f s processor, %.1f s wall, %u pass(es)\n",
                    early ? "dropped pictures left before scaling" : "every picture scaled, then half dropped",
                    made->plan.width, made->plan.height, made->plan.fps, info->fps, spent, took, made->copies_made);
    }
    fs::remove_all(scratch);
    return 0;
}
