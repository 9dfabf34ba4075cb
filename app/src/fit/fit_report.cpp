/*
 * Turns jobs into FitOutcome values, writes each one as a JSON object or a text line, combines
 * them into an exit code, and draws the progress of jobs under way. The outcome builders read a
 * Job together with its ConvertOutcome or PlanResult; fit_json_line and fit_text_line read only
 * the FitOutcome they are given. ProgressDisplay remembers what it last drew, when it drew it and
 * which copies it has announced, so it expects show to be called again and again with the current
 * jobs. clear removes the drawn lines before an outcome line goes out, and next_due tells the
 * caller when show next has something to draw.
 */
#include "fit/fit_report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "descriptors.h"
#include "numbers.h"
#include "texts.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// size_text takes a signed count, so a count past INT64_MAX is clamped to it rather than turning
// negative; 2^64−1 becomes 9223372036854775807.
std::int64_t signed_bytes(std::uint64_t bytes) { return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX)); }

// None when destination_spec gives no spec for the destination; otherwise its max_bytes, which may
// itself be none.
std::optional<std::uint64_t> limit_of(const Destination& destination) {
    const std::optional<DestinationSpec> spec = destination_spec(destination);
    if (!spec) return std::nullopt;
    return spec->max_bytes;
}

// A path as text: its invalid bytes replaced.
std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

// A path as a terminal line shows it: control characters escaped too.
std::string shown_path(const fs::path& path) { return escape_control_characters(path_text(path)); }

// A quoted JSON string on one line (indent −1), with non-ASCII kept as it is (ensure_ascii false)
// and invalid UTF-8 written as U+FFFD instead of throwing.
std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON text of an optional field: null when empty, a quoted string for std::string, a bare
// number for integers and floating values.
template <class T>
std::string json_value(const std::optional<T>& value) {
    if (!value) return "null";
    if constexpr (std::is_same_v<T, std::string>) {
        return json_text(*value);
    } else if constexpr (std::is_floating_point_v<T>) {
        // JSON has no infinities or NaN.
        return std::isfinite(*value) ? fmt::format("{}", *value) : "null";
    } else {
        return fmt::format("{}", *value);
    }
}

// "42 %": the percent reached, never rounded up.
std::string percent_text(double fraction) {
    // The NaN test must come first, because std::clamp hands NaN back unchanged. Flooring keeps
    // 0.999 at "99 %", so "100 %" shows only when the fraction is exactly 1.
    const double reached = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    return fmt::format("{} %", saturate_cast<std::int64_t>(std::floor(reached * 100)));
}

}  // namespace

// The return after the switch covers a value outside the enum, which is then reported as "failed".
std::string_view fit_state_key(FitState state) {
    switch (state) {
        case FitState::Done: return "done";
        case FitState::TooLong: return "too_long";
        case FitState::Failed: return "failed";
        case FitState::Skipped: return "skipped";
        case FitState::Planned: return "planned";
    }
    return "failed";
}

// A job with no ConvertOutcome becomes Failed, using its error or a fallback sentence and the
// destination's limit. The "was" size prefers the probed file size (job.info) and falls back to
// the outcome's source_bytes.
FitOutcome done_outcome(const Job& job) {
    FitOutcome outcome;
    outcome.file = job.input;
    if (!job.outcome) return failed_outcome(job.input, job.error.value_or("Something went wrong."), limit_of(job.destination));
    const ConvertOutcome& made = *job.outcome;
    outcome.kind = FitState::Done;
    outcome.copy = made.path;
    outcome.bytes = made.bytes;
    outcome.limit_bytes = made.limit;
    outcome.seconds = made.plan.duration;
    outcome.width = made.plan.width;
    outcome.height = made.plan.height;
    outcome.fps = made.plan.fps;
    outcome.codec = made.plan.codec;
    outcome.copies_made = made.copies_made;
    const std::uint64_t source = job.info ? job.info->file_bytes : made.source_bytes;
    outcome.message = result_text(made.bytes, made.limit, source, job.destination);
    // Where the copy went when not where it was asked to go.
    if (job.note) outcome.message = fmt::format("{} {}", *job.note, outcome.message);
    return outcome;
}

