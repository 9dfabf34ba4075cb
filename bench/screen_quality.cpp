// Screen recordings as people send them, copied at a size limit through the
// program's own conversion, against two-pass x264 "medium" and "slow" made by
// the ffmpeg command line at no more than the copy's bytes (same picture
// size, frame rate and 2 s key frames), and the copy made again with one of
// x264's settings at a time moved toward two-pass "slow", to see what each
// costs and gives.
//
// Six kinds of recording are drawn with FFmpeg's own sources (drawtext,
// drawbox, drawgrid, mandelbrot, bars) into near-lossless clips at 1280 × 720
// and 30 fps: a code editor, a terminal, slides, a web page, a chat window and
// a spreadsheet. Each sits still for its first and last fifth, scrolls or
// changes pages in between, and has a pointer moving all the while.
//
// Beside them, two photo slideshows of their own length and size (12 s for
// 3 MB): two stills, each held 5.5 s, joined by a one-second random
// dissolve, where every picture of that second is new noise between two
// photographs; dense, grainy photographs, then softer ones. Then four soft
// photographs joined by three dissolves (24 s for 5 MB), a title held still
// for 4 s that cuts to a grainy camera pan (12 s for 3 MB), and the soft
// photographs with their dissolve in the middle at the command line's length
// and size ("dissolve in the middle", run only when named).
//
// Judged against the source brought to the copy's size: luma PSNR (from the
// mean squared error over the frames), the worst frame's luma PSNR and luma
// SSIM (the mean over the frames); for the slideshows also the dissolve's
// second alone; the bytes, the fill (bytes over the plan's target where the plan
// spends the whole rate, else over its estimate), the copies made again
// after coming out too big, and processor time (user and system time of all
// threads: ours in this process, the anchors' in the ffmpeg children).
//
//   tamsel_bench_screen [seconds] [megabytes] [table | ablation | trellis | before | dissolve | cap | burst |
//                       burst-alone] [clip]
//
// (default 30 s, 2 MB, "table", every clip; a clip given by the start of its
// name runs alone; the slideshows keep their own length and size.) "table"
// gives each clip's copy and both anchors;
// "ablation" adds the copy made with each setting moved toward "slow" on its
// own, with its dB and processor time against today's copy; "trellis" only
// the final pass's trellis 0, 1 and 2; "before" the copy with "medium"'s own
// reference pictures and sub-pixel refinement, as copies were made before;
// "dissolve" the anchors and the copy made with one rate-control setting at
// a time changed (what a sudden burst of new pictures may take); "cap" the copy under
// looser rate caps and without one, without the anchors; "burst" the anchors,
// the copy with a burst left under the cap of two passes, and the copy with
// each cap the final pass may take for a burst its analysis pass found;
// "burst-alone" only the copy and the copy with a burst left under the cap.
// A copy whose final pass went without a cap says "no cap".

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "command.h"
#include "destinations.h"
#include "media/av_helpers.h"
#include "media/capabilities.h"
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

struct Clip {
    const char* name;
    std::string filter;  // a lavfi graph that draws the pictures
    double seconds = 0;    // its own length; 0: the command line's
    double megabytes = 0;  // its own size; 0: the command line's
    // A stretch judged on its own as well, in seconds (none when empty).
    double from = 0;
    double to = 0;
    bool when_named = false;  // runs only when asked for by name
};

// A still picture held `seconds`: the first frame of a source, with grain
// frozen on it as a photograph has.
std::string still(const std::string& source, double seconds, int grain = 10) {
    return source + fmt::format(",trim=end_frame=1,noise=alls={}:allf=u,", grain) +
           fmt::format("tpad=stop_mode=clone:stop_duration={}", seconds);
}

