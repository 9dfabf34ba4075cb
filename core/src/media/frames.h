#pragma once
// Still pictures of a video: an open reader that gives the picture shown at
// a time, upright and no larger than a bound, however far it lies from the
// key frame before it, reusing its last picture and reading forward rather
// than seeking where that costs less; and the one-shot poster frame of the
// job cards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/layer/layer.h"
#include "media/av_helpers.h"
#include "media/probe.h"
#include "result.h"

namespace tamsel {

// RGBA, 4 bytes a pixel, rows top to bottom, alpha 255.
struct FrameImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// An open video that one thread reads pictures from.
struct FrameReader {
    explicit FrameReader(av::Reader opened) : reader(std::move(opened)) {}

    bool cached = false;
    double cache_time = 0;
    std::optional<FrameImage> cached_picture;
    VideoTypeFacts facts;
    av::Reader reader;
    double duration = 0;
    std::optional<std::pair<av::Sample, double>> pending;  // read ahead, with its time
    std::uint32_t decoded_width = 0;
    std::uint32_t decoded_height = 0;
    std::int32_t stride = 0;
    std::uint32_t target_width = 2;  // before rotation
    std::uint32_t target_height = 2;
    // What the reader has done, for whoever wants to know what a request cost.
    std::uint64_t seeks = 0;
    std::uint64_t samples_read = 0;
};

Result<FrameReader> open_frame_reader(const std::filesystem::path& path, std::uint32_t bound,
                                      av::ReaderLimits limits = {});

// What a read that takes long does on its way, for a caller that wants a
// picture sooner (the trim preview while a handle moves) or may come to
// want another one. Once the read has gone on for `stand_in_after` with a
// picture before its time in hand, that picture goes to `stand_in` with its
// own time, once; from then on `superseded` is asked before each further
// picture, and when it says so the read gives up.
struct LongRead {
    std::chrono::milliseconds stand_in_after{140};
    std::function<void(const FrameImage& picture, double seconds)> stand_in;
    std::function<bool()> superseded;
};

// The picture shown at `seconds`, however far it lies from the key frame
// before it; nothing when none could be read, or when the read was given
// up. A read given up keeps its place: a later request ahead of it reads on
// from there.
std::optional<FrameImage> read_frame_at(FrameReader& reader, double seconds, const LongRead& along = {});

// One picture at `seconds` (half the length when that is past the end),
// its longer side at most `bound`; nothing on any failure, and nothing once
// the read is stopped by its bounds.
std::optional<FrameImage> poster_frame(const std::filesystem::path& path, double seconds, std::uint32_t bound,
                                       const ReadBounds& bounds = {});

// Room for a picture, in pixels, as it is shown (upright).
struct PictureBox {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The same, the picture as large as fits in `box` as it is shown (never
// larger than the video's own pictures).
std::optional<FrameImage> poster_frame(const std::filesystem::path& path, double seconds, PictureBox box,
                                       const ReadBounds& bounds = {});

// A decoded picture at the reader's target size, upright.
std::optional<FrameImage> sample_to_image(const FrameReader& reader, const av::Sample& sample);

std::string frame_reader_error_text(const MediaError& error);

}  // namespace tamsel
