#pragma once
// The job queue: the videos in the list and the machinery that moves each of
// them from added to copy made. It turns added files and folders into jobs,
// starts a "probe" thread per new job and "encode" threads one or two at a
// time, keeps the output paths that running conversions have claimed, and
// queues toast requests for the window. Only the UI thread touches it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "destinations.h"
#include "jobs/settings.h"
#include "jobs/workers.h"
#include "planner.h"
#include "toast_request.h"

namespace tamsel {

enum class JobState : std::uint8_t { Reading, Ready, Waiting, Encoding, Done, Failed, Cancelled };

// "Reading", "Ready", … as the state report prints them.
std::string_view job_state_name(JobState state);

// Waiting and Encoding.
bool is_busy(JobState state);

// A file as the system knows it, whatever name reaches it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class JobStateWriter;
struct Queue;

// A video of the list. Its state is read by anyone and changed by jobs/ alone
// (a JobStateWriter, which only the operations of operations.h and the
// queue's own machinery can make). A job is copied whole or not at all: no
// assignment replaces one, so neither can a swap.
struct Job {
    Job() = default;
    Job(const Job&) = default;
    Job(Job&&) = default;
    Job& operator=(const Job&) = delete;
    Job& operator=(Job&&) = delete;
    ~Job() = default;

    JobState state() const { return state_; }

    std::uint64_t id = 0;
    std::filesystem::path input;
    std::optional<FileIdentity> file;  // what `input` named when added; another name of it is no new job
    std::optional<TrimRange> trim;
    Destination destination;
    bool allow_low_quality = false;
    std::optional<VideoInfo> info;
    std::shared_ptr<const FrameImage> poster;
    std::shared_ptr<const FrameImage> copy_poster;
    bool copy_poster_coming = false;  // the finished copy's poster is being read
    std::optional<std::string> error;
    // With an error that the video's pictures end early: where they end, in
    // seconds of the source; the part before it can still be copied.
    std::optional<double> readable_until;
    std::optional<std::string> note;  // where the copy went when not where expected
    std::optional<std::filesystem::path> reserved_output;
    std::optional<ConvertOutcome> outcome;
    // How much of a file that states no length has been read to measure it,
    // while it is being read.
    std::optional<double> measured;
    double progress = 0;
    std::uint32_t copy_number = 1;  // 2 for the size check's second copy
    std::optional<std::chrono::steady_clock::time_point> copy_started;
    CancelFlag cancel;  // null: no conversion runs
    // Held by the job and its copies alone: once the job has left the list,
    // the reading of its facts and poster stops.
    std::shared_ptr<const bool> listed = std::make_shared<const bool>(true);

private:
    friend class JobStateWriter;
    JobState state_ = JobState::Reading;
};

// A copy of the job: texts and paths duplicated, pictures and the cancel flag shared.
inline Job clone_job(const Job& job) { return job; }

// The job's plan as it stands: its video for its destination, with its trim
// and its low-quality choice, at the full bit rate. None before the probe has
// given the video's facts.
std::optional<PlanResult> plan_of(const Job& job);

// The operations of operations.h, as a queue tells who watches them.
enum class JobOperation : std::uint8_t {
    Remove,
    Cancel,
    WaitForSlot,
    MakeAgain,
    SetTrim,
    AllowLowerQuality,
    SetDestination
};

// Whether the PC has an HEVC encoder, shared with the capabilities thread.
enum class HevcEncoder : std::uint8_t { Unknown = 0, Present = 1, Missing = 2 };
using HevcEncoderState = std::atomic<HevcEncoder>;

// Paths of one drop or hand-over still to be added, in order; the files so
// far that were not videos.
struct AddBatch {
    std::deque<std::filesystem::path> paths;
    std::vector<std::filesystem::path> skipped;
};

struct Queue {
    Queue(WorkerSender worker_sender, WorkerReceiver worker_receiver)
        : sender(std::move(worker_sender)), receiver(std::move(worker_receiver)) {}

