// File dialogs through zenity, started with an argument list (never through
// a shell) and read from a pipe while the caller's window keeps answering.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "shell/shell.h"
#include "utf8.h"

// Declared here so posix_spawnp can hand zenity this process's environment unchanged.
extern char** environ;

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// The extensions of the video filter, in the order the dialog lists them.
constexpr std::string_view kVideoExtensions[] = {"mp4", "m4v", "mov", "qt",  "mkv",  "webm", "avi",
                                                 "wmv", "asf", "mts", "m2ts", "ts",  "3gp",  "3g2",
                                                 "mpg", "mpeg", "flv", "hevc", "264", "265"};

// "*.[mM][pP]4": the pattern of one extension in any letter case.
std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    // Each letter becomes a bracket of its lower and upper form, and digits are copied as they
    // are, so "3gp" gives "*.3[gG][pP]" and "264" gives "*.264".
    for (const char c : extension) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte) != 0) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(byte));
            pattern += static_cast<char>(std::toupper(byte));
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

}  // namespace

std::vector<std::string> file_dialog_arguments(std::optional<std::uint64_t> owner, std::string_view title,
                                               bool pick_folder) {
    // The program name is not included; file_open_dialog puts "zenity" in front. The newline
    // separator is what file_dialog_paths splits on.
    std::vector<std::string> arguments = {"--file-selection", "--modal", "--title=" + std::string(title),
                                          "--separator=\n"};
    // The owner's number goes to zenity's --attach, so the dialog stays with that window.
    if (owner) arguments.push_back("--attach=" + fmt::format("{}", *owner));
    // A folder pick returns before --multiple and the filters, so it lists folders only and yields
    // one choice.
    if (pick_folder) {
        arguments.push_back("--directory");
        arguments.push_back("--ok-label=Save here");
        return arguments;
    }
    arguments.push_back("--multiple");
    arguments.push_back("--ok-label=Add");
    // One filter line: the label, a bar, then one space-separated any-case pattern per extension
    // in kVideoExtensions order.
    std::string videos = "--file-filter=Videos |";
    for (const std::string_view extension : kVideoExtensions) videos += " " + any_case_pattern(extension);
    arguments.push_back(videos);
    arguments.push_back("--file-filter=All files | *");
    return arguments;
}

std::vector<fs::path> file_dialog_paths(std::string_view output, bool pick_folder) {
    std::vector<fs::path> paths;
    // Only absolute paths that exist are kept; the error_code overload means a path that can't be
    // checked is dropped instead of throwing.
    while (!output.empty()) {
        const size_t end = output.find('\n');
        const fs::path path(output.substr(0, end));
        std::error_code error;
        if (path.is_absolute() && fs::exists(path, error)) paths.push_back(path);
        // A last line with no trailing newline ends the loop here.
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    if (pick_folder) {
        // A folder pick yields at most one path, the first that passed.
        if (paths.size() > 1) paths.resize(1);
        return paths;
    }
    // Files come back ordered by compare_by_file_name; stable_sort keeps zenity's order for paths
    // that compare equal.
    std::stable_sort(paths.begin(), paths.end(), compare_by_file_name);
    return paths;
}

std::vector<fs::path> file_open_dialog(std::optional<std::uint64_t> owner, std::string_view title, bool pick_folder,
                                       const std::function<void()>& while_open) {
    int ends[2];
    // No pipe means no dialog: an empty list, the same as a cancel.
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 copy of the write end becomes zenity's standard output, and that copy does not keep
    // O_CLOEXEC; the original ends still close on exec.
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> arguments = file_dialog_arguments(owner, title, pick_folder);
    arguments.insert(arguments.begin(), "zenity");
    std::vector<char*> argv;
    // argv points into the strings of `arguments`, which must stay alive and unchanged until
    // posix_spawnp returns.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "zenity", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return {};
    }

    std::string output;
    char buffer[4096];
    pollfd reading{ends[0], POLLIN, 0};
    while (true) {
        // The 30 ms timeout means while_open runs about every 30 ms while zenity is open, which
        // keeps the caller's window answering.
        const int ready = ::poll(&reading, 1, 30);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got > 0) {
                output.append(buffer, static_cast<size_t>(got));
                // More output may be waiting, so it is read again before while_open gets its turn.
                continue;
            }
            // 0 is end-of-file: zenity closed its output, normally by exiting. Any read error
            // other than EINTR also ends the loop.
            if (got == 0 || errno != EINTR) break;
        }
        if (while_open) while_open();
    }
    ::close(ends[0]);
    int status = 0;
    // Reaps zenity, retrying when a signal interrupts the wait, so no zombie is left.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Cancelled, closed, or zenity could not show the dialog.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    // Output is parsed only after a clean exit, so the paths of a dialog that failed are never
    // used.
    return file_dialog_paths(output, pick_folder);
}

}  // namespace tamsel
