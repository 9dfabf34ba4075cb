#pragma once
// The process entry: reading the command line (by the table in
// cli/command_line.h), --help, the console modes that run without a window
// (--version, --self-test, --update-test, --bench), `tamsel fit`, and the
// start of the windowed program. Nothing here opens the display: --help, an
// unknown option, the console modes and `tamsel fit` end before the window
// is started.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "destinations.h"
#include "media/convert.h"
#include "result.h"

namespace tamsel {

enum class ConsoleMode { Version, SelfTest, UpdateTest, Bench };

// What the command line asks for. Only the first argument can select a
// console mode, and only when it is exactly a mode word; the operands (the
// arguments that are no option, and all after "--") are the files and
// folders to add.
struct CommandLine {
    std::optional<ConsoleMode> mode;
    std::vector<std::string> mode_arguments;  // the arguments after a mode's word
    bool help = false;                        // --help or -h
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> options;  // the arguments read as options, as given
    // The subcommand named first ("tamsel fit"), or none: the window's start.
    const cli::CommandSpec* command = nullptr;
    std::vector<cli::GivenOption> given;  // the options as read, each with its value
};

// The exit code of a command line the table doesn't read.
inline constexpr int kExitUsage = 2;

// `arguments` are those after the program's name. Paths are made absolute
// against `current` (the program's working folder when empty), so they name
// the same files whatever folder is current later, and in the instance they
// are handed to; the empty path stays as it is. The failure is the line for
// the terminal that names an unknown option.
Result<CommandLine> read_command_line(std::span<const std::string> arguments,
                                      const std::filesystem::path& current = {});

// Runs the process: --help, a console mode, `tamsel fit`, or else `windowed` (the window,
// which console-only builds lack). Gives the exit code: an unknown option
// is refused with kExitUsage before anything else runs.
int run_main(std::span<const std::string> arguments,
             const std::function<int(const CommandLine&)>& windowed = {});

// `tamsel fit`: its options read over the saved settings (a usage error
// ends it with kExitUsage), then the run. Gives the exit code.
int run_fit_command(const CommandLine& line);

// [SECTION] The bench

// One conversion to measure; its label is also the copy's file stem.
struct BenchCase {
    std::string label;
    Destination destination;
};

// The cases, in order; the HEVC one only where an HEVC encoder exists.
std::vector<BenchCase> bench_cases(bool has_hevc_encoder);

// The clip's length in seconds from the argument after "--bench": 10 when
// there is none or it is no number; a number must be above 0 and at most an
// hour (a failure sentence otherwise).
Result<double> bench_length(const std::optional<std::string_view>& argument);

// "bench: {label}: {w} × {h} {fps}, {size} in {s} s = {x}× real time, …"
std::string bench_report_line(const BenchCase& bench_case, const ConvertOutcome& outcome, double length);

// The whole mode: every line on standard output, each beginning with "bench".
// Gives the exit code: 0 when every case ran, 1 after a "bench failed" line
// (or a stop).
int run_bench(const std::optional<std::string_view>& argument);

}  // namespace tamsel
