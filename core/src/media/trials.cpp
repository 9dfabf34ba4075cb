/*
 * Estimates how each candidate encoding of the copy would look and how large it would be, by
 * encoding short pieces of the source and measuring them against it. run_trials picks piece spans
 * spread over the copy's range, moved to key frames when asked. For each span it decodes the
 * source's pictures once, scales them once per candidate size through PictureSizes, and encodes
 * every candidate's piece with x264 into a scratch file in one or two passes. measure_pieces then
 * decodes those pieces and scores them by luma MSE and SSIM at the view's size. predict_copy turns
 * a candidate's pieces into a predicted PSNR, SSIM and byte count, and best_prediction picks among
 * such predictions.
 */
#include "media/trials.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "media/av/av.h"
#include "media/av_helpers.h"
#include "media/probe.h"
#include "media/sink.h"
#include "numbers.h"
#include "planner.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace tamsel {

namespace fs = std::filesystem;

// Splits the range into `count` equal parts and centres a piece of `seconds` in each, clamped to
// stay in the range. A range no longer than all the pieces together is taken whole as one piece.
// E.g. 0 to 100 s with 4 pieces of 2 s: parts of 25 s, middles at 12.5, 37.5, 62.5 and 87.5,
// pieces 11.5–13.5, 36.5–38.5, 61.5–63.5 and 86.5–88.5.
std::vector<TrimRange> trial_pieces(double start, double end, int count, double seconds) {
    // Written as negations so that a NaN bound or length also gives no pieces, as do a reversed
    // range and a count below 1.
    if (!(end > start) || count < 1 || !(seconds > 0)) return {};
    const double length = end - start;
    if (length <= seconds * count) return {TrimRange{start, end}};
    std::vector<TrimRange> pieces;
    const double part = length / count;
    for (int i = 0; i < count; ++i) {
        const double middle = start + part * (i + 0.5);
        const double from = std::clamp(middle - seconds / 2, start, end - seconds);
        pieces.push_back({from, from + seconds});
    }
    return pieces;
}

std::vector<TrimRange> pieces_at_key_frames(double start, double end, int count, double seconds,
                                            const std::function<std::optional<double>(double)>& key_before) {
    std::vector<TrimRange> pieces = trial_pieces(start, end, count, seconds);
    // One piece or none means the whole range or nothing, which has no room to move.
    if (pieces.size() < 2 || !key_before) return pieces;
    const double part = (end - start) / count;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const double part_start = start + part * static_cast<double>(i);
        const double part_end = part_start + part;
        const auto inside = [&](std::optional<double> key) {
            // The 1e-9 lets a piece end exactly on its part's end despite rounding.
            return key && *key >= part_start && *key + seconds <= part_end + 1e-9;
        };
        // Of the key frame at or before the piece and the last that leaves
        // the piece room in its part, the one nearer where it was.
        std::optional<double> chosen;
        // E.g. part 25–50 s, a 2 s piece at 36.5: the key frames before 36.5 and before 48 are at
        // 33 and 45, both inside. 33 is 3.5 s away against 8.5, so the piece becomes 33–35. The
        // strict < keeps the first on a tie.
        for (const std::optional<double> key : {key_before(pieces[i].start), key_before(part_end - seconds)}) {
            if (!inside(key)) continue;
            if (!chosen || std::abs(*key - pieces[i].start) < std::abs(*chosen - pieces[i].start)) chosen = key;
        }
        // With no key frame inside the part, the centred piece stays.
        if (chosen) pieces[i] = {*chosen, *chosen + seconds};
    }
    return pieces;
}

// The mean squared difference of the luma over the area both pictures share, the smaller width by
// the smaller height; no shared area gives 0.
double luma_mse(const LumaView& a, const LumaView& b) {
    const std::int32_t width = std::min(a.width, b.width);
    const std::int32_t height = std::min(a.height, b.height);
    if (width <= 0 || height <= 0) return 0;
    std::uint64_t sum = 0;
    for (std::int32_t y = 0; y < height; ++y) {
        const std::uint8_t* ra = a.pixels + static_cast<std::ptrdiff_t>(y) * a.stride;
        const std::uint8_t* rb = b.pixels + static_cast<std::ptrdiff_t>(y) * b.stride;
        std::uint32_t row = 0;
        for (std::int32_t x = 0; x < width; ++x) {
            const int d = static_cast<int>(ra[x]) - static_cast<int>(rb[x]);
            row += static_cast<std::uint32_t>(d * d);
        }
        sum += row;
    }
    return static_cast<double>(sum) / (static_cast<double>(width) * static_cast<double>(height));
}

