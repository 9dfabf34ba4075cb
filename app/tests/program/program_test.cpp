// The program file run as a user or a script runs it: console modes with no
// display, their output lines, exit codes and the folders they leave.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/usage.h"
#include "command.h"
#include "console/console.h"
#include "console/stop_signals.h"
#include "test_support.h"
#include "unserved_display.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::CommandResult;
using testing::run_command;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each run gets a cache folder of its own and no display.
class ProgramRun : public ::testing::Test {
protected:
    CommandResult run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TAMSEL_PROGRAM);
        return run_command(arguments);
    }
    CommandResult run_with_errors(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TAMSEL_PROGRAM);
        return testing::run_command_with_errors(arguments);
    }

    TempDir cache_;
    ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    TempDir state_;
    ScopedEnv state_env_{"XDG_STATE_HOME", state_.path().native()};
    ScopedEnv display_{"DISPLAY", std::nullopt};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(ProgramRun, VersionPrintsTheVersionAndBuild) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"--version", "clip.mp4", "--bench"}}) {
        const CommandResult result = run(arguments);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.output, "1.0.0 (202611171833)\n");
    }
}

// Anything but a mode word first opens the window, which needs a display.
TEST_F(ProgramRun, AStartWithoutAModeWantsTheWindow) {
    TempDir runtime;  // no running instance to hand the paths to
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().native());
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"clip.mp4", "--version"},
          std::vector<std::string>{"--updated=2147483647", "clip.mp4"}, std::vector<std::string>{"--", "--x.mp4"},
          std::vector<std::string>{"-x.mp4"}}) {
        const CommandResult result = run_with_errors(arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(result.errors.starts_with("Tamsel couldn't start: ")) << result.errors;
    }
}

// --help and -h print the usage on standard output and end, with no
// display to open a window on.
// `tamsel` holds no window: a start that wants one becomes the window
// program, ../lib/tamsel/tamsel-window from the program file's own folder,
// with the arguments as they were given. A stand-in there shows what it was
// handed; without one, the start says what is missing and the console modes
// still run.
TEST_F(ProgramRun, AWindowsStartBecomesTheWindowProgramBesideIt) {
    TempDir installed;
    fs::create_directories(installed / "bin");
    fs::copy_file(TAMSEL_PROGRAM, installed / "bin" / "tamsel");
    const std::string program = (installed / "bin" / "tamsel").native();
    const fs::path window = installed / "lib" / "tamsel" / "tamsel-window";

    const CommandResult missing = testing::run_command_with_errors({program, "clip.mp4"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.errors, fmt::format("tamsel: Tamsel’s window couldn’t be started: {} (No such file or directory).\n",
                                          window.native()));
    EXPECT_EQ(run_command({program, "--version"}).output, "1.0.0 (202611171833)\n");

    fs::create_directories(window.parent_path());
    write_file(window, "#!/bin/sh\necho \"window: $*\"\n");
    fs::permissions(window, fs::perms::owner_all);
    const std::vector<std::string> starts[] = {
        {},
        {"clip.mp4", "../other clip.mp4"},
        {"--updated=12", "--", "--x.mp4"},
    };
    for (const std::vector<std::string>& arguments : starts) {
        std::vector<std::string> command = {program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const CommandResult started = testing::run_command_with_errors(command);
        EXPECT_EQ(started.exit_code, 0) << started.errors;
        EXPECT_EQ(started.output, fmt::format("window: {}\n", fmt::join(arguments, " ")));
    }
    // The console modes stay in `tamsel`.
    EXPECT_EQ(run_command({program, "--version"}).output, "1.0.0 (202611171833)\n");
    EXPECT_EQ(run_command({program, "fit", "--help"}).output.find("window: "), std::string::npos);
}

TEST_F(ProgramRun, HelpPrintsTheUsageWithoutAWindow) {
    const cli::ProgramSpec& program = cli::tamsel_command_line();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
          std::vector<std::string>{"clip.mp4", "-h", "--nonsense"}}) {
        const CommandResult result = run_with_errors(arguments);
        EXPECT_EQ(result.exit_code, 0) << arguments.front();
        EXPECT_EQ(result.output, cli::usage_text(program, program.command));
        EXPECT_EQ(result.errors, "");
    }
}

