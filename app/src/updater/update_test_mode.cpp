// "--update-test": the whole update path from a console. The first half
// checks, downloads, stages, swaps and starts the new version with "--after";
// the second half, run by that new version, reports the clean-up.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "release_identity.h"
#include "texts.h"
#include "updater/files.h"
#include "update/requests.h"
#include "updater/updater.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kTimeLimit = std::chrono::seconds(300);
constexpr int kAfterTries = 40;

// Prints the status each time it changes, from the thread that changed it,
// so that the line stands in order among that thread's log lines. Every
// change of status is followed by the updater's repaint, which calls this.
struct StatusPrinter {
    std::shared_ptr<UpdateShared> shared;  // set before any check starts
    std::mutex mutex;
    std::string last_line;

    void print_status() {
        if (!shared) return;
        UpdateStatus status;
        {
            const std::lock_guard lock(shared->mutex);
            status = shared->status;
        }
        const std::string line = status.kind == UpdateStatus::Kind::Downloading
                                     ? fmt::format("status: downloading {}", status.version)
                                     : fmt::format("status: {}", debug_text(status));
        const std::lock_guard lock(mutex);
        if (line != last_line) {
            print_console_line(line);
            last_line = line;
        }
    }
};

int first_half() {
    const auto printer = std::make_shared<StatusPrinter>();
    Updater updater = start_updater([printer] { printer->print_status(); });
    printer->shared = updater.shared;
    if (!updater.self_update) {
        print_console_line(fmt::format("Failed: {}", package_updates_note));
        return 1;
    }
    const ReleaseIdentity& identity = release_identity();
    update_log(fmt::format("update test: this is {} ({}), user agent {}", identity.version, identity.build,
                           user_agent()));
    std::optional<std::uint64_t> last_check;
    check_for_updates_now(updater, last_check);
    const auto limit = std::chrono::steady_clock::now() + kTimeLimit;
    while (true) {
        UpdateStatus status;
        bool busy = false;
        {
            const std::lock_guard lock(updater.shared->mutex);
            status = updater.shared->status;
            busy = updater.shared->busy;
        }
        if (!busy) {
            switch (status.kind) {
                case UpdateStatus::Kind::UpToDate:
                    print_console_line("Tamsel is up to date");
                    return 10;
                case UpdateStatus::Kind::Ready: {
                    std::optional<StagedUpdate> staged;
                    {
                        const std::lock_guard lock(updater.shared->mutex);
                        staged = updater.shared->staged;
                    }
                    if (!staged) return 1;
                    const std::vector<std::string> arguments = {"--update-test", "--after",
                                                                fmt::format("--updated={}", ::getpid())};
                    Result<std::uint32_t> started = install_staged_update(*staged, arguments);
                    if (!started) {
                        print_console_line(fmt::format("Failed: {}", started.error()));
                        return 1;
                    }
                    print_console_line(
                        fmt::format("Swapped in {} and started it (process {})", status.version, *started));
                    return 0;
                }
                case UpdateStatus::Kind::Failed:
                    print_console_line(fmt::format("Failed: {}", status.message));
                    return 1;
                case UpdateStatus::Kind::Idle:
                case UpdateStatus::Kind::Checking:
                case UpdateStatus::Kind::Downloading:
                    break;
            }
        }
        if (std::chrono::steady_clock::now() > limit) {
            print_console_line("Failed: timed out");
            return 1;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

int second_half(std::span<const std::string> arguments) {
    const Result<fs::path> program = own_program_path();
    if (program) finish_previous_update(arguments, *program);
    // This half has no window: that it runs is its start.
    mark_update_started(AfterMark::WaitHere);
    // Without its own program file nothing can be said about the old copy.
    const bool gone = program && remove_file_retrying(old_copy_path(*program), kAfterTries);
    const ReleaseIdentity& identity = release_identity();
    update_log(fmt::format("after update: running {} ({}), old copy {}", identity.version, identity.build,
                           gone ? "removed" : "still there"));
    return gone ? 0 : 1;
}

}  // namespace

int run_update_test(std::span<const std::string> arguments) {
    set_echo_update_log();
    if (std::find(arguments.begin(), arguments.end(), "--after") != arguments.end()) return second_half(arguments);
    return first_half();
}

}  // namespace tamsel
