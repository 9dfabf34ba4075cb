#pragma once
// `tamsel fit`: copies made from a terminal, a script or a file manager's
// action, with no window and no display. It drives the window's own job
// queue (jobs/queue.h) as the window's frames do: the same probe, plan,
// conversion, size check, journal of temporary files, folders and names,
// through the same operations (jobs/operations.h), with this thread in the
// place of the window's. Nothing here knows of a window: the library links
// neither the window nor its drawing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "destinations.h"
#include "jobs/settings.h"
#include "result.h"

namespace tamsel {

// The sizes a bare size given to --to may have, in megabytes (100 KB to
// 4000 MB).
inline constexpr double kFitSizeMin = 0.1;
inline constexpr double kFitSizeMax = 4000;
// The most copies --jobs may ask for at once.
inline constexpr unsigned kFitJobsMax = 16;

// What a run is asked to do.
struct FitSettings {
    Destination destination = Destination::discord(DiscordTier::Free);
    std::optional<std::filesystem::path> out;  // none: beside each original
    std::optional<double> start;
    std::optional<double> end;
    bool keep_first = false;
    bool allow_lower_quality = false;
    bool plan_only = false;
    unsigned jobs = 1;
    bool json = false;
    bool quiet = false;
    bool notify = false;
    std::vector<std::filesystem::path> paths;  // absolute
};

// A destination as --to takes it: a key as settings.json writes it
// ("discord", "custom:25", "smaller:h264"), or a bare size ("8MB", "500KB",
// "1.5 GB", in any letter case). Nothing for anything else, a key that only
// begins like one ("email:x", "smaller:h265") included.
std::optional<Destination> read_fit_destination(std::string_view text);

// The options as read by the command line's table, over the saved settings
// (the destination, the folder for copies and how many at once, unless
// given). The failure is the line that says what is wrong, for the
// terminal.
Result<FitSettings> read_fit_settings(std::span<const cli::GivenOption> options,
                                      std::vector<std::filesystem::path> paths, const Prefs& prefs);

// Registers what a stop signal does for the run (on the "signals" thread);
// the run hands over a function that cancels it.
using OnStop = std::function<void(std::function<void()> stop)>;

// The whole run: each file's outcome on standard output as it is known, the
// progress on standard error. Gives the exit code (fit_report.h). After a
// stop the copies under way are cancelled and waited for, and their
// temporary files are gone, before it returns.
int run_fit(const FitSettings& settings, const OnStop& on_stop);

}  // namespace tamsel
