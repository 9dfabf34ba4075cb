#pragma once
// Counting this process's threads by the name they gave themselves.

#include <filesystem>
#include <fstream>
#include <string>

#include "waits.h"

namespace tamsel::testing {

// The threads a thread starts take its name with them (the video decoder's
// workers do), so a thread's name may be counted more than once.
inline int threads_named(const std::string& name) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// Waits for the count to be `count` (or, with `at_least`, `count` or more).
// A thread that has ended may still be leaving the system's list for a
// moment.
inline bool threads_become(const std::string& name, int count, bool at_least = false) {
    return wait_until([&] { return at_least ? threads_named(name) >= count : threads_named(name) == count; });
}

}  // namespace tamsel::testing
