#pragma once
// Synthetic test clips: H.264 video of the moving test pictures, optionally
// the 440 Hz tone as AAC sound, index first, and for a portrait clip a
// quarter turn in the video track. The self-test, the bench and the
// automation's generate command make their fixtures with it.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "media/layer/ticks.h"
#include "result.h"

namespace tamsel {

struct TestClipSpec {
    double seconds = 4.0;
    std::uint32_t width = 1280;   // before the size rule
    std::uint32_t height = 720;
    std::uint32_t fps = 30;
    std::uint32_t bit_rate = 8'000'000;
    bool sound = true;
    bool portrait = false;  // the track is marked as turned a quarter clockwise
};

// The values a clip is written with, derived once from its spec.
struct TestClipLayout {
    std::uint32_t width = 16;   // even, at least 16
    std::uint32_t height = 16;
    std::uint32_t rate = 1;     // frames per second, 1 for an fps of 0
    std::uint64_t frame_count = 0;
    av::Ticks frame_duration;
    std::uint64_t sound_samples = 0;  // per channel, at 48 kHz
    std::size_t picture_bytes = 0;
};

TestClipLayout test_clip_layout(const TestClipSpec& spec);

// How many sound samples (per channel) have been written once frame i has had
// its turn, given how many were written before it.
std::uint64_t sound_written_after_turn(std::uint64_t frame, std::uint64_t written, const TestClipLayout& layout);

// Writes the clip. An existing file is
// replaced; a missing folder is not created.
Result<void> write_test_clip(const std::filesystem::path& path, const TestClipSpec& spec);

}  // namespace tamsel