namespace {

// The sums over one 4 × 4 block of both pictures' luma; four of them make one 8 × 8 window.
struct BlockSums {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t squares = 0;  // a² + b²
    std::uint32_t products = 0;
};

// The caller keeps x0 + 4 and y0 + 4 within both pictures.
BlockSums block_sums(const LumaView& a, const LumaView& b, std::int32_t x0, std::int32_t y0) {
    BlockSums sums;
    for (std::int32_t y = y0; y < y0 + 4; ++y) {
        const std::uint8_t* ra = a.pixels + static_cast<std::ptrdiff_t>(y) * a.stride + x0;
        const std::uint8_t* rb = b.pixels + static_cast<std::ptrdiff_t>(y) * b.stride + x0;
        for (int x = 0; x < 4; ++x) {
            const std::uint32_t va = ra[x];
            const std::uint32_t vb = rb[x];
            sums.a += va;
            sums.b += vb;
            sums.squares += va * va + vb * vb;
            sums.products += va * vb;
        }
    }
    return sums;
}

// The SSIM of one 8 × 8 window from its four blocks' sums.
double window_ssim(const BlockSums& s) {
    constexpr double kC1 = 0.01 * 0.01 * 255 * 255 * 64;
    constexpr double kC2 = 0.03 * 0.03 * 255 * 255 * 64 * 63;
    const double s1 = s.a;
    const double s2 = s.b;
    // The math is kept in sums rather than means. With n = 64 pixels, n·Σ(a² + b²) − (Σa)² − (Σb)²
    // is n² times the two variances together, and the covariance and the means' products carry the
    // same n², so no division comes before the final ratio.
    const double variances = static_cast<double>(s.squares) * 64 - s1 * s1 - s2 * s2;
    const double covariance = static_cast<double>(s.products) * 64 - s1 * s2;
    return (2 * s1 * s2 + kC1) * (2 * covariance + kC2) / ((s1 * s1 + s2 * s2 + kC1) * (variances + kC2));
}

}  // namespace

// The mean SSIM of all 8 × 8 windows stepping 4 pixels each way, built from a grid of 4 × 4 block
// sums so that each block is summed once and shared by up to four windows. Pixels past the last
// whole block on the right or bottom are left out. E.g. 1920 × 1080: 480 × 270 blocks, 479 × 269
// windows.
double luma_ssim(const LumaView& a, const LumaView& b) {
    const std::int32_t columns = std::min(a.width, b.width) / 4;
    const std::int32_t rows = std::min(a.height, b.height) / 4;
    // Under two blocks either way there is no whole window: identical pictures score 1, any others
    // 0.
    if (columns < 2 || rows < 2) return luma_mse(a, b) == 0 ? 1.0 : 0.0;
    // Only two rows of block sums are kept: the row above and the one being summed. They are
    // swapped after each row, so the old row's storage is reused.
    std::vector<BlockSums> above(static_cast<size_t>(columns));
    std::vector<BlockSums> current(static_cast<size_t>(columns));
    double total = 0;
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < columns; ++c) current[static_cast<size_t>(c)] = block_sums(a, b, c * 4, r * 4);
        // Windows need a row above, so the first row only fills `above`.
        if (r > 0) {
            for (std::int32_t c = 0; c + 1 < columns; ++c) {
                const auto i = static_cast<size_t>(c);
                BlockSums window;
                for (const BlockSums* s : {&above[i], &above[i + 1], &current[i], &current[i + 1]}) {
                    window.a += s->a;
                    window.b += s->b;
                    window.squares += s->squares;
                    window.products += s->products;
                }
                total += window_ssim(window);
            }
        }
        std::swap(above, current);
    }
    return total / (static_cast<double>(columns - 1) * static_cast<double>(rows - 1));
}

// A perfect match has no finite PSNR, so 99 dB stands for it. E.g. an MSE of 6.5 gives
// 10·log10(65025 / 6.5) ≈ 40 dB.
double psnr_of_mse(double mse) { return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0; }