// The six recordings, `seconds` long: still for the first and last fifth.
std::vector<Clip> clips(const fs::path& dir, double seconds) {
    const std::string code = "textfile=" + (dir / "code.txt").native();
    const std::string table = "textfile=" + (dir / "table.txt").native();
    const std::string chat = "textfile=" + (dir / "chat.txt").native();
    // How far the middle has gone, 0 to 1 (commas escaped for a filter's options).
    const std::string p = fmt::format("min(max((t-{:.2f})/{:.2f}\\,0)\\,1)", 0.2 * seconds, 0.6 * seconds);
    // A pointer that wanders all the while.
    auto pointer = [](int x, int y) {
        return fmt::format("drawbox=x={}+220*sin(t*0.9):y={}+140*sin(t*0.6+1):w=12:h=18:c=black:t=fill,"
                           "drawbox=x={}+220*sin(t*0.9)+2:y={}+140*sin(t*0.6+1)+2:w=8:h=12:c=white:t=fill",
                           x, y, x, y);
    };
    return {
        // A code editor: the file scrolled through smoothly.
        {"editor", "color=c=0x1e1e1e:s=1280x720:r=30,"
                   "drawtext=font=monospace:" + code + ":fontsize=14:fontcolor=0xd4d4d4:x=230:"
                   "y=40-" + p + "*7000:line_spacing=5,"
                   "drawbox=x=0:y=0:w=210:h=720:c=0x252526:t=fill,"
                   "drawtext=font=monospace:" + code + ":fontsize=11:fontcolor=0x9a9a9a:x=8:y=34:line_spacing=4,"
                   "drawbox=x=0:y=0:w=1280:h=26:c=0x3c3c3c:t=fill,"
                   "drawtext=font=sans:text='main.cpp - Editor':fontsize=14:fontcolor=white:x=10:y=5,"
                   "drawbox=x=0:y=700:w=1280:h=20:c=0x007acc:t=fill," +
                       pointer(800, 360)},
        // A terminal: a prompt, lines pouring out a row at a time, a prompt.
        {"terminal", "color=c=0x101010:s=1280x720:r=30,"
                     "drawtext=font=monospace:" + code + ":fontsize=15:fontcolor=0x33dd66:x=12:"
                     "y=690-19*floor(" + p + "*360):line_spacing=4,"
                     "drawbox=x=0:y=700:w=1280:h=20:c=0x101010:t=fill,"
                     "drawtext=font=monospace:text='user@host\\:~/src$ make':fontsize=15:fontcolor=white:x=12:y=702,"
                     "drawbox=x=250:y=703:w=9:h=15:c=white:t=fill:enable='lt(mod(t\\,1)\\,0.5)'," +
                         pointer(900, 300)},
        // Slides: a picture, a title and bullets, eight slides in the middle.
        {"slides", "mandelbrot=s=700x220:r=30:start_scale=0.6:end_scale=0.6:maxiter=128,scale=2800:720,"
                   "crop=560:720:'floor(8*" + p + ")*280':0[picture];"
                   "color=c=white:s=1280x720:r=30[page];"
                   "[page][picture]overlay=x=720:y=0,"
                   "drawbox=x=0:y=0:w=720:h=120:c=0x1f4e79:t=fill,"
                   "drawtext=font=sans:text='Quarter %{eif\\:floor(8*" + p + ")+1\\:d} results':fontsize=42:"
                   "fontcolor=white:x=40:y=36,"
                   "drawtext=font=sans:" + chat + ":fontsize=22:fontcolor=0x303030:x=40:"
                   "y=160-floor(8*" + p + ")*300:line_spacing=10," +
                       pointer(500, 400) + "[out0]"},
        // A web page: text and pictures, scrolled down smoothly.
        {"web page", "color=c=white:s=1280x3000:r=30[page];"
                     "mandelbrot=s=560x315:r=30:start_scale=0.8:end_scale=0.8:maxiter=256[photo];"
                     "smptehdbars=s=560x315:r=30[chart];"
                     "[page][photo]overlay=x=660:y=500[with_photo];[with_photo][chart]overlay=x=660:y=1700,"
                     "drawbox=x=0:y=0:w=1280:h=80:c=0x24292e:t=fill,"
                     "drawtext=font=sans:" + chat + ":fontsize=20:fontcolor=0x24292e:x=80:y=130:line_spacing=10,"
                     "drawtext=font=serif:" + code + ":fontsize=16:fontcolor=0x444444:x=80:y=1300:line_spacing=8,"
                     "crop=1280:720:0:'" + p + "*2280'," +
                         pointer(900, 360) + "[out0]"},
        // A chat window: messages arriving, the conversation pushed up.
        {"chat", "color=c=0xf0f2f5:s=1280x720:r=30,"
                 "drawbox=x=0:y=0:w=320:h=720:c=0x2f3136:t=fill,"
                 "drawtext=font=sans:" + chat + ":fontsize=14:fontcolor=0xb9bbbe:x=50:y=20:line_spacing=16,"
                 "drawtext=font=sans:" + chat + ":fontsize=18:fontcolor=0x101010:box=1:boxcolor=0xdcf8c6:"
                 "boxborderw=8:x=360:y=640-40*floor(" + p + "*60):line_spacing=8,"
                 "drawbox=x=320:y=660:w=960:h=60:c=white:t=fill,"
                 "drawbox=x=350+14*mod(floor(t*3)\\,3):y=684:w=8:h=8:c=0x808080:t=fill," +
                     pointer(800, 300)},
        // A spreadsheet: a grid of figures gone down row by row, a selection moving.
        {"spreadsheet", "color=c=white:s=1280x720:r=30,"
                        "drawtext=font=monospace:" + table + ":fontsize=13:fontcolor=0x202020:x=14:"
                        "y=54-20*floor(" + p + "*260):line_spacing=5,"
                        "drawgrid=w=110:h=20:t=1:c=0xc8c8c8,"
                        "drawbox=x=0:y=0:w=1280:h=46:c=0x217346:t=fill,"
                        "drawtext=font=sans:text='Budget.xlsx':fontsize=20:fontcolor=white:x=16:y=12,"
                        "drawbox=x=110*mod(floor(t*2)\\,11):y=60+20*mod(floor(t*1.3)\\,30):w=110:h=20:"
                        "c=0x217346:t=3," +
                            pointer(700, 400)},
        // A photo slideshow: two photographs, each held 5.5 s, joined by a
        // one-second random dissolve.
        {"slideshow",
         still("mandelbrot=s=1280x720:r=30:start_x=-0.7436438870:start_y=0.1318259042:start_scale=0.0004:"
               "end_scale=0.0004:maxiter=600",
               7) +
             "[a];" +
             still("mandelbrot=s=1280x720:r=30:start_x=-1.2535:start_y=0.3845:start_scale=0.002:end_scale=0.002:"
                   "maxiter=400,hue=h=140:s=0.8",
                   7) +
             "[b];[a][b]xfade=transition=dissolve:duration=1:offset=5.5,format=yuv420p[out0]",
         12, 3, 5.5, 6.5},
        // The same with softer photographs: broad smooth areas, finer grain.
        {"slideshow, soft",
         still("mandelbrot=s=1280x720:r=30:start_x=-0.6:start_y=0:start_scale=2.5:end_scale=2.5:maxiter=64", 7, 3) +
             "[a];" +
             still("mandelbrot=s=1280x720:r=30:start_x=-0.75:start_y=0.1:start_scale=0.3:end_scale=0.3:"
                   "maxiter=100,hue=h=200:s=0.7",
                   7, 3) +
             "[b];[a][b]xfade=transition=dissolve:duration=1:offset=5.5,format=yuv420p[out0]",
         12, 3, 5.5, 6.5},
        // The soft photographs at the command line's length and size, the
        // dissolve in the middle: how a copy goes from a burst the cap holds
        // to one it would starve as the still stretches grow.
        {"dissolve in the middle",
         still("mandelbrot=s=1280x720:r=30:start_x=-0.6:start_y=0:start_scale=2.5:end_scale=2.5:maxiter=64",
               seconds / 2 + 1, 3) +
             "[a];" +
             still("mandelbrot=s=1280x720:r=30:start_x=-0.75:start_y=0.1:start_scale=0.3:end_scale=0.3:"
                   "maxiter=100,hue=h=200:s=0.7",
                   seconds / 2 + 1, 3) +
             fmt::format("[b];[a][b]xfade=transition=dissolve:duration=1:offset={},format=yuv420p[out0]",
                         seconds / 2 - 0.5),
         0, 0, seconds / 2 - 0.5, seconds / 2 + 0.5, true},
        // Four soft photographs, each joined to the next by a random dissolve.
        {"slideshow of four",
         still("mandelbrot=s=1280x720:r=30:start_x=-0.6:start_y=0:start_scale=2.5:end_scale=2.5:maxiter=64", 7, 3) +
             "[a];" +
             still("mandelbrot=s=1280x720:r=30:start_x=-0.75:start_y=0.1:start_scale=0.3:end_scale=0.3:"
                   "maxiter=100,hue=h=200:s=0.7",
                   7, 3) +
             "[b];" +
             still("mandelbrot=s=1280x720:r=30:start_x=-1.25:start_y=0.02:start_scale=0.1:end_scale=0.1:"
                   "maxiter=120,hue=h=90:s=0.6",
                   7, 4) +
             "[c];" +
             still("mandelbrot=s=1280x720:r=30:start_x=0.28:start_y=0.01:start_scale=0.05:end_scale=0.05:"
                   "maxiter=160,hue=h=300:s=0.5",
                   7, 3) +
             "[d];[a][b]xfade=transition=dissolve:duration=1:offset=5.5[ab];"
             "[ab][c]xfade=transition=dissolve:duration=1:offset=11.5[abc];"
             "[abc][d]xfade=transition=dissolve:duration=1:offset=17.5,format=yuv420p[out0]",
         24, 5, 5.5, 6.5},
        // A title held still, then a grainy camera pan from its first picture.
        {"title, then a pan",
         "color=c=0x203040:s=1280x720:r=30:d=4,drawtext=font=sans:text='Summer 2026':fontsize=72:"
         "fontcolor=white:x=(w-tw)/2:y=(h-th)/2,format=yuv420p[title];"
         "mandelbrot=s=1280x720:r=30:start_x=-0.7436438870:start_y=0.1318259042:start_scale=0.01:"
         "end_scale=0.0002:maxiter=300,noise=alls=8:allf=t,format=yuv420p,trim=duration=8[pan];"
         "[title][pan]concat=n=2:v=1[out0]",
         12, 3, 4, 5},
    };
}

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Row {
    double cpu = 0;
    double psnr = 0;
    double ssim = 0;
    double worst = 0;   // the worst frame's PSNR
    double window = 0;  // PSNR over the clip's stretch judged alone (0: none)
    double bytes = 0;
    double fill = 0;
    std::uint32_t retries = 0;
    bool over = false;  // over the limit
    bool uncapped = false;  // our final pass went without a rate cap
    Plan plan;
};