// An option the program doesn't know ends it with one line on standard
// error and exit code 2, before the hand-over to a running window (which
// would claim its place in the runtime folder) and before the window.
TEST_F(ProgramRun, AnUnknownOptionIsRefusedBeforeAnythingElse) {
    TempDir runtime;
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().native());
    const struct {
        std::vector<std::string> arguments;
        const char* line;
    } cases[] = {
        {{"--nonsense"}, "tamsel: unknown option \"--nonsense\"; tamsel --help lists the options.\n"},
        {{"--fit", "discord", "x.mp4"}, "tamsel: unknown option \"--fit\"; tamsel --help lists the options.\n"},
        {{"x.mp4", "--Version"}, "tamsel: unknown option \"--Version\"; tamsel --help lists the options.\n"},
    };
    for (const auto& c : cases) {
        const CommandResult result = run_with_errors(c.arguments);
        EXPECT_EQ(result.exit_code, 2) << c.line;
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, c.line);
    }
    EXPECT_TRUE(fs::is_empty(runtime.path()));
}

// --help and an unknown option never open the display: not a connection
// reaches it. A start that wants the window connects to the same display,
// which shows the display is one the program would reach.
TEST_F(ProgramRun, HelpAndAnUnknownOptionNeverConnectToTheDisplay) {
    testing::UnservedDisplay display;
    ASSERT_TRUE(display.ready());
    const ScopedEnv display_env("DISPLAY", display.display());
    TempDir runtime;
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().native());
    const std::pair<std::vector<std::string>, int> cases[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{"--nonsense"}, 2}};
    for (const auto& [arguments, exit_code] : cases) {
        const testing::WatchedRun run = testing::run_watching(TAMSEL_PROGRAM, display, arguments);
        EXPECT_EQ(run.exit_code, exit_code) << arguments.front();
        EXPECT_FALSE(run.connected) << arguments.front();
    }
    const testing::WatchedRun window = testing::run_watching(TAMSEL_PROGRAM, display, {"clip.mp4"});
    EXPECT_TRUE(window.connected);
    EXPECT_EQ(window.exit_code, 1);  // the display never answered
}

TEST_F(ProgramRun, SelfTestPassesEveryCheckAndLeavesNothing) {
    const CommandResult result = run({"--self-test"});
    const std::vector<std::string> lines = report_lines(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Self-test: 37 passed, 0 failed") << result.output;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(lines.front(), "  H.264 encoders: x264 (software)");
    EXPECT_EQ(result.output.find("FAILED"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(cache_.path()));
}

TEST_F(ProgramRun, SelfTestThatCannotWriteFailsInAnOrderlyWay) {
    write_file(cache_ / "file", "x");
    const ScopedEnv beneath_a_file("TAMSEL_CACHE_DIR", (cache_ / "file").native());
    const CommandResult result = run({"--self-test"});
    EXPECT_EQ(result.exit_code, 1);
    const std::vector<std::string> lines = report_lines(result.output);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "FAILED: a test clip can be made (The test clip couldn’t be written (Not a directory).)");
    EXPECT_EQ(lines.back(), "Self-test: 8 passed, 1 failed");
}

TEST_F(ProgramRun, BenchPrintsItsLinesAndRemovesItsScratchFolder) {
    const CommandResult result = run({"--bench", "2", "ignored"});
    EXPECT_EQ(result.exit_code, 0);
    const std::vector<std::string> lines = report_lines(result.output);
    ASSERT_EQ(lines.size(), 7u) << result.output;
    EXPECT_EQ(lines[0], "bench: H.264 encoders: x264 (software)");
    EXPECT_EQ(lines[1], "bench: HEVC encoders: x265 (software)");
    EXPECT_TRUE(lines[2].starts_with("bench: Decoders: HEVC ")) << lines[2];
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex(R"(bench: source 0:02 · 1920 × 1080 · 30 fps · H\.264 · [\d.]+ MB \(made in \d+\.\d\d s\))")))
        << lines[3];
    // The size check's attempts and the encoder's passes apart: every copy
    // of a known length is made in two passes.
    const std::regex report(R"(bench: (.+): (\d+) × (\d+) [\d.]+ fps, [\d.]+ [KMG]?B in \d+\.\d\d s = \d+\.\d× real time, )"
                            R"([12] attempt\(s\), (\d+) encoder pass\(es\), \d+ frames/s counting every encoder pass, )"
                            R"(encoder (x264|x265))");
    const char* labels[] = {"1080p H.264 (Discord Nitro)", "Discord 20 MB", "1080p HEVC (smaller)"};
    for (int i = 0; i < 3; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[4 + i], match, report)) << lines[4 + i];
        EXPECT_EQ(match[1].str(), labels[i]);
        EXPECT_EQ(match[4].str(), "2") << lines[4 + i];
        EXPECT_EQ(match[5].str(), i == 2 ? "x265" : "x264");
    }
    EXPECT_TRUE(fs::is_empty(cache_.path()));
}

