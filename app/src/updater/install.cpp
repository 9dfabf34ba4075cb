// The swap: the old program is hard-linked to "<name>.old", the staged
// program takes the program's name in one rename (through a copy in the same
// folder when the cache lies on another file system), and the new version is
// started. It counts as started once it has shown its window: it marks that
// by writing one byte to its end of a socket pair that it inherits as
// descriptor 3. A new version that can't start, ends before it marked, or
// hasn't marked within the start bound is ended and rolled back: the new file
// goes back to the staged folder and "<name>.old" is renamed over the
// program, so the program path never stands empty. The new version leaves
// "<name>.old" alone until it has marked and the old one has ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "descriptors.h"
#include "release_identity.h"
#include "thread_start.h"
#include "updater/files.h"
#include "update/program_image.h"
#include "update/release.h"
#include "updater/updater.h"
#include "update/verify.h"
#include "utf8.h"

extern char** environ;

namespace tamsel {

namespace fs = std::filesystem;
using update_files::display;

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(250);
constexpr int kStartTries = 8;
constexpr int kCleanupTries = 120;
constexpr auto kParentWait = std::chrono::milliseconds(15'000);
constexpr std::uint64_t kProgramCap = 536'870'912;
// Where a new version finds its end of the start mark.
constexpr int kStartMarkDescriptor = 3;

// The sentence of a new version that never ran, so nothing was changed.
std::string old_version_kept(std::string_view reason) {
    return fmt::format("The new version of Tamsel couldn’t be started ({}), so the old one was kept.", reason);
}

Result<fs::path> read_own_program_path() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail(error.message());
    if (path.native().ends_with(" (deleted)")) return fail("the running file was replaced");
    return path;
}

int errno_of(int result) { return result == 0 ? 0 : errno; }

std::string gone_message() { return "The downloaded update is gone. Check for updates again."; }

// Copies `bytes` into a new file beside `program` and renames it over the
// program; the temporary file never outlives a failure.
int copy_over(const fs::path& program, std::string_view bytes, mode_t mode, const InstallFileOps& ops) {
    std::string name = (program.parent_path() / ".tamsel-update-XXXXXX").native();
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) return errno;
    const fs::path temporary = name;
    int error = 0;
    if (const auto written = write_all(descriptor, bytes); !written) error = written.failure().value();
    if (error == 0 && ::fchmod(descriptor, mode) != 0) error = errno;
    if (error == 0 && ::fsync(descriptor) != 0) error = errno;
    if (::close(descriptor) != 0 && error == 0) error = errno;
    if (error == 0) error = ops.rename(temporary, program);
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Why a new version that ended before it marked its start did not start.
std::string ended_reason(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return fmt::format("it exited with code {} before its window opened", WEXITSTATUS(wait_status));
    }
    return fmt::format("it was ended by signal {} before its window opened", WTERMSIG(wait_status));
}

// Starts the program with its end of the start mark as descriptor 3 and
// waits until it marks its start; its id then. A child that ends first, or
// hasn't marked within `bound`, did not start: it is ended and reaped here.
Result<pid_t> start_program(const fs::path& program, std::span<const std::string> arguments,
                            std::chrono::milliseconds bound) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(errno_text(errno));
    const Descriptor ours(pair[0]);
    // The child's end is put at descriptor 3 by a dup2, which clears
    // close-on-exec only when the two numbers differ.
    int child_end = pair[1];
    if (child_end == kStartMarkDescriptor) {
        child_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kStartMarkDescriptor + 1);
        const int error = errno;
        ::close(pair[1]);
        if (child_end < 0) return fail(errno_text(error));
    }
    const Descriptor theirs(child_end);

    std::vector<std::string> words;
    words.push_back(program.native());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), kStartMarkDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, kStartMarkDescriptor + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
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
    if (spawned != 0) return fail(errno_text(spawned));

    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool mark_closed = false;  // the child's end is gone without a mark: only its end is awaited
    while (true) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        const int pause = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 50));
        if (!mark_closed) {
            pollfd ready{ours.get(), POLLIN, 0};
            if (::poll(&ready, 1, pause) > 0) {
                char mark = 0;
                const ssize_t got = ::recv(ours.get(), &mark, 1, MSG_DONTWAIT);
                if (got == 1) return child;
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) mark_closed = true;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        int wait_status = 0;
        const pid_t ended = ::waitpid(child, &wait_status, WNOHANG);
        if (ended == child) return fail(ended_reason(wait_status));
        if (std::chrono::steady_clock::now() >= deadline) {
            // A version that shows nothing for this long won't: it must not
            // run on beside the old one put back.
            ::kill(child, SIGKILL);
            while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
            }
            return fail(fmt::format("its window didn’t open within {} seconds",
                                    std::chrono::ceil<std::chrono::seconds>(bound).count()));
        }
    }
}

// The start mark this process inherited from the version that started it,
// until it is sent.
struct StartMark {
    int descriptor = -1;
    pid_t parent = 0;
    fs::path old;  // the old copy, left for after the mark
};

std::mutex start_mark_mutex;
StartMark start_mark;
std::atomic<bool> start_mark_held{false};
std::atomic<bool> started_by_update{false};

