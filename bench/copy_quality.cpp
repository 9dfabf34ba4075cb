// Picture quality and time of our copies against two-pass x264 "medium" at
// the same size, for a few kinds of video made here with ffmpeg: noise at
// 1080p, camera-like motion, a screen recording with text and flat areas,
// a game-like picture (pixel art that changes everywhere in every frame,
// under a fixed score bar, with a sprite moving fast) and a 60 fps portrait
// phone clip. Each is copied for Discord and for a tight
// custom size; the two-pass encode gets the same picture size, frame rate and
// byte size as our copy (its bit rate is our copy's size over its length) and
// our copy's key-frame distance. Both are judged against the source brought to
// the copy's size and frame rate. Each figure is the median of the runs; the
// fill is our copy's size over the plan's byte target ("t") where the plan
// spends the whole rate, else over its estimate ("e"); the retries count the
// copies, over all runs, that came out too big and were made again.
//
//   tamsel_bench_quality [seconds] [runs] [tight custom MB] [clip]
//
// (default 5 s, 3 runs, 1 MB, every clip; a clip given by the start of its
// name, e.g. "screen", runs alone).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "destinations.h"
#include "media/av_helpers.h"
#include "media/convert.h"
#include "media/probe.h"
#include "media/sink.h"
#include "texts.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    return testing::run_command(arguments).exit_code == 0;
}

struct ClipClass {
    const char* name;
    std::string source_filter;  // a lavfi graph that draws the pictures
};

// Lines like an editor's, for the screen recording.
void write_code_text(const fs::path& path) {
    static const char* const kWords[] = {"int",   "return", "const",  "auto",    "std::vector", "std::string",
                                         "for",   "while",  "if",     "else",    "struct",      "class",
                                         "void",  "bool",   "true",   "false",   "nullptr",     "template",
                                         "using", "size_t", "double", "static_cast<int>(x)", "namespace"};
    std::ofstream out(path);
    unsigned seed = 7;
    for (int line = 1; line <= 400; ++line) {
        seed = seed * 1103515245u + 12345u;
        out << line << "  " << std::string(4 * ((seed >> 8) % 4), ' ');
        const unsigned words = 2 + (seed >> 12) % 8;
        for (unsigned w = 0; w < words; ++w) {
            seed = seed * 1103515245u + 12345u;
            out << (w > 0 ? " " : "") << kWords[(seed >> 10) % std::size(kWords)];
        }
        out << ((seed >> 20) % 3 == 0 ? " {" : ";") << '\n';
    }
}

std::vector<ClipClass> clip_classes(const fs::path& code) {
    // drawtext reads its text file from a path inside the filter string.
    const std::string text = "textfile=" + code.native();
    return {
        {"noisy 1080p", "testsrc2=s=1920x1080:r=30,noise=alls=24:allf=t+u"},
        {"camera 1080p",
         "mandelbrot=s=960x540:r=30:start_scale=1.5:end_scale=0.02,scale=1920:1080:flags=bicubic,"
         "noise=alls=5:allf=t"},
        {"screen 1440p",
         "color=c=0xf4f4f4:s=2560x1440:r=30,"
         "drawtext=font=monospace:" + text + ":fontsize=22:fontcolor=0x202020:x=460:y=90-max(0\\,t-1.5)*120:"
         "line_spacing=6,"
         "drawbox=x=0:y=0:w=2560:h=64:c=0x2b579a:t=fill,drawbox=x=0:y=64:w=420:h=1376:c=0xe1e1e1:t=fill,"
         "drawtext=font=monospace:text='main.cpp - Editor':fontsize=28:fontcolor=white:x=24:y=18,"
         "drawtext=font=monospace:" + text + ":fontsize=15:fontcolor=0x404040:x=16:y=90:line_spacing=4,"
         "drawbox=x=420:y=64:w=16:h=1376:c=0xe1e1e1:t=fill,"
         "drawbox=x=2100+200*sin(t):y=700+150*cos(t*1.3):w=18:h=26:c=black:t=fill"},
        {"game 1080p",
         "life=s=640x360:r=30:mold=10:ratio=0.5:life_color=#e0c060:death_color=#203060:mold_color=#40a080,"
         "scale=1920:1080:flags=neighbor,drawbox=x=0:y=0:w=1920:h=90:c=0x101010:t=fill,"
         "drawtext=font=monospace:text='SCORE 1851':fontsize=48:fontcolor=yellow:x=40:y=20,"
         "drawbox=x=860+600*sin(t*2):y=600+200*cos(t*3):w=120:h=160:c=red:t=fill"},
        {"phone 60 fps",
         "mandelbrot=s=540x960:r=60:start_scale=2:end_scale=0.05,scale=1080:1920:flags=bicubic,"
         "noise=alls=6:allf=t"},
    };
}

