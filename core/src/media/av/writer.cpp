// SinkWriter: encoding with libavcodec (x264, x265, VA-API, NVENC, AAC) and
// MP4 muxing with libavformat. begin_writing starts the writer's own
// "sink-writer" thread; write_sample queues the sample for it (a bounded
// queue of 8) and that thread hands each picture or block of sound to its
// encoder and writes whatever packets come back. Its first failure and each
// stream's statistics sit under the writer's lock; finalize lets the queue
// drain, joins the thread, then flushes the encoders and finishes the file on
// the caller's thread. Without that thread (the system gave none) the
// caller's thread encodes inside write_sample.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/av/av.h"
#include "media/av/encoder_setup.h"
#include "media/av/ffmpeg_handles.h"
#include "channel.h"
#include "thread_start.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace tamsel::av {
namespace {

// Divides evenly into the common frame rates, 30000/1001 and its kin included.
constexpr AVRational kVideoTimeBase{1, 90'000};

// The speed setting of one pass follows the amount of work: pixels × frames
// per core (x264 copies of a known length are made in two passes instead,
// below). One fixed x264 "veryfast" (90 frames/s of 1080p on eight cores)
// loses most on screen recordings, text and flat graphics. At the same rate cap and
// size, measured on a screen recording at 720p and 1.8 Mbit/s: "veryfast"
// 42.1 dB PSNR, "faster" 46.1, "fast" 47.4, one-pass "medium" 47.9; on
// camera-like video "faster" came within 0.3 dB and 0.0001 SSIM of "fast"
// (SSIM 0.9649 against 0.9622 for "veryfast"). "faster" costs a quarter more
// time on ordinary video and two fifths more on noise, "fast" twice the time
// on noise for nothing more there, and so it is left out. For short copies
// that is a second or two, and the picture is what the user keeps; beyond
// 150 million pixels × frames per core (19 s of 1080p at 30 fps on eight
// cores, at most about three seconds of extra waiting) copies keep the speed
// of "veryfast". Figures in docs/benchmarks.md (bench/copy_quality).
//
// Left as x264 sets them, though tried: adaptive quantisation off gave flat
// content 1.1 to 1.5 dB more PSNR but camera video 0.002 less SSIM; "tune
// animation" gave the screen recording 0.9 dB and camera video 0.0008 less
// SSIM; "tune stillimage" lost 1.2 dB on the screen recording. The rate
// control keeps the look-ahead of "veryfast" (below), which takes 2.6 dB of
// the screen recording's gain back; what stays is 0.9 dB there and 0.002
// SSIM on camera-like video.
//
// x265 for "Smaller": "superfast" is 0.6 dB better than "ultrafast" at nearly
// its speed; "faster" adds 0.3 dB for a quarter of the speed
// (bench/encoder_presets), so it takes the same bound.
constexpr double kSlowerWorkPerCore = 150e6;
constexpr int kRateLookahead = 10;  // frames, as "veryfast" has it

// x264 goes over the pictures twice whenever the number of pictures is known
// (every copy; only test clips are written without it): a fast analysis pass
// (x264's own fast first pass, which writes the analysis file), then the
// final pass at "medium", which reads it. One pass under a rate cap cannot
// see what comes later, so a screen recording that sits still and then
// scrolls spent its bytes early and badly: 4 to 7 dB PSNR behind two-pass
// "medium" at the same size, with 0.66 to 0.81 of the estimate spent. Both
// passes at "medium" come out level with it (3 s clips of the bench, median
// of three: screen 0.5 dB ahead, camera-like, noise and the 60 fps phone clip
// within 0.2 dB and 0.001 SSIM). Two passes at "faster" stayed 0.7 to 1.5 dB
// behind on the screen recording. The final pass keeps the preset's own
// look-ahead (40 pictures): at 10, as one pass has it, the screen recording
// fell 1.1 to 1.7 dB behind again; the analysis file already tells the rate
// control what is to come, so the starved copies that made one pass keep 10
// do not occur. The final pass leaves out x264's psycho-visual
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
// thirty copies), which the size check catches.
constexpr double kTwoPassMaxRate = 2.0;        // times the planned rate
constexpr double kTwoPassBufferSeconds = 4.0;  // at the planned rate
// The analysis pass reads and decodes every picture as the final pass does
// and encodes them with the fastest settings: it took 0.35 to 0.65 of the
// time of both (median 0.46) on clips of 3 to 20 s.
constexpr double kAnalysisShare = 0.45;

// x264 encodes a picture per thread, and under a rate cap its rate control
// has to guess what the pictures still in flight will cost: with many of
// them it holds back. On eight cores (twelve threads by its own count) short
// clips got 88 % of their budget, with six threads 96 %; six threads cost a
// tenth of the speed there, and nothing on four cores or fewer.
int x264_threads() {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    return static_cast<int>(std::clamp(cores * 3 / 2, 1u, 6u));
}

struct OutputCloser {
    void operator()(AVFormatContext* context) const {
        if (context->pb != nullptr) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;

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

AVPixelFormat pixel_format_of(RawFormat raw) { return raw == RawFormat::P010 ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12; }

struct WriterStream {
    bool video = false;
    AVStream* stream = nullptr;
    CodecPtr encoder;
    std::string display_name;
    EncoderRun run;
    WriterStatistics statistics;

    // Pictures
    BufferPtr hardware_frames;
    AVPixelFormat software_format = AV_PIX_FMT_NONE;
    MediaType input;
    SwsPtr converter;
    std::int64_t last_pts = INT64_MIN;
    // The newest picture packet, held back until the next one comes or the
    // stream's end is known (stream time base).
    PacketPtr held;
    std::int64_t first_shift = -1;  // how far the first packet is decoded before it is shown
    std::int64_t latest_end = INT64_MIN;  // where the last picture shown ends at one frame's length
    std::optional<std::int64_t> end;      // 100 ns, as set_end gave it

    // Sound
    SwrPtr resampler;
    FifoPtr fifo;
    std::int64_t next_pts = 0;
    bool sound_started = false;
    std::uint32_t channels = 2;
};

}  // namespace

const char* encoder_preset(bool hevc, std::uint32_t width, std::uint32_t height, std::uint64_t frames,
                           unsigned cores) {
    const double work = static_cast<double>(width) * height * static_cast<double>(frames) / std::max(cores, 1u);
    if (frames == 0 || work > kSlowerWorkPerCore) return hevc ? "superfast" : "veryfast";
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

Result<VideoEncoder, Error> open_video_encoder(const VideoStreamSettings& settings, const GpuDevice* device,
                                               bool global_header) {
    if (settings.frame_rate.first == 0 || settings.frame_rate.second == 0) {
        return Error{AVERROR(EINVAL), "a frame rate of 0 can't be written"};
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
    const char* preset = !settings.preset.empty()      ? settings.preset.c_str()
                         : two_passes && !settings.hevc ? kTwoPassPreset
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
            av_opt_set(c->priv_data, "psy-rd", "0:0", 0);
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
        // Two passes take the looser cap beside kTwoPassMaxRate.
        const double rate = settings.bit_rate;
        const double buffer = (two_passes ? kTwoPassBufferSeconds : 2.0) * rate;
        c->rc_max_rate = static_cast<std::int64_t>((two_passes ? kTwoPassMaxRate : 1.0) * rate);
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

namespace {

// Brings a picture into the format the encoder takes (and onto its device).
Result<FramePtr, Error> encoder_picture(WriterStream& s, const AVFrame* source) {
    AVCodecContext* c = s.encoder.get();
    const bool same_layout =
        source->format == s.software_format && source->width == c->width && source->height == c->height;
    FramePtr picture;
    if (same_layout && source->buf[0] != nullptr) {
        picture.reset(av_frame_clone(source));
        if (!picture) return ffmpeg_error(AVERROR(ENOMEM));
    } else {
        picture.reset(av_frame_alloc());
        if (!picture) return ffmpeg_error(AVERROR(ENOMEM));
        picture->format = s.software_format;
        picture->width = c->width;
        picture->height = c->height;
        if (int r = av_frame_get_buffer(picture.get(), 0); r < 0) return ffmpeg_error(r);
        if (same_layout) {
            // Copied as they are: swscale turning NV12 into NV12 zeroes the
            // chroma plane, and the picture loses its colour.
            if (int r = av_frame_copy(picture.get(), source); r < 0) return ffmpeg_error(r);
        } else {
            s.converter.reset(sws_getCachedContext(s.converter.release(), source->width, source->height,
                                                   static_cast<AVPixelFormat>(source->format), c->width, c->height,
                                                   s.software_format, SWS_BICUBIC, nullptr, nullptr, nullptr));
            if (!s.converter) return Error{AVERROR(EINVAL), "the picture can't be converted for the encoder"};
            sws_scale(s.converter.get(), source->data, source->linesize, 0, source->height, picture->data,
                      picture->linesize);
        }
    }
    if (s.hardware_frames) {
        FramePtr surface(av_frame_alloc());
        if (!surface) return ffmpeg_error(AVERROR(ENOMEM));
        if (int r = av_hwframe_get_buffer(s.hardware_frames.get(), surface.get(), 0); r < 0) return ffmpeg_error(r);
        if (int r = av_hwframe_transfer_data(surface.get(), picture.get(), 0); r < 0) return ffmpeg_error(r);
        picture = std::move(surface);
    }
    return picture;
}

// A packed picture given as bytes, seen as a frame (not copied).
FramePtr frame_over_bytes(const MediaType& type, std::span<const std::uint8_t> bytes) {
    FramePtr frame(av_frame_alloc());
    if (!frame || !type.frame_size) return nullptr;
    const auto [width, height] = *type.frame_size;
    const AVPixelFormat format = pixel_format_of(type.raw);
    const int sample_bytes = format == AV_PIX_FMT_P010LE ? 2 : 1;
    const int stride = type.default_stride.value_or(static_cast<std::int32_t>(width) * sample_bytes);
    const size_t luma = static_cast<size_t>(stride) * height;
    const size_t needed = luma + static_cast<size_t>(stride) * ((height + 1) / 2);
    if (stride <= 0 || bytes.size() < needed) return nullptr;
    frame->format = format;
    frame->width = static_cast<int>(width);
    frame->height = static_cast<int>(height);
    frame->data[0] = const_cast<std::uint8_t*>(bytes.data());
    frame->data[1] = const_cast<std::uint8_t*>(bytes.data()) + luma;
    frame->linesize[0] = stride;
    frame->linesize[1] = stride;
    return frame;
}

}  // namespace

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

// [SECTION] The writer

// What the caller hands the writer's thread: one sample for one stream.
struct SampleJob {
    std::uint32_t stream = 0;
    Sample sample;
};

// Samples handed to the writer's thread and not yet taken: enough that
// neither side waits for the other's every step, few enough that the
// pictures held stay a handful.
constexpr std::size_t kQueuedSamples = 8;

struct SinkWriter::State {
    OutputPtr output;
    BufferPtr device_context;
    const GpuDevice* device = nullptr;
    std::vector<WriterStream> streams;
    bool writing = false;
    bool finalized = false;

    // The encoders and the file are fed on a thread of their own, as a
    // media sink writer does: the caller's thread reads, decodes and scales
    // the next pictures meanwhile. Handing a picture to x264 costs the thread
    // that does it a copy, a downscale and the adaptive quantiser's pass, and
    // with both on one thread that thread was the bottleneck of short copies
    // and of x264's analysis pass: 3 s clips of the quality bench took 12 to
    // 19 % less time where x264's own threads had room (the screen recording
    // for 1 MB 1.05 s against 1.26 s), and the same where they are full
    // (1080p noise and 60 fps for Discord). Without that thread (the system
    // gave none) the caller's thread feeds them.
    std::optional<Sender<SampleJob>> jobs;
    JoinedThread feeder;
    std::atomic<bool> stopping = false;  // a writer let go unfinished: what is queued is dropped
    mutable std::mutex shared;           // guards what both threads see below
    std::optional<Error> failure;        // the feeder's first failure
    std::vector<WriterStatistics> shown;  // each stream's statistics as the feeder last left them

    ~State() { stop_feeder(); }

    void stop_feeder() {
        stopping = true;
        jobs.reset();
        feeder.join();
    }

    // Lets the caller see how far each stream got.
    void publish(const WriterStream& s) {
        const std::lock_guard lock(shared);
        shown[static_cast<std::size_t>(&s - streams.data())] = s.statistics;
    }

    Outcome write_job(const SampleJob& job) {
        WriterStream& s = streams[job.stream];
        Outcome written = s.video ? write_picture(s, job.sample) : write_sound(s, job.sample);
        publish(s);
        return written;
    }

    void start_feeder() {
        shown.assign(streams.size(), WriterStatistics{});
        auto [sender, receiver] = make_channel<SampleJob>(kQueuedSamples);
        Result<JoinedThread> started =
            JoinedThread::start("sink-writer", [this, receiver = std::make_shared<Receiver<SampleJob>>(
                                                             std::move(receiver))] {
                while (std::optional<SampleJob> job = receiver->recv()) {
                    if (stopping) continue;
                    {
                        const std::lock_guard lock(shared);
                        if (failure) continue;
                    }
                    if (Outcome written = write_job(*job); !written) {
                        const std::lock_guard lock(shared);
                        failure = written.failure();
                    }
                }
            });
        if (!started) return;
        feeder = std::move(*started);
        jobs.emplace(std::move(sender));
    }

    std::optional<Error> feeder_failure() const {
        const std::lock_guard lock(shared);
        return failure;
    }

    Outcome write_packets(WriterStream& s) {
        PacketPtr packet(av_packet_alloc());
        if (!packet) return ffmpeg_error(AVERROR(ENOMEM));
        while (true) {
            int r = avcodec_receive_packet(s.encoder.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return ffmpeg_error(r);
            ++s.statistics.delivered;
            s.statistics.last_delivered_time = av_rescale_q(packet->pts, s.encoder->time_base, kTicks);
            if (!output) {
                av_packet_unref(packet.get());
                continue;
            }
            av_packet_rescale_ts(packet.get(), s.encoder->time_base, s.stream->time_base);
            packet->stream_index = s.stream->index;
            if (s.video) {
                if (Outcome held = hold_picture(s, packet.get()); !held) return held;
                continue;
            }
            if (r = av_interleaved_write_frame(output.get(), packet.get()); r < 0) return ffmpeg_error(r);
        }
    }

    // Each picture packet waits for the next, so that the last one can be
    // made to reach the stream's end.
    Outcome hold_picture(WriterStream& s, AVPacket* packet) {
        if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE) {
            if (packet->duration <= 0) packet->duration = frame_length(s);
            if (s.first_shift < 0) s.first_shift = std::max<std::int64_t>(packet->pts - packet->dts, 0);
            s.latest_end = std::max(s.latest_end, packet->pts + packet->duration);
        }
        if (s.held) {
            if (int r = av_interleaved_write_frame(output.get(), s.held.get()); r < 0) return ffmpeg_error(r);
        } else {
            s.held.reset(av_packet_alloc());
            if (!s.held) return ffmpeg_error(AVERROR(ENOMEM));
        }
        av_packet_move_ref(s.held.get(), packet);
        return {};
    }

    std::int64_t frame_length(const WriterStream& s) const {
        const AVRational rate = s.encoder->framerate;
        if (rate.num <= 0 || rate.den <= 0) return 1;
        return std::max<std::int64_t>(av_rescale_q(1, av_inv_q(rate), s.stream->time_base), 1);
    }

    // The stream ends where the caller said, or where the picture shown last
    // ends at one frame's length, whichever is later. The file's index counts
    // a sample's length in decoding order and the pictures are shown in
    // another: the packet decoded last is given a length that makes the
    // track end there, and its decoding time is moved up to no more than the
    // first packet's lead before its showing time, so that its own showing
    // does not run past the end. When the end lies past every picture's own
    // end (a held last picture) and the packet decoded last has less lead
    // than the first (two-pass x264 can end so), its showing must reach the
    // end itself: the track's end in showing order is what counts, and its
    // length in decoding order runs past it by the difference in lead.
    // Otherwise the picture shown last already ends the track there.
    Outcome write_last_picture(WriterStream& s) {
        if (!s.held) return {};
        AVPacket* last = s.held.get();
        if (last->pts != AV_NOPTS_VALUE && last->dts != AV_NOPTS_VALUE && s.first_shift >= 0) {
            std::int64_t end = s.latest_end;
            if (s.end) end = std::max(end, av_rescale_q(*s.end, kTicks, s.stream->time_base));
            const std::int64_t dts = std::max(last->dts, last->pts - s.first_shift);
            std::int64_t duration = end - s.first_shift - dts;
            if (end > s.latest_end) duration = std::max(duration, end - last->pts);
            if (duration > 0) {
                last->dts = dts;
                last->duration = duration;
            }
        }
        const int r = av_interleaved_write_frame(output.get(), last);
        s.held.reset();
        if (r < 0) return ffmpeg_error(r);
        return {};
    }

    Outcome encode(WriterStream& s, AVFrame* frame) {
        if (int r = avcodec_send_frame(s.encoder.get(), frame); r < 0) return ffmpeg_error(r);
        return write_packets(s);
    }

    Outcome write_picture(WriterStream& s, const Sample& sample) {
        FramePtr wrapped;
        const AVFrame* source = sample.frame();
        if (source == nullptr) {
            wrapped = frame_over_bytes(s.input, sample.bytes());
            if (!wrapped) return Error{AVERROR(EINVAL), "the picture's bytes don't match its format"};
            source = wrapped.get();
        }
        Result<FramePtr, Error> picture = encoder_picture(s, source);
        if (!picture) return picture.failure();
        // Times are forced strictly increasing: an encoder refuses a repeat.
        std::int64_t pts = av_rescale_q(sample.time(), kTicks, s.encoder->time_base);
        if (pts <= s.last_pts) pts = s.last_pts + 1;
        s.last_pts = pts;
        (*picture)->pts = pts;
        (*picture)->pict_type = AV_PICTURE_TYPE_NONE;
        ++s.statistics.received;
        Outcome encoded = encode(s, picture->get());
        if (encoded) ++s.statistics.encoded;
        return encoded;
    }

    // Encodes whole AAC frames from the queue; at the end, also the rest.
    Outcome encode_queued_sound(WriterStream& s, bool finishing) {
        const int frame_size = s.encoder->frame_size > 0 ? s.encoder->frame_size : 1024;
        while (av_audio_fifo_size(s.fifo.get()) >= frame_size ||
               (finishing && av_audio_fifo_size(s.fifo.get()) > 0)) {
            const int count = std::min(frame_size, av_audio_fifo_size(s.fifo.get()));
            FramePtr frame(av_frame_alloc());
            if (!frame) return ffmpeg_error(AVERROR(ENOMEM));
            frame->format = s.encoder->sample_fmt;
            frame->sample_rate = s.encoder->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &s.encoder->ch_layout);
            // The last frame is padded with silence when the encoder wants whole frames.
            const bool small_last = (s.encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
            frame->nb_samples = small_last ? count : frame_size;
            if (int r = av_frame_get_buffer(frame.get(), 0); r < 0) return ffmpeg_error(r);
            av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, frame->ch_layout.nb_channels,
                                   static_cast<AVSampleFormat>(frame->format));
            if (av_audio_fifo_read(s.fifo.get(), reinterpret_cast<void**>(frame->extended_data), count) < count) {
                return Error{AVERROR(EIO), "the sound queue ran short"};
            }
            frame->pts = s.next_pts;
            s.next_pts += count;
            if (Outcome encoded = encode(s, frame.get()); !encoded) return encoded;
        }
        return {};
    }

    Outcome write_sound(WriterStream& s, const Sample& sample) {
        const std::span<const std::uint8_t> bytes = sample.bytes();
        const int count = static_cast<int>(bytes.size() / (2 * s.channels));
        if (!s.sound_started) {
            s.next_pts = av_rescale_q(sample.time(), kTicks, AVRational{1, s.encoder->sample_rate});
            s.sound_started = true;
        }
        ++s.statistics.received;
        if (count > 0) {
            std::vector<std::vector<float>> planes(s.channels, std::vector<float>(static_cast<size_t>(count)));
            std::vector<std::uint8_t*> plane_pointers;
            for (auto& plane : planes) plane_pointers.push_back(reinterpret_cast<std::uint8_t*>(plane.data()));
            const std::uint8_t* in = bytes.data();
            const int converted = swr_convert(s.resampler.get(), plane_pointers.data(), count, &in, count);
            if (converted < 0) return ffmpeg_error(converted);
            if (av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(plane_pointers.data()), converted) <
                converted) {
                return ffmpeg_error(AVERROR(ENOMEM));
            }
        }
        Outcome encoded = encode_queued_sound(s, false);
        if (encoded) ++s.statistics.encoded;
        return encoded;
    }
};

SinkWriter::SinkWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
SinkWriter::SinkWriter(SinkWriter&&) noexcept = default;
SinkWriter& SinkWriter::operator=(SinkWriter&&) noexcept = default;
SinkWriter::~SinkWriter() = default;

Result<SinkWriter, Error> SinkWriter::create(const std::filesystem::path& path, const GpuDevice* device) {
    AVFormatContext* raw = nullptr;
    if (int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()); r < 0) return ffmpeg_error(r);
    OutputPtr output(raw);
    // No writer tag, no creation time: the file says only what the copy is.
    output->flags |= AVFMT_FLAG_BITEXACT;
    if (int r = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE); r < 0) return ffmpeg_error(r);
    auto state = std::make_unique<State>();
    state->output = std::move(output);
    if (device != nullptr) {
        state->device = device;
        state->device_context.reset(av_buffer_ref(device->context()));
    }
    return SinkWriter(std::move(state));
}

Result<SinkWriter, Error> SinkWriter::create_discarding() { return SinkWriter(std::make_unique<State>()); }

Result<std::uint32_t, Error> SinkWriter::add_video_stream(const VideoStreamSettings& settings) {
    State& st = *state_;
    if (st.writing) return Error{AVERROR(EINVAL), "streams can't be added once writing began"};
    if (settings.input.raw != RawFormat::NV12 && settings.input.raw != RawFormat::P010) {
        return Error{AVERROR(EINVAL), "the encoder takes NV12 or P010 pictures"};
    }
    Result<VideoEncoder, Error> opened = open_video_encoder(settings, st.device, true);
    if (!opened) return opened.failure();

    WriterStream s;
    s.video = true;
    s.display_name = opened->display_name;
    s.run = std::move(opened->run);
    s.hardware_frames = std::move(opened->hardware_frames);
    s.software_format = opened->software_format;
    s.encoder = std::move(opened->context);
    s.input = settings.input;
    if (st.output) {
        s.stream = avformat_new_stream(st.output.get(), nullptr);
        if (s.stream == nullptr) return ffmpeg_error(AVERROR(ENOMEM));
        if (int r = avcodec_parameters_from_context(s.stream->codecpar, s.encoder.get()); r < 0) {
            return ffmpeg_error(r);
        }
        s.stream->time_base = s.encoder->time_base;
        s.stream->avg_frame_rate = s.encoder->framerate;
        if (settings.hevc) s.stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    }
    st.streams.push_back(std::move(s));
    return static_cast<std::uint32_t>(st.streams.size() - 1);
}

Result<std::uint32_t, Error> SinkWriter::add_audio_stream(const AudioStreamSettings& settings) {
    State& st = *state_;
    if (st.writing) return Error{AVERROR(EINVAL), "streams can't be added once writing began"};
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return Error{AVERROR_ENCODER_NOT_FOUND, "no AAC encoder is available"};
    if (settings.sample_rate == 0 || settings.channels == 0) {
        return Error{AVERROR(EINVAL), "sound needs a sample rate and channels"};
    }

    WriterStream s;
    s.channels = settings.channels;
    s.display_name = "AAC";
    s.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = s.encoder.get();
    if (c == nullptr) return ffmpeg_error(AVERROR(ENOMEM));
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = static_cast<int>(settings.sample_rate);
    av_channel_layout_default(&c->ch_layout, static_cast<int>(settings.channels));
    c->bit_rate = settings.bit_rate;
    c->profile = FF_PROFILE_AAC_LOW;
    c->time_base = AVRational{1, c->sample_rate};
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int r = avcodec_open2(c, codec, nullptr); r < 0) return ffmpeg_error(r);

    SwrContext* raw = nullptr;
    if (int r = swr_alloc_set_opts2(&raw, &c->ch_layout, AV_SAMPLE_FMT_FLTP, c->sample_rate, &c->ch_layout,
                                    AV_SAMPLE_FMT_S16, c->sample_rate, 0, nullptr);
        r < 0) {
        return ffmpeg_error(r);
    }
    s.resampler.reset(raw);
    if (int r = swr_init(s.resampler.get()); r < 0) return ffmpeg_error(r);
    s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, c->ch_layout.nb_channels, c->frame_size > 0 ? c->frame_size : 1024));
    if (!s.fifo) return ffmpeg_error(AVERROR(ENOMEM));

    if (st.output) {
        s.stream = avformat_new_stream(st.output.get(), nullptr);
        if (s.stream == nullptr) return ffmpeg_error(AVERROR(ENOMEM));
        if (int r = avcodec_parameters_from_context(s.stream->codecpar, c); r < 0) return ffmpeg_error(r);
        s.stream->time_base = c->time_base;
    }
    st.streams.push_back(std::move(s));
    return static_cast<std::uint32_t>(st.streams.size() - 1);
}

