/*
 * Mixes decoded 16-bit sound to the copy's channel count, resamples it linearly to the copy's
 * rate, and places each decoded block in the copy's unbroken sound. `queue_mixed` appends float
 * frames to `state.pending`, and `take_resampled` reads them at `position - dropped`, then erases
 * the frames it no longer needs and adds their count to `dropped`, so `position` stays counted
 * from the first frame ever queued. `join_sound` keeps `origin`, `handed_on` and `overlapping`
 * across calls: the first call only records where the sound starts.
 */
#include "media/audio.h"

#include <algorithm>
#include <cmath>

#include "numbers.h"

namespace tamsel {

void queue_mixed(AudioState& state, std::span<const std::int16_t> samples) {
    // Counts of zero are taken as one, so the divisions and strides below never use zero.
    const std::uint32_t in = std::max<std::uint32_t>(state.in_channels, 1);
    const std::uint32_t out = std::max<std::uint32_t>(state.out_channels, 1);
    // A trailing partial frame is ignored: five samples at two channels make two frames.
    const size_t frames = samples.size() / in;
    state.pending.reserve(state.pending.size() + frames * out);
    for (size_t f = 0; f < frames; ++f) {
        const std::int16_t* s = &samples[f * in];
        auto at = [&](std::uint32_t c) { return static_cast<float>(s[c]); };
        if (in == out) {
            for (std::uint32_t c = 0; c < out; ++c) state.pending.push_back(at(c));
        } else if (in == 1) {
            for (std::uint32_t c = 0; c < out; ++c) state.pending.push_back(at(0));
        } else if (out == 1) {
            float sum = 0;
            for (std::uint32_t c = 0; c < in; ++c) sum += at(c);
            state.pending.push_back(sum / static_cast<float>(in));
        } else {
            // Front left, front right, centre, low frequencies, back or side
            // left, back or side right: the low frequencies and anything past
            // the sixth channel are left out.
            const float centre = 0.707f * at(2);
            // A missing surround contributes nothing. From six channels L=1000, R=0, C=1000,
            // BL=BR=0: left = 0.5*(1000+707) = 853.5, right = 0.5*707 = 353.5.
            const float back_left = in >= 5 ? 0.707f * at(4) : 0.0f;
            const float back_right = in >= 6 ? 0.707f * at(5) : 0.0f;
            state.pending.push_back(0.5f * (at(0) + centre + back_left));
            state.pending.push_back(0.5f * (at(1) + centre + back_right));
            // Output channels past the first two get silence.
            for (std::uint32_t c = 2; c < out; ++c) state.pending.push_back(0.0f);
        }
    }
}

std::vector<std::int16_t> take_resampled(AudioState& state) {
    const std::uint32_t out = std::max<std::uint32_t>(state.out_channels, 1);
    const auto frames = static_cast<std::int64_t>(state.pending.size() / out);
    // Input frames advanced per output frame: 44100 to 48000 gives 0.91875.
    const double step = static_cast<double>(state.in_rate) / std::max<std::uint32_t>(state.out_rate, 1);
    std::vector<std::int16_t> produced;
    std::int64_t g = 0;
    while (true) {
        // `dropped` turns the absolute position into an index into `pending`.
        const double at = state.position - state.dropped;
        g = static_cast<std::int64_t>(std::floor(at));
        // Interpolation needs frame g+1, so the loop stops there and the rest waits for the next
        // call.
        if (g + 1 >= frames) break;
        const double f = at - static_cast<double>(g);
        for (std::uint32_t c = 0; c < out; ++c) {
            const double a = state.pending[static_cast<size_t>(g) * out + c];
            const double b = state.pending[static_cast<size_t>(g + 1) * out + c];
            // The rounded value is clamped to the int16 range before the cast.
            const double value = std::clamp(round_half_away(a + (b - a) * f), -32768.0, 32767.0);
            produced.push_back(static_cast<std::int16_t>(value));
        }
        state.position += step;
    }
    // Frame g is still needed by the next read, so only the frames before it are forgotten.
    const std::int64_t forget = std::clamp<std::int64_t>(g, 0, frames);
    state.pending.erase(state.pending.begin(), state.pending.begin() + forget * out);
    state.dropped += static_cast<double>(forget);
    return produced;
}

// At 48000 Hz this is about 21.3 ms.
double sound_frame_time(const AudioState& state) { return 1024.0 / std::max<std::uint32_t>(state.out_rate, 1); }

SoundJoin join_sound(AudioState& state, double block, std::uint64_t frames, double fill_until) {
    const double rate = std::max<std::uint32_t>(state.in_rate, 1);
    // The first block only sets the start: nothing is added or left out.
    if (!state.placed) {
        state.placed = true;
        state.origin = block;
        state.handed_on = frames;
        return {};
    }
    const double jitter = sound_frame_time(state);
    // The block's time minus the time the frames handed on so far reach. With origin 0, 48000
    // frames at 48000 Hz and a block at 1.05 s, the gap is 0.05 s, which gives 2400 frames of
    // silence.
    const double gap = block - (state.origin + static_cast<double>(state.handed_on) / rate);
    SoundJoin join;
    if (gap >= jitter) {
        if (block > fill_until) {
            join.skip = frames;
        } else {
            join.silence = round_to<std::uint64_t>(gap * rate);
        }
    } else if (gap <= -jitter || (state.overlapping && gap < 0)) {
        // Once a block lay wholly over what was handed on, the sound after
        // it is cut where it joins, however little still lies over.
        join.skip = std::min(frames, round_to<std::uint64_t>(-gap * rate));
    }
    state.overlapping = join.skip == frames && frames > 0 && gap < 0;
    // Silence counts as handed on, as do the frames kept.
    state.handed_on += join.silence + (frames - join.skip);
    return join;
}

}  // namespace tamsel
