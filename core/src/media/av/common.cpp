#include "media/av/av.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace tamsel::av {

Error ffmpeg_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return Error{code, text};
}

void Sample::FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

Sample Sample::from_bytes(std::vector<std::uint8_t> bytes, Ticks time, Ticks duration) {
    Sample sample;
    sample.bytes_ = std::move(bytes);
    sample.time_ = time;
    sample.duration_ = duration;
    return sample;
}

Sample Sample::from_frame(const AVFrame* frame, Ticks time, Ticks duration) {
    Sample sample;
    sample.frame_ = std::shared_ptr<AVFrame>(av_frame_clone(frame), FrameFree{});
    sample.time_ = time;
    sample.duration_ = duration;
    return sample;
}

bool has_decoder(AVCodecID codec) { return avcodec_find_decoder(codec) != nullptr; }

}  // namespace tamsel::av
