#pragma once
// Starting a background thread whose start may fail: the system may refuse a
// thread (no memory, a process or thread limit reached), which std::thread
// reports by throwing. Here that is a failure value the caller handles, so a
// refused start never ends the program.
#include <functional>
#include <string_view>

#include "result.h"

namespace tamsel {

// Starts `work` on a new detached thread named `name` (at most 15
// characters are kept). The failure is the system's reason in lower case,
// such as "resource temporarily unavailable".
Result<void> start_detached_thread(std::string_view name, std::function<void()> work);

// Tests only: while set, every start whose name the function accepts is
// refused as the system would refuse it. Empty: no start is refused.
void set_thread_start_refusal(std::function<bool(std::string_view name)> refuse);

}  // namespace tamsel