// Takes descriptor 3 as the start mark when it is the end of a socket pair
// that `parent` made; anything else there is left alone.
bool take_start_mark(pid_t parent) {
    struct stat info {};
    if (::fstat(kStartMarkDescriptor, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(kStartMarkDescriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != parent ||
        peer.uid != ::geteuid()) {
        return false;
    }
    // Programs this one starts (dialogs, players) don't get it.
    ::fcntl(kStartMarkDescriptor, F_SETFD, FD_CLOEXEC);
    return true;
}

// Waits up to 15 s for the process that started this one to end, when it is
// this one's parent: any other id could belong to an unrelated program.
void wait_for_parent(pid_t parent) {
    if (parent <= 1 || ::getppid() != parent) return;
    const auto deadline = std::chrono::steady_clock::now() + kParentWait;
    while (::getppid() == parent && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void old_copy_cleanup_thread(fs::path old) {
    if (remove_file_retrying(old, kCleanupTries)) {
        update_log(fmt::format("removed {}", display(old)));
    } else {
        update_log(fmt::format("couldn't remove {}", display(old)));
    }
}

// The old copy goes: 8 quick tries here, then the cleanup thread.
void remove_old_copy(const fs::path& old) {
    if (!update_files::exists_here(old)) return;
    if (remove_file_retrying(old, kStartTries)) {
        update_log(fmt::format("removed {}", display(old)));
        return;
    }
    if (Result<void> started = start_named_thread("update-cleanup", [old] { old_copy_cleanup_thread(old); });
        !started) {
        update_log(fmt::format("couldn't remove {} ({})", display(old), started.error()));
    }
}

}  // namespace

Result<fs::path> own_program_path() {
    static const Result<fs::path> path = read_own_program_path();
    return path;
}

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
    const std::string folder = name_in_sentence(program.parent_path().native());
    const std::string host = address_host(built_in_base_url());
    const auto cant_replace = [&](std::string_view error) {
        return fail(fmt::format("Tamsel can’t replace itself in {} ({}). Download the new version from {}.", folder,
                                error, host));
    };

    struct stat staged_info {};
    if (::lstat(staged.program.c_str(), &staged_info) != 0 || !S_ISREG(staged_info.st_mode)) return fail(gone_message());
    // The staged program is checked once more right before it replaces this
    // one: its folders are still private and it is still the checked release.
    const fs::path staged_folder = staged.program.parent_path();
    Result<std::string> image = update_files::read_regular_file(staged.program, kProgramCap);
    if (!check_no_one_else_may_change(staged_folder.parent_path()) || !check_no_one_else_may_change(staged_folder) ||
        !image || !check_downloaded_program(*image, staged.manifest)) {
        return fail("The downloaded update was changed after it was checked, so it is not installed. Check for "
                    "updates again.");
    }

    if (update_files::exists_here(old) && ::remove(old.c_str()) != 0) {
        return fail("The previous update is still being cleaned up. Try again in a moment.");
    }
    struct stat program_info {};
    if (::stat(program.c_str(), &program_info) != 0) return cant_replace(errno_text(errno));
    const auto mode = static_cast<mode_t>(program_info.st_mode & 07777);
    if (const int error = target.ops.link(program, old); error != 0) return cant_replace(errno_text(error));
    update_log(fmt::format("renamed {} to {}", display(program), display(old)));

    bool copied = false;
    int error = ::chmod(staged.program.c_str(), mode) == 0 ? 0 : errno;
    if (error == 0) error = target.ops.rename(staged.program, program);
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

    Result<pid_t> started = start_program(program, arguments, target.start_bound);
    if (started) {
        update_log(fmt::format("started the new version (process {})", *started));
        return static_cast<std::uint32_t>(*started);
    }
    const std::string reason = started.error();
    // The new file goes back to the staged path (a copy just loses its name
    // when the old program is renamed over it).
    if (!copied) target.ops.link(program, staged.program);
    if (const int back = target.ops.rename(old, program); back != 0) {
        update_log(fmt::format("couldn't roll back ({}): the old program is at {}", errno_text(back), display(old)));
        return fail(fmt::format(
            "The new version of Tamsel couldn’t be started ({}), and the old one couldn’t be put back: it is at {}.",
            reason, name_in_sentence(old.native())));
    }
    update_log(fmt::format("rolled back: the new version didn't start ({})", reason));
    // Swapping the same build in again would fail the same way: it goes, and
    // only a newer one is taken.
    note_failed_build(staged.manifest.build);
    delete_staged_folder();
    return fail(old_version_kept(reason));
}

Result<std::uint32_t> install_staged_update(const StagedUpdate& staged, std::span<const std::string> arguments) {
    Result<fs::path> program = own_program_path();
    if (!program) return fail(fmt::format("Tamsel can’t find its own program file ({}).", program.error()));
    InstallTarget target;
    target.program = *program;
    return install_staged_update(staged, arguments, target);
}

bool remove_file_retrying(const fs::path& path, int tries) {
    for (int attempt = 1; attempt <= tries; ++attempt) {
        if (!update_files::exists_here(path)) return true;
        if (::remove(path.c_str()) == 0) return true;
        if (attempt < tries) std::this_thread::sleep_for(kRetryPause);
    }
    return false;
}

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
        const auto parent = static_cast<pid_t>(*process);
        if (parent > 1 && ::getppid() == parent && take_start_mark(parent)) {
            // The old version waits for this one's window, and puts itself
            // back with the old copy when none shows: it stays until then.
            const std::lock_guard lock(start_mark_mutex);
            start_mark = {kStartMarkDescriptor, parent, old};
            start_mark_held.store(true);
            started_by_update.store(true);
            return;
        }
        // A version that doesn't wait for the mark quits right after the
        // start; its old copy can go once it has.
        wait_for_parent(parent);
    }
    remove_old_copy(old);
}

