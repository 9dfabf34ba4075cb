// scripts/install-deps.sh while another package manager holds the package
// manager's locks, as apt holds them: the script says that it waits, waits,
// and once the locks are free installs what it was asked for. It installs a
// small real package from Debian's mirror, and removes it again: it needs
// root and the network.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "waits.h"

namespace tamsel {
namespace {

// Not installed on a Debian 12 system unless asked for; 53 kB, needing only libc.
constexpr const char* kPackage = "hello";

bool installed(const std::string& package) {
    const testing::CommandResult status = testing::run_command({"dpkg-query", "-W", "-f=${Status}", package});
    return status.exit_code == 0 && status.output == "install ok installed";
}

// A process that holds the locks as apt does while it installs and updates:
// write locks through fcntl on dpkg's front-end lock and on the lock of apt's
// lists. Another package manager's lock is waited for first.
class LockHolder {
public:
    LockHolder() {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            for (const char* path : {"/var/lib/dpkg/lock-frontend", "/var/lib/apt/lists/lock"}) {
                const int file = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                if (file < 0 || ::fcntl(file, F_SETLKW, &lock) != 0) ::_exit(1);
            }
            const char held = 1;
            if (::write(ready[1], &held, 1) != 1) ::_exit(1);
            char none = 0;
            while (::read(release[0], &none, 1) < 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        ready_ = ready[0];
        release_ = release[1];
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    ~LockHolder() {
        release();
        if (ready_ >= 0) ::close(ready_);
    }

    // Whether it holds both locks by now.
    bool holds() const {
        pollfd ready{ready_, POLLIN, 0};
        char held = 0;
        return ::poll(&ready, 1, 0) == 1 && ::read(ready_, &held, 1) == 1 && held == 1;
    }

    // Lets the locks go (its end) and waits for it to end.
    void release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int release_ = -1;
};

// The script, run with its standard output and error in one pipe that the
// test reads as it goes.
class ScriptRun {
public:
    explicit ScriptRun(const std::vector<std::string>& arguments) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
        std::vector<std::string> command = {"bash", TAMSEL_INSTALL_DEPS};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : command) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "bash", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        output_fd_ = ends[0];
        ::fcntl(output_fd_, F_SETFL, O_NONBLOCK);
    }
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;
    ~ScriptRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_fd_ >= 0) ::close(output_fd_);
    }

    bool started() const { return pid_ > 0; }

    // What it wrote so far.
    const std::string& output() {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(output_fd_, buffer, sizeof buffer)) > 0) output_.append(buffer, static_cast<size_t>(got));
        return output_;
    }

    // Its exit code once it has ended.
    std::optional<int> exit_code() {
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
            }
        }
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::string output_;
    std::optional<int> exit_code_;
};

class InstallDeps : public ::testing::Test {
protected:
    ~InstallDeps() override {
        if (installed_here_ && installed(kPackage)) {
            testing::run_command({"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-o", "DPkg::Lock::Timeout=600",
                                  "purge", "-y", "-qq", kPackage});
        }
    }
    bool installed_here_ = false;
};

TEST_F(InstallDeps, WaitsForAnotherPackageManagerAndSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it installs and removes a package with apt-get";
    if (installed(kPackage)) GTEST_SKIP() << kPackage << " is installed already; the test installs and removes it itself";

    LockHolder holder;
    ASSERT_TRUE(testing::wait_until([&] { return holder.holds(); }));
    installed_here_ = true;
    ScriptRun script({kPackage});
    ASSERT_TRUE(script.started());
    const std::string waiting = "install-deps: waiting for another package manager to finish…\n";
    EXPECT_TRUE(testing::wait_until([&] {
        return script.output().find(waiting) != std::string::npos || script.exit_code().has_value();
    }));
    ASSERT_EQ(script.exit_code(), std::nullopt) << "it ended while the locks were held:\n" << script.output();
    EXPECT_FALSE(installed(kPackage));

    holder.release();
    EXPECT_TRUE(testing::wait_until([&] { return script.exit_code().has_value(); }));
    EXPECT_EQ(script.exit_code(), 0) << script.output();
    EXPECT_NE(script.output().find(waiting + "install-deps: the package manager is free; going on\n"), std::string::npos)
        << script.output();
    EXPECT_TRUE(installed(kPackage));
}

}  // namespace
}  // namespace tamsel