// The worst frame and the clip's stretch from a judgement.
void take_frames(const Judged& judged, const Clip& clip, double fps, Row& row) {
    row.worst = judged.worst_psnr;
    if (clip.to > clip.from) {
        row.window = bench::psnr_of(judged.frame_mse, static_cast<size_t>(std::lround(clip.from * fps)),
                                    static_cast<size_t>(std::lround(clip.to * fps)));
    }
}

// Our copy through the program's conversion, with these settings for x264's
// two passes (none: the copy's own).

std::optional<Row> ours(const Clip& clip, const fs::path& source, const VideoInfo& info, double megabytes,
                        const std::optional<av::X264TwoPassSettings>& x264, const fs::path& dir) {
    ConvertRequest request;
    request.source = source;
    request.info = info;
    request.destination = Destination::custom(megabytes);
    const fs::path copy = dir / "ours.mp4";
    std::error_code ignored;
    fs::remove(copy, ignored);
    const EncodeFn encode = [&](const fs::path& from, const fs::path& to, const Plan& plan,
                                const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                const ProgressFn& progress) {
        return encode_video_with(from, to, plan, trim, cancel, progress, x264);
    };
    const double began = cpu_seconds(RUSAGE_SELF);
    const Result<ConvertOutcome> made = convert_with(request, copy, new_cancel_flag(), nullptr, encode);
    const double took = cpu_seconds(RUSAGE_SELF) - began;
    if (!made) {
        std::printf("  the copy failed: %s\n", made.error().c_str());
        return std::nullopt;
    }
    const std::optional<Judged> judged = bench::judge(made->path, source, made->plan, dir, bench::Planes::Luma);
    if (!judged) return std::nullopt;
    Row row;
    row.cpu = took;
    row.psnr = judged->psnr;
    row.ssim = judged->ssim;
    take_frames(*judged, clip, made->plan.fps, row);
    row.bytes = static_cast<double>(made->bytes);
    const double target = static_cast<double>(made->plan.target.value_or(0));
    const double estimate = static_cast<double>(made->plan.estimated_bytes);
    row.fill = row.bytes / std::max(estimate >= 0.99 * target ? target : estimate, 1.0);
    row.retries = made->copies_made - 1;
    row.over = made->limit && made->bytes > *made->limit;
    row.uncapped = !made->video_passes.empty() && made->video_passes.back().max_rate == 0;
    row.plan = made->plan;
    fs::remove(made->path, ignored);
    return row;
}

