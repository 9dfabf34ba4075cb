// Adds many videos at once, as a big drop or one hand-over does, and measures
// the window thread's work: the add itself, then each frame's handling of the
// probes' messages (frames 16 ms apart), the peak number of threads and the
// peak memory. No window: only the queue and its workers run.
//
//   tamsel_bench_add_many COUNT              COUNT empty files named .mp4
//   tamsel_bench_add_many COUNT --text BYTES COUNT text files of BYTES named .txt,
//                                            whose first bytes are read to tell
//                                            whether they may be videos
//   tamsel_bench_add_many FOLDER             the folder's videos
//   add --unbounded to start every probe at once (one thread per file)
//   add --poster-box WxH to read posters at most W × H pixels (default: a
//   card's room at two pixels a point, as the window reads them then)
//
// Memory: the peak, the resident memory once every card is read, and the
// same once the probes' pool has ended (and given back what the allocator
// kept), with the posters' own bytes.

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "jobs/queue.h"
#include "resident.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// This thread's processor time: its own work, whatever else the machine runs.
double thread_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

unsigned process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) return static_cast<unsigned>(std::stoul(line.substr(8)));
    }
    return 0;
}

bool settled(const Queue& queue) {
    return std::none_of(queue.jobs.begin(), queue.jobs.end(), [](const Job& job) {
        return job.state() == JobState::Reading || (job.state() == JobState::Ready && !job.poster);
    });
}

}  // namespace

int main(int argc, char** argv) {
    bool unbounded = false;
    std::string what = "10000";
    long text_bytes = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unbounded") == 0) {
            unbounded = true;
        } else if (std::strcmp(argv[i], "--poster-box") == 0 && i + 1 < argc) {
            unsigned width = 0, height = 0;
            if (std::sscanf(argv[++i], "%ux%u", &width, &height) == 2) set_poster_box({width, height});
        } else if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc) {
            text_bytes = std::max(0L, std::atol(argv[++i]));
        } else {
            what = argv[i];
        }
    }
    std::vector<fs::path> paths;
    fs::path scratch;
    if (fs::is_directory(what)) {
        paths.push_back(what);
    } else {
        scratch = fs::temp_directory_path() / ("tamsel-bench-add-" + std::to_string(::getpid()));
        fs::create_directories(scratch);
        const int count = std::max(1, std::atoi(what.c_str()));
        const std::string text(static_cast<std::size_t>(std::max(text_bytes, 0L)), 'w');
        for (int i = 0; i < count; ++i) {
            if (text_bytes >= 0) {
                paths.push_back(scratch / ("notes-" + std::to_string(i) + ".txt"));
                std::ofstream(paths.back()) << text;
            } else {
                paths.push_back(scratch / ("clip-" + std::to_string(i) + ".mp4"));
                std::ofstream(paths.back()) << 'x';
            }
        }
    }

    auto queue = new_queue(nullptr);
    if (unbounded) queue->probes = std::make_shared<WorkerPool>("probe", 100'000);
    // One drop: its paths go in a frame's share at a time, as in the window.
    const Clock::time_point start = Clock::now();
    queue_paths(*queue, paths);
    double worst_frame_ms = 0;
    double worst_frame_work_ms = 0;
    unsigned peak_threads = process_threads();
    std::size_t frames = 0;
    double added_s = 0;
    while (!queue->adding.empty() || !settled(*queue)) {
        if (frames > 0) std::this_thread::sleep_for(std::chrono::milliseconds(16));
        const Clock::time_point frame = Clock::now();
        const double frame_work = thread_ms();
        pump_queue(*queue, handle_worker_messages(*queue));
        if (!add_waiting_paths(*queue, std::chrono::milliseconds(30)) && added_s == 0) added_s = ms_since(start) / 1000;
        worst_frame_ms = std::max(worst_frame_ms, ms_since(frame));
        worst_frame_work_ms = std::max(worst_frame_work_ms, thread_ms() - frame_work);
        peak_threads = std::max(peak_threads, process_threads());
        ++frames;
    }
    const double read_mb = bench::resident_mb();
    double poster_mb = 0;
    for (const Job& job : queue->jobs) {
        if (job.poster) poster_mb += static_cast<double>(job.poster->pixels.size()) / (1024.0 * 1024.0);
    }
    // The pool's threads end a second after their last task; the last one
    // gives the memory back.
    const Clock::time_point idle = Clock::now();
    while (queue->probes->running() > 0 || process_threads() > 1) {
        if (ms_since(idle) > 10'000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("bench: resident memory %.0f MB once every card was read, %.0f MB once the probes ended; "
                "posters %.1f MB\n",
                read_mb, bench::resident_mb(), poster_mb);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bench: %zu jobs (%s probes): all in the list in %.2f s, worst frame %.1f ms (%.1f ms of the "
                "thread's work) over %zu frames, all read in %.2f s, peak %u threads, peak memory %.0f MB, "
                "processor %.1f s user + %.1f s system\n",
                queue->jobs.size(), unbounded ? "unbounded" : "bounded", added_s, worst_frame_ms, worst_frame_work_ms,
                frames,
                ms_since(start) / 1000, peak_threads, static_cast<double>(usage.ru_maxrss) / 1024,
                seconds(usage.ru_utime), seconds(usage.ru_stime));
    if (!scratch.empty()) fs::remove_all(scratch);
    return 0;
}