Outcome SinkWriter::begin_writing() {
    State& st = *state_;
    if (st.writing) return Error{AVERROR(EINVAL), "writing already began"};
    if (st.output) {
        if (int r = avformat_write_header(st.output.get(), nullptr); r < 0) return ffmpeg_error(r);
    }
    st.writing = true;
    st.start_feeder();
    return {};
}

Outcome SinkWriter::write_sample(std::uint32_t stream, const Sample& sample) {
    State& st = *state_;
    if (!st.writing || st.finalized || stream >= st.streams.size()) {
        return Error{AVERROR(EINVAL), "the writer doesn't take samples now"};
    }
    const WriterStream& s = st.streams[stream];
    if (s.video && sample.frame() == nullptr && !frame_over_bytes(s.input, sample.bytes())) {
        return Error{AVERROR(EINVAL), "the picture's bytes don't match its format"};
    }
    if (!st.jobs) return st.write_job(SampleJob{stream, sample});
    // A failure of the encoders stops the copy at the next sample.
    if (std::optional<Error> failed = st.feeder_failure()) return *failed;
    if (!st.jobs->send(SampleJob{stream, sample})) return Error{AVERROR(EPIPE), "the writer stopped"};
    return {};
}

Outcome SinkWriter::finalize() {
    State& st = *state_;
    if (!st.writing || st.finalized) return Error{AVERROR(EINVAL), "the writer can't be finished now"};
    if (st.jobs) {
        // Whatever is queued is written first.
        st.jobs.reset();
        st.feeder.join();
        if (std::optional<Error> failed = st.feeder_failure()) return *failed;
    }
    // A stream that never got a sample would leave a file without that
    // track (or without any): that is no finished copy.
    for (const WriterStream& s : st.streams) {
        if (s.statistics.received == 0) return Error{AVERROR(EINVAL), "nothing was written to a stream"};
    }
    for (WriterStream& s : st.streams) {
        if (!s.video) {
            if (Outcome rest = st.encode_queued_sound(s, true); !rest) return rest;
        }
        if (Outcome flushed = st.encode(s, nullptr); !flushed) return flushed;
        if (Outcome last = st.write_last_picture(s); !last) return last;
    }
    if (st.output) {
        if (int r = av_write_trailer(st.output.get()); r < 0) return ffmpeg_error(r);
        if (int r = avio_closep(&st.output->pb); r < 0) return ffmpeg_error(r);
    }
    for (const WriterStream& s : st.streams) st.publish(s);
    st.finalized = true;
    return {};
}

Outcome SinkWriter::set_end(std::uint32_t stream, std::int64_t time) {
    State& st = *state_;
    if (stream >= st.streams.size() || !st.streams[stream].video) {
        return Error{AVERROR(EINVAL), "only a video stream's end can be set"};
    }
    st.streams[stream].end = time;
    return {};
}

WriterStatistics SinkWriter::statistics(std::uint32_t stream) const {
    const State& st = *state_;
    if (stream >= st.streams.size()) return {};
    const std::lock_guard lock(st.shared);
    return stream < st.shown.size() ? st.shown[stream] : WriterStatistics{};
}

std::string SinkWriter::encoder_name(std::uint32_t stream) const {
    if (stream >= state_->streams.size()) return "";
    return state_->streams[stream].display_name;
}

EncoderRun SinkWriter::encoder_run(std::uint32_t stream) const {
    if (stream >= state_->streams.size()) return {};
    return state_->streams[stream].run;
}

}  // namespace tamsel::av