// Two-pass x264 at a preset by the command line, at our copy's picture size,
// frame rate and key-frame distance, with as many threads as ours, at no more
// than our copy's bytes (made again lower when it comes out bigger, twice at
// most).
std::optional<Row> two_pass(const Clip& clip, const fs::path& source, const Plan& plan, const char* preset,
                            double bytes, const fs::path& dir) {
    const fs::path output = dir / "two-pass.mp4";
    double rate = 8.0 * bytes / plan.duration;
    Row row;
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
        row.cpu += cpu_seconds(RUSAGE_CHILDREN) - began;
        row.bytes = static_cast<double>(fs::file_size(output));
        if (row.bytes <= bytes) break;
        rate *= 0.99 * bytes / row.bytes;
    }
    const std::optional<Judged> judged = bench::judge(output, source, plan, dir, bench::Planes::Luma);
    if (!judged) return std::nullopt;
    row.psnr = judged->psnr;
    row.ssim = judged->ssim;
    take_frames(*judged, clip, plan.fps, row);
    return row;
}

struct Variant {
    std::string name;
    av::X264TwoPassSettings x264;
};

// One setting at a time moved from the copy's own toward two-pass "slow" as
// the command line makes it, then all of them.
std::vector<Variant> variants(const std::string& mode) {
    const av::X264TwoPassSettings today = av::x264_two_pass_settings();
    auto with = [&](const std::string& name, auto change) {
        av::X264TwoPassSettings x264 = today;
        change(x264);
        return Variant{name, x264};
    };
    auto param = [&](const std::string& value) {
        return with(value, [&](av::X264TwoPassSettings& x264) {
            x264.final_params += (x264.final_params.empty() ? "" : ":") + value;
        });
    };
    if (mode == "trellis") return {param("trellis=0"), param("trellis=2")};
    if (mode == "cap") {
        std::vector<Variant> caps;
        for (const auto& [times, seconds] : std::vector<std::pair<double, double>>{{4, 8}, {4, 12}, {8, 8}, {8, 12}}) {
            caps.push_back(with(fmt::format("cap {}×, {} s buffer", times, seconds), [&](auto& x264) {
                x264.max_rate = times;
                x264.buffer_seconds = seconds;
                x264.burst_share = 0;
            }));
        }
        caps.push_back(with("no rate cap", [](auto& x264) {
            x264.max_rate = 0;
            x264.burst_share = 0;
        }));
        return caps;
    }
    if (mode == "burst-alone") return {with("bursts under the cap", [](auto& x264) { x264.burst_share = 0; })};
    if (mode == "burst") {
        std::vector<Variant> caps = {with("bursts under the cap", [](auto& x264) { x264.burst_share = 0; })};
        for (const auto& [times, seconds] : std::vector<std::pair<double, double>>{{4, 8}, {8, 12}, {16, 24}, {0, 0}}) {
            const std::string name = times > 0 ? fmt::format("bursts: cap {}×, {} s", times, seconds) : "bursts: no cap";
            caps.push_back(with(name, [&](auto& x264) {
                x264.burst_share = 0.01;
                x264.burst_max_rate = times;
                x264.burst_buffer_seconds = seconds;
            }));
        }
        return caps;
    }
    if (mode == "dissolve") {
        auto both = [&](const std::string& value) {
            return with(value + " (both passes)", [&](av::X264TwoPassSettings& x264) {
                x264.analysis_params += (x264.analysis_params.empty() ? "" : ":") + value;
                x264.final_params += (x264.final_params.empty() ? "" : ":") + value;
            });
        };
        return {
            with("no rate cap", [](auto& x264) { x264.max_rate = 0; }),
            with("cap 4×, 4 s buffer", [](auto& x264) { x264.max_rate = 4; }),
            with("cap 2×, 8 s buffer", [](auto& x264) { x264.buffer_seconds = 8; }),
            with("cap 4×, 8 s buffer", [](auto& x264) {
                x264.max_rate = 4;
                x264.buffer_seconds = 8;
            }),
            with("x264's ratetol", [](auto& x264) { x264.tolerance_by_length = false; }),
            param("qcomp=0.5"),
            param("qcomp=0.7"),
            param("qcomp=0.8"),
            param("cplxblur=5"),
            param("aq-mode=2"),
            param("aq-strength=0.6"),
            param("aq-strength=1.4"),
            both("mbtree=0"),
            with("psy-rd on", [](auto& x264) { x264.psy_rd = true; }),
            with("x264's fast 1st pass", [](auto& x264) { x264.analysis_params.clear(); }),
        };
    }
    if (mode == "before") {
        return {with("before: medium's ref, subme", [](auto& x264) { x264.final_params.clear(); })};
    }
    return {
        with("no rate cap", [](auto& x264) { x264.max_rate = 0; }),
        with("psy-rd on", [](auto& x264) { x264.psy_rd = true; }),
        with("x264's ratetol", [](auto& x264) { x264.tolerance_by_length = false; }),
        with("x264's fast 1st pass", [](auto& x264) { x264.analysis_params.clear(); }),
        param("ref=5"),
        param("subme=8"),
        param("trellis=2"),
        param("trellis=0"),
        param("b-adapt=2"),
        param("rc-lookahead=50"),
        param("me=umh"),
        param("aq-mode=0"),
        with("preset slow", [](auto& x264) { x264.final_preset = "slow"; }),
        with("slow as the cmd line", [](auto& x264) {
            x264.final_preset = "slow";
            x264.analysis_params.clear();
            x264.psy_rd = true;
            x264.tolerance_by_length = false;
            x264.max_rate = 0;
        }),
    };
}

