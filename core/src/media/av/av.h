#pragma once
// The media layer's private side: what its own sources (and the tests that
// read FFmpeg's records) share about FFmpeg. Nothing outside the media
// library includes it: its folder is given to tamsel_media alone
// (core/CMakeLists.txt), and FFmpeg's headers open only where the build sets
// TAMSEL_READS_FFMPEG. The layer's face is media/layer/layer.h.

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <functional>
#include <memory>
#include <string>

#include "media/layer/layer.h"

namespace tamsel::av {

// [SECTION] FFmpeg's records inside the layer's own

Error ffmpeg_error(int code);

// A decoded picture: an FFmpeg frame, held by reference.
struct Sample::Picture {
    explicit Picture(AVFrame* held) : frame(held) {}
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() { av_frame_free(&frame); }
    AVFrame* frame;
};

// Takes a new reference to the frame.
Sample sample_from_frame(const AVFrame* frame, Ticks time, Ticks duration);

// The frame of a decoded picture; null for a byte sample.
inline const AVFrame* frame_of(const Sample& sample) {
    const Sample::Picture* picture = sample.picture();
    return picture != nullptr ? picture->frame : nullptr;
}

// A graphics device's FFmpeg context, held by reference.
struct GpuDevice::Context {
    explicit Context(AVBufferRef* held) : ref(held) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { av_buffer_unref(&ref); }
    AVBufferRef* ref;
};

// [SECTION] Filter graph text

struct VideoChainRequest {
    RawFormat format = RawFormat::NV12;  // NV12, P010 or RGB32
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The source's colour, for turning HDR into standard range.
    AVColorTransferCharacteristic source_transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorPrimaries source_primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorSpace source_matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange source_range = AVCOL_RANGE_UNSPECIFIED;
    std::uint32_t source_height = 0;
    bool to_standard_range = false;  // BT.709 limited-range output asked for
    // Pictures marked interlaced come out as whole pictures (players do not
    // deinterlace a file whose pictures say they are progressive).
    bool deinterlace = false;
    // Film carried in interlaced pictures comes out at its own rate: fields
    // matched into the film's pictures, the repeats dropped (one in five),
    // and a picture that matches no field deinterlaced.
    bool inverse_telecine = false;
    // The pictures carry an alpha channel: they are laid over white, or
    // else over black, before anything else is done to them.
    bool flatten = false;
    bool white_backdrop = false;
};

bool is_hdr_transfer(AVColorTransferCharacteristic transfer);

// The filter chain that brings decoded pictures to the size and format asked
// for: scale and format for standard range; a tone map into BT.709 for an HDR
// source going to 8 bits or asked for standard range; P010 with the source's
// colour kept otherwise. A picture that does not say its colour matrix is
// BT.709 from 720 rows on and BT.601 below, as players take it. Asked to
// deinterlace, the chain first turns each picture marked interlaced into one
// whole picture in its own field order, and leaves the others as they are;
// asked to inverse-telecine, it first rebuilds the film's pictures.
// A picture with an alpha channel is then laid over its backdrop.
std::string video_filter_chain(const VideoChainRequest& request);

// For tests: a change every reader makes to the chain it builds its picture
// graph from, to see how the reader meets a graph that fails. Empty: none.
void set_video_chain_edit(std::function<std::string(const std::string&)> edit);

// FFmpeg's values and ours, both ways (common.cpp).
CodecId codec_id_of(AVCodecID codec);
AVCodecID ffmpeg_codec(CodecId codec);
// The type's codec and codec_name, from FFmpeg's codec.
void set_codec(MediaType& type, AVCodecID codec);
ColorTransfer transfer_of(AVColorTransferCharacteristic transfer);
AVColorTransferCharacteristic ffmpeg_transfer(ColorTransfer transfer);
ColorPrimaries primaries_of(AVColorPrimaries primaries);
AVColorPrimaries ffmpeg_primaries(ColorPrimaries primaries);
ColorMatrix matrix_of(AVColorSpace matrix);
AVColorSpace ffmpeg_matrix(ColorMatrix matrix);
ColorRange range_of(AVColorRange range);
AVColorRange ffmpeg_range(ColorRange range);
PixelFormat pixel_format_of(AVPixelFormat format);

}  // namespace tamsel::av
