/*
 * Turns the program's arguments into a CommandLine and dispatches it. read_command_line reads them
 * by the cli table and makes operand paths absolute. run_main then handles, in order, a read
 * failure, --help, the fit subcommand, the four console modes and the windowed callback.
 * run_fit_command reads fit settings over the saved preferences and runs them, with stop signals
 * able to cancel. The bench makes a 1080p test clip in a scratch folder, converts it once per
 * case, prints one report line per case and removes the folder at every end.
 */
#include "console/entry.h"

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/usage.h"
#include "fit/fit.h"
#include "jobs/settings.h"
#include "media/av_helpers.h"
#include "media/capabilities.h"
#include "media/clip.h"
#include "media/probe.h"
#include "numbers.h"
#include "console/console.h"
#include "console/selftest.h"
#include "console/stop_signals.h"
#include "release_identity.h"
#include "shell/shell.h"
#include "texts.h"
#include "updater/updater.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Maps the option that selected a mode to its ConsoleMode. Every other role, and no mode option at
// all, gives none. Each role is listed and there is no default, so a compiler can warn when a new
// role goes unhandled here.
std::optional<ConsoleMode> console_mode(const cli::OptionSpec* mode) {
    if (mode == nullptr) return std::nullopt;
    switch (mode->role) {
        case cli::OptionRole::Version: return ConsoleMode::Version;
        case cli::OptionRole::SelfTest: return ConsoleMode::SelfTest;
        case cli::OptionRole::UpdateTest: return ConsoleMode::UpdateTest;
        case cli::OptionRole::Bench: return ConsoleMode::Bench;
        case cli::OptionRole::Help:
        case cli::OptionRole::EndOfOptions:
        case cli::OptionRole::Updated:
        case cli::OptionRole::To:
        case cli::OptionRole::Out:
        case cli::OptionRole::Start:
        case cli::OptionRole::End:
        case cli::OptionRole::KeepFirst:
        case cli::OptionRole::AllowLowerQuality:
        case cli::OptionRole::PlanOnly:
        case cli::OptionRole::Jobs:
        case cli::OptionRole::Json:
        case cli::OptionRole::Quiet:
        case cli::OptionRole::Notify: break;
    }
    return std::nullopt;
}

// Writes the whole text to standard output: false when it couldn't (a
// closed pipe, a full disk).
bool write_to_standard_output(std::string_view text) {
    // The flush runs even after a short write, so buffered bytes are still pushed. The result is
    // true only when both the write and the flush succeeded.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

}  // namespace

Result<CommandLine> read_command_line(std::span<const std::string> arguments, const std::filesystem::path& current) {
    Result<cli::ReadArguments> read = cli::read_arguments(cli::tamsel_command_line(), arguments);
    if (!read) return read.failure();
    CommandLine line;
    line.mode = console_mode(read->mode);
    line.mode_arguments = std::move(read->mode_arguments);
    line.help = read->help;
    // A command with an empty word is not stored, so `command` stays null and names no subcommand.
    // run_main then falls back to the program's own help and to the window.
    if (!read->command->word.empty()) line.command = read->command;
    // The argument texts are copied out before the next line moves the options into `given`.
    // Swapping the two lines would copy from moved-from values.
    for (const cli::GivenOption& option : read->options) line.options.push_back(option.argument);
    line.given = std::move(read->options);
    std::filesystem::path base = current;
    if (base.empty()) {
        std::error_code error;
        base = std::filesystem::current_path(error);  // none when the folder is gone: paths stay as given
    }
    for (const std::string& operand : read->operands) {
        const std::filesystem::path path(operand);
        // With base /work, "clip.mp4" becomes /work/clip.mp4. "/tmp/a.mp4" and the empty path stay
        // as given, and every operand stays as given when no working folder could be found.
        line.paths.push_back(path.empty() || path.is_absolute() || base.empty() ? path : base / path);
    }
    return line;
}