    WorkerSender sender;
    WorkerReceiver receiver;
    std::vector<Job> jobs;
    std::vector<ToastRequest> toast_requests;
    bool settings_failure_told = false;  // a failed save of the settings has been told in this run
    std::optional<std::filesystem::path> output_folder;  // none: beside the source
    Destination destination;                            // new jobs copy it
    std::set<std::filesystem::path> reserved_outputs;
    RepaintFn repaint;
    unsigned concurrency = 1;  // 0 counts as 1, above `most_at_once` as that
    // The most copies that may run at once: the window's two; `tamsel fit
    // --jobs` may ask for more.
    unsigned most_at_once = 2;
    // Whether a finished copy's poster is read (for its card); a run without
    // a window shows none.
    bool copy_posters = true;
    std::uint64_t next_id = 1;
    std::deque<AddBatch> adding;  // paths added a frame's share at a time
    // The probes of new jobs: a few at once, the others wait their turn.
    std::shared_ptr<WorkerPool> probes = std::make_shared<WorkerPool>("probe", probe_limit());
    // What a probe runs; tests put a body of their own here.
    std::function<void(const WorkerSender&, const RepaintFn&, std::uint64_t, const std::filesystem::path&,
                       const ReadBounds&)>
        probe = probe_job;
    // The bounds of each probe's reads; its job's removal and the window's
    // close cancel them besides. Tests put a clock of their own here.
    ReadBounds read_bounds;
    // Set when the window closes: probes and copy posters stop reading.
    CancelFlag stop = new_cancel_flag();
    // Told of each operation on a job (operations.h) as it runs, whoever
    // asked for it; tests watch here that a button and a script meet there.
    std::function<void(JobOperation, std::uint64_t)> operated;
};

// How many times adding paths has asked the file system about one; adding
// must stay in step with the paths given and the jobs listed, not their product.
std::uint64_t path_lookups();

// A queue with its own worker channel.
std::unique_ptr<Queue> new_queue(RepaintFn repaint);

// Adds files and folders (a folder's own video files, by name); files that
// are not videos are reported in one "skipped" toast request, and listed in
// `skipped` when it is given. Gives the ids of the new jobs.
std::vector<std::uint64_t> add_paths(Queue& queue, const std::vector<std::filesystem::path>& paths,
                                     std::vector<std::filesystem::path>* skipped = nullptr);

// The title of the "skipped" toast for these file names (at least one):
// "“notes.txt” isn’t a video", "3 files aren’t videos"; and its body.
std::string skipped_title(const std::vector<std::string>& names);
inline constexpr char kSkippedBody[] = "Tamsel takes MP4, MOV, MKV, AVI, WMV and other videos.";

// The same over frames, for drops and hand-overs of any size: the paths wait
// in the queue, and each call of add_waiting_paths adds them in order until
// `budget` has passed (at least one each call). True while some still wait.
void queue_paths(Queue& queue, std::vector<std::filesystem::path> paths);
bool add_waiting_paths(Queue& queue, std::chrono::steady_clock::duration budget);

// A folder's video files that are not hidden, in listing order.
std::vector<std::filesystem::path> list_video_files(const std::filesystem::path& folder);

// Starts waiting jobs while fewer than the concurrency (at most
// `most_at_once`) are encoding.
void start_next_jobs(Queue& queue);

// Whether a copy may not take this name: a running conversion claimed it, or
// something (a dangling link too) is there.
bool is_reserved_output(const std::set<std::filesystem::path>& reserved, const std::filesystem::path& path);

// Saves the settings. The first save of the run that fails asks for a toast
// that says why; later failures ask for none (the user knows), and every save
// tries again.
void save_settings(Queue& queue, const Prefs& prefs);

// The window's destination: given to every job that has not started, stored
// in the settings and saved. HEVC "Smaller" becomes H.264 without an encoder.
void set_destination(Queue& queue, Prefs& prefs, const HevcEncoderState& hevc, Destination destination);

// What the worker messages of one frame did.
struct HandledMessages {
    bool any_finished = false;
    // A job's state, facts or pictures changed; not set for progress alone.
    bool shown_change = false;
    std::vector<std::uint64_t> done;  // jobs whose copy was made, in order
    std::vector<std::uint64_t> failed;  // jobs whose copy failed (not cancelled), in order
};

// Applies every waiting worker message to its job; a finished copy gets its
// poster made on a thread of its own.
HandledMessages handle_worker_messages(Queue& queue);

// After the messages: the pump runs when a job finished or one is waiting.
void pump_queue(Queue& queue, const HandledMessages& handled);

// At close: the probes still waiting are dropped, running ones read no
// poster, copy posters not yet read are not read. Copies are cancelled
// through their jobs' own flags.
void stop_workers(Queue& queue);

namespace testing {
struct JobStates;
}

// The one way to change a job's state. Only the functions below, each of
// jobs/, can make one, and they hand it to their own helpers; the tests'
// fixtures have theirs (tests/support/job_states.h).
class JobStateWriter {
public:
    JobStateWriter(const JobStateWriter&) = delete;
    JobStateWriter& operator=(const JobStateWriter&) = delete;
    ~JobStateWriter() = default;

    void set(Job& job, JobState state) const { job.state_ = state; }

private:
    JobStateWriter() = default;

    // queue.h
    friend std::vector<std::uint64_t> add_paths(Queue&, const std::vector<std::filesystem::path>&,
                                                std::vector<std::filesystem::path>*);
    friend bool add_waiting_paths(Queue&, std::chrono::steady_clock::duration);
    friend void start_next_jobs(Queue&);
    friend HandledMessages handle_worker_messages(Queue&);
    // operations.h
    friend void start_all_jobs(Queue&);
    friend void try_again(Queue&, std::uint64_t);
    friend void cancel_job(Queue&, std::uint64_t);
    friend void cancel_all_jobs(Queue&);
    friend void make_again(Queue&, std::uint64_t);
    friend void set_job_destination(Queue&, std::uint64_t, const Destination&);
    friend struct testing::JobStates;
};

// Keeps the jobs for which `keep` is true, in their order. Jobs are not
// assigned, so the list is made anew.
template <typename Keep>
void keep_jobs(std::vector<Job>& jobs, Keep keep) {
    std::vector<Job> kept;
    kept.reserve(jobs.capacity());
    for (Job& job : jobs) {
        if (keep(std::as_const(job))) kept.push_back(std::move(job));
    }
    jobs = std::move(kept);
}

}  // namespace tamsel
