/*
 * Runs the bodies of the worker threads. Each starts its own session with start_media_foundation,
 * does one probe, conversion or poster, and reports only through the WorkerSender. It asks for a
 * repaint after every message so that the window wakes up to read it. A conversion's progress
 * passes through one ProgressThrottle shared by every copy of the callback.
 */
#include "workers.h"

#include <pthread.h>

#include <memory>

#include "media/foundation.h"
#include "media/probe.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr double kPosterSeconds = 0.5;
constexpr std::uint32_t kPosterBound = 320;

void send(const WorkerSender& sender, const RepaintFn& repaint, WorkerMessage message) {
    // A window that is closing has dropped its end: the message goes nowhere.
    sender.send(std::move(message));
    // The repaint comes after the send, so the frame it asks for finds the message already
    // waiting.
    if (repaint) repaint();
}

}  // namespace

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void probe_job(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path& path) {
    // A media start that fails shows itself as the probe's own failure.
    Result<MfGuard> guard = start_media_foundation();
    Result<VideoInfo> info = probe_video(path);
    const bool probed = info.ok();
    if (probed) {
        send(sender, repaint, Probed{job, std::move(*info)});
        // The poster goes out after Probed, so the receiver has the facts before the picture.
        send(sender, repaint, Poster{job, poster_frame(path, kPosterSeconds, kPosterBound)});
    } else {
        send(sender, repaint, Probed{job, info.error()});
    }
    if (guard) stop_media_foundation(*guard);
}

void encode_job(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const ConvertRequest& request,
                const fs::path& output, const CancelFlag& cancel) {
    Result<MfGuard> guard = start_media_foundation();
    if (!guard) {
        send(sender, repaint, Finished{job, guard.error()});
        return;
    }
    Result<ConvertOutcome> outcome = convert(request, output, cancel, report_progress(sender, repaint, job));
    // The session is stopped before Finished is sent, so it has ended before the window learns
    // that the job is over.
    stop_media_foundation(*guard);
    if (outcome) {
        send(sender, repaint, Finished{job, std::move(*outcome)});
    } else {
        send(sender, repaint, Finished{job, outcome.error()});
    }
}

void make_copy_poster(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path& copy) {
    Result<MfGuard> guard = start_media_foundation();
    send(sender, repaint, CopyPoster{job, poster_frame(copy, kPosterSeconds, kPosterBound)});
    if (guard) stop_media_foundation(*guard);
}

bool ProgressThrottle::should_send(double fraction, Clock::time_point now) {
    // The negated >= holds a NaN fraction back like a partial one, while a whole pass (1.0) always
    // goes through. For example, with the last send at 0 ms, a report at 99 ms is held and one at
    // 100 ms goes out and restarts the wait.
    if (!(fraction >= 1.0)) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_sent_).count();
        if (std::max<std::int64_t>(waited, 0) < 100) return false;
    }
    last_sent_ = now;
    return true;
}

PassProgressFn report_progress(WorkerSender sender, RepaintFn repaint, std::uint64_t job) {
    // Shared by the copies of the callback: they all run on the encode thread.
    auto throttle = std::make_shared<ProgressThrottle>(ProgressThrottle::Clock::now());
    return [sender = std::move(sender), repaint = std::move(repaint), job, throttle](double fraction,
                                                                                     std::uint32_t pass) {
        if (!throttle->should_send(fraction, ProgressThrottle::Clock::now())) return;
        send(sender, repaint, Progress{job, fraction, pass});
    };
}

}  // namespace tamsel
