// The video encoders: which one the settings and the device call for and how
// it is opened (x264, x265, VA-API, NVENC), with the speed setting and the
// rule of two passes, the reasons for both beside them; the pictures
// brought into the format an encoder takes, and the test encode that shows
// an encoder works.

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/av/av.h"
#include "media/av/encoder_setup.h"
#include "media/av/ffmpeg_handles.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace tamsel::av {
namespace {


// Divides evenly into the common frame rates, 30000/1001 and its kin included.
constexpr AVRational kVideoTimeBase{1, 90'000};

// One pass is left for copies whose number of pictures isn't known (test
// clips; every copy the program makes knows it): x264 "veryfast", x265
// "superfast", the fastest settings that keep the picture.
//
// x265 ("Smaller" with HEVC) makes every copy of a known length at "faster",
// in both passes. It once stepped down to "superfast" beyond 150 million
// pixels × frames per core (19 s of 1080p at 30 fps on eight cores), and
// there a second more of video got a worse picture: the same camera-like
// 1080p at 19 s 29.17 dB PSNR, at 20 s 28.80, for 0.82 of the processor time
// per second of video. Two passes of 4 to 6 s at the same size, "faster"
// against "superfast": camera-like 1080p at 2 Mbit/s 32.93 against 32.44 dB
// (0.83 of the time), a sports pan at 720p 39.48 against 39.04 (0.86), a
// page scrolling at 360p 30.96 against 30.36 (0.92). "veryfast" between them
// took as long as "faster" and was 0.42 dB behind on the scrolling page.
// Every step down is more than 0.25 dB worse, so there is no step, as for
// x264 (below): a long HEVC copy takes 1.1 to 1.2 times as long as it did,
// and gets the picture a short one gets. Figures in docs/benchmarks.md.
//
// One pass at x264 "veryfast" loses most on screen recordings, text and flat
// graphics (at the same rate cap and size, a screen recording at 720p and
// 1.8 Mbit/s: "veryfast" 42.1 dB, "faster" 46.1); it stays only where the
// length isn't known.
//
// Left as x264 sets them, though tried: adaptive quantisation off gave flat
// content 1.1 to 1.5 dB more PSNR but camera video 0.002 less SSIM; "tune
// animation" gave the screen recording 0.9 dB and camera video 0.0008 less
// SSIM; "tune stillimage" lost 1.2 dB on the screen recording. The rate
// control of one pass keeps the look-ahead of "veryfast" (below), which
// takes 2.6 dB of the screen recording's gain back; what stays is 0.9 dB
// there and 0.002 SSIM on camera-like video.
constexpr int kRateLookahead = 10;  // frames, as "veryfast" has it

// x264 goes over the pictures twice whenever the number of pictures is known
// (every copy; only test clips are written without it): a fast analysis pass
// (x264's own fast first pass with a wider motion search, which writes the
// analysis file), then the final pass at "medium", which reads it. One pass
// under a rate cap cannot see what comes later, so a screen recording that
// sits still and then scrolls spent its bytes early and badly: 4 to 7 dB PSNR
// behind two-pass "medium" at the same size, with 0.66 to 0.81 of the estimate
// spent. Both passes at "medium" come out level with it (3 s clips of the
// bench, median of three: screen 0.5 dB ahead, camera-like, noise and the 60
// fps phone clip within 0.2 dB and 0.001 SSIM). Two passes at "faster" stayed
// 0.7 to 1.5 dB behind on the screen recording. The final pass keeps the
// preset's own look-ahead (40 pictures): at 10, as one pass has it, the screen
// recording fell 1.1 to 1.7 dB behind again; the analysis file already tells
// the rate control what is to come, so the starved copies that made one pass
// keep 10 do not occur. The final pass leaves out x264's psycho-visual
// rate-distortion, which "medium" turns on and "faster" (whose sub-pixel
// search is too coarse for it) never ran: it spends bits on keeping grain,
// which SSIM counts against it. With it, noise lost 0.002 to 0.003 SSIM
// against one pass at "faster" (at 720p and 2.44 Mbit/s, 3 s: 0.8167 against
// 0.8193); without it, 0.8202, in fewer bytes.
//
// The same settings hold for any amount of work, so that a longer video
// never gets a worse copy or, per second of video, a cheaper one. Two
// passes once stopped at 150 million pixels × frames per core (19 s of
// 1080p30 on eight cores) for one pass at "veryfast": from 19 s to 20 s the
// same camera-like video lost 0.46 dB and a code editor's recording 12.7 dB,
// while the shorter one took 2 to 2.5 times the processor time. No smaller
// step keeps both within bounds (at most 0.25 dB worse, at least 0.8 of the
// time for more work): the analysis pass costs the same whatever the final
// preset (0.4 of both passes at "medium"), so lighter final passes save
// little and lose much. Camera-like 1080p at 3.9 Mbit/s, 4 s, processor
// seconds per second of video, loaded machine (bench numbers in
// docs/benchmarks.md):
//
//   two passes, final "medium"    13.2   34.66 dB   SSIM 0.9558
//   two passes, final "fast"      12.2   34.33 dB   0.9537   (0.92 the time, -0.33 dB)
//   two passes, final "faster"    11.1   33.94 dB   0.9503   (0.84, -0.72 dB)
//   two passes, final "veryfast"   9.2   33.57 dB   0.9473   (0.69, -1.09 dB)
//   one pass "veryfast"            5.7   33.40 dB   0.9459   (0.43, -1.26 dB)
//
// Each step down is more than 0.25 dB worse, so every copy is made at
// "medium" in two passes; a long video waits about twice as long as it did in
// one pass, and gets the picture a short one gets.
//
constexpr const char* kTwoPassPreset = "medium";

// The rate cap of two passes: a maximum rate of twice the planned rate and a
// buffer of four seconds at the planned rate, starting half full. The
// one-pass cap (maximum rate equal to the planned rate, a two-second buffer)
// binds on screen content that sits still and then changes a page at once:
// the analysis asks for the burst, the cap refuses it, and the bytes the still
// part can't use go unspent. The overall size rests on the two passes' rate
// control, which keeps it; the cap still bounds a short copy's peaks, and
// the size check with its one retry stays the guard. Chosen on the bench's
// broad set (six kinds of screen content, six camera-like, 1 MB each; figures
// in docs/benchmarks.md): against the one-pass cap, screen content that
// changes a page at once gained 1.1 to 4.0 dB and spent 0.86 to 0.99 of its
// target where it spent 0.72 to 0.83; camera-like content stayed level or
// gained up to 0.3 dB (1.5 dB on 19 s of 1080p); a terminal pouring out lines
// lost 0.85 dB and stays ahead of two-pass "slow". Stills that change at once
// overshoot under it (up to 1.07 of the target in the fill test, one retry in
// thirty copies), which the size check catches; where no smaller plan looks
// okay the copy is made again at its plan under the one-pass cap, which held
// such copies to 0.72 to 0.98 of their target.
constexpr double kTwoPassMaxRate = 2.0;        // times the planned rate
constexpr double kTwoPassBufferSeconds = 4.0;  // at the planned rate
// The analysis pass's wider motion search (the reasons stand where the
// analysis pass is opened).
constexpr const char* kAnalysisPassParams = "me=hex:subme=5";
// The final pass takes two of "slow"'s choices over "medium"'s: five
// reference pictures instead of three, and sub-pixel refinement 8 (with
// rate-distortion on B pictures too) instead of 7. One setting at a time moved
// from the copy's own toward two-pass "slow", on six screen recordings of 20 s
// at 640 × 360 for 1.3 MB, each of the two gained on every one (ref=5 0.04 to
// 0.22 dB, subme=8 0.07 to 0.89); together 0.13 to 1.12 dB, for 1.02 to 1.2
// times the processor time (still about half of two-pass "medium"'s), and
// on the camera-like clips of the broad set level or up to 0.14 dB better for
// about 1.1 times. Psy-rd, no rate cap and trellis 0 lost; trellis 2, x264's
// own fast first pass in the analysis pass, b-adapt 2, a longer look-ahead and
// other adaptive quantisation were mixed or level. The uneven multi-hexagon
// search ("me=umh") gave screen content 1 to 2.6 dB more but left a copy far
// from limited at 0.84 of its target and cost 1.2 to 1.3 times the time: not
// taken yet. Figures in docs/benchmarks.md.
constexpr const char* kFinalPassParams = "ref=5:subme=8";
// The analysis pass reads and decodes every picture as the final pass does
// and encodes them with lighter settings: it took 0.35 to 0.65 of the time
// of both (median 0.46) on clips of 3 to 20 s.
constexpr double kAnalysisShare = 0.45;

// How far x264's final pass may stray from the analysis's plan before it
// pulls back. x264's own tolerance (1) lets it stray by two seconds at the
// planned rate: a small part of a long copy, but a third of a 6 s one. A
// terminal that sits still and then pours out lines costs less in the final
// pass than the analysis judged, and by the time the pull came it had left
// 0.16 of its target unspent; stillness can't take those bytes. Tolerating a
// thirtieth of the whole copy's bytes, and never less than a fifth of a
// second's, it spends 0.97 of its target, for 0.1 dB less. On the bench's
// broad set at 1 MB (4 and 6 s) every copy spends 0.95 to 1.00 of its target
// where the plan spends the whole rate (0.92 to 1.02 before); camera-like
// clips came out 0.03 to 0.23 dB lower, screen content far from limited (50
// to 67 dB) up to 1.1 dB lower, and every visibly limited copy stays level
// with or ahead of two-pass "slow". On 20 s of screen content it kept three
// of six copies from coming out over their limit and being made again; the
// code editor came out 1.7 dB better for half the time. From a minute on,
// x264's own tolerance stands. Figures in docs/benchmarks.md.
double final_pass_rate_tolerance(const VideoStreamSettings& settings) {
    const auto [num, den] = settings.frame_rate;
    if (settings.frames == 0 || num == 0 || den == 0) return 1.0;
    const double seconds = static_cast<double>(settings.frames) * den / num;
    return std::clamp(seconds / 60.0, 0.1, 1.0);
}

// x264 encodes a picture per thread, and under a rate cap its rate control
// has to guess what the pictures still in flight will cost: with many of
// them it holds back. On eight cores (twelve threads by its own count) short
// clips got 88 % of their budget, with six threads 96 %; six threads cost a
// tenth of the speed there, and nothing on four cores or fewer.
int x264_threads() {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    return static_cast<int>(std::clamp(cores * 3 / 2, 1u, 6u));
}

const char* encoder_ffmpeg_name(bool hevc, const GpuDevice* device) {
    if (device == nullptr) return hevc ? "libx265" : "libx264";
    if (device->kind() == GpuKind::VaApi) return hevc ? "hevc_vaapi" : "h264_vaapi";
    return hevc ? "hevc_nvenc" : "h264_nvenc";
}

std::string display_name_of(std::string_view ffmpeg_name) {
    for (const EncoderCandidate& candidate : encoder_candidates()) {
        if (candidate.ffmpeg_name == ffmpeg_name) return candidate.display_name;
    }
    return std::string(ffmpeg_name);
}

}  // namespace

const char* encoder_preset(bool hevc, std::uint32_t width, std::uint32_t height, std::uint64_t frames,
                           unsigned cores) {
    // The same for any amount of work (the reasons stand beside kRateLookahead).
    (void)width;
    (void)height;
    (void)cores;
    if (frames == 0) return hevc ? "superfast" : "veryfast";
    return "faster";
}

bool two_pass_work(std::uint32_t width, std::uint32_t height, std::uint64_t frames, unsigned cores) {
    // The same for any amount of work (the reasons stand beside kTwoPassPreset).
    (void)width;
    (void)height;
    (void)cores;
    return frames > 0;
}

double analysis_share(bool hevc) {
    // x265's first pass is as slow as its final pass: 0.50 to 0.55 of the
    // time of both on 3 to 4 s clips at 360p and 720p.
    return hevc ? 0.52 : kAnalysisShare;
}

std::vector<std::filesystem::path> analysis_files(const std::filesystem::path& analysis, bool hevc) {
    const std::string name = analysis.native();
    // x265 names its blocks' weights as x264 does, with a word of its own.
    const std::string weights = name + (hevc ? ".cutree" : ".mbtree");
    return {analysis, name + ".temp", weights, weights + ".temp"};
}

namespace {

// The encoder's own options as they stand, those left at their defaults left
// out, each once under its first name (an old name for the same setting is
// passed over); the command line sets them by the same names.
std::vector<std::pair<std::string, std::string>> options_set(void* options) {
    std::vector<std::pair<std::string, std::string>> set;
    if (options == nullptr) return set;
    std::vector<int> offsets;
    for (const AVOption* option = nullptr; (option = av_opt_next(options, option)) != nullptr;) {
        if (option->type == AV_OPT_TYPE_CONST) continue;
        if (std::find(offsets.begin(), offsets.end(), option->offset) != offsets.end()) continue;
        offsets.push_back(option->offset);
        if (av_opt_is_set_to_default(options, option) > 0) continue;
        std::uint8_t* value = nullptr;
        if (av_opt_get(options, option->name, 0, &value) < 0 || value == nullptr) continue;
        set.emplace_back(option->name, reinterpret_cast<const char*>(value));
        av_free(value);
    }
    return set;
}

EncoderRun run_of(const AVCodecContext* c, std::string_view encoder, EncoderPass pass) {
    EncoderRun run;
    run.encoder = std::string(encoder);
    run.pass = pass;
    run.pass_in_flags = (c->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != 0;
    run.bit_rate = c->bit_rate;
    run.max_rate = c->rc_max_rate;
    run.buffer_size = c->rc_buffer_size;
    run.initial_occupancy = c->rc_initial_buffer_occupancy;
    run.gop = c->gop_size;
    run.threads = c->thread_count;
    run.options = options_set(c->priv_data);
    return run;
}

}  // namespace

// [SECTION] Opening encoders

X264TwoPassSettings x264_two_pass_settings() {
    X264TwoPassSettings x264;
    x264.final_preset = kTwoPassPreset;
    x264.analysis_params = kAnalysisPassParams;
    x264.final_params = kFinalPassParams;
    x264.psy_rd = false;
    x264.tolerance_by_length = true;
    x264.max_rate = kTwoPassMaxRate;
    x264.buffer_seconds = kTwoPassBufferSeconds;
    return x264;
}

Result<VideoEncoder, Error> open_video_encoder(const VideoStreamSettings& settings, const GpuDevice* device,
                                               bool global_header) {
    if (settings.frame_rate.first == 0 || settings.frame_rate.second == 0) {
        return Error{AVERROR(EINVAL), "a frame rate of 0 can’t be written"};
    }
    const char* name = encoder_ffmpeg_name(settings.hevc, device);
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) return Error{AVERROR_ENCODER_NOT_FOUND, fmt::format("{} is not available", name)};

