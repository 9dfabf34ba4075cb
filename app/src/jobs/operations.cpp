#include "jobs/operations.h"

#include <algorithm>

namespace tamsel {

namespace {

Job* find_job(Queue& queue, std::uint64_t id) {
    const auto job = std::find_if(queue.jobs.begin(), queue.jobs.end(), [id](const Job& j) { return j.id == id; });
    return job == queue.jobs.end() ? nullptr : &*job;
}

void tell(const Queue& queue, JobOperation operation, std::uint64_t id) {
    if (queue.operated) queue.operated(operation, id);
}

// A startable job waits for a slot, its last failure and progress gone.
void wait_for_slot(const Queue& queue, Job& job) {
    tell(queue, JobOperation::WaitForSlot, job.id);
    job.state = JobState::Waiting;
    job.error.reset();
    job.readable_until.reset();
    job.progress = 0;
}

void cancel(const Queue& queue, Job& job) {
    tell(queue, JobOperation::Cancel, job.id);
    if (job.state == JobState::Encoding && job.cancel) {
        job.cancel->store(true);
    } else if (job.state == JobState::Waiting) {
        job.state = JobState::Ready;
    }
}

}  // namespace

std::optional<PlanResult> plan_to_start(const Job& job) {
    const bool state_fits =
        job.state == JobState::Ready || job.state == JobState::Failed || job.state == JobState::Cancelled;
    return state_fits ? plan_of(job) : std::nullopt;
}

bool is_startable(const Job& job) {
    const std::optional<PlanResult> plan = plan_to_start(job);
    return plan && plan->is_ready();
}

std::size_t count_startable_jobs(const std::vector<Job>& jobs) {
    return static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), is_startable));
}

void start_all_jobs(Queue& queue) {
    for (Job& job : queue.jobs) {
        if (is_startable(job)) wait_for_slot(queue, job);
    }
    start_next_jobs(queue);
}

void try_again(Queue& queue, std::uint64_t id) {
    if (Job* job = find_job(queue, id); job != nullptr && is_startable(*job)) wait_for_slot(queue, *job);
    start_next_jobs(queue);
}

void remove_job(Queue& queue, std::uint64_t id) {
    if (find_job(queue, id) == nullptr) return;
    tell(queue, JobOperation::Remove, id);
    std::erase_if(queue.jobs, [id](const Job& job) { return job.id == id && job.state != JobState::Encoding; });
}

void clear_finished(Queue& queue) {
    std::erase_if(queue.jobs, [&queue](const Job& job) {
        if (job.state != JobState::Done) return false;
        tell(queue, JobOperation::Remove, job.id);
        return true;
    });
}

void cancel_job(Queue& queue, std::uint64_t id) {
    if (Job* job = find_job(queue, id)) cancel(queue, *job);
}

void cancel_all_jobs(Queue& queue) {
    for (Job& job : queue.jobs) cancel(queue, job);
}

void make_again(Queue& queue, std::uint64_t id) {
    Job* job = find_job(queue, id);
    if (job == nullptr) return;
    tell(queue, JobOperation::MakeAgain, id);
    if (job->state != JobState::Done && job->state != JobState::Failed && job->state != JobState::Cancelled) return;
    job->state = job->info ? JobState::Ready : JobState::Failed;
    job->outcome.reset();
    job->copy_poster.reset();
    job->note.reset();
}

void set_trim(Queue& queue, std::uint64_t id, std::optional<TrimRange> trim) {
    Job* job = find_job(queue, id);
    if (job == nullptr) return;
    tell(queue, JobOperation::SetTrim, id);
    if (is_busy(job->state)) return;
    job->trim = trim;
    // Lower quality was allowed for the part the card showed; where the new
    // part fits without it, it goes, so that the card asks again should a
    // later part need it.
    if (job->allow_low_quality && job->info &&
        !plan_copy(*job->info, job->destination, job->trim, false, 1.0).is_too_long()) {
        job->allow_low_quality = false;
    }
}

void allow_lower_quality(Queue& queue, std::uint64_t id) {
    Job* job = find_job(queue, id);
    if (job == nullptr) return;
    tell(queue, JobOperation::AllowLowerQuality, id);
    if (!is_busy(job->state)) job->allow_low_quality = true;
}

void give_destination(Queue& queue, const Destination& destination) {
    queue.destination = destination;
    for (Job& job : queue.jobs) {
        if (job.state == JobState::Reading || job.state == JobState::Ready || job.state == JobState::Cancelled) {
            job.destination = destination;
            job.allow_low_quality = false;
        }
    }
}

}  // namespace tamsel
