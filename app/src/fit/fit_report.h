#pragma once
// What `tamsel fit` says: each file's outcome as a line of text or a JSON
// object on standard output, the exit code they add up to, and the progress
// on standard error, redrawn in place on a terminal and written as a plain
// line every few seconds anywhere else.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "destinations.h"
#include "jobs/queue.h"
#include "planner.h"

namespace tamsel {

// How a file ended. Planned: what `--plan` says of a file that could be
// copied.
enum class FitState : std::uint8_t { Done, TooLong, Failed, Skipped, Planned };

// "done", "too_long", "failed", "skipped", "planned": the JSON's words.
std::string_view fit_state_key(FitState state);

// One file's outcome.
struct FitOutcome {
    std::filesystem::path file;
    FitState kind = FitState::Failed;
    std::optional<std::filesystem::path> copy;  // Done
    std::optional<std::uint64_t> bytes;         // Done: the copy's; Planned: the estimate
    std::optional<std::uint64_t> limit_bytes;   // the destination's limit; none for "Smaller"
    // Seconds of video in the copy (Done, Planned) or in the part that
    // doesn't fit (TooLong).
    std::optional<double> seconds;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::optional<double> fps;
    std::optional<Codec> codec;
    std::uint32_t copies_made = 0;  // the size check's copies: 1, or 2 after one came out too big
    // The sentence: why it failed, the verdict, or what the copy is
    // ("under the 20 MB for Discord · was 154 MB").
    std::string message;
    std::optional<std::string> title;   // TooLong: "Too long for 20 MB"
    std::optional<double> fits_up_to;   // TooLong: the seconds that would fit
    std::optional<std::string> summary;  // Planned: "About 19.2 MB · 1280 × 720 · 30 fps · H.264"

    bool operator==(const FitOutcome&) const = default;
};

// The outcome of a job whose copy was made (Done with its outcome).
FitOutcome done_outcome(const Job& job);
// A file that got no copy, with the sentence why.
FitOutcome failed_outcome(const std::filesystem::path& file, std::string message,
                          const std::optional<std::uint64_t>& limit);
// A video whose plan is a verdict (TooLong) or says that no copy is needed
// (AlreadyCompact: Skipped); or, for --plan, the plan itself (Planned).
FitOutcome plan_outcome(const Job& job, const PlanResult& plan);

// A file that isn't a video, as the window's toast says it: "“notes.txt”
// isn’t a video. Tamsel takes MP4, MOV, MKV, AVI, WMV and other videos."
std::string not_a_video_text(const std::filesystem::path& file);

// The JSON object of one outcome, on one line: file, state, copy, bytes,
// limit_bytes, seconds, width, height, fps, codec, copies_made, message,
// fits_up_to, each present (null where it has no value). Paths that are not
// UTF-8 are written with U+FFFD in place of their invalid bytes.
std::string fit_json_line(const FitOutcome& outcome);

// The same as a line of text: "clip.mp4: clip (Discord).mp4 · 9.2 MB · under
// the 20 MB for Discord · was 154 MB"; control characters of names escaped.
std::string fit_text_line(const FitOutcome& outcome);

// 1 when some file failed, else 3 when some file is too long, else 0.
int fit_exit_code(const std::vector<FitOutcome>& outcomes);

// [SECTION] Progress

// A job's progress as a line shows it: "clip.mp4 · 42 % · pass 1 · About a
// minute left", "clip.mp4 · reading", "clip.mp4 · waiting"; none for a job
// that isn't under way.
std::optional<std::string> progress_text(const Job& job, std::chrono::steady_clock::time_point now);

// `text` cut to `columns` characters, "…" its last when it was cut.
std::string cut_to_columns(const std::string& text, std::size_t columns);

// The progress on standard error (or on the descriptor given).
//  - On a terminal: a line for each job under way, drawn again in place as
//    it changes (at most ten times a second); `clear` takes the lines away
//    before a line of the outcomes is written, and the next `show` puts
//    them back.
//  - Anywhere else: a plain line for each copy as it begins, and one for
//    each copy under way every kPlainInterval.
//  - Quiet: nothing.
class ProgressDisplay {
public:
    using Clock = std::chrono::steady_clock;
    enum class Mode : std::uint8_t { Quiet, Terminal, Plain };
    static constexpr std::chrono::seconds kPlainInterval{5};

    ProgressDisplay(int fd, Mode mode) : fd_(fd), mode_(mode) {}
    // The mode for this descriptor: Terminal when it is one.
    static Mode mode_for(int fd, bool quiet);

    void show(const std::vector<Job>& jobs, Clock::time_point now);
    void clear();
    // When `show` would draw something new if nothing else changed (the
    // time left moves on, the next plain line is due); none in quiet mode.
    std::optional<Clock::time_point> next_due(Clock::time_point now) const;

private:
    void write(const std::string& text);

    int fd_ = 2;
    Mode mode_ = Mode::Quiet;
    std::size_t lines_shown_ = 0;
    std::string drawn_;
    std::optional<Clock::time_point> drawn_at_;
    std::optional<Clock::time_point> plain_due_;
    std::vector<std::uint64_t> told_started_;  // jobs whose first plain line was written
};

}  // namespace tamsel
