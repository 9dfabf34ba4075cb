#pragma once
// What a wait or a loop reads the time on: the steady clock in the program, a
// clock of a test's own in tests, so that a busy machine never runs out a
// wait and a test moves the time itself.

#include <chrono>
#include <functional>

namespace tamsel {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace tamsel
