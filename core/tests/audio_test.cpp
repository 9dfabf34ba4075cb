/*
 * Tests the sound path of a copy. queue_mixed folds each interleaved 16-bit input frame to the
 * output channel count and appends the floats to pending. take_resampled turns what is pending
 * into 16-bit samples at the output rate, keeping the unused tail and a count of dropped frames
 * for the next block. join_sound decides, from each decoded block's time, how much silence goes
 * before the block and how many of its leading frames are skipped. Every state comes from one
 * helper that sets only the rates and channel counts.
 */
#include "media/audio.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

// Only the two rates and two channel counts are set; every other field keeps its default, so each
// case starts with nothing pending and nothing dropped.
AudioState state(std::uint32_t in_rate, std::uint32_t in_channels, std::uint32_t out_rate,
                 std::uint32_t out_channels) {
    AudioState s;
    s.in_rate = in_rate;
    s.in_channels = in_channels;
    s.out_rate = out_rate;
    s.out_channels = out_channels;
    return s;
}

TEST(SoundMix, ChannelsAreCopiedAveragedOrFolded) {
    const struct {
        const char* why;
        std::uint32_t in, out;
        std::vector<std::int16_t> frame;
        std::vector<float> mixed;
    } cases[] = {
        {"same count", 2, 2, {100, -200}, {100, -200}},
        {"mono to stereo", 1, 2, {300}, {300, 300}},
        {"stereo to mono", 2, 1, {100, 300}, {200}},
        {"5.1 to stereo", 6, 2, {1000, 2000, 400, 9999, 600, 800},
         {0.5f * (1000 + 0.707f * 400 + 0.707f * 600), 0.5f * (2000 + 0.707f * 400 + 0.707f * 800)}},
        {"3.0 to stereo", 3, 2, {1000, 2000, 400}, {0.5f * (1000 + 0.707f * 400), 0.5f * (2000 + 0.707f * 400)}},
        {"5.0 to stereo", 5, 2, {1000, 2000, 400, 0, 600}, {0.5f * (1000 + 0.707f * 400 + 0.707f * 600),
                                                            0.5f * (2000 + 0.707f * 400)}},
        {"7.1 leaves out what follows the sixth", 8, 2, {0, 0, 0, 0, 0, 0, 30000, 30000}, {0, 0}},
    };
    // The expected sums show the fold to two channels: index 2 goes to both sides at 0.707, index
    // 4 only left, index 5 only right, and index 3 nowhere, with each side then halved. For 5.1,
    // left is 0.5 × (1000 + 282.8 + 424.2) = 853.5, and the 9999 never appears.
    for (const auto& c : cases) {
        // The rates play no part in what is checked, since only pending is read, before any
        // resampling.
        AudioState s = state(48'000, c.in, 44'100, c.out);
        queue_mixed(s, c.frame);
        ASSERT_EQ(s.pending.size(), c.mixed.size()) << c.why;
        for (size_t i = 0; i < c.mixed.size(); ++i) EXPECT_FLOAT_EQ(s.pending[i], c.mixed[i]) << c.why;
    }
}

TEST(SoundMix, LinearResamplingFromCdRate) {
    AudioState s = state(44'100, 1, 48'000, 1);
    std::vector<std::int16_t> ramp(441);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 10);
    queue_mixed(s, ramp);
    const std::vector<std::int16_t> out = take_resampled(s);
    // 441 input frames give 480 output frames less the last one that needs
    // a following frame; each is the ramp read at 44.1 ÷ 48 steps.
    ASSERT_EQ(out.size(), 479u);
    for (size_t k = 0; k < out.size(); ++k) {
        // Output k sits at input position k × 44100 ÷ 48000 on a ramp of slope 10. For example k =
        // 48 lands on frame 44.1 and expects 441; the 0.51 allows rounding to the nearest int16.
        const double expected = 10.0 * static_cast<double>(k) * 44'100 / 48'000;
        EXPECT_NEAR(out[k], expected, 0.51) << k;
    }
    // Only the frames still needed stay queued.
    EXPECT_LE(s.pending.size(), 2u);
    // Every queued frame is accounted for: those dropped so far plus those still pending make the
    // 441.
    EXPECT_EQ(s.dropped + static_cast<double>(s.pending.size()), 441.0);

    // The next block continues where this one stopped.
    std::vector<std::int16_t> more(441);
    for (size_t i = 0; i < more.size(); ++i) more[i] = static_cast<std::int16_t>((441 + i) * 10);
    queue_mixed(s, more);
    const std::vector<std::int16_t> next = take_resampled(s);
    ASSERT_FALSE(next.empty());
    // The second block's first output is output 479 of one unbroken stream, 10 × 479 × 44100 ÷
    // 48000 ≈ 4400.8, so nothing repeats or goes missing at the join.
    EXPECT_NEAR(next.front(), 10.0 * 479 * 44'100 / 48'000, 0.51);
}

