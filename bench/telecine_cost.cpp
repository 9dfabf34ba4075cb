// What telling telecined film costs the probe: the same moving picture as
// 1080p film telecined to 29.97 fps, as 1080i video shot in fields, and as
// progressive 1080p30, each probed whole (`probe_video`) and its field
// detector's sample counted alone (`Reader::count_field_repeats`, 60
// pictures). A progressive source costs the detector one decoded picture.
// Each figure is the median of the runs, in wall clock and in processor time
// (which tells more on a machine busy with other work).
//
//   tamsel_bench_telecine [seconds] [runs]   (default 10 s, 5)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "media/av_helpers.h"
#include "media/probe.h"
#include "texts.h"
#include "timing.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;

using bench::Timing;
using bench::median;
using bench::timed;

// The detector's count over the probe's sample, from the probe's place in the file.
av::FieldRepeats count_sample(const fs::path& path, double from) {
    Result<av::Reader, MediaError> opened = av::Reader::open(path);
    if (!opened) return {};
    std::optional<std::uint32_t> video;
    for (const StreamEntry& stream : reader_streams(*opened)) {
        if (stream.kind == av::StreamKind::Video && !video) video = stream.stream_index;
    }
    if (!video || !seek_reader(*opened, from)) return {};
    const Result<av::FieldRepeats, av::Error> counts = opened->count_field_repeats(*video, 60);
    return counts ? *counts : av::FieldRepeats{};
}

struct Source {
    const char* name;
    const char* file;
    std::string pattern;
    std::vector<std::string> making;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int runs = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
    if (seconds <= 0) return 1;
    set_up_ffmpeg_log();
    const fs::path dir = fs::temp_directory_path() / ("tamsel-bench-telecine-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto finish = [&](int code) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return code;
    };
    const std::vector<std::string> fields = {"-flags", "+ildct+ilme", "-x264-params", "tff=1"};
    const auto with_fields = [&](std::vector<std::string> filters) {
        filters.insert(filters.end(), fields.begin(), fields.end());
        return filters;
    };
    const Source sources[] = {
        {"film 1080 telecined", "film.mp4", fmt::format("testsrc2=size=1920x1080:rate=24000/1001:duration={}", seconds),
         with_fields({"-vf", "telecine=pattern=23"})},
        {"video 1080i", "fields.mp4", fmt::format("testsrc2=size=1920x1080:rate=60000/1001:duration={}", seconds),
         with_fields({"-vf", "tinterlace=mode=interleave_top,setfield=tff"})},
        {"video 1080p30", "progressive.mp4", fmt::format("testsrc2=size=1920x1080:rate=30:duration={}", seconds), {}},
    };
    for (const Source& source : sources) {
        const fs::path path = dir / source.file;
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source.pattern};
        command.insert(command.end(), source.making.begin(), source.making.end());
        command.insert(command.end(), {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "20M", "-pix_fmt",
                                       "yuv420p", path.native()});
        if (testing::run_command(command).exit_code != 0) {
            std::printf("ffmpeg could not make %s\n", source.file);
            return finish(1);
        }
        std::vector<Timing> probing;
        std::vector<Timing> counting;
        Result<VideoInfo> info = fail("not run");
        av::FieldRepeats counts;
        for (int run = 0; run < runs; ++run) {
            probing.push_back(timed([&] { info = probe_video(path); }));
            if (!info) {
                std::printf("probe failed: %s\n", info.error().c_str());
                return finish(1);
            }
            const double from = info->duration >= 20 ? info->duration / 4 : 0;
            counting.push_back(timed([&] { counts = count_sample(path, from); }));
        }
        const Timing probe = median(probing);
        const Timing count = median(counting);
        std::printf("%-20s %s | probe %6.3f s (%6.3f s processor) | detector alone, %d pictures "
                    "(top %d, bottom %d repeated): %6.3f s (%6.3f s processor)\n",
                    source.name, video_summary(*info).c_str(), probe.wall, probe.cpu, counts.looked_at, counts.top,
                    counts.bottom, count.wall, count.cpu);
        std::fflush(stdout);
    }
    return finish(0);
}
