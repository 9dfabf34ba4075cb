#include "jobs/queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "folders.h"
#include "jobs/operations.h"
#include "media/probe.h"
#include "planner.h"
#include "texts.h"
#include "thread_start.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;

std::string_view job_state_name(JobState state) {
    switch (state) {
        case JobState::Reading: return "Reading";
        case JobState::Ready: return "Ready";
        case JobState::Waiting: return "Waiting";
        case JobState::Encoding: return "Encoding";
        case JobState::Done: return "Done";
        case JobState::Failed: return "Failed";
        case JobState::Cancelled: return "Cancelled";
    }
    return "Reading";
}

bool is_busy(JobState state) { return state == JobState::Waiting || state == JobState::Encoding; }

std::unique_ptr<Queue> new_queue(RepaintFn repaint) {
    auto [sender, receiver] = make_channel<WorkerMessage>();
    auto queue = std::make_unique<Queue>(std::move(sender), std::move(receiver));
    queue->repaint = std::move(repaint);
    return queue;
}

// [SECTION] Adding

std::vector<fs::path> list_video_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return files;
    for (auto at = entries; at != fs::directory_iterator(); at.increment(error)) {
        if (error) break;
        const fs::path& path = at->path();
        std::error_code unreadable;
        // The entry's type as the listing gave it: no lookup per file.
        if (at->is_symlink(unreadable) || !at->is_regular_file(unreadable) || unreadable) continue;
        if (!is_video_file(path) || path.filename().native().starts_with('.')) continue;
        files.push_back(path);
    }
    return files;
}

namespace {

std::atomic<std::uint64_t> lookups{0};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& file) const {
        return std::hash<std::uint64_t>()(file.inode * 0x9E3779B97F4A7C15ULL ^ file.device);
    }
};

// What a path names now (links followed); none when it can't be read.
std::optional<struct stat> look_up(const fs::path& path) {
    ++lookups;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// The jobs a new path may repeat: their paths as given (a file that is gone
// still has its job) and the files they named when added (another name of
// the same file is no new job). Made from the jobs without asking the file
// system, so adding stays in step with the paths and the jobs instead of
// their product. Names differing in letter case are different files here.
struct Listed {
    std::unordered_set<std::string> paths;
    std::unordered_set<FileIdentity, FileIdentityHash> files;

    explicit Listed(const std::vector<Job>& jobs) {
        for (const Job& job : jobs) {
            if (job.state() != JobState::Done) add(job);
        }
    }
    void add(const Job& job) {
        paths.insert(job.input.native());
        if (job.file) files.insert(*job.file);
    }
    bool contains(const fs::path& path, const std::optional<FileIdentity>& file) const {
        return paths.contains(path.native()) || (file && files.contains(*file));
    }
};

// Reads the job's video as soon as a probe is free, until the job leaves
// the list or the window closes. A job whose probe can't be started fails,
// and so do those that were waiting for a probe with it.
void probe_in_turn(const JobStateWriter& writer, Queue& queue, const Job& added) {
    const std::uint64_t id = added.id;
    ReadBounds bounds = queue.read_bounds;
    bounds.cancelled = [stop = queue.stop, listed = std::weak_ptr<const bool>(added.listed)] {
        return stop->load() || listed.expired();
    };
    const std::optional<WorkerPool::Refused> refused =
        queue.probes->run(id, [probe = queue.probe, sender = queue.sender, repaint = queue.repaint, id,
                               path = added.input, bounds = std::move(bounds)] {
            probe(sender, repaint, id, path, bounds);
        });
    if (!refused) return;
    for (const std::uint64_t waiting : refused->jobs) {
        const auto job =
            std::find_if(queue.jobs.begin(), queue.jobs.end(), [waiting](const Job& j) { return j.id == waiting; });
        if (job == queue.jobs.end() || job->state() != JobState::Reading) continue;
        writer.set(*job, JobState::Failed);
        job->error = fmt::format("Tamsel couldn’t start reading this video: {}.", refused->reason);
    }
}

// Whether a file not named as a video may be one all the same: FFmpeg
// knows its first bytes for a container the program reads, or it can't be
// looked up or read, which its probe then puts in words ("This file doesn’t
// exist."). A path that ends in a folder's separator names no file.
bool may_be_video(const fs::path& path, const std::optional<struct stat>& info) {
    if (!info) return !path.filename().empty();
    return S_ISREG(info->st_mode) && sniff_format(path) != FileFormat::Other;
}

// Adds the first path of the batch: a folder puts its own video files, by
// name, in its place; a file is added when it is named as a video or its
// first bytes say it may be one.
void add_first(const JobStateWriter& writer, Queue& queue, AddBatch& batch, Listed& listed,
               std::vector<std::uint64_t>& added) {
    const fs::path path = std::move(batch.paths.front());
    batch.paths.pop_front();
    // A path that can't be read is taken as a file.
    const std::optional<struct stat> info = look_up(path);
    std::error_code unreadable;
    if (info && S_ISDIR(info->st_mode) && !fs::is_symlink(fs::symlink_status(path, unreadable))) {
        // A folder that can't be listed adds nothing, silently.
        std::vector<fs::path> files = list_video_files(path);
        std::stable_sort(files.begin(), files.end(), compare_by_file_name);
        batch.paths.insert(batch.paths.begin(), std::make_move_iterator(files.begin()),
                           std::make_move_iterator(files.end()));
        return;
    }
    if (!is_video_file(path) && !may_be_video(path, info)) {
        batch.skipped.push_back(path);
        return;
    }
    std::optional<FileIdentity> file;
    if (info) file = FileIdentity{static_cast<std::uint64_t>(info->st_dev), static_cast<std::uint64_t>(info->st_ino)};
    if (listed.contains(path, file)) return;
    Job job;
    job.id = queue.next_id++;
    job.input = path;
    job.file = file;
    job.destination = queue.destination;
    listed.add(job);
    added.push_back(job.id);
    queue.jobs.push_back(std::move(job));
    probe_in_turn(writer, queue, queue.jobs.back());
}

// The "skipped" toast of a finished batch.
void report_skipped(Queue& queue, const std::vector<fs::path>& skipped) {
    if (skipped.empty()) return;
    std::vector<std::string> names;
    for (const fs::path& path : skipped) names.push_back(name_in_sentence(path.filename().native()));
    queue.toast_requests.push_back({"skipped", skipped_title(names), kSkippedBody, true});
}

}  // namespace

