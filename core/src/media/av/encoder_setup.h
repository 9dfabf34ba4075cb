#pragma once
// Opening a video encoder with the program's settings and bringing pictures
// into the format it takes (encoders.cpp); shared by the sink writer and the
// check that a hardware encoder really works.

#include <string>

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

// Encodes one picture and takes its packets; how an encoder is shown to work.
Outcome encode_test_picture(VideoEncoder& encoder);

}  // namespace tamsel::av
