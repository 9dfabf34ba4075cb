// Times one conversion through `convert` and the same encode through the
// ffmpeg command line, and prints the ratio of the two times. The command
// line is given what the copy's video encoder was opened with, pass by pass
// (`ConvertOutcome::video_passes`): the same encoder, passes, preset and the
// encoder's other options, bit rate, rate cap, buffer, key-frame distance and
// thread count; the same picture size, frame rate and sound. Both sides are
// judged by their size and their PSNR against the source brought to the
// copy's size and frame rate; times are wall clock and processor seconds. A
// conversion whose first copy came out too big is timed with both its
// copies; the command line makes only the copy kept.
//
// Both of the command line's passes thin the pictures to the copy's frame
// rate in their filter chain (`fps=`), before scaling, as the copy does: an
// output `-r` is no thinning for the analysis pass, whose null muxer takes
// every source picture whatever `-r` says, so for a copy at a lower frame
// rate than its source the final pass would spend an analysis of other
// pictures (and `-r` with `-fps_mode cfr` pads the end with pictures the
// copy doesn't hold). Before the times are compared,
// the bench checks that the command line's analysis pass saw as many
// pictures as its final pass wrote and as the copy holds, and stops when
// they differ.
//
//   tamsel_bench_convert [seconds] [destination key] [source file]
//
// (default 20 s, discord; without a source file, a synthetic 1080p30 clip of
// that length is made.)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// Processor seconds (user and system) of this process, or of the children
// it has waited for.
double processor_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The ffmpeg command that runs one pass of the copy's video encoder as the
// copy ran it: the analysis pass writes its analysis file (named in the
// encoder's options, beside the copy, where the copy's own was) and nothing
// else; the pass that makes the file takes the sound too.
std::vector<std::string> command_for(const av::EncoderRun& run, const Plan& plan, const fs::path& source,
                                     const fs::path& output) {
    std::vector<std::string> command = {
        "ffmpeg", "-nostdin", "-v", "error", "-y", "-i", source.native(),
        "-vf", fmt::format("fps={},scale={}:{}:flags=bicubic,format=nv12", plan.fps, plan.width, plan.height),
        "-c:v", run.encoder};
    // x264 is given its analysis file as the command line does it (its
    // option's names, "-stats" and "-passlogfile", are the command line's own
    // switches): the pass, and a prefix the command line makes a name from.
    const auto names_analysis = [](const auto& option) {
        return option.first == "stats" || option.first == "passlogfile";
    };
    const bool x264_analysis = std::any_of(run.options.begin(), run.options.end(), names_analysis);
    if (x264_analysis) {
        command.insert(command.end(), {"-pass", run.pass == av::EncoderPass::Analysis ? "1" : "2", "-passlogfile",
                                       (output.parent_path() / "ffmpeg-analysis").native()});
    } else if (run.pass_in_flags) {
        command.insert(command.end(), {"-flags", run.pass == av::EncoderPass::Analysis ? "+pass1" : "+pass2"});
    }
    command.insert(command.end(), {"-b:v", fmt::format("{}", run.bit_rate)});
    if (run.max_rate > 0) command.insert(command.end(), {"-maxrate", fmt::format("{}", run.max_rate)});
    if (run.buffer_size > 0) command.insert(command.end(), {"-bufsize", fmt::format("{}", run.buffer_size)});
    if (run.initial_occupancy > 0) {
        command.insert(command.end(), {"-rc_init_occupancy", fmt::format("{}", run.initial_occupancy)});
    }
    command.insert(command.end(), {"-g", fmt::format("{}", run.gop)});
    if (run.threads > 0) command.insert(command.end(), {"-threads", fmt::format("{}", run.threads)});
    for (const auto& option : run.options) {
        if (!names_analysis(option)) command.insert(command.end(), {"-" + option.first, option.second});
    }
    if (run.pass == av::EncoderPass::Analysis || plan.audio_bitrate <= 0) {
        command.push_back("-an");
    } else {
        command.insert(command.end(), {"-c:a", "aac", "-b:a", fmt::format("{}", plan.audio_bitrate), "-ar",
                                       fmt::format("{}", plan.sample_rate), "-ac", fmt::format("{}", plan.channels)});
    }
    if (run.pass == av::EncoderPass::Analysis) {
        command.insert(command.end(), {"-f", "null", "-"});
    } else {
        command.push_back(output.native());
    }
    return command;
}

// PSNR over all planes against the source at the copy's size and frame rate,
// from the mean squared error over the pictures.
std::optional<double> psnr_of(const fs::path& copy, const fs::path& source, const Plan& plan, const fs::path& dir) {
    const fs::path stats = dir / "psnr.txt";
    const std::string graph = fmt::format(
        "[0:v]format=yuv420p[c];[1:v]scale={}:{}:flags=bicubic,fps={},format=yuv420p[r];[c][r]psnr=stats_file={}",
        plan.width, plan.height, plan.fps, stats.native());
    if (testing::run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", copy.native(), "-i", source.native(),
                              "-lavfi", graph, "-f", "null", "-"})
            .exit_code != 0) {
        return std::nullopt;
    }
    std::ifstream in(stats);
    double sum = 0;
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("mse_avg:");
        if (at == std::string::npos) continue;
        sum += std::atof(line.c_str() + at + 8);
        ++count;
    }
    if (count == 0) return std::nullopt;
    return 10 * std::log10(255.0 * 255.0 / (sum / count));
}

