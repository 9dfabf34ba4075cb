// The video encoders: which one the settings and the device call for and how
// it is opened (x264, x265, VA-API, NVENC) with its own options
// (encoder_options.cpp); the pictures brought into the format an encoder
// takes, and the test encode that shows an encoder works.

#include <algorithm>
#include <cstring>
#include <string>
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

const char* encoder_ffmpeg_name(bool hevc, const GpuDevice* device) {
    if (device == nullptr) return hevc ? "libx265" : "libx264";
    if (device->kind() == GpuKind::VaApi) return hevc ? "hevc_vaapi" : "h264_vaapi";
    return hevc ? "hevc_nvenc" : "h264_nvenc";
}

// The options of the encoder `encoder_ffmpeg_name` names for the same
// settings and device.
EncoderOptions encoder_options(const VideoStreamSettings& settings, const GpuDevice* device) {
    if (device == nullptr) return settings.hevc ? x265_options(settings) : x264_options(settings);
    return device->kind() == GpuKind::VaApi ? vaapi_options(settings) : nvenc_options(settings);
}

std::string display_name_of(std::string_view ffmpeg_name) {
    for (const EncoderCandidate& candidate : encoder_candidates()) {
        if (candidate.ffmpeg_name == ffmpeg_name) return candidate.display_name;
    }
    return std::string(ffmpeg_name);
}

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

// Sets the encoder's own options; x265's parameters go as one dictionary, so
// that the analysis file's name needs no escaping, whatever its folder is called.
Outcome set_own_options(AVCodecContext* c, const EncoderOptions& options) {
    for (const auto& [name, value] : options.options) av_opt_set(c->priv_data, name.c_str(), value.c_str(), 0);
    if (options.x265_params.empty()) return {};
    AVDictionary* params = nullptr;
    for (const auto& [name, value] : options.x265_params) av_dict_set(&params, name.c_str(), value.c_str(), 0);
    const int set = av_opt_set_dict_val(c->priv_data, "x265-params", params, 0);
    av_dict_free(&params);
    if (set < 0) return ffmpeg_error(set);
    return {};
}

// The device's surfaces, in the encoder's size and software format, that
// VA-API pictures are uploaded to.
Result<BufferPtr, Error> vaapi_surfaces(const AVCodecContext* c, const GpuDevice& device,
                                        AVPixelFormat software_format) {
    BufferPtr frames(av_hwframe_ctx_alloc(device.context().ref));
    if (!frames) return ffmpeg_error(AVERROR(ENOMEM));
    auto* frames_context = reinterpret_cast<AVHWFramesContext*>(frames->data);
    frames_context->format = AV_PIX_FMT_VAAPI;
    frames_context->sw_format = software_format;
    frames_context->width = c->width;
    frames_context->height = c->height;
    frames_context->initial_pool_size = 20;
    if (int r = av_hwframe_ctx_init(frames.get()); r < 0) return ffmpeg_error(r);
    return frames;
}

}  // namespace

// [SECTION] Opening encoders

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

    const EncoderOptions options = encoder_options(settings, device);
    c->width = static_cast<int>(settings.width);
    c->height = static_cast<int>(settings.height);
    c->framerate = AVRational{static_cast<int>(settings.frame_rate.first), static_cast<int>(settings.frame_rate.second)};
    // Each picture keeps the time it had in the source; frames of a phone's
    // uneven recording fall between the ticks of 1 / fps, and rounding them
    // there pushes every later frame back.
    c->time_base = kVideoTimeBase;
    c->sample_aspect_ratio = AVRational{1, 1};
    c->gop_size = static_cast<int>(std::min<std::uint32_t>(settings.gop, INT32_MAX));
    c->bit_rate = settings.bit_rate;
    c->rc_max_rate = options.max_rate;
    c->rc_buffer_size = options.buffer_size;
    c->rc_initial_buffer_occupancy = options.initial_occupancy;
    c->thread_count = options.threads;
    c->pix_fmt = options.pixel_format;
    c->profile = options.profile;
    c->flags |= options.pass_flags;
    if (settings.input.transfer) c->color_trc = ffmpeg_transfer(*settings.input.transfer);
    if (settings.input.primaries) c->color_primaries = ffmpeg_primaries(*settings.input.primaries);
    if (settings.input.matrix) c->colorspace = ffmpeg_matrix(*settings.input.matrix);
    if (settings.input.range) c->color_range = ffmpeg_range(*settings.input.range);
    if (global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (Outcome set = set_own_options(c, options); !set) return set.failure();

    encoder.software_format =
        options.software_format != AV_PIX_FMT_NONE ? options.software_format : options.pixel_format;
    if (options.pixel_format == AV_PIX_FMT_VAAPI && device != nullptr) {
        Result<BufferPtr, Error> surfaces = vaapi_surfaces(c, *device, encoder.software_format);
        if (!surfaces) return surfaces.failure();
        c->hw_frames_ctx = av_buffer_ref(surfaces->get());
        encoder.hardware_frames = std::move(*surfaces);
    }
    encoder.run = run_of(c, name, settings.pass);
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
