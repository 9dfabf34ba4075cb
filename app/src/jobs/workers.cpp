#include "jobs/workers.h"

#include <sched.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "media/av_helpers.h"
#include "media/probe.h"
#include "program_log.h"
#include "thread_start.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr double kPosterSeconds = 0.5;

// A card's poster room in pixels (both halves of one 64-bit value, so that
// the two are always read together): 136 × 77 points at two pixels a point
// until the window tells its own scale.
std::atomic<std::uint64_t> g_poster_box{std::uint64_t{272} << 32 | 154};

PictureBox poster_box() {
    const std::uint64_t box = g_poster_box.load();
    return {static_cast<std::uint32_t>(box >> 32), static_cast<std::uint32_t>(box & 0xFFFF'FFFF)};
}

void send(const WorkerSender& sender, const RepaintFn& repaint, WorkerMessage message) {
    // A window that is closing has dropped its end: the message goes nowhere.
    sender.send(std::move(message));
    if (repaint) repaint();
}

bool stopped(const CancelFlag& stop) { return stop && stop->load(); }

}  // namespace

bool probe_facts(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path& path,
                 const ReadBounds& bounds) {
    ReadBounds told = bounds;
    // The first report goes at once: the card shows that the measuring began.
    auto throttle = std::make_shared<ProgressThrottle>(ProgressThrottle::Clock::time_point{});
    told.measuring = [&sender, &repaint, job, throttle](double fraction) {
        if (throttle->should_send(fraction, ProgressThrottle::Clock::now())) {
            send(sender, repaint, Measuring{job, fraction});
        }
    };
    Result<VideoInfo> info = probe_video(path, told);
    // Its card is gone, or the window is closing: nobody waits for the answer.
    if (!info && info.failure().cancelled) return false;
    if (!info) {
        send(sender, repaint, Probed{job, info.error()});
        return false;
    }
    send(sender, repaint, Probed{job, std::move(*info)});
    return true;
}

void probe_job(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path& path,
               const ReadBounds& bounds) {
    if (!probe_facts(sender, repaint, job, path, bounds)) return;
    std::optional<FrameImage> poster;
    if (!bounds.cancelled || !bounds.cancelled()) poster = poster_frame(path, kPosterSeconds, poster_box(), bounds);
    send(sender, repaint, Poster{job, std::move(poster)});
}

void set_poster_box(PictureBox box) {
    g_poster_box = std::uint64_t{std::max(box.width, 1u)} << 32 | std::max(box.height, 1u);
}

void give_back_memory() {
#if defined(__GLIBC__)
    // The allocator keeps what the readers' and encoders' pictures freed, in
    // every thread's arena, for the next ones: given back to the system here.
    malloc_trim(0);
#endif
}

void encode_job(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const ConvertRequest& request,
                const fs::path& output, const CancelFlag& cancel) {
    // What the copy goes through, in the program's log, each line marked
    // with the job: two copies may be made at once.
    const CopyNotesFn notes = [job](const std::string& line) { write_log(fmt::format("job {}: {}", job, line)); };
    Result<ConvertOutcome> outcome = convert(request, output, cancel, report_progress(sender, repaint, job), notes);
    // The copy's pictures and buffers are freed: what they took goes back.
    give_back_memory();
    if (outcome) {
        send(sender, repaint, Finished{job, std::move(*outcome)});
    } else {
        send(sender, repaint, Finished{job, outcome.failure()});
    }
}

void make_copy_poster(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path& copy,
                      const CancelFlag& stop) {
    std::optional<FrameImage> poster;
    ReadBounds bounds;
    bounds.cancelled = [stop] { return stopped(stop); };
    if (!stopped(stop)) poster = poster_frame(copy, kPosterSeconds, poster_box(), bounds);
    send(sender, repaint, CopyPoster{job, std::move(poster)});
}

bool ProgressThrottle::should_send(double fraction, Clock::time_point now) {
    if (!(fraction >= 1.0)) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_sent_).count();
        if (std::max<std::int64_t>(waited, 0) < 100) return false;
    }
    last_sent_ = now;
    return true;
}