struct Judged {
    double ssim = 0;  // all planes, mean over the frames
    double psnr = 0;  // all planes, from the mean squared error over the frames
};

std::vector<double> field_values(const fs::path& stats, const std::string& key) {
    std::vector<double> values;
    std::ifstream in(stats);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(key);
        if (at != std::string::npos) values.push_back(std::atof(line.c_str() + at + key.size()));
    }
    return values;
}

std::optional<Judged> judge(const fs::path& copy, const fs::path& source, const Plan& plan, const fs::path& dir) {
    const fs::path ssim_stats = dir / "ssim.txt";
    const fs::path psnr_stats = dir / "psnr.txt";
    const std::string graph = fmt::format(
        "[0:v]format=yuv420p,split[c1][c2];"
        "[1:v]scale={}:{}:flags=bicubic,fps={},format=yuv420p,split[r1][r2];"
        "[c1][r1]ssim=stats_file={};[c2][r2]psnr=stats_file={}",
        plan.width, plan.height, plan.fps, ssim_stats.native(), psnr_stats.native());
    if (!ffmpeg({"-i", copy.native(), "-i", source.native(), "-lavfi", graph, "-f", "null", "-"})) return std::nullopt;
    const std::vector<double> ssim = field_values(ssim_stats, "All:");
    const std::vector<double> mse = field_values(psnr_stats, "mse_avg:");
    if (ssim.empty() || mse.empty()) return std::nullopt;
    Judged judged;
    for (double s : ssim) judged.ssim += s / static_cast<double>(ssim.size());
    double mean_mse = 0;
    for (double m : mse) mean_mse += m / static_cast<double>(mse.size());
    judged.psnr = 10 * std::log10(255.0 * 255.0 / std::max(mean_mse, 1e-9));
    return judged;
}

