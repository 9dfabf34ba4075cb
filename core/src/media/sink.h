#pragma once
// The copy's MP4 writer and its two streams, as the program sets them up:
// the writer (on the graphics device when one is given), a video stream at
// the planned bit rate with a key frame about every two seconds, in one pass
// or in either of x264's or x265's two, and an AAC sound stream at the byte
// rate chosen here. Which encoder runs, its profile and how it holds the
// rate are the media layer's (av/encoders.cpp).

#include <cstdint>
#include <filesystem>

#include "media/layer/layer.h"
#include "media/av_helpers.h"

namespace tamsel {

Result<av::Writer, MediaError> create_copy_writer(const std::filesystem::path& path, const av::GpuDevice* device);

// A key frame about every two seconds: 2 × fps rounded, at least 1.
std::uint32_t gop_size(double fps);

// The AAC byte rate nearest to bit rate ÷ 8 among 12,000, 16,000, 20,000 and
// 24,000 bytes per second (a tie goes to the smaller); a bit rate above 0 and
// below 96,000 is taken as it is (at least a byte a second).
std::uint32_t aac_byte_rate(std::int32_t bit_rate);

// A video stream of `fps` pictures a second as the program writes it: its
// frame rate as a ratio, a key frame about every two seconds, one pass. The
// caller sets the rest by name (the pictures, their size, the codec, the
// rate, the passes) and gives it to `Writer::add_video_stream`.
av::VideoStreamSettings video_stream_at(double fps);

// Takes 16-bit interleaved PCM at the sample rate and channel count given.
Result<std::uint32_t, MediaError> add_audio_stream(av::Writer& writer, std::uint32_t sample_rate,
                                                std::uint32_t channels, std::int32_t bit_rate);

}  // namespace tamsel
