#include "media/av_helpers.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "media/av/av.h"
#include "numbers.h"
#include "texts.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace tamsel {
namespace {

void log_to_stderr(void* context, int level, const char* format, va_list arguments) {
    if (level > av_log_get_level()) return;
    char line[1024];
    int prefix = 0;
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
    // The library names files in its lines: one with a line break in its
    // name still makes one line.
    std::string_view text(line);
    const bool ends_line = text.ends_with('\n');
    if (ends_line) text.remove_suffix(1);
    std::fprintf(stderr, "tamsel: %s%s", escape_control_characters(text).c_str(), ends_line ? "\n" : "");
}

}  // namespace

void set_up_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("TAMSEL_DEBUG") != nullptr) {
            av_log_set_level(AV_LOG_ERROR);
            av_log_set_callback(log_to_stderr);
        } else {
            av_log_set_level(AV_LOG_QUIET);
        }
    });
}

namespace {

// Limits a value to the unsigned 32-bit range before it is truncated.
std::uint32_t clamp_u32(double value) { return saturate_cast<std::uint32_t>(value); }

}  // namespace

namespace {

// In place of the library's words where they would tell the user nothing, or
// name the library and ask for its patches.
std::optional<std::string_view> own_words(int code) {
    if (code == AVERROR_PATCHWELCOME) return "this file uses something Tamsel can’t handle yet";
    if (code == AVERROR_EXTERNAL) return "an encoder or decoder failed";
    if (code == AVERROR_BUG || code == AVERROR_BUG2) return "an internal fault";
    if (code == AVERROR_EXPERIMENTAL) return "this file needs a feature still on trial";
    return std::nullopt;
}

}  // namespace

std::string media_failure_text(std::string_view message, const MediaError& error) {
    if (const std::optional<std::string_view> words = own_words(error.code)) return fmt::format("{} ({}).", message, *words);
    if (!error.text.empty()) return fmt::format("{} ({}).", message, error.text);
    return fmt::format("{} (0x{:08x}).", message, static_cast<std::uint32_t>(error.code));
}

std::pair<std::uint32_t, std::uint32_t> frame_rate_ratio(double fps) {
    double r = round_half_away(fps);
    if (std::abs(fps - r) < 0.001) return {clamp_u32(std::max(r, 1.0)), 1};
    r = round_half_away(fps * 1001 / 1000);
    if (std::abs(1000 * r / 1001 - fps) < 0.01) {
        return {static_cast<std::uint32_t>(clamp_u32(r) * 1000u), 1001};  // wraps in 32 bits
    }
    return {clamp_u32(round_half_away(fps * 1000)), 1000};
}

av::MediaType video_media_type(av::RawFormat subtype, std::uint32_t width, std::uint32_t height) {
    av::MediaType type;
    type.kind = av::StreamKind::Video;
    type.raw = subtype;
    if (width != 0 && height != 0) {
        type.frame_size = {width, height};
        type.pixel_aspect = {1, 1};
    }
    return type;
}

av::MediaType pcm_audio_type(std::uint32_t sample_rate, std::uint32_t channels) {
    av::MediaType type;
    type.kind = av::StreamKind::Audio;
    type.raw = av::RawFormat::PCM16;
    if (sample_rate != 0) {
        type.sample_rate = sample_rate;
        type.avg_bytes_per_second = sample_rate * std::max<std::uint32_t>(channels, 1) * 2;
    }
    if (channels != 0) type.channels = channels;
    return type;
}

av::Sample sample_from_bytes(std::span<const std::uint8_t> bytes, av::Ticks time, av::Ticks duration) {
    return av::Sample::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), time, duration);
}

std::optional<PackedPicture> packed_nv12(const av::Sample& sample) {
    const AVFrame* frame = av::frame_of(sample);
    if (frame == nullptr || frame->format != AV_PIX_FMT_NV12 || frame->width <= 0 || frame->height <= 0) {
        return std::nullopt;
    }
    PackedPicture picture{static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height), {}};
    const size_t luma_row = picture.width;
    const size_t chroma_row = (picture.width + 1) / 2 * 2;
    const size_t chroma_rows = (picture.height + 1) / 2;
    picture.bytes.reserve(luma_row * picture.height + chroma_row * chroma_rows);
    for (size_t y = 0; y < picture.height; ++y) {
        const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
        picture.bytes.insert(picture.bytes.end(), row, row + luma_row);
    }
    for (size_t y = 0; y < chroma_rows; ++y) {
        const std::uint8_t* row = frame->data[1] + static_cast<std::ptrdiff_t>(y) * frame->linesize[1];
        picture.bytes.insert(picture.bytes.end(), row, row + chroma_row);
    }
    return picture;
}