FitOutcome failed_outcome(const fs::path& file, std::string message, const std::optional<std::uint64_t>& limit) {
    FitOutcome outcome;
    outcome.file = file;
    outcome.kind = FitState::Failed;
    outcome.limit_bytes = limit;
    outcome.message = std::move(message);
    return outcome;
}

// The checks run in order: too long first, then already compact, else Planned. So a plan that is
// both too long and compact reports TooLong.
FitOutcome plan_outcome(const Job& job, const PlanResult& plan) {
    FitOutcome outcome;
    outcome.file = job.input;
    outcome.limit_bytes = limit_of(job.destination);
    if (plan.is_too_long()) {
        outcome.kind = FitState::TooLong;
        outcome.title = plan.too_long.title;
        outcome.message = plan.too_long.message;
        outcome.fits_up_to = plan.too_long.fits_seconds;
        // TooLong seconds come from the probed facts and the trim; without info they stay none.
        if (job.info) outcome.seconds = planned_duration(*job.info, job.trim);
        return outcome;
    }
    const Plan& p = plan.plan;
    if (plan.is_already_compact()) {
        outcome.kind = FitState::Skipped;
        // Without probed facts the source size given to the sentence is 0.
        outcome.message = already_compact_text(p.estimated_bytes, job.info ? job.info->file_bytes : 0);
        return outcome;
    }
    outcome.kind = FitState::Planned;
    outcome.bytes = p.estimated_bytes;
    outcome.seconds = p.duration;
    outcome.width = p.width;
    outcome.height = p.height;
    outcome.fps = p.fps;
    outcome.codec = p.codec;
    outcome.summary = plan_summary(p);
    // The notes are joined by single spaces, with no leading space: "A." and "B." give "A. B.".
    for (const std::string& note : plan_notes(p, job.trim)) {
        outcome.message += outcome.message.empty() ? note : " " + note;
    }
    return outcome;
}

std::string not_a_video_text(const fs::path& file) {
    return fmt::format("{}. {}", skipped_title({to_valid_utf8(file.filename().native())}), kSkippedBody);
}

// Every key is written in every object, with null where there is no value; copies_made is never
// optional and is written as a bare number, 0 for a failure.
std::string fit_json_line(const FitOutcome& o) {
    const std::optional<std::string> copy = o.copy ? std::optional(path_text(*o.copy)) : std::nullopt;
    const std::optional<std::string> codec =
        o.codec ? std::optional(std::string(codec_key(*o.codec))) : std::nullopt;
    return fmt::format(
        R"({{"file":{},"state":{},"copy":{},"bytes":{},"limit_bytes":{},"seconds":{},"width":{},"height":{},)"
        R"("fps":{},"codec":{},"copies_made":{},"message":{},"fits_up_to":{}}})",
        json_text(path_text(o.file)), json_text(fit_state_key(o.kind)), json_value(copy), json_value(o.bytes),
        json_value(o.limit_bytes), json_value(o.seconds), json_value(o.width), json_value(o.height),
        json_value(o.fps), json_value(codec), o.copies_made, json_text(o.message), json_value(o.fits_up_to));
}

// Done joins the file, the copy, the size and the message with " · ". TooLong joins the title and
// message with ". ". Planned shows the summary alone when there are no notes. Failed and Skipped
// fall through to "file: message".
std::string fit_text_line(const FitOutcome& o) {
    const std::string file = shown_path(o.file);
    switch (o.kind) {
        case FitState::Done:
            return fmt::format("{}: {} · {} · {}", file, o.copy ? shown_path(*o.copy) : std::string(),
                               size_text(signed_bytes(o.bytes.value_or(0))), escape_control_characters(o.message));
        case FitState::TooLong:
            return fmt::format("{}: {}. {}", file, o.title.value_or(""), o.message);
        case FitState::Planned:
            if (o.message.empty()) return fmt::format("{}: {}", file, o.summary.value_or(""));
            return fmt::format("{}: {}. {}", file, o.summary.value_or(""), o.message);
        case FitState::Failed:
        case FitState::Skipped: break;
    }
    return fmt::format("{}: {}", file, escape_control_characters(o.message));
}

