#include "media/trials.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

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
        if (read->sample && read->sample->frame() != nullptr) return std::move(read->sample);
    }
}

LumaView luma_of(const av::Sample& sample) {
    const AVFrame* frame = sample.frame();
    return {frame->data[0], frame->linesize[0], frame->width, frame->height};
}

// Compares the source's pictures of the span with the piece's pictures on
// screen at their times, both at the source's size.
Result<PieceMeasure> measure_piece(const TrialRequest& request, const TrimRange& span, const fs::path& piece,
                                   const CancelFlag& cancel) {
    const std::int32_t width = request.info.width;
    const std::int32_t height = request.info.height;
    Result<PictureStream> source = open_pictures(request.source, width, height, cancel);
    if (!source) return source.failure();
    Result<PictureStream> copy = open_pictures(piece, width, height, cancel);
    if (!copy) return copy.failure();
    if (!seek_reader(source->reader, span.start)) return fail("The video couldn’t be read for a trial.");

    const double source_frame = 1.0 / std::max(request.info.fps, 1.0);
    const double slack = source_frame / 4;
    PieceMeasure measure;
    measure.span = span;
    measure.bytes = fs::file_size(piece);
    std::optional<av::Sample> shown = next_picture(*copy);
    std::optional<av::Sample> coming = next_picture(*copy);
    if (!shown) return fail("A trial piece holds no pictures.");
    double squared = 0;
    double similar = 0;
    while (std::optional<av::Sample> picture = next_picture(*source)) {
        if (cancelled(cancel)) return cancelled_failure();
        const double t = av::to_seconds(picture->time());
        if (t < span.start - slack) continue;
        if (t >= span.end - slack) break;
        // The piece's times start at 0 where the span starts.
        while (coming && av::to_seconds(coming->time()) + span.start <= t + slack) {
            shown = std::move(coming);
            coming = next_picture(*copy);
        }
        const LumaView a = luma_of(*picture);
        const LumaView b = luma_of(*shown);
        if (a.width != b.width || a.height != b.height) return fail("A trial piece came out at another size.");
        squared += luma_mse(a, b);
        similar += luma_ssim(a, b);
        ++measure.pictures;
    }
    if (measure.pictures == 0) return fail("A trial piece had no pictures of the source to compare.");
    measure.mse = squared / static_cast<double>(measure.pictures);
    measure.ssim = similar / static_cast<double>(measure.pictures);
    return measure;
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

av::X264TwoPassSettings trial_settings(const TrialCandidate& candidate) {
    av::X264TwoPassSettings settings = av::x264_two_pass_settings();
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
    const std::vector<TrimRange> spans = trial_pieces(start, end, request.pieces, request.piece_seconds);
    if (spans.empty()) return fail("The video is too short to measure.");
    std::vector<TrialMeasure> measures;
    for (std::size_t c = 0; c < request.candidates.size(); ++c) {
        const TrialCandidate& candidate = request.candidates[c];
        TrialMeasure measure{candidate, {}};
        for (std::size_t p = 0; p < spans.size(); ++p) {
            if (cancelled(cancel)) return cancelled_failure();
            const RemovedAtEnd piece{request.scratch / fmt::format(".tamsel-trial-{}-{}-{}.mp4", ::getpid(), c, p)};
            const Result<EncodeOutcome> made =
                encode_video_with(request.source, piece.path, trial_plan(request, candidate, spans[p]), spans[p],
                                  cancel, nullptr, trial_settings(candidate));
            if (!made) return made.failure();
            Result<PieceMeasure> measured = measure_piece(request, spans[p], piece.path, cancel);
            if (!measured) return measured.failure();
            measure.pieces.push_back(*measured);
        }
        measures.push_back(std::move(measure));
    }
    return measures;
}

}  // namespace tamsel
