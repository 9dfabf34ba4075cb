#pragma once
// The updater around the trust core: what it knows and is doing, one whole
// check from the release information to a verified staged update, the staged
// folder, the swap of the program file with its rollback, the clean-up after
// a restart, the update log, the console test mode and the schedule of
// automatic checks.
//
// Threads: the user-interface thread (or the console mode's main thread)
// owns the `Updater` and asks the window for a frame when the next automatic
// check falls due; at most one check thread runs `check_release`. Everything
// they share sits in `UpdateShared` behind its one lock, which is never held
// during network or file work (except one attribute query) nor while a
// repaint runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "channel.h"
#include "result.h"
#include "toast_request.h"
#include "update/manifest.h"
#include "update/requests.h"

namespace tamsel {

// [SECTION] State

struct UpdateStatus {
    enum class Kind : std::uint8_t { Idle, Checking, UpToDate, Downloading, Ready, Failed };
    Kind kind = Kind::Idle;
    std::string version;   // Downloading, Ready
    double fraction = 0;   // Downloading: bytes received / announced size
    std::string notes;     // Ready: the release notes joined with "\n"
    std::string message;   // Failed: the sentence shown and logged
    bool operator==(const UpdateStatus&) const = default;
};

UpdateStatus idle_status();
UpdateStatus checking_status();
UpdateStatus up_to_date_status();
UpdateStatus downloading_status(std::string version, double fraction);
UpdateStatus ready_status(const Manifest& manifest);
UpdateStatus failed_status(std::string message);

// "Checking", "Ready { version: \"1.0.1\", notes: \"a\\nb\" }", â¦
std::string debug_text(const UpdateStatus& status);

// A complete staged update: its release information and the staged program.
struct StagedUpdate {
    Manifest manifest;
    std::filesystem::path program;
};

struct UpdateShared {
    std::mutex mutex;
    std::optional<std::uint64_t> last_checked;  // Unix seconds
    std::optional<StagedUpdate> staged;
    UpdateStatus status;
    bool busy = false;
    // A swap succeeded and this process only waits to quit: no more
    // installs and no automatic checks.
    bool installed = false;
    // The "update-install" thread swaps and waits for the new version's
    // window: no other install and no check meanwhile.
    bool installing = false;
    // Why the last install failed, until a frame has shown it.
    std::optional<std::string> install_failure;
    // The limits of the check's requests (tests shorten them).
    HttpTimeouts timeouts;
};

UpdateStatus update_status(UpdateShared& shared);
void set_update_status(UpdateShared& shared, const RepaintFn& repaint, UpdateStatus status);

// [SECTION] Update log

// One line per step in the program's log (program_log.h); never fails.
void update_log(std::string_view message);
// Also print every update-log line on standard output (the console mode).
void set_echo_update_log();
// One line on standard output, its control characters escaped (it may hold
// text from the server), written with one call so that lines of two threads
// never mix.
void print_console_line(std::string_view text);

// [SECTION] Staged update

// "Updates" in the cache folder, and "staged" in it.
std::filesystem::path updates_dir();
std::filesystem::path staged_dir();
inline constexpr std::string_view manifest_file_name = "manifest.json";

// A folder only this user may change: a real directory (not a link) owned by
// the effective user, without group or other write permission.
Result<void> check_no_one_else_may_change(const std::filesystem::path& folder);
// Creates the folder (0700) when absent, and any missing folder above it (the
// cache itself on a new system), then checks it.
Result<void> make_private_folder(const std::filesystem::path& folder);

std::optional<StagedUpdate> load_staged_update(const std::filesystem::path& folder);
void discard_staged_update(UpdateShared& shared);
ReleaseError save_error(std::string_view error_text);
std::filesystem::path old_copy_path(const std::filesystem::path& program);
// The folder with everything in it, once the Updates folder passed
// `check_no_one_else_may_change`; a failure is ignored.
void delete_staged_folder();

// The build that was installed and didn't start here: it is never staged or
// installed again, while a newer one still is. Kept in the Updates folder;
// none when nothing was noted or the folder isn't private.
void note_failed_build(std::uint64_t build);
std::optional<std::uint64_t> failed_build();

// [SECTION] Check and download

void check_release(UpdateShared& shared, const RepaintFn& repaint, bool manual);

// [SECTION] Install and restart

// The program file of this process, read once (after a swap the system
// names the running file "â¦ (deleted)"). The first call should come early.
Result<std::filesystem::path> own_program_path();

// The file operations of the swap, replaceable so that tests can make one
// step fail. Each gives 0 or an errno value.
struct InstallFileOps {
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> link;
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};
InstallFileOps system_file_ops();

// How long a new version has to show its window.
inline constexpr std::chrono::seconds update_start_bound{20};

struct InstallTarget {
    std::filesystem::path program;
    InstallFileOps ops = system_file_ops();
    // A new version that hasn't shown its window within this time did not
    // start (tests shorten it).
    std::chrono::milliseconds start_bound = update_start_bound;
};

// Swaps the staged program in for `target.program`, starts it with
// `arguments` and waits (up to `target.start_bound`) until it has shown its
// window; the new process's id, or the sentence why the old program stays.
Result<std::uint32_t> install_staged_update(const StagedUpdate& staged, std::span<const std::string> arguments,
                                            const InstallTarget& target);
// The same for this process's own program file.
Result<std::uint32_t> install_staged_update(const StagedUpdate& staged, std::span<const std::string> arguments);

bool remove_file_retrying(const std::filesystem::path& path, int tries);

// The first "--updated=<process id>" argument.
std::optional<std::uint32_t> updated_process(std::span<const std::string> arguments);

// At every windowed start, before the window: removes the old copy. When
// the process this one replaced is this one's parent and waits for the start
// mark, the mark is kept for mark_update_started and the old copy is left to
// it (that process puts itself back with it when no window shows); otherwise
// the parent is waited for (up to 15 s) first.
void finish_previous_update(std::span<const std::string> arguments);
// The same for a given program file; the console test uses it.
void finish_previous_update(std::span<const std::string> arguments, const std::filesystem::path& program);

// Whether finish_previous_update found that the version an update replaced
// started this process and waits for its window.
bool started_after_update();

// Where mark_update_started waits for the old version to end before its old
// copy is removed: on the "update-cleanup" thread, or on the caller's.
enum class AfterMark : std::uint8_t { OnThread, WaitHere };

// The new version has shown its window (the console test: it runs): tells
// the version that started it, once, then removes the old copy after that
// version has ended. Nothing without a kept mark.
void mark_update_started(AfterMark after);

struct Updater;

// The "update-failed" toast with the failure's sentence.
ToastRequest install_failure_toast(std::string message);

// "Restart to update": starts the "update-install" thread, which installs the
// staged update and waits for the new version's window; the frame then
// learns of it from update_frame_step. Nothing happens while a job is busy,
// while an install runs or after a successful one; without a ready update
// an error toast says so.
void restart_to_update(bool job_busy, Updater& updater, const std::function<void(ToastRequest)>& push_toast);
// The same with another program file (tests).
void restart_to_update(bool job_busy, Updater& updater, const std::function<void(ToastRequest)>& push_toast,
                       const InstallTarget& target);

// Waits until no install runs, or `bound` has passed; true when none runs.
// The close waits so, so that a new version that shows nothing is still
// rolled back.
bool wait_for_update_install(UpdateShared& shared, std::chrono::steady_clock::duration bound);

// [SECTION] Scheduling

struct Updater {
    std::chrono::steady_clock::time_point first_check_at;
    std::chrono::steady_clock::time_point next_tick_at;
    std::shared_ptr<UpdateShared> shared;
    RepaintFn repaint;
    bool started = false;
    // The start-up delay: how long after the start, or after automatic
    // checks are turned on, the first one falls due.
    std::chrono::nanoseconds delay{0};
    // Off for a program installed as a package: it never asks the update
    // server, nor installs, nor offers an update staged before.
    bool self_update = true;
};

inline constexpr std::chrono::seconds default_update_delay{15};
inline constexpr std::chrono::seconds update_tick{3600};
inline constexpr std::uint64_t update_check_age = 86'400;

// The start-up delay from TAMSEL_UPDATE_DELAY's value (none: unset or not
// UTF-8), for a monotonic clock that reads `now`.
std::chrono::nanoseconds update_delay(std::optional<std::string_view> value,
                                      std::chrono::steady_clock::time_point now);

// Whether the program file at `program` came with a package: it lies under
// /usr, where only the system's package manager puts programs, but not under
// /usr/local, which belongs to what the administrator builds and installs by
// hand (no package's updates reach it). Such a program leaves its updates to
// the system and never replaces its own file.
bool installed_as_package(const std::filesystem::path& program);

// What the Updates tab says in place of its controls for such a program.
inline constexpr std::string_view package_updates_note =
    "Tamsel was installed as a package, so its updates come with the system’s updates.";

// The updater of the program file at `program` (none: not known); for a
// package's, one with self-update off.
Updater start_updater(RepaintFn repaint, const std::optional<std::filesystem::path>& program);
// The same for this process's own program file.
Updater start_updater(RepaintFn repaint);
UpdateStatus update_status(const Updater& updater);
void start_update_check(Updater& updater, bool manual);
void check_for_updates_now(Updater& updater, std::optional<std::uint64_t>& last_check);

// Automatic checks were just turned on (`now` on the monotonic clock): unless
// a check already ran in this process, the first falls due one start-up
// delay from now, as it would after a start.
void schedule_first_check(Updater& updater, std::chrono::steady_clock::time_point now);

std::uint64_t unix_now();

struct UpdateFrameResult {
    bool prefs_changed = false;           // save the settings
    std::optional<ToastRequest> toast;    // the "update-ready" toast to push
    bool quit = false;                    // the new version shows its window: close this one
    std::optional<ToastRequest> failure;  // the "update-failed" toast of an install that failed
    // When the next automatic check falls due: the window draws a frame then.
    std::optional<std::chrono::steady_clock::time_point> wake_at;
};

// The updater's part of each frame, given the two settings it keeps to:
// copies the last check time into `last_update_check` (the setting, in Unix
// seconds), starts automatic checks when due while `check_updates` is on
// (through `start_check`), and announces each newly ready version once
// (`announced_version`).
UpdateFrameResult update_frame_step(Updater& updater, bool check_updates,
                                    std::optional<std::uint64_t>& last_update_check,
                                    std::optional<std::string>& announced_version,
                                    std::chrono::steady_clock::time_point now, std::uint64_t unix_seconds,
                                    bool automation, const std::function<void(Updater&, bool)>& start_check);
// The same with the clocks, the environment and `start_update_check`.
UpdateFrameResult update_frame_step(Updater& updater, bool check_updates,
                                    std::optional<std::uint64_t>& last_update_check,
                                    std::optional<std::string>& announced_version);

// [SECTION] Console test mode

int run_update_test(std::span<const std::string> arguments);

}  // namespace tamsel
