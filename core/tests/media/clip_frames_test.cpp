/*
 * Tests the synthetic test clip: a 440 Hz tone and NV12 pictures built from layers. A palette
 * gradient is looked up through fixed luma and chroma index planes, translucent discs drift over
 * it, a skyline sways along the bottom, and a tenth of each luma byte comes from a 256 × 256 grain
 * table read at offsets that step once per frame. build_test_clip_tables precomputes the
 * time-independent tables for a size. render_test_frame splits the picture into bands of even row
 * counts and renders each band with render_test_band on worker threads. produce_test_frames sends
 * frames in order through a channel and reuses buffers sent back. The helpers here replay the
 * grain offsets from the seed, so a single frame can be rendered and compared whole.
 */
#include "media/clip_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tamsel {
namespace {

// An NV12 picture is a full luma plane plus interleaved Cb/Cr at half size, so 48 × 32 needs 1536
// + 768 = 2304 bytes.
std::size_t picture_size(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::size_t>(width) * height * 3 / 2;
}

// The first step from the seed gives frame 0's offsets and each further step one more frame, so
// frame n costs n + 1 steps. The sequence is replayed from the start each time to match the order
// in which the producer advances the same state.
GrainOffsets offsets_of_frame(std::uint64_t n) {
    std::uint32_t state = kGrainOffsetSeed;
    GrainOffsets offsets = next_grain_offsets(state);
    for (std::uint64_t k = 0; k < n; ++k) offsets = next_grain_offsets(state);
    return offsets;
}

Picture render_frame(const TestClipTables& tables, std::uint64_t n, double fps, std::uint32_t workers) {
    Picture picture;
    render_test_frame(tables, n, fps, offsets_of_frame(n), workers, picture);
    return picture;
}

// Both coordinates wrap at 256; with column offset 250, x = 10 reads column 4.
std::uint8_t grain_at(const std::vector<std::uint8_t>& grain, GrainOffsets offsets, std::size_t x, std::size_t y) {
    return grain[((y + offsets.row) % 256) * 256 + (x + offsets.column) % 256];
}

// ---- Tone ---------------------------------------------------------------------

TEST(ClipFramesTone, SamplesFollowA440HzSineOfAmplitude6000) {
    // The quarter-second case of 12 000 samples and the 2.75 cycles at 300 samples both fit a rate
    // of 48 000. For example, sample 1 is 6000 × sin(2π × 440 / 48 000) ≈ 345.4, truncated to 345.
    struct Case {
        std::uint64_t s;
        std::int16_t value;
    };
    const Case cases[] = {
        {0, 0}, {1, 345}, {2, 689}, {3, 1031},
        {27, 5999},   // near the first crest
        {82, -5999},  // near the first trough: truncation goes toward zero
        {300, -6000},  // 2.75 cycles: a trough
        {900, 6000},   // 8.25 cycles: a crest
        {12'000, 0},   // a quarter second is a whole number of cycles
    };
    for (const Case& c : cases) EXPECT_EQ(test_tone_sample(c.s), c.value) << "sample " << c.s;
}

TEST(ClipFramesTone, OneSecondSwingsFullyButNeverPastTheAmplitude) {
    std::int16_t low = 0;
    std::int16_t high = 0;
    // One second holds 440 whole cycles, so the exact crests and troughs at ±6000 are reached.
    for (std::uint64_t s = 0; s < kTestToneRate; ++s) {
        const std::int16_t v = test_tone_sample(s);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_EQ(high, 6000);
    EXPECT_EQ(low, -6000);
}

// ---- Colours --------------------------------------------------------------------

TEST(ClipFramesColour, PaletteAtTimeZeroHasKnownEntries) {
    struct Case {
        std::size_t index;
        int y, cb, cr;
    };
    // Entries are limited-range BT.709 values, indexed 0 to 1023 like the index planes below.
    const Case cases[] = {
        {0, 44, 150, 123},     // dark blue
        {634, 119, 106, 181},  // coral, just past the middle stop
        {635, 119, 106, 181},
        {1023, 191, 85, 154},  // light yellow
    };
    const TestPalette palette = test_palette(0.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(palette[c.index].y, c.y);
        EXPECT_EQ(palette[c.index].cb, c.cb);
        EXPECT_EQ(palette[c.index].cr, c.cr);
    }
}

TEST(ClipFramesColour, OnlyTheMiddleOfThePaletteSwaysWithTime) {
    const TestPalette still = test_palette(0.0);
    const TestPalette later = test_palette(2.0);
    // The end stops do not depend on time.
    EXPECT_EQ(later[0].y, still[0].y);
    EXPECT_EQ(later[0].cb, still[0].cb);
    EXPECT_EQ(later[1023].y, still[1023].y);
    EXPECT_EQ(later[1023].cr, still[1023].cr);
    // The coral's green rises by 0.075, which lifts its luma by about 11.
    EXPECT_GT(later[634].y, still[634].y + 8);
}

// The constants must equal the conversion exactly, so a change to either the RGB inputs or
// bt709_limited shows up here.
TEST(ClipFramesColour, DiscAndSkylineColoursAreTheirRgbConvertedExactly) {
    const TestColour disc = bt709_limited(1.0, 0.95, 0.85);
    EXPECT_EQ(disc.y, kTestDiscColour.y);
    EXPECT_EQ(disc.cb, kTestDiscColour.cb);
    EXPECT_EQ(disc.cr, kTestDiscColour.cr);
    const TestColour sky = bt709_limited(0.06, 0.07, 0.12);
    EXPECT_EQ(sky.y, kTestSkylineColour.y);
    EXPECT_EQ(sky.cb, kTestSkylineColour.cb);
    EXPECT_EQ(sky.cr, kTestSkylineColour.cr);
}

// ---- Grain --------------------------------------------------------------------

TEST(ClipFramesGrain, TableStartsWithKnownEntriesAndStaysWithin98To152) {
    const std::vector<std::uint8_t> grain = test_grain_table();
    // 65 536 entries make the 256 × 256 table that grain_at reads.
    ASSERT_EQ(grain.size(), 65'536u);
    const std::vector<std::uint8_t> first(grain.begin(), grain.begin() + 8);
    EXPECT_EQ(first, (std::vector<std::uint8_t>{139, 150, 129, 132, 106, 116, 108, 135}));
    const auto [low, high] = std::minmax_element(grain.begin(), grain.end());
    EXPECT_EQ(*low, 98);
    EXPECT_EQ(*high, 152);
}

TEST(ClipFramesGrain, OffsetsStepOncePerFrameFromTheClipSeed) {
    struct Case {
        std::uint64_t frame;
        std::uint32_t column, row;
    };
    // Frame 0's offsets {126, 22} are the ones the open-sky test below uses directly.
    const Case cases[] = {{0, 126, 22}, {1, 223, 39}};
    for (const Case& c : cases) {
        const GrainOffsets offsets = offsets_of_frame(c.frame);
        EXPECT_EQ(offsets.column, c.column) << "frame " << c.frame;
        EXPECT_EQ(offsets.row, c.row) << "frame " << c.frame;
    }
}

// ---- Index planes -------------------------------------------------------------

TEST(ClipFramesIndexPlanes, SixteenBySixteenCornersAndFirstPair) {
    // The luma corners run from 36 at the top left to 1023 at the bottom right. The chroma plane
    // is a quarter of the size (8 × 8 = 64), and its first entry, 73, is the one the open-sky test
    // reads for pair 0.
    const std::vector<std::uint16_t> luma = test_luma_index_plane(16, 16);
    ASSERT_EQ(luma.size(), 256u);
    struct Case {
        std::size_t x, y;
        std::uint16_t value;
    };
    const Case cases[] = {{0, 0, 36}, {15, 0, 221}, {0, 15, 959}, {15, 15, 1023}};
    for (const Case& c : cases) EXPECT_EQ(luma[c.y * 16 + c.x], c.value) << c.x << "," << c.y;

    const std::vector<std::uint16_t> chroma = test_chroma_index_plane(16, 16);
    ASSERT_EQ(chroma.size(), 64u);
    EXPECT_EQ(chroma[0], 73);
}

TEST(ClipFramesIndexPlanes, GradientRisesRightwardAndDownwardAndTopsOutAt1023) {
    struct Size {
        std::uint32_t w, h;
    };
    for (const Size size : {Size{64, 48}, Size{1280, 720}, Size{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        // ASSERT inside the lambda only leaves the lambda, but the first failure still stops the
        // scan of that plane.
        const auto check = [](const std::vector<std::uint16_t>& plane, std::size_t w, std::size_t h) {
            ASSERT_EQ(plane.size(), w * h);
            for (std::size_t y = 0; y < h; ++y) {
                for (std::size_t x = 0; x < w; ++x) {
                    const std::uint16_t v = plane[y * w + x];
                    ASSERT_LE(v, 1023);
                    if (x > 0) {
                        ASSERT_GE(v, plane[y * w + x - 1]) << x << "," << y;
                    }
                    if (y > 0) {
                        ASSERT_GE(v, plane[(y - 1) * w + x]) << x << "," << y;
                    }
                }
            }
            EXPECT_EQ(plane.back(), 1023);
        };
        check(test_luma_index_plane(size.w, size.h), size.w, size.h);
        // The chroma plane has one entry per 2 × 2 block of luma, hence half the width and half
        // the height.
        check(test_chroma_index_plane(size.w, size.h), size.w / 2, size.h / 2);
    }
}

// ---- Discs and skyline --------------------------------------------------------

TEST(ClipFramesDiscs, SizesAndWeightsRepeatEveryThreeDiscs) {
    const TestClipDiscs discs = test_clip_discs(1280, 720, 3.0);
    // At 720 rows the radii are 5, 7 and 9 per cent of the height, repeating over the seven discs.
    const double radius[] = {36, 50.4, 64.8, 36, 50.4, 64.8, 36};
    const double blend[] = {0.18, 0.24, 0.30, 0.18, 0.24, 0.30, 0.18};
    for (std::size_t k = 0; k < kTestDiscCount; ++k) {
        EXPECT_DOUBLE_EQ(discs[k].radius, radius[k]) << "disc " << k;
        EXPECT_EQ(discs[k].blend, blend[k]) << "disc " << k;
    }
}

// Each speed is 0.25 plus 0.07 per disc. Disc 5's sum comes out as 0.6000000000000001 in doubles,
// and at this time that last bit moves its centre, which the final check proves. Positions follow
// x = (sin φ × 0.42 + 0.5) × W and a y measured up from the bottom.
TEST(ClipFramesDiscs, EachDiscDriftsAtItsOwnSpeed) {
    // At this time disc 5 lands elsewhere with a speed of exactly 0.6.
    const double tau = 123.25;
    const double speed[] = {0.25, 0.32, 0.39, 0.46, 0.53, 0.6000000000000001, 0.67};
    const TestClipDiscs discs = test_clip_discs(1280, 720, tau);
    for (std::size_t k = 0; k < kTestDiscCount; ++k) {
        const double phase = tau * speed[k] + static_cast<double>(k);
        EXPECT_EQ(discs[k].x, (std::sin(phase) * 0.42 + 0.5) * 1280) << "disc " << k;
        EXPECT_EQ(discs[k].y, 720 - (std::cos(phase * 1.3) * 0.35 + 0.5) * 720) << "disc " << k;
    }
    EXPECT_NE(discs[5].x, (std::sin(tau * 0.6 + 5) * 0.42 + 0.5) * 1280);
}

// For 1000 × 500 the bounds are 8 % to 92 % of the width (80 to 920) and 15 % to 85 % of the
// height (75 to 425). The 1e-9 allows for rounding.
TEST(ClipFramesDiscs, CentresStayInsideTheMiddleOfThePicture) {
    for (double tau = 0; tau < 600; tau += 0.37) {
        for (const TestClipDisc& disc : test_clip_discs(1000, 500, tau)) {
            ASSERT_GE(disc.x, 80.0 - 1e-9) << tau;
            ASSERT_LE(disc.x, 920.0 + 1e-9) << tau;
            ASSERT_GE(disc.y, 75.0 - 1e-9) << tau;
            ASSERT_LE(disc.y, 425.0 + 1e-9) << tau;
        }
    }
}

TEST(ClipFramesSkyline, SwaysBetween12And24PercentOfTheHeightAboveTheBottom) {
    for (const double tau : {0.0, 1.7, 20.0, 333.3}) {
        const std::vector<double> skyline = test_skyline(1280, 720, tau);
        ASSERT_EQ(skyline.size(), 1280u);
        for (const double row : skyline) {
            // The skyline sits 0.18 ± 0.06 of the height above the bottom, so 720 rows put it
            // between rows 547.2 and 633.6.
            ASSERT_GE(row, 720 * 0.76 - 1e-9) << tau;
            ASSERT_LE(row, 720 * 0.88 + 1e-9) << tau;
        }
    }
}

TEST(ClipFramesSkyline, IsStraightBetweenItsThirtyThreePoints) {
    // 64 columns: every even column is one of the points, every odd one lies
    // half way between its neighbours.
    const double tau = 4.2;
    // With 32 intervals across 64 columns the points fall two columns apart, at the row given by
    // the formula below.
    const std::vector<double> skyline = test_skyline(64, 100, tau);
    for (std::size_t j = 0; j < 32; ++j) {
        const double point = 100 - (std::sin(0.7 * static_cast<double>(j) + 0.3 * tau) * 0.06 + 0.18) * 100;
        EXPECT_NEAR(skyline[2 * j], point, 1e-9) << "point " << j;
    }
    for (std::size_t x = 1; x + 1 < 64; x += 2) {
        EXPECT_NEAR(skyline[x], (skyline[x - 1] + skyline[x + 1]) / 2, 1e-9) << "column " << x;
    }
    // The last column runs toward point 32, past the picture's right edge.
    const double last = 100 - (std::sin(0.7 * 32 + 0.3 * tau) * 0.06 + 0.18) * 100;
    EXPECT_NEAR(skyline[63], (skyline[62] + last) / 2, 1e-9);
}

// ---- Band split ---------------------------------------------------------------

TEST(ClipFramesBandSplit, WorkersRowsAndBands) {
    struct Case {
        std::uint32_t height;
        unsigned processors;
        std::uint32_t workers, rows, bands;
    };
    // Workers are the processor count capped at 8, or 4 when the count is 0. Rows per band are the
    // height divided by workers, rounded up, then up again to an even number: 1080 / 8 = 135
    // becomes 136, and 18 / 8 rounds to 3 and then 4. Bands are the height over rows, rounded up:
    // 720 / 104 gives 7, and 18 / 4 gives 5.
    const Case cases[] = {
        {720, 8, 8, 90, 8},
        {1080, 8, 8, 136, 8},  // 135 is odd: one more
        {18, 8, 8, 4, 5},
        {720, 0, 4, 180, 4},  // processor count unknown
        {720, 64, 8, 90, 8},  // capped
        {720, 7, 7, 104, 7},
        {16, 1, 1, 16, 1},
        {1080, 6, 6, 180, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("H " + std::to_string(c.height) + ", " + std::to_string(c.processors) + " processors");
        const std::uint32_t workers = test_band_workers(c.processors);
        EXPECT_EQ(workers, c.workers);
        const std::uint32_t rows = test_band_rows(c.height, workers);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(test_band_count(c.height, rows), c.bands);
    }
}

TEST(ClipFramesBandSplit, BandsCoverEveryRowWithEvenSplits) {
    for (std::uint32_t height = 16; height <= 1200; height += 2) {
        for (std::uint32_t workers = 1; workers <= 8; ++workers) {
            const std::uint32_t rows = test_band_rows(height, workers);
            const std::uint32_t bands = test_band_count(height, rows);
            // An even row count keeps each band starting on a luma row pair, so the band owns
            // whole chroma rows.
            ASSERT_EQ(rows % 2, 0u) << height << " / " << workers;
            ASSERT_LE(bands, workers) << height << " / " << workers;
            // The last band starts inside the picture, and together the bands reach the bottom
            // row.
            ASSERT_LT((bands - 1) * rows, height) << height << " / " << workers;
            ASSERT_GE(bands * rows, height) << height << " / " << workers;
        }
    }
}

// ---- Whole frames -------------------------------------------------------------

TEST(ClipFramesRender, BandThreadsNeverChangeAByte) {
    struct Size {
        std::uint32_t w, h;
    };
    // 16 × 18 with 8 workers gives 5 bands of 4 rows, the last cut short by the picture's edge.
    for (const Size size : {Size{16, 16}, Size{16, 18}, Size{48, 32}, Size{1280, 720}, Size{1920, 1080}}) {
        const TestClipTables tables = build_test_clip_tables(size.w, size.h);
        for (const std::uint64_t n : {0u, 37u}) {
            SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " frame " + std::to_string(n));
            const Picture one = render_frame(tables, n, 30, 1);
            ASSERT_EQ(one.size(), picture_size(size.w, size.h));
            for (const std::uint32_t workers : {2u, 3u, 8u}) {
                EXPECT_TRUE(render_frame(tables, n, 30, workers) == one) << workers << " workers";
            }
        }
    }
}

TEST(ClipFramesRender, ReusedBufferShowsNothingOfItsOldContent) {
    const TestClipTables tables = build_test_clip_tables(48, 32);
    const Picture fresh = render_frame(tables, 9, 30, 3);
    // Buffers of the right size, too small (10 bytes) and too large are all filled with 0xAB
    // first. Equality with a fresh frame shows every byte is rewritten and the size is set to fit.
    for (const std::size_t size : {picture_size(48, 32), std::size_t{10}, picture_size(64, 64)}) {
        Picture reused(size, 0xAB);
        render_test_frame(tables, 9, 30, offsets_of_frame(9), 3, reused);
        EXPECT_TRUE(reused == fresh) << "old size " << size;
    }
}

TEST(ClipFramesRender, FramesMoveWithTime) {
    const TestClipTables tables = build_test_clip_tables(64, 48);
    EXPECT_FALSE(render_frame(tables, 0, 30, 1) == render_frame(tables, 1, 30, 1));
    // The same instant at another rate has the same layers; only the grain
    // offsets, which count frames, differ.
    Picture at_30;
    Picture at_60;
    // Frame 30 at 30 fps and frame 60 at 60 fps are both at one second. Fixed offsets take the
    // grain, which counts frames, out of the comparison.
    render_test_frame(tables, 30, 30, {7, 9}, 1, at_30);
    render_test_frame(tables, 60, 60, {7, 9}, 1, at_60);
    EXPECT_TRUE(at_30 == at_60);
}

TEST(ClipFramesRender, OpenSkyShowsThePaletteWithTenPercentGrain) {
    // Frame 0 of a 16 × 16 clip: no disc reaches the first rows.
    const TestClipTables tables = build_test_clip_tables(16, 16);
    // Row 0's centre is 0.5 and chroma row 0's centre is 1.0 in luma rows; a disc further away
    // than its radius from both leaves them open.
    for (const TestClipDisc& disc : test_clip_discs(16, 16, 0.0)) {
        ASSERT_GE(std::abs(0.5 - disc.y), disc.radius);
        ASSERT_GE(std::abs(1.0 - disc.y), disc.radius);
    }
    const TestPalette palette = test_palette(0.0);
    const Picture picture = render_frame(tables, 0, 30, 4);

    const GrainOffsets offsets{126, 22};
    // An open luma byte is (grain + 9 × palette luma) / 10 in integer arithmetic. Pixels (0, 0)
    // and (15, 0) use indices 36 and 221 from the index plane.
    EXPECT_EQ(picture[0], (grain_at(tables.grain, offsets, 0, 0) + 9 * palette[36].y) / 10);
    EXPECT_EQ(picture[15], (grain_at(tables.grain, offsets, 15, 0) + 9 * palette[221].y) / 10);
    // Chroma takes no grain but is mixed with 128 the same way. Byte 256 is the first Cb after the
    // 16 × 16 luma plane, and pair 0 uses index 73.
    EXPECT_EQ(picture[256], (9 * palette[73].cb + 128) / 10);
    EXPECT_EQ(picture[257], (9 * palette[73].cr + 128) / 10);
}

// The skyline is never more than 0.88 × 48 = 42.24 rows down, so the bottom row, centred at 47.5,
// always lies under it. 31 is the skyline colour's luma.
TEST(ClipFramesRender, BottomRowIsAlwaysSkyline) {
    const std::uint32_t w = 64;
    const std::uint32_t h = 48;
    const TestClipTables tables = build_test_clip_tables(w, h);
    for (const std::uint64_t n : {0u, 5u, 200u}) {
        SCOPED_TRACE(n);
        const Picture picture = render_frame(tables, n, 25, 8);
        const GrainOffsets offsets = offsets_of_frame(n);
        for (std::size_t x = 0; x < w; ++x) {
            ASSERT_EQ(picture[(h - 1) * w + x], (grain_at(tables.grain, offsets, x, h - 1) + 9 * 31) / 10) << x;
        }
        // Each chroma row holds w / 2 pairs of two bytes, so w bytes, and the last of the h / 2
        // rows starts (h / 2 − 1) × w bytes past the luma plane.
        const std::size_t last_chroma_row = static_cast<std::size_t>(w) * h + (h / 2 - 1) * w;
        for (std::size_t i = 0; i < w / 2; ++i) {
            ASSERT_EQ(picture[last_chroma_row + 2 * i], 132) << i;  // (9 × 133 + 128) / 10
            ASSERT_EQ(picture[last_chroma_row + 2 * i + 1], 126) << i;
        }
    }
}

// ---- Single bands -------------------------------------------------------------

// A 32 × 16 picture rendered as one band, with discs and skyline chosen by
// the test. The grain offsets make both grain indices wrap past 255.
class ClipFramesBand : public ::testing::Test {
protected:
    static constexpr std::uint32_t kW = 32;
    static constexpr std::uint32_t kH = 16;
    // 250 + 31 and 251 + 15 both pass 255, so both wrap in grain_at.
    static constexpr GrainOffsets kOffsets{250, 251};

    const TestClipTables tables = build_test_clip_tables(kW, kH);
    const TestPalette palette = test_palette(0.0);
    std::vector<double> skyline = std::vector<double>(kW, 1000.0);  // below the picture: no skyline

    // The 0xCD fill would show through anywhere the band doesn't write. Band 0 with kH rows per
    // band covers the whole picture in one call; luma is the first kW × kH bytes and chroma the
    // rest.
    Picture render(std::span<const TestClipDisc> discs) const {
        Picture picture(picture_size(kW, kH), 0xCD);
        TestBandJob job;
        job.luma = std::span<std::uint8_t>(picture).first(kW * kH);
        job.chroma = std::span<std::uint8_t>(picture).subspan(kW * kH);
        job.band = 0;
        job.rows_per_band = kH;
        job.width = kW;
        job.luma_index = tables.luma_index;
        job.chroma_index = tables.chroma_index;
        job.grain = tables.grain;
        job.palette = palette;
        job.discs = discs;
        job.skyline = skyline;
        job.offsets = kOffsets;
        render_test_band(job);
        return picture;
    }

    // The skyline colour's luma is 31, mixed with grain like any luma byte.
    std::uint8_t skyline_luma(std::size_t x, std::size_t y) const {
        return static_cast<std::uint8_t>((grain_at(tables.grain, kOffsets, x, y) + 9 * 31) / 10);
    }
};

TEST_F(ClipFramesBand, DiscTouchesOnlyRowsStrictlyWithinItsRadius) {
    struct Case {
        const char* name;
        TestClipDisc disc;
        bool chroma;               // which plane the rows below refer to
        std::size_t touched_row;   // changed exactly at [first, last)
        std::size_t first, last;   // luma pixels or chroma pairs
        std::size_t edge_rows[2];  // exactly one radius from the centre
    };
    const Case cases[] = {
        // Row 1: half width √(16 − 9) ≈ 2.65 around 16 → pixels 13..17.
        {"luma", {16.0, 4.5, 4.0, 1.0}, false, 1, 13, 18, {0, 8}},
        // Chroma row 1 (centre 3): half width √12 ≈ 3.46 → pairs 6..8.
        {"chroma", {16.0, 5.0, 4.0, 1.0}, true, 1, 6, 9, {0, 4}},
    };
    // A render with no discs is the reference. The edge rows, whose centres lie exactly one radius
    // away, must match it, and the touched row must differ exactly over the listed range.
    const Picture plain = render({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture painted = render(std::span<const TestClipDisc>(&c.disc, 1));
        const std::size_t start = c.chroma ? std::size_t{kW} * kH : 0;
        const auto row_of = [&](const Picture& picture, std::size_t row) {
            const auto from = picture.begin() + static_cast<std::ptrdiff_t>(start + row * kW);
            return std::vector<std::uint8_t>(from, from + kW);
        };
        for (const std::size_t row : c.edge_rows) EXPECT_EQ(row_of(painted, row), row_of(plain, row)) << "row " << row;

        const std::vector<std::uint8_t> before = row_of(plain, c.touched_row);
        const std::vector<std::uint8_t> after = row_of(painted, c.touched_row);
        for (std::size_t x = 0; x < kW; ++x) {
            // Chroma bytes come as Cb/Cr pairs, so byte x belongs to pair x / 2.
            const std::size_t unit = c.chroma ? x / 2 : x;
            const bool inside = unit >= c.first && unit < c.last;
            EXPECT_EQ(after[x] != before[x], inside) << "byte " << x;
        }
    }
}

TEST_F(ClipFramesBand, LaterDiscsBlendOverTheBytesEarlierOnesLeft) {
    // Two half-strength discs over one spot: the second blends over the first
    // one's byte, so each step truncates.
    const TestClipDisc half{16.0, 8.0, 6.0, 0.5};
    const TestClipDisc twice[] = {half, half};
    const Picture picture = render(twice);
    const std::size_t x = 16;
    const std::size_t y = 8;
    const double base = palette[tables.luma_index[y * kW + x]].y;
    const double first = std::trunc((kTestDiscColour.y - base) * 0.5 + base);
    const double second = std::trunc((kTestDiscColour.y - first) * 0.5 + first);
    // The grain is mixed in only after both discs, as (grain + 9 × layer) / 10.
    EXPECT_EQ(picture[y * kW + x], (grain_at(tables.grain, kOffsets, x, y) + 9 * static_cast<unsigned>(second)) / 10);
    // A full-strength disc leaves the disc colour whatever lies beneath.
    const TestClipDisc full{16.0, 8.0, 6.0, 1.0};
    const TestClipDisc covered[] = {half, full};
    // 224 is the disc colour's luma.
    EXPECT_EQ(render(covered)[y * kW + x], (grain_at(tables.grain, kOffsets, x, y) + 9 * 224) / 10);
}

TEST_F(ClipFramesBand, PixelWhoseCentreIsOnTheSkylineIsSkyline) {
    const Picture open = render({});
    // A luma row y is centred at y + 0.5 and turns to skyline when its centre reaches the skyline
    // value at its column.
    skyline[6] = 5.5;   // luma row 5's centre
    // Chroma row r is centred at 2r + 1 in luma rows, and pair i reads the skyline at column 2i,
    // so column 10 governs pair 5, bytes 10 and 11.
    skyline[10] = 5.0;  // chroma row 2's centre, read by pair 5
    const Picture picture = render({});

    EXPECT_EQ(picture[4 * kW + 6], open[4 * kW + 6]);     // centre 4.5: above
    EXPECT_EQ(picture[5 * kW + 6], skyline_luma(6, 5));   // centre 5.5: on it
    EXPECT_EQ(picture[6 * kW + 6], skyline_luma(6, 6));   // below
    EXPECT_EQ(picture[5 * kW + 7], open[5 * kW + 7]);     // neighbour column stays open

    const std::size_t chroma = std::size_t{kW} * kH;
    EXPECT_EQ(picture[chroma + 1 * kW + 10], open[chroma + 1 * kW + 10]);  // centre 3: above
    EXPECT_EQ(picture[chroma + 2 * kW + 10], 132);                         // centre 5: on it
    EXPECT_EQ(picture[chroma + 2 * kW + 11], 126);
    EXPECT_EQ(picture[chroma + 2 * kW + 12], open[chroma + 2 * kW + 12]);  // pair 6 reads column 12
}

TEST_F(ClipFramesBand, SkylineCoversDiscsAndTakesGrainEverywhere) {
    // A skyline at −1 lies above every row, so it covers the whole picture and the disc beneath
    // it.
    skyline.assign(kW, -1.0);
    const TestClipDisc disc{16.0, 8.0, 6.0, 1.0};
    const Picture picture = render(std::span<const TestClipDisc>(&disc, 1));
    for (std::size_t y = 0; y < kH; ++y) {
        for (std::size_t x = 0; x < kW; ++x) ASSERT_EQ(picture[y * kW + x], skyline_luma(x, y)) << x << "," << y;
    }
    for (std::size_t i = std::size_t{kW} * kH; i < picture.size(); i += 2) {
        // Skyline chroma takes no grain, so every pair is the same 132/126.
        ASSERT_EQ(picture[i], 132);
        ASSERT_EQ(picture[i + 1], 126);
    }
}

// ---- Producer -----------------------------------------------------------------

struct ProducerRun {
    // Copies of every picture received, in order.
    std::vector<Picture> pictures;
    // Distinct buffer addresses, to count how many buffers were in circulation.
    std::set<const std::uint8_t*> buffers;
};

// Drives produce_test_frames through the writer's channels: a frame channel of
// capacity 3 and an unbounded return channel. With `give_back`, each picture
// is scribbled over and returned, as the writer does once it has used it.
// With `stop_after`, the receiving end goes away after that many pictures.
ProducerRun run_producer(std::uint32_t w, std::uint32_t h, std::uint64_t count, double fps, bool give_back,
                         std::optional<std::size_t> stop_after = std::nullopt) {
    // Capacity 3 lets the producer run at most three frames ahead of the receiver.
    auto [frame_tx, frame_rx] = make_channel<Picture>(3);
    auto [back_tx, back_rx] = make_channel<Picture>();
    // The producer thread owns the sending end and the return receiver, and closes both once it
    // returns. This ends the receive loop below when every frame has been sent.
    std::thread producer([w, h, count, fps, tx = std::move(frame_tx), rx = std::move(back_rx)]() mutable {
        produce_test_frames(w, h, count, picture_size(w, h), fps, tx, rx);
        tx.close();
        rx.close();
    });

    ProducerRun run;
    // With a limit of 0, the receiver is closed before anything is read, so the producer's first
    // send fails.
    if (stop_after == std::size_t{0}) frame_rx.close();
    while (stop_after != std::size_t{0}) {
        std::optional<Picture> picture = frame_rx.recv();
        if (!picture) break;
        run.buffers.insert(picture->data());
        // The copy is taken before the scribble below, so recorded pictures keep what the producer
        // wrote.
        run.pictures.push_back(*picture);
        if (stop_after && run.pictures.size() == *stop_after) {
            // Closing the receiving end makes the producer's next send fail, so it returns and
            // join can finish even for an endless clip.
            frame_rx.close();
            break;
        }
        if (give_back) {
            // The 0xAB scribble means a returned buffer only matches later frames if the producer
            // rewrites every byte of it.
            std::fill(picture->begin(), picture->end(), std::uint8_t{0xAB});
            back_tx.send(std::move(*picture));
        }
    }
    producer.join();
    return run;
}

TEST(ClipFramesProducer, SendsEveryFrameInOrderOnRecycledBuffers) {
    const std::uint32_t w = 48;
    const std::uint32_t h = 32;
    const ProducerRun run = run_producer(w, h, 40, 30.0, true);
    ASSERT_EQ(run.pictures.size(), 40u);
    const TestClipTables tables = build_test_clip_tables(w, h);
    for (std::uint64_t n = 0; n < 40; ++n) {
        // Frames rendered with one worker each must match the producer's output byte for byte,
        // frame by frame in order.
        EXPECT_TRUE(run.pictures[n] == render_frame(tables, n, 30.0, 1)) << "frame " << n;
    }
    // Three queued, one being rendered, one held by the writer.
    EXPECT_LE(run.buffers.size(), 5u);
}

TEST(ClipFramesProducer, TwoRunsGiveIdenticalPicturesWhetherBuffersComeBackOrNot) {
    const ProducerRun recycled = run_producer(64, 48, 12, 60.0, true);
    // Without returns the producer has to allocate a buffer for every frame; the pictures must not
    // depend on which path it takes.
    const ProducerRun fresh = run_producer(64, 48, 12, 60.0, false);
    ASSERT_EQ(recycled.pictures.size(), 12u);
    EXPECT_TRUE(recycled.pictures == fresh.pictures);
}

TEST(ClipFramesProducer, NoFramesSendsNothing) {
    EXPECT_TRUE(run_producer(16, 16, 0, 30.0, true).pictures.empty());
}

TEST(ClipFramesProducer, StopsAsSoonAsTheWriterGoesAway) {
    // Endless clips: only the failed send can end these producers.
    const std::uint64_t endless = std::numeric_limits<std::uint64_t>::max();
    for (const std::size_t taken : {0u, 1u, 2u, 5u}) {
        SCOPED_TRACE(taken);
        const ProducerRun run = run_producer(16, 16, endless, 30.0, true, taken);
        // The count received equals the limit, showing the producer ended on its failed send
        // rather than running on.
        EXPECT_EQ(run.pictures.size(), taken);
    }
}

}  // namespace
}  // namespace tamsel
