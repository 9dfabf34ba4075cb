/*
 * Gives still pictures of a video, upright and scaled down. open_scaled_reader selects only the
 * video stream, asks for RGB32 pictures at a target size and records the size the decoder actually
 * delivers. read_frame_at either seeks or reads on from the reader's place, as reads_on decides.
 * read_towards then walks decoded samples through next_sample, which returns the picture held back
 * in `pending` before reading more. Every request keeps `cached`, `cache_time`, `pending` and
 * `cached_picture` in step, and later requests decide by them. sample_to_image turns the chosen
 * sample into RGBA, resamples it to the target size and rotates it, and poster_frame does all of
 * this once on a reader of its own.
 */
#include "media/frames.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "media/av/av.h"
#include "numbers.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace tamsel {
namespace {

// Rounds the scaled side to an even number and never returns less than 2. For example, 1921 at
// scale 0.5 gives 480.25 halves, which round to 480, so the side is 960.
std::uint32_t bounded_side(std::uint32_t side, double scale) {
    const std::uint32_t even = saturate_cast<std::uint32_t>(2 * round_half_away(side * scale * 0.5));
    return even < 3 ? 2 : even;
}

// Brings any degree count into 0 to 359: -90 becomes 270 and 450 becomes 90.
std::int32_t normalised(std::int32_t degrees) { return ((degrees % 360) + 360) % 360; }

FrameImage resample_bilinear(const FrameImage& in, std::uint32_t width, std::uint32_t height) {
    FrameImage out{std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4), width, height};
    auto source_position = [](std::uint32_t target, std::uint32_t from, std::uint32_t to) {
        return std::clamp((target + 0.5) * from / to - 0.5, 0.0, static_cast<double>(from - 1));
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        const double sy = source_position(y, in.height, height);
        const auto y0 = static_cast<std::uint32_t>(std::floor(sy));
        // The last row pairs with itself; there sy is clamped to the last row, so fy is 0 and
        // nothing past the picture is read.
        const std::uint32_t y1 = std::min(y0 + 1, in.height - 1);
        const double fy = sy - y0;
        for (std::uint32_t x = 0; x < width; ++x) {
            const double sx = source_position(x, in.width, width);
            const auto x0 = static_cast<std::uint32_t>(std::floor(sx));
            const std::uint32_t x1 = std::min(x0 + 1, in.width - 1);
            const double fx = sx - x0;
            for (int c = 0; c < 4; ++c) {
                auto p = [&](std::uint32_t row, std::uint32_t column) {
                    return static_cast<double>(in.pixels[(static_cast<size_t>(row) * in.width + column) * 4 + c]);
                };
                const double value = ((1 - fx) * p(y0, x0) + fx * p(y0, x1)) * (1 - fy) +
                                     ((1 - fx) * p(y1, x0) + fx * p(y1, x1)) * fy;
                // Each channel is rounded half away from zero and kept within 0 to 255 before it
                // is narrowed to a byte.
                out.pixels[(static_cast<size_t>(y) * width + x) * 4 + c] =
                    static_cast<std::uint8_t>(std::clamp(round_half_away(value), 0.0, 255.0));
            }
        }
    }
    return out;
}

// Turns a picture clockwise by 90, 180 or 270 degrees.
FrameImage rotated(const FrameImage& in, std::int32_t degrees) {
    // Any value other than 90, 180 or 270 falls through with every pixel kept in place.
    if (degrees == 0) return in;
    const std::uint32_t w = in.width;
    const std::uint32_t h = in.height;
    const bool quarter = degrees == 90 || degrees == 270;
    FrameImage out{std::vector<std::uint8_t>(in.pixels.size()), quarter ? h : w, quarter ? w : h};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t ox = x;
            std::uint32_t oy = y;
            // Clockwise by 90, pixel (x, y) moves to column h-1-y, row x. In a 4×3 picture the
            // top-left pixel becomes the top-right one of the 3×4 result.
            if (degrees == 90) {
                ox = h - 1 - y;
                oy = x;
            } else if (degrees == 180) {
                ox = w - 1 - x;
                oy = h - 1 - y;
            } else if (degrees == 270) {
                ox = y;
                oy = w - 1 - x;
            }
            std::copy_n(&in.pixels[(static_cast<size_t>(y) * w + x) * 4], 4,
                        &out.pixels[(static_cast<size_t>(oy) * out.width + ox) * 4]);
        }
    }
    return out;
}