// Failure outranks too long: a run with one Failed and one TooLong file exits 1. An empty run, or
// one with only Done, Skipped or Planned files, exits 0.
int fit_exit_code(const std::vector<FitOutcome>& outcomes) {
    const auto any = [&outcomes](FitState kind) {
        return std::any_of(outcomes.begin(), outcomes.end(), [kind](const FitOutcome& o) { return o.kind == kind; });
    };
    if (any(FitState::Failed)) return 1;
    if (any(FitState::TooLong)) return 3;
    return 0;
}

// [SECTION] Progress

std::optional<std::string> progress_text(const Job& job, std::chrono::steady_clock::time_point now) {
    // Only Reading, Waiting and Encoding jobs give a line; every other state gives none, so the
    // display drops them.
    const std::string name = escape_control_characters(to_valid_utf8(job.input.filename().native()));
    switch (job.state()) {
        case JobState::Reading:
            if (job.measured) return fmt::format("{} · measuring its length · {}", name, percent_text(*job.measured));
            return fmt::format("{} · reading", name);
        case JobState::Waiting: return fmt::format("{} · waiting", name);
        case JobState::Encoding: {
            // A NaN progress counts as 0, which also keeps the time-left branch below from
            // running.
            const double progress = std::isnan(job.progress) ? 0.0 : job.progress;
            std::string line = fmt::format("{} · {} · pass {}", name, percent_text(progress), job.copy_number);
            // As the card tells it: once a little of the copy is made.
            if (progress > 0.04 && job.copy_started) {
                // The time left is elapsed × (1 − p) / p. For example, 30 s elapsed at p = 0.25
                // gives 30 × 0.75 / 0.25 = 90 s. Negative elapsed times are clamped to 0.
                const double elapsed = std::max(std::chrono::duration<double>(now - *job.copy_started).count(), 0.0);
                line += fmt::format(" · {}", time_left_text(elapsed * (1 - progress) / progress));
            }
            return line;
        }
        case JobState::Ready:
        case JobState::Done:
        case JobState::Failed:
        case JobState::Cancelled: break;
    }
    return std::nullopt;
}

// Counts UTF-8 characters, with a malformed byte counting as one, not display width. `cut` holds
// the byte offset after columns − 1 characters. Once a character past `columns` turns up, the text
// is cut there and "…" is added. For example, with columns 3, "abcd" gives "ab…" and "abc" stays
// whole.
std::string cut_to_columns(const std::string& text, std::size_t columns) {
    if (columns == 0) return {};
    std::size_t count = 0;
    std::size_t cut = std::string::npos;
    for (std::size_t at = 0; at < text.size();) {
        if (count == columns - 1) cut = at;
        const std::optional<Utf8Character> character = utf8_character_at(text, at);
        at += character ? character->length : 1;
        ++count;
        if (count > columns) return text.substr(0, cut) + "…";
    }
    return text;
}

// Quiet wins over the terminal test; isatty must return exactly 1 for Terminal.
ProgressDisplay::Mode ProgressDisplay::mode_for(int fd, bool quiet) {
    if (quiet) return Mode::Quiet;
    return ::isatty(fd) == 1 ? Mode::Terminal : Mode::Plain;
}

// The result of write_all is dropped on purpose.
void ProgressDisplay::write(const std::string& text) {
    // Progress is no outcome: a terminal or pipe that takes nothing more
    // stops nothing.
    (void)write_all(fd_, text);
}