int run_main(std::span<const std::string> arguments, const std::function<int(const CommandLine&)>& windowed) {
    set_up_ffmpeg_log();
    const Result<CommandLine> read = read_command_line(arguments);
    // A command line the table can't read is refused first, with exit code kExitUsage (2), before
    // help or any mode runs.
    if (!read) {
        keep_standard_descriptors_open();
        std::fprintf(stderr, "tamsel: %s\n", read.error().c_str());
        return kExitUsage;
    }
    const CommandLine& line = *read;
    if (line.help) {
        keep_standard_descriptors_open();
        const cli::ProgramSpec& program = cli::tamsel_command_line();
        // Help for the subcommand that was named, or else for the program itself. The exit code is
        // 1 only when standard output could not take the whole text.
        return write_to_standard_output(cli::usage_text(program, line.command ? *line.command : program.command)) ? 0
                                                                                                                 : 1;
    }
    // The fit subcommand is recognised by comparing addresses with the table's entry, and it is
    // checked ahead of the console modes.
    if (line.command == &cli::fit_command()) return run_fit_command(line);
    if (line.mode) {
        switch (*line.mode) {
            case ConsoleMode::Version: {
                keep_standard_descriptors_open();
                const ReleaseIdentity& identity = release_identity();
                print_line(fmt::format("{} ({})", identity.version, identity.build));
                return 0;
            }
            case ConsoleMode::SelfTest:
                keep_standard_descriptors_open();
                return run_self_test() ? 0 : 1;
            case ConsoleMode::UpdateTest:
                keep_standard_descriptors_open();
                return run_update_test(line.mode_arguments);
            case ConsoleMode::Bench: {
                // Only the first argument after the mode word becomes the bench length; any
                // further ones are ignored.
                const std::optional<std::string_view> length =
                    line.mode_arguments.empty() ? std::nullopt : std::optional<std::string_view>(line.mode_arguments[0]);
                return run_bench(length);
            }
        }
    }
    // Outside the console modes, the descriptors are kept open only when TAMSEL_AUTOMATION is set,
    // to any value, an empty one included.
    if (std::getenv("TAMSEL_AUTOMATION") != nullptr) keep_standard_descriptors_open();
    // The default `windowed` is an empty function. Without one, the message below goes to standard
    // error and the exit code is 1.
    if (windowed) return windowed(line);
    std::fputs("Tamsel's window is not part of this build yet; try --version, --self-test or --bench.\n", stderr);
    return 1;
}

int run_fit_command(const CommandLine& line) {
    keep_standard_descriptors_open();
    // A reader of the outcomes that goes away (`tamsel fit … | head -n 1`)
    // ends no copy halfway: its writes fail, and the copies go on.
    ::signal(SIGPIPE, SIG_IGN);
    // The window's choices, read and never written.
    const Result<FitSettings> settings = read_fit_settings(line.given, line.paths, load_prefs());
    if (!settings) {
        std::fprintf(stderr, "tamsel: %s\n", settings.error().c_str());
        return kExitUsage;
    }
    // run_fit receives a function that registers its stop action with on_stop_signal, passing
    // kCloseWait along.
    return run_fit(*settings, [](std::function<void()> stop) { on_stop_signal(std::move(stop), kCloseWait); });
}

// [SECTION] The bench

std::vector<BenchCase> bench_cases(bool has_hevc_encoder) {
    // The order is fixed: the two H.264 destinations first, then the HEVC case, appended last.
    std::vector<BenchCase> cases = {
        {"1080p H.264 (Discord Nitro)", Destination::discord(DiscordTier::Nitro)},
        {"Discord 20 MB", Destination::discord(DiscordTier::Free)},
    };
    if (has_hevc_encoder) cases.push_back({"1080p HEVC (smaller)", Destination::smaller(Codec::Hevc)});
    return cases;
}

namespace {

// Used both when no length is given and when the argument is not a number.
constexpr double kDefaultBenchSeconds = 10.0;
// The clip is made whole before anything is measured; an hour of 1080p is
// already some 9 GB.
constexpr double kLongestBenchSeconds = 3600.0;

}  // namespace

Result<double> bench_length(const std::optional<std::string_view>& argument) {
    // Only a number that reads but falls out of range fails. "abc" gives the 10-second default,
    // "90.5" gives 90.5, and "0", "-5" or "7200" fail.
    if (!argument) return kDefaultBenchSeconds;
    const std::optional<double> seconds = read_decimal(*argument);
    if (!seconds) return kDefaultBenchSeconds;
    // The negated comparison also rejects NaN, because every comparison with NaN is false.
    if (!std::isfinite(*seconds) || !(*seconds > 0) || *seconds > kLongestBenchSeconds) {
        return fail(fmt::format("the length must be more than 0 and at most 3600 seconds, not {}", *argument));
    }
    return *seconds;
}