// A bench that fails says so and ends with exit code 1, so that a script
// that runs it can tell.
TEST_F(ProgramRun, BenchRefusesALengthItCannotMake) {
    for (const std::string length : {"-1", "0"}) {
        const CommandResult result = run({"--bench", length});
        EXPECT_EQ(result.exit_code, 1) << length;
        EXPECT_EQ(result.output,
                  "bench failed: the length must be more than 0 and at most 3600 seconds, not " + length + "\n");
        EXPECT_TRUE(fs::is_empty(cache_.path()));
    }
}

TEST_F(ProgramRun, BenchThatCannotWriteItsClipSaysSo) {
    write_file(cache_ / "file", "x");
    const ScopedEnv beneath_a_file("TAMSEL_CACHE_DIR", (cache_ / "file").native());
    const CommandResult result = run({"--bench", "1"});
    EXPECT_EQ(result.exit_code, 1);
    const std::vector<std::string> lines = report_lines(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "bench failed: The test clip couldn’t be written (Not a directory).");
    EXPECT_EQ(result.output.find("bench: source"), std::string::npos);
}

// A stop signal (the session ends, `kill`, Ctrl+C) while a console mode
// makes a copy: the program's handler takes it (its line in the program's
// log, which plain death by the signal leaves unwritten), the copy is
// cancelled, the mode's scratch folder goes within the close's 5 seconds,
// and the process ends by that signal.
TEST_F(ProgramRun, AStopSignalDuringAConsoleModesCopyLeavesNothing) {
    const struct Case {
        std::vector<std::string> arguments;
        const char* scratch;
        const char* last_line;
        int signal;
    } cases[] = {
        {{"--bench", "2"}, "bench", "bench stopped", SIGTERM},
        {{"--self-test"}, "selftest", "Self-test stopped", SIGINT},
    };
    for (const Case& c : cases) {
        TempDir out;
        std::vector<std::string> arguments = {TAMSEL_PROGRAM};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (out / "stdout.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);

        // Until its copy is being written.
        const fs::path scratch = cache_ / fmt::format("tamsel-{}-{}", c.scratch, pid);
        EXPECT_TRUE(testing::wait_until([&] {
            std::error_code none;
            for (fs::directory_iterator it(scratch, none), end; !none && it != end; it.increment(none)) {
                if (it->path().filename().native().find(".tamsel-") != std::string::npos) return true;
            }
            return false;
        })) << c.scratch;
        ASSERT_EQ(::kill(pid, c.signal), 0);
        const auto told = std::chrono::steady_clock::now();
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const auto took = std::chrono::steady_clock::now() - told;
        std::printf("%s: ended %.0f ms after the signal\n", c.scratch,
                    std::chrono::duration<double, std::milli>(took).count());
        EXPECT_LE(took, kCloseWait) << c.scratch;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.scratch << ": " << status;
        const std::string marker = fmt::format("[{}] SIG{} asked the program to stop.\n", pid, sigabbrev_np(c.signal));
        EXPECT_NE(testing::read_file(state_ / "tamsel" / "tamsel.log").find(marker), std::string::npos)
            << c.scratch << ": the handler never took the signal";
        const std::vector<std::string> lines = report_lines(testing::read_file(out / "stdout.txt"));
        ASSERT_FALSE(lines.empty()) << c.scratch;
        EXPECT_EQ(lines.back(), c.last_line);
        EXPECT_TRUE(fs::is_empty(cache_.path())) << c.scratch;
    }
}

}  // namespace
}  // namespace tamsel
