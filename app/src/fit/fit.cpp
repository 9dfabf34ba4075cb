/*
 * Turns the `tamsel fit` options into FitSettings, then makes the copies with no window on the
 * calling thread. The preferences give the defaults, and each option overrides them in the order
 * given. FitRun drives a Queue: it adds the files, waits until every probe has ended, plans each
 * video and then starts and follows the copies. It writes one line per file to standard output and
 * shows progress on standard error. A Waker is shared by the queue's repaint, the notifier and the
 * stop callback, so the run's thread sleeps until one of them has news or the progress is due. The
 * Stop flag is set on another thread and read by the run.
 */
#include "fit/fit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "descriptors.h"
#include "fit/fit_report.h"
#include "jobs/operations.h"
#include "jobs/queue.h"
#include "media/capabilities.h"
#include "numbers.h"
#include "shell/desktop/notifications.h"
#include "texts.h"
#include "thread_start.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// [SECTION] Reading the options

namespace {

struct SizeUnit {
    std::string_view suffix;  // lower case
    double megabytes;
};

// Decimal units in megabytes. No suffix ends another, so at most one of them can match.
constexpr std::array<SizeUnit, 3> kSizeUnits = {{{"kb", 0.001}, {"mb", 1}, {"gb", 1000}}};

// "8MB", "500 KB", "1.5gb": the megabytes it stands for, when within the
// sizes --to takes.
std::optional<double> read_bare_size(std::string_view text) {
    // Lower case lets "8MB" and "500 KB" match. Spaces before the unit are dropped next, so "500
    // KB" becomes "500" times 0.001, or 0.5 MB, and "1.5gb" becomes 1500 MB.
    const std::string lower = ascii_lower(text);
    for (const SizeUnit& unit : kSizeUnits) {
        if (!std::string_view(lower).ends_with(unit.suffix)) continue;
        std::string_view number = std::string_view(lower).substr(0, lower.size() - unit.suffix.size());
        while (number.ends_with(' ')) number.remove_suffix(1);
        const std::optional<double> value = read_decimal(number);
        // An infinite or NaN value from read_decimal is refused here, before the range check.
        if (!value || !std::isfinite(*value)) return std::nullopt;
        const double megabytes = *value * unit.megabytes;
        // The bounds are inclusive, and the negated form also refuses any NaN from the
        // multiplication.
        if (!(megabytes >= kFitSizeMin && megabytes <= kFitSizeMax)) return std::nullopt;
        return megabytes;
    }
    // Text with no known unit, such as a bare "8", is no size.
    return std::nullopt;
}

std::string help_hint() { return "tamsel fit --help lists the options."; }

Result<double> read_time(const cli::GivenOption& option) {
    const std::optional<double> seconds = parse_time(option.value);
    if (!seconds) {
        return fail(fmt::format("{} is no time for {}: give seconds, M:SS or H:MM:SS; {}", debug_quoted(option.value),
                                option.option->name, help_hint()));
    }
    return *seconds;
}

Result<unsigned> read_jobs(std::string_view value) {
    // At most three digits keep the sum below 1000, so the loop cannot overflow. The loop also
    // runs on text that is not digits, but that value is thrown away by the check. "007" is read
    // as 7, and "0" is refused.
    const bool digits = !value.empty() && value.size() <= 3 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    unsigned jobs = 0;
    for (const char c : value) jobs = jobs * 10 + static_cast<unsigned>(c - '0');
    if (!digits || jobs < 1 || jobs > kFitJobsMax) {
        return fail(fmt::format("--jobs takes a whole number from 1 to {}, not {}; {}", kFitJobsMax,
                                debug_quoted(value), help_hint()));
    }
    return jobs;
}

Result<fs::path> read_folder(std::string_view value) {
    if (value.empty()) return fail(fmt::format("--out needs a folder; {}", help_hint()));
    fs::path folder(value);
    std::error_code error;
    // When the current folder can't be read, the path stays relative and stat resolves it as it
    // is.
    if (folder.is_relative()) {
        const fs::path current = fs::current_path(error);
        if (!error) folder = current / folder;
    }
    struct stat info {};
    // stat follows symbolic links, so a link to a folder is accepted. The message quotes the text
    // as given, made valid UTF-8.
    if (::stat(folder.c_str(), &info) != 0) {
        return fail(fmt::format("the folder {} can’t be used: {}.", debug_quoted(to_valid_utf8(value)),
                                errno_text(errno)));
    }
    if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} isn’t a folder.", debug_quoted(to_valid_utf8(value))));
    // Normalising removes "." and ".." parts lexically, without touching the disk.
    return folder.lexically_normal();
}

}  // namespace

