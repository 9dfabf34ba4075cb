// File dialogs: the desktop portal's file chooser first, then zenity, then
// kdialog, each started with an argument list (never through a shell) and
// read while the caller's window keeps answering.

#include "shell/desktop/file_dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "folders.h"
#include "utf8.h"

// Handed to posix_spawnp below, so each dialog program starts with this process's whole
// environment.
extern char** environ;

namespace tamsel {

namespace fs = std::filesystem;

namespace desktop {

namespace {

// Joins the any-case pattern of each dialog extension with `separator`; with extensions mp4 and
// mkv and " ", the result is "*.[mM][pP]4 *.[mM][kK][vV]".
std::string video_patterns(std::string_view separator) {
    std::string patterns;
    for (const std::string_view extension : dialog_video_extensions()) {
        if (!patterns.empty()) patterns += separator;
        patterns += any_case_pattern(extension);
    }
    return patterns;
}

// [SECTION] A dialog program

struct ProgramEnd {
    // Only meaningful when the program ran to its end; program_answer reads it with WIFEXITED,
    // WTERMSIG and WEXITSTATUS.
    int status = 0;       // as waitpid gives it
    bool closed = false;  // the caller asked the dialog to close
    std::string output;
    std::string errors;
};

// Appends what can be read now; false once the pipe is at its end.
bool read_some(int fd, std::string& into) {
    // One read per call, so a busy pipe can't keep the loop from asking the caller's window in
    // between.
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) into.append(buffer, static_cast<size_t>(got));
    // An interrupted read keeps the pipe open; end of file (0) or any other error gives it up.
    return got > 0 || (got < 0 && errno == EINTR);
}

// Reads the program's output and errors until both end, asking `while_open`
// between reads; when it says no, the program is ended.
void read_until_end(pid_t child, int out, int err, const DialogWait& while_open, ProgramEnd& end) {
    // The 30 ms poll timeout makes `while_open` be asked every few hundredths of a second, even
    // while the dialog prints nothing.
    pollfd pipes[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* into[2] = {&end.output, &end.errors};
    while (pipes[0].fd >= 0 || pipes[1].fd >= 0) {
        const int ready = ::poll(pipes, 2, 30);
        // On a poll failure other than EINTR, reading stops; the caller still waits for the child.
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (pipes[i].revents == 0) continue;
            // A negative fd is skipped by poll, so a finished pipe drops out; the loop ends once
            // both are finished.
            if (!read_some(pipes[i].fd, *into[i])) pipes[i].fd = -1;
        }
        // `closed` makes the SIGTERM go out only once; the loop keeps draining both pipes until
        // the ended program closes them.
        if (while_open && !end.closed && !while_open()) {
            end.closed = true;
            ::kill(child, SIGTERM);
        }
    }
}

// Starts `arguments` (the program looked up on PATH) with its output and
// errors on pipes; none when it couldn't be started.
std::optional<ProgramEnd> run_dialog_program(const std::vector<std::string>& arguments, const DialogWait& while_open) {
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the dup2 onto 1 and 2 gives the child its
    // own copies without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dialog gets no input from us; only its output and errors are read.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp looks argv[0] up on PATH and returns an error number instead of setting errno;
    // nonzero leaves `end` empty.
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The write ends were closed just above: while this process held them, the pipes would never
    // reach end of file and read_until_end would not return.
    std::optional<ProgramEnd> end;
    if (spawned == 0) {
        end.emplace();
        read_until_end(child, out[0], err[0], while_open, *end);
        // Retried on EINTR so the child is always reaped and its status is recorded.
        while (::waitpid(child, &end->status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    return end;
}

// What a dialog program's end means. Both programs exit 0 with a choice and
// 1 when the user cancels; but GTK also exits 1 when it can't reach the
// display, and says so.
DialogAnswer program_answer(std::string_view program, const std::optional<ProgramEnd>& end, bool pick_folder) {
    if (!end) return fail(fmt::format("{} couldn’t be started", program));
    // A dialog the caller closed counts as a cancel, whatever status SIGTERM left.
    if (end->closed) return std::vector<fs::path>{};
    if (!WIFEXITED(end->status)) return fail(fmt::format("{} was ended by signal {}", program, WTERMSIG(end->status)));
    const int code = WEXITSTATUS(end->status);
    if (code == 0) return dialog_answer_paths(end->output, pick_folder);
    // Exit code 1 without the display complaint is a cancel (no paths); with it, the failure lets
    // file_open_dialog try the next program.
    if (code == 1 && end->errors.find("cannot open display") == std::string::npos) return std::vector<fs::path>{};
    // When the errors hold no newline, find gives npos and the whole text is used.
    const std::string first_line = end->errors.substr(0, end->errors.find('\n'));
    return fail(fmt::format("{} ended with code {} ({})", program, code, first_line));
}

}  // namespace

std::vector<std::string_view> dialog_video_extensions() {
    std::vector<std::string_view> extensions;
    for (const VideoFileKind& kind : video_file_kinds()) extensions.push_back(kind.extension);
    return extensions;
}

// "mp4" gives "*.[mM][pP]4": each letter becomes a bracket of its two cases, and other bytes are
// copied as they are. The cast to unsigned char keeps isalpha and the case calls defined for bytes
// above 127.
std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte) == 0) {
            pattern += c;
            continue;
        }
        pattern += '[';
        pattern += static_cast<char>(std::tolower(byte));
        pattern += static_cast<char>(std::toupper(byte));
        pattern += ']';
    }
    return pattern;
}

