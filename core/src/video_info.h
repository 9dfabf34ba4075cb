#pragma once
// The facts of one probed video, and the part of it to keep.

#include <cstdint>
#include <string>

namespace tamsel {

struct VideoInfo {
    std::string codec_name;       // display name of the video format
    double duration = 0;          // seconds; above 0 after a successful probe
    double fps = 30;              // 30 when the file gives none or an implausible one; a film's own rate when telecined
    std::uint64_t file_bytes = 0;  // 0 when the size cannot be read
    double video_bitrate = 0;     // bit/s; 0 when the file does not tell
    double audio_bitrate = 0;     // bit/s: stated, else measured or the format's usual rate; 0 when silent
    std::int32_t width = 16;      // as displayed (pixel aspect and rotation applied)
    std::int32_t height = 16;
    std::int32_t channels = 2;    // 2 when the file does not tell, or silent
    std::int32_t sample_rate = 0;  // 0 when the file does not tell, or silent
    std::int32_t rotation = 0;    // 0, 90, 180 or 270 degrees, clockwise for display
    bool has_audio = false;       // a sound stream this machine can decode
    bool hdr = false;
    // H.264 (8-bit 4:2:0, standard range) with AAC sound or none, in an MP4
    // or MOV file: what phones, browsers and chat apps play as it is.
    bool plays_everywhere = false;
    // Some of the picture is see-through (an alpha channel that isn't
    // opaque everywhere): a copy lays it over a backdrop.
    bool transparent = false;
    // Film carried in interlaced 29.97 fps pictures by repeating fields: a
    // copy rebuilds the film's pictures, at the film's rate (`fps`).
    bool telecined = false;
    // The reader's name for the file's kind: "mov,mp4,m4a,3gp,3g2,mj2",
    // "matroska,webm"; empty when not read.
    std::string container;
};

// Seconds from the start of the source.
struct TrimRange {
    double start = 0;
    double end = 0;
    bool operator==(const TrimRange&) const = default;
};

// The part is long enough to keep (half a second, give or take): the trim
// sheet's rule, and that of `tamsel fit --start --end`.
inline bool trim_valid(double start, double end) { return end - start >= 0.499999; }
// The part is the whole video, within 0.05 s at each end: no trim at all.
inline bool trim_whole(double start, double end, double duration) {
    return start <= 0.05 && end >= duration - 0.05;
}

}  // namespace tamsel
