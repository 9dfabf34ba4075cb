// The swap of the program file: success, rollback, the copy across file
// systems, failures before anything changes, a rename back that fails;
// "Restart to update"; the clean-up at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "release_tool.h"
#include "test_support.h"
#include "updater/updater.h"
#include "update_fixture.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::cached_file;
using testing::folder_names;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

const std::string& new_program() { return cached_file(TAMSEL_TEST_PROGRAM_1_0_1); }

const testing::TestRelease& new_release() {
    // Built once and shared by all tests in this file, like the staged manifest the fixture
    // writes.
    static const testing::TestRelease release = testing::make_release(new_program(), "1.0.1", 202611171834);
    return release;
}

// A tiny script, so reading program_ tells the old program from the new one by content alone.
const std::string kOldProgram = "#!/bin/sh\n# the old version\n";

// Ends a started new version (it waits for this process, its parent) and
// reaps it.
void end_process(std::uint32_t id) {
    ::kill(static_cast<pid_t>(id), SIGKILL);
    int status = 0;
    // waitpid succeeds only for a child of this process, so the matching id shows the new version
    // was started as a child. Reaping it also keeps it from lingering for child_processes.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(id), &status, 0), static_cast<pid_t>(id));
}

class Install : public ::testing::Test {
public:
    // Every test starts with the old script at mode 0751 and the 1.0.1 program already staged in
    // the cache, so an install needs no download.
    Install() {
        fs::create_directories(app_);
        testing::write_file(program_, kOldProgram);
        ::chmod(program_.c_str(), 0751);
        testing::stage_by_hand(cache_.path(), new_program(), write_manifest(new_release().manifest));
        // Only program and start_bound are set here. ops keeps its default file operations unless
        // a test replaces them.
        target_.program = program_;
        // Only a hang runs it out: the wait ends as soon as the new version
        // marks its start or ends.
        target_.start_bound = testing::kHangGuard;
    }

    // Pairs the release manifest with the staged file inside staged_dir().
    StagedUpdate staged() const { return {new_release().manifest, staged_dir() / "tamsel"}; }

    // Returns the started process's id, or the message shown to the user when the install fails.
    Result<std::uint32_t> install(const std::vector<std::string>& arguments) {
        return install_staged_update(staged(), arguments, target_);
    }

    // Arguments that start the new version (it marks its start at once) and
    // keep it running until this process ends.
    std::vector<std::string> stays_running() const {
        // For example, with getpid() 4321 this gives "--updated=4321". The new version waits for
        // that id, so it runs until end_process kills it.
        return {"--update-test", "--after", fmt::format("--updated={}", ::getpid())};
    }

    void expect_old_program_kept() {
        EXPECT_EQ(read_file(program_), kOldProgram);
        EXPECT_EQ(folder_names(app_), std::vector<std::string>{"tamsel"});
    }

    // Reads the whole log on each call. Tests search it for "] message\n", where the "]" anchors
    // the text after the process id.
    std::string log() const { return read_file(state_ / "tamsel" / "tamsel.log"); }

    // Each TempDir comes before the ScopedEnv that points at it. The variable is therefore set
    // from an existing folder, and it is ended before that folder is removed.
    TempDir cache_;
    ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    TempDir state_;
    ScopedEnv state_env_{"XDG_STATE_HOME", state_.path().native()};
    TempDir temp_;
    fs::path app_ = temp_ / "app";
    fs::path program_ = app_ / "tamsel";
    InstallTarget target_;
};

