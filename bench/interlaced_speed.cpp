// What an interlaced source costs: the same moving picture as a 1080i25
// transport stream (H.264 coded as fields, top field first) and as a
// progressive 1080p25 one, each read whole through the reader's pictures at
// its own size, and each copied through `convert`. The interlaced source's
// pictures are deinterlaced on the way; the progressive one's pass as they
// are. Each figure is the median of the runs, in wall clock and in processor
// time (which tells more on a machine busy with other work).
//
//   tamsel_bench_interlaced [seconds] [destination key] [runs]   (default 10 s, discord, 3)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "destinations.h"
#include "media/av_helpers.h"
#include "media/convert.h"
#include "media/probe.h"
#include "texts.h"
#include "timing.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;

using bench::Timing;
using bench::median;
using bench::timed;

// Every picture of the video, NV12 at the source's size, as the encode reads
// them; the number of pictures read.
std::uint64_t read_every_picture(const fs::path& path) {
    Result<av::Reader, MediaError> opened = av::Reader::open(path);
    if (!opened) return 0;
    av::Reader& reader = *opened;
    std::optional<std::uint32_t> video;
    for (const StreamEntry& stream : reader_streams(reader)) {
        if (stream.kind == av::StreamKind::Video && !video) video = stream.stream_index;
    }
    if (!video) return 0;
    reader.set_stream_selection(av::kAnyStream, false);
    reader.set_stream_selection(*video, true);
    if (!reader.set_current_type(*video, video_media_type(av::RawFormat::NV12, 0, 0))) return 0;
    std::uint64_t pictures = 0;
    while (true) {
        const Result<av::ReadResult, MediaError> read = reader.read_sample(*video);
        if (!read || read->error || read->end_of_stream) return pictures;
        if (read->sample) ++pictures;
    }
}

struct Source {
    const char* name;
    const char* file;
    std::vector<std::string> making;  // filters and field options after the moving picture
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::optional<Destination> destination = parse_destination(argc > 2 ? argv[2] : "discord");
    const int runs = std::max(argc > 3 ? std::atoi(argv[3]) : 3, 1);
    if (!destination || seconds <= 0) return 1;
    set_up_ffmpeg_log();
    const fs::path dir = fs::temp_directory_path() / ("tamsel-bench-interlaced-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto finish = [&](int code) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return code;
    };

    // Fifty pictures a second: the interlaced source holds two in each frame,
    // one in each field; the progressive one every second picture.
    const std::string moving = fmt::format("testsrc2=size=1920x1080:rate=50:duration={}", seconds);
    const Source sources[] = {
        {"1080i25", "interlaced.ts",
         {"-vf", "tinterlace=interleave_top,setfield=tff", "-flags", "+ildct+ilme", "-field_order", "tt"}},
        {"1080p25", "progressive.ts", {"-vf", "framestep=2"}},
    };

    std::vector<std::pair<Timing, Timing>> measured;  // reading, copying
    for (const Source& source : sources) {
        const fs::path path = dir / source.file;
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", moving};
        command.insert(command.end(), source.making.begin(), source.making.end());
        command.insert(command.end(), {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "20M", path.native()});
        if (testing::run_command(command).exit_code != 0) {
            std::printf("ffmpeg could not make %s\n", source.file);
            return finish(1);
        }
        const Result<VideoInfo> info = probe_video(path);
        if (!info) return finish(1);

        std::vector<Timing> reading;
        std::vector<Timing> copying;
        std::uint64_t pictures = 0;
        std::optional<ConvertOutcome> last;
        for (int run = 0; run < runs; ++run) {
            reading.push_back(timed([&] { pictures = read_every_picture(path); }));
            ConvertRequest request;
            request.source = path;
            request.info = *info;
            request.destination = *destination;
            const fs::path output = dir / fmt::format("copy {} {}.mp4", source.name, run);
            Result<ConvertOutcome> made = fail("not run");
            copying.push_back(timed([&] { made = convert(request, output, new_cancel_flag(), nullptr); }));
            if (!made) {
                std::printf("convert failed: %s\n", made.error().c_str());
                return finish(1);
            }
            last = *made;
            std::error_code ignored;
            fs::remove(made->path, ignored);
        }
        const Timing read = median(reading);
        const Timing copy = median(copying);
        measured.emplace_back(read, copy);
        std::printf("%s  read %llu pictures %6.2f s (%6.2f s processor) = %5.1f pictures/s | copy %s, %u pass(es): "
                    "%6.2f s (%6.2f s processor)\n",
                    source.name, static_cast<unsigned long long>(pictures), read.wall, read.cpu,
                    static_cast<double>(pictures) / read.wall, plan_summary(last->plan).c_str(), last->copies_made,
                    copy.wall, copy.cpu);
        std::fflush(stdout);
    }
    const auto& [interlaced_read, interlaced_copy] = measured[0];
    const auto& [progressive_read, progressive_copy] = measured[1];
    std::printf("1080i against 1080p: reading %.2f× (processor %.2f×), copy %.2f× (processor %.2f×)\n",
                interlaced_read.wall / progressive_read.wall, interlaced_read.cpu / progressive_read.cpu,
                interlaced_copy.wall / progressive_copy.wall, interlaced_copy.cpu / progressive_copy.cpu);
    return finish(0);
}
