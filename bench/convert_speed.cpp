// Times one conversion through `convert` and the same encode through the
// ffmpeg command line (same source, picture size, frame rate, encoder,
// preset, bit rates and rate cap) and prints the ratio of the two times.
//
//   tamsel_bench_convert [seconds] [destination key]   (default 20 s, discord)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "destinations.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "media/convert.h"
#include "media/probe.h"
#include "texts.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const std::optional<Destination> destination = parse_destination(argc > 2 ? argv[2] : "discord");
    if (!destination) return 1;
    set_up_ffmpeg_log();
    const fs::path dir = fs::temp_directory_path() / ("tamsel-bench-convert-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    TestClipSpec spec;
    spec.seconds = seconds;
    spec.width = 1920;
    spec.height = 1080;
    spec.bit_rate = 20'000'000;
    const fs::path source = dir / "source.mp4";
    if (!write_test_clip(source, spec)) return 1;
    const Result<VideoInfo> info = probe_video(source);
    if (!info) return 1;

    ConvertRequest request;
    request.source = source;
    request.info = *info;
    request.destination = *destination;
    const Clock::time_point ours_began = Clock::now();
    const Result<ConvertOutcome> made = convert(request, dir / "ours.mp4", new_cancel_flag(), nullptr);
    const double ours = seconds_since(ours_began);
    if (!made) {
        std::printf("convert failed: %s\n", made.error().c_str());
        return 1;
    }
    const Plan& plan = made->plan;

    // The same encode on the command line, with the writer's own settings.
    const std::string rate = std::to_string(plan.video_bitrate);
    const bool hevc = plan.codec == Codec::Hevc;
    std::vector<std::string> command = {
        "ffmpeg", "-v", "error", "-y", "-i", source.native(),
        "-vf", "scale=" + std::to_string(plan.width) + ":" + std::to_string(plan.height) + ":flags=bicubic,format=nv12",
        "-r", std::to_string(plan.fps), "-g", std::to_string(static_cast<int>(plan.fps * 2 + 0.5)),
        "-c:v", hevc ? "libx265" : "libx264", "-preset", hevc ? "superfast" : "veryfast",
        "-b:v", rate, "-maxrate", rate,
        "-bufsize", hevc ? rate : std::to_string(2 * plan.video_bitrate),
        "-c:a", "aac", "-b:a", std::to_string(plan.audio_bitrate), "-ar", "48000", "-ac", "2",
        (dir / "theirs.mp4").native()};
    if (!hevc) {
        const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
        const std::string threads = std::to_string(std::clamp(cores * 3 / 2, 1u, 6u));  // as the writer does
        command.insert(command.end() - 1, {"-rc_init_occupancy", rate, "-profile:v", "high", "-threads", threads});
    }
    const Clock::time_point theirs_began = Clock::now();
    const testing::CommandResult ran = testing::run_command(command);
    const double theirs = seconds_since(theirs_began);
    if (ran.exit_code != 0) {
        std::printf("ffmpeg failed\n");
        return 1;
    }

    std::printf("source: %s\nplan:   %s (%u pass%s)\n", video_summary(*info).c_str(), plan_summary(plan).c_str(),
                made->passes, made->passes == 1 ? "" : "es");
    std::printf("convert: %.2f s, %s\nffmpeg:  %.2f s, %s\nratio:   %.3f (convert time / ffmpeg time)\n", ours,
                size_text(static_cast<std::int64_t>(made->bytes)).c_str(), theirs,
                size_text(static_cast<std::int64_t>(fs::file_size(dir / "theirs.mp4"))).c_str(), ours / theirs);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