// Plain mode writes one line for each encoding job the first time it is seen encoding, and a line
// for every encoding job whenever the interval is due. Terminal mode redraws the whole block in
// place.
void ProgressDisplay::show(const std::vector<Job>& jobs, Clock::time_point now) {
    if (mode_ == Mode::Quiet) return;
    if (mode_ == Mode::Plain) {
        const bool due = plain_due_ && now >= *plain_due_;
        std::string lines;
        bool encoding = false;
        for (const Job& job : jobs) {
            if (job.state() != JobState::Encoding) continue;
            encoding = true;
            // Ids are recorded once and never forgotten, so a job's first line is written only
            // once for the life of this display.
            const bool started = std::find(told_started_.begin(), told_started_.end(), job.id) != told_started_.end();
            if (started && !due) continue;
            if (!started) told_started_.push_back(job.id);
            if (const std::optional<std::string> text = progress_text(job, now)) lines += *text + "\n";
        }
        // The timer starts when encoding is first seen and is set again each time it fires. It is
        // dropped when nothing is encoding, so the next copy starts a fresh interval.
        if (due || (!plain_due_ && encoding)) plain_due_ = now + kPlainInterval;
        if (!encoding) plain_due_.reset();
        if (!lines.empty()) write(lines);
        return;
    }
    winsize size{};
    // Without a size from the terminal, 80 × 24 is assumed. One row is left free below the block.
    const bool sized = ::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0;
    const std::size_t columns = sized ? size.ws_col : 80;
    const std::size_t rows = sized && size.ws_row > 1 ? size.ws_row - 1u : 24u;
    std::vector<std::string> lines;
    for (const Job& job : jobs) {
        if (const std::optional<std::string> text = progress_text(job, now)) lines.push_back(*text);
    }
    // With 10 rows and 15 lines, 9 lines are kept and "and 6 more" makes the tenth, so 9 + 6
    // covers all 15.
    if (lines.size() > rows) {
        const std::size_t more = lines.size() - rows + 1;
        lines.resize(rows - 1);
        lines.push_back(fmt::format("and {} more", count_text(more, "video")));
    }
    std::string block;
    // Each line is cut one column short of the width.
    for (const std::string& line : lines) block += cut_to_columns(line, columns - 1) + "\n";
    if (block == drawn_) return;
    // At most ten times a second, but for a change in the lines themselves.
    if (drawn_at_ && lines.size() == lines_shown_ && now - *drawn_at_ < std::chrono::milliseconds(100)) return;
    std::string out;
    // ESC[nA moves the cursor up over the previous block and ESC[J erases to the end of the
    // screen, so the new block replaces the old one.
    if (lines_shown_ > 0) out += fmt::format("\033[{}A\033[J", lines_shown_);
    out += block;
    write(out);
    drawn_ = std::move(block);
    lines_shown_ = lines.size();
    drawn_at_ = now;
}

// Only Terminal mode leaves lines on screen. drawn_ is emptied so the next show writes the block
// again even when its text is unchanged.
void ProgressDisplay::clear() {
    if (mode_ != Mode::Terminal || lines_shown_ == 0) return;
    write(fmt::format("\033[{}A\033[J", lines_shown_));
    lines_shown_ = 0;
    drawn_.clear();
}

// Plain mode is due when the next interval line is due, or never when nothing is encoding.
// Terminal mode polls every 250 ms while lines are shown, so time-left text and throttled changes
// come out.
std::optional<ProgressDisplay::Clock::time_point> ProgressDisplay::next_due(Clock::time_point now) const {
    switch (mode_) {
        case Mode::Quiet: return std::nullopt;
        case Mode::Plain: return plain_due_;
        case Mode::Terminal:
            if (lines_shown_ == 0) return std::nullopt;
            // The time left moves on, and a change held back comes out.
            return now + std::chrono::milliseconds(250);
    }
    return std::nullopt;
}

}  // namespace tamsel
