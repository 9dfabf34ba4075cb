/*
 * Turns a finished job into the end a notice tells, and gathers those ends into batches.
 * copy_ended opens a batch and sets when its notice is due, take_due hands over the whole batch
 * once that time has come, and window_active drops the batch so that the next end opens a new one.
 */
#include "state/copy_notices.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "texts.h"
#include "utf8.h"

namespace tamsel {

namespace {

// A name as the notices' sentences embed it.
std::string shown_name(const std::filesystem::path& path) { return name_in_sentence(path.filename().native()); }

}  // namespace

// Only a Done job with an outcome counts as made. Any other job, a Done one without an outcome
// too, is told as failed with its card's error. The byte count is capped at INT64_MAX before it
// turns signed, and the source size comes from the job's probed info when there is one.
CopyEnd copy_end_of(const Job& job) {
    CopyEnd end;
    if (job.outcome && job.state() == JobState::Done) {
        const ConvertOutcome& outcome = *job.outcome;
        end.name = shown_name(outcome.path);
        end.copy = outcome.path;
        end.size = size_text(static_cast<std::int64_t>(std::min<std::uint64_t>(outcome.bytes, INT64_MAX)));
        const std::uint64_t source = job.info ? job.info->file_bytes : outcome.source_bytes;
        end.detail = result_text(outcome.bytes, outcome.limit, source, job.destination);
        return end;
    }
    end.made = false;
    end.name = shown_name(job.input);
    // As the card says it.
    end.detail = job.error.value_or("Something went wrong.");
    return end;
}

// Batch numbers count from 1, so 0 can keep meaning no batch. The due time is set only when none
// waits: ends at 0 s and 1.5 s are both told at 2 s, and an end at 3 s, after that notice, is told
// at 5 s with all three.
void CopyNotices::copy_ended(CopyEnd end, TimePoint now) {
    if (batch_ == 0) batch_ = ++batches_;
    ends_.push_back(std::move(end));
    if (!due_) due_ = now + kGatherSpan;
}

void CopyNotices::window_active() {
    batch_ = 0;
    ends_.clear();
    due_.reset();
}

// ends_ stays, so a later notice of the same batch tells every end again under the same number and
// can take its predecessor's place.
std::optional<Notice> CopyNotices::take_due(TimePoint now) {
    if (!due_ || now < *due_) return std::nullopt;
    due_.reset();
    return copy_notice(batch_, ends_);
}

}  // namespace tamsel