std::optional<Destination> read_fit_destination(std::string_view text) {
    if (const std::optional<Destination> destination = parse_destination(text)) {
        // A key as settings.json writes it; the reader's leniency ("email:x",
        // "smaller:h265" read as HEVC) would hide a typing error here.
        if (destination->kind == Destination::Kind::Custom || destination_key(*destination) == text) {
            return destination;
        }
        return std::nullopt;
    }
    // Reached only when parse_destination read nothing, so a key always wins over a bare size.
    if (const std::optional<double> megabytes = read_bare_size(text)) return Destination::custom(*megabytes);
    return std::nullopt;
}

Result<FitSettings> read_fit_settings(std::span<const cli::GivenOption> options, std::vector<fs::path> paths,
                                      const Prefs& prefs) {
    FitSettings settings;
    // The window's choices, as it reads them at its start.
    settings.destination = parse_destination(prefs.destination).value_or(Destination::discord(DiscordTier::Free));
    settings.out = prefs.output_folder;
    // Any concurrency preference other than 2 gives one job at a time.
    settings.jobs = prefs.concurrency == 2 ? 2 : 1;
    for (const cli::GivenOption& given : options) {
        switch (given.option->role) {
            case cli::OptionRole::To:
                if (const std::optional<Destination> destination = read_fit_destination(given.value)) {
                    settings.destination = *destination;
                } else {
                    return fail(fmt::format(
                        "{} is no destination: give discord, discord-basic, discord-nitro, email, whatsapp, "
                        "custom:MB (1 to 4000), smaller:h264, smaller:hevc, or a size from 100KB to 4000MB such as "
                        "8MB; {}",
                        debug_quoted(given.value), help_hint()));
                }
                break;
            case cli::OptionRole::Out: {
                Result<fs::path> folder = read_folder(given.value);
                if (!folder) return folder.failure();
                settings.out = *folder;
                break;
            }
            case cli::OptionRole::Start:
            case cli::OptionRole::End: {
                const Result<double> time = read_time(given);
                if (!time) return time.failure();
                (given.option->role == cli::OptionRole::Start ? settings.start : settings.end) = *time;
                break;
            }
            case cli::OptionRole::Jobs: {
                const Result<unsigned> jobs = read_jobs(given.value);
                if (!jobs) return jobs.failure();
                settings.jobs = *jobs;
                break;
            }
            case cli::OptionRole::KeepFirst: settings.keep_first = true; break;
            case cli::OptionRole::AllowLowerQuality: settings.allow_lower_quality = true; break;
            case cli::OptionRole::PlanOnly: settings.plan_only = true; break;
            case cli::OptionRole::Json: settings.json = true; break;
            case cli::OptionRole::Quiet: settings.quiet = true; break;
            case cli::OptionRole::Notify: settings.notify = true; break;
            // These roles belong to other modes and leave the settings unchanged.
            case cli::OptionRole::Help:
            case cli::OptionRole::EndOfOptions:
            case cli::OptionRole::Updated:
            case cli::OptionRole::Version:
            case cli::OptionRole::SelfTest:
            case cli::OptionRole::UpdateTest:
            case cli::OptionRole::Bench: break;
        }
    }
    // Equal times fail here, before the length check.
    if (settings.start && settings.end && !(*settings.start < *settings.end)) {
        return fail(fmt::format("--start ({}) must come before --end ({}); {}", time_text_tenths(*settings.start),
                                time_text_tenths(*settings.end), help_hint()));
    }
    if (settings.start && settings.end && !trim_valid(*settings.start, *settings.end)) {
        return fail(fmt::format("the part to keep, {} to {}, is shorter than half a second; {}",
                                time_text_tenths(*settings.start), time_text_tenths(*settings.end), help_hint()));
    }
    // Checked after the options, so a bad option is reported before a missing file.
    if (paths.empty()) return fail(fmt::format("no file given; {}", help_hint()));
    settings.paths = std::move(paths);
    return settings;
}

