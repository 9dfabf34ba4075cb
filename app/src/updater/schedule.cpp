// When checks run: the start-up delay, the hourly look with its day rule,
// manual checks, and the updater's part of each frame.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "numbers.h"
#include "thread_start.h"
#include "updater/files.h"
#include "updater/updater.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void update_check_thread(std::shared_ptr<UpdateShared> shared, RepaintFn repaint, bool manual) {
    // check_release turns its own failures into a status; whatever still
    // escapes must not end the program nor leave `busy` set.
    try {
        check_release(*shared, repaint, manual);
    } catch (...) {
    }
    {
        const std::lock_guard lock(shared->mutex);
        shared->busy = false;
    }
    if (repaint) repaint();
}

}  // namespace

std::uint64_t unix_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::chrono::nanoseconds update_delay(std::optional<std::string_view> value, Clock::time_point now) {
    const std::chrono::nanoseconds fallback = default_update_delay;
    if (!value) return fallback;
    const std::optional<double> read = read_decimal(trim_unicode_space(*value));
    // The words inf, infinity and nan read, but are never a delay.
    if (!read || !std::isfinite(*read)) return fallback;
    const double seconds = *read;
    // Minus zero is a delay of nothing; any other negative number is none.
    if (seconds < 0) return fallback;
    // Below 2^64 s, and small enough to add to the monotonic clock.
    const double room = std::chrono::duration<double>(Clock::time_point::max() - now).count();
    if (seconds >= 18446744073709551616.0 || seconds >= room) return fallback;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

bool installed_as_package(const fs::path& program) {
    const fs::path normal = program.lexically_normal();
    if (!normal.is_absolute()) return false;
    auto part = normal.begin();  // the root
    if (++part == normal.end() || *part != "usr") return false;
    // "/usr" itself, or "/usr/" (an empty last part), names no program.
    if (++part == normal.end() || part->empty()) return false;
    return *part != "local";
}

Updater start_updater(RepaintFn repaint) {
    const Result<fs::path> own = own_program_path();  // read once, before any swap
    return start_updater(std::move(repaint), own ? std::optional<fs::path>(*own) : std::nullopt);
}

void schedule_first_check(Updater& updater, Clock::time_point now) {
    if (updater.started) return;
    // A delay that fit the clock at the start may no longer fit it now.
    const Clock::duration room = Clock::time_point::max() - now;
    updater.first_check_at = updater.delay < room ? now + updater.delay : Clock::time_point::max();
    updater.next_tick_at = updater.first_check_at;
}

Updater start_updater(RepaintFn repaint, const std::optional<fs::path>& program) {
    const char* variable = std::getenv("TAMSEL_UPDATE_DELAY");
    std::optional<std::string_view> value;
    if (variable != nullptr && is_valid_utf8(variable)) value = std::string_view(variable);
    const Clock::time_point now = Clock::now();
    const std::chrono::nanoseconds delay = update_delay(value, now);

    Updater updater;
    updater.self_update = !(program && installed_as_package(*program));
    auto shared = std::make_shared<UpdateShared>();
    if (!updater.self_update) {
        // What an earlier run from another folder staged is neither offered
        // nor touched: that run may still install it.
        shared->status = idle_status();
    } else if (std::optional<StagedUpdate> staged = load_staged_update(staged_dir())) {
        shared->status = ready_status(staged->manifest);
        shared->staged = std::move(staged);
    } else {
        if (update_files::exists_here(staged_dir())) delete_staged_folder();
        shared->status = idle_status();
    }
    updater.first_check_at = now + delay;
    updater.next_tick_at = updater.first_check_at;
    updater.shared = std::move(shared);
    updater.repaint = std::move(repaint);
    updater.delay = delay;
    return updater;
}

UpdateStatus update_status(const Updater& updater) { return update_status(*updater.shared); }

void start_update_check(Updater& updater, bool manual) {
    if (!updater.self_update) return;
    {
        const std::lock_guard lock(updater.shared->mutex);
        if (updater.shared->busy) return;
        updater.shared->busy = true;
        if (manual || updater.shared->status.kind != UpdateStatus::Kind::Ready) {
            updater.shared->status = checking_status();
        }
    }
    if (updater.repaint) updater.repaint();
    Result<void> started = start_named_thread(
        "update-check", [shared = updater.shared, repaint = updater.repaint, manual] {
            update_check_thread(shared, repaint, manual);
        });
    if (started) return;
    // A check that can't start is a failed check, and the next one may run.
    const std::string message = fmt::format("The update check couldn’t be started ({}).", started.error());
    update_log(fmt::format("check failed: {}", message));
    {
        const std::lock_guard lock(updater.shared->mutex);
        updater.shared->busy = false;
    }
    set_update_status(*updater.shared, updater.repaint, failed_status(message));
}

void check_for_updates_now(Updater& updater, std::optional<std::uint64_t>& last_check) {
    // A package's program leaves its updates to the system's.
    if (!updater.self_update) return;
    {
        const std::lock_guard lock(updater.shared->mutex);
        if (updater.shared->busy || updater.shared->installed || updater.shared->installing) return;
    }
    last_check = unix_now();
    updater.started = true;
    start_update_check(updater, true);
}

UpdateFrameResult update_frame_step(Updater& updater, bool check_updates,
                                    std::optional<std::uint64_t>& last_update_check,
                                    std::optional<std::string>& announced_version, Clock::time_point now,
                                    std::uint64_t unix_seconds, bool automation,
                                    const std::function<void(Updater&, bool)>& start_check) {
    UpdateFrameResult result;
    bool busy = false;
    bool installed = false;
    bool installing = false;
    {
        const std::lock_guard lock(updater.shared->mutex);
        const std::optional<std::uint64_t> checked = updater.shared->last_checked;
        if (checked && (!last_update_check || *last_update_check < *checked)) {
            last_update_check = checked;
            result.prefs_changed = true;
        }
        busy = updater.shared->busy;
        installed = updater.shared->installed;
        result.quit = installed;
        if (std::optional<std::string> failure = std::exchange(updater.shared->install_failure, std::nullopt)) {
            result.failure = install_failure_toast(std::move(*failure));
        }
        installing = updater.shared->installing;
    }
    if (updater.self_update && check_updates && !automation && !busy && !installed && !installing) {
        if (!updater.started) {
            if (now >= updater.first_check_at) {
                updater.started = true;
                updater.next_tick_at = now + update_tick;
                start_check(updater, false);
            }
        } else if (now >= updater.next_tick_at) {
            updater.next_tick_at = now + update_tick;
            const std::uint64_t stored = last_update_check.value_or(0);
            const std::uint64_t age = unix_seconds > stored ? unix_seconds - stored : 0;
            if (!last_update_check || age >= update_check_age) start_check(updater, false);
        }
        // A running check repaints when it ends; until then nothing falls due.
        bool checking = false;
        {
            const std::lock_guard lock(updater.shared->mutex);
            checking = updater.shared->busy;
        }
        if (!checking) result.wake_at = updater.started ? updater.next_tick_at : updater.first_check_at;
    }
    const UpdateStatus status = update_status(*updater.shared);
    if (status.kind == UpdateStatus::Kind::Ready && announced_version != status.version) {
        announced_version = status.version;
        result.toast = ToastRequest{
            "update-ready", fmt::format("Tamsel {} is ready", status.version),
            "Restart to update with the button at the top. It never restarts while a video is being made.", false};
    }
    return result;
}

UpdateFrameResult update_frame_step(Updater& updater, bool check_updates,
                                    std::optional<std::uint64_t>& last_update_check,
                                    std::optional<std::string>& announced_version) {
    return update_frame_step(updater, check_updates, last_update_check, announced_version, Clock::now(), unix_now(),
                             std::getenv("TAMSEL_AUTOMATION") != nullptr, start_update_check);
}

}  // namespace tamsel
