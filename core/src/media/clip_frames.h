#pragma once
// The content of a synthetic test clip: moving NV12 pictures (a colour
// gradient, seven translucent drifting discs, a dark swaying skyline along
// the bottom and a fixed film grain) and a steady 440 Hz stereo tone.
//
// Everything is a pure function of the picture size, the frame rate and the
// frame number, so two runs give byte-identical clips, and the number of band
// threads never changes a byte. The arithmetic is IEEE double precision in
// the exact order written in clip_frames.cpp: reordering a sum or a product
// changes bytes.
//
// Pictures are limited-range BT.709 NV12 with stride W: W × H luma bytes, then
// H/2 rows of W bytes holding W/2 interleaved (Cb, Cr) pairs. W and H are even
// and at least 16 (the clip writer's size rule).
//
// Contents: [SECTION] tone, [SECTION] per-clip tables, [SECTION] per-frame
// layers, [SECTION] bands, [SECTION] producer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "channel.h"

namespace tamsel {

// One NV12 picture, W × H × 3 / 2 bytes, stride W.
using Picture = std::vector<std::uint8_t>;

// ---- [SECTION] tone ---------------------------------------------------------

inline constexpr std::uint32_t kTestToneRate = 48'000;  // samples per second, per channel

// Sample s (counted per channel from the clip's start) of the 440 Hz tone;
// the left and the right channel carry the same value.
std::int16_t test_tone_sample(std::uint64_t s);

// ---- [SECTION] per-clip tables ----------------------------------------------

inline constexpr std::uint16_t kTestIndexTop = 1023;  // largest index-plane value
inline constexpr std::size_t kTestGrainSide = 256;    // the grain table is 256 × 256 bytes
inline constexpr std::uint32_t kGrainOffsetSeed = 12345;

// W × H gradient positions (0..1023), one per luma sample, row after row.
std::vector<std::uint16_t> test_luma_index_plane(std::uint32_t width, std::uint32_t height);

// (W/2) × (H/2) gradient positions, one per chroma pair, taken at the centre
// of the 2 × 2 luma block the pair covers.
std::vector<std::uint16_t> test_chroma_index_plane(std::uint32_t width, std::uint32_t height);

// The 65,536 grain bytes (98..152), read as 256 rows of 256.
std::vector<std::uint8_t> test_grain_table();

// Where a frame starts reading the grain table, each 0..255.
struct GrainOffsets {
    std::uint32_t column = 0;
    std::uint32_t row = 0;
};

// Steps the clip's grain-offset generator (seeded with kGrainOffsetSeed) once
// and gives the offsets of the frame it was stepped for.
GrainOffsets next_grain_offsets(std::uint32_t& state);

// What a producer computes once per clip.
struct TestClipTables {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> luma_index;
    std::vector<std::uint16_t> chroma_index;
    std::vector<std::uint8_t> grain;
};

// Both index planes and the grain table for a W × H clip.
TestClipTables build_test_clip_tables(std::uint32_t width, std::uint32_t height);

// ---- [SECTION] per-frame layers ---------------------------------------------

// Limited-range BT.709 values before they are clamped to bytes.
struct TestColour {
    double y = 0;
    double cb = 0;
    double cr = 0;
};

// Converts gamma-encoded RGB (each 0..1) to limited-range BT.709, unclamped.
TestColour bt709_limited(double r, double g, double b);

// RGB (1.0, 0.95, 0.85) and (0.06, 0.07, 0.12), converted.
inline constexpr TestColour kTestDiscColour{224.79679, 115.5167924121578, 134.62697485394972};
inline constexpr TestColour kTestSkylineColour{31.654996, 133.85664151756845, 126.36651257302515};

struct TestPaletteEntry {
    std::uint8_t y = 0;
    std::uint8_t cb = 0;
    std::uint8_t cr = 0;
};

using TestPalette = std::array<TestPaletteEntry, kTestIndexTop + 1>;

// The gradient's colours at time tau (seconds), indexed by index-plane value.
TestPalette test_palette(double tau);

struct TestClipDisc {
    double x = 0;       // centre, pixels from the left edge
    double y = 0;       // centre, pixels from the top edge
    double radius = 0;  // pixels
    double blend = 0;   // weight of the disc colour, 0..1
};

inline constexpr std::size_t kTestDiscCount = 7;
using TestClipDiscs = std::array<TestClipDisc, kTestDiscCount>;

// The seven discs at time tau, in the order they are painted.
TestClipDiscs test_clip_discs(std::uint32_t width, std::uint32_t height, double tau);

// Per luma column, the row coordinate (pixels from the top) where the
// skyline begins at time tau.
std::vector<double> test_skyline(std::uint32_t width, std::uint32_t height, double tau);

// ---- [SECTION] bands --------------------------------------------------------

// Band threads per frame for a processor count as the system reports it
// (0 when it cannot tell): 4 when unknown, else at most 8.
std::uint32_t test_band_workers(unsigned processors);

// Luma rows per band: H split over the workers, rounded up to an even count
// so that every band owns whole chroma rows.
std::uint32_t test_band_rows(std::uint32_t height, std::uint32_t workers);

// Bands needed to cover H rows; the last may be shorter.
std::uint32_t test_band_count(std::uint32_t height, std::uint32_t rows_per_band);

// Everything one band thread needs. The band owns its rows exclusively; the
// rest is shared and only read, so bands run without locks.
struct TestBandJob {
    std::span<std::uint8_t> luma;    // the band's luma rows, whole rows of `width` bytes
    std::span<std::uint8_t> chroma;  // the band's chroma rows, whole rows of `width` bytes
    std::uint32_t band = 0;          // band b starts at luma row b × rows_per_band
    std::uint32_t rows_per_band = 0;
    std::uint32_t width = 0;
    std::span<const std::uint16_t> luma_index;    // whole picture
    std::span<const std::uint16_t> chroma_index;  // whole picture
    std::span<const std::uint8_t> grain;          // 256 × 256
    std::span<const TestPaletteEntry> palette;    // 1024 entries
    std::span<const TestClipDisc> discs;          // painted in order
    std::span<const double> skyline;              // one per luma column
    TestColour disc_colour = kTestDiscColour;
    TestColour skyline_colour = kTestSkylineColour;
    GrainOffsets offsets;
};

// Writes every byte of the band's luma and chroma rows.
void render_test_band(const TestBandJob& job);

// Renders frame n (at `fps` frames per second, with the grain offsets stepped
// for that frame) into `picture`, one thread per band for `workers` bands.
// A picture of the wrong size is first resized to W × H × 3 / 2 bytes; every
// byte is rewritten, so a reused buffer's old content never shows.
void render_test_frame(const TestClipTables& tables, std::uint64_t n, double fps, GrainOffsets offsets,
                       std::uint32_t workers, Picture& picture);

// ---- [SECTION] producer -----------------------------------------------------

// The producer thread's body: sends frames 0 .. frame_count − 1 in order over
// `frames` (the clip writer bounds it at 3 pictures, so this waits while the
// writer is behind), reusing any buffer waiting on `returned` without ever
// waiting for one, else allocating `picture_bytes` zero bytes. Returns after
// the last frame, or quietly as soon as a send fails because the receiver is
// gone, or when memory for the tables or a picture runs out (the writer then
// sees the channel end early). `fps` is at least 1. Keeps no copy of either
// channel end: closing `frames` is the caller's business once this returns.
void produce_test_frames(std::uint32_t width, std::uint32_t height, std::uint64_t frame_count,
                         std::size_t picture_bytes, double fps, const Sender<Picture>& frames,
                         Receiver<Picture>& returned);

}  // namespace tamsel
