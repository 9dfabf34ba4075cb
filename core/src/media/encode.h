#pragma once
// Encoding one copy: a reader decodes the source to pictures of the planned
// size (and sound at the planned rate), a writer encodes them to H.264 or
// HEVC and AAC in MP4, the loop between them keeps only the kept part at the
// planned frame rate, and the file is finished with its index first. Up to
// four configurations are tried: on the graphics device and without, in
// 10 bits and in 8.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/audio.h"
#include "media/layer/layer.h"
#include "media/av_helpers.h"
#include "planner.h"
#include "result.h"

namespace tamsel {

// Called on the encoding thread with the fraction done, 0 to 1.
using ProgressFn = std::function<void(double)>;

// Set by whoever cancels; the encoder only reads it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();

// The one failure every cancelled encode and conversion ends with: the
// text "Cancelled", marked as a cancel.
Failure cancelled_failure();

struct EncodeAttempt {
    bool gpu = false;      // on the graphics device
    bool ten_bit = false;  // P010 pictures into HEVC Main 10
    bool operator==(const EncodeAttempt&) const = default;
};

// The configurations to try, in order: device before none, 10 bits before 8.
std::vector<EncodeAttempt> encode_attempts(bool wants_ten_bit, bool device_exists);

// TAMSEL_ADAPTER's index: digits with an optional leading "+", nothing more.
std::optional<std::uint32_t> parse_adapter_index(const char* value);

// The source of one copy, open from its first pass to its last, so that
// every pass reads the file the first one read, even once its name has been
// moved or deleted: the passes open `path()`, the system's name for this
// open file (/proc/self/fd/N), or where the system gives none, the source's
// own name.
class HeldSource {
public:
    // Opens the source, or says in one sentence why it can't be read.
    static Result<HeldSource> open(const std::filesystem::path& source);

    HeldSource(HeldSource&& other) noexcept;
    HeldSource& operator=(HeldSource&&) = delete;
    ~HeldSource();

    const std::filesystem::path& path() const { return path_; }
    // The file's size when it was opened.
    std::uint64_t bytes() const { return bytes_; }
    // Whether the file has grown since it was opened: something is still
    // writing it (a recorder, a download).
    bool grew() const;

private:
    HeldSource(int fd, std::filesystem::path path, std::uint64_t bytes)
        : fd_(fd), path_(std::move(path)), bytes_(bytes) {}
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t bytes_ = 0;
};

// What made a copy: the encoder's display name, and each run of the video
// encoder over the pictures, in order (the analysis pass, then the final
// pass, for a copy made in two).
struct EncodeOutcome {
    std::string encoder;
    std::vector<av::EncoderRun> passes;
    std::vector<std::uint64_t> pictures;  // handed to the encoder in each run, in the same order
    // The configurations tried before the one that made the copy, each with
    // why it failed: "gpu true, 10-bit false: …".
    std::vector<std::string> failed_attempts;
};

// Encodes the source (or its kept part) into `output` as the plan says and
// tells what made it, or gives a failure sentence (`cancelled_failure` for a
// cancel). No failure leaves the output file behind. Short x264 and x265
// copies are made in two passes, one fraction of progress over both, of the
// one file opened first (a `HeldSource`).
Result<EncodeOutcome> encode_video(const std::filesystem::path& source, const std::filesystem::path& output,
                                   const Plan& plan, const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                   const ProgressFn& progress);
// The same with other settings for x264's two passes than the copy's own
// (none: the copy's own); benchmarks weigh them.
Result<EncodeOutcome> encode_video_with(const std::filesystem::path& source, const std::filesystem::path& output,
                                        const Plan& plan, const std::optional<TrimRange>& trim,
                                        const CancelFlag& cancel, const ProgressFn& progress,
                                        const std::optional<av::X264TwoPassSettings>& x264);

// The files the analysis pass of x264 (H.264) or x265 (HEVC) may make beside
// `output`, hidden and named after it. They are temporaries of the copy as
// much as `output` is: encode_video journals each before the encoder can make
// it and removes every one when it ends, whichever way; a later sweep removes
// a killed copy's.
std::vector<std::filesystem::path> analysis_files_of(const std::filesystem::path& output, Codec codec);

// [SECTION] The loop between reader and writer

struct TranscodeState {
    av::Reader* reader = nullptr;
    av::Writer* writer = nullptr;
    std::uint32_t video_stream = 0;
    std::uint32_t video_out = 0;
    std::optional<AudioState> audio;
    std::optional<std::uint32_t> audio_out;
    double start = 0;
    double end = std::numeric_limits<double>::infinity();
    double length = 0.1;      // what progress is measured against
    double frame_time = 1.0 / 30;
    bool reduce_rate = false;  // the source is faster than the plan: frames are thinned
    double last_kept = -std::numeric_limits<double>::infinity();
    double first_kept = 0;            // the time of the first picture kept
    std::uint64_t pictures_kept = 0;  // kept so far: never more than the plan's rate allows
    bool first_frame = true;
    bool video_done = false;
    bool audio_done = true;
    std::uint64_t video_written = 0;
    // The most pictures the encoder may be handed: in a final pass, those
    // its analysis pass saw. More can only come of a file that grew since.
    std::optional<std::uint64_t> pictures_at_most;
    // Where reading stops, in seconds of the source, whatever the file holds
    // past it: a second past the planned length (a file that grew since its
    // facts were read holds more than was planned).
    double read_until = std::numeric_limits<double>::infinity();
    // Asked at each read: whether the file has grown since the copy began;
    // then the copy stops at once (`grew` is set). Nothing: not asked.
    std::function<bool()> source_grew;
    bool grew = false;
    // Where the latest picture read ends, in seconds of the source.
    double video_reached = -std::numeric_limits<double>::infinity();
    // The copy's sound is one unbroken run from `audio_base` on: holes in the
    // source's sound become silence and sound that goes back over what was
    // written is left out (`join_sound`), so every sound keeps its source time.
    // Where the pictures of the kept part end, in seconds of the source: the
    // copy's video ends there too, however long its last picture is held.
    double pictures_end = -std::numeric_limits<double>::infinity();
    bool pictures_ended = false;  // the writer was told that end
    bool audio_started = false;
    double audio_base = 0;  // the copy's time of the first sound frame
    std::uint64_t audio_frames_written = 0;
    const std::atomic<bool>* cancel = nullptr;
    const ProgressFn* progress = nullptr;
    double progress_reported = 0;
};

// Moves samples until both streams are done; failures are sentences.
Result<void> transcode(TranscodeState& state);

// For tests: whether copies leave out the pictures they drop (those a lower
// frame rate thins out, those before the kept part) before the pictures are
// scaled, as they do unless told otherwise. Off, every picture is scaled and
// then dropped as it is written; the copy comes out the same.
void set_pictures_left_before_scaling(bool early);

// When the pictures read stop before the kept part's end of the video (the
// trim's end, or the video's own end when that comes first) by more than
// two of the source's frames (`frame_time` seconds each): the sentence that
// says where and why, else nothing. Sound that runs on past the picture is
// no fault, so only the length the file states for the video counts, and
// without it nothing is told.
std::optional<std::string> early_stop_text(double start, double trim_end, std::optional<double> video_end,
                                           double reached, double frame_time);

}  // namespace tamsel
