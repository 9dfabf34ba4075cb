#pragma once
// Clock and processor time of a piece of work, as the benches of speed read
// them, and the median of repeated runs.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tamsel::bench {

// Processor time of the whole process (every thread), in seconds.
inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

struct Timing {
    double wall = 0;
    double cpu = 0;
};

template <typename Work>
Timing timed(Work&& work) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point began = Clock::now();
    const double cpu = cpu_seconds();
    work();
    return Timing{std::chrono::duration<double>(Clock::now() - began).count(), cpu_seconds() - cpu};
}

// Each figure's own median over the runs.
inline Timing median(std::vector<Timing> runs) {
    const auto middle = [&](auto key) {
        std::sort(runs.begin(), runs.end(), [&](const Timing& a, const Timing& b) { return key(a) < key(b); });
        return key(runs[runs.size() / 2]);
    };
    return Timing{middle([](const Timing& t) { return t.wall; }), middle([](const Timing& t) { return t.cpu; })};
}

}  // namespace tamsel::bench