// Pools the candidate's pieces, weighting each by its pictures compared, so a piece with none adds
// nothing; the PSNR is that of the pooled MSE, not a mean of PSNRs. The fill is the bytes the
// pieces took over what the rate promises for their seconds, and the whole copy's bytes scale by
// it. E.g. 8 s of pieces at 2,000,000 bits/s promise 2,000,000 bytes; 1,800,000 written is a fill
// of 0.9, so 600 s predict 150,000,000 × 0.9 = 135,000,000 bytes.
TrialPrediction predict_copy(const TrialMeasure& measure, double video_bitrate, double duration) {
    TrialPrediction prediction;
    prediction.candidate = measure.candidate;
    double squared = 0;
    double similar = 0;
    double pictures = 0;
    double bytes = 0;
    double seconds = 0;
    for (const PieceMeasure& piece : measure.pieces) {
        const auto n = static_cast<double>(piece.pictures);
        squared += piece.mse * n;
        similar += piece.ssim * n;
        pictures += n;
        bytes += static_cast<double>(piece.bytes);
        seconds += piece.span.end - piece.span.start;
    }
    // With no pictures compared, the PSNR and SSIM stay as the prediction starts with them.
    if (pictures > 0) {
        prediction.psnr = psnr_of_mse(squared / pictures);
        prediction.ssim = similar / pictures;
    }
    const double expected = video_bitrate * seconds / 8;
    prediction.fill = expected > 0 ? bytes / expected : 0;
    prediction.video_bytes = saturate_cast<std::uint64_t>(video_bitrate * duration / 8 * prediction.fill);
    return prediction;
}

// The highest SSIM wins; a tie is settled by the higher PSNR, and a further tie by the earlier
// index. No predictions give none.
std::optional<std::size_t> best_prediction(std::span<const TrialPrediction> predictions) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < predictions.size(); ++i) {
        if (!best) {
            best = i;
            continue;
        }
        const TrialPrediction& a = predictions[i];
        const TrialPrediction& b = predictions[*best];
        if (a.ssim > b.ssim || (a.ssim == b.ssim && a.psnr > b.psnr)) best = i;
    }
    return best;
}

