/*
 * Applies the user's operations to a Queue's jobs by id: start, try again, cancel, remove, make
 * again, change destination or trim, and allow lower quality. Most operations look the job up,
 * report the operation through queue.operated, and only then check whether its state allows the
 * change. The listener therefore hears some requests that change nothing. State changes go through
 * a JobStateWriter. Starting moves jobs to Waiting and then calls start_next_jobs to hand out
 * slots. Cancelling an Encoding job only raises its cancel flag, so the state change is left to
 * the side doing the encoding.
 */
#include "jobs/operations.h"

#include <algorithm>

namespace tamsel {

namespace {

// A linear search by id; nullptr for an unknown id, so operations on a removed job do nothing. The
// pointer is valid only until queue.jobs is changed.
Job* find_job(Queue& queue, std::uint64_t id) {
    const auto job = std::find_if(queue.jobs.begin(), queue.jobs.end(), [id](const Job& j) { return j.id == id; });
    return job == queue.jobs.end() ? nullptr : &*job;
}

// operated is optional; with none set, operations go unreported.
void tell(const Queue& queue, JobOperation operation, std::uint64_t id) {
    if (queue.operated) queue.operated(operation, id);
}

// A startable job waits for a slot, its last failure and progress gone.
void wait_for_slot(const JobStateWriter& writer, const Queue& queue, Job& job) {
    tell(queue, JobOperation::WaitForSlot, job.id);
    writer.set(job, JobState::Waiting);
    job.error.reset();
    job.readable_until.reset();
    job.progress = 0;
}

// Encoding with a cancel flag: only the flag is set and the state stays Encoding. Waiting: back to
// Ready without a slot. Any other state, or Encoding without a flag, is only reported.
void cancel(const JobStateWriter& writer, const Queue& queue, Job& job) {
    tell(queue, JobOperation::Cancel, job.id);
    if (job.state() == JobState::Encoding && job.cancel) {
        job.cancel->store(true);
    } else if (job.state() == JobState::Waiting) {
        writer.set(job, JobState::Ready);
    }
}

// A finished, failed or cancelled job forgets its copy: Ready again, or
// Failed when it has no facts to plan with. Its error and trim stay.
void forget_copy(const JobStateWriter& writer, Job& job) {
    writer.set(job, job.info ? JobState::Ready : JobState::Failed);
    job.outcome.reset();
    job.copy_poster.reset();
    job.note.reset();
}

}  // namespace

// Only Ready, Failed and Cancelled jobs can start; Done needs make_again first, and Reading,
// Waiting and Encoding are refused.
std::optional<PlanResult> plan_to_start(const Job& job) {
    const JobState state = job.state();
    const bool state_fits = state == JobState::Ready || state == JobState::Failed || state == JobState::Cancelled;
    return state_fits ? plan_of(job) : std::nullopt;
}

// A plan that is too long, or says no copy is needed, doesn't count as startable.
bool is_startable(const Job& job) {
    const std::optional<PlanResult> plan = plan_to_start(job);
    return plan && plan->is_ready();
}

std::size_t count_startable_jobs(const std::vector<Job>& jobs) {
    return static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), is_startable));
}

// Every startable job is moved to Waiting first, so start_next_jobs then sees them all in one
// pass.
void start_all_jobs(Queue& queue) {
    const JobStateWriter writer;
    for (Job& job : queue.jobs) {
        if (is_startable(job)) wait_for_slot(writer, queue, job);
    }
    start_next_jobs(queue);
}

void try_again(Queue& queue, std::uint64_t id) {
    // start_next_jobs runs even when the id is unknown or the job can't start, so jobs already
    // waiting still get slots.
    if (Job* job = find_job(queue, id); job != nullptr && is_startable(*job)) wait_for_slot(JobStateWriter(), queue, *job);
    start_next_jobs(queue);
}

void remove_job(Queue& queue, std::uint64_t id) {
    const Job* job = find_job(queue, id);
    if (job == nullptr) return;
    tell(queue, JobOperation::Remove, id);
    // An Encoding job is reported but stays in the list.
    if (job->state() == JobState::Encoding) return;
    keep_jobs(queue.jobs, [id](const Job& listed) { return listed.id != id; });
}

void clear_finished(Queue& queue) {
    // The early return skips keep_jobs when no job is Done; each Done job removed is reported by
    // its id.
    if (std::none_of(queue.jobs.begin(), queue.jobs.end(),
                     [](const Job& job) { return job.state() == JobState::Done; })) {
        return;
    }
    keep_jobs(queue.jobs, [&queue](const Job& job) {
        if (job.state() != JobState::Done) return true;
        tell(queue, JobOperation::Remove, job.id);
        return false;
    });
}

void cancel_job(Queue& queue, std::uint64_t id) {
    if (Job* job = find_job(queue, id)) cancel(JobStateWriter(), queue, *job);
}

void cancel_all_jobs(Queue& queue) {
    const JobStateWriter writer;
    for (Job& job : queue.jobs) cancel(writer, queue, job);
}

void make_again(Queue& queue, std::uint64_t id) {
    Job* job = find_job(queue, id);
    if (job == nullptr) return;
    tell(queue, JobOperation::MakeAgain, id);
    const JobState state = job->state();
    // Only Done, Failed and Cancelled jobs forget their copy; the operation is reported before
    // this check.
    if (state != JobState::Done && state != JobState::Failed && state != JobState::Cancelled) return;
    forget_copy(JobStateWriter(), *job);
}

void set_job_destination(Queue& queue, std::uint64_t id, const Destination& destination) {
    Job* job = find_job(queue, id);
    if (job == nullptr) return;
    tell(queue, JobOperation::SetDestination, id);
    if (is_busy(job->state())) return;
    job->destination = destination;
    // Permission for lower quality was given for the old destination's plan, so it is withdrawn.
    job->allow_low_quality = false;
    // A copy made for the old destination is not one for the new; a failure
    // stays until the user tries again.
    if (job->state() == JobState::Done || job->state() == JobState::Cancelled) forget_copy(JobStateWriter(), *job);
}

void set_trim(Queue& queue, std::uint64_t id, std::optional<TrimRange> trim) {
    Job* job = find_job(queue, id);
    if (job == nullptr) return;
    tell(queue, JobOperation::SetTrim, id);
    if (is_busy(job->state())) return;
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
    // Ignored while the job is busy, though it is still reported.
    if (!is_busy(job->state())) job->allow_low_quality = true;
}

// Sets the queue's default. Only Reading, Ready and Cancelled jobs take it; Waiting, Encoding,
// Done and Failed jobs keep theirs. Nothing is reported through operated.
void give_destination(Queue& queue, const Destination& destination) {
    queue.destination = destination;
    for (Job& job : queue.jobs) {
        const JobState state = job.state();
        if (state == JobState::Reading || state == JobState::Ready || state == JobState::Cancelled) {
            job.destination = destination;
            job.allow_low_quality = false;
        }
    }
}

}  // namespace tamsel