void print_row(const char* clip, const std::string& what, const Row& row, const Row* today) {
    std::printf("%-11s %-24s %4d×%-4d %4.0f kb/s | %6.1f s %6.2f %.4f worst %5.2f", clip, what.c_str(),
                row.plan.width, row.plan.height, static_cast<double>(row.plan.video_bitrate) / 1e3, row.cpu,
                row.psnr, row.ssim, row.worst);
    if (row.window > 0) std::printf(" stretch %5.2f", row.window);
    std::printf(" %9.0f %.3f %u%s%s", row.bytes, row.fill, row.retries, row.over ? " OVER" : "",
                row.uncapped ? " no cap" : "");
    if (today != nullptr) {
        std::printf(" | %+6.2f dB %+.4f CPU %.2f×", row.psnr - today->psnr, row.ssim - today->ssim,
                    row.cpu / std::max(today->cpu, 1e-3));
        if (row.window > 0) std::printf(" stretch %+6.2f dB", row.window - today->window);
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const double megabytes = argc > 2 ? std::atof(argv[2]) : 2.0;
    const std::string mode = argc > 3 ? argv[3] : "table";
    const std::string only = argc > 4 ? argv[4] : "";
    set_up_ffmpeg_log();
    (void)system_capabilities();  // found once, before the first copy's processor time is taken
    const fs::path dir = fs::temp_directory_path() / ("tamsel-bench-screen-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    bench::write_code_text(dir / "code.txt", 5, 500);
    bench::write_table_text(dir / "table.txt", 13, 300, 10);
    bench::write_chat_text(dir / "chat.txt", 120, 12);

    std::printf("%.0f s at %.1f MB; ours and the anchors: CPU, luma PSNR, luma SSIM, the worst frame's PSNR, "
                "the stretch judged alone, bytes, fill, retries; against today's copy\n",
                seconds, megabytes);
    int status = 0;
    for (const Clip& clip : clips(dir, seconds)) {
        if (!std::string_view(clip.name).starts_with(only) || (clip.when_named && only.empty())) continue;
        const double length = clip.seconds > 0 ? clip.seconds : seconds;
        const double size = clip.megabytes > 0 ? clip.megabytes : megabytes;
        const fs::path source = dir / "source.mp4";
        if (!ffmpeg({"-f", "lavfi", "-i", clip.filter, "-t", fmt::format("{}", length), "-c:v", "libx264", "-crf",
                     "8", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-threads", "4", source.native()})) {
            std::printf("%s: the source couldn't be made\n", clip.name);
            status = 1;
            continue;
        }
        const Result<VideoInfo> info = probe_video(source);
        if (!info) return 1;
        const std::optional<Row> today = ours(clip, source, *info, size, std::nullopt, dir);
        if (!today) {
            status = 1;
            continue;
        }
        print_row(clip.name, "copy (today)", *today, nullptr);
        if (mode != "trellis" && mode != "before" && mode != "cap" && mode != "burst-alone") {
            for (const char* preset : {"medium", "slow"}) {
                const std::optional<Row> anchor = two_pass(clip, source, today->plan, preset, today->bytes, dir);
                if (!anchor) {
                    status = 1;
                    continue;
                }
                Row shown = *anchor;
                shown.plan = today->plan;
                shown.fill = anchor->bytes / today->bytes;  // of our copy's bytes
                print_row(clip.name, fmt::format("two-pass {}", preset), shown, &*today);
            }
        }
        if (mode == "table") continue;
        for (const Variant& variant : variants(mode)) {
            const std::optional<Row> row = ours(clip, source, *info, size, variant.x264, dir);
            if (!row) {
                status = 1;
                continue;
            }
            print_row(clip.name, variant.name, *row, &*today);
        }
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return status;
}