struct Run {
    double seconds = 0;
    double ssim = 0;
    double psnr = 0;
    double bytes = 0;
    double fill = 0;  // of the plan's byte target, or of its estimate when it spends less
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

Run median_run(const std::vector<Run>& runs) {
    auto of = [&](double Run::*field) {
        std::vector<double> values;
        for (const Run& run : runs) values.push_back(run.*field);
        return median(values);
    };
    return {of(&Run::seconds), of(&Run::ssim), of(&Run::psnr), of(&Run::bytes), of(&Run::fill)};
}

// Two-pass x264 "medium" at our copy's picture size, frame rate, key-frame
// distance and size.
std::optional<Run> two_pass_medium(const fs::path& source, const Plan& plan, std::uint64_t bytes, const fs::path& dir) {
    const std::string rate = std::to_string(static_cast<std::uint64_t>(8.0 * static_cast<double>(bytes) / plan.duration));
    const std::vector<std::string> common = {
        "-i", source.native(), "-vf", fmt::format("scale={}:{}:flags=bicubic,fps={}", plan.width, plan.height, plan.fps),
        "-c:v", "libx264", "-preset", "medium", "-g", std::to_string(gop_size(plan.fps)), "-b:v", rate,
        "-passlogfile", (dir / "two-pass").native(), "-an"};
    const fs::path output = dir / "two-pass.mp4";
    std::vector<std::string> first = common;
    first.insert(first.end(), {"-pass", "1", "-f", "null", "-"});
    std::vector<std::string> second = common;
    second.insert(second.end(), {"-pass", "2", output.native()});
    const Clock::time_point began = Clock::now();
    if (!ffmpeg(first) || !ffmpeg(second)) return std::nullopt;
    Run run;
    run.seconds = seconds_since(began);
    const std::optional<Judged> judged = judge(output, source, plan, dir);
    if (!judged) return std::nullopt;
    run.ssim = judged->ssim;
    run.psnr = judged->psnr;
    run.bytes = static_cast<double>(fs::file_size(output));
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int runs = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 3;
    const double tight = argc > 3 ? std::atof(argv[3]) : 1.0;
    const std::string only = argc > 4 ? argv[4] : "";
    set_up_ffmpeg_log();
    const fs::path dir = fs::temp_directory_path() / ("tamsel-bench-quality-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path code = dir / "code.txt";
    write_code_text(code);

    const std::vector<Destination> budgets = {Destination::discord(DiscordTier::Free), Destination::custom(tight)};
    std::printf("%-13s %-9s %-27s | %-36s | %-30s | %s\n", "clip", "budget", "copy",
                "ours: time  SSIM    PSNR  size   fill", "two-pass medium: time SSIM PSNR size",
                "time ratio, dB, SSIM behind, retries");
    int status = 0;
    for (const ClipClass& clip : clip_classes(code)) {
        if (!std::string_view(clip.name).starts_with(only)) continue;
        // Near-lossless sources, without sound, so that both sides spend
        // their bytes on the same pictures.
        const fs::path source = dir / "source.mp4";
        if (!ffmpeg({"-f", "lavfi", "-i", clip.source_filter, "-t", fmt::format("{}", seconds), "-c:v", "libx264",
                     "-crf", "8", "-preset", "ultrafast", "-pix_fmt", "yuv420p", source.native()})) {
            std::printf("%s: the source couldn't be made\n", clip.name);
            status = 1;
            continue;
        }
        const Result<VideoInfo> info = probe_video(source);
        if (!info) return 1;
        for (const Destination& budget : budgets) {
            std::vector<Run> ours_runs;
            std::vector<Run> theirs_runs;
            Plan plan;
            std::string failure;
            std::uint32_t retries = 0;
            bool whole_rate = false;
            for (int run = 0; run < runs && failure.empty(); ++run) {
                ConvertRequest request;
                request.source = source;
                request.info = *info;
                request.destination = budget;
                const fs::path copy = dir / "ours.mp4";
                std::error_code ignored;
                fs::remove(copy, ignored);
                const Clock::time_point began = Clock::now();
                const Result<ConvertOutcome> made = convert(request, copy, new_cancel_flag(), nullptr);
                const double took = seconds_since(began);
                if (!made) {
                    failure = made.error();
                    break;
                }
                plan = made->plan;
                retries += made->passes - 1;
                if (made->limit && made->bytes > *made->limit) failure = "over the limit";
                const std::optional<Judged> judged = judge(made->path, source, plan, dir);
                const std::optional<Run> theirs = two_pass_medium(source, plan, made->bytes, dir);
                if (!judged || !theirs) {
                    failure = "ffmpeg failed";
                    break;
                }
                const double target = static_cast<double>(plan.target.value_or(0));
                const double estimate = static_cast<double>(plan.estimated_bytes);
                whole_rate = estimate >= 0.99 * target;
                ours_runs.push_back({took, judged->ssim, judged->psnr, static_cast<double>(made->bytes),
                                     static_cast<double>(made->bytes) / std::max(whole_rate ? target : estimate, 1.0)});
                theirs_runs.push_back(*theirs);
                fs::remove(made->path, ignored);
            }
            if (!failure.empty()) {
                std::printf("%-13s %-9s %s\n", clip.name, destination_key(budget).c_str(), failure.c_str());
                status = 1;
                continue;
            }
            const Run ours = median_run(ours_runs);
            const Run theirs = median_run(theirs_runs);
            std::printf("%-13s %-9s %4d×%-4d %2.0f fps %5.2f Mb/s | %5.2f s %.4f %5.2f %7s %.3f%c | %5.2f s %.4f %5.2f "
                        "%7s | %.2f %+.2f %+.4f %u\n",
                        clip.name, destination_key(budget).c_str(), plan.width, plan.height, plan.fps,
                        static_cast<double>(plan.video_bitrate) / 1e6, ours.seconds, ours.ssim, ours.psnr,
                        size_text(static_cast<std::int64_t>(ours.bytes)).c_str(), ours.fill, whole_rate ? 't' : 'e',
                        theirs.seconds, theirs.ssim, theirs.psnr, size_text(static_cast<std::int64_t>(theirs.bytes)).c_str(),
                        ours.seconds / theirs.seconds, theirs.psnr - ours.psnr, theirs.ssim - ours.ssim, retries);
            std::fflush(stdout);
        }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
