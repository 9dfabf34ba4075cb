#pragma once
// The worker threads of the job queue: probing a video with its poster,
// converting it, and the poster of a finished copy. They never touch the
// queue: each reports through the worker channel with a message that names
// its job, and then asks the window for a frame.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channel.h"
#include "media/convert.h"
#include "media/frames.h"
#include "video_info.h"

namespace tamsel {

struct Probed {
    std::uint64_t job = 0;
    std::variant<VideoInfo, std::string> result;  // the facts, or why they can't be had
};

struct Poster {
    std::uint64_t job = 0;
    std::optional<FrameImage> picture;
};

// How far a probe has read a file that states no length to measure it (a
// raw stream), which may take long.
struct Measuring {
    std::uint64_t job = 0;
    double fraction = 0;
};

struct Progress {
    std::uint64_t job = 0;
    double fraction = 0;
    std::uint32_t copy_number = 1;
};

struct Finished {
    std::uint64_t job = 0;
    std::variant<ConvertOutcome, Failure> result;  // the copy, or why not (`cancelled` for a cancel)
};

struct CopyPoster {
    std::uint64_t job = 0;
    std::optional<FrameImage> picture;
};

using WorkerMessage = std::variant<Probed, Poster, Measuring, Progress, Finished, CopyPoster>;

using WorkerSender = Sender<WorkerMessage>;
using WorkerReceiver = Receiver<WorkerMessage>;

// The room a card draws its poster in, in pixels; posters read from then on
// are made to fit it (as large as a card shows them, no larger).
void set_poster_box(PictureBox box);

// Gives the memory the allocator keeps of what was freed back to the system
// (glibc's malloc_trim; nothing elsewhere).
void give_back_memory();

// The body of a "probe" thread: the facts, then (after a successful probe)
// the poster at half a second, as large as fits the poster box, each
// read within `bounds`. A read whose bounds cancel it (the card was removed,
// the window is closing) ends at once and sends nothing more. While the facts
// are read, the measuring of a length the file doesn't state is told in
// Measuring messages, at most one each 100 ms.
void probe_job(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job,
               const std::filesystem::path& path, const ReadBounds& bounds);

// The same without the poster: the facts alone, for a run with no window.
// Gives whether the facts were read (a Probed message with them was sent).
bool probe_facts(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job,
                 const std::filesystem::path& path, const ReadBounds& bounds);

// The body of an "encode" thread: one conversion, its progress and its end;
// what it goes through is written to the program's log (program_log.h).
void encode_job(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const ConvertRequest& request,
                const std::filesystem::path& output, const CancelFlag& cancel);

// The body of a copy-poster thread: the finished copy's picture, read
// within the bounds of a poster, unless `stop` is set by then or meanwhile
// (an empty poster then).
void make_copy_poster(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job,
                      const std::filesystem::path& copy, const CancelFlag& stop);

// Holds progress reports to at most one each 100 ms; a report of the whole
// pass (1.0 or more) always goes through. Counts from its making.
class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressThrottle(Clock::time_point start) : last_sent_(start) {}

    // Whether a report of `fraction` made at `now` is sent; a sent one restarts the wait.
    bool should_send(double fraction, Clock::time_point now);

private:
    Clock::time_point last_sent_;
};

// The conversion's progress callback: throttled Progress messages of one job.
CopyProgressFn report_progress(WorkerSender sender, RepaintFn repaint, std::uint64_t job);

// How many probes may run at once: the processors this process may run on,
// at least 1 and at most 8. Each probe decodes, so more would only share the
// same processors and hold more pictures in memory at once.
unsigned probe_limit();

// Runs the tasks of many jobs on at most `limit` threads of one name, in the
// order they were given. Threads are started as tasks arrive and end when no
// task is left, so an idle pool holds no thread; the tasks a thread-less pool
// cannot run come back to the caller. Its threads are counted threads
// (thread_start.h), which the window's close waits for.
class WorkerPool {
public:
    WorkerPool(const char* name, unsigned limit);

    // Queues the task of job `job`. When its thread cannot be started and no
    // other thread of the pool runs, nothing will run the queued tasks: they
    // are taken back, and their jobs and the system's words are the answer.
    struct Refused {
        std::vector<std::uint64_t> jobs;
        std::string reason;
    };
    std::optional<Refused> run(std::uint64_t job, std::function<void()> task);

    // Drops the tasks still waiting, runs no more, and has each thread end
    // once its task is done (an idle one at once).
    void stop();

    // Tasks running now, and the most that ever ran at once.
    unsigned running() const;
    unsigned most_running() const;

private:
    struct State;
    // A pool thread: takes the oldest task until none is left.
    static void serve(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace tamsel