// [SECTION] The run

namespace {

// What the run's thread waits on: a worker's message (through the queue's
// repaint), a stop signal, or the time the progress is due.
class Waker {
public:
    // The flag is set under the lock, so a wake that comes before wait() is not lost. Several
    // wakes before one wait count as one.
    void wake() {
        {
            const std::lock_guard hold(lock_);
            woken_ = true;
        }
        changed_.notify_all();
    }
    void wait(std::optional<Clock::time_point> until) {
        std::unique_lock hold(lock_);
        if (until) {
            // A time already past returns at once when nothing woke it.
            changed_.wait_until(hold, *until, [this] { return woken_; });
        } else {
            changed_.wait(hold, [this] { return woken_; });
        }
        woken_ = false;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool woken_ = false;
};

struct Stop {
    // Atomic because the stop callback runs on the "signals" thread while the run reads the flag.
    std::atomic<bool> asked{false};
};

// What the desktop is told of the run (--notify): a notice as it begins, and
// in its place, as it ends, what became of each file, as the window's notice
// tells copies that end while it is in the background. It has no buttons:
// nothing would be there to hear the click once the run has ended.
class RunNotices {
public:
    RunNotices(bool wanted, const std::shared_ptr<Waker>& waker) {
        if (!wanted) return;
        // The notifier's callback wakes the run's thread, which is what lets finish() see notices
        // being handled.
        Result<Notifier> started = Notifier::start([waker] { waker->wake(); }, notification_route(),
                                                   "the desktop is not told how the copies ended");
        if (started) {
            notifier_.emplace(std::move(*started));
        } else {
            // Without a notifier the run goes on, and every other method does nothing.
            std::fprintf(stderr, "tamsel: the desktop can’t be told of the copies (%s).\n", started.error().c_str());
        }
    }

    void begin(const std::vector<Job>& jobs, const Destination& destination) {
        // With no jobs nothing is sent, so told_ stays 0 and finish() sends nothing either.
        if (!notifier_ || jobs.empty()) return;
        Notice notice;
        notice.batch = kBatch;
        notice.summary = jobs.size() == 1 ? fmt::format("Making a copy of “{}”…",
                                                        name_in_sentence(jobs.front().input.filename().native()))
                                          : fmt::format("Making copies of {}…", count_text(jobs.size(), "video"));
        notice.body = destination_label(destination);
        notice.raises = false;
        tell(std::move(notice));
    }

    void ended(const FitOutcome& outcome) {
        // Outcomes of a plan-only run stand for no copy, so the final notice leaves them out.
        if (!notifier_ || outcome.kind == FitState::Planned) return;
        CopyEnd end;
        end.made = outcome.kind == FitState::Done && outcome.copy;
        if (end.made) {
            end.name = name_in_sentence(outcome.copy->filename().native());
            end.copy = *outcome.copy;
            // The byte count is clamped to INT64_MAX, because size_text takes a signed value.
            end.size = size_text(static_cast<std::int64_t>(std::min<std::uint64_t>(outcome.bytes.value_or(0), INT64_MAX)));
        } else {
            end.name = name_in_sentence(outcome.file.filename().native());
        }
        end.detail = outcome.message;
        ends_.push_back(std::move(end));
    }

