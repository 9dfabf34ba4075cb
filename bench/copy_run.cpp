// A run of copies in one process, each made on a thread of its own as the
// window's "encode" threads make them, and the resident memory after each:
// whether it levels off. With --keep the allocator keeps what the copies
// freed (as before memory was given back after each copy).
//
//   tamsel_bench_copy_run [copies] [--keep] [--small]
//
// (default 50 copies of a 4 s 1280 × 720 clip, for e-mail; --small: a 1 s
// 320 × 180 clip, for a run under a leak checker.)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "jobs/workers.h"
#include "media/clip.h"
#include "media/probe.h"
#include "resident.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
    int copies = 50;
    bool keep = false;
    bool small = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0) {
            small = true;
        } else if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else {
            copies = std::max(1, std::atoi(argv[i]));
        }
    }
    const fs::path scratch = fs::temp_directory_path() / ("tamsel-bench-copy-run-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const fs::path source = scratch / "clip.mp4";
    const TestClipSpec spec =
        small ? TestClipSpec{1.0, 320, 180, 30, 1'000'000, true, false} : TestClipSpec{4.0, 1280, 720, 30, 8'000'000, true, false};
    if (const Result<void> made = write_test_clip(source, spec); !made) {
        std::fprintf(stderr, "bench: %s\n", made.error().c_str());
        return 1;
    }
    const Result<VideoInfo> info = probe_video(source);
    if (!info) return 1;
    ConvertRequest request;
    request.source = source;
    request.info = *info;
    request.destination = Destination::email();
    double first = 0;
    for (int i = 1; i <= copies; ++i) {
        const fs::path output = scratch / ("copy-" + std::to_string(i) + ".mp4");
        bool ok = false;
        std::thread encode([&] {
            ok = convert(request, output, new_cancel_flag(), nullptr).ok();
            if (!keep) give_back_memory();
        });
        encode.join();
        fs::remove(output);
        if (!ok) {
            std::fprintf(stderr, "bench: copy %d failed\n", i);
            return 1;
        }
        const double now = bench::resident_mb();
        if (i == 1) first = now;
        if (i == 1 || i % 10 == 0 || i == copies) std::printf("bench: after copy %d: %.0f MB resident\n", i, now);
        std::fflush(stdout);
        if (i == copies && copies > 1) {
            std::printf("bench: %s: %.2f MB a copy after the first (%d copies)\n",
                        keep ? "memory kept by the allocator" : "memory given back after each copy",
                        (now - first) / (copies - 1), copies);
        }
    }
    fs::remove_all(scratch);
    return 0;
}
