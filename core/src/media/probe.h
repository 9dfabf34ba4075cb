#pragma once
// The facts of a video file: what the planner, the cards and the conversion
// need, or a sentence that says why the file can't be used.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "media/layer/layer.h"
#include "media/av_helpers.h"
#include "result.h"
#include "video_info.h"

namespace tamsel {

// What the native format of a video stream says.
struct VideoTypeFacts {
    double fps = 30;                 // three decimals; 30 when missing or implausible
    av::MediaType subtype;           // the stream's format (codec and its four-character code)
    std::uint32_t stream_index = 0;
    std::uint32_t width = 0;         // with the pixel aspect ratio applied, before rotation
    std::uint32_t height = 0;
    std::int32_t rotation = 0;       // clockwise for display: 0, 90, 180 or 270
    bool ten_bit = false;            // the pictures have more than 8 bits per sample
};

// Reads a video stream's facts; the matrix in its own track's header gives
// the rotation of an MP4-family file, the stream's display matrix any other's.
VideoTypeFacts read_video_type(const std::filesystem::path& path, const av::Reader& reader,
                               std::uint32_t stream_index, const av::MediaType& native);

// "H.264", "HEVC", "AV1", "DV", "ProRes" …: the name people know the format
// by, else the container's four-character code, or "an unknown format".
std::string codec_display_name(const av::MediaType& subtype);

// The sentence for a video this machine cannot decode.
std::string unreadable_codec_text(const av::MediaType& subtype);

// The sentence for a file that could not be opened: that Tamsel isn't
// allowed to read it when the system refused (EACCES, EPERM), that it
// doesn't exist (ENOENT, ENOTDIR), that its path is too long, or else that
// it can't be read as a video.
std::string unreadable_file_text(const MediaError& error);

using av::FileFormat;
using av::sniff_format;

// Whether the file is an MP4 or QuickTime file (its first box the file
// type) without its index (no "moov" box among the boxes at its top), as a
// recorder leaves it until it stops: the media data is written first.
bool mp4_without_index(const std::filesystem::path& path);

// How long a file without its index is watched: recorders write at least
// every second or so.
inline constexpr std::chrono::seconds kWritingWatch{2};

// Whether the file's size or time of change moves within `kWritingWatch`
// on the bounds' clock (`now`): something is still writing it. False once
// the read is cancelled.
bool still_being_written(const std::filesystem::path& path, const ReadBounds& bounds);

// Gathers the facts, or says in one sentence why the file can't be used;
// within its bounds, else the stop's failure (a cancel, or that it took too
// long). A file without its index that something is still writing is told
// as such (`kStillBeingWritten`).
Result<VideoInfo> probe_video(const std::filesystem::path& path, const ReadBounds& bounds = {});

}  // namespace tamsel
