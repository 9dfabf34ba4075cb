#pragma once
// Runs a program with an argument list (never through a shell) and gives
// its exit code and standard output (and, when asked, its standard error);
// for tests that cross-check files with outside tools such as ffprobe and
// ffmpeg, and that run the program itself.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace tamsel::testing {

struct CommandResult {
    int exit_code = -1;
    std::string output;
    std::string errors;  // standard error, from run_command_with_errors only
};

inline CommandResult run_command(const std::vector<std::string>& arguments) {
    CommandResult result;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned == 0) {
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
        int status = 0;
        ::waitpid(child, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipe_ends[0]);
    return result;
}

// The same, with standard error kept apart from standard output. The exit
// code of a process ended by a signal is 128 plus the signal's number, as a
// shell shows it.
inline CommandResult run_command_with_errors(const std::vector<std::string>& arguments) {
    CommandResult result;
    int output_ends[2];
    int error_ends[2];
    if (::pipe2(output_ends, O_CLOEXEC) != 0) return result;
    if (::pipe2(error_ends, O_CLOEXEC) != 0) {
        ::close(output_ends[0]);
        ::close(output_ends[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error_ends[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output_ends[1]);
    ::close(error_ends[1]);
    if (spawned == 0) {
        // Both pipes read as they fill, so that a child that writes much to
        // one never waits for the other to be read.
        pollfd ends[2] = {{output_ends[0], POLLIN, 0}, {error_ends[0], POLLIN, 0}};
        std::string* into[2] = {&result.output, &result.errors};
        int open_ends = 2;
        char buffer[65536];
        while (open_ends > 0) {
            if (::poll(ends, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (ends[i].fd < 0 || ends[i].revents == 0) continue;
                const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    into[i]->append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    ends[i].fd = -1;
                    --open_ends;
                }
            }
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::close(output_ends[0]);
    ::close(error_ends[0]);
    return result;
}

}  // namespace tamsel::testing