std::vector<StreamEntry> reader_streams(const av::Reader& reader) {
    std::vector<StreamEntry> entries;
    for (std::uint32_t index = 0; index < 64; ++index) {
        const std::optional<av::MediaType> native = reader.native_type(index);
        if (!native) break;
        entries.push_back(StreamEntry{native->kind, index, *native, reader.marks(index).value_or(av::StreamMarks{})});
    }
    return entries;
}

namespace {

// Higher for the stream a player would sooner take. Being made for
// everybody counts above the default mark: an MP4 marks its first track of
// each kind as the one to play when its writer marked none, so a commentary
// track that comes first carries the mark too.
int preference(const av::StreamMarks& marks) {
    const bool for_some_only = marks.commentary || marks.description || marks.hearing_impaired;
    return (for_some_only ? 0 : 2) + (marks.is_default ? 1 : 0);
}

std::optional<StreamEntry> preferred_of(const std::vector<StreamEntry>& streams, av::StreamKind type) {
    const StreamEntry* best = nullptr;
    for (const StreamEntry& stream : streams) {
        if (stream.kind != type) continue;
        if (best == nullptr || preference(stream.marks) > preference(best->marks)) best = &stream;
    }
    return best != nullptr ? std::optional<StreamEntry>(*best) : std::nullopt;
}

}  // namespace

ChosenStreams choose_streams(const std::vector<StreamEntry>& streams) {
    return ChosenStreams{preferred_of(streams, av::StreamKind::Video), preferred_of(streams, av::StreamKind::Audio)};
}

double media_duration(const av::Reader& reader) { return reader.duration(); }

double media_length(av::Reader& reader, std::uint32_t video, std::optional<std::uint32_t> sound) {
    const double stated = media_duration(reader);
    if (!(stated > 0)) {
        const std::optional<av::Ticks> end = reader.end_from_packets();
        return end && *end > av::Ticks{0} ? av::to_seconds(*end) : 0;
    }
    const std::optional<av::Ticks> picture_end = reader.stream_end(video);
    const std::optional<av::Ticks> sound_end = sound ? reader.stream_end(*sound) : av::Ticks{0};
    if (!picture_end || !sound_end) return stated;
    const double streams = av::to_seconds(std::max(*picture_end, *sound_end));
    // Within a hundredth of a second the two differ only by how the file
    // rounds its times (a movie header counts in milliseconds or coarser).
    return streams > 0 && streams < stated - 0.01 ? streams : stated;
}

Result<void, MediaError> seek_reader(av::Reader& reader, double seconds) {
    // NaN becomes 0 and values past the range its largest value, as any conversion does.
    return reader.seek(av::to_ticks(std::max(seconds, 0.0)));
}

bool can_decode_video(av::Reader& reader, std::uint32_t stream) {
    if (!reader.set_current_type(stream, video_media_type(av::RawFormat::NV12, 0, 0))) return false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const Result<av::ReadResult, MediaError> read = reader.read_sample(stream);
        if (!read || read->error) return false;
        if (read->sample || read->end_of_stream) return true;
    }
    return true;
}

struct ReadWatch::State {
    ReadBounds bounds;
    // Since the read began, or since its last step into the file while its
    // length is measured.
    std::chrono::nanoseconds began{0};
    std::uint64_t reached = 0;

    std::chrono::nanoseconds now() const {
        if (bounds.clock) return bounds.clock();
        timespec spent{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
        return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
    }
};

ReadWatch::ReadWatch(ReadBounds bounds) {
    auto state = std::make_shared<State>();
    state->bounds = std::move(bounds);
    state->began = state->now();
    state_ = std::move(state);
}

av::ReaderLimits ReadWatch::limits() const {
    av::ReaderLimits limits;
    limits.threads = state_->bounds.threads;
    limits.interrupted = [state = state_] {
        return (state->bounds.cancelled && state->bounds.cancelled()) ||
               state->now() - state->began > state->bounds.allowance;
    };
    // A good file read through to its end goes on making progress, however
    // long it is: only time spent without a step forward counts.
    limits.measuring = [state = state_](std::uint64_t reached, std::uint64_t size) {
        if (reached > state->reached) {
            state->reached = reached;
            state->began = state->now();
        }
        if (state->bounds.measuring && size > 0) {
            state->bounds.measuring(std::min(static_cast<double>(reached) / static_cast<double>(size), 1.0));
        }
    };
    return limits;
}

std::optional<Failure> ReadWatch::stopped() const {
    if (state_->bounds.cancelled && state_->bounds.cancelled()) return Failure{"Cancelled", true};
    if (state_->now() - state_->began > state_->bounds.allowance) return fail(kReadTooLong);
    return std::nullopt;
}

std::optional<av::GpuDevice> open_encode_device(const std::optional<av::GpuAdapter>& adapter) {
    if (adapter) return av::open_gpu_device(*adapter);
    for (const av::GpuAdapter& each : av::list_gpu_adapters()) {
        if (std::optional<av::GpuDevice> device = av::open_gpu_device(each)) return device;
    }
    return std::nullopt;
}

}  // namespace tamsel
