#include "media/av/av.h"

#include <fmt/format.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace tamsel::av {
namespace {

const char* format_name(RawFormat format) {
    switch (format) {
        case RawFormat::P010: return "p010le";
        case RawFormat::RGB32: return "bgra";
        default: return "nv12";
    }
}

// The planar layout zscale writes for a semi-planar format (zscale writes no
// semi-planar one); for RGB, its own RGB.
std::string planar_step(RawFormat format) {
    switch (format) {
        case RawFormat::P010: return "format=yuv420p10le,";
        case RawFormat::RGB32: return "";
        default: return "format=yuv420p,";
    }
}

std::string size_options(const VideoChainRequest& request) {
    if (request.width == 0 || request.height == 0) return "";
    return fmt::format("w={}:h={}:", request.width, request.height);
}

// zscale names a colour by the same words FFmpeg's own tables use, except
// for the matrix of BT.2020, which it spells its own way. The primaries are
// stated on both sides of the step into linear light: left open on the output
// side, they would be the frame's own, and a frame that states none (common
// for HDR) would then ask zimg for a conversion into "unspecified", which it
// refuses.
std::string zscale_input(const VideoChainRequest& request) {
    const char* transfer = av_color_transfer_name(request.source_transfer);
    const bool stated = request.source_primaries != AVCOL_PRI_UNSPECIFIED &&
                        request.source_primaries != AVCOL_PRI_RESERVED0 &&
                        request.source_primaries != AVCOL_PRI_RESERVED;
    // Every HDR picture is BT.2020 when it does not say otherwise.
    const char* primaries = stated ? av_color_primaries_name(request.source_primaries) : "bt2020";
    const char* matrix = "2020_ncl";
    if (request.source_matrix == AVCOL_SPC_BT2020_CL) matrix = "2020_cl";
    if (request.source_matrix == AVCOL_SPC_BT709) matrix = "709";
    const char* range = request.source_range == AVCOL_RANGE_JPEG ? "full" : "limited";
    return fmt::format("tin={}:pin={}:min={}:rin={}:p={}", transfer, primaries, matrix, range, primaries);
}

// An untagged HD picture is BT.709; swscale would take it for BT.601 (and
// then convert it, slowly and wrongly).
std::string input_matrix(const VideoChainRequest& request) {
    if (request.source_matrix == AVCOL_SPC_UNSPECIFIED && request.source_height >= 720) return "in_color_matrix=bt709:";
    return "";
}

}  // namespace

bool is_hdr_transfer(AVColorTransferCharacteristic transfer) {
    return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

std::string video_filter_chain(const VideoChainRequest& request) {
    if (request.inverse_telecine) {
        // Each picture is rebuilt from the field pair that matches best
        // (fieldmatch); one that still shows combing matches none and is
        // deinterlaced; then of every five pictures the one nearest its
        // neighbour, the repeat, is dropped (decimate).
        VideoChainRequest rest = request;
        rest.inverse_telecine = false;
        rest.deinterlace = false;
        return "fieldmatch=order=auto:combmatch=full,bwdif=mode=send_frame:parity=auto:deint=interlaced,"
               "decimate," +
               video_filter_chain(rest);
    }
    if (request.deinterlace) {
        // Before any scaling, which would blend the two fields of a picture
        // into one. Each picture stays one picture, at its own time; its
        // field order is the one the reader marked on it, and a picture the
        // reader did not mark interlaced passes untouched.
        VideoChainRequest rest = request;
        rest.deinterlace = false;
        return "bwdif=mode=send_frame:parity=auto:deint=interlaced," + video_filter_chain(rest);
    }
    if (request.flatten) {
        // Colour times alpha is the picture laid over black; over white it
        // is the same for the colours turned over, which are turned back.
        VideoChainRequest rest = request;
        rest.flatten = false;
        const char* laid = request.white_backdrop ? "negate,premultiply=inplace=1,negate"
                                                  : "premultiply=inplace=1";
        return fmt::format("format=gbrap,{},", laid) + video_filter_chain(rest);
    }
    const char* out = format_name(request.format);
    const bool hdr = is_hdr_transfer(request.source_transfer);
    if (hdr && (request.format != RawFormat::P010 || request.to_standard_range)) {
        // Into linear light, tone-mapped there, then BT.709 limited range.
        // zscale itself makes the YUV, so that swscale only interleaves its
        // chroma. Left to swscale, the step from zscale's float RGB to NV12
        // or P010 clips each colour first and weighs them by BT.601, where
        // zscale weighs the tone map's colours by BT.709 as they are: the
        // picture comes out far brighter than the tone curve makes it.
        return fmt::format(
            "zscale={}{}:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
            "zscale=t=bt709:m=bt709:r=limited,{}format={},setsar=1",
            size_options(request), zscale_input(request), planar_step(request.format), out);
    }
    if (request.to_standard_range && request.format != RawFormat::RGB32) {
        return fmt::format("scale={}flags=bicubic:{}out_color_matrix=bt709:out_range=tv,format={},setsar=1",
                           size_options(request), input_matrix(request), out);
    }
    return fmt::format("scale={}flags=bicubic{},format={},setsar=1", size_options(request),
                       input_matrix(request).empty() ? "" : ":in_color_matrix=bt709", out);
}

}  // namespace tamsel::av
