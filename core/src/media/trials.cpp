#include "media/trials.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "media/av/av.h"
#include "media/av_helpers.h"
#include "media/probe.h"
#include "numbers.h"
#include "planner.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tamsel {

namespace fs = std::filesystem;

std::vector<TrimRange> trial_pieces(double start, double end, int count, double seconds) {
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
    if (pieces.size() < 2 || !key_before) return pieces;
    const double part = (end - start) / count;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const double part_start = start + part * static_cast<double>(i);
        const double part_end = part_start + part;
        const auto inside = [&](std::optional<double> key) {
            return key && *key >= part_start && *key + seconds <= part_end + 1e-9;
        };
        // Of the key frame at or before the piece and the last that leaves
        // the piece room in its part, the one nearer where it was.
        std::optional<double> chosen;
        for (const std::optional<double> key : {key_before(pieces[i].start), key_before(part_end - seconds)}) {
            if (!inside(key)) continue;
            if (!chosen || std::abs(*key - pieces[i].start) < std::abs(*chosen - pieces[i].start)) chosen = key;
        }
        if (chosen) pieces[i] = {*chosen, *chosen + seconds};
    }
    return pieces;
}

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

struct BlockSums {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t squares = 0;  // a² + b²
    std::uint32_t products = 0;
};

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
    const double variances = static_cast<double>(s.squares) * 64 - s1 * s1 - s2 * s2;
    const double covariance = static_cast<double>(s.products) * 64 - s1 * s2;
    return (2 * s1 * s2 + kC1) * (2 * covariance + kC2) / ((s1 * s1 + s2 * s2 + kC1) * (variances + kC2));
}

}  // namespace

double luma_ssim(const LumaView& a, const LumaView& b) {
    const std::int32_t columns = std::min(a.width, b.width) / 4;
    const std::int32_t rows = std::min(a.height, b.height) / 4;
    if (columns < 2 || rows < 2) return luma_mse(a, b) == 0 ? 1.0 : 0.0;
    std::vector<BlockSums> above(static_cast<size_t>(columns));
    std::vector<BlockSums> current(static_cast<size_t>(columns));
    double total = 0;
    for (std::int32_t r = 0; r < rows; ++r) {
        for (std::int32_t c = 0; c < columns; ++c) current[static_cast<size_t>(c)] = block_sums(a, b, c * 4, r * 4);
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

double psnr_of_mse(double mse) { return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0; }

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
    if (pictures > 0) {
        prediction.psnr = psnr_of_mse(squared / pictures);
        prediction.ssim = similar / pictures;
    }
    const double expected = video_bitrate * seconds / 8;
    prediction.fill = expected > 0 ? bytes / expected : 0;
    prediction.video_bytes = saturate_cast<std::uint64_t>(video_bitrate * duration / 8 * prediction.fill);
    return prediction;
}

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
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// A video's pictures read one after another as NV12 at one size.
struct PictureStream {
    av::Reader reader;
    std::uint32_t stream = 0;
};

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
    for (;;) {
        Result<av::ReadResult, MediaError> read = pictures.reader.read_sample(pictures.stream);
        if (!read || read->error || read->end_of_stream) return std::nullopt;
        if (read->sample && av::frame_of(*read->sample) != nullptr) return std::move(read->sample);
    }
}

LumaView luma_of(const av::Sample& sample) {
    const AVFrame* frame = av::frame_of(sample);
    return {frame->data[0], frame->linesize[0], frame->width, frame->height};
}

// The size the pictures are compared at.
PictureSize view_size(const TrialRequest& request) {
    const std::int32_t shorter = std::min(request.info.width, request.info.height);
    if (request.view_side <= 0 || request.view_side >= shorter) return {request.info.width, request.info.height};
    return picture_size(request.info, request.view_side);
}

// One candidate's piece as it is shown: its picture on screen at each time.
struct ShownPiece {
    PictureStream stream;
    std::optional<av::Sample> shown;
    std::optional<av::Sample> coming;
    double squared = 0;
    double similar = 0;
};

