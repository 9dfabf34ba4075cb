#pragma once
// Trials: a few short pieces of a video, spread over its kept part, encoded
// at the settings a copy might take (picture size, frame rate, rate, x264's
// options) through the copy's own encoder, each measured against the source
// as a viewer sees it: the piece's pictures scaled back up to the source's
// size, as a player filling the same space shows them, and each source
// picture compared with the copy's picture on screen at its time (so a lower
// frame rate shows as held pictures). From the pieces, for each candidate,
// what the whole copy at that rate would measure and how many bytes it would
// come to.
//
// Measuring is I/O (the encoder, the reader); what the measures predict is
// pure. Everything here may be cancelled between pictures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/encode.h"
#include "result.h"
#include "video_info.h"

namespace tamsel {

// The settings of one copy to try.
struct TrialCandidate {
    std::int32_t width = 2;  // even, as displayed
    std::int32_t height = 2;
    double fps = 30;
    // More x264-params for the final pass ("me=umh"), after the copy's own;
    // empty: the copy's own.
    std::string final_params;
    // The final pass's preset; empty: the copy's own.
    std::string final_preset;
};

// The pieces a trial encodes: `count` spans of `seconds` each, their middles
// spread evenly over [start, end) (at the middles of its `count` equal
// parts), each within it. A part shorter than all the pieces together is
// one piece: the whole part.
std::vector<TrimRange> trial_pieces(double start, double end, int count, double seconds);

// The same pieces moved to start at a key frame of the source within their
// part, where one is (`key_before(t)`: the last key frame at or before t,
// as the file's index lists it): a piece that starts at a key frame costs
// its encoder and its measure no decoding of the pictures before it. Of the
// key frame at or before the piece's start and the last one in its part that
// leaves the piece room, the one in the part nearer the piece's start is
// taken; a piece with neither stays where it is.
std::vector<TrimRange> pieces_at_key_frames(double start, double end, int count, double seconds,
                                            const std::function<std::optional<double>(double)>& key_before);

struct TrialRequest {
    std::filesystem::path source;
    VideoInfo info;
    std::optional<TrimRange> trim;  // the kept part; none: the whole video
    double video_bitrate = 0;       // bit/s: the rate the whole copy can spend
    std::vector<TrialCandidate> candidates;
    int pieces = 3;
    double piece_seconds = 2.0;
    // The final pass's preset of every candidate that names none, with the
    // preset's own settings in both passes; empty: the copy's own settings.
    // A faster one costs less and, where it ranks the candidates as the
    // copy's own does, tells the same.
    std::string preset;
    // The size the source and the pieces are compared at, as a viewer sees
    // them: the source's picture scaled to this short side (never up); 0:
    // the source's own size.
    std::int32_t view_side = 0;
    // The encoder's passes over each piece: 2, as the copy makes it; 1, one
    // pass at the same rate (cheaper, where it ranks the candidates alike).
    int passes = 2;
    // The encoder's threads in both passes; 0: the copy's own count. Each
    // thread holds pictures of its own, and a trial's encoder is opened
    // afresh for every piece: with fewer, less memory is cleared for each.
    int encoder_threads = 0;
    // Every how many source pictures one is compared (1: each).
    int measure_every = 1;
    // The pieces start at key frames of the source (pieces_at_key_frames):
    // cheaper, but a screen recording's key frames fall in its still
    // stretches (its encoder's longest interval runs out there), and pieces
    // there favour the lower frame rates and spend less than the whole
    // copy; off, exactly where trial_pieces puts them.
    bool at_key_frames = false;
    // Where the pieces are written while they are measured (each is removed
    // once measured, whatever happens).
    std::filesystem::path scratch;
};

// One piece of one candidate, measured.
struct PieceMeasure {
    TrimRange span;
    std::uint64_t bytes = 0;       // the piece's file
    std::uint64_t pictures = 0;    // source pictures compared
    double mse = 0;                // luma mean squared error, mean over the pictures
    double ssim = 0;               // luma SSIM, mean over the pictures
};

struct TrialMeasure {
    TrialCandidate candidate;
    std::vector<PieceMeasure> pieces;
};

// Encodes and measures every candidate's pieces, in the order given: each
// piece of the source is decoded once, its pictures kept and scaled once to
// each candidate's size, and every candidate's encoder (the copy's x264
// settings) fed from them; a failure is a sentence, a cancel
// `cancelled_failure()`. A rotated source is
// not measured (its copy is upright, the source's pictures are not).
Result<std::vector<TrialMeasure>> run_trials(const TrialRequest& request, const CancelFlag& cancel);

// Luma of one picture, rows top to bottom.
struct LumaView {
    const std::uint8_t* pixels = nullptr;
    std::int32_t stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The mean squared error of two pictures of one size.
double luma_mse(const LumaView& a, const LumaView& b);

// SSIM of two pictures of one size over 8 × 8 windows every 4 pixels (sums
// of 4 × 4 blocks), with the sums and constants of FFmpeg's ssim filter for
// 8-bit pictures, so that its figures and the benchmarks' agree: 1 for
// equal pictures.
double luma_ssim(const LumaView& a, const LumaView& b);

// PSNR of a mean squared error of 8-bit pictures (99 dB for none).
double psnr_of_mse(double mse);

// What the whole copy of one candidate would come to at the trial's rate.
struct TrialPrediction {
    TrialCandidate candidate;
    double psnr = 0;  // of the mean squared error over all pieces' pictures
    double ssim = 0;  // mean over all pieces' pictures
    // The pieces' bytes over what their length at the rate would take: how
    // much the encoder overshoots (above 1) or leaves (below) on this content.
    double fill = 0;
    // The video bytes of the whole copy: its length at the rate, times the fill.
    std::uint64_t video_bytes = 0;
};

// Pure: from one candidate's measures, the rate they were made at and the
// whole copy's length in seconds.
TrialPrediction predict_copy(const TrialMeasure& measure, double video_bitrate, double duration);

// The candidate of best predicted SSIM at the source's size (ties: the
// higher PSNR, then the earlier); none for none.
std::optional<std::size_t> best_prediction(std::span<const TrialPrediction> predictions);

}  // namespace tamsel