// The pictures of a file's first video stream, counted from its packets.
std::optional<long> pictures_in(const fs::path& file) {
    const testing::CommandResult result =
        testing::run_command({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                              "stream=nb_read_packets", "-of", "csv=p=0", file.native()});
    if (result.exit_code != 0) return std::nullopt;
    return std::atol(result.output.c_str());
}

// The pictures x264's analysis pass went over: one line of its analysis
// file each ("in:0 out:0 type:I …").
std::optional<long> pictures_analysed(const fs::path& analysis) {
    std::ifstream in(analysis);
    if (!in) return std::nullopt;
    long count = 0;
    for (std::string line; std::getline(in, line);) count += line.rfind("in:", 0) == 0 ? 1 : 0;
    return count;
}

std::string psnr_text(const std::optional<double>& psnr) {
    return psnr ? fmt::format("{:.2f} dB", *psnr) : std::string("PSNR unknown");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const std::optional<Destination> destination = parse_destination(argc > 2 ? argv[2] : "discord");
    if (!destination) return 1;
    set_up_ffmpeg_log();
    const fs::path dir = fs::temp_directory_path() / fmt::format("tamsel-bench-convert-{}", ::getpid());
    fs::create_directories(dir);

    fs::path source = dir / "source.mp4";
    if (argc > 3) {
        source = fs::absolute(argv[3]);
    } else {
        TestClipSpec spec;
        spec.seconds = seconds;
        spec.width = 1920;
        spec.height = 1080;
        spec.bit_rate = 20'000'000;
        if (!write_test_clip(source, spec)) return 1;
    }
    const Result<VideoInfo> info = probe_video(source);
    if (!info) return 1;

    ConvertRequest request;
    request.source = source;
    request.info = *info;
    request.destination = *destination;
    const double ours_processor_before = processor_seconds(RUSAGE_SELF);
    const Clock::time_point ours_began = Clock::now();
    const Result<ConvertOutcome> made = convert(request, dir / "ours.mp4", new_cancel_flag(), nullptr);
    const double ours = seconds_since(ours_began);
    const double ours_processor = processor_seconds(RUSAGE_SELF) - ours_processor_before;
    if (!made) {
        std::printf("convert failed: %s\n", made.error().c_str());
        return 1;
    }
    const Plan& plan = made->plan;

    // The command line, pass by pass, as the copy that was kept was made.
    const fs::path theirs_path = dir / "theirs.mp4";
    const double theirs_processor_before = processor_seconds(RUSAGE_CHILDREN);
    const Clock::time_point theirs_began = Clock::now();
    for (const av::EncoderRun& run : made->video_passes) {
        const std::vector<std::string> command = command_for(run, plan, source, theirs_path);
        std::string shown;
        for (const std::string& word : command) shown += (shown.empty() ? "" : " ") + word;
        std::printf("ffmpeg pass: %s\n", shown.c_str());
        if (testing::run_command(command).exit_code != 0) {
            std::printf("ffmpeg failed\n");
            return 1;
        }
    }
    const double theirs = seconds_since(theirs_began);
    const double theirs_processor = processor_seconds(RUSAGE_CHILDREN) - theirs_processor_before;

    // The command line's passes and the copy must go over the same pictures,
    // or the times and sizes compare unlike work.
    const std::optional<long> ours_pictures = pictures_in(made->path);
    const std::optional<long> theirs_pictures = pictures_in(theirs_path);
    const std::optional<long> analysed = pictures_analysed(dir / "ffmpeg-analysis-0.log");
    const bool two_passes = made->video_passes.size() == 2;
    std::printf("pictures: copy %ld, command line %ld, its analysis pass %s\n", ours_pictures.value_or(-1),
                theirs_pictures.value_or(-1),
                two_passes ? fmt::format("{}", analysed.value_or(-1)).c_str() : "(none)");
    if (!ours_pictures || ours_pictures != theirs_pictures || (two_passes && analysed != theirs_pictures)) {
        std::printf("the command line's passes and the copy went over different pictures: no comparison\n");
        return 1;
    }

    const std::optional<double> ours_psnr = psnr_of(made->path, source, plan, dir);
    const std::optional<double> theirs_psnr = psnr_of(theirs_path, source, plan, dir);
    std::printf("source:  %s\nplan:    %s\n", video_summary(*info).c_str(), plan_summary(plan).c_str());
    std::printf("copy:    %u attempt(s), %u encoder pass(es) in all, the copy kept made in %zu, encoder %s\n",
                made->copies_made, made->encoder_runs, made->video_passes.size(), made->encoder.c_str());
    std::printf("convert: %.2f s (%.2f s processor), %s, %s\n", ours, ours_processor,
                size_text(static_cast<std::int64_t>(made->bytes)).c_str(), psnr_text(ours_psnr).c_str());
    std::printf("ffmpeg:  %.2f s (%.2f s processor), %s, %s\n", theirs, theirs_processor,
                size_text(static_cast<std::int64_t>(fs::file_size(theirs_path))).c_str(),
                psnr_text(theirs_psnr).c_str());
    std::printf("ratio:   %.3f (convert time / ffmpeg time), %.3f in processor time\n", ours / theirs,
                ours_processor / theirs_processor);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