TEST_F(Install, SwapsTheProgramKeepsItsModeAndStartsIt) {
    const Result<std::uint32_t> started = install(stays_running());
    ASSERT_TRUE(started.ok()) << started.error();
    end_process(*started);
    EXPECT_EQ(read_file(program_), new_program());
    struct stat info {};
    ASSERT_EQ(::stat(program_.c_str(), &info), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits. The swapped-in file must carry
    // the old program's 0751.
    EXPECT_EQ(info.st_mode & 07777, 0751U);
    // tamsel.old remains because the killed new version never got to remove it.
    EXPECT_EQ(read_file(old_copy_path(program_)), kOldProgram);
    // The staged file was renamed into place, so nothing is left behind in the staging folder.
    EXPECT_FALSE(fs::exists(staged_dir() / "tamsel"));
    const std::string text = log();
    EXPECT_NE(text.find(fmt::format("] renamed {} to {}.old\n", program_.native(), program_.native())),
              std::string::npos);
    EXPECT_NE(text.find(fmt::format("] installed 1.0.1 (202611171834) at {}\n", program_.native())), std::string::npos);
    EXPECT_NE(text.find(fmt::format("] started the new version (process {})\n", *started)), std::string::npos);
}

// The build that didn't start is not swapped in again: its staged copy goes.
TEST_F(Install, ANewVersionThatEndsAtOnceIsRolledBackAndItsStagedCopyGoes) {
    // With --version the new program prints and exits before it marks its start, which the install
    // counts as a start that failed.
    const Result<std::uint32_t> failed = install({"--version"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "The new version of Tamsel couldn’t be started (it exited with code 0 before its window opened), so "
              "the old one was kept.");
    expect_old_program_kept();
    // The whole staged folder is removed, and the build is noted as failed. That is why the next
    // install, below, is refused.
    EXPECT_FALSE(fs::exists(staged_dir()));
    EXPECT_EQ(failed_build(), new_release().manifest.build);
    EXPECT_NE(
        log().find("] rolled back: the new version didn't start (it exited with code 0 before its window opened)\n"),
        std::string::npos);

    const Result<std::uint32_t> again = install(stays_running());
    ASSERT_FALSE(again.ok());
    expect_old_program_kept();
}

// This process's children that still run (or wait to be reaped).
std::vector<pid_t> child_processes() {
    // Scans every all-digit /proc entry and keeps those whose parent field equals this process's
    // id.
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (name) state ppid …": the name may hold blanks, so count from its end.
        const std::string stat = read_file(entry.path() / "stat");
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        // For example, "812 (my prog) S 400 …" gives the rest " S 400 …": state "S", parent 400.
        std::istringstream rest(stat.substr(name_end + 1));
        std::string state;
        pid_t parent = 0;
        // A zombie still names its parent, so a rolled-back version that was killed but not reaped
        // still counts here.
        if (rest >> state >> parent && parent == ::getpid()) found.push_back(std::stoi(name));
    }
    return found;
}

// A new version counts as started once it has shown its window, within the
// time allowed; one that ends before, or never shows it, is ended and
// rolled back, and the failure is logged.
TEST_F(Install, TheNewVersionCountsAsStartedOnlyOnceItHasShownItsWindow) {
    struct Case {
        const char* name;
        std::string behaviour;
        std::chrono::milliseconds bound;
        std::string reason;  // empty: it is kept
    };
    // Ending after 1.5 s fails, and so does never showing a window within the 3-second bound.
    // Showing after 1.5 s falls within kHangGuard, so that case is kept.
    const Case cases[] = {
        {"ends after 1.5 s", "--exit-after=1500", testing::kHangGuard, "it exited with code 3 before its window opened"},
        {"never shows its window", "--never-show", std::chrono::seconds(3), "its window didn’t open within 3 seconds"},
        {"shows its window after 1.5 s", "--show-after=1500", testing::kHangGuard, ""},
    };
    const std::string& fake = cached_file(TAMSEL_FAKE_RELEASE_1_0_1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restaged on each round, because a failed round removes the staged folder and a kept one
        // renames the staged file away.
        testing::stage_by_hand(cache_.path(), fake, write_manifest(new_release().manifest));
        target_.start_bound = c.bound;
        // The fake release acts on the first behaviour it matches, and it checks its arguments
        // before $TAMSEL_FAKE_RELEASE. --updated makes it finish the previous update against this
        // process.
        const std::vector<std::string> arguments = {c.behaviour, fmt::format("--updated={}", ::getpid())};
        const Result<std::uint32_t> started = install_staged_update(staged(), arguments, target_);
        if (c.reason.empty()) {
            ASSERT_TRUE(started.ok()) << started.error();
            EXPECT_EQ(read_file(program_), fake);
            // The old copy stays until the new version has seen this one end.
            EXPECT_EQ(read_file(old_copy_path(program_)), kOldProgram);
            EXPECT_NE(log().find(fmt::format("] started the new version (process {})\n", *started)), std::string::npos);
            end_process(*started);
        } else {
            ASSERT_FALSE(started.ok());
            EXPECT_EQ(started.error(), fmt::format("The new version of Tamsel couldn’t be started ({}), so the old one "
                                                   "was kept.",
                                                   c.reason));
            expect_old_program_kept();
            EXPECT_NE(log().find(fmt::format("] rolled back: the new version didn't start ({})\n", c.reason)),
                      std::string::npos);
            // No child left means the install both killed and reaped the version it rolled back.
            EXPECT_EQ(child_processes(), std::vector<pid_t>{}) << "the new version still runs";
        }
    }
}

TEST_F(Install, AcrossFileSystemsTheStagedFileIsCopiedAndGoesOnlyWhenTheCopyDidntStart) {
    // The staged file's rename into the program's folder fails as between
    // two file systems; the copy beside the program is renamed instead.
    const auto rename = target_.ops.rename;
    // Only the staged file's rename returns EXDEV. Every other rename, including the one for the
    // copy made beside the program, goes through the saved original.
    target_.ops.rename = [&](const fs::path& from, const fs::path& to) {
        return from == staged().program ? EXDEV : rename(from, to);
    };
    // The build fails to start, and its staged folder is still removed, even though the file in it
    // was copied rather than moved.
    const Result<std::uint32_t> failed = install({"--version"});
    ASSERT_FALSE(failed.ok());
    expect_old_program_kept();
    EXPECT_FALSE(fs::exists(staged_dir()));

    // Restaged, because the first round removed the staged folder.
    testing::stage_by_hand(cache_.path(), new_program(), write_manifest(new_release().manifest));
    const Result<std::uint32_t> started = install(stays_running());
    ASSERT_TRUE(started.ok()) << started.error();
    end_process(*started);
    EXPECT_EQ(read_file(program_), new_program());
    // After a copy that started, the staged file stays in the cache, unlike after a rename.
    EXPECT_EQ(read_file(staged_dir() / "tamsel"), new_program());
    // tamsel.old remains because the new version was killed before it could remove it.
    EXPECT_EQ(folder_names(app_), (std::vector<std::string>{"tamsel", "tamsel.old"}));
    struct stat info {};
    ASSERT_EQ(::stat(program_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0751U);
}

TEST_F(Install, ARenameBackThatFailsSaysWhereTheOldProgramIs) {
    const auto rename = target_.ops.rename;
    const fs::path old = old_copy_path(program_);
    target_.ops.rename = [&](const fs::path& from, const fs::path& to) {
        // Only renaming tamsel.old back fails, with EIO. The earlier rename that made it
        // succeeded, so the old program stays at old, and the message names that path.
        return from == old ? EIO : rename(from, to);
    };
    const Result<std::uint32_t> failed = install({"--version"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), fmt::format("The new version of Tamsel couldn’t be started (it exited with code 0 before "
                                          "its window opened), and the old one couldn’t be put back: it is at {}.",
                                          old.native()));
    EXPECT_EQ(read_file(old), kOldProgram);
}

TEST_F(Install, FailuresBeforeTheSwapChangeNothing) {
    const std::string changed =
        "The downloaded update was changed after it was checked, so it is not installed. Check for updates again.";
    const struct {
        const char* name;
        std::function<void(Install&)> prepare;
        std::string message;
    } cases[] = {
        {"staged program gone", [](Install&) { fs::remove(staged_dir() / "tamsel"); },
         "The downloaded update is gone. Check for updates again."},
        {"staged program replaced",
         [](Install&) { testing::write_file(staged_dir() / "tamsel", cached_file(TAMSEL_TEST_PROGRAM_1_0_0)); },
         changed},
        {"staged folder writable by others", [](Install&) { ::chmod(staged_dir().c_str(), 0777); }, changed},
        {"old copy held",
         [](Install& t) {
             // A non-empty folder at tamsel.old can't be cleared, so the install reports that the
             // earlier update is still being cleaned up.
             fs::create_directories(old_copy_path(t.program_) / "busy");
         },
         "The previous update is still being cleaned up. Try again in a moment."},
        {"link refused",
         [](Install& t) {
             // An empty message means the expected error is built below from app_ and the text for
             // the errno.
             t.target_.ops.link = [](const fs::path&, const fs::path&) { return EPERM; };
         },
         ""},
        {"staged rename refused",
         [](Install& t) {
             t.target_.ops.rename = [](const fs::path&, const fs::path&) { return EACCES; };
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::stage_by_hand(cache_.path(), new_program(), write_manifest(new_release().manifest));
        // Resets the ops on each round, so a link or rename replaced in an earlier case doesn't
        // carry over.
        target_.ops = system_file_ops();
        c.prepare(*this);
        const Result<std::uint32_t> result = install({"--version"});
        ASSERT_FALSE(result.ok());
        if (c.message.empty()) {
            // The text for EPERM is "Operation not permitted" and for EACCES "Permission denied".
            // The message names the program's folder.
            EXPECT_EQ(result.error(), fmt::format("Tamsel can’t replace itself in {} ({}). Download the new version "
                                                  "from updates.orvane.example.",
                                                  app_.native(), c.name == std::string("link refused")
                                                                     ? "Operation not permitted"
                                                                     : "Permission denied"));
        } else {
            EXPECT_EQ(result.error(), c.message);
        }
        EXPECT_EQ(read_file(program_), kOldProgram);
        // The held folder is removed so the next case starts with only the program. Every other
        // case must leave the folder with nothing else in it.
        if (std::string(c.name) == "old copy held") {
            fs::remove_all(old_copy_path(program_));
        } else {
            EXPECT_EQ(folder_names(app_), std::vector<std::string>{"tamsel"});
        }
    }
}

// The descriptors a process has open, as "/proc/{id}/fd" lists them.
std::set<std::string> open_descriptors(std::uint32_t process) {
    std::set<std::string> names;
    std::error_code error;
    // If the process is gone or the listing fails, error is set and the set stays empty, which
    // never equals {0, 1, 2}.
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", process), error)) {
        names.insert(entry.path().filename().native());
    }
    return names;
}

// A signal set line of "/proc/{id}/status" ("SigBlk:", "SigIgn:") as bits.
std::uint64_t signal_bits(std::uint32_t process, const std::string& key) {
    std::istringstream status(read_file(fmt::format("/proc/{}/status", process)));
    for (std::string line; std::getline(status, line);) {
        // The value is hexadecimal, and stoull skips the tab in front of it. Bit n-1 stands for
        // signal n.
        if (line.starts_with(key)) return std::stoull(line.substr(key.size()), nullptr, 16);
    }
    // A missing key gives all bits set, so the "bit is clear" checks fail instead of passing.
    return ~0ULL;
}

TEST_F(Install, TheNewVersionInheritsNoDescriptorSignalMaskOrIgnoredSignal) {
    // Sets up three things a child could carry across fork and exec: a descriptor without
    // close-on-exec, SIGUSR1 blocked, and SIGUSR2 ignored.
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec, on purpose
    ASSERT_GE(leaked, 3);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_action {};
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous_action), 0);

    // The install runs while all three are in effect. They are undone right after, before any
    // assertion can return early, so later tests see this process as it was.
    const Result<std::uint32_t> started = install(stays_running());

    ::sigaction(SIGUSR2, &previous_action, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::close(leaked);
    ASSERT_TRUE(started.ok()) << started.error();
    // The loader's own descriptors come and go while it starts; only the
    // standard streams stay.
    const std::set<std::string> standard = {"0", "1", "2"};
    // Waits for the set to settle, because descriptors opened during start-up close later.
    testing::wait_until([&] { return open_descriptors(*started) == standard; });
    EXPECT_EQ(open_descriptors(*started), standard);
    EXPECT_EQ(signal_bits(*started, "SigBlk:") & (1ULL << (SIGUSR1 - 1)), 0U);
    EXPECT_EQ(signal_bits(*started, "SigIgn:") & (1ULL << (SIGUSR2 - 1)), 0U);
    end_process(*started);
}

// [SECTION] Restart to update

class Restart : public Install {
public:
    Restart() {
        // A fresh UpdateShared per test. repaint only counts its calls, so a test can check how
        // many redraws were asked for.
        updater_.shared = std::make_shared<UpdateShared>();
        updater_.repaint = [this] { ++repaints_; };
    }
    void make_ready() {
        // Under the shared mutex, puts in the staged update and a Ready status, as a finished
        // download would.
        const std::lock_guard lock(updater_.shared->mutex);
        updater_.shared->staged = staged();
        updater_.shared->status = ready_status(new_release().manifest);
    }
    void restart(bool job_busy) {
        // Toasts are collected instead of shown, so tests can check that none or exactly one was
        // asked for.
        restart_to_update(job_busy, updater_, [this](ToastRequest toast) { toasts_.push_back(toast); }, target_);
    }
    bool installing() {
        const std::lock_guard lock(updater_.shared->mutex);
        return updater_.shared->installing;
    }
    // The install thread's end, then a frame's look at the updater.
    UpdateFrameResult next_frame() {
        // Waits, within kHangGuard, for the install thread to end, then runs one frame step with
        // the current time.
        EXPECT_TRUE(wait_for_update_install(*updater_.shared, testing::kHangGuard));
        return update_frame_step(updater_, false, last_check_, announced_, std::chrono::steady_clock::now(), 0, true,
                                 [](Updater&, bool) {});
    }
    Updater updater_;
    std::atomic<int> repaints_{0};
    std::vector<ToastRequest> toasts_;
    std::optional<std::uint64_t> last_check_;
    std::optional<std::string> announced_{"1.0.1"};
};

TEST_F(Restart, NothingHappensWhileAJobIsBusy) {
    make_ready();
    restart(true);
    EXPECT_TRUE(toasts_.empty());
    EXPECT_FALSE(installing());
    EXPECT_FALSE(next_frame().quit);
    expect_old_program_kept();
}

TEST_F(Restart, WithoutAReadyUpdateOnlyAToastSaysSo) {
    restart(false);
    ASSERT_EQ(toasts_.size(), 1U);
    EXPECT_EQ(toasts_[0].id, "update-failed");
    EXPECT_EQ(toasts_[0].title, "Couldn’t update Tamsel");
    EXPECT_EQ(toasts_[0].body, "No update is ready to install.");
    EXPECT_TRUE(toasts_[0].is_error);
    EXPECT_EQ(update_status(updater_), idle_status());
}

// A package's program is the system's to replace: not even an update that
// is somehow ready is installed, and no toast asks for anything.
TEST_F(Restart, AProgramInstalledAsAPackageInstallsNothing) {
    make_ready();
    // self_update false is the packaged case. The Ready status and the staged file from make_ready
    // must both survive the press.
    updater_.self_update = false;
    restart(false);
    EXPECT_FALSE(installing());
    EXPECT_TRUE(toasts_.empty());
    EXPECT_FALSE(next_frame().quit);
    expect_old_program_kept();
    EXPECT_TRUE(fs::exists(staged_dir() / "tamsel"));
}

TEST_F(Restart, AFailedInstallBecomesTheStatusTheToastAndALogLine) {
    make_ready();
    // Removing the staged file makes the install fail before the swap, with the "gone" message.
    fs::remove(staged_dir() / "tamsel");
    restart(false);
    const UpdateFrameResult frame = next_frame();
    const std::string message = "The downloaded update is gone. Check for updates again.";
    EXPECT_EQ(update_status(updater_), failed_status(message));
    // The failed install asks for exactly one repaint.
    EXPECT_EQ(repaints_, 1);
    ASSERT_TRUE(frame.failure);
    EXPECT_EQ(frame.failure->id, "update-failed");
    EXPECT_EQ(frame.failure->title, "Couldn’t update Tamsel");
    EXPECT_EQ(frame.failure->body, message);
    EXPECT_TRUE(frame.failure->is_error);
    EXPECT_NE(log().find("] restart failed: " + message + "\n"), std::string::npos);
    EXPECT_FALSE(frame.quit);
    EXPECT_FALSE(next_frame().failure) << "the failure is shown once";
}

TEST_F(Restart, ASuccessfulInstallQuitsAndIgnoresFurtherRequests) {
    // Stages the fake release. With no behaviour argument or variable, it shows its window at
    // once, so the start counts and the frame quits.
    testing::stage_by_hand(cache_.path(), cached_file(TAMSEL_FAKE_RELEASE_1_0_1),
                           write_manifest(new_release().manifest));
    make_ready();
    restart(false);
    ASSERT_TRUE(next_frame().quit);
    EXPECT_TRUE(toasts_.empty());
    EXPECT_EQ(update_status(updater_).kind, UpdateStatus::Kind::Ready);
    EXPECT_TRUE(updater_.shared->installed);
    // A second press after a successful install is ignored: no new install and no toast.
    restart(false);
    EXPECT_FALSE(installing());
    EXPECT_TRUE(toasts_.empty());
    // End the new version here.
    const std::string text = log();
    const std::string started = "started the new version (process ";
    const size_t at = text.find(started);
    ASSERT_NE(at, std::string::npos);
    // restart_to_update returns no process id, so the id is read from the log line. stoul stops at
    // the ")".
    end_process(static_cast<std::uint32_t>(std::stoul(text.substr(at + started.size()))));
}

// The wait for the new version's window runs beside the frames: the press
// returns at once, and a version that never shows itself is rolled back,
// its failure shown in a later frame.
TEST_F(Restart, TheFramesGoOnWhileTheNewVersionStarts) {
    testing::stage_by_hand(cache_.path(), cached_file(TAMSEL_FAKE_RELEASE_1_0_1),
                           write_manifest(new_release().manifest));
    // The behaviour comes from the environment, which the fake release reads after its arguments.
    const ScopedEnv behaviour("TAMSEL_FAKE_RELEASE", "--never-show");
    target_.start_bound = std::chrono::seconds(5);
    // The install is held at its swap until the presses below are done.
    std::promise<void> let_go;
    const std::shared_future<void> held = let_go.get_future().share();
    // Wraps the real rename, so the install thread blocks there until let_go is set. That keeps
    // installing() true for the presses below.
    target_.ops.rename = [rename = target_.ops.rename, held](const fs::path& from, const fs::path& to) {
        held.wait();
        return rename(from, to);
    };
    make_ready();
    restart(false);
    // The press came back while the install runs.
    EXPECT_TRUE(installing());
    restart(false);  // a second press meanwhile does nothing
    EXPECT_TRUE(toasts_.empty());
    let_go.set_value();
    const UpdateFrameResult frame = next_frame();
    const std::string message =
        "The new version of Tamsel couldn’t be started (its window didn’t open within 5 seconds), so the old one was "
        "kept.";
    ASSERT_TRUE(frame.failure);
    EXPECT_EQ(frame.failure->body, message);
    EXPECT_FALSE(frame.quit);
    EXPECT_EQ(update_status(updater_), failed_status(message));
    expect_old_program_kept();
    // No child left means the version that never showed its window was killed and reaped.
    EXPECT_EQ(child_processes(), std::vector<pid_t>{}) << "the new version still runs";
}

// [SECTION] After a restart

TEST(UpdatedArgument, TakesTheFirstValidProcessId) {
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::uint32_t> process;
    } cases[] = {
        {{"tamsel", "--updated=123"}, 123},
        {{"--updated=+7"}, 7},
        {{"--updated=0"}, 0},
        {{"--updated=4294967295"}, 4294967295U},
        {{"--updated=4294967296", "--updated=9"}, 9},
        {{"--updated="}, std::nullopt},
        {{"--updated=x"}, std::nullopt},
        {{"--updated=12a"}, std::nullopt},
        {{"--updated=-1"}, std::nullopt},
        {{"--updated=+"}, std::nullopt},
        {{"--updated= 5"}, std::nullopt},
        {{"--updated=\xff"}, std::nullopt},
        {{"--updated=5", "--updated=6"}, 5},
        {{"video.mp4", "-updated=5"}, std::nullopt},
    };
    // The first "--updated=" argument whose decimal value fits in 32 bits wins, and a leading "+"
    // is allowed. Empty values, a sign alone, a minus, spaces, trailing characters and overflow
    // such as 4294967296 are skipped, and "-updated" with one dash doesn't count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        EXPECT_EQ(updated_process(c.arguments), c.process);
    }
}