TEST(SoundMix, SamplesAreClampedTo16Bits) {
    AudioState s = state(48'000, 2, 24'000, 1);
    // At half the rate, output 0 reads input frame 0, whose two channels both sit at the positive
    // maximum; it must come out as exactly 32767.
    queue_mixed(s, std::vector<std::int16_t>{32767, 32767, 32767, 32767, -32768, -32768});
    const std::vector<std::int16_t> out = take_resampled(s);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), 32767);
}

TEST(SoundJoin, EachBlockGoesWhereItsTimeSays) {
    struct Step {
        double time;
        std::uint64_t frames;
        std::uint64_t silence;  // what join_sound should give
        std::uint64_t skip;
    };
    constexpr double kFrame = 1024.0 / 48'000;  // one AAC frame of the copy
    const struct {
        const char* why;
        std::uint32_t in_rate;
        std::vector<Step> steps;
    } cases[] = {
        {"blocks that follow on", 48'000, {{0, 1024, 0, 0}, {kFrame, 1024, 0, 0}, {2 * kFrame, 1024, 0, 0}}},
        {"jitter under one AAC frame is absorbed, both ways",
         48'000,
         {{0, 1024, 0, 0},
          {kFrame + 0.015, 1024, 0, 0},
          {2 * kFrame - 0.021, 1024, 0, 0},
          {3 * kFrame + 0.021, 1024, 0, 0}}},
        {"a lost AAC frame becomes silence", 48'000, {{0, 1024, 0, 0}, {2 * kFrame, 1024, 1024, 0}}},
        {"a five-second hole becomes five seconds of silence",
         48'000,
         {{0, 1024, 0, 0}, {kFrame + 5, 1024, 240'000, 0}, {2 * kFrame + 5, 1024, 0, 0}}},
        {"silence is counted in frames as decoded", 44'100, {{0, 1024, 0, 0}, {1024.0 / 44'100 + 1, 1024, 44'100, 0}}},
        {"an overlap shorter than the block cuts its start", 48'000, {{0, 1024, 0, 0}, {kFrame - 0.03, 4800, 0, 1440}}},
        {"a jump back drops every block that repeats, and cuts the one that ends it",
         48'000,
         {{0, 24'000, 0, 0},
          {0.45, 1600, 0, 1600},
          {0.45 + 1600.0 / 48'000, 1600, 0, 800},
          {0.5 + 800.0 / 48'000, 1600, 0, 0}}},
        {"a wild time past the planned end is left out, and the sound goes on",
         48'000,
         {{0, 1024, 0, 0}, {5'000, 1024, 0, 1024}, {kFrame, 1024, 0, 0}}},
        {"a wild time far back is left out, and the sound goes on",
         48'000,
         {{10, 1024, 0, 0}, {0, 1024, 0, 1024}, {10 + kFrame, 1024, 0, 0}}},
        {"a hole up to the planned end is filled", 48'000, {{0, 48'000, 0, 0}, {100, 1024, 99 * 48'000, 0}}},
    };
    // In the jump-back case the first block covers 0 to 0.5 s. The block at 0.45 ends near 0.483
    // and is wholly skipped. The next overlaps by 0.5 − 0.483 s, which is 800 frames. The overlap
    // case starts 0.03 s early, and 0.03 × 48000 = 1440.
    for (const auto& c : cases) {
        AudioState s = state(c.in_rate, 2, 48'000, 2);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // The 100 is the planned end in seconds that the wild-time and last-hole cases measure
            // against. Each case's steps share one state, in order.
            const SoundJoin join = join_sound(s, step.time, step.frames, 100);
            EXPECT_EQ(join.silence, step.silence) << c.why << ", block " << i;
            EXPECT_EQ(join.skip, step.skip) << c.why << ", block " << i;
        }
    }
}

}  // namespace
}  // namespace tamsel
