#include "state/copy_notices.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "texts.h"
#include "utf8.h"

namespace tamsel {

namespace {

// Several ends: a line each for this many at most; past it, the last line
// says how many more there are.
constexpr std::size_t kLines = 5;

// A name as the notices' sentences embed it.
std::string shown_name(const std::filesystem::path& path) { return name_in_sentence(path.filename().native()); }

std::string line_of(const CopyEnd& end) {
    return fmt::format("“{}”: {}", end.name, end.made ? end.size : end.detail);
}

}  // namespace

CopyEnd copy_end_of(const Job& job) {
    CopyEnd end;
    if (job.outcome && job.state == JobState::Done) {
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

Notice copy_notice(std::uint64_t batch, const std::vector<CopyEnd>& ends) {
    Notice notice;
    notice.batch = batch;
    if (ends.empty()) return notice;
    const auto newest_made = std::find_if(ends.rbegin(), ends.rend(), [](const CopyEnd& end) { return end.made; });
    if (ends.size() == 1) {
        const CopyEnd& end = ends.front();
        if (end.made) {
            notice.summary = fmt::format("“{}” is ready", end.name);
            notice.body = fmt::format("{} · {}", end.size, end.detail);
            notice.category = "transfer.complete";
            notice.buttons = {{NoticeAction::ShowInFolder, "Show in folder", end.copy},
                              {NoticeAction::Play, "Play", end.copy}};
        } else {
            notice.summary = fmt::format("No copy of “{}” was made", end.name);
            notice.body = end.detail;
            notice.category = "transfer.error";
        }
        return notice;
    }
    const auto made = static_cast<std::uint64_t>(std::count_if(ends.begin(), ends.end(), [](const CopyEnd& end) {
        return end.made;
    }));
    const std::uint64_t failed = ends.size() - made;
    if (failed == 0) {
        notice.summary = fmt::format("{} are ready", count_text(made, "copy"));
    } else if (made == 0) {
        notice.summary = fmt::format("{} couldn’t be made", count_text(failed, "copy"));
    } else {
        notice.summary = fmt::format("{} {} ready; {} couldn’t be made", count_text(made, "copy"),
                                     made == 1 ? "is" : "are", failed);
    }
    const std::size_t listed = ends.size() <= kLines ? ends.size() : kLines - 1;
    for (std::size_t i = 0; i < listed; ++i) {
        if (i > 0) notice.body += '\n';
        notice.body += line_of(ends[i]);
    }
    if (listed < ends.size()) notice.body += fmt::format("\nand {}", count_text(ends.size() - listed, "more copy"));
    notice.category = made == 0 ? "transfer.error" : "transfer.complete";
    if (newest_made != ends.rend()) {
        notice.buttons = {{NoticeAction::ShowInFolder, "Show in folder", newest_made->copy}};
    }
    return notice;
}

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

std::optional<Notice> CopyNotices::take_due(TimePoint now) {
    if (!due_ || now < *due_) return std::nullopt;
    due_.reset();
    return copy_notice(batch_, ends_);
}

}  // namespace tamsel
