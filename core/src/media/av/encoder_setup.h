#pragma once
// Opening a video encoder with the program's settings (each encoder's own
// options: encoder_options.cpp) and bringing pictures into the format it
// takes (encoders.cpp); shared by the writer and the check that a
// hardware encoder really works.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "media/av/av.h"
#include "media/av/ffmpeg_handles.h"

namespace tamsel::av {

struct VideoEncoder {
    CodecPtr context;
    BufferPtr hardware_frames;  // VA-API surfaces the pictures are uploaded to
    AVPixelFormat software_format = AV_PIX_FMT_NONE;  // what pictures are converted to first
    std::string display_name;
    EncoderRun run;  // how it was opened
};

// What one encoder is told beyond what every encoder is (size, frame rate,
// time base, key frames, colour, planned rate): the format of its pictures,
// its pass, its rate cap and threads, and its own options by name, in the
// order they are set.
struct EncoderOptions {
    AVPixelFormat pixel_format = AV_PIX_FMT_NONE;
    AVPixelFormat software_format = AV_PIX_FMT_NONE;  // uploaded from (VA-API); NONE: `pixel_format`
    int profile = FF_PROFILE_UNKNOWN;  // in the codec's context (VA-API); the others name it among `options`
    int pass_flags = 0;                // AV_CODEC_FLAG_PASS1 or AV_CODEC_FLAG_PASS2 (x264)
    std::int64_t max_rate = 0;         // bit/s; 0: none
    int buffer_size = 0;               // bits; 0: none
    int initial_occupancy = 0;         // bits; 0: the encoder's own
    int threads = 0;                   // 0: the encoder's own count
    std::vector<std::pair<std::string, std::string>> options;      // the encoder's own, set one by one
    std::vector<std::pair<std::string, std::string>> x265_params;  // x265's own, given as one dictionary
};

// Each encoder's options for the settings: libx264, libx265 (`settings.hevc`
// picks between them), NVENC and VA-API (H.264 or HEVC, 8 or 10 bits).
EncoderOptions x264_options(const VideoStreamSettings& settings);
EncoderOptions x265_options(const VideoStreamSettings& settings);
EncoderOptions nvenc_options(const VideoStreamSettings& settings);
EncoderOptions vaapi_options(const VideoStreamSettings& settings);

// The encoder for the settings: on the device's hardware when one is given,
// else x264 or x265. `global_header` is set for containers that keep the
// codec's parameters apart from the stream (MP4).
Result<VideoEncoder, Error> open_video_encoder(const VideoStreamSettings& settings, const GpuDevice* device,
                                               bool global_header);

// Brings a picture into the format the encoder takes (and onto its device):
// `software_format` and `hardware_frames` as the encoder was opened with
// them, `converter` the scaler kept from one picture to the next.
Result<FramePtr, Error> encoder_picture(AVCodecContext* c, AVPixelFormat software_format,
                                        AVBufferRef* hardware_frames, SwsPtr& converter, const AVFrame* source);

// What x264's analysis pass wrote of one picture (a line of its analysis
// file, in the order the pictures are coded).
struct AnalysedPicture {
    double quantiser = 0;    // what it was coded at ("q")
    double scaled_bits = 0;  // texture and motion ("tex", "mv"): fewer at a coarser quantiser
    double fixed_bits = 0;   // the rest ("misc"), much the same at any quantiser
};

// The pictures of x264's analysis file; none when it can't be read whole.
std::vector<AnalysedPicture> read_x264_analysis(const std::filesystem::path& analysis);

// The share of the copy's bits that a cap of `max_rate` times the planned
// rate, with a buffer of `buffer_seconds` at that rate starting half full,
// would hold back from the pictures when the final pass hands out the
// planned rate as x264 does from what its analysis pass found.
double share_held_back(const std::vector<AnalysedPicture>& pictures, const VideoStreamSettings& settings,
                       double max_rate, double buffer_seconds);

// Encodes one picture and takes its packets; how an encoder is shown to work.
Outcome encode_test_picture(VideoEncoder& encoder);

}  // namespace tamsel::av