    // Tells how the run ended, and waits a while for the notice to be
    // handed to the desktop.
    void finish(const std::shared_ptr<Waker>& waker, bool stopped) {
        if (!notifier_ || told_ == 0) return;
        Notice notice;
        if (ends_.empty()) {
            notice.summary = "No copy was made";
            // The stop shows only when no copy was made at all.
            if (stopped) notice.body = "Cancelled";
            notice.category = "transfer.error";
        } else {
            notice = copy_notice(kBatch, ends_);
            // The copy notice's buttons are removed, since nothing would be left to answer them.
            notice.buttons.clear();
        }
        notice.batch = kBatch;
        notice.raises = false;
        tell(std::move(notice));
        // The thread tells no one when it is done with a notice: asked again
        // every 20 ms, for a few seconds at most.
        const auto give_up = Clock::now() + std::chrono::seconds(5);
        // The Waker serves as a 20 ms sleep that the notifier's callback can cut short. The wait
        // gives up after five seconds even when notices are still pending.
        while (notifier_->notices_handled() < told_ && Clock::now() < give_up) {
            waker->wait(Clock::now() + std::chrono::milliseconds(20));
        }
        notifier_.reset();
    }

private:
    // Both notices use one batch, so the ending notice can take the place of the opening one.
    static constexpr std::uint64_t kBatch = 1;
    // Every notice goes through here, so told_ counts what notices_handled must reach.
    void tell(Notice notice) {
        notifier_->notify(std::move(notice));
        ++told_;
    }
    std::optional<Notifier> notifier_;
    std::vector<CopyEnd> ends_;
    std::uint64_t told_ = 0;
};

// The run's state on its thread: the queue it drives, what it has said.
class FitRun {
public:
    // settings_ keeps a reference, so the settings must outlive the run; run_fit keeps both in one
    // scope. Notices are never wanted for a plan-only run.
    FitRun(const FitSettings& settings, std::shared_ptr<Waker> waker, std::shared_ptr<Stop> stop)
        : settings_(settings),
          waker_(std::move(waker)),
          stop_(std::move(stop)),
          queue_(new_queue([waker = waker_] { waker->wake(); })),
          display_(STDERR_FILENO, ProgressDisplay::mode_for(STDERR_FILENO, settings.quiet)),
          notices_(settings.notify && !settings.plan_only, waker_) {
        Queue& queue = *queue_;
        // The facts alone: no poster is shown.
        queue.probe = [](const WorkerSender& sender, const RepaintFn& repaint, std::uint64_t job, const fs::path& path,
                         const ReadBounds& bounds) { (void)probe_facts(sender, repaint, job, path, bounds); };
        queue.copy_posters = false;
        queue.destination = settings.destination;
        queue.output_folder = settings.out;
        // --jobs is at least 1 once read, but the preference path is also kept at least 1 here.
        queue.most_at_once = std::max(settings.jobs, 1u);
        queue.concurrency = queue.most_at_once;
        // The destination's byte limit goes into the sentences for failed files. It is empty when
        // the destination has no spec.
        limit_ = [&] {
            const std::optional<DestinationSpec> spec = destination_spec(settings.destination);
            return spec ? std::optional<std::uint64_t>(spec->max_bytes) : std::nullopt;
        }();
    }

    // The steps run in this order, and each later step is skipped once a stop was asked. The
    // cleanup that follows always runs.
    int run() {
        add();
        read_facts();
        if (!stopped()) plan_each();
        if (!stopped() && !settings_.plan_only) make_copies();
        display_.clear();
        // The probes that still wait are dropped; every thread that reads
        // video ends before the process does.
        stop_workers(*queue_);
        const auto give_up = Clock::now() + std::chrono::seconds(5);
        // The loop body is empty: it polls every 20 ms, for at most five seconds.
        while (!wait_for_counted_threads(std::chrono::milliseconds(20)) && Clock::now() < give_up) {
        }
        notices_.finish(waker_, stopped());
        // The signal ends the process as it does by default (130 for Ctrl+C).
        if (stopped()) return 128 + 2;
        return fit_exit_code(outcomes_);
    }

private:
    bool stopped() const { return stop_->asked.load(); }

