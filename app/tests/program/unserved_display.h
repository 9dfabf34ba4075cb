#pragma once
// An X display that answers no one, for tests that a start of the program
// never reaches the display: a display number claimed as an X server claims
// one (its lock file), with a listening socket where its clients connect,
// and a run of the program file that takes every connection meanwhile.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "waits.h"

extern char** environ;

namespace tamsel::testing {

namespace fs = std::filesystem;

// The display: its lock file and its socket, gone with the object.
class UnservedDisplay {
public:
    UnservedDisplay() {
        std::error_code ignored;
        fs::create_directories("/tmp/.X11-unix", ignored);
        for (int number = 700; number < 800 && listening_ < 0; ++number) {
            const fs::path lock = fmt::format("/tmp/.X{}-lock", number);
            const int claimed = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
            if (claimed < 0) continue;
            const std::string pid = fmt::format("{:>10}\n", ::getpid());
            const bool written = ::write(claimed, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
            ::close(claimed);
            const fs::path socket_path = fmt::format("/tmp/.X11-unix/X{}", number);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
            const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (written && listening >= 0 && ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listening, 8) == 0) {
                listening_ = listening;
                lock_ = lock;
                socket_ = socket_path;
                display_ = fmt::format(":{}", number);
                break;
            }
            if (listening >= 0) ::close(listening);
            ::unlink(lock.c_str());
        }
    }
    UnservedDisplay(const UnservedDisplay&) = delete;
    UnservedDisplay& operator=(const UnservedDisplay&) = delete;
    ~UnservedDisplay() {
        if (listening_ < 0) return;
        ::close(listening_);
        ::unlink(socket_.c_str());
        ::unlink(lock_.c_str());
    }

    bool ready() const { return listening_ >= 0; }
    const std::string& display() const { return display_; }

    // Whether a client connected since last asked; its connection is closed,
    // which ends its attempt to open the display.
    bool take_connection() {
        const int connection = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return false;
        ::close(connection);
        return true;
    }

private:
    int listening_ = -1;
    fs::path lock_;
    fs::path socket_;
    std::string display_;
};

struct WatchedRun {
    int exit_code = -1;
    bool connected = false;  // to the display
};

// Runs the program to its end, taking every connection to `display`
// meanwhile (a client left waiting for the display's answer would wait for
// good).
inline WatchedRun run_watching(const std::string& program, UnservedDisplay& display, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    WatchedRun run;
    if (spawned != 0) return run;
    const bool ended = wait_until([&] {
        if (display.take_connection()) run.connected = true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return run;
}

}  // namespace tamsel::testing