namespace {

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// A file removed when this goes, whichever way the measuring ends.
struct RemovedAtEnd {
    fs::path path;
    explicit RemovedAtEnd(fs::path file) : path(std::move(file)) {}
    // Deleting the copy also leaves the type without a move, so exactly one owner removes the
    // file; vectors hold it behind unique_ptr.
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd() {
        // The file may never have been made, so a failed removal is ignored.
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// A video's pictures read one after another as NV12 at one size.
struct PictureStream {
    av::Reader reader;
    std::uint32_t stream = 0;
};

// Opens the file to decode its chosen video stream alone, with pictures handed out as NV12 at the
// size given, so the reader does any scaling. A set cancel flag is reported to the reader through
// `interrupted`.
Result<PictureStream> open_pictures(const fs::path& path, std::int32_t width, std::int32_t height,
                                    const CancelFlag& cancel) {
    av::ReaderLimits limits;
    limits.threads = 2;
    limits.interrupted = [cancel] { return cancelled(cancel); };
    Result<av::Reader, MediaError> opened = av::Reader::open(path, limits);
    if (!opened) return fail(unreadable_file_text(opened.failure()));
    const ChosenStreams chosen = choose_streams(reader_streams(*opened));
    if (!chosen.video) return fail("This file has no video in it.");
    PictureStream pictures{std::move(*opened), chosen.video->stream_index};
    // All streams are turned off, then the video turned on, so reads give only its samples.
    pictures.reader.set_stream_selection(av::kAnyStream, false);
    pictures.reader.set_stream_selection(pictures.stream, true);
    if (!pictures.reader.set_current_type(pictures.stream,
                                          video_media_type(av::RawFormat::NV12, static_cast<std::uint32_t>(width),
                                                           static_cast<std::uint32_t>(height)))) {
        return fail("A trial piece couldn’t be decoded.");
    }
    return pictures;
}

// The next picture, or none at the end (or on a failure to decode).
std::optional<av::Sample> next_picture(PictureStream& pictures) {
    // Reads that bring no frame are skipped until a picture, the end or a failure arrives.
    for (;;) {
        Result<av::ReadResult, MediaError> read = pictures.reader.read_sample(pictures.stream);
        if (!read || read->error || read->end_of_stream) return std::nullopt;
        if (read->sample && av::frame_of(*read->sample) != nullptr) return std::move(read->sample);
    }
}

LumaView luma_of(const av::Sample& sample) {
    const AVFrame* frame = av::frame_of(sample);
    // Plane 0 of an NV12 frame is its 8-bit luma.
    return {frame->data[0], frame->linesize[0], frame->width, frame->height};
}

// The size the pictures are compared at.
PictureSize view_size(const TrialRequest& request) {
    // A view side not set, or not smaller than the source's shorter side, compares at the source's
    // own size.
    const std::int32_t shorter = std::min(request.info.width, request.info.height);
    if (request.view_side <= 0 || request.view_side >= shorter) return {request.info.width, request.info.height};
    return picture_size(request.info, request.view_side);
}

// The pictures of one piece, decoded once and kept for every candidate
// (at the source's size: about 3 MB a 1080p picture, 190 MB for 2 s at
// 30 fps), each with its time from the piece's first picture.
struct HeldPicture {
    av::Sample sample;
    double time = 0;
};
using HeldPictures = std::vector<HeldPicture>;

// The source's pictures of the span at its own size, read once.
Result<HeldPictures> hold_source(const TrialRequest& request, const TrimRange& span, const CancelFlag& cancel) {
    Result<PictureStream> source = open_pictures(request.source, request.info.width, request.info.height, cancel);
    if (!source) return source.failure();
    // Pictures before the span, as a seek can give, are skipped below.
    if (!seek_reader(source->reader, span.start)) return fail("The video couldn’t be read for a trial.");
    // A quarter of a source frame absorbs rounding in the times; an fps below 1 counts as 1. E.g.
    // 30 fps gives 1/120 s, about 8.3 ms.
    const double slack = 1.0 / std::max(request.info.fps, 1.0) / 4;
    HeldPictures held;
    while (std::optional<av::Sample> picture = next_picture(*source)) {
        if (cancelled(cancel)) return cancelled_failure();
        const double t = av::to_seconds(picture->time());
        if (t < span.start - slack) continue;
        // A picture starting within the slack of the span's end is left out, just as one within
        // the slack before its start is kept.
        if (t >= span.end - slack) break;
        // Times from the piece's first picture, where its copy's pictures
        // start: the source's may lie off the span's start by part of a frame.
        const double first = held.empty() ? t : av::to_seconds(held.front().sample.time());
        held.push_back({std::move(*picture), t - first});
    }
    // A reader told to stop ends its pictures early.
    if (cancelled(cancel)) return cancelled_failure();
    if (held.empty()) return fail("A trial piece had no pictures of the source to compare.");
    return held;
}

struct ScalerFree {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

// The pictures at another size, each scaled once, bicubically as the copy's
// reader scales them; the same pictures where the size is theirs.
Result<HeldPictures> scaled_pictures(const HeldPictures& from, std::int32_t width, std::int32_t height,
                                     const CancelFlag& cancel) {
    // `from` holds at least one picture here, because hold_source fails rather than hold none.
    const AVFrame* first = av::frame_of(from.front().sample);
    if (first->width == width && first->height == height) return from;
    const std::unique_ptr<SwsContext, ScalerFree> scaler(
        sws_getContext(first->width, first->height, static_cast<AVPixelFormat>(first->format), width, height,
                       AV_PIX_FMT_NV12, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) return fail("A trial piece couldn’t be scaled.");
    HeldPictures scaled;
    for (const HeldPicture& picture : from) {
        if (cancelled(cancel)) return cancelled_failure();
        const AVFrame* in = av::frame_of(picture.sample);
        const std::unique_ptr<AVFrame, void (*)(AVFrame*)> out(av_frame_alloc(),
                                                              [](AVFrame* f) { av_frame_free(&f); });
        if (!out) return fail("A trial piece couldn’t be scaled.");
        out->format = AV_PIX_FMT_NV12;
        out->width = width;
        out->height = height;
        if (av_frame_get_buffer(out.get(), 0) < 0 || av_frame_copy_props(out.get(), in) < 0) {
            return fail("A trial piece couldn’t be scaled.");
        }
        sws_scale(scaler.get(), in->data, in->linesize, 0, in->height, out->data, out->linesize);
        // Each scaled picture keeps its decoded time and duration and its time from the piece's
        // first picture, so the scaled set lines up with the source's.
        scaled.push_back({av::sample_from_frame(out.get(), picture.sample.time(), picture.sample.duration()),
                          picture.time});
    }
    return scaled;
}

// The held pictures at every size asked, each made once.
class PictureSizes {
public:
    explicit PictureSizes(HeldPictures source) { sizes_.push_back(std::move(source)); }

    // Sizes are matched by the first picture of each set. A new size is scaled from the source's
    // set and appended, and the deque keeps the pointers already handed out valid.
    Result<const HeldPictures*> at(std::int32_t width, std::int32_t height, const CancelFlag& cancel) {
        for (const HeldPictures& held : sizes_) {
            const AVFrame* frame = av::frame_of(held.front().sample);
            if (frame->width == width && frame->height == height) return &held;
        }
        Result<HeldPictures> scaled = scaled_pictures(sizes_.front(), width, height, cancel);
        if (!scaled) return scaled.failure();
        sizes_.push_back(std::move(*scaled));
        return &sizes_.back();
    }

private:
    std::deque<HeldPictures> sizes_;  // the source's first; a deque keeps each in place
};

// Starts from the copy's own two-pass x264 settings. A request preset replaces the final preset
// and clears both parameter strings. The candidate's parameters are then appended with ':', its
// preset overrides, and a thread count goes on both passes. E.g. final parameters "a=1", candidate
// "b=2" and 4 threads give "a=1:b=2:threads=4".
av::X264TwoPassSettings trial_settings(const TrialRequest& request, const TrialCandidate& candidate) {
    av::X264TwoPassSettings settings = av::x264_two_pass_settings();
    if (!request.preset.empty()) {
        // The preset's own settings, not the copy's refinements of them.
        settings.final_preset = request.preset;
        settings.final_params.clear();
        settings.analysis_params.clear();
    }
    if (!candidate.final_params.empty()) {
        settings.final_params += (settings.final_params.empty() ? "" : ":") + candidate.final_params;
    }
    if (!candidate.final_preset.empty()) settings.final_preset = candidate.final_preset;
    if (request.encoder_threads > 0) {
        const std::string threads = fmt::format("threads={}", request.encoder_threads);
        for (std::string* params : {&settings.analysis_params, &settings.final_params}) {
            *params += (params->empty() ? "" : ":") + threads;
        }
    }
    return settings;
}

// Where a candidate's first picture falls after the piece's first picture:
// on the whole copy's grid of pictures, which starts where the copy does
// (`copy_start`), so that a lower frame rate keeps the pictures the whole
// copy keeps there, not those one counted from the piece's start.
double grid_offset(const HeldPictures& pictures, double copy_start, double fps, double slack) {
    const double frame_time = 1.0 / fps;
    const double first = av::to_seconds(pictures.front().sample.time());
    // Takes the first grid point not earlier than the first picture less the slack, and never one
    // before the copy's start; a grid point within the slack before the picture counts as at it
    // (offset 0). E.g. copy start 10, 24 fps, first picture 12.01, slack 1/120: 2.00167 / 0.041667
    // = 48.04 rounds up to 49, 10 + 49/24 ≈ 12.0417, so the offset is ≈ 0.0317 s.
    const double steps = std::ceil((first - copy_start - slack) / frame_time);
    return std::max(copy_start + std::max(steps, 0.0) * frame_time - first, 0.0);
}

// One pass of x264 over the candidate's pictures: the held pictures at its
// size, each output picture the one on screen at its time (a lower frame
// rate holds some and leaves others out), at the trial's rate as the copy's
// encoder settings have it.
Result<void> encode_pass(const TrialRequest& request, const TrialCandidate& candidate, const TrimRange& span,
                         const HeldPictures& pictures, double offset, av::EncoderPass pass,
                         const fs::path& analysis, const fs::path& output, const CancelFlag& cancel) {
    // The analysis pass writes nothing to keep; only a single or final pass writes the piece's
    // file.
    Result<av::Writer, MediaError> created =
        pass == av::EncoderPass::Analysis ? av::Writer::create_discarding() : av::Writer::create(output, nullptr);
    if (!created) return fail("A trial piece couldn’t be written.");
    av::Writer writer = std::move(*created);
    const double frame_time = 1.0 / candidate.fps;
    const double slack = 1.0 / std::max(request.info.fps, 1.0) / 4;
    const double length = span.end - span.start;
    // Enough frames to cover the span after the offset, and at least one. The 0.01 keeps a count a
    // hair over a whole number from gaining a frame. E.g. 2 s, offset 0.0317, 24 fps: 1.9683 × 24
    // = 47.24, less 0.01, rounded up to 48.
    const std::uint64_t frames =
        std::max<std::uint64_t>(round_to<std::uint64_t>(std::ceil((length - offset) / frame_time - 0.01)), 1);
    av::VideoStreamSettings video = video_stream_at(candidate.fps);
    video.input = video_media_type(av::RawFormat::NV12, static_cast<std::uint32_t>(candidate.width),
                                   static_cast<std::uint32_t>(candidate.height));
    video.input.frame_rate = frame_rate_ratio(candidate.fps);
    video.width = static_cast<std::uint32_t>(candidate.width);
    video.height = static_cast<std::uint32_t>(candidate.height);
    // The bit rate is held between 50,000 and 4e9 bits a second, which fits the 32-bit field.
    video.bit_rate = static_cast<std::uint32_t>(std::clamp(request.video_bitrate, 50'000.0, 4e9));
    video.frames = frames;
    video.pass = pass;
    video.analysis = analysis;
    video.x264 = trial_settings(request, candidate);
    // Only a single pass takes the request's preset here; two passes take theirs through the x264
    // settings.
    if (pass == av::EncoderPass::Single && !request.preset.empty()) video.preset = request.preset;
    Result<std::uint32_t, MediaError> stream = writer.add_video_stream(video);
    if (!stream) return fail("The video encoder couldn’t be set up for a trial.");
    if (!writer.begin_writing()) return fail("A trial piece couldn’t be written.");
    std::size_t shown = 0;
    for (std::uint64_t k = 0; k < frames; ++k) {
        if (cancelled(cancel)) return cancelled_failure();
        // Output frame k sits k frame times from 0. `shown` moves forward to the last held picture
        // due by offset + t, with slack, so a lower frame rate than the source's leaves pictures
        // out and a higher one repeats them.
        const double t = static_cast<double>(k) * frame_time;
        while (shown + 1 < pictures.size() && pictures[shown + 1].time <= offset + t + slack) ++shown;
        const av::Sample& picture = pictures[shown].sample;
        const av::Sample sample = av::sample_from_frame(av::frame_of(picture), av::to_ticks(t), av::to_ticks(frame_time));
        if (!writer.write_sample(*stream, sample)) return fail("A trial piece couldn’t be written.");
    }
    if (!writer.finalize()) return fail("A trial piece couldn’t be finished.");
    return {};
}

// The candidate's piece encoded from the held pictures in the passes the
// trial takes; its analysis files go when it is made.
Result<void> encode_piece(const TrialRequest& request, const TrialCandidate& candidate, const TrimRange& span,
                          const HeldPictures& pictures, double offset, const fs::path& output,
                          const CancelFlag& cancel) {
    // Two or more passes run the analysis pass, then the final one, on the same pictures. The
    // analysis files are registered for removal before the first pass, so they go whether a pass
    // fails or both succeed.
    if (request.passes <= 1) {
        return encode_pass(request, candidate, span, pictures, offset, av::EncoderPass::Single, {}, output, cancel);
    }
    fs::path analysis = output;
    analysis += ".log";
    std::vector<std::unique_ptr<RemovedAtEnd>> analysis_made;
    for (const fs::path& file : av::analysis_files(analysis, false)) {
        analysis_made.push_back(std::make_unique<RemovedAtEnd>(file));
    }
    if (Result<void> first =
            encode_pass(request, candidate, span, pictures, offset, av::EncoderPass::Analysis, analysis, output, cancel);
        !first) {
        return first;
    }
    return encode_pass(request, candidate, span, pictures, offset, av::EncoderPass::Final, analysis, output, cancel);
}

// One candidate's piece as it is shown: its picture on screen at each time.
struct ShownPiece {
    PictureStream stream;
    // `shown` is on screen now; `coming` is read ahead to know when it takes over.
    std::optional<av::Sample> shown;
    std::optional<av::Sample> coming;
    double zero = 0;    // the first picture's time as read: where the piece starts
    double offset = 0;  // where it starts after the source's first picture (grid_offset)
    // The shown picture's luma at the view's size, scaled when first
    // compared (only the pictures compared are scaled, into one buffer).
    std::unique_ptr<SwsContext, ScalerFree> scaler;
    std::vector<std::uint8_t> scaled;
    bool scaled_current = false;
    // MSE and SSIM summed over the compared pictures, averaged in measure_pieces.
    double squared = 0;
    double similar = 0;
    std::uint64_t pictures = 0;  // source pictures compared
};

// The luma of a piece's shown picture as a player filling the view shows it.
LumaView shown_at_view(ShownPiece& copy, const PictureSize& view) {
    // A piece at the view's size has no scaler, and its own luma is used.
    const LumaView own = luma_of(*copy.shown);
    if (!copy.scaler) return own;
    if (!copy.scaled_current) {
        // Only the luma plane is scaled, as an 8-bit grey picture, into `scaled`, whose rows are
        // exactly the view's width.
        const std::uint8_t* const in[4] = {own.pixels, nullptr, nullptr, nullptr};
        const int in_strides[4] = {own.stride, 0, 0, 0};
        std::uint8_t* const out[4] = {copy.scaled.data(), nullptr, nullptr, nullptr};
        const int out_strides[4] = {view.width, 0, 0, 0};
        sws_scale(copy.scaler.get(), in, in_strides, 0, own.height, out, out_strides);
        copy.scaled_current = true;
    }
    return {copy.scaled.data(), view.width, view.width, view.height};
}

// Compares the source's held pictures of the span with each candidate's
// piece on screen at their times, at the view's size: each piece decoded at
// its own size, the luma of the pictures compared scaled up bicubically.
Result<std::vector<PieceMeasure>> measure_pieces(const TrialRequest& request, const TrimRange& span,
                                                 const HeldPictures& source, const std::vector<fs::path>& pieces,
                                                 const std::vector<TrialCandidate>& candidates,
                                                 const std::vector<double>& offsets, const CancelFlag& cancel) {
    const PictureSize view = view_size(request);
    std::vector<ShownPiece> copies;
    // `pieces`, `candidates` and `offsets` run in the same order, one entry per candidate.
    for (std::size_t c = 0; c < pieces.size(); ++c) {
        const TrialCandidate& candidate = candidates[c];
        Result<PictureStream> copy = open_pictures(pieces[c], candidate.width, candidate.height, cancel);
        if (!copy) return copy.failure();
        ShownPiece shown{std::move(*copy), std::nullopt, std::nullopt, 0, offsets[c], nullptr, {}, false, 0, 0, 0};
        shown.shown = next_picture(shown.stream);
        shown.coming = next_picture(shown.stream);
        if (!shown.shown) return fail("A trial piece holds no pictures.");
        // The piece's first picture was written at 0, but an MP4 without an
        // edit list shows it after the encoder's delay.
        shown.zero = av::to_seconds(shown.shown->time());
        // A piece at a size other than the view's gets a grey-to-grey bicubic scaler and one
        // buffer of view width × height bytes.
        if (candidate.width != view.width || candidate.height != view.height) {
            shown.scaler.reset(sws_getContext(candidate.width, candidate.height, AV_PIX_FMT_GRAY8, view.width,
                                              view.height, AV_PIX_FMT_GRAY8, SWS_BICUBIC, nullptr, nullptr, nullptr));
            if (!shown.scaler) return fail("A trial piece couldn’t be scaled.");
            shown.scaled.resize(static_cast<std::size_t>(view.width) * static_cast<std::size_t>(view.height));
        }
        copies.push_back(std::move(shown));
    }
    const double slack = 1.0 / std::max(request.info.fps, 1.0) / 4;
    // Only every n-th source picture is compared; a value below 1 counts as 1.
    const auto every = static_cast<std::size_t>(std::max(request.measure_every, 1));
    for (std::size_t i = 0; i < source.size(); i += every) {
        if (cancelled(cancel)) return cancelled_failure();
        const double t = source[i].time;
        for (ShownPiece& copy : copies) {
            // Before its first picture the copy shows one from before the
            // piece: not compared.
            if (t < copy.offset - slack) continue;
            // A coming picture's time is put on the source's scale: less `zero`, plus `offset`. It
            // takes over once due within the slack, and `scaled_current` is cleared so the new
            // picture is scaled when compared.
            while (copy.coming && av::to_seconds(copy.coming->time()) - copy.zero + copy.offset <= t + slack) {
                copy.shown = std::move(copy.coming);
                copy.coming = next_picture(copy.stream);
                copy.scaled_current = false;
            }
            const LumaView a = luma_of(source[i].sample);
            const LumaView b = shown_at_view(copy, view);
            if (a.width != b.width || a.height != b.height) return fail("A trial piece came out at another size.");
            copy.squared += luma_mse(a, b);
            copy.similar += luma_ssim(a, b);
            ++copy.pictures;
        }
    }
    std::vector<PieceMeasure> measures;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        PieceMeasure measure;
        measure.span = span;
        measure.bytes = fs::file_size(pieces[i]);
        // A piece that compared no picture averages to 0 MSE and 0 SSIM with 0 pictures, which
        // predict_copy's weighting then leaves out.
        const std::uint64_t pictures = std::max<std::uint64_t>(copies[i].pictures, 1);
        measure.pictures = copies[i].pictures;
        measure.mse = copies[i].squared / static_cast<double>(pictures);
        measure.ssim = copies[i].similar / static_cast<double>(pictures);
        measures.push_back(measure);
    }
    return measures;
}

}  // namespace

// Measures every candidate on the same pieces of the copy's range, which is its trim or else the
// whole video. The result is one TrialMeasure per candidate in the request's order, each with one
// PieceMeasure per span in span order.
Result<std::vector<TrialMeasure>> run_trials(const TrialRequest& request, const CancelFlag& cancel) {
    if (request.info.rotation != 0 || request.info.hdr) {
        return fail("A turned or HDR video isn’t measured by trials.");
    }
    const double start = request.trim ? std::max(request.trim->start, 0.0) : 0.0;
    const double end = request.trim ? request.trim->end : request.info.duration;
    std::function<std::optional<double>(double)> key_before;
    // This reader is kept only to look up key frames. If it can't be opened, or key frames aren't
    // asked for, `key_before` stays empty and the pieces stay centred.
    Result<PictureStream> index = open_pictures(request.source, request.info.width, request.info.height, cancel);
    if (index && request.at_key_frames) {
        // The lambda refers to `index`, which lives until this function returns, past its last use
        // in pieces_at_key_frames.
        key_before = [&index](double t) -> std::optional<double> {
            const std::optional<av::Ticks> key = index->reader.key_frame_before(av::to_ticks(t));
            if (!key) return std::nullopt;
            return av::to_seconds(*key);
        };
    }
    const std::vector<TrimRange> spans =
        pieces_at_key_frames(start, end, request.pieces, request.piece_seconds, key_before);
    if (spans.empty()) return fail("The video is too short to measure.");
    std::vector<TrialMeasure> measures;
    for (const TrialCandidate& candidate : request.candidates) measures.push_back({candidate, {}});
    const double slack = 1.0 / std::max(request.info.fps, 1.0) / 4;
    // Piece by piece: the source's pictures read once and kept, scaled once
    // to each candidate's size, every candidate's piece encoded from them,
    // then all measured against them.
    for (std::size_t p = 0; p < spans.size(); ++p) {
        if (cancelled(cancel)) return cancelled_failure();
        Result<HeldPictures> held = hold_source(request, spans[p], cancel);
        if (!held) return held.failure();
        PictureSizes sizes(std::move(*held));
        std::vector<std::unique_ptr<RemovedAtEnd>> made_pieces;
        std::vector<fs::path> paths;
        std::vector<double> offsets;
        for (std::size_t c = 0; c < request.candidates.size(); ++c) {
            if (cancelled(cancel)) return cancelled_failure();
            const TrialCandidate& candidate = request.candidates[c];
            // Each piece is registered before the encode, so even a part-written piece is removed.
            // The name holds the process id, the candidate and the span index, so runs and pieces
            // don't collide in the scratch folder. `made_pieces` goes at the end of each span's
            // turn, after measuring.
            made_pieces.push_back(std::make_unique<RemovedAtEnd>(
                request.scratch / fmt::format(".tamsel-trial-{}-{}-{}.mp4", ::getpid(), c, p)));
            Result<const HeldPictures*> pictures = sizes.at(candidate.width, candidate.height, cancel);
            if (!pictures) return pictures.failure();
            // Offsets are on the grid of the whole copy, counted from `start`, not from the span.
            const double offset = grid_offset(**pictures, start, candidate.fps, slack);
            if (Result<void> made =
                    encode_piece(request, candidate, spans[p], **pictures, offset, made_pieces.back()->path, cancel);
                !made) {
                return made.failure();
            }
            offsets.push_back(offset);
            paths.push_back(made_pieces.back()->path);
        }
        const PictureSize view = view_size(request);
        // The source at the view's size, scaled once more if no candidate shared that size.
        Result<const HeldPictures*> source = sizes.at(view.width, view.height, cancel);
        if (!source) return source.failure();
        Result<std::vector<PieceMeasure>> measured =
            measure_pieces(request, spans[p], **source, paths, request.candidates, offsets, cancel);
        if (!measured) return measured.failure();
        // measure_pieces keeps candidate order, so each result goes to its own candidate's
        // measure.
        for (std::size_t c = 0; c < measures.size(); ++c) measures[c].pieces.push_back((*measured)[c]);
    }
    return measures;
}

}  // namespace tamsel
