#pragma once
// The tests' way to put a job in a state: a fixture sets up a list as the
// queue's machinery would have left it, without running a copy.

#include <utility>
#include <vector>

#include "jobs/queue.h"

namespace tamsel::testing {

struct JobStates {
    static void set(Job& job, JobState state) { JobStateWriter().set(job, state); }
};

inline void set_state(Job& job, JobState state) { JobStates::set(job, state); }

// The job in place of another: copied into the same place of its list.
inline void replace_job(Job& job, Job with) {
    job.~Job();
    new (&job) Job(std::move(with));
}

}  // namespace tamsel::testing
