#pragma once
// How a test waits: for a condition, never for an amount of time. Its one
// bound, kHangGuard, only keeps a fault from holding the run for good: it
// lies far beyond the slowest run on a busy machine (a script that takes 5 s
// on a quiet machine took 90 s at a load of 130 on eight cores), so a test
// that reaches it has found a fault, not a slow machine.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace tamsel::testing {

inline constexpr std::chrono::minutes kHangGuard{10};

// The guard in whole seconds, for the `timeout` command that a test runs a
// program under.
inline std::string hang_guard_seconds() { return fmt::format("{}", std::chrono::seconds(kHangGuard).count()); }

// Asks `condition` until it holds; false when it still doesn't after the guard.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::steady_clock::duration guard = kHangGuard) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A clock for a product's own timeout under test: it stands still for the
// hang guard from its first reading, then runs. A wait of the product's few
// seconds on it ends only with what it waits for, however busy the machine;
// a fault still ends it once the guard is past.
inline std::function<std::chrono::steady_clock::time_point()> held_clock() {
    auto first = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [first] {
        const auto real = std::chrono::steady_clock::now();
        if (!*first) *first = real;
        return **first + std::max<std::chrono::steady_clock::duration>(real - **first - kHangGuard,
                                                                       std::chrono::steady_clock::duration::zero());
    };
}

}  // namespace tamsel::testing
