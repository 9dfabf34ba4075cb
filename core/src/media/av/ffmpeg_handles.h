/*
 * Each FFmpeg type is paired with the call that frees it, and the aliases give std::unique_ptr
 * owners for them; the tick helpers convert between the layer's time unit and any FFmpeg time base
 * through av_rescale_q. std::unique_ptr calls a deleter only for a non-null pointer, so an empty
 * owner frees nothing.
 */
#pragma once
// Owners for FFmpeg's objects, so that every path frees them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>

#include "media/layer/ticks.h"

namespace tamsel::av {

// The deleter gets its own copy of the pointer, so a free call that takes the pointer's address
// nulls only that copy, and the owner has already let go of it.
struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct GraphFree {
    void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwrFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
// sws_freeContext takes the pointer itself, as av_audio_fifo_free below does, so there is no
// address to pass.
struct SwsFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct FifoFree {
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
// Drops one reference only: the frames pool that the encoder keeps in a BufferPtr is also
// referenced separately by the codec context's hw_frames_ctx.
struct BufferUnref {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

// The layer's time unit as FFmpeg's time base.
inline constexpr AVRational kTicks{1, static_cast<int>(kTicksPerSecond)};

// A time or a length in an FFmpeg time base as ticks, and back; both round
// to the nearest.
inline Ticks to_ticks(std::int64_t value, AVRational time_base) {
    // With kTicks at 1/kTicksPerSecond, a value of 3003 in 1/90000 becomes 3003 × kTicksPerSecond
    // / 90000 ticks, rounded to the nearest tick.
    return Ticks{av_rescale_q(value, time_base, kTicks)};
}
inline std::int64_t in_time_base(Ticks ticks, AVRational time_base) {
    return av_rescale_q(ticks.value, kTicks, time_base);
}

}  // namespace tamsel::av
