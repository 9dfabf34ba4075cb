#pragma once
// What the desktop is told of the copies that end while the window is in
// the background (not the active window, or minimised): their ends gathered
// into notices, one notification a batch, and the notices' texts. The frame
// hears the ends (program/frame) and hands each notice that is due to the
// "notifications" thread (shell/desktop/notifications.h). Only the UI thread
// touches it; it reads no clock of its own: the caller gives the time.
//
// The rule. A copy that ends (made or failed; a cancel is the user's own
// doing and is not told) while the window is in the background joins the
// batch, which the first such end opens. Its notice waits kGatherSpan from
// the first end not yet told, so that copies that end close together are
// told in one; it then tells the whole batch so far and takes the place of
// the batch's notification told before. The batch ends when the window is
// active again: what it had not told by then is not told (the user sees the
// window), and the next end opens a new batch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jobs/queue.h"
#include "shell/desktop/notifications.h"

namespace tamsel {

// How long a notice waits for more copies that end close together.
inline constexpr std::chrono::milliseconds kGatherSpan{2000};

// The end of a Done or Failed job's copy, as its card tells it (`CopyEnd`
// and the notice of a batch, `copy_notice`: shell/desktop/notifications.h).
CopyEnd copy_end_of(const Job& job);


class CopyNotices {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A copy ended while the window was in the background.
    void copy_ended(CopyEnd end, TimePoint now);
    // The window is active: the batch ends, and its untold ends with it.
    void window_active();
    // The notice due at `now`, if any (then none until another copy ends).
    std::optional<Notice> take_due(TimePoint now);
    // When the next notice is due, if one waits.
    std::optional<TimePoint> due_at() const { return due_; }

private:
    std::uint64_t batch_ = 0;  // 0: no batch open
    std::uint64_t batches_ = 0;
    std::vector<CopyEnd> ends_;  // the open batch's, told or not
    std::optional<TimePoint> due_;
};

}  // namespace tamsel