// The sizes passed in stand in when the current type states no frame size. The stride falls back
// to four bytes a pixel of the decoded width.
void read_decoded_size(FrameReader& reader, std::uint32_t unscaled_width, std::uint32_t unscaled_height) {
    const Result<av::MediaType, MediaError> current = reader.reader.current_type(reader.facts.stream_index);
    const auto size = current ? current->frame_size : std::nullopt;
    reader.decoded_width = size ? size->first : unscaled_width;
    reader.decoded_height = size ? size->second : unscaled_height;
    reader.stride = current && current->default_stride ? *current->default_stride
                                                        : static_cast<std::int32_t>(reader.decoded_width * 4);
}

using TimedSample = std::pair<av::Sample, double>;

// Whether the picture at `h` is reached by reading on from the reader's
// place rather than by a seek: it lies ahead, within a second, or further
// on with no key frame between (a seek would land no further on).
bool reads_on(const FrameReader& reader, double h, double half) {
    // A picture more than half a frame behind the reader's place can't be reached by decoding
    // forward, so it needs a seek.
    if (!reader.cached || h < reader.cache_time - half) return false;
    if (h - reader.cache_time < 1.0) return true;
    // A seek lands on the key frame before h. If that key frame is no later than where the reader
    // stands, reading on costs no more. For example, with the reader at 10 s, h at 15 s and the
    // key frame at 8 s, it reads on.
    const std::optional<av::Ticks> key = reader.reader.key_frame_before(av::to_ticks(h));
    return key && av::to_seconds(*key) <= reader.cache_time + half;
}

// The next decoded picture and its time: the one held back from the last
// request first, then the reader's next. Nothing at the end, or on a failure.
std::optional<TimedSample> next_sample(FrameReader& reader) {
    // A picture held back by an earlier request is used before anything new is decoded, so it is
    // not lost.
    if (reader.pending) {
        std::optional<TimedSample> next = std::move(reader.pending);
        reader.pending.reset();
        return next;
    }
    Result<av::ReadResult, MediaError> read = reader.reader.read_sample(reader.facts.stream_index);
    // After a size change the decoded size is read again, with the previous size as the fallback.
    if (read && read->type_changed) read_decoded_size(reader, reader.decoded_width, reader.decoded_height);
    // A failed read, a decoder failure and the stream's end all end the walk alike, and none of
    // them is counted.
    if (!read || read->error || read->end_of_stream || !read->sample) return std::nullopt;
    ++reader.samples_read;
    const double time = av::to_seconds(read->timestamp);
    // The cache time follows every picture read, so reads_on always measures from where the
    // decoder stands.
    reader.cached = true;
    reader.cache_time = time;
    return TimedSample{std::move(*read->sample), time};
}

void stand_in(const FrameReader& reader, const TimedSample& reached, const LongRead& along) {
    // Without a stand_in callback nothing is converted. A picture that fails to convert is skipped
    // without a word.
    if (!along.stand_in) return;
    if (const std::optional<FrameImage> picture = sample_to_image(reader, reached.first)) {
        along.stand_in(*picture, reached.second);
    }
}

// A read given up: its last picture is held back for the next request,
// which reads on from it when it lies ahead.
std::optional<TimedSample> set_aside(FrameReader& reader, std::optional<TimedSample> reached) {
    // The cached picture no longer matches the place the reader now stands, so it is dropped.
    reader.cached_picture.reset();
    if (reached) {
        reader.cached = true;
        reader.cache_time = reached->second;
        reader.pending = std::move(reached);
    }
    return std::nullopt;
}