CopyProgressFn report_progress(WorkerSender sender, RepaintFn repaint, std::uint64_t job) {
    // Shared by the copies of the callback: they all run on the encode thread.
    auto throttle = std::make_shared<ProgressThrottle>(ProgressThrottle::Clock::now());
    return [sender = std::move(sender), repaint = std::move(repaint), job, throttle](double fraction,
                                                                                     std::uint32_t copy_number) {
        if (!throttle->should_send(fraction, ProgressThrottle::Clock::now())) return;
        send(sender, repaint, Progress{job, fraction, copy_number});
    };
}

unsigned probe_limit() {
    unsigned processors = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The processors this process may use (a CI job pinned to two gets two).
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<unsigned>(CPU_COUNT(&set));
    if (processors == 0) processors = std::thread::hardware_concurrency();
    return std::clamp(processors, 1u, 8u);
}

struct WorkerPool::State {
    std::string name;
    unsigned limit = 1;
    mutable std::mutex mutex;
    std::condition_variable task_added;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> tasks;
    unsigned threads = 0;  // started and not ended
    unsigned idle = 0;     // threads waiting for a task
    unsigned running = 0;
    unsigned most_running = 0;
    bool stopped = false;
};

WorkerPool::WorkerPool(const char* name, unsigned limit) : state_(std::make_shared<State>()) {
    state_->name = name;
    state_->limit = std::max(limit, 1u);
}

std::optional<WorkerPool::Refused> WorkerPool::run(std::uint64_t job, std::function<void()> task) {
    bool start = false;
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->stopped) return std::nullopt;
        state_->tasks.emplace_back(job, std::move(task));
        if (state_->idle >= state_->tasks.size()) {
            // A waiting thread is free for it.
            state_->task_added.notify_one();
        } else if (state_->threads < state_->limit) {
            ++state_->threads;
            start = true;
        }
    }
    if (!start) return std::nullopt;
    const Result<void> started = start_counted_thread(state_->name.c_str(), [state = state_] { serve(state); });
    if (started) return std::nullopt;
    const std::lock_guard lock(state_->mutex);
    --state_->threads;
    if (state_->threads > 0) return std::nullopt;  // a running thread takes the task in its turn
    Refused refused{{}, started.error()};
    for (const auto& [id, unused] : state_->tasks) refused.jobs.push_back(id);
    state_->tasks.clear();
    return refused;
}

void WorkerPool::stop() {
    std::deque<std::pair<std::uint64_t, std::function<void()>>> dropped;
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        dropped.swap(state_->tasks);
    }
    state_->task_added.notify_all();
    // What the dropped tasks hold goes here, outside the lock.
}

unsigned WorkerPool::running() const {
    const std::lock_guard lock(state_->mutex);
    return state_->running;
}

unsigned WorkerPool::most_running() const {
    const std::lock_guard lock(state_->mutex);
    return state_->most_running;
}

// A thread waits a moment for more before it ends, so that adding thousands
// of files one after another doesn't start a thread for each. It decides to
// end under the lock, so a task queued meanwhile is never left without one.
void WorkerPool::serve(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->tasks.empty() && !state->stopped) {
            ++state->idle;
            state->task_added.wait_for(lock, std::chrono::seconds(1),
                                       [&] { return !state->tasks.empty() || state->stopped; });
            --state->idle;
        }
        if (state->tasks.empty() || state->stopped) break;
        std::function<void()> task = std::move(state->tasks.front().second);
        state->tasks.pop_front();
        ++state->running;
        state->most_running = std::max(state->most_running, state->running);
        lock.unlock();
        task();
        task = nullptr;  // what the task holds goes before the next one starts
        lock.lock();
        --state->running;
    }
    --state->threads;
    const bool last = state->threads == 0 && state->tasks.empty();
    lock.unlock();
    // The pool's work is done (a big drop read to its end): the memory its
    // readers' pictures took goes back to the system.
    if (last) give_back_memory();
}

}  // namespace tamsel
