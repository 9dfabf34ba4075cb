/*
 * Makes the synthetic clip's content from the picture size, frame rate and frame number alone: the
 * tone samples, the tables built once per clip (two gradient index planes and a grain table) and
 * the layers rebuilt each frame from tau = n / fps (palette, discs, skyline). render_test_frame
 * cuts the NV12 picture into bands of an even number of luma rows. It hands each band a
 * TestBandJob of spans into the picture and into the shared read-only layers, and runs
 * render_test_band for it on a thread of its own, or inline when no thread starts.
 * produce_test_frames steps the grain-offset generator once per frame, in frame order, renders
 * into a returned or new buffer and sends the picture on.
 */
#include "media/clip_frames.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "numbers.h"
#include "thread_start.h"

namespace tamsel {
namespace {

// Written out rather than taken from <numbers> so that the tone cannot drift
// with a library's idea of the constant.
constexpr double kPi = 3.141592653589793;
// The peak of 6000 is far inside the int16 range, so the saturating cast in test_tone_sample never
// clips the sine.
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 6000.0;

// Both generators are the classic 32-bit linear congruential step; only the
// seeds differ.
constexpr std::uint32_t kLcgMultiplier = 1103515245u;
constexpr std::uint32_t kLcgIncrement = 12345u;
// The table has its own seed, apart from kGrainOffsetSeed, so the table and the per-frame offsets
// come from separate streams of the same step.
constexpr std::uint32_t kGrainTableSeed = 99;

// A machine reporting 16 processors still gets 8 bands; one reporting 0 gets 4.
constexpr std::uint32_t kMaxBandWorkers = 8;
constexpr std::uint32_t kUnknownProcessorWorkers = 4;

// Radii (× H) and blend weights repeat with period 3.
constexpr std::array<double, 3> kDiscRadius{0.05, 0.07, 0.09};
// Disc k takes index k % 3, so discs 0, 3 and 6 share the smallest radius and the lightest blend.
constexpr std::array<double, 3> kDiscBlend{0.18, 0.24, 0.30};

// The skyline is a polyline through this many + 1 points across the width.
constexpr double kSkylineSegments = 32.0;

// Unsigned arithmetic wraps modulo 2^32, so the step is defined for every state; from the table
// seed, lcg_step(99) gives 1873839200.
std::uint32_t lcg_step(std::uint32_t state) { return state * kLcgMultiplier + kLcgIncrement; }

// Clamp to 0..255, then truncate; NaN (a frame rate of 0) gives 0 rather than
// undefined behaviour.
std::uint8_t to_byte(double value) { return saturate_cast<std::uint8_t>(value); }

// Moves `current` toward `target` by `weight`: for target 224.8, current 100 and weight 0.3 the
// value is 137.44, stored as 137.
std::uint8_t blend_byte(double target, std::uint8_t current, double weight) {
    const double base = current;
    return to_byte((target - base) * weight + base);
}

// Positions past the span are clamped to 1 before scaling, so no value exceeds kTestIndexTop.
std::uint16_t gradient_index(double along, double span) {
    const double v = along / span;
    return saturate_cast<std::uint16_t>(std::min(v, 1.0) * kTestIndexTop);
}

// Where a disc crosses a row whose centre is `centre`, as [from, to) in the
// row's own units (scale 1 for luma pixels, 0.5 for chroma pairs); empty when
// the disc misses the row. A row exactly one radius away is missed.
std::pair<std::size_t, std::size_t> disc_span(const TestClipDisc& disc, double centre, double scale,
                                              std::size_t limit) {
    const double d = centre - disc.y;
    // Written as a negated `<` so that a NaN distance or radius also counts as a miss.
    if (!(std::abs(d) < disc.radius)) return {0, 0};
    // Half the chord at that row: for radius 10 and d = 6, half is 8; a disc at x = 50 then covers
    // luma [42, 58), or pairs [21, 29) at scale 0.5.
    const double half = std::sqrt(disc.radius * disc.radius - d * d);
    const auto from = saturate_cast<std::size_t>(std::max((disc.x - half) * scale, 0.0));
    // Both ends are clamped into 0..limit, so a disc hanging over either edge paints only the
    // columns inside the row.
    const auto to = saturate_cast<std::size_t>(std::min((disc.x + half) * scale, static_cast<double>(limit)));
    return {from, std::min(to, limit)};
}

}  // namespace

// ---- tone -------------------------------------------------------------------

std::int16_t test_tone_sample(std::uint64_t s) {
    // The sample index is first turned into seconds at 48 kHz, so sample s lands at the same phase
    // in every run.
    const double seconds = static_cast<double>(s) / kTestToneRate;
    return saturate_cast<std::int16_t>(std::sin(seconds * 2 * kPi * kToneHz) * kToneAmplitude);
}

// ---- per-clip tables --------------------------------------------------------

// The gradient runs along (0.2 W, H): 0 at the top-left corner, 1 (index
// 1023) from the line through (0.2 W, H) onward.
std::vector<std::uint16_t> test_luma_index_plane(std::uint32_t width, std::uint32_t height) {
    const double f = 0.2 * width;
    const double h = height;
    // Each sample's value is its centre's dot product with (f, h), divided by that vector's
    // squared length. At 1280 × 720 the span is 583936, the top-left pixel gives 488 / 583936 and
    // index 0, and the bottom-right pixel gives 845592, past the span, so index 1023.
    const double span = h * h + f * f;
    std::vector<std::uint16_t> plane(static_cast<std::size_t>(width) * height);
    std::size_t at = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const double down = (static_cast<double>(y) + 0.5) * h;
        for (std::uint32_t x = 0; x < width; ++x) {
            plane[at++] = gradient_index((static_cast<double>(x) + 0.5) * f + down, span);
        }
    }
    return plane;
}

