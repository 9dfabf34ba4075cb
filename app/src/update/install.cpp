// The swap: the old program is hard-linked to "<name>.old", the staged
// program takes the program's name in one rename (through a copy in the same
// folder when the cache lies on another file system), and the new version is
// started. A new version that can't start, or ends at once, is rolled back:
// the new file goes back to the staged folder and "<name>.old" is renamed
// over the program, so the program path never stands empty.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "release_identity.h"
#include "thread_start.h"
#include "update/files.h"
#include "update/program_image.h"
#include "update/release.h"
#include "update/updater.h"
#include "update/verify.h"

// The environment passed unchanged to the spawned program by posix_spawn below.
extern char** environ;

namespace tamsel {

namespace fs = std::filesystem;
using update_files::display;

namespace {

// The pause between removal tries: 8 tries give at most 7 pauses (about 1.75 s) at start-up, and
// 120 tries give about 30 s in the cleanup thread.
constexpr auto kRetryPause = std::chrono::milliseconds(250);
constexpr int kStartTries = 8;
constexpr int kCleanupTries = 120;
// The longest time a new version waits for the process that started it to end.
constexpr auto kParentWait = std::chrono::milliseconds(15'000);
// 536,870,912 bytes (512 MiB) is the most of the staged program read into memory for the last
// check.
constexpr std::uint64_t kProgramCap = 536'870'912;

// The kernel gives the running file's path through /proc/self/exe and adds " (deleted)" once that
// file has been unlinked or renamed over, so that form is refused rather than returned.
Result<fs::path> read_own_program_path() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail(error.message());
    if (path.native().ends_with(" (deleted)")) return fail("the running file was replaced");
    return path;
}

// Turns a 0/-1 system call result into 0 or errno; it must run right after the call, before
// anything else can change errno.
int errno_of(int result) { return result == 0 ? 0 : errno; }

std::string gone_message() { return "The downloaded update is gone. Check for updates again."; }

// Copies `bytes` into a new file beside `program` and renames it over the
// program; the temporary file never outlives a failure.
int copy_over(const fs::path& program, std::string_view bytes, mode_t mode, const InstallFileOps& ops) {
    // The temporary file sits in the program's own folder so the final rename stays on one file
    // system; mkostemp replaces the XXXXXX in `name` in place, and O_CLOEXEC keeps the descriptor
    // out of programs started later.
    std::string name = (program.parent_path() / ".tamsel-update-XXXXXX").native();
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) return errno;
    const fs::path temporary = name;
    int error = 0;
    size_t done = 0;
    // Short writes resume at `done`; EINTR retries; a write of 0 counts as EIO so the loop can't
    // spin forever.
    while (error == 0 && done < bytes.size()) {
        const ssize_t wrote = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) error = wrote < 0 ? errno : EIO;
        else done += static_cast<size_t>(wrote);
    }
    // The mode is set and the data flushed before the rename, so the program's name never points
    // at a file that is partly written or has the wrong permissions.
    if (error == 0 && ::fchmod(descriptor, mode) != 0) error = errno;
    if (error == 0 && ::fsync(descriptor) != 0) error = errno;
    // A close error is kept only when no earlier error is already recorded.
    if (::close(descriptor) != 0 && error == 0) error = errno;
    if (error == 0) error = ops.rename(temporary, program);
    // Any failure, including a failed rename, unlinks the temporary file.
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

// Starts the program and gives its id, or why it didn't start. A child that
// ends within `settle` did not start: it is reaped here.
Result<pid_t> start_program(const fs::path& program, std::span<const std::string> arguments,
                            std::chrono::milliseconds settle) {
    // `words` owns the strings, so the char pointers in argv stay valid through posix_spawn;
    // argv[0] is the program path.
    std::vector<std::string> words;
    words.push_back(program.native());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptors 0–2 reach the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no blocked signals and every signal at its default action, not with
    // this process's mask and handlers.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number rather than setting errno.
    if (spawned != 0) return fail(errno_text(spawned));

    // Polls every 10 ms until `settle` has passed; with a settle of 0 the child is checked once.
    const auto deadline = std::chrono::steady_clock::now() + settle;
    while (true) {
        int wait_status = 0;
        const pid_t ended = ::waitpid(child, &wait_status, WNOHANG);
        // Without WUNTRACED, waitpid reports only a child that has ended, so a child that has not
        // exited normally was killed by a signal.
        if (ended == child) {
            if (WIFEXITED(wait_status)) {
                return fail(fmt::format("it exited at once with code {}", WEXITSTATUS(wait_status)));
            }
            return fail(fmt::format("it was ended at once by signal {}", WTERMSIG(wait_status)));
        }
        // A result of 0 means the child still runs; a wait error other than EINTR stops the
        // polling, and the child is then reported as started.
        if (ended < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
}

// Runs on its own thread, allowing up to 120 tries, when the quick removal at start-up fails.
void old_copy_cleanup_thread(fs::path old) {
    if (remove_file_retrying(old, kCleanupTries)) {
        update_log(fmt::format("removed {}", display(old)));
    } else {
        update_log(fmt::format("couldn't remove {}", display(old)));
    }
}

}  // namespace

// Read once and cached: later calls return the first answer, even if the file is replaced
// afterwards.
Result<fs::path> own_program_path() {
    static const Result<fs::path> path = read_own_program_path();
    return path;
}

// Each operation returns 0 or an errno value, which is what install_staged_update checks.
InstallFileOps system_file_ops() {
    InstallFileOps ops;
    ops.link = [](const fs::path& from, const fs::path& to) { return errno_of(::link(from.c_str(), to.c_str())); };
    ops.rename = [](const fs::path& from, const fs::path& to) {
        return errno_of(::rename(from.c_str(), to.c_str()));
    };
    return ops;
}

Result<std::uint32_t> install_staged_update(const StagedUpdate& staged, std::span<const std::string> arguments,
                                            const InstallTarget& target) {
    const fs::path& program = target.program;
    const fs::path old = old_copy_path(program);
    const std::string folder = display(program.parent_path());
    const std::string host = address_host(built_in_base_url());
    const auto cant_replace = [&](std::string_view error) {
        return fail(fmt::format("Tamsel can't replace itself in {} ({}). Download the new version from {}.", folder,
                                error, host));
    };

    // lstat, not stat, so a symbolic link at the staged path counts as gone.
    struct stat staged_info {};
    if (::lstat(staged.program.c_str(), &staged_info) != 0 || !S_ISREG(staged_info.st_mode)) return fail(gone_message());
    // The staged program is checked once more right before it replaces this
    // one: its folders are still private and it is still the checked release.
    const fs::path staged_folder = staged.program.parent_path();
    // The bytes read here are the ones checked, and they are also what copy_over writes when the
    // rename crosses file systems.
    Result<std::string> image = update_files::read_regular_file(staged.program, kProgramCap);
    if (!check_no_one_else_may_change(staged_folder.parent_path()) || !check_no_one_else_may_change(staged_folder) ||
        !image || !check_downloaded_program(*image, staged.manifest)) {
        return fail("The downloaded update was changed after it was checked, so it is not installed. Check for "
                    "updates again.");
    }

    // A leftover "<name>.old" must go first, since link fails when its target already exists.
    if (update_files::exists_here(old) && ::remove(old.c_str()) != 0) {
        return fail("The previous update is still being cleaned up. Try again in a moment.");
    }
    struct stat program_info {};
    if (::stat(program.c_str(), &program_info) != 0) return cant_replace(errno_text(errno));
    // Keeps the permission bits, including setuid, setgid and sticky, which are copied onto the
    // staged file.
    const auto mode = static_cast<mode_t>(program_info.st_mode & 07777);
    // A hard link rather than a rename: the program path keeps the old file until the rename below
    // replaces it in one step.
    if (const int error = target.ops.link(program, old); error != 0) return cant_replace(errno_text(error));
    update_log(fmt::format("renamed {} to {}", display(program), display(old)));

    bool copied = false;
    int error = ::chmod(staged.program.c_str(), mode) == 0 ? 0 : errno;
    if (error == 0) error = target.ops.rename(staged.program, program);
    // EXDEV means the staged file lies on another file system; it then stays in the staged folder,
    // and a checked copy is written beside the program instead.
    if (error == EXDEV) {
        error = copy_over(program, *image, mode, target.ops);
        copied = error == 0;
    }
    if (error != 0) {
        // The program file was never touched: only the extra name goes.
        ::unlink(old.c_str());
        return cant_replace(errno_text(error));
    }
    update_log(fmt::format("installed {} ({}) at {}", staged.manifest.version, staged.manifest.build, display(program)));

    Result<pid_t> started = start_program(program, arguments, target.settle);
    if (started) {
        update_log(fmt::format("started the new version (process {})", *started));
        return static_cast<std::uint32_t>(*started);
    }
    const std::string reason = started.error();
    // The new file goes back to the staged path (a copy just loses its name
    // when the old program is renamed over it).
    if (!copied) target.ops.link(program, staged.program);
    // Renaming "<name>.old" over the program swaps the old version back in one step and removes
    // the extra name.
    if (const int back = target.ops.rename(old, program); back != 0) {
        update_log(fmt::format("couldn't roll back ({}): the old program is at {}", errno_text(back), display(old)));
        return fail(fmt::format(
            "The new version of Tamsel couldn't be started ({}), and the old one couldn't be put back: it is at {}.",
            reason, display(old)));
    }
    update_log(fmt::format("rolled back: the new version didn't start ({})", reason));
    return fail(fmt::format("The new version of Tamsel couldn't be started ({}), so the old one was kept.", reason));
}

// Installs over the running program's own file, as found through /proc.
Result<std::uint32_t> install_staged_update(const StagedUpdate& staged, std::span<const std::string> arguments) {
    Result<fs::path> program = own_program_path();
    if (!program) return fail(fmt::format("Tamsel can't find its own program file ({}).", program.error()));
    InstallTarget target;
    target.program = *program;
    return install_staged_update(staged, arguments, target);
}

// True once the file is absent, whether removed here or already gone; there is no pause after the
// last try.
bool remove_file_retrying(const fs::path& path, int tries) {
    for (int attempt = 1; attempt <= tries; ++attempt) {
        if (!update_files::exists_here(path)) return true;
        if (::remove(path.c_str()) == 0) return true;
        if (attempt < tries) std::this_thread::sleep_for(kRetryPause);
    }
    return false;
}

// Finds the first valid "--updated=<id>": "--updated=+42" gives 42, while an empty value, a sign
// other than a single '+', any other character or a number above 4294967295 is skipped.
std::optional<std::uint32_t> updated_process(std::span<const std::string> arguments) {
    constexpr std::string_view prefix = "--updated=";
    for (const std::string& argument : arguments) {
        if (!argument.starts_with(prefix)) continue;
        std::string_view digits = std::string_view(argument).substr(prefix.size());
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        std::uint32_t id = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (error != std::errc{} || end != digits.data() + digits.size()) continue;
        return id;
    }
    return std::nullopt;
}

void finish_previous_update(std::span<const std::string> arguments, const fs::path& program) {
    const fs::path old = old_copy_path(program);
    if (const std::optional<std::uint32_t> process = updated_process(arguments)) {
        const ReleaseIdentity& identity = release_identity();
        update_log(fmt::format("started {} ({}) after the update", identity.version, identity.build));
        // Only the process that started this one is waited for: any other
        // id could belong to an unrelated program.
        const auto parent = static_cast<pid_t>(*process);
        // Ids 0 and 1 are never waited for; once the parent ends, getppid changes, so the loop
        // stops then, or after 15 s, before the old copy is removed.
        if (parent > 1 && ::getppid() == parent) {
            const auto deadline = std::chrono::steady_clock::now() + kParentWait;
            while (::getppid() == parent && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    // A quick removal is tried on this thread; if it fails, a background thread keeps trying, and
    // if that thread can't start, only a log line is left.
    if (!update_files::exists_here(old)) return;
    if (remove_file_retrying(old, kStartTries)) {
        update_log(fmt::format("removed {}", display(old)));
        return;
    }
    // `old` is captured by value, so the thread keeps its own path after this function returns.
    if (Result<void> started = start_named_thread("update-cleanup", [old] { old_copy_cleanup_thread(old); });
        !started) {
        update_log(fmt::format("couldn't remove {} ({})", display(old), started.error()));
    }
}

void finish_previous_update(std::span<const std::string> arguments) {
    const Result<fs::path> program = own_program_path();
    if (!program) return;
    finish_previous_update(arguments, *program);
}

namespace {

void restart_with(bool job_busy, Updater& updater, const std::function<void(ToastRequest)>& push_toast,
                  bool& quit_after_update, const InstallTarget* target) {
    // Nothing happens while a job runs or once an install has already asked the program to quit.
    if (job_busy || quit_after_update) return;
    const auto toast = [&](std::string body) {
        if (push_toast) push_toast(ToastRequest{"update-failed", "Couldn’t update Tamsel", std::move(body), true});
    };
    std::optional<StagedUpdate> staged;
    {
        // The staged update is copied out under the lock, and the install runs after the lock is
        // released.
        const std::lock_guard lock(updater.shared->mutex);
        if (updater.shared->installed) return;
        if (updater.shared->status.kind == UpdateStatus::Kind::Ready) staged = updater.shared->staged;
    }
    if (!staged) {
        toast("No update is ready to install.");
        return;
    }
    // This process's id is passed on, so the new version waits for it to end before cleaning up.
    const std::vector<std::string> arguments = {fmt::format("--updated={}", ::getpid())};
    Result<std::uint32_t> started = target != nullptr ? install_staged_update(*staged, arguments, *target)
                                                      : install_staged_update(*staged, arguments);
    if (started) {
        {
            const std::lock_guard lock(updater.shared->mutex);
            // Marks the install as done, so further calls return early at the `installed` check.
            updater.shared->installed = true;
        }
        quit_after_update = true;
        return;
    }
    update_log(fmt::format("restart failed: {}", started.error()));
    // A failure is shown both as the updater's status and as a toast.
    set_update_status(*updater.shared, updater.repaint, failed_status(started.error()));
    toast(started.error());
}

}  // namespace

void restart_to_update(bool job_busy, Updater& updater, const std::function<void(ToastRequest)>& push_toast,
                       bool& quit_after_update) {
    restart_with(job_busy, updater, push_toast, quit_after_update, nullptr);
}

// The target chooses the program path, the file operations and the settle time used for the
// install.
void restart_to_update(bool job_busy, Updater& updater, const std::function<void(ToastRequest)>& push_toast,
                       bool& quit_after_update, const InstallTarget& target) {
    restart_with(job_busy, updater, push_toast, quit_after_update, &target);
}

}  // namespace tamsel