    VideoEncoder encoder;
    encoder.display_name = display_name_of(name);
    encoder.context.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = encoder.context.get();
    if (c == nullptr) return ffmpeg_error(AVERROR(ENOMEM));

    const bool ten_bit = settings.hevc && settings.ten_bit;
    c->width = static_cast<int>(settings.width);
    c->height = static_cast<int>(settings.height);
    c->framerate = AVRational{static_cast<int>(settings.frame_rate.first), static_cast<int>(settings.frame_rate.second)};
    // Each picture keeps the time it had in the source; frames of a phone's
    // uneven recording fall between the ticks of 1 / fps, and rounding them
    // there pushes every later frame back.
    c->time_base = kVideoTimeBase;
    c->sample_aspect_ratio = AVRational{1, 1};
    c->gop_size = static_cast<int>(std::min<std::uint32_t>(settings.gop, INT32_MAX));
    // Held to the bit rate: a plain average overshoots on hard pictures by
    // more than the planner's margin; a maximum rate equal to it, with a
    // buffer of one second at that rate, does not.
    c->bit_rate = settings.bit_rate;
    c->rc_max_rate = settings.bit_rate;
    c->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(settings.bit_rate, INT32_MAX));
    c->thread_count = 0;
    if (settings.input.transfer) c->color_trc = *settings.input.transfer;
    if (settings.input.primaries) c->color_primaries = *settings.input.primaries;
    if (settings.input.matrix) c->colorspace = *settings.input.matrix;
    if (settings.input.range) c->color_range = *settings.input.range;
    if (global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    const std::string_view ffmpeg_name(name);
    const bool two_passes = settings.pass != EncoderPass::Single;
    const X264TwoPassSettings x264 = settings.x264.value_or(x264_two_pass_settings());
    const char* preset = !settings.preset.empty()      ? settings.preset.c_str()
                         : two_passes && !settings.hevc ? x264.final_preset.c_str()
                                                        : encoder_preset(settings.hevc, settings.width, settings.height,
                                                                         settings.frames,
                                                                         std::thread::hardware_concurrency());
    if (ffmpeg_name == "libx264") {
        c->pix_fmt = AV_PIX_FMT_NV12;
        av_opt_set(c->priv_data, "preset", preset, 0);
        av_opt_set(c->priv_data, "profile", "high", 0);
        if (two_passes) {
            // Both passes name the same analysis file; the first is x264's
            // fast first pass, and the final pass keeps the preset's own
            // look-ahead and leaves out psycho-visual rate-distortion, as
            // one pass at "faster" does (the reasons stand beside
            // kTwoPassPreset).
            c->flags |= settings.pass == EncoderPass::Analysis ? AV_CODEC_FLAG_PASS1 : AV_CODEC_FLAG_PASS2;
            av_opt_set(c->priv_data, "stats", settings.analysis.c_str(), 0);
            av_opt_set_int(c->priv_data, "fastfirstpass", 1, 0);
            if (!x264.psy_rd) av_opt_set(c->priv_data, "psy-rd", "0:0", 0);
            // x264's fast first pass searches motion in a small diamond and
            // refines it coarsely; the analysis pass widens the search to a
            // hexagon and refines to sub-pixels and between both neighbours
            // of a B picture, so what it writes is what the final pass will
            // find. With the diamond a page that scrolls or is flung looks
            // like a new picture, and the final pass starved it: a terminal
            // pouring out lines came out 5.1 dB better with this, a web page
            // flung down 2.8 dB; and B pictures of noise looked dearer than
            // they come out, leaving a short copy of low light at 0.83 of its
            // target (now 0.99, 0.6 dB better). The rest of the bench's broad
            // set stayed within 0.1 dB or gained up to 0.2, but for a code
            // editor far from limited (57 dB, 0.4 dB less), for about 5 %
            // more time in all (figures in docs/benchmarks.md).
            if (settings.pass == EncoderPass::Analysis) {
                if (!x264.analysis_params.empty()) {
                    av_opt_set(c->priv_data, "x264-params", x264.analysis_params.c_str(), 0);
                }
            } else {
                std::string params = x264.final_params;
                if (x264.tolerance_by_length) {
                    params = fmt::format("ratetol={:.3f}{}{}", final_pass_rate_tolerance(settings),
                                         params.empty() ? "" : ":", params);
                }
                if (!params.empty()) av_opt_set(c->priv_data, "x264-params", params.c_str(), 0);
            }
        } else {
            // The rate control looks as far ahead as under "veryfast",
            // whatever the preset: looking further ("faster" looks 20 frames
            // ahead) gave screen recordings more, but left starved copies of
            // noise at 0.83 of their budget, and at 60 frames at a fifth to
            // two fifths of it.
            av_opt_set_int(c->priv_data, "rc-lookahead", kRateLookahead, 0);
        }
        // x264 under a one-second buffer is careful around every key frame
        // and leaves a tenth of the rate unspent on short, even clips; under
        // two seconds it spends 90 to 98 % of it. Starting that buffer half
        // full (instead of 90 %) keeps short, hard clips from spending the
        // head start on top of the rate. Measured in docs/benchmarks.md.
        // Two passes take the looser cap beside kTwoPassMaxRate, unless the
        // copy is held to its rate (made again after coming out too big).
        // (A bench's settings may leave two passes without a cap.)
        const bool loose = two_passes && !settings.held_to_rate;
        const double rate = settings.bit_rate;
        const bool capped = !loose || x264.max_rate > 0;
        const double buffer = capped ? (loose ? x264.buffer_seconds : 2.0) * rate : 0.0;
        c->rc_max_rate = static_cast<std::int64_t>(capped ? (loose ? x264.max_rate : 1.0) * rate : 0.0);
        c->rc_buffer_size = static_cast<int>(std::min<double>(buffer, INT32_MAX));
        c->rc_initial_buffer_occupancy = static_cast<int>(std::min<double>(buffer / 2, INT32_MAX));
        c->thread_count = x264_threads();
    } else if (ffmpeg_name == "libx265") {
        c->pix_fmt = ten_bit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
        av_opt_set(c->priv_data, "preset", preset, 0);
        av_opt_set(c->priv_data, "profile", ten_bit ? "main10" : "main", 0);
        // On the same rule as x264 (`two_pass_work`), x265 goes over the
        // pictures twice, both times at the preset one pass would have: one
        // pass under the rate cap can't see what comes later, and a screen
        // recording that sits still and then scrolls came out 2.1 dB behind
        // two passes (3 s at 360p: 43.2 against 45.3 dB PSNR, in a tenth
        // fewer bytes; 720p: 45.8 against 48.0 dB) for twice the processor
        // time. x265's own first pass is as slow as the final one; its fast
        // first pass saved no time here and lost 0.5 dB; "medium" in the
        // final pass came out level in 4 % fewer bytes for 14 % more time.
        // On camera-like video two passes gave nothing (level at the same
        // size). The rate cap stays the one-pass cap, so the size is held as
        // surely as with one pass. Figures in docs/benchmarks.md.
        // x265 is told its pass only among its own parameters; given as a
        // dictionary, the analysis file's name needs no escaping, whatever
        // its folder is called.
        AVDictionary* params = nullptr;
        av_dict_set(&params, "log-level", "error", 0);
        if (two_passes) {
            av_dict_set(&params, "pass", settings.pass == EncoderPass::Analysis ? "1" : "2", 0);
            av_dict_set(&params, "stats", settings.analysis.c_str(), 0);
        }
        const int set = av_opt_set_dict_val(c->priv_data, "x265-params", params, 0);
        av_dict_free(&params);
        if (set < 0) return ffmpeg_error(set);
    } else if (device != nullptr && device->kind() == GpuKind::Cuda) {
        c->pix_fmt = ten_bit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
        av_opt_set(c->priv_data, "rc", "cbr", 0);
        av_opt_set(c->priv_data, "profile", settings.hevc ? (ten_bit ? "main10" : "main") : "high", 0);
    } else if (device != nullptr) {
        encoder.software_format = ten_bit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
        c->pix_fmt = AV_PIX_FMT_VAAPI;
        av_opt_set(c->priv_data, "rc_mode", "CBR", 0);
        c->profile = settings.hevc ? (ten_bit ? FF_PROFILE_HEVC_MAIN_10 : FF_PROFILE_HEVC_MAIN) : FF_PROFILE_H264_HIGH;
        BufferPtr frames(av_hwframe_ctx_alloc(device->context()));
        if (!frames) return ffmpeg_error(AVERROR(ENOMEM));
        auto* frames_context = reinterpret_cast<AVHWFramesContext*>(frames->data);
        frames_context->format = AV_PIX_FMT_VAAPI;
        frames_context->sw_format = encoder.software_format;
        frames_context->width = c->width;
        frames_context->height = c->height;
        frames_context->initial_pool_size = 20;
        if (int r = av_hwframe_ctx_init(frames.get()); r < 0) return ffmpeg_error(r);
        c->hw_frames_ctx = av_buffer_ref(frames.get());
        encoder.hardware_frames = std::move(frames);
    }
    if (encoder.software_format == AV_PIX_FMT_NONE) encoder.software_format = c->pix_fmt;
    encoder.run = run_of(c, ffmpeg_name, settings.pass);
    if (int r = avcodec_open2(c, codec, nullptr); r < 0) return ffmpeg_error(r);
    return encoder;
}

// [SECTION] Pictures for the encoder

Result<FramePtr, Error> encoder_picture(AVCodecContext* c, AVPixelFormat software_format,
                                        AVBufferRef* hardware_frames, SwsPtr& converter, const AVFrame* source) {
    const bool same_layout =
        source->format == software_format && source->width == c->width && source->height == c->height;
    FramePtr picture;
    if (same_layout && source->buf[0] != nullptr) {
        picture.reset(av_frame_clone(source));
        if (!picture) return ffmpeg_error(AVERROR(ENOMEM));
    } else {
        picture.reset(av_frame_alloc());
        if (!picture) return ffmpeg_error(AVERROR(ENOMEM));
        picture->format = software_format;
        picture->width = c->width;
        picture->height = c->height;
        if (int r = av_frame_get_buffer(picture.get(), 0); r < 0) return ffmpeg_error(r);
        if (same_layout) {
            // Copied as they are: swscale turning NV12 into NV12 zeroes the
            // chroma plane, and the picture loses its colour.
            if (int r = av_frame_copy(picture.get(), source); r < 0) return ffmpeg_error(r);
        } else {
            converter.reset(sws_getCachedContext(converter.release(), source->width, source->height,
                                                 static_cast<AVPixelFormat>(source->format), c->width, c->height,
                                                 software_format, SWS_BICUBIC, nullptr, nullptr, nullptr));
            if (!converter) return Error{AVERROR(EINVAL), "the picture can’t be converted for the encoder"};
            sws_scale(converter.get(), source->data, source->linesize, 0, source->height, picture->data,
                      picture->linesize);
        }
    }
    if (hardware_frames != nullptr) {
        FramePtr surface(av_frame_alloc());
        if (!surface) return ffmpeg_error(AVERROR(ENOMEM));
        if (int r = av_hwframe_get_buffer(hardware_frames, surface.get(), 0); r < 0) return ffmpeg_error(r);
        if (int r = av_hwframe_transfer_data(surface.get(), picture.get(), 0); r < 0) return ffmpeg_error(r);
        picture = std::move(surface);
    }
    return picture;
}

Outcome encode_test_picture(VideoEncoder& encoder) {
    AVCodecContext* c = encoder.context.get();
    FramePtr picture(av_frame_alloc());
    if (!picture) return ffmpeg_error(AVERROR(ENOMEM));
    picture->format = encoder.software_format;
    picture->width = c->width;
    picture->height = c->height;
    if (int r = av_frame_get_buffer(picture.get(), 0); r < 0) return ffmpeg_error(r);
    for (int plane = 0; plane < AV_NUM_DATA_POINTERS && picture->buf[plane] != nullptr; ++plane) {
        std::memset(picture->buf[plane]->data, 128, picture->buf[plane]->size);
    }
    picture->pts = 0;
    if (encoder.hardware_frames) {
        FramePtr surface(av_frame_alloc());
        if (!surface) return ffmpeg_error(AVERROR(ENOMEM));
        if (int r = av_hwframe_get_buffer(encoder.hardware_frames.get(), surface.get(), 0); r < 0) return ffmpeg_error(r);
        if (int r = av_hwframe_transfer_data(surface.get(), picture.get(), 0); r < 0) return ffmpeg_error(r);
        surface->pts = 0;
        picture = std::move(surface);
    }
    if (int r = avcodec_send_frame(c, picture.get()); r < 0) return ffmpeg_error(r);
    if (int r = avcodec_send_frame(c, nullptr); r < 0) return ffmpeg_error(r);
    PacketPtr packet(av_packet_alloc());
    int packets = 0;
    while (packet && avcodec_receive_packet(c, packet.get()) >= 0) {
        ++packets;
        av_packet_unref(packet.get());
    }
    if (packets == 0) return Error{AVERROR_EXTERNAL, "the encoder gave nothing back"};
    return {};
}

}  // namespace tamsel::av