std::vector<std::uint16_t> test_chroma_index_plane(std::uint32_t width, std::uint32_t height) {
    const double f = 0.2 * width;
    const double h = height;
    const double span = h * h + f * f;
    // Odd widths or heights would drop the last column or row here; the size rule keeps both even.
    const std::uint32_t pairs = width / 2;
    const std::uint32_t rows = height / 2;
    std::vector<std::uint16_t> plane(static_cast<std::size_t>(pairs) * rows);
    std::size_t at = 0;
    for (std::uint32_t j = 0; j < rows; ++j) {
        // (2j + 1, 2i + 1) is the centre of the 2 × 2 luma block of the pair.
        const double down = (2.0 * j + 1.0) * h;
        for (std::uint32_t i = 0; i < pairs; ++i) plane[at++] = gradient_index((2.0 * i + 1.0) * f + down, span);
    }
    return plane;
}

std::vector<std::uint8_t> test_grain_table() {
    std::vector<std::uint8_t> table(kTestGrainSide * kTestGrainSide);
    std::uint32_t state = kGrainTableSeed;
    for (std::uint8_t& entry : table) {
        state = lcg_step(state);
        // Keeps six bits of the state's upper half and lifts them into 96..159. From state
        // 1873839200 the bits give 48, v = 144, and 144 / 255 × 219 + 16 = 139.67 is stored as
        // 139.
        const double v = ((state >> 16) & 63) + 96;
        entry = to_byte(v / 255 * 219 + 16);
    }
    return table;
}

GrainOffsets next_grain_offsets(std::uint32_t& state) {
    state = lcg_step(state);
    // Column from the new state's low byte, row from its second byte, each 0..255 as GrainOffsets
    // promises.
    return {state & 0xFF, (state >> 8) & 0xFF};
}

TestClipTables build_test_clip_tables(std::uint32_t width, std::uint32_t height) {
    return {width, height, test_luma_index_plane(width, height), test_chroma_index_plane(width, height),
            test_grain_table()};
}

// ---- per-frame layers -------------------------------------------------------

TestColour bt709_limited(double r, double g, double b) {
    // The luma weights sum to 1 and the colour differences are scaled by 2(1 − Kb) and 2(1 − Kr).
    // White (1, 1, 1) gives Y 235 with Cb and Cr at 128.
    const double luma = (0.7152 * g + 0.2126 * r) + 0.0722 * b;
    return {luma * 219 + 16, (b - luma) * 224 / 1.8556 + 128, (r - luma) * 224 / 1.5748 + 128};
}