std::uint64_t path_lookups() { return lookups.load(); }

std::string skipped_title(const std::vector<std::string>& names) {
    if (names.size() == 1) return fmt::format("“{}” isn’t a video", names.front());
    return fmt::format("{} aren’t videos", count_text(names.size(), "file"));
}

std::vector<std::uint64_t> add_paths(Queue& queue, const std::vector<fs::path>& paths,
                                     std::vector<fs::path>* skipped) {
    AddBatch batch{{paths.begin(), paths.end()}, {}};
    Listed listed(queue.jobs);
    std::vector<std::uint64_t> added;
    const JobStateWriter writer;
    while (!batch.paths.empty()) add_first(writer, queue, batch, listed, added);
    report_skipped(queue, batch.skipped);
    if (skipped != nullptr) skipped->insert(skipped->end(), batch.skipped.begin(), batch.skipped.end());
    return added;
}

void queue_paths(Queue& queue, std::vector<fs::path> paths) {
    if (paths.empty()) return;
    // Room for the new jobs now, so that no frame that adds them also moves
    // the whole list.
    if (const std::size_t needed = queue.jobs.size() + paths.size(); needed > queue.jobs.capacity()) {
        queue.jobs.reserve(std::max(needed, 2 * queue.jobs.capacity()));
    }
    queue.adding.push_back({{std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end())}, {}});
}

