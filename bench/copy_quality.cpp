// Picture quality, fill and processor time of our copies against two-pass
// x264 "medium" and "slow" at no more than the same size. The first clips are
// noise at 1080p, camera-like motion, a screen recording with text and flat
// areas, a game-like picture (pixel art that changes everywhere in every
// frame, under a fixed score bar, with a sprite moving fast) and a 60 fps
// portrait phone clip, each copied for Discord and for a tight custom size.
// The broad set (screen content: an editor, slides, a web page, a
// spreadsheet, a terminal, a chat window; camera-like: grain, a sports pan,
// low light, a 60 fps game, flat-colour animation, 4K) has its own lengths
// and the custom size where its picture is visibly limited.
//
// The two-pass encodes get the same picture size, frame rate and key-frame
// distance as our copy and its size as their bit rate (our copy's bytes over
// its length), and are made again lower when they come out bigger. All are
// judged against the source brought to the copy's size and frame rate. Each
// figure is the median of the runs; the fill is our copy's size over the
// plan's byte target ("t") where the plan spends the whole rate, else over
// its estimate ("e"); the retries count the copies, over all runs, that came
// out too big and were made again. Processor time is user and system time of
// all threads, so a loaded machine changes it less than the clock.
//
//   tamsel_bench_quality [seconds] [runs] [tight custom MB] [clip | broad]
//   tamsel_bench_quality seconds [runs] - broad-long | broad-long-low
//   tamsel_bench_quality - [runs] - bound [clip] [lengths in seconds ...]
//   tamsel_bench_quality - [runs] - trellis | cap [clip]
//
// (default 5 s, 3 runs, 1 MB, every clip; a clip given by the start of its
// name, e.g. "screen", runs alone; "broad" runs the broad set.) "broad-long"
// runs the broad set's screen content at its own custom size, each clip's
// own length repeated up to the given seconds, so that the size limits the
// picture (drawn on past their length, most run out of new pages);
// "broad-long-low" allows the lower quality a user can allow, whose smaller
// pictures let longer clips fit. "bound"
// copies one clip (default "camera") for Discord at each length (default 19
// and 20 s, either side of 150 million pixels × frames per core on eight
// cores) without the two-pass references, and gives the processor time per
// second of video beside the picture; "bound:<destination>" (such as
// "bound:smaller:hevc") copies it for that destination instead. "trellis"
// copies each clip of the broad set (or those whose name starts with the
// clip given) at its own length and size (a first clip: at the command
// line's length and tight custom size) with the final pass's own trellis,
// then with trellis 0 and 2, without the two-pass references, and gives
// each one's picture and processor time against the copy's own; "cap" the
// same under looser rate caps of the final pass and without one.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include "media/encode.h"
#include "media/probe.h"
#include "judge.h"
#include "media/sink.h"
#include "screen_text.h"
#include "texts.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;
using bench::ffmpeg;
using bench::Judged;


struct ClipClass {
    const char* name;
    std::string source_filter;  // a lavfi graph that draws the pictures
    // The broad set: its own length and the custom size where its picture is
    // visibly limited; 0 takes the command line's length, Discord and the
    // tight size, as the first clips had it.
    double seconds = 0;
    double megabytes = 0;
    bool screen = false;  // screen content, which "broad-long" repeats to a longer length
};