// Reads on to the picture shown at `h`: the first within half a picture
// of it, else the last before it (the one after held back for the next
// request), else the first after it; the last before it at the end. Nothing
// when nothing was read, or the read gave way.
std::optional<TimedSample> read_towards(FrameReader& reader, double h, double half, const LongRead& along) {
    const auto began = std::chrono::steady_clock::now();
    bool stood_in = false;  // the stand-in's moment has come
    std::optional<TimedSample> earlier;
    while (true) {
        if (stood_in && along.superseded && along.superseded()) return set_aside(reader, std::move(earlier));
        std::optional<TimedSample> next = next_sample(reader);
        if (!next) return earlier;
        // The window is half a frame wide on each side. At 25 fps with h at 2.0 s, a picture at
        // 1.99 s is taken.
        if (next->second >= h - half && next->second <= h + half) return next;
        // A picture past the window goes back to the caller only when nothing earlier was read, as
        // just after a seek. Otherwise the earlier one is used and this one waits in `pending`.
        if (next->second > h + half) {
            if (!earlier) return next;
            reader.pending = std::move(next);
            return earlier;
        }
        earlier = std::move(next);
        if (!stood_in && std::chrono::steady_clock::now() - began >= along.stand_in_after) {
            stood_in = true;
            stand_in(reader, *earlier, along);
        }
    }
}

}  // namespace

std::string frame_reader_error_text(const MediaError& error) {
    return media_failure_text("The frame reader couldn’t be set up", error);
}

namespace {

// Opens the reader with its pictures scaled by what `scale_of` gives for the
// video's facts (at most 1).
Result<FrameReader> open_scaled_reader(const std::filesystem::path& path,
                                       const std::function<double(const VideoTypeFacts&)>& scale_of,
                                       av::ReaderLimits limits) {
    Result<av::Reader, MediaError> opened = av::Reader::open(path, std::move(limits));
    if (!opened) return fail(unreadable_file_text(opened.failure()));
    FrameReader frames(std::move(*opened));
    av::Reader& reader = frames.reader;

    const ChosenStreams chosen = choose_streams(reader_streams(reader));
    const std::optional<StreamEntry>& video = chosen.video;
    if (!video) return fail("This file has no video in it.");
    frames.facts = read_video_type(path, reader, video->stream_index, video->native_type);
    // The same length as the probe gives the trim sheet.
    frames.duration = media_length(reader, video->stream_index,
                                   chosen.sound ? std::optional<std::uint32_t>(chosen.sound->stream_index)
                                                : std::nullopt);
    // Every stream is left out and then only the video is selected, so reads decode no sound.
    reader.set_stream_selection(av::kAnyStream, false);
    reader.set_stream_selection(video->stream_index, true);

    const std::uint32_t width = frames.facts.width;
    const std::uint32_t height = frames.facts.height;
    // The scale is capped at 1, so pictures are never enlarged.
    const double scale = std::min(scale_of(frames.facts), 1.0);
    frames.target_width = bounded_side(width, scale);
    frames.target_height = bounded_side(height, scale);

    const std::uint32_t stream = video->stream_index;
    // If the target size is refused, a request at 0 by 0 is tried. The codec counts as unreadable
    // only when both are refused, and sample_to_image resamples whatever size then comes out.
    if (!reader.set_current_type(stream,
                                 video_media_type(av::RawFormat::RGB32, frames.target_width, frames.target_height)) &&
        !reader.set_current_type(stream, video_media_type(av::RawFormat::RGB32, 0, 0))) {
        return fail(unreadable_codec_text(frames.facts.subtype));
    }
    const Result<av::MediaType, MediaError> current = reader.current_type(stream);
    if (!current) return fail(frame_reader_error_text(current.failure()));
    read_decoded_size(frames, width, height);
    return frames;
}

}  // namespace

Result<FrameReader> open_frame_reader(const std::filesystem::path& path, std::uint32_t bound,
                                      av::ReaderLimits limits) {
    // A bound below 3 becomes 2. The scale is the bound over the longer side, so 320 for a
    // 1920×1080 video gives 320×180. The max with 1 keeps a zero-sided video from dividing by
    // zero.
    const double limit = bound < 3 ? 2.0 : static_cast<double>(bound);
    return open_scaled_reader(
        path, [limit](const VideoTypeFacts& facts) { return limit / std::max({facts.width, facts.height, 1u}); },
        std::move(limits));
}

