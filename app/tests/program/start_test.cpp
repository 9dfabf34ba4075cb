// Two starts of the program file in one session, as a file manager opening
// two videos makes them: the second waits for the first however long the
// first takes to bring its window up, and opens a window of its own only when
// the first dies on the way.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/handoff.h"
#include "test_support.h"
#include "waits.h"
#include "x11_peer.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Longer than a start used to wait for the first one's socket.
constexpr auto kHeld = 6s;

class TwoStarts : public ::testing::Test {
protected:
    TwoStarts() {
        for (const char* folder : {"work", "home", "config", "data", "cache", "run"}) {
            fs::create_directories(scratch_ / folder);
        }
        fs::permissions(scratch_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    ~TwoStarts() override {
        for (const pid_t pid : {first_, second_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts the program file with `video` on its command line, without an
    // automation script (a script's start never hands over).
    pid_t start(const std::string& name, const fs::path& video) {
        std::vector<std::string> environment = {
            "HOME=" + (scratch_ / "home").native(),
            "XDG_CONFIG_HOME=" + (scratch_ / "config").native(),
            "XDG_DATA_HOME=" + (scratch_ / "data").native(),
            "XDG_CACHE_HOME=" + (scratch_ / "cache").native(),
            "XDG_RUNTIME_DIR=" + (scratch_ / "run").native(),
            "TAMSEL_CACHE_DIR=" + (scratch_ / "cache").native(),
            "TAMSEL_UPDATE_DELAY=100000",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch_ / "no-bus").native(),
        };
        for (const char* kept : {"DISPLAY", "LIBGL_ALWAYS_SOFTWARE", "TMPDIR", "PATH"}) {
            if (const char* value = std::getenv(kept)) environment.push_back(std::string(kept) + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, (scratch_ / "work").c_str());
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (scratch_ / (name + ".stderr")).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string program = TAMSEL_PROGRAM;
        std::string argument = video.native();
        std::vector<char*> argv = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        return spawned == 0 ? pid : 0;
    }

    // The exit code, or none when it still runs after `limit`.
    static std::optional<int> wait_for_exit(pid_t& pid, std::chrono::steady_clock::duration limit = testing::kHangGuard) {
        std::optional<int> code;
        testing::wait_until(
            [&] {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                pid = 0;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            limit);
        return code;
    }

    fs::path socket_path() const { return scratch_ / "run" / std::string(hand_off_socket_name); }

    // Whether `pid` holds the hand-over lock (the kernel's list of locks).
    bool holds_lock(pid_t pid) const {
        struct stat lock {};
        if (::stat((scratch_ / "run" / std::string(hand_off_lock_name)).c_str(), &lock) != 0) return false;
        std::ifstream locks("/proc/locks");
        std::string line;
        const std::string inode = ":" + std::to_string(lock.st_ino) + " ";
        while (std::getline(locks, line)) {
            std::istringstream fields(line);
            std::string number, kind, advisory, mode, holder;
            fields >> number >> kind >> advisory >> mode >> holder;
            if (kind == "FLOCK" && holder == std::to_string(pid) && (line + " ").find(inode) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Starts the first one and stops it right after it claimed its place,
    // before its window and socket are up. False when it was caught too late.
    bool start_first_and_hold_it() {
        first_ = start("first", scratch_ / "work" / "one.mp4");
        if (first_ <= 0) return false;
        const bool claimed = testing::wait_until([&] { return holds_lock(first_); });
        ::kill(first_, SIGSTOP);
        if (claimed && !fs::exists(socket_path())) return true;
        ::kill(first_, SIGKILL);
        ::kill(first_, SIGCONT);
        wait_for_exit(first_);
        return false;
    }

    bool hold_first() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (start_first_and_hold_it()) return true;
        }
        ADD_FAILURE() << "the first start was never caught before its socket was up";
        return false;
    }

    // The top-level windows of the program's class.
    std::size_t windows(window::testing::X11Peer& peer) const {
        return peer.find_window("Tamsel") ? 1 : 0;
    }

    testing::TempDir scratch_;
    pid_t first_ = 0;
    pid_t second_ = 0;
};

// The first start is held in its start for longer than a start used to wait
// for it: the second waits all the same, hands its video over once the first
// one's window is up, and ends without a window of its own; the first one's
// window takes the video (its line in the program's log).
TEST_F(TwoStarts, TheSecondWaitsForTheFirstHoweverLongItsStartTakesAndHandsOver) {
    window::testing::X11Peer peer;
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(hold_first());
    second_ = start("second", scratch_ / "work" / "two.mp4");
    const auto started = std::chrono::steady_clock::now();
    // Still waiting, without a window, well past the old wait.
    EXPECT_FALSE(wait_for_exit(second_, kHeld)) << testing::read_file(scratch_ / "second.stderr");
    EXPECT_GE(std::chrono::steady_clock::now() - started, kHeld);
    ASSERT_EQ(windows(peer), 0u) << "the second start opened a window of its own";

    ASSERT_EQ(::kill(first_, SIGCONT), 0);
    EXPECT_EQ(wait_for_exit(second_), 0) << testing::read_file(scratch_ / "second.stderr");
    EXPECT_TRUE(testing::wait_until([&] { return windows(peer) == 1; }));
    const fs::path log = scratch_ / "home" / ".local" / "state" / "tamsel" / "tamsel.log";
    const std::string taken = "[" + std::to_string(first_) + "] Another start handed over 1 path, the first \"" +
                              (scratch_ / "work" / "two.mp4").native() + "\".\n";
    EXPECT_TRUE(testing::wait_until([&] { return testing::read_file(log).find(taken) != std::string::npos; }))
        << testing::read_file(log);
    ASSERT_EQ(::kill(first_, SIGTERM), 0);
    EXPECT_EQ(wait_for_exit(first_), 128 + SIGTERM) << testing::read_file(scratch_ / "first.stderr");
}

// The first start dies before its window is up: the second one, waiting on
// it, takes its place and opens the window.
TEST_F(TwoStarts, TheSecondOpensItsOwnWindowWhenTheFirstDiesWhileStarting) {
    window::testing::X11Peer peer;
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(hold_first());
    second_ = start("second", scratch_ / "work" / "two.mp4");
    // Waiting on the first.
    ASSERT_FALSE(wait_for_exit(second_, 1s)) << testing::read_file(scratch_ / "second.stderr");
    ASSERT_EQ(::kill(first_, SIGKILL), 0);
    ::kill(first_, SIGCONT);
    EXPECT_EQ(wait_for_exit(first_), 128 + SIGKILL);

    EXPECT_TRUE(testing::wait_until([&] { return windows(peer) == 1 && holds_lock(second_); }));
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(socket_path()); }));
    ASSERT_GT(second_, 0);
    ASSERT_EQ(::kill(second_, SIGTERM), 0);
    EXPECT_EQ(wait_for_exit(second_), 128 + SIGTERM) << testing::read_file(scratch_ / "second.stderr");
}

}  // namespace
}  // namespace tamsel