// Dark blue through coral to light yellow; only the coral's green sways.
TestPalette test_palette(double tau) {
    using Rgb = std::array<double, 3>;
    const double g = 0.38 + 0.08 * std::sin(0.6 * tau);
    const Rgb low{0.10, 0.12, 0.32};
    const Rgb middle{0.85, g, 0.30};
    const Rgb high{0.99, 0.78, 0.45};
    TestPalette palette{};
    for (std::uint32_t i = 0; i <= kTestIndexTop; ++i) {
        const double t = static_cast<double>(i) / kTestIndexTop;
        // Index 634 (t ≈ 0.6197) still blends low toward middle; from 635 on it blends middle
        // toward high, and index 1023 is exactly the high colour.
        const bool lower = t <= 0.62;
        // The clamp keeps u within 0..1 at the ends of both halves.
        const double u = std::clamp(lower ? t / 0.62 : (t - 0.62) / 0.38, 0.0, 1.0);
        const Rgb& from = lower ? low : middle;
        const Rgb& to = lower ? middle : high;
        Rgb rgb{};
        for (std::size_t c = 0; c < 3; ++c) rgb[c] = from[c] + (to[c] - from[c]) * u;
        const TestColour colour = bt709_limited(rgb[0], rgb[1], rgb[2]);
        palette[i] = {to_byte(colour.y), to_byte(colour.cb), to_byte(colour.cr)};
    }
    return palette;
}

TestClipDiscs test_clip_discs(std::uint32_t width, std::uint32_t height, double tau) {
    const double w = width;
    const double h = height;
    TestClipDiscs discs{};
    for (std::size_t k = 0; k < kTestDiscCount; ++k) {
        const double kd = static_cast<double>(k);
        // Computed, not tabled: disc 5's speed is 0.6000000000000001, not 0.6.
        const double speed = 0.25 + 0.07 * kd;
        const double phase = tau * speed + kd;
        // Centres stay within 0.08 W..0.92 W across and 0.15 H..0.85 H down, so a disc's centre
        // never leaves the picture.
        discs[k] = {(std::sin(phase) * 0.42 + 0.5) * w, h - (std::cos(phase * 1.3) * 0.35 + 0.5) * h,
                    h * kDiscRadius[k % 3], kDiscBlend[k % 3]};
    }
    return discs;
}

std::vector<double> test_skyline(std::uint32_t width, std::uint32_t height, double tau) {
    const double h = height;
    // The polyline's points, each 12 % to 24 % of the height above the bottom.
    std::array<double, static_cast<std::size_t>(kSkylineSegments) + 1> rise{};
    for (std::size_t j = 0; j < rise.size(); ++j) {
        rise[j] = (std::sin(0.7 * static_cast<double>(j) + 0.3 * tau) * 0.06 + 0.18) * h;
    }
    std::vector<double> skyline(width);
    for (std::uint32_t x = 0; x < width; ++x) {
        const double p = static_cast<double>(x) / width * kSkylineSegments;
        // Clamping k to 31 keeps at + 1 within the 33 points even if p reached 32; at W = 1280, x
        // = 1279 gives p = 31.975 and k = 31.
        const double k = std::min(std::floor(p), kSkylineSegments - 1);
        const double frac = p - k;
        const auto at = static_cast<std::size_t>(k);
        // Linear interpolation between the two neighbouring points, then measured down from the
        // top, so a larger value is lower in the picture.
        skyline[x] = h - ((rise[at + 1] - rise[at]) * frac + rise[at]);
    }
    return skyline;
}

// ---- bands ------------------------------------------------------------------

std::uint32_t test_band_workers(unsigned processors) {
    if (processors == 0) return kUnknownProcessorWorkers;
    return std::min<std::uint32_t>(processors, kMaxBandWorkers);
}

std::uint32_t test_band_rows(std::uint32_t height, std::uint32_t workers) {
    const std::uint64_t split = std::max<std::uint32_t>(workers, 1);
    // Ceiling division, then odd counts are bumped by one. H = 720 with 7 workers gives 103, then
    // 104 rows, and so 7 bands, the last holding 96 rows.
    std::uint64_t rows = (height + split - 1) / split;
    rows += rows & 1;
    // The cap is even and fits in 32 bits, so an odd count near 2^32 that was bumped past the
    // range still comes back even.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, 0xFFFF'FFFEu));
}

std::uint32_t test_band_count(std::uint32_t height, std::uint32_t rows_per_band) {
    if (rows_per_band == 0) return 0;
    // Done in 64 bits so that height + rows − 1 cannot wrap for heights near the 32-bit limit.
    return static_cast<std::uint32_t>((std::uint64_t{height} + rows_per_band - 1) / rows_per_band);
}