bool add_waiting_paths(Queue& queue, std::chrono::steady_clock::duration budget) {
    if (queue.adding.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    Listed listed(queue.jobs);
    std::vector<std::uint64_t> added;
    const JobStateWriter writer;
    for (std::size_t done = 0; !queue.adding.empty(); ++done) {
        // The clock is read every few paths: a path costs some microseconds.
        if (done > 0 && done % 16 == 0 && std::chrono::steady_clock::now() >= deadline) break;
        AddBatch& batch = queue.adding.front();
        if (!batch.paths.empty()) add_first(writer, queue, batch, listed, added);
        if (batch.paths.empty()) {
            report_skipped(queue, batch.skipped);
            queue.adding.pop_front();
        }
    }
    return !queue.adding.empty();
}

// [SECTION] Starting

std::optional<PlanResult> plan_of(const Job& job) {
    if (!job.info) return std::nullopt;
    return plan_copy(*job.info, job.destination, job.trim, job.allow_low_quality, 1.0);
}

bool is_reserved_output(const std::set<fs::path>& reserved, const fs::path& path) {
    if (reserved.count(path) != 0) return true;
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void start_next_jobs(Queue& queue) {
    const unsigned limit = std::clamp(queue.concurrency, 1u, std::max(queue.most_at_once, 1u));
    const JobStateWriter writer;
    while (true) {
        const auto encoding = std::count_if(queue.jobs.begin(), queue.jobs.end(),
                                            [](const Job& job) { return job.state() == JobState::Encoding; });
        if (queue.jobs.empty() || static_cast<unsigned>(encoding) >= limit) return;
        const auto waiting = std::find_if(queue.jobs.begin(), queue.jobs.end(),
                                          [](const Job& job) { return job.state() == JobState::Waiting; });
        if (waiting == queue.jobs.end()) return;
        Job& job = *waiting;
        const OutputFolder place = choose_output_folder(job.input, queue.output_folder);
        if (place.fell_back_to_downloads) {
            // A fresh account may have no Downloads folder yet.
            std::error_code ignored;
            fs::create_directories(place.folder, ignored);
        }
        if (!job.info) {
            writer.set(job, JobState::Failed);
            continue;
        }
        const std::string label = job.destination.kind == Destination::Kind::Smaller
                                      ? std::string("smaller")
                                      : destination_label(job.destination);
        const fs::path output = output_file_name(job.input, label, place.folder, [&](const fs::path& candidate) {
            return is_reserved_output(queue.reserved_outputs, candidate);
        });
        if (!place.fell_back_to_downloads) {
            job.note.reset();
        } else if (queue.output_folder) {
            // Only the chosen folder was tried: the original's may well take files.
            job.note = fmt::format("The chosen folder “{}” can’t be written, so the copy is in Downloads.",
                                   name_in_sentence(queue.output_folder->native()));
        } else {
            job.note = "The original’s folder can’t be written, so the copy is in Downloads.";
        }
        job.cancel = new_cancel_flag();
        job.reserved_output = output;
        writer.set(job, JobState::Encoding);
        job.progress = 0;
        job.copy_number = 1;
        job.copy_started = std::chrono::steady_clock::now();
        ConvertRequest request{job.trim, job.input, *job.info, job.destination, job.allow_low_quality};
        queue.reserved_outputs.insert(output);
        const Result<void> started =
            start_counted_thread("encode", [sender = queue.sender, repaint = queue.repaint, id = job.id,
                                            request = std::move(request), output, cancel = job.cancel] {
                encode_job(sender, repaint, id, request, output, cancel);
            });
        if (!started) {
            // No copy will come: the job ends here and the next one gets its turn.
            queue.reserved_outputs.erase(output);
            job.reserved_output.reset();
            job.cancel.reset();
            job.note.reset();
            job.copy_started.reset();
            writer.set(job, JobState::Failed);
            job.error = fmt::format("Tamsel couldn’t start making the copy: {}.", started.error());
        }
    }
}

// [SECTION] Destinations

void save_settings(Queue& queue, const Prefs& prefs) {
    const Result<void> saved = save_prefs(prefs);
    if (saved || queue.settings_failure_told) return;
    queue.settings_failure_told = true;
    queue.toast_requests.push_back({"settings-save", "Settings couldn’t be saved", saved.error(), true});
    // Asked for from the window's own drawing too: the next frame shows it.
    if (queue.repaint) queue.repaint();
}

void set_destination(Queue& queue, Prefs& prefs, const HevcEncoderState& hevc, Destination destination) {
    if (destination.kind == Destination::Kind::Smaller && destination.codec == Codec::Hevc &&
        hevc.load() == HevcEncoder::Missing) {
        destination = Destination::smaller(Codec::H264);
    }
    give_destination(queue, destination);
    prefs.destination = destination_key(destination);
    switch (destination.kind) {
        case Destination::Kind::Discord: prefs.discord_tier = std::string(tier_key(destination.tier)); break;
        case Destination::Kind::Custom: prefs.custom_megabytes = destination.megabytes; break;
        case Destination::Kind::Smaller: prefs.smaller_codec = std::string(codec_key(destination.codec)); break;
        case Destination::Kind::Email:
        case Destination::Kind::WhatsApp: break;
    }
    save_settings(queue, prefs);
}

// [SECTION] Worker messages

HandledMessages handle_worker_messages(Queue& queue) {
    HandledMessages handled;
    const JobStateWriter writer;
    while (std::optional<WorkerMessage> message = queue.receiver.try_recv()) {
        const std::uint64_t id = std::visit([](const auto& m) { return m.job; }, *message);
        const auto job = std::find_if(queue.jobs.begin(), queue.jobs.end(), [id](const Job& j) { return j.id == id; });
        if (std::holds_alternative<Finished>(*message)) handled.any_finished = true;
        if (job == queue.jobs.end()) continue;
        if (!std::holds_alternative<Progress>(*message) && !std::holds_alternative<Measuring>(*message)) {
            handled.shown_change = true;
        }
        std::visit(
            [&](auto& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, Probed>) {
                    job->measured.reset();
                    if (auto* info = std::get_if<VideoInfo>(&m.result)) {
                        job->info = std::move(*info);
                        writer.set(*job, JobState::Ready);
                    } else {
                        job->error = std::get<std::string>(m.result);
                        writer.set(*job, JobState::Failed);
                    }
                } else if constexpr (std::is_same_v<T, Poster>) {
                    job->poster = m.picture ? std::make_shared<const FrameImage>(std::move(*m.picture)) : nullptr;
                } else if constexpr (std::is_same_v<T, Measuring>) {
                    if (job->state() == JobState::Reading) job->measured = m.fraction;
                } else if constexpr (std::is_same_v<T, Progress>) {
                    if (m.copy_number != job->copy_number) {
                        job->copy_number = m.copy_number;
                        job->copy_started = std::chrono::steady_clock::now();
                    }
                    job->progress = m.fraction;
                } else if constexpr (std::is_same_v<T, Finished>) {
                    const std::optional<fs::path> reserved = std::exchange(job->reserved_output, std::nullopt);
                    job->cancel.reset();
                    if (auto* outcome = std::get_if<ConvertOutcome>(&m.result)) {
                        job->outcome = std::move(*outcome);
                        writer.set(*job, JobState::Done);
                        job->progress = 1.0;
                        handled.done.push_back(job->id);
                        // Without a thread the card keeps the source's picture.
                        job->copy_poster_coming =
                            queue.copy_posters &&
                            start_counted_thread("copy-poster", [sender = queue.sender, repaint = queue.repaint,
                                                                 id = job->id, copy = job->outcome->path,
                                                                 stop = queue.stop] {
                                make_copy_poster(sender, repaint, id, copy, stop);
                            }).ok();
                    } else if (const Failure& failure = std::get<Failure>(m.result); failure.cancelled) {
                        writer.set(*job, JobState::Cancelled);
                    } else {
                        job->error = failure.message;
                        job->readable_until = failure.video_stops_at;
                        writer.set(*job, JobState::Failed);
                        handled.failed.push_back(job->id);
                    }
                    if (reserved) queue.reserved_outputs.erase(*reserved);
                } else if constexpr (std::is_same_v<T, CopyPoster>) {
                    job->copy_poster_coming = false;
                    job->copy_poster = m.picture ? std::make_shared<const FrameImage>(std::move(*m.picture)) : nullptr;
                }
            },
            *message);
    }
    return handled;
}

void pump_queue(Queue& queue, const HandledMessages& handled) {
    const bool waiting = std::any_of(queue.jobs.begin(), queue.jobs.end(),
                                     [](const Job& job) { return job.state() == JobState::Waiting; });
    if (handled.any_finished || waiting) start_next_jobs(queue);
}

void stop_workers(Queue& queue) {
    queue.stop->store(true);
    queue.probes->stop();
}

}  // namespace tamsel