std::vector<ClipClass> clip_classes(const fs::path& dir) {
    // drawtext reads its text files from paths inside the filter string.
    const std::string text = "textfile=" + (dir / "code.txt").native();
    const std::string table = "textfile=" + (dir / "table.txt").native();
    const std::string chat = "textfile=" + (dir / "chat.txt").native();
    const std::string typed = "drawtext=font=monospace:text='for (const Clip& clip \\: clips) total += clip.bytes()\\;'";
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

        // The broad set. Screen content at 1080p changes in bursts: still
        // for a while, then a page's worth at once, which is where a rate
        // cap binds. An editor: a line being typed, and the code jumping a
        // page every second and a half.
        {"editor", "color=c=0x1e1e1e:s=1920x1080:r=30,"
                   "drawtext=font=monospace:" + text + ":fontsize=17:fontcolor=0xd4d4d4:x=330:"
                   "y=50-floor(t/1.5)*920:line_spacing=5,"
                   "drawbox=x=0:y=0:w=300:h=1080:c=0x252526:t=fill,"
                   "drawtext=font=monospace:" + text + ":fontsize=13:fontcolor=0x9a9a9a:x=12:y=40:line_spacing=5,"
                   "drawbox=x=0:y=0:w=1920:h=34:c=0x3c3c3c:t=fill,"
                   "drawbox=x=300:y=1000:w=1620:h=40:c=0x1e1e1e:t=fill," + typed +
                   ":fontsize=17:fontcolor=0xdcdcaa:x=330:y=1008,"
                   "drawbox=x=330+mod(t\\,1.5)*600:y=1000:w=1620:h=40:c=0x1e1e1e:t=fill,"
                   "drawbox=x=330+mod(t\\,1.5)*600:y=1006:w=3:h=26:c=white:t=fill",
         6, 1, true},
        // Slides: a photograph, a title and bullets, the next slide every
        // second and a half after a coloured wipe.
        {"slides", "mandelbrot=s=1000x270:r=30:start_scale=0.6:end_scale=0.6:maxiter=128,scale=4000:1080,"
                   "crop=1100:1080:'min(floor(t/1.5)*700\\,2900)':0[picture];"
                   "color=c=white:s=1920x1080:r=30[page];"
                   "[page][picture]overlay=x=820:y=0,"
                   "drawbox=x=0:y=0:w=820:h=180:c=0x1f4e79:t=fill,"
                   "drawtext=font=sans:text='Quarter %{eif\\:floor(t/1.5)+1\\:d} results':fontsize=64:"
                   "fontcolor=white:x=60:y=50,"
                   "drawtext=font=sans:" + chat + ":fontsize=30:fontcolor=0x303030:x=60:"
                   "y=240-floor(t/1.5)*400:line_spacing=12,"
                   "drawbox=x=0:y=0:w=1920*mod(t\\,1.5)/0.3:h=1080:c=0x2e75b6:t=fill:enable='lt(mod(t\\,1.5)\\,0.3)'"
                   "[out0]",
         6, 1, true},
        // A web page: text and pictures, flung down in bursts.
        {"web page", "color=c=white:s=1920x4200:r=30[page];"
                     "mandelbrot=s=800x450:r=30:start_scale=0.8:end_scale=0.8:maxiter=256[photo];"
                     "testsrc2=s=800x450:r=30[chart];"
                     "[page][photo]overlay=x=1000:y=700[with_photo];[with_photo][chart]overlay=x=1000:y=2200,"
                     "drawbox=x=0:y=0:w=1920:h=120:c=0x24292e:t=fill,"
                     "drawtext=font=sans:" + chat + ":fontsize=30:fontcolor=0x24292e:x=120:y=200:line_spacing=14,"
                     "drawtext=font=serif:" + text + ":fontsize=24:fontcolor=0x444444:x=120:y=1900:line_spacing=10,"
                     "crop=1920:1080:0:'min(floor(t/1.5)*620+620*min(1\\,mod(t\\,1.5)/0.4)\\,3120)'[out0]",
         6, 1, true},
        // A spreadsheet: a grid of figures, a moving selection, and a page
        // down every second and a half.
        {"spreadsheet", "color=c=white:s=1920x1080:r=30,"
                        "drawtext=font=monospace:" + table + ":fontsize=17:fontcolor=0x202020:x=20:"
                        "y=80-floor(t/1.5)*1000:line_spacing=8,"
                        "drawgrid=w=129:h=25:t=1:c=0xc8c8c8,"
                        "drawbox=x=0:y=0:w=1920:h=70:c=0x217346:t=fill,"
                        "drawtext=font=sans:text='Budget.xlsx   Sum %{eif\\:n*37+1200\\:d}':fontsize=30:"
                        "fontcolor=white:x=24:y=18,"
                        "drawbox=x=20+129*mod(floor(t*3)\\,12):y=75+25*mod(floor(t*1.7)\\,30):w=129:h=25:"
                        "c=0x217346:t=3",
         6, 1, true},
        // A terminal: still, then lines pouring out and pushing the screen up.
        {"terminal", "color=c=0x101010:s=1920x1080:r=30,"
                     "drawtext=font=monospace:" + text + ":fontsize=18:fontcolor=0x33dd66:x=16:"
                     "y=1040-22*floor(min(t\\,1)*10+max(0\\,t-2)*60):line_spacing=4,"
                     "drawbox=x=16+12*mod(floor(t*30)\\,40):y=1050:w=10:h=20:c=white:t=fill",
         6, 1, true},
        // A chat window: a list of rooms, messages arriving, and another
        // conversation opened every second and a half.
        {"chat", "color=c=0xf0f2f5:s=1920x1080:r=30,"
                 "drawbox=x=0:y=0:w=480:h=1080:c=0x2f3136:t=fill,"
                 "drawtext=font=sans:" + chat + ":fontsize=20:fontcolor=0xb9bbbe:x=80:y=30:line_spacing=22,"
                 "drawtext=font=sans:" + chat + ":fontsize=26:fontcolor=0x101010:box=1:boxcolor=0xdcf8c6:"
                 "boxborderw=12:x=540+floor(t/1.5)*90:y=960-60*floor(t/0.5)-floor(t/1.5)*600:line_spacing=10,"
                 "drawbox=x=480:y=990:w=1440:h=90:c=white:t=fill,"
                 "drawbox=x=520+20*mod(floor(t*3)\\,3):y=1025:w=12:h=12:c=0x808080:t=fill",
         6, 1, true},
        // Camera-like content: fine grain over a slow zoom.
        {"grain", "mandelbrot=s=640x360:r=30:start_scale=1.2:end_scale=0.4,scale=1280:720:flags=bicubic,"
                  "noise=alls=18:allf=t",
         4, 1},
        // A sports pan: a textured field sweeping past, players crossing it.
        {"sports pan", "mandelbrot=s=1280x720:r=30:start_scale=0.02:end_scale=0.02:maxiter=128,"
                       "hue=h=90:s=0.6,scroll=h=0.006,"
                       "drawbox=x=200+300*t:y=300:w=30:h=70:c=white:t=fill,"
                       "drawbox=x=900-200*t:y=420:w=30:h=70:c=red:t=fill,"
                       "drawbox=x=600+150*sin(t*3):y=200:w=30:h=70:c=red:t=fill,noise=alls=4:allf=t",
         4, 1},
        // Low light: a dark picture with the sensor's noise.
        {"low light", "mandelbrot=s=640x360:r=30:start_scale=1.5:end_scale=0.3,scale=1280:720:flags=bicubic,"
                      "eq=brightness=-0.3:contrast=0.5,noise=alls=12:allf=t",
         4, 1},
        // A game at 60 frames a second.
        {"game 60 fps",
         "life=s=426x240:r=60:mold=10:ratio=0.5:life_color=#e0c060:death_color=#203060:mold_color=#40a080,"
         "scale=1280:720:flags=neighbor,drawbox=x=0:y=0:w=1280:h=60:c=0x101010:t=fill,"
         "drawtext=font=monospace:text='SCORE %{eif\\:n*13\\:d}':fontsize=32:fontcolor=yellow:x=30:y=12,"
         "drawbox=x=580+400*sin(t*2):y=400+130*cos(t*3):w=80:h=100:c=red:t=fill",
         4, 1},
        // Flat-colour animation: a sky gradient and shapes of plain colour.
        {"flat animation", "gradients=s=1280x720:r=30:c0=0x87ceeb:c1=0xffd39b:speed=0.02:seed=1,"
                           "drawbox=x=-200+250*t:y=420:w=260:h=160:c=0xe74c3c:t=fill,"
                           "drawbox=x=900-120*t:y=200+60*sin(t*2):w=120:h=120:c=0xf1c40f:t=fill,"
                           "drawbox=x=0:y=600:w=1280:h=120:c=0x27ae60:t=fill,"
                           "drawbox=x=300+200*sin(t):y=540:w=60:h=60:c=0x8e44ad:t=fill",
         4, 1},
        // 4K: the zoom with mild grain at 3840 × 2160.
        {"4K", "mandelbrot=s=1920x1080:r=30:start_scale=1.5:end_scale=0.1,scale=3840:2160:flags=bicubic,"
               "noise=alls=4:allf=t",
         3, 1},
    };
}