TEST(FinishPreviousUpdate, RemovesTheOldCopyAndLogsIt) {
    const TempDir cache;
    const ScopedEnv env("TAMSEL_CACHE_DIR", cache.path().native());
    const TempDir state;
    const ScopedEnv state_env("XDG_STATE_HOME", state.path().native());
    const TempDir app;
    const fs::path program = app / "tamsel";
    testing::write_file(program, "new");
    testing::write_file(old_copy_path(program), "old");
    // An id that is not this process's parent is not waited for.
    const std::vector<std::string> arguments = {"tamsel", fmt::format("--updated={}", ::getpid())};
    // The program path is passed in, so the test's own folder is cleaned rather than the running
    // binary's.
    finish_previous_update(arguments, program);
    EXPECT_EQ(folder_names(app.path()), std::vector<std::string>{"tamsel"});
    const std::string text = read_file(state / "tamsel" / "tamsel.log");
    EXPECT_NE(text.find("] started 1.0.0 (202611171833) after the update\n"), std::string::npos);
    EXPECT_NE(text.find(fmt::format("] removed {}.old\n", program.native())), std::string::npos);
}

TEST(FinishPreviousUpdate, HandsAnOldCopyItCannotRemoveToTheCleanUpThread) {
    const TempDir cache;
    const ScopedEnv env("TAMSEL_CACHE_DIR", cache.path().native());
    const TempDir state;
    const ScopedEnv state_env("XDG_STATE_HOME", state.path().native());
    const TempDir app;
    const fs::path program = app / "tamsel";
    const fs::path old = old_copy_path(program);
    testing::write_file(program, "new");
    fs::create_directories(old / "held");  // a folder with something in it can't be removed
    // There is no --updated argument, yet the existing old copy is still attempted.
    finish_previous_update(std::vector<std::string>{"tamsel"}, program);
    EXPECT_TRUE(fs::exists(old));
    const fs::path log = state / "tamsel" / "tamsel.log";
    // Nothing is logged as removed while the held folder blocks the removal.
    EXPECT_EQ(read_file(log).find("removed"), std::string::npos);

    // Once the folder is emptied, the background clean-up removes it and logs the removal.
    // wait_until polls the log for that line.
    fs::remove(old / "held");
    const std::string removed = fmt::format("] removed {}\n", old.native());
    testing::wait_until([&] { return read_file(log).find(removed) != std::string::npos; });
    EXPECT_NE(read_file(log).find(removed), std::string::npos);
    EXPECT_FALSE(fs::exists(old));
}

TEST(RemoveFileRetrying, GoneCountsAsRemovedAndAFolderWithFilesStays) {
    const TempDir temp;
    // A missing file counts as removed.
    EXPECT_TRUE(remove_file_retrying(temp / "missing", 1));
    fs::create_directories(temp / "tamsel.old" / "inside");
    EXPECT_FALSE(remove_file_retrying(temp / "tamsel.old", 2));
    EXPECT_TRUE(fs::exists(temp / "tamsel.old"));
    // old_copy_path appends ".old" to the whole file name, keeping the folder.
    EXPECT_EQ(old_copy_path("/opt/Tamsel/tamsel"), fs::path("/opt/Tamsel/tamsel.old"));
}

}  // namespace
}  // namespace tamsel
