#include "automation/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "descriptors.h"
#include "texts.h"

namespace tamsel {

namespace {

std::atomic<bool> active{false};

struct LogFile {
    std::mutex lock;
    int descriptor = -1;
};

LogFile& log_file() {
    static LogFile file;
    return file;
}

}  // namespace

bool automation_active() { return active.load(); }
void set_automation_active() { active.store(true); }

void open_automation_log(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    LogFile& file = log_file();
    std::lock_guard hold(file.lock);
    if (file.descriptor >= 0) ::close(file.descriptor);
    file.descriptor = descriptor;
}

void automation_log(std::string_view message) {
    // A file name may hold a line break: each entry stays one line.
    const std::string line = "automation: " + escape_control_characters(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    LogFile& file = log_file();
    std::lock_guard hold(file.lock);
    if (file.descriptor >= 0) (void)write_all(file.descriptor, line);  // a line the log can't take is dropped
}

}  // namespace tamsel
