#pragma once
// A session bus of the test's own, on which the desktop portal
// (xdg-desktop-portal, with the GTK file chooser behind it) is started when
// it is first asked for, as on a desktop. While it lives, the test's
// DBUS_SESSION_BUS_ADDRESS names it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace tamsel::testing {

class PortalBus {
public:
    PortalBus() {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // What the bus starts inherits its environment: no accessibility
        // bus of its own, and settings kept in memory.
        std::vector<std::string> environment = {"NO_AT_BRIDGE=1", "GTK_A11Y=none", "GSETTINGS_BACKEND=memory"};
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
        const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv),
                                           envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        if (spawned != 0) pid_ = 0;
        std::string address;
        char c = 0;
        while (pid_ != 0 && ::read(pipe_ends[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(pipe_ends[0]);
        if (!address.empty()) address_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    }
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;
    ~PortalBus() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    bool running() const { return address_.has_value(); }

private:
    pid_t pid_ = 0;
    std::optional<ScopedEnv> address_;
};

}  // namespace tamsel::testing