std::optional<FrameImage> sample_to_image(const FrameReader& reader, const av::Sample& sample) {
    const AVFrame* frame = av::frame_of(sample);
    // Only BGRA frames of positive size are turned into pictures; anything else gives nothing.
    if (frame == nullptr || frame->format != AV_PIX_FMT_BGRA || frame->width <= 0 || frame->height <= 0) {
        return std::nullopt;
    }
    const auto width = static_cast<std::uint32_t>(frame->width);
    const auto height = static_cast<std::uint32_t>(frame->height);
    FrameImage image{std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4), width, height};
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows are stepped by the frame's linesize, which may exceed width × 4.
        const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        std::uint8_t* out = &image.pixels[static_cast<size_t>(y) * width * 4];
        for (std::uint32_t x = 0; x < width; ++x) {
            // Bytes 0 and 2 swap to turn B, G, R, A into R, G, B, and alpha is set to 255.
            out[x * 4 + 0] = row[x * 4 + 2];
            out[x * 4 + 1] = row[x * 4 + 1];
            out[x * 4 + 2] = row[x * 4 + 0];
            out[x * 4 + 3] = 255;
        }
    }
    if (width != reader.target_width || height != reader.target_height) {
        image = resample_bilinear(image, reader.target_width, reader.target_height);
    }
    // Resampling comes before rotation because the target sides are those before rotation.
    return rotated(image, normalised(reader.facts.rotation));
}

std::optional<FrameImage> read_frame_at(FrameReader& reader, double seconds, const LongRead& along) {
    // The time is clamped to 0 through one millisecond before the end, so a 10 s video is read at
    // 9.999 s at most. half is half a frame period, with fps taken as at least 1.
    const double h = std::min(std::max(seconds, 0.0), std::max(reader.duration - 0.001, 0.0));
    const double half = 0.5 / std::max(reader.facts.fps, 1.0);

    if (reads_on(reader, h, half)) {
        // Within half a frame of the cache time the last picture is reused. Otherwise the read
        // goes on from the reader's place without seeking.
        if (std::abs(h - reader.cache_time) <= half && reader.cached_picture) return reader.cached_picture;
    } else {
        if (!seek_reader(reader.reader, h)) return std::nullopt;
        ++reader.seeks;
        reader.cached = false;
        // The held-back picture belongs to the place the reader left, so it is dropped after a
        // seek.
        reader.pending.reset();
    }
    std::optional<TimedSample> used = read_towards(reader, h, half, along);
    if (!used) return std::nullopt;
    reader.cached = true;
    reader.cache_time = used->second;
    reader.cached_picture = sample_to_image(reader, used->first);
    return reader.cached_picture;
}

namespace {

std::optional<FrameImage> poster_from(Result<FrameReader> reader, const ReadWatch& watch, double seconds) {
    if (!reader) return std::nullopt;
    // A time at or past the end becomes half the length, so 10 s into an 8 s video reads 4 s. A
    // length of 0 leaves the time as asked.
    if (reader->duration > 0 && seconds >= reader->duration) seconds = reader->duration / 2;
    std::optional<FrameImage> picture = read_frame_at(*reader, seconds);
    // A stopped read finds the file's end early: its picture is not the one asked for.
    if (watch.stopped()) return std::nullopt;
    return picture;
}

}  // namespace

std::optional<FrameImage> poster_frame(const std::filesystem::path& path, double seconds, std::uint32_t bound,
                                       const ReadBounds& bounds) {
    const ReadWatch watch(bounds);
    return poster_from(open_frame_reader(path, bound, watch.limits()), watch, seconds);
}

std::optional<FrameImage> poster_frame(const std::filesystem::path& path, double seconds, PictureBox box,
                                       const ReadBounds& bounds) {
    const ReadWatch watch(bounds);
    // The scale is the smaller of the box's two ratios. A 1920×1080 video turned by 90 into a
    // 200×200 box gets 200/1920, which makes 200×112 before rotation and 112×200 as shown.
    const auto scale_of = [box](const VideoTypeFacts& facts) {
        // The facts' sides are before rotation; the box is as shown.
        const bool turned = facts.rotation == 90 || facts.rotation == 270;
        const double shown_width = std::max(turned ? facts.height : facts.width, 1u);
        const double shown_height = std::max(turned ? facts.width : facts.height, 1u);
        // Box sides below 2 count as 2, as in bounded_side.
        return std::min(std::max(box.width, 2u) / shown_width, std::max(box.height, 2u) / shown_height);
    };
    return poster_from(open_scaled_reader(path, scale_of, watch.limits()), watch, seconds);
}

}  // namespace tamsel
