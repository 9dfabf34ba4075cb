/*
 * Translates FFmpeg's codec, colour, range and pixel-format values to the layer's own and back,
 * and wraps FFmpeg error codes and frames into the layer's `Error` and `Sample`. Codecs go through
 * the `kCodecs` table, searched in both directions. A codec missing from the table becomes
 * `CodecId::Other` one way and `AV_CODEC_ID_NONE` the other. Transfer, primaries and matrix are
 * plain casts, kept right by the static_asserts below. Range is switched because the two enums
 * number it differently.
 */
#include "media/av/av.h"

#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace tamsel::av {

// The zeroed buffer gives a terminated string of at most AV_ERROR_MAX_STRING_SIZE bytes. The
// numeric code is kept beside the text.
Error ffmpeg_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return Error{code, text};
}

// `av_frame_clone` takes a new reference to the frame's buffers. The `Picture` frees it with
// `av_frame_free` when its last shared owner goes.
Sample sample_from_frame(const AVFrame* frame, Ticks time, Ticks duration) {
    return Sample::from_picture(std::make_shared<const Sample::Picture>(av_frame_clone(frame)), time, duration);
}

// True only when the linked FFmpeg has a decoder for the codec's FFmpeg id.
bool has_decoder(CodecId codec) { return avcodec_find_decoder(ffmpeg_codec(codec)) != nullptr; }

namespace {

// Each pair is unique on both sides, so the two lookups are inverses. A new codec needs one entry
// here and nothing else.
constexpr std::pair<CodecId, AVCodecID> kCodecs[] = {
    {CodecId::H264, AV_CODEC_ID_H264},
    {CodecId::Hevc, AV_CODEC_ID_HEVC},
    {CodecId::Av1, AV_CODEC_ID_AV1},
    {CodecId::Vp9, AV_CODEC_ID_VP9},
    {CodecId::Vp8, AV_CODEC_ID_VP8},
    {CodecId::Mpeg4, AV_CODEC_ID_MPEG4},
    {CodecId::Mpeg2, AV_CODEC_ID_MPEG2VIDEO},
    {CodecId::Mpeg1, AV_CODEC_ID_MPEG1VIDEO},
    {CodecId::Wmv1, AV_CODEC_ID_WMV1},
    {CodecId::Wmv2, AV_CODEC_ID_WMV2},
    {CodecId::Wmv3, AV_CODEC_ID_WMV3},
    {CodecId::Vc1, AV_CODEC_ID_VC1},
    {CodecId::Mjpeg, AV_CODEC_ID_MJPEG},
    {CodecId::H263, AV_CODEC_ID_H263},
    {CodecId::ProRes, AV_CODEC_ID_PRORES},
    {CodecId::DnxHd, AV_CODEC_ID_DNXHD},
    {CodecId::Ffv1, AV_CODEC_ID_FFV1},
    {CodecId::Gif, AV_CODEC_ID_GIF},
    {CodecId::RawVideo, AV_CODEC_ID_RAWVIDEO},
    {CodecId::MsMpeg4v1, AV_CODEC_ID_MSMPEG4V1},
    {CodecId::MsMpeg4v2, AV_CODEC_ID_MSMPEG4V2},
    {CodecId::MsMpeg4v3, AV_CODEC_ID_MSMPEG4V3},
    {CodecId::Flv1, AV_CODEC_ID_FLV1},
    {CodecId::Svq1, AV_CODEC_ID_SVQ1},
    {CodecId::Svq3, AV_CODEC_ID_SVQ3},
    {CodecId::Aac, AV_CODEC_ID_AAC},
    {CodecId::Opus, AV_CODEC_ID_OPUS},
    {CodecId::Ac3, AV_CODEC_ID_AC3},
    {CodecId::Eac3, AV_CODEC_ID_EAC3},
    {CodecId::PcmS16le, AV_CODEC_ID_PCM_S16LE},
    {CodecId::PcmS16be, AV_CODEC_ID_PCM_S16BE},
};

// Our colour enums carry H.273's code points, as FFmpeg's do.
static_assert(static_cast<int>(ColorTransfer::Bt709) == AVCOL_TRC_BT709);
// Each assert fails the build if an enumerator stops matching FFmpeg's number. That is what lets
// the casts further down be plain.
static_assert(static_cast<int>(ColorTransfer::Unspecified) == AVCOL_TRC_UNSPECIFIED);
static_assert(static_cast<int>(ColorTransfer::Smpte2084) == AVCOL_TRC_SMPTE2084);
static_assert(static_cast<int>(ColorTransfer::AribStdB67) == AVCOL_TRC_ARIB_STD_B67);
static_assert(static_cast<int>(ColorPrimaries::Bt709) == AVCOL_PRI_BT709);
static_assert(static_cast<int>(ColorPrimaries::Unspecified) == AVCOL_PRI_UNSPECIFIED);
static_assert(static_cast<int>(ColorPrimaries::Bt2020) == AVCOL_PRI_BT2020);
static_assert(static_cast<int>(ColorMatrix::Rgb) == AVCOL_SPC_RGB);
static_assert(static_cast<int>(ColorMatrix::Bt709) == AVCOL_SPC_BT709);
static_assert(static_cast<int>(ColorMatrix::Unspecified) == AVCOL_SPC_UNSPECIFIED);
static_assert(static_cast<int>(ColorMatrix::Bt470Bg) == AVCOL_SPC_BT470BG);
static_assert(static_cast<int>(ColorMatrix::Smpte170M) == AVCOL_SPC_SMPTE170M);
static_assert(static_cast<int>(ColorMatrix::Bt2020Ncl) == AVCOL_SPC_BT2020_NCL);

}  // namespace