struct Run {
    double cpu = 0;  // processor seconds, all threads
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
    return {of(&Run::cpu), of(&Run::ssim), of(&Run::psnr), of(&Run::bytes), of(&Run::fill)};
}

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

ConvertRequest request_for(const fs::path& source, const VideoInfo& info, const Destination& destination) {
    ConvertRequest request;
    request.source = source;
    request.info = info;
    request.destination = destination;
    return request;
}

// Copies the source through the program's conversion, its video made by
// `encode`, and judges the copy against the source; `plan` is told the copy's
// plan. Gone again once judged.
std::optional<Run> copy_and_judge(const ConvertRequest& request, const fs::path& source, const fs::path& dir,
                                  const EncodeFn& encode, Plan& plan) {
    const double began = cpu_seconds(RUSAGE_SELF);
    const Result<ConvertOutcome> made = convert_with(request, dir / "ours.mp4", new_cancel_flag(), nullptr, encode);
    const double took = cpu_seconds(RUSAGE_SELF) - began;
    if (!made) return std::nullopt;
    plan = made->plan;
    const std::optional<Judged> judged = bench::judge(made->path, source, plan, dir, bench::Planes::All);
    std::error_code ignored;
    fs::remove(made->path, ignored);
    if (!judged) return std::nullopt;
    const double target = static_cast<double>(plan.target.value_or(0));
    const double estimate = static_cast<double>(plan.estimated_bytes);
    // "Smaller" has no target: its fill is of the estimate.
    const double basis = target > 0 && estimate >= 0.99 * target ? target : estimate;
    const double bytes = static_cast<double>(made->bytes);
    return Run{took, judged->ssim, judged->psnr, bytes, bytes / std::max(basis, 1.0)};
}

