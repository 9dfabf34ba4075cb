#pragma once
// What the user does to the jobs of the list: remove, cancel, try again, make
// again, keep a part, allow lower quality, a job's own destination, Make It
// Fit. The card's buttons, the bottom bar, the keyboard, the automation's
// commands and the window's close all call these; with the queue's own machinery (queue.h) they are the
// only code that changes a job's state. Each runs on the UI thread; a job id
// that names no job does nothing.

#include <cstdint>
#include <optional>
#include <vector>

#include "jobs/queue.h"
#include "planner.h"

namespace tamsel {

// The plan Make It Fit and "Try again" would follow: that of a Ready, Failed
// or Cancelled job with its facts; none for any other.
std::optional<PlanResult> plan_to_start(const Job& job);

// A job whose plan to start can be made: what Make It Fit and "Try again"
// start.
bool is_startable(const Job& job);

// How many jobs start_all_jobs would start.
std::size_t count_startable_jobs(const std::vector<Job>& jobs);

// Make It Fit: every startable job waits for a slot; then the pump runs.
void start_all_jobs(Queue& queue);

// "Try again": the job waits for a slot when it is startable; the pump runs
// whether or not it was.
void try_again(Queue& queue, std::uint64_t id);

// The job leaves the list unless it is Encoding (a job that can leave holds
// no reserved output and no running copy).
void remove_job(Queue& queue, std::uint64_t id);

// Every Done job leaves the list; the others keep their order.
void clear_finished(Queue& queue);

// An Encoding job's copy is told to stop (it ends as Cancelled when its
// worker answers); a Waiting job goes back to Ready; others are left alone.
void cancel_job(Queue& queue, std::uint64_t id);

// The same for every job.
void cancel_all_jobs(Queue& queue);

// A Done, Failed or Cancelled job goes back to Ready without its copy (to
// Failed when it has no facts); its error and trim stay.
void make_again(Queue& queue, std::uint64_t id);

// The part of the video to keep (none: all of it), unless the job is busy.
// Lower quality allowed for the part before goes where the new part fits
// without it.
void set_trim(Queue& queue, std::uint64_t id, std::optional<TrimRange> trim);

// The job may be copied at the low-quality density, unless it is busy.
void allow_lower_quality(Queue& queue, std::uint64_t id);

// The job's own destination, its low-quality choice cleared, unless it is
// busy; a Done or Cancelled job goes back to Ready without its copy (to
// Failed when it has no facts).
void set_job_destination(Queue& queue, std::uint64_t id, const Destination& destination);

// The destination every job that has not started takes (Reading, Ready and
// Cancelled jobs), their low-quality choice cleared; new jobs take it too.
void give_destination(Queue& queue, const Destination& destination);

}  // namespace tamsel