// AV_CODEC_ID_HEVC gives CodecId::Hevc. Any codec not listed gives CodecId::Other rather than
// None.
CodecId codec_id_of(AVCodecID codec) {
    if (codec == AV_CODEC_ID_NONE) return CodecId::None;
    for (const auto& [ours, theirs] : kCodecs) {
        if (theirs == codec) return ours;
    }
    return CodecId::Other;
}

// `codec_name` is empty when FFmpeg has no descriptor or no long name for the codec.
void set_codec(MediaType& type, AVCodecID codec) {
    type.codec = codec_id_of(codec);
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
    type.codec_name = descriptor != nullptr && descriptor->long_name != nullptr ? descriptor->long_name : "";
}

// `None`, `Other` and any id not in the table give AV_CODEC_ID_NONE.
AVCodecID ffmpeg_codec(CodecId codec) {
    for (const auto& [ours, theirs] : kCodecs) {
        if (ours == codec) return theirs;
    }
    return AV_CODEC_ID_NONE;
}

// The cast passes through a code point that has no named enumerator unchanged, so a round trip
// keeps it.
ColorTransfer transfer_of(AVColorTransferCharacteristic transfer) { return static_cast<ColorTransfer>(transfer); }
AVColorTransferCharacteristic ffmpeg_transfer(ColorTransfer transfer) {
    return static_cast<AVColorTransferCharacteristic>(transfer);
}
ColorPrimaries primaries_of(AVColorPrimaries primaries) { return static_cast<ColorPrimaries>(primaries); }
AVColorPrimaries ffmpeg_primaries(ColorPrimaries primaries) { return static_cast<AVColorPrimaries>(primaries); }
ColorMatrix matrix_of(AVColorSpace matrix) { return static_cast<ColorMatrix>(matrix); }
AVColorSpace ffmpeg_matrix(ColorMatrix matrix) { return static_cast<AVColorSpace>(matrix); }

// MPEG range is limited and JPEG range is full. Unspecified and any other value give Unspecified.
ColorRange range_of(AVColorRange range) {
    switch (range) {
        case AVCOL_RANGE_MPEG: return ColorRange::Limited;
        case AVCOL_RANGE_JPEG: return ColorRange::Full;
        default: return ColorRange::Unspecified;
    }
}

// A value outside the three enumerators also reaches the return below.
AVColorRange ffmpeg_range(ColorRange range) {
    switch (range) {
        case ColorRange::Limited: return AVCOL_RANGE_MPEG;
        case ColorRange::Full: return AVCOL_RANGE_JPEG;
        case ColorRange::Unspecified: break;
    }
    return AVCOL_RANGE_UNSPECIFIED;
}

// YUVJ420P is FFmpeg's full-range 4:2:0 planar format. Every other format is Other.
PixelFormat pixel_format_of(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P: return PixelFormat::Yuv420;
        case AV_PIX_FMT_YUVJ420P: return PixelFormat::Yuv420Full;
        default: return PixelFormat::Other;
    }
}

}  // namespace tamsel::av
