#pragma once
// Sound between the reader and the writer: where each block goes in the
// copy's unbroken sound, and, for when the decoder does not deliver the rate
// or channel count the copy wants, mixing to the copy's channels and linear
// resampling to its rate.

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

    // Where the sound handed on lies in the source: its first frame's time,
    // and the frames (silence included) handed on since.
    bool placed = false;
    double origin = 0;
    std::uint64_t handed_on = 0;
    bool overlapping = false;  // the last block lay wholly over sound already handed on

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

// Where a block of decoded sound goes in the copy's sound, which plays as
// one unbroken run: after a hole, silence of the hole's length comes first;
// over sound already handed on (an overlap, or a jump back in time), the
// part that repeats it is left out; sound said to lie past `fill_until`
// after a hole (a wild time in a damaged file) is left out whole. Times
// that stray from the count of frames by less than one AAC frame are the
// jitter of the source's clock: the block follows on at once, as a
// correction that small would only make a click. The first block sets
// where the sound starts. The state notes what is handed on.
struct SoundJoin {
    std::uint64_t silence = 0;  // frames of silence to hand on first
    std::uint64_t skip = 0;     // frames to leave out at the block's start, at most all of them
};

// The length of one AAC frame of the copy (1024 frames) in seconds: sound
// times that differ by less are the same time.
double sound_frame_time(const AudioState& state);

// `block` is the source's time of the block's first frame in seconds,
// `frames` its length in frames as decoded.
SoundJoin join_sound(AudioState& state, double block, std::uint64_t frames, double fill_until);

}  // namespace tamsel