    void tell(FitOutcome outcome) {
        // The progress line is cleared first, so an outcome line is not mixed into it on a shared
        // terminal.
        display_.clear();
        const std::string line = (settings_.json ? fit_json_line(outcome) : fit_text_line(outcome)) + "\n";
        // A failed write is reported once, and the outcome is still recorded, so the exit code
        // counts it.
        if (!write_all(STDOUT_FILENO, line) && !output_failed_) {
            output_failed_ = true;
            std::fprintf(stderr, "tamsel: the outcomes can’t be written to standard output.\n");
        }
        notices_.ended(outcome);
        outcomes_.push_back(std::move(outcome));
    }

    // Waits for the next message, stop or progress; then takes the messages in.
    HandledMessages step() {
        // The wait ends when a message or stop arrives, or when the display next wants to redraw.
        display_.show(queue_->jobs, Clock::now());
        waker_->wait(display_.next_due(Clock::now()));
        // The cancel runs once, on the first step after the stop, whether the run is reading or
        // copying.
        if (stopped() && !cancelled_) {
            cancelled_ = true;
            // As the window's close: copies under way stop, waiting ones
            // stay unstarted, reads of facts stop.
            cancel_all_jobs(*queue_);
            queue_->stop->store(true);
        }
        return handle_worker_messages(*queue_);
    }

    // A linear search by id. It gives nullptr for a job already removed.
    Job* job_of(std::uint64_t id) {
        const auto job = std::find_if(queue_->jobs.begin(), queue_->jobs.end(), [id](const Job& j) { return j.id == id; });
        return job == queue_->jobs.end() ? nullptr : &*job;
    }

    void add() {
        std::vector<fs::path> skipped;
        add_paths(*queue_, settings_.paths, &skipped);
        // The window's toast, as each file's sentence.
        queue_->toast_requests.clear();
        notices_.begin(queue_->jobs, settings_.destination);
        // Paths that add_paths skipped are told as failures at once, before any probe has ended.
        for (const fs::path& file : skipped) tell(failed_outcome(file, not_a_video_text(file), limit_));
    }

    void read_facts() {
        const auto reading = [this] {
            return std::any_of(queue_->jobs.begin(), queue_->jobs.end(),
                               [](const Job& job) { return job.state() == JobState::Reading; });
        };
        while (reading() && !stopped()) (void)step();
    }

    // The part to keep that --start and --end give this video; a sentence
    // when it has none.
    Result<std::optional<TrimRange>> part_of(const VideoInfo& info) const {
        // With neither option the whole video is kept. For a 60-second video, --end 90 is clamped
        // to 60, and --start 70 fails with the first sentence below.
        if (!settings_.start && !settings_.end) return std::optional<TrimRange>();
        const double start = settings_.start.value_or(0);
        const double end = std::min(settings_.end.value_or(info.duration), info.duration);
        if (start >= info.duration) {
            return fail(fmt::format("The video is {} long, so nothing of it starts at {}.", length_text(info.duration),
                                    time_text_tenths(start)));
        }
        if (!trim_valid(start, end)) {
            return fail(fmt::format("The part to keep, {} to {}, is shorter than half a second.",
                                    time_text_tenths(start), time_text_tenths(end)));
        }
        // A range covering the whole video counts as no trim.
        if (trim_whole(start, end, info.duration)) return std::optional<TrimRange>();
        return std::optional(TrimRange{start, end});
    }