// Two-pass x264 at a preset, at our copy's picture size, frame rate and
// key-frame distance, with as many threads as our x264 takes, at no more than
// our copy's bytes: where it comes out bigger it is made again at a rate
// lowered by as much (twice at most; noise can stay over, which the row shows).
std::optional<Run> two_pass(const fs::path& source, const Plan& plan, const char* preset, std::uint64_t bytes,
                             const fs::path& dir) {
    const fs::path output = dir / "two-pass.mp4";
    double rate = 8.0 * static_cast<double>(bytes) / plan.duration;
    Run run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::vector<std::string> common = {
            "-i", source.native(), "-vf",
            fmt::format("scale={}:{}:flags=bicubic,fps={}", plan.width, plan.height, plan.fps), "-c:v", "libx264",
            "-preset", preset, "-g", std::to_string(gop_size(plan.fps)), "-b:v",
            std::to_string(static_cast<std::uint64_t>(rate)), "-threads", "6", "-passlogfile",
            (dir / "two-pass").native(), "-an"};
        std::vector<std::string> first = common;
        first.insert(first.end(), {"-pass", "1", "-f", "null", "-"});
        std::vector<std::string> second = common;
        second.insert(second.end(), {"-pass", "2", output.native()});
        const double began = cpu_seconds(RUSAGE_CHILDREN);
        if (!ffmpeg(first) || !ffmpeg(second)) return std::nullopt;
        run.cpu += cpu_seconds(RUSAGE_CHILDREN) - began;
        run.bytes = static_cast<double>(fs::file_size(output));
        if (run.bytes <= static_cast<double>(bytes)) break;
        rate *= 0.99 * static_cast<double>(bytes) / run.bytes;
    }
    const std::optional<Judged> judged = bench::judge(output, source, plan, dir, bench::Planes::All);
    if (!judged) return std::nullopt;
    run.ssim = judged->ssim;
    run.psnr = judged->psnr;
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
    bench::write_code_text(dir / "code.txt", 7, 400);
    bench::write_table_text(dir / "table.txt", 11, 200, 14);
    bench::write_chat_text(dir / "chat.txt", 60, 10);

    int status = 0;
    if (only == "trellis" || only == "cap") {
        const std::string name = argc > 5 ? argv[5] : "";
        const av::X264TwoPassSettings today = av::x264_two_pass_settings();
        std::vector<std::pair<std::string, std::optional<av::X264TwoPassSettings>>> settings = {
            {only == "cap" ? "today" : "trellis 1 (today)", std::nullopt}};
        if (only == "trellis") {
            for (const char* trellis : {"trellis=0", "trellis=2"}) {
                av::X264TwoPassSettings x264 = today;
                x264.final_params += (x264.final_params.empty() ? "" : ":") + std::string(trellis);
                settings.emplace_back(trellis, x264);
            }
        } else {
            for (const auto& [times, buffer] :
                 std::vector<std::pair<double, double>>{{4, 8}, {4, 12}, {8, 8}, {8, 12}, {0, 0}}) {
                av::X264TwoPassSettings x264 = today;
                x264.max_rate = times;
                x264.buffer_seconds = buffer;
                x264.burst_share = 0;  // that cap whatever the analysis found
                settings.emplace_back(times > 0 ? fmt::format("cap {}×, {} s", times, buffer) : "no rate cap", x264);
            }
        }
        std::printf("%-14s %-18s %-27s | %-9s %-6s %-5s %-7s %-5s | against the first row\n", "clip", "final pass",
                    "copy", "CPU", "SSIM", "PSNR", "size", "fill");
        for (const ClipClass& clip : clip_classes(dir)) {
            if (name.empty() ? clip.seconds <= 0 : !std::string_view(clip.name).starts_with(name)) continue;
            const bool broad = clip.seconds > 0;
            const fs::path source = dir / "source.mp4";
            if (!ffmpeg({"-f", "lavfi", "-i", clip.source_filter, "-t", fmt::format("{}", broad ? clip.seconds : seconds), "-c:v",
                         "libx264", "-crf", "8", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-threads", "4",
                         source.native()})) {
                return 1;
            }
            const Result<VideoInfo> info = probe_video(source);
            if (!info) return 1;
            Run first;
            for (const auto& [what, x264] : settings) {
                std::vector<Run> made_runs;
                Plan plan;
                for (int run = 0; run < runs; ++run) {
                    const ConvertRequest request =
                        request_for(source, *info, Destination::custom(broad ? clip.megabytes : tight));
                    const EncodeFn encode = [&](const fs::path& from, const fs::path& to, const Plan& planned,
                                                const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                                const ProgressFn& progress) {
                        return encode_video_with(from, to, planned, trim, cancel, progress, x264);
                    };
                    const std::optional<Run> made = copy_and_judge(request, source, dir, encode, plan);
                    if (!made) return 1;
                    made_runs.push_back(*made);
                }
                const Run ours = median_run(made_runs);
                if (!x264) first = ours;
                std::printf("%-14s %-18s %4d×%-4d %2.0f fps %5.2f Mb/s | %7.1f s %.4f %5.2f %7s %.3f | %+.2f dB "
                            "%+.4f, %.2f× the time\n",
                            clip.name, what.c_str(), plan.width, plan.height, plan.fps,
                            static_cast<double>(plan.video_bitrate) / 1e6, ours.cpu, ours.ssim, ours.psnr,
                            size_text(static_cast<std::int64_t>(ours.bytes)).c_str(), ours.fill,
                            ours.psnr - first.psnr, ours.ssim - first.ssim, ours.cpu / std::max(first.cpu, 1e-3));
                std::fflush(stdout);
            }
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return 0;
    }
    if (only == "bound" || only.starts_with("bound:")) {
        const std::optional<Destination> destination =
            only == "bound" ? Destination::discord(DiscordTier::Free) : parse_destination(only.substr(6));
        if (!destination) {
            std::printf("%s: no such destination\n", only.substr(6).c_str());
            return 1;
        }
        const std::string name = argc > 5 ? argv[5] : "camera";
        std::vector<double> lengths;
        for (int i = 6; i < argc; ++i) lengths.push_back(std::atof(argv[i]));
        if (lengths.empty()) lengths = {19, 20};
        std::printf("%-13s %-8s %-27s | %-9s %-6s %-5s %-7s %s\n", "clip", "length", "copy", "CPU per s", "SSIM",
                    "PSNR", "size", "fill");
        for (const ClipClass& clip : clip_classes(dir)) {
            if (!std::string_view(clip.name).starts_with(name)) continue;
            for (const double length : lengths) {
                const fs::path source = dir / "source.mp4";
                if (!ffmpeg({"-f", "lavfi", "-i", clip.source_filter, "-t", fmt::format("{}", length), "-c:v",
                             "libx264", "-crf", "8", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-threads", "4",
                             source.native()})) {
                    return 1;
                }
                const Result<VideoInfo> info = probe_video(source);
                if (!info) return 1;
                std::vector<Run> made_runs;
                Plan plan;
                for (int run = 0; run < runs; ++run) {
                    const ConvertRequest request = request_for(source, *info, *destination);
                    std::optional<Run> made = copy_and_judge(request, source, dir, encode_video, plan);
                    if (!made) return 1;
                    made->cpu /= length;
                    made_runs.push_back(*made);
                }
                const Run ours = median_run(made_runs);
                std::printf("%-13s %5.1f s  %4d×%-4d %2.0f fps %5.2f Mb/s | %7.2f s %.4f %5.2f %7s %.3f\n", clip.name,
                            length, plan.width, plan.height, plan.fps, static_cast<double>(plan.video_bitrate) / 1e6,
                            ours.cpu, ours.ssim, ours.psnr, size_text(static_cast<std::int64_t>(ours.bytes)).c_str(),
                            ours.fill);
                std::fflush(stdout);
            }
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        return 0;
    }
    std::printf("%-14s %-9s %-31s | %-44s | %-27s | %-27s | %s\n", "clip", "budget", "copy, key-frame distance",
                "ours: CPU  SSIM    PSNR  size   fill retries", "two-pass medium: CPU SSIM PSNR size",
                "two-pass slow: same", "behind medium, behind slow: dB SSIM; CPU ratio to each");
    const bool repeated = only == "broad-long" || only == "broad-long-low";
    for (const ClipClass& clip : clip_classes(dir)) {
        const bool broad = clip.seconds > 0;
        // "broad" runs the broad set alone, "broad-long" its screen content;
        // a name's start runs one clip.
        if (repeated ? !clip.screen : only == "broad" ? !broad : !std::string_view(clip.name).starts_with(only)) {
            continue;
        }
        const double length = broad ? clip.seconds : seconds;
        // Near-lossless sources, without sound, so that both sides spend
        // their bytes on the same pictures.
        const fs::path source = dir / "source.mp4";
        const fs::path drawn = repeated ? dir / "pattern.mp4" : source;
        auto near_lossless = [](std::vector<std::string> input, const std::string& until, const fs::path& output) {
            input.insert(input.end(), {"-t", until, "-c:v", "libx264", "-crf", "8", "-preset", "ultrafast",
                                       "-pix_fmt", "yuv420p", "-threads", "4", output.native()});
            return ffmpeg(input);
        };
        // "broad-long" repeats the clip's own length up to the command line's:
        // drawn on past it, most of these clips run out of new pages.
        if (!near_lossless({"-f", "lavfi", "-i", clip.source_filter}, fmt::format("{}", length), drawn) ||
            (repeated && !near_lossless({"-stream_loop", "-1", "-i", drawn.native()}, fmt::format("{}", seconds),
                                        source))) {
            std::printf("%s: the source couldn't be made\n", clip.name);
            status = 1;
            continue;
        }
        const Result<VideoInfo> info = probe_video(source);
        if (!info) return 1;
        const std::vector<Destination> budgets =
            broad ? std::vector<Destination>{Destination::custom(clip.megabytes)}
                  : std::vector<Destination>{Destination::discord(DiscordTier::Free), Destination::custom(tight)};
        for (const Destination& budget : budgets) {
            std::vector<Run> ours_runs;
            std::vector<Run> medium_runs;
            std::vector<Run> slow_runs;
            Plan plan;
            std::string failure;
            std::uint32_t retries = 0;
            bool whole_rate = false;
            for (int run = 0; run < runs && failure.empty(); ++run) {
                ConvertRequest request;
                request.source = source;
                request.info = *info;
                request.destination = budget;
                request.allow_low_quality = only == "broad-long-low";
                const fs::path copy = dir / "ours.mp4";
                std::error_code ignored;
                fs::remove(copy, ignored);
                const double began = cpu_seconds(RUSAGE_SELF);
                const Result<ConvertOutcome> made = convert(request, copy, new_cancel_flag(), nullptr);
                const double took = cpu_seconds(RUSAGE_SELF) - began;
                if (!made) {
                    failure = made.error();
                    break;
                }
                plan = made->plan;
                retries += made->copies_made - 1;
                if (made->limit && made->bytes > *made->limit) failure = "over the limit";
                const std::optional<Judged> judged = bench::judge(made->path, source, plan, dir, bench::Planes::All);
                const std::optional<Run> medium = two_pass(source, plan, "medium", made->bytes, dir);
                const std::optional<Run> slow = two_pass(source, plan, "slow", made->bytes, dir);
                if (!judged || !medium || !slow) {
                    failure = "ffmpeg failed";
                    break;
                }
                const double target = static_cast<double>(plan.target.value_or(0));
                const double estimate = static_cast<double>(plan.estimated_bytes);
                whole_rate = estimate >= 0.99 * target;
                ours_runs.push_back({took, judged->ssim, judged->psnr, static_cast<double>(made->bytes),
                                     static_cast<double>(made->bytes) / std::max(whole_rate ? target : estimate, 1.0)});
                medium_runs.push_back(*medium);
                slow_runs.push_back(*slow);
                fs::remove(made->path, ignored);
            }
            if (!failure.empty()) {
                std::printf("%-14s %-9s %s\n", clip.name, destination_key(budget).c_str(), failure.c_str());
                status = 1;
                continue;
            }
            const Run ours = median_run(ours_runs);
            const Run medium = median_run(medium_runs);
            const Run slow = median_run(slow_runs);
            auto anchor = [&](const Run& theirs) {
                return fmt::format("{:6.1f} s {:.4f} {:5.2f} {:>7}{}", theirs.cpu, theirs.ssim, theirs.psnr,
                                   size_text(static_cast<std::int64_t>(theirs.bytes)),
                                   theirs.bytes > ours.bytes ? '>' : ' ');
            };
            // "*": the picture is visibly limited (under 45 dB) and the copy
            // is more than 0.5 dB or 0.002 SSIM behind two-pass "slow".
            const bool limited = ours.psnr < 45.0;
            const bool behind = slow.psnr - ours.psnr > 0.5 || slow.ssim - ours.ssim > 0.002;
            std::printf("%-14s %-9s %4d×%-4d %2.0f fps %5.2f Mb/s %3d | %6.1f s %.4f %5.2f %7s %.3f%c %u | %s | %s | "
                        "%+.2f %+.4f, %+.2f %+.4f%s; %.2f %.2f\n",
                        clip.name, destination_key(budget).c_str(), plan.width, plan.height, plan.fps,
                        static_cast<double>(plan.video_bitrate) / 1e6, gop_size(plan.fps), ours.cpu, ours.ssim,
                        ours.psnr, size_text(static_cast<std::int64_t>(ours.bytes)).c_str(), ours.fill,
                        whole_rate ? 't' : 'e', retries, anchor(medium).c_str(), anchor(slow).c_str(),
                        medium.psnr - ours.psnr, medium.ssim - ours.ssim, slow.psnr - ours.psnr,
                        slow.ssim - ours.ssim, limited && behind ? " *" : "", ours.cpu / medium.cpu,
                        ours.cpu / slow.cpu);
            std::fflush(stdout);
        }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