void render_test_band(const TestBandJob& job) {
    const std::size_t w = job.width;
    // Returning on width 0 also spares the divisions by w below.
    if (w == 0) return;
    const std::size_t first_row = std::size_t{job.band} * job.rows_per_band;
    const std::uint32_t sky_y = to_byte(job.skyline_colour.y);
    const std::uint8_t sky_cb = to_byte(job.skyline_colour.cb);
    const std::uint8_t sky_cr = to_byte(job.skyline_colour.cr);

    // The row count comes from the span, so a shorter last band renders only the rows it was
    // given.
    const std::size_t luma_rows = job.luma.size() / w;
    for (std::size_t r = 0; r < luma_rows; ++r) {
        const std::size_t y = first_row + r;
        const std::span<std::uint8_t> row = job.luma.subspan(r * w, w);
        // The index plane covers the whole picture, so it is read at the absolute row y, not at
        // the band-relative r.
        const std::span<const std::uint16_t> index = job.luma_index.subspan(y * w, w);
        const double centre = static_cast<double>(y) + 0.5;

        for (std::size_t x = 0; x < w; ++x) row[x] = job.palette[index[x]].y;

        // Later discs blend over earlier ones.
        for (const TestClipDisc& disc : job.discs) {
            const auto [from, to] = disc_span(disc, centre, 1.0, w);
            for (std::size_t x = from; x < to; ++x) row[x] = blend_byte(job.disc_colour.y, row[x], disc.blend);
        }

        // The skyline covers the discs; every sample, skyline included, then
        // takes 10 % grain.
        const std::span<const std::uint8_t> grain =
            job.grain.subspan(((y + job.offsets.row) % kTestGrainSide) * kTestGrainSide, kTestGrainSide);
        for (std::size_t x = 0; x < w; ++x) {
            // A sample whose centre is at or below the skyline takes the skyline's luma in place
            // of everything painted so far.
            const std::uint32_t base = centre >= job.skyline[x] ? sky_y : row[x];
            const std::uint32_t speck = grain[(x + job.offsets.column) % kTestGrainSide];
            // Integer mix, truncating: base 200 with a grain byte of 139 gives (139 + 1800) / 10 =
            // 193.
            row[x] = static_cast<std::uint8_t>((speck + 9 * base) / 10);
        }
    }

    // Bands hold an even number of luma rows, so chroma rows split cleanly.
    const std::size_t pairs = w / 2;
    // Exact because rows_per_band is even, so every band starts on an even luma row.
    const std::size_t first_chroma_row = first_row / 2;
    const std::size_t chroma_rows = job.chroma.size() / w;
    for (std::size_t r = 0; r < chroma_rows; ++r) {
        const std::size_t j = first_chroma_row + r;
        const std::span<std::uint8_t> row = job.chroma.subspan(r * w, w);
        const std::span<const std::uint16_t> index = job.chroma_index.subspan(j * pairs, pairs);
        // Chroma row j sits at the centre of luma rows 2j and 2j + 1, so it is tested against
        // discs and the skyline at 2j + 1.
        const double centre = static_cast<double>(2 * j + 1);

        for (std::size_t i = 0; i < pairs; ++i) {
            const TestPaletteEntry& entry = job.palette[index[i]];
            row[2 * i] = entry.cb;
            row[2 * i + 1] = entry.cr;
        }

        for (const TestClipDisc& disc : job.discs) {
            const auto [from, to] = disc_span(disc, centre, 0.5, pairs);
            for (std::size_t i = from; i < to; ++i) {
                row[2 * i] = blend_byte(job.disc_colour.cb, row[2 * i], disc.blend);
                row[2 * i + 1] = blend_byte(job.disc_colour.cr, row[2 * i + 1], disc.blend);
            }
        }

        // Chroma takes no grain; all colour is pulled 10 % toward neutral.
        for (std::size_t i = 0; i < pairs; ++i) {
            // The pair follows the skyline at its left luma column, 2i.
            const bool sky = centre >= job.skyline[2 * i];
            const std::uint32_t cb = sky ? sky_cb : row[2 * i];
            const std::uint32_t cr = sky ? sky_cr : row[2 * i + 1];
            // Pulls toward 128 by a tenth: Cb 100 becomes (900 + 128) / 10 = 102.
            row[2 * i] = static_cast<std::uint8_t>((9 * cb + 128) / 10);
            row[2 * i + 1] = static_cast<std::uint8_t>((9 * cr + 128) / 10);
        }
    }
}

