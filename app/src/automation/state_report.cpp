// The state report of "print-state": what the user would see, as lines of
// the automation log.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "automation/automation.h"
#include "automation/log.h"
#include "numbers.h"
#include "state/app.h"
#include "texts.h"
#include "utf8.h"
#include "view/trim_sheet.h"

namespace tamsel {

namespace {

// job_line calls this only for a job that has info and isn't Done; the result of plan_of is
// dereferenced without a check.
std::string plan_piece(const Job& job) {
    const PlanResult plan = *plan_of(job);
    switch (plan.kind) {
        case PlanResult::Kind::Ready: return fmt::format(" plan=\"{}\"", plan_summary(plan.plan));
        case PlanResult::Kind::TooLong:
            return fmt::format(" impossible=\"{}\" max={} lowFits={}", plan.too_long.title,
                               clock_text(plan.too_long.fits_seconds), plan.too_long.low_quality_fits);
        case PlanResult::Kind::AlreadyCompact:
            return fmt::format(" already-small={}", size_text(saturate_cast<std::int64_t>(
                                                        static_cast<double>(plan.plan.estimated_bytes))));
    }
    // Reached only for a kind outside the three cases above.
    return {};
}

// The limit shows as "-" when there is none. Otherwise it shows the limit in bytes, then "TOO-BIG"
// only when the bytes exceed it. Example: 9'000'000 bytes against 8'388'608 gives "8388608
// TOO-BIG"; bytes equal to the limit count as fits.
std::string result_piece(const ConvertOutcome& outcome) {
    const Plan& plan = outcome.plan;
    std::string limit = "-";
    if (outcome.limit) limit = fmt::format("{}{}", *outcome.limit, outcome.bytes > *outcome.limit ? " TOO-BIG" : " fits");
    return fmt::format(" result={} bytes ({}) limit={} {} × {} {} {} duration={} passes={} seconds={:.2f} file={}",
                       outcome.bytes, size_text(saturate_cast<std::int64_t>(static_cast<double>(outcome.bytes))), limit,
                       plan.width, plan.height, fps_text(plan.fps), codec_display(plan.codec),
                       time_text_tenths(plan.duration), outcome.copies_made, outcome.seconds,
                       to_valid_utf8(outcome.path.native()));
}

// The pieces are appended in a fixed order, each only when its field is set. Progress is the
// fraction times 100, so 0.5 shows as 50%.
std::string job_line(const Job& job) {
    std::string line = fmt::format("{} state={} choice={}", to_valid_utf8(job.input.filename().native()),
                                   job_state_name(job.state()), destination_key(job.destination));
    if (job.trim) line += fmt::format(" trim={}-{}", time_text_tenths(job.trim->start), time_text_tenths(job.trim->end));
    if (job.allow_low_quality) line += " very-low";
    if (job.state() != JobState::Done && job.info) line += plan_piece(job);
    if (job.state() == JobState::Encoding) {
        line += fmt::format(" progress={}% pass={}", saturate_cast<std::int64_t>(job.progress * 100), job.copy_number);
    }
    if (job.outcome) line += result_piece(*job.outcome);
    if (job.error) line += fmt::format(" error=\"{}\"", *job.error);
    return line;
}

}  // namespace

// The first line is the queue summary, where running is true when any job is busy. Next comes the
// trim sheet's line when it is open, then one line per job in queue order. An empty queue gives
// the summary alone, with items=0.
std::vector<std::string> state_lines(const App& app) {
    const std::vector<Job>& jobs = app.queue->jobs;
    const bool running = std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return is_busy(job.state()); });
    std::vector<std::string> lines;
    lines.push_back(fmt::format("destination={} items={} running={} sheet={}", destination_key(app.queue->destination),
                                jobs.size(), running, app.sheet.text()));
    if (app.ui.trim_editor) {
        lines.push_back(fmt::format("trim-sheet start={} end={}", time_text_tenths(app.ui.trim_editor->start),
                                    time_text_tenths(app.ui.trim_editor->end)));
    }
    for (const Job& job : jobs) lines.push_back(job_line(job));
    return lines;
}

void print_state(const App& app) {
    for (const std::string& line : state_lines(app)) automation_log(line);
}

// The ids are in queue order.
std::vector<std::uint64_t> job_ids(const std::vector<Job>& jobs) {
    std::vector<std::uint64_t> ids;
    ids.reserve(jobs.size());
    for (const Job& job : jobs) ids.push_back(job.id);
    return ids;
}

}  // namespace tamsel