bool started_after_update() { return started_by_update.load(); }

void mark_update_started(AfterMark after) {
    if (!start_mark_held.load()) return;
    StartMark mark;
    {
        const std::lock_guard lock(start_mark_mutex);
        if (start_mark.descriptor < 0) return;
        mark = std::exchange(start_mark, StartMark{});
        start_mark_held.store(false);
    }
    const char shown = 1;
    // An old version that gave up waiting has closed its end: no signal for it.
    (void)::send(mark.descriptor, &shown, 1, MSG_NOSIGNAL);
    ::close(mark.descriptor);
    // The old version quits now; its old copy goes once it has.
    auto finish = [parent = mark.parent, old = mark.old] {
        wait_for_parent(parent);
        remove_old_copy(old);
    };
    if (after == AfterMark::WaitHere) return finish();
    if (Result<void> started = start_named_thread("update-cleanup", finish); !started) {
        update_log(fmt::format("couldn't remove {} ({})", display(mark.old), started.error()));
    }
}

void finish_previous_update(std::span<const std::string> arguments) {
    const Result<fs::path> program = own_program_path();
    // No update replaced a package's program: nothing beside it is ours.
    if (!program || installed_as_package(*program)) return;
    finish_previous_update(arguments, *program);
}

namespace {

// The "update-install" thread: the swap, the start and the wait for the new
// version's window, away from the frames; its outcome goes to the shared
// state, which the next frame reads.
void install_thread(const std::shared_ptr<UpdateShared>& shared, const RepaintFn& repaint, const StagedUpdate& staged,
                    const std::optional<InstallTarget>& target) {
    const std::vector<std::string> arguments = {fmt::format("--updated={}", ::getpid())};
    const Result<std::uint32_t> started =
        target ? install_staged_update(staged, arguments, *target) : install_staged_update(staged, arguments);
    if (!started) update_log(fmt::format("restart failed: {}", started.error()));
    {
        const std::lock_guard lock(shared->mutex);
        shared->installing = false;
        if (started) {
            shared->installed = true;
        } else {
            shared->status = failed_status(started.error());
            shared->install_failure = started.error();
            if (!update_files::exists_here(staged.program)) shared->staged.reset();
        }
    }
    if (repaint) repaint();
}

void restart_with(bool job_busy, Updater& updater, const std::function<void(ToastRequest)>& push_toast,
                  std::optional<InstallTarget> target) {
    // A package's program file is replaced by the system's updates alone.
    if (job_busy || !updater.self_update) return;
    const auto toast = [&](std::string body) {
        if (push_toast) push_toast(install_failure_toast(std::move(body)));
    };
    std::optional<StagedUpdate> staged;
    {
        const std::lock_guard lock(updater.shared->mutex);
        if (updater.shared->installed || updater.shared->installing) return;
        if (updater.shared->status.kind == UpdateStatus::Kind::Ready) staged = updater.shared->staged;
        if (staged) updater.shared->installing = true;
    }
    if (!staged) {
        toast("No update is ready to install.");
        return;
    }
    const Result<void> started = start_counted_thread(
        "update-install", [shared = updater.shared, repaint = updater.repaint, staged = *staged, target] {
            install_thread(shared, repaint, staged, target);
        });
    if (started) return;
    // Nothing was changed on disk.
    const std::string message = old_version_kept(started.error());
    update_log(fmt::format("restart failed: {}", message));
    {
        const std::lock_guard lock(updater.shared->mutex);
        updater.shared->installing = false;
    }
    set_update_status(*updater.shared, updater.repaint, failed_status(message));
    toast(message);
}

}  // namespace

ToastRequest install_failure_toast(std::string message) {
    return ToastRequest{"update-failed", "Couldn’t update Tamsel", std::move(message), true};
}

void restart_to_update(bool job_busy, Updater& updater, const std::function<void(ToastRequest)>& push_toast) {
    restart_with(job_busy, updater, push_toast, std::nullopt);
}

void restart_to_update(bool job_busy, Updater& updater, const std::function<void(ToastRequest)>& push_toast,
                       const InstallTarget& target) {
    restart_with(job_busy, updater, push_toast, target);
}

bool wait_for_update_install(UpdateShared& shared, std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        {
            const std::lock_guard lock(shared.mutex);
            if (!shared.installing) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tamsel
