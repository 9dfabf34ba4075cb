#pragma once
// The worker threads of the job queue: probing a video with its poster,
// converting it, and the poster of a finished copy. They never touch the
// queue: each reports through the worker channel with a message that names
// its job, and then asks the window for a frame.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channel.h"
#include "media/convert.h"
#include "media/frames.h"
#include "video_info.h"

namespace tamsel {

// Asks the window for a frame; callable from any thread.
using RepaintFn = std::function<void()>;

struct Probed {
    std::uint64_t job = 0;
    std::variant<VideoInfo, std::string> result;  // the facts, or why they can't be had
};

struct Poster {
    std::uint64_t job = 0;
    std::optional<FrameImage> picture;
};

struct Progress {
    std::uint64_t job = 0;
    double fraction = 0;
    std::uint32_t pass = 1;
};

struct Finished {
    std::uint64_t job = 0;
    std::variant<ConvertOutcome, std::string> result;  // the copy, or why not ("Cancelled")
};

struct CopyPoster {
    std::uint64_t job = 0;
    std::optional<FrameImage> picture;
};

using WorkerMessage = std::variant<Probed, Poster, Progress, Finished, CopyPoster>;

using WorkerSender = Sender<WorkerMessage>;
using WorkerReceiver = Receiver<WorkerMessage>;

// Names the calling thread as the system shows it ("probe", "encode").
void name_this_thread(const char* name);

// The body of a "probe" thread: the facts, then (after a successful probe)
// the poster at half a second, at most 320 pixels on its longer side.
void probe_job(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const std::filesystem::path& path);

// The body of an "encode" thread: one conversion, its progress and its end.
void encode_job(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const ConvertRequest& request,
                const std::filesystem::path& output, const CancelFlag& cancel);

// The body of a copy-poster thread: the finished copy's picture.
void make_copy_poster(const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job,
                      const std::filesystem::path& copy);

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
PassProgressFn report_progress(WorkerSender sender, RepaintFn repaint, std::uint64_t job);

}  // namespace tamsel