// Drops relative paths, paths that don't exist (a status error counts as not existing) and, when
// picking a folder, anything that isn't a folder. A folder answer keeps only the first; files are
// stably sorted with compare_by_file_name.
std::vector<fs::path> chosen_paths(std::vector<fs::path> paths, bool pick_folder) {
    std::erase_if(paths, [pick_folder](const fs::path& path) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        return !path.is_absolute() || !fs::exists(status) || (pick_folder && !fs::is_directory(status));
    });
    if (pick_folder) {
        if (paths.size() > 1) paths.resize(1);
        return paths;
    }
    std::stable_sort(paths.begin(), paths.end(), compare_by_file_name);
    return paths;
}

// One path per line; empty lines are skipped and a last line without a newline still counts:
// "a\n\nb" gives a and b.
std::vector<fs::path> dialog_answer_paths(std::string_view output, bool pick_folder) {
    std::vector<fs::path> paths;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        if (end != 0) paths.emplace_back(output.substr(0, end));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return chosen_paths(std::move(paths), pick_folder);
}

// [SECTION] zenity

// Only what zenity's file selection accepts: Debian 12's zenity refuses an
// OK label on it and ends at once.
std::vector<std::string> zenity_arguments(const DialogRequest& request) {
    // A newline separator makes several chosen files come one per line, as dialog_answer_paths
    // reads them.
    std::vector<std::string> arguments = {"--file-selection", "--modal", "--title=" + request.title, "--separator=\n"};
    // The owner window's id is written in decimal.
    if (request.owner) arguments.push_back(fmt::format("--attach={}", *request.owner));
    if (request.pick_folder) {
        arguments.push_back("--directory");
        return arguments;
    }
    arguments.push_back("--multiple");
    arguments.push_back("--file-filter=Videos | " + video_patterns(" "));
    arguments.push_back("--file-filter=All files | *");
    return arguments;
}

DialogAnswer zenity_file_dialog(const DialogRequest& request, const DialogWait& while_open) {
    std::vector<std::string> arguments = zenity_arguments(request);
    arguments.insert(arguments.begin(), "zenity");
    return program_answer("zenity", run_dialog_program(arguments, while_open), request.pick_folder);
}

// [SECTION] kdialog

std::vector<std::string> kdialog_arguments(const DialogRequest& request) {
    std::vector<std::string> arguments = {"--title", request.title};
    if (request.owner) {
        arguments.push_back("--attach");
        arguments.push_back(fmt::format("{}", *request.owner));
    }
    if (request.pick_folder) {
        arguments.push_back("--getexistingdirectory");
        arguments.push_back(".");
        return arguments;
    }
    // --separate-output puts each chosen file on its own line, the form dialog_answer_paths reads.
    arguments.insert(arguments.end(), {"--multiple", "--separate-output", "--getopenfilename", "."});
    // The filter argument is "Name (patterns)" entries joined by "|".
    arguments.push_back("Videos (" + video_patterns(" ") + ")|All files (*)");
    return arguments;
}

DialogAnswer kdialog_file_dialog(const DialogRequest& request, const DialogWait& while_open) {
    std::vector<std::string> arguments = kdialog_arguments(request);
    arguments.insert(arguments.begin(), "kdialog");
    return program_answer("kdialog", run_dialog_program(arguments, while_open), request.pick_folder);
}

}  // namespace desktop

Result<std::vector<fs::path>> file_open_dialog(std::optional<std::uint64_t> owner, std::string_view title,
                                               bool pick_folder, const DialogWait& while_open) {
    const desktop::DialogRequest request{owner, std::string(title), pick_folder};
    using Way = desktop::DialogAnswer (*)(const desktop::DialogRequest&, const DialogWait&);
    std::string why;
    // The first way that gives an answer wins, a cancel (no paths) included; only failures move on
    // to the next way.
    for (const Way way : {desktop::portal_file_dialog, desktop::zenity_file_dialog, desktop::kdialog_file_dialog}) {
        desktop::DialogAnswer answer = way(request, while_open);
        if (answer) return answer;
        // Each failure's text is kept, joined with "; ", for the line written to stderr.
        why += (why.empty() ? "" : "; ") + answer.error();
    }
    std::fprintf(stderr, "Tamsel: no file dialog could be shown: %s.\n", why.c_str());
    // The user gets a fixed sentence; the detailed reasons go only to stderr.
    return fail(pick_folder ? "Tamsel found no file chooser that works here; install zenity to choose a folder."
                            : "Tamsel found no file chooser that works here; install zenity, or drop videos on "
                              "the window.");
}

}  // namespace tamsel