void render_test_frame(const TestClipTables& tables, std::uint64_t n, double fps, GrainOffsets offsets,
                       std::uint32_t workers, Picture& picture) {
    const std::uint32_t w = tables.width;
    const std::uint32_t h = tables.height;
    const std::size_t luma_bytes = static_cast<std::size_t>(w) * h;
    const std::size_t chroma_rows = h / 2;
    const std::size_t picture_bytes = luma_bytes * 3 / 2;
    // A wrong-sized buffer is rebuilt as zeros; a right-sized one keeps its old bytes until the
    // bands overwrite them.
    if (picture.size() != picture_bytes) picture.assign(picture_bytes, 0);
    // A zero dimension leaves an empty picture and spawns no bands.
    if (w == 0 || h == 0) return;

    // With fps 0 tau is NaN or infinite, and to_byte turns any NaN that reaches a byte into 0.
    const double tau = static_cast<double>(n) / fps;
    const TestPalette palette = test_palette(tau);
    const TestClipDiscs discs = test_clip_discs(w, h, tau);
    const std::vector<double> skyline = test_skyline(w, h, tau);

    const std::uint32_t rows = test_band_rows(h, workers);
    const std::uint32_t bands = test_band_count(h, rows);
    const std::span<std::uint8_t> luma(picture.data(), luma_bytes);
    const std::span<std::uint8_t> chroma(picture.data() + luma_bytes, chroma_rows * w);

    // Declared after everything the bands read, so the threads are joined
    // (when the vector goes) before any of it is freed.
    std::vector<JoinedThread> threads;
    threads.reserve(bands);
    for (std::uint32_t b = 0; b < bands; ++b) {
        const std::size_t top = std::size_t{b} * rows;
        // The last band stops at H, though its chroma end is computed from top + rows.
        const std::size_t bottom = std::min<std::size_t>(top + rows, h);
        const std::size_t chroma_top = std::min(top / 2, chroma_rows);
        // Clamped to the H/2 chroma rows, so a short last band's chroma span ends inside the
        // picture.
        const std::size_t chroma_bottom = std::min<std::size_t>((top + rows) / 2, chroma_rows);
        TestBandJob job;
        job.luma = luma.subspan(top * w, (bottom - top) * w);
        job.chroma = chroma.subspan(chroma_top * w, (chroma_bottom - chroma_top) * w);
        job.band = b;
        job.rows_per_band = rows;
        job.width = w;
        job.luma_index = tables.luma_index;
        job.chroma_index = tables.chroma_index;
        job.grain = tables.grain;
        job.palette = palette;
        job.discs = discs;
        job.skyline = skyline;
        job.offsets = offsets;
        // The job is copied into the thread, but its spans still point at the picture and at
        // palette, discs and skyline in this function, which outlive the threads.
        if (Result<JoinedThread> thread = JoinedThread::start("clip-band", [job] { render_test_band(job); })) {
            threads.push_back(std::move(*thread));
        } else {
            // No thread to be had: the band's bytes are the same from here.
            render_test_band(job);
        }
    }
}

// ---- producer ---------------------------------------------------------------

void produce_test_frames(std::uint32_t width, std::uint32_t height, std::uint64_t frame_count,
                         std::size_t picture_bytes, double fps, const Sender<Picture>& frames,
                         Receiver<Picture>& returned) {
    try {
        const TestClipTables tables = build_test_clip_tables(width, height);
        const std::uint32_t workers = test_band_workers(std::thread::hardware_concurrency());
        // The generator restarts from the same seed for every clip, so frame n's offsets depend
        // only on n.
        std::uint32_t grain_state = kGrainOffsetSeed;
        for (std::uint64_t n = 0; n < frame_count; ++n) {
            // try_recv does not wait: when no buffer has come back, a fresh one is made.
            std::optional<Picture> reused = returned.try_recv();
            Picture picture = reused ? std::move(*reused) : Picture(picture_bytes, 0);
            const GrainOffsets offsets = next_grain_offsets(grain_state);
            render_test_frame(tables, n, fps, offsets, workers, picture);
            // Sending also moves the buffer away, so it can only be rendered into again once it
            // comes back on `returned`.
            if (!frames.send(std::move(picture))) return;  // the writer has stopped taking pictures
        }
    } catch (const std::bad_alloc&) {
        // A picture too large for memory: the writer sees the pictures end.
    } catch (const std::length_error&) {
    }
}

}  // namespace tamsel