    // Each video read: its part, its quality, its plan; a video that can't
    // be copied is told now and leaves the list.
    void plan_each() {
        // Removals wait until the loop ends, since removing during the indexed loop would shift
        // the jobs after it.
        std::vector<std::uint64_t> leaving;
        for (std::size_t i = 0; i < queue_->jobs.size(); ++i) {
            const std::uint64_t id = queue_->jobs[i].id;
            if (queue_->jobs[i].state() == JobState::Failed || !queue_->jobs[i].info) {
                const Job& job = queue_->jobs[i];
                tell(failed_outcome(job.input, job.error.value_or("Something went wrong."), limit_));
                leaving.push_back(id);
                continue;
            }
            const Result<std::optional<TrimRange>> part = part_of(*queue_->jobs[i].info);
            if (!part) {
                tell(failed_outcome(queue_->jobs[i].input, part.error(), limit_));
                leaving.push_back(id);
                continue;
            }
            if (*part) set_trim(*queue_, id, *part);
            if (settings_.allow_lower_quality) allow_lower_quality(*queue_, id);
            std::optional<PlanResult> plan = plan_to_start(*job_of(id));
            // With a 10-second trim start and fits_seconds of 42, the part becomes 10 to 52 and
            // the plan is made again. Below one second there is nothing worth keeping, so the
            // too-long plan is told as it is.
            if (plan && plan->is_too_long() && settings_.keep_first && plan->too_long.fits_seconds >= 1) {
                // As the card's "Keep the first" does.
                const Job& job = *job_of(id);
                const double from = job.trim ? job.trim->start : 0;
                set_trim(*queue_, id, TrimRange{from, from + plan->too_long.fits_seconds});
                plan = plan_to_start(*job_of(id));
            }
            // A job with no plan is neither told nor removed here.
            if (!plan) continue;
            // After this loop only ready plans stay in the queue, and a plan-only run leaves it
            // empty.
            if (!plan->is_ready() || settings_.plan_only) {
                tell(plan_outcome(*job_of(id), *plan));
                leaving.push_back(id);
            }
        }
        for (const std::uint64_t id : leaving) remove_job(*queue_, id);
    }

    void make_copies() {
        // Make It Fit.
        start_all_jobs(*queue_);
        const auto busy = [this] {
            return std::any_of(queue_->jobs.begin(), queue_->jobs.end(), [](const Job& job) { return is_busy(job.state()); });
        };
        while (busy()) {
            const HandledMessages handled = step();
            // Each finished or failed job is told as its message arrives. pump_queue then gets the
            // same messages, so it can start the jobs still waiting.
            for (const std::uint64_t id : handled.done) {
                if (const Job* job = job_of(id)) tell(done_outcome(*job));
            }
            for (const std::uint64_t id : handled.failed) {
                if (const Job* job = job_of(id)) {
                    tell(failed_outcome(job->input, job->error.value_or("Something went wrong."), limit_));
                }
            }
            pump_queue(*queue_, handled);
        }
    }

    const FitSettings& settings_;
    std::shared_ptr<Waker> waker_;
    std::shared_ptr<Stop> stop_;
    std::unique_ptr<Queue> queue_;
    ProgressDisplay display_;
    RunNotices notices_;
    std::optional<std::uint64_t> limit_;
    std::vector<FitOutcome> outcomes_;
    bool cancelled_ = false;
    bool output_failed_ = false;
};

}  // namespace

int run_fit(const FitSettings& asked, const OnStop& on_stop) {
    auto waker = std::make_shared<Waker>();
    auto stop = std::make_shared<Stop>();
    if (on_stop) {
        // The flag is stored before the wake, so the run's thread sees it as soon as it wakes.
        on_stop([waker, stop] {
            stop->asked.store(true);
            waker->wake();
        });
    }
    // A copy, so the HEVC fallback below changes nothing the caller holds.
    FitSettings settings = asked;
    // As the window's choice of destination: "Smaller" in HEVC becomes H.264
    // on a machine with no HEVC encoder.
    if (settings.destination == Destination::smaller(Codec::Hevc) && system_capabilities().hevc_encoders.empty()) {
        settings.destination = Destination::smaller(Codec::H264);
    }
    FitRun run(settings, waker, stop);
    return run.run();
}

}  // namespace tamsel
