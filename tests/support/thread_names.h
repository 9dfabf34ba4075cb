#pragma once
// Counting this process's threads by the name they gave themselves.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// Waits up to `seconds` for the count to be `count` (or, with `at_least`,
// `count` or more).
inline bool threads_become(const std::string& name, int count, double seconds = 10, bool at_least = false) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (at_least ? threads_named(name) < count : threads_named(name) != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tamsel::testing
