#pragma once
// The set-up of FFmpeg's log and the small utilities that the probe, the
// frame reader, the encoder and the test clips share: the text of a media
// failure, frame-rate ratios, the formats asked of readers, samples made from
// bytes, the streams and length of a source, seeking, the decode test, and the
// graphics device for hardware encoding. They work over the layer in media/av.
//
// FFmpeg needs no start or stop, on any thread: a thread may make media calls
// at any time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/layer/layer.h"
#include "result.h"
#include "steady_now.h"

namespace tamsel {

// FFmpeg writes to standard error only with TAMSEL_DEBUG set, and then only
// its errors, each line marked "tamsel: ". FFmpeg's log is the process's, so
// each program calls this once before its first media call; later calls do
// nothing.
void set_up_ffmpeg_log();

// The failure of one media call.
using MediaError = av::Error;

// "{message} ({the library's text}).", or "{message} (0x{8 hex digits})."
// when the failure carries no text: one finished sentence. Where the library's text would tell the user
// nothing or speak of the library itself ("Generic error in an external
// library", "Not yet implemented in FFmpeg, patches welcome"), words of the
// program's own stand in the brackets.
std::string media_failure_text(std::string_view message, const MediaError& error);

// A frame rate as a ratio: whole rates n/1 (at least 1/1), NTSC rates
// n×1000/1001, others in thousandths.
std::pair<std::uint32_t, std::uint32_t> frame_rate_ratio(double fps);

// An uncompressed picture format; the size is set only when both sides are
// above 0 (else the decoder's own size is kept).
av::MediaType video_media_type(av::RawFormat subtype, std::uint32_t width, std::uint32_t height);

// 16-bit PCM; a rate or channel count of 0 leaves it to the decoder.
av::MediaType pcm_audio_type(std::uint32_t sample_rate, std::uint32_t channels);

// A sample holding a copy of the bytes, with its time and duration.
av::Sample sample_from_bytes(std::span<const std::uint8_t> bytes, av::Ticks time, av::Ticks duration);

// A decoded NV12 picture packed row after row without padding: the luma
// plane (`width` bytes a row), then the interleaved chroma plane (two bytes
// for every two pixels a row, half the rows, rounded up).
struct PackedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;
};

// Nothing for a sample that holds no NV12 picture.
std::optional<PackedPicture> packed_nv12(const av::Sample& sample);

struct StreamEntry {
    av::StreamKind kind = av::StreamKind::Unknown;
    std::uint32_t stream_index = 0;
    av::MediaType native_type;
    av::StreamMarks marks;
};

// Every stream of a source, in index order (at most 64).
std::vector<StreamEntry> reader_streams(const av::Reader& reader);

// The picture and the sound a player shows and plays of a source: the one
// the card, the poster, the trim preview and the copy all use.
struct ChosenStreams {
    std::optional<StreamEntry> video;
    std::optional<StreamEntry> sound;
};

// Of each kind of stream, the one the file marks default, unless it is made
// for some viewers or listeners only (commentary, the picture told in words,
// for the hearing impaired); else the first stream that is none of these;
// else the one marked default; else the first. Cover art is never the video.
ChosenStreams choose_streams(const std::vector<StreamEntry>& streams);

// Seconds, 0 when the source states no length.
double media_duration(const av::Reader& reader);

// Seconds that the picture and the chosen sound last, which a copy of the
// whole source lasts: the later of their own ends when both state one and
// it comes more than a hundredth of a second before the source's length (a
// subtitle track may run on past them); else the source's length; for a source that states none, such as
// a raw H.264 or HEVC stream, the end of its last packet, read without
// decoding (the reader is then back at the start). 0 when nothing tells.
double media_length(av::Reader& reader, std::uint32_t video, std::optional<std::uint32_t> sound);

// Seeks to max(seconds, 0); a value that is not a number seeks to 0.
Result<void, MediaError> seek_reader(av::Reader& reader, double seconds);

// Whether this machine decodes the video stream: its output is set to NV12
// and up to 8 reads are made; a picture or the stream's end says yes.
bool can_decode_video(av::Reader& reader, std::uint32_t stream);

// [SECTION] Bounded reading

// Reading a file's facts or its poster: the processor time one read may
// take, counted on the reading thread. A damaged file that claims a huge
// picture can keep FFmpeg's analysis decoding for minutes; a good 8K file
// takes a few seconds. Processor time, not the clock on the wall, so that a
// busy machine never fails a good file. Measuring the length of a file that
// states none, by reading it through (a raw stream of many gigabytes), is
// bounded by its progress instead: the allowance counts from the last step
// it made into the file.
inline constexpr std::chrono::seconds kReadAllowance{20};

// What bounds one read of a file's facts or poster.
struct ReadBounds {
    // True once the read is no longer wanted (its card was removed, the
    // window is closing); nothing: always wanted.
    std::function<bool()> cancelled;
    // The time the read has taken is counted on this clock; nothing: the
    // reading thread's processor time.
    std::function<std::chrono::nanoseconds()> clock;
    std::chrono::nanoseconds allowance = kReadAllowance;
    // Told the fraction of the file read so far while the length of a file
    // that states none is measured; nothing: not told.
    std::function<void(double)> measuring;
    // Threads each decoder and picture filter of the read runs on: the probes
    // and posters of many files run side by side, each on one.
    int threads = 1;
    // The clock the watch of a file without its index reads, to see whether
    // it is still being written; nothing: the steady clock.
    SteadyNow now;
};

// Watches one read from its making: the limits to open its reader with, and
// the failure of a read that was stopped.
class ReadWatch {
public:
    explicit ReadWatch(ReadBounds bounds);

    av::ReaderLimits limits() const;

    // Nothing while the read may go on; else "Cancelled" (a cancel) once it is
    // no longer wanted, or the sentence that it took too long.
    std::optional<Failure> stopped() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The sentence of a read that took longer than its allowance.
inline constexpr char kReadTooLong[] = "Reading this file took too long; it may be damaged.";

// What the facts or a copy of a file that a recorder (or a download) is
// still writing end with: one without its index yet, or one that grew while
// it was copied.
inline constexpr char kStillBeingWritten[] = "The video is still being written; try again when it is finished.";

// A graphics device to encode on: the adapter given, or else the first that
// opens; nothing when none opens.
std::optional<av::GpuDevice> open_encode_device(const std::optional<av::GpuAdapter>& adapter);

}  // namespace tamsel
