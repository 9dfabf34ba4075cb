#pragma once
// Ending the program from outside. The session's end (logging out, shutting
// down) and `kill` send SIGTERM, a closed terminal SIGHUP, Ctrl+C SIGINT:
// each asks the program to close as its window's close does, so that the
// copies under way are cancelled and their temporary files removed. The
// signals' handler only notes the signal and posts a semaphore; the
// "signals" thread waits on it and does the rest, outside the handler,
// first a line in the program's log ("SIGTERM asked the program to stop.")
// that tells such a close from a crash or a kill. A
// second signal ends the process at once (the next start's sweep then
// removes what it left).

#include <chrono>
#include <functional>
#include <optional>

namespace tamsel {

// How long the window's close waits for copies to clean up, and then for the
// other threads that read video to end; how long a console mode may take to
// stop once asked.
inline constexpr std::chrono::seconds kCloseWait{5};

// Catches SIGTERM, SIGHUP and SIGINT (one that the process was started
// ignoring, as under nohup, stays ignored) and starts the "signals" thread.
// Called once, first thing. When the thread can't be had, the signals keep
// their default: they end the process at once.
void catch_stop_signals();

// What the first signal does, on the "signals" thread: `stop`, which asks the
// program to close and returns. Until this is called (nothing is running
// that could leave anything behind), the first signal ends the process at
// once. With `bound`, the process ends at once when it is still running that
// long after the signal.
void on_stop_signal(std::function<void()> stop, std::optional<std::chrono::milliseconds> bound = std::nullopt);

// The signal that asked the program to stop, or 0 while none has.
int stop_signal();

// Once the program has cleaned up after a stop signal: ends the process as
// that signal does by default, so that whoever started it sees how it
// ended. Returns when no signal asked for the stop.
void end_as_signalled();

}  // namespace tamsel
