#pragma once
// The process's resident memory, as the benches of memory read it.

#include <fstream>
#include <string>

namespace tamsel::bench {

// The resident set in MB, from /proc/self/status (0 where it can't be read).
inline double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}

}  // namespace tamsel::bench
