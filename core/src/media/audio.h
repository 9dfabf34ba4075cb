#pragma once
// Sound between the reader and the writer, for when the decoder does not
// deliver the rate or channel count the copy wants: mixing to the copy's
// channels and linear resampling to its rate.

#include <cstdint>
#include <span>
#include <vector>

namespace tamsel {

struct AudioState {
    std::uint32_t stream_index = 0;  // the reader's sound stream
    std::vector<float> pending;      // mixed frames waiting for the resampler, interleaved
    double dropped = 0;              // frames removed from the front of `pending` so far
    double position = 0;             // the resampler's read position, in input frames since the first
    std::uint32_t in_rate = 48'000;
    std::uint32_t in_channels = 2;
    std::uint32_t out_rate = 48'000;
    std::uint32_t out_channels = 2;

    bool passes_through() const { return in_rate == out_rate && in_channels == out_channels; }
};

// Mixes whole frames of interleaved 16-bit samples (in_channels each) to
// out_channels floats and queues them for the resampler. One channel is
// copied to all; all are averaged into one; 5.1 and the like fold into
// stereo with the centre and surrounds at 0.707.
void queue_mixed(AudioState& state, std::span<const std::int16_t> samples);

// Takes out every output frame the queued frames allow, interleaved 16-bit,
// and forgets the frames no longer needed.
std::vector<std::int16_t> take_resampled(AudioState& state);

}  // namespace tamsel
