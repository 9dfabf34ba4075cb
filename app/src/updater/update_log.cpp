// "updates.log": one line per update step, from any thread, without a lock.
// Each line is one append-mode write of a file opened and closed for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "folders.h"
#include "texts.h"
#include "updater/updater.h"

namespace tamsel {

namespace {

std::atomic<bool> echo_update_log{false};

}  // namespace

void set_echo_update_log() { echo_update_log.store(true); }

std::string update_log_line(std::uint64_t unix_seconds, std::uint32_t process, std::string_view message) {
    const auto seconds = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z [{}] {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, process,
                       escape_control_characters(message));
}

void print_console_line(std::string_view text) {
    const std::string line = escape_control_characters(text) + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void update_log(std::string_view message) {
    if (echo_update_log.load()) print_console_line(message);
    const std::filesystem::path folder = logs_dir();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path file = folder / "updates.log";
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) > update_log_limit) {
        ::unlink(file.c_str());
    }
    const int descriptor =
        ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (descriptor < 0) return;
    const std::string line =
        update_log_line(unix_now(), static_cast<std::uint32_t>(::getpid()), message);
    // One write, so that lines of several processes never interleave.
    [[maybe_unused]] const ssize_t written = ::write(descriptor, line.data(), line.size());
    ::close(descriptor);
}

}  // namespace tamsel