// Compares the source's pictures of the span with each candidate's piece on
// screen at their times, all at the view's size, reading the source once.
Result<std::vector<PieceMeasure>> measure_pieces(const TrialRequest& request, const TrimRange& span,
                                                 const std::vector<fs::path>& pieces, const CancelFlag& cancel) {
    const PictureSize view = view_size(request);
    Result<PictureStream> source = open_pictures(request.source, view.width, view.height, cancel);
    if (!source) return source.failure();
    std::vector<ShownPiece> copies;
    for (const fs::path& piece : pieces) {
        Result<PictureStream> copy = open_pictures(piece, view.width, view.height, cancel);
        if (!copy) return copy.failure();
        ShownPiece shown{std::move(*copy), std::nullopt, std::nullopt, 0, 0};
        shown.shown = next_picture(shown.stream);
        shown.coming = next_picture(shown.stream);
        if (!shown.shown) return fail("A trial piece holds no pictures.");
        copies.push_back(std::move(shown));
    }
    if (!seek_reader(source->reader, span.start)) return fail("The video couldn’t be read for a trial.");

    const double source_frame = 1.0 / std::max(request.info.fps, 1.0);
    const double slack = source_frame / 4;
    const int every = std::max(request.measure_every, 1);
    std::uint64_t pictures = 0;
    std::uint64_t seen = 0;
    while (std::optional<av::Sample> picture = next_picture(*source)) {
        if (cancelled(cancel)) return cancelled_failure();
        const double t = av::to_seconds(picture->time());
        if (t < span.start - slack) continue;
        if (t >= span.end - slack) break;
        const bool compared = seen++ % static_cast<std::uint64_t>(every) == 0;
        for (ShownPiece& copy : copies) {
            // The piece's times start at 0 where the span starts.
            while (copy.coming && av::to_seconds(copy.coming->time()) + span.start <= t + slack) {
                copy.shown = std::move(copy.coming);
                copy.coming = next_picture(copy.stream);
            }
            if (!compared) continue;
            const LumaView a = luma_of(*picture);
            const LumaView b = luma_of(*copy.shown);
            if (a.width != b.width || a.height != b.height) return fail("A trial piece came out at another size.");
            copy.squared += luma_mse(a, b);
            copy.similar += luma_ssim(a, b);
        }
        if (compared) ++pictures;
    }
    if (pictures == 0) return fail("A trial piece had no pictures of the source to compare.");
    std::vector<PieceMeasure> measures;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        PieceMeasure measure;
        measure.span = span;
        measure.bytes = fs::file_size(pieces[i]);
        measure.pictures = pictures;
        measure.mse = copies[i].squared / static_cast<double>(pictures);
        measure.ssim = copies[i].similar / static_cast<double>(pictures);
        measures.push_back(measure);
    }
    return measures;
}

Plan trial_plan(const TrialRequest& request, const TrialCandidate& candidate, const TrimRange& span) {
    Plan plan;
    plan.width = candidate.width;
    plan.height = candidate.height;
    plan.fps = candidate.fps;
    plan.video_bitrate = saturate_cast<std::uint64_t>(request.video_bitrate);
    plan.duration = span.end - span.start;
    plan.estimated_bytes = saturate_cast<std::uint64_t>(request.video_bitrate * plan.duration / 8);
    plan.audio_bitrate = 0;
    plan.codec = Codec::H264;
    return plan;
}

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
    return settings;
}

}  // namespace

Result<std::vector<TrialMeasure>> run_trials(const TrialRequest& request, const CancelFlag& cancel) {
    if (request.info.rotation != 0 || request.info.hdr) {
        return fail("A turned or HDR video isn’t measured by trials.");
    }
    const double start = request.trim ? std::max(request.trim->start, 0.0) : 0.0;
    const double end = request.trim ? request.trim->end : request.info.duration;
    std::function<std::optional<double>(double)> key_before;
    Result<PictureStream> index = open_pictures(request.source, request.info.width, request.info.height, cancel);
    if (index && request.at_key_frames) {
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
    // Piece by piece: every candidate's piece encoded, then all measured
    // against one reading of the source.
    for (std::size_t p = 0; p < spans.size(); ++p) {
        std::vector<std::unique_ptr<RemovedAtEnd>> made_pieces;
        std::vector<fs::path> paths;
        for (std::size_t c = 0; c < request.candidates.size(); ++c) {
            if (cancelled(cancel)) return cancelled_failure();
            const TrialCandidate& candidate = request.candidates[c];
            made_pieces.push_back(std::make_unique<RemovedAtEnd>(
                request.scratch / fmt::format(".tamsel-trial-{}-{}-{}.mp4", ::getpid(), c, p)));
            const Result<EncodeOutcome> made =
                encode_video_with(request.source, made_pieces.back()->path, trial_plan(request, candidate, spans[p]),
                                  spans[p], cancel, nullptr, trial_settings(request, candidate));
            if (!made) return made.failure();
            paths.push_back(made_pieces.back()->path);
        }
        Result<std::vector<PieceMeasure>> measured = measure_pieces(request, spans[p], paths, cancel);
        if (!measured) return measured.failure();
        for (std::size_t c = 0; c < measures.size(); ++c) measures[c].pieces.push_back((*measured)[c]);
    }
    return measures;
}

}  // namespace tamsel
