#pragma once
// How a test waits: for a condition, never for an amount of time. Its one
// bound, kHangGuard, only keeps a fault from holding the run for good: it
// lies far beyond the slowest run on a busy machine (a script that takes 5 s
// on a quiet machine took 90 s at a load of 130 on eight cores), so a test
// that reaches it has found a fault, not a slow machine.

#include <chrono>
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

}  // namespace tamsel::testing
