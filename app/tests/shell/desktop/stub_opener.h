#pragma once
// A stand-in for xdg-open, first on PATH while the object lives: it records
// the arguments of its last call, NUL-separated.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "waits.h"

namespace tamsel::testing {

class StubOpener {
public:
    StubOpener() : path_("PATH", (folder_.path().native() + ":" + old_path())) {
        const fs::path script = folder_ / "xdg-open";
        const std::string record = (folder_ / "record").native();
        write_file(script, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record + ".tmp' && mv '" + record + ".tmp' '" +
                               record + "'\n");
        ::chmod(script.c_str(), 0755);
    }

    // The arguments of the call, once it has come (none when it hadn't
    // before the hang guard).
    std::optional<std::vector<std::string>> wait_for_call() const {
        if (!wait_until([&] { return fs::exists(folder_ / "record"); })) return std::nullopt;
        const std::string bytes = read_file(folder_ / "record");
        std::vector<std::string> arguments;
        for (size_t start = 0; start < bytes.size();) {
            const size_t end = bytes.find('\0', start);
            arguments.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        return arguments;
    }

    bool called() const { return fs::exists(folder_ / "record"); }

    // True once this process has no child left, zombies included: every
    // child that was started has also been reaped.
    static bool children_reaped() {
        return wait_until([] { return !has_children(); });
    }

private:
    static bool has_children() {
        const std::string parent = std::to_string(::getpid());
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().native();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_file(entry.path() / "stat");
            // "pid (name) state ppid …": the name may hold anything but ends at the last ')'.
            const size_t end = stat.rfind(')');
            if (end == std::string::npos || end + 4 >= stat.size()) continue;
            const size_t ppid = end + 4;
            if (stat.compare(ppid, parent.size() + 1, parent + " ") == 0) return true;
        }
        return false;
    }
    static std::string old_path() {
        const char* value = std::getenv("PATH");
        return value != nullptr ? value : "/usr/bin:/bin";
    }
    TempDir folder_;
    ScopedEnv path_;
};

}  // namespace tamsel::testing
