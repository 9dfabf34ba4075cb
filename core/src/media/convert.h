#pragma once
// One copy of one video from start to end: plan it, hold the source open so
// that every pass reads the same file, encode it into a hidden temporary file
// beside its name, check its size against the limit, make it once more a
// little smaller when it came out too big, and move it to its name without
// ever replacing anything.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "destinations.h"
#include "folders.h"
#include "media/encode.h"
#include "planner.h"
#include "result.h"
#include "video_info.h"

namespace tamsel {

struct ConvertRequest {
    std::optional<TrimRange> trim;
    std::filesystem::path source;
    VideoInfo info;
    Destination destination = Destination::discord(DiscordTier::Free);
    bool allow_low_quality = false;
};

struct ConvertOutcome {
    std::optional<std::uint64_t> limit;  // absent for "Smaller" copies
    Plan plan;                           // of the copy kept
    std::filesystem::path path;          // where the copy was placed
    std::string encoder;
    std::uint64_t bytes = 0;
    std::uint64_t source_bytes = 0;
    double seconds = 0;
    // Copies made to fit the size check: 1, or 2 after a copy came out too
    // big. Each may have gone through the video encoder twice.
    std::uint32_t copies_made = 1;
    // Runs of the video encoder over the pictures, those of every copy counted.
    std::uint32_t encoder_runs = 1;
    // How the video encoder ran for the copy kept, in order (the analysis
    // pass, then the final pass, when it made two).
    std::vector<av::EncoderRun> video_passes;
};

// The fraction done of the current copy, then which copy it is (1, or 2 for
// the size check's second).
using CopyProgressFn = std::function<void(double, std::uint32_t)>;

// The encoder's progress, passed on with the copy it belongs to.
ProgressFn forward_progress(const CopyProgressFn& progress, std::uint32_t copy_number);

// One line of what a copy tells of its course as it goes, on the copy's
// thread: what was asked, the source's facts, each plan, each run of the
// video encoder with its settings, what each copy came out at, the size
// check, and how it ended (copy_notes.h). The encode thread writes them to
// the program's log; tests hand their own. None: nothing is told.
using CopyNotesFn = std::function<void(const std::string& line)>;

// A failure is a sentence; a cancelled
// run gives `cancelled_failure()`. After a failure nothing is left behind.
Result<ConvertOutcome> convert(const ConvertRequest& request, const std::filesystem::path& output,
                               const CancelFlag& cancel, const CopyProgressFn& progress,
                               const CopyNotesFn& notes = nullptr);

// What encodes one copy: encode_video, or a stand-in for tests. Its source
// is the path of the source held open for the whole copy (`HeldSource`).
using EncodeFn = std::function<Result<EncodeOutcome>(const std::filesystem::path& source,
                                                   const std::filesystem::path& output, const Plan& plan,
                                                   const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                                   const ProgressFn& progress)>;

// The bytes free in a folder, or none when that can't be told (`free_bytes`,
// or a stand-in for tests).
using FreeSpaceFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;

// Before anything is written, a copy that can't fit its folder at its peak
// (`peak_bytes`) fails with a sentence that says what it needs.
Result<ConvertOutcome> convert_with(const ConvertRequest& request, const std::filesystem::path& output,
                                    const CancelFlag& cancel, const CopyProgressFn& progress, const EncodeFn& encode,
                                    const FreeSpaceFn& free_space = free_bytes, const CopyNotesFn& notes = nullptr);

// The most a copy of this plan holds on disk at once: the copy, its rewrite
// with the index first beside it, and the encoder's analysis files, which
// stay until the copy is finished.
std::uint64_t peak_bytes(const Plan& plan);

// Whether a copy of `bytes` is kept: 1.5 % of the limit stays free for
// whatever the file gains on its way (none without a limit).
bool fits_limit(std::optional<std::uint64_t> limit, std::uint64_t bytes);

// Frames through the video encoder per second of the conversion's time, the
// frames of every encoder pass of every copy counted; 0 when no time passed.
double frames_per_second(const ConvertOutcome& outcome);

// The factor of the second pass after a first one that came out `bytes`
// large against its target (or limit).
double retry_factor(double factor, double target, double bytes);

}  // namespace tamsel