// The real-time factor is the clip length divided by the conversion time. A 10 s clip converted in
// 4 s shows 2.5×.
std::string bench_report_line(const BenchCase& bench_case, const ConvertOutcome& outcome, double length) {
    return fmt::format(
        "bench: {}: {} × {} {}, {} in {:.2f} s = {:.1f}× real time, {} attempt(s), {} encoder pass(es), {:.0f} "
        "frames/s counting every encoder pass, encoder {}",
        bench_case.label, outcome.plan.width, outcome.plan.height, fps_text(outcome.plan.fps),
        size_text(static_cast<std::int64_t>(outcome.bytes)), outcome.seconds, length / outcome.seconds,
        outcome.copies_made, outcome.encoder_runs, frames_per_second(outcome), outcome.encoder);
}

namespace {

using Clock = std::chrono::steady_clock;

// The bench between the media start and stop: the capability lines, the
// clip, the cases, until `stop` is set. A failure is the text of its "bench
// failed" line.
Result<void> bench_steps(double length, const fs::path& scratch, const CancelFlag& stop) {
    const Capabilities& capabilities = system_capabilities();
    // The capability report is printed line by line, each line prefixed so that the whole mode's
    // output begins with "bench".
    for (const std::string& line : report_lines(capabilities_report(capabilities))) {
        print_line(fmt::format("bench: {}", line));
    }

    const fs::path source = scratch / "bench-1080p.mp4";
    // Only the making of the source clip is timed here. Each case's time comes from its own
    // ConvertOutcome.
    const Clock::time_point began = Clock::now();
    if (const Result<void> made = write_test_clip(source, {length, 1920, 1080, 30, 20'000'000, true, false}); !made) {
        return fail(made.error());
    }
    const double making = std::chrono::duration<double>(Clock::now() - began).count();
    const Result<VideoInfo> info = probe_video(source);
    if (!info) return fail(info.error());
    print_line(fmt::format("bench: source {} (made in {:.2f} s)", video_summary(*info), making));

    const bool has_hevc_encoder = !capabilities.hevc_encoders.empty();
    // A skipped case still gets a line, so every run names all three cases.
    if (!has_hevc_encoder) print_line("bench: 1080p HEVC (smaller): skipped, no HEVC encoder");
    for (const BenchCase& bench_case : bench_cases(has_hevc_encoder)) {
        // The stop flag is tested before each case. A stop during a conversion comes back as a
        // cancelled failure, which is returned unchanged so that run_bench prints "bench stopped".
        if (stop->load()) return cancelled_failure();
        ConvertRequest request;
        request.source = source;
        request.info = *info;
        request.destination = bench_case.destination;
        const Result<ConvertOutcome> outcome =
            convert(request, scratch / fmt::format("{}.mp4", bench_case.label), stop, [](double, std::uint32_t) {});
        if (!outcome && outcome.failure().cancelled) return outcome.failure();
        // Any other failure ends the bench at once, prefixed with the case label. Later cases do
        // not run.
        if (!outcome) return fail(fmt::format("{}: {}", bench_case.label, outcome.error()));
        print_line(bench_report_line(bench_case, *outcome, length));
    }
    return {};
}

}  // namespace

int run_bench(const std::optional<std::string_view>& argument) {
    keep_standard_descriptors_open();
    const Result<double> length = bench_length(argument);
    if (!length) {
        print_line(fmt::format("bench failed: {}", length.error()));
        return 1;
    }
    // Per-process scratch folder, emptied on creation; it is removed below whether the bench
    // succeeded, failed or was stopped.
    const fs::path scratch = scratch_dir("bench");
    // A stop signal cancels the copy under way; the scratch folder goes as
    // at every end.
    const CancelFlag stop = new_cancel_flag();
    // The stop handler only sets the flag. bench_steps and convert notice it and unwind, so the
    // removal below still runs.
    on_stop_signal([stop] { stop->store(true); }, kCloseWait);
    const Result<void> ran = bench_steps(*length, scratch, stop);
    // A cancelled failure prints "bench stopped" rather than a "bench failed" line. Both give exit
    // code 1.
    if (!ran) print_line(ran.failure().cancelled ? "bench stopped" : fmt::format("bench failed: {}", ran.error()));
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return ran ? 0 : 1;
}

}  // namespace tamsel
