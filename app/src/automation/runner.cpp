// The automation runner: reading the script, the frame's step that runs one
// line at a time, the synthetic pointer input and the deadlines of the waits.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "automation/automation.h"
#include "automation/log.h"
#include "numbers.h"
#include "state/app.h"
#include "ui/anchors.h"
#include "utf8.h"

namespace tamsel {

namespace fs = std::filesystem;

// Reads the whole file in 64 KiB chunks and retries a read that a signal interrupted. The
// descriptor is closed on every path after it opens, and text that is not UTF-8 is refused.
Result<std::string> read_script(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return fail(errno_text(errno));
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, because close may change it.
            const int error = errno;
            ::close(descriptor);
            return fail(errno_text(error));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    if (!is_valid_utf8(text)) return fail("not UTF-8 text");
    return text;
}

// An empty clock keeps the runner's default clock. The first wait is a one-second Sleep, so the
// first line runs no earlier than one second after the runner is created.
std::unique_ptr<AutomationRunner> new_automation_runner(std::deque<std::string> lines,
                                                        std::function<AutomationTime()> clock) {
    auto runner = std::make_unique<AutomationRunner>();
    if (clock) runner->clock = std::move(clock);
    runner->lines = std::move(lines);
    runner->wait = AutomationWait::until(AutomationWait::Kind::Sleep,
                                         deadline_after(runner->now(), std::chrono::seconds(1)));
    return runner;
}

std::unique_ptr<AutomationRunner> start_automation(const fs::path& script, const std::optional<fs::path>& log_path) {
    // The log is opened before anything is logged, so a script that can't be read is reported in
    // the log file too. The flag and anchor recording stay on even when nullptr is returned.
    if (log_path) open_automation_log(*log_path);
    set_automation_active();
    // The widgets record where they are, for the script's anchor commands.
    ui::set_anchor_recording(true);
    Result<std::string> text = read_script(script);
    if (!text) {
        automation_log(fmt::format("can't read {}: {}", to_valid_utf8(script.native()), text.error()));
        return nullptr;
    }
    return new_automation_runner(script_lines(*text));
}

// [SECTION] Deadlines

AutomationTime deadline_after(AutomationTime now, std::chrono::nanoseconds after) {
    // A zero or negative duration gives `now`.
    if (after <= std::chrono::nanoseconds::zero()) return now;
    const auto room = AutomationTime::max() - now;
    // Saturates at the latest time instead of overflowing when `now` is close to the clock's end.
    if (after >= room) return AutomationTime::max();
    return now + std::chrono::duration_cast<AutomationClock::duration>(after);
}

AutomationTime timeout_deadline(AutomationTime now, double seconds, double fallback) {
    // NaN, infinity and negative values take the fallback: -5 with a fallback of 120 gives 120
    // seconds.
    if (!std::isfinite(seconds) || seconds < 0) seconds = fallback;
    const double nanoseconds = seconds * 1e9;
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(AutomationTime::max() - now);
    // Compared as doubles before any integer conversion: 1e12 seconds is 1e21 ns, which is past
    // the int64 range, so it gives the latest time.
    if (nanoseconds >= static_cast<double>(room.count())) return AutomationTime::max();
    return deadline_after(now, std::chrono::nanoseconds(saturate_cast<std::int64_t>(nanoseconds)));
}

void automation_sleep(AutomationRunner& runner, std::uint64_t ms) {
    const AutomationTime now = runner.now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(AutomationTime::max() - now);
    // The milliseconds are split into whole seconds and a remainder so that multiplying by
    // 1'000'000 can't overflow. For example, 2500 becomes 2 s plus 500,000,000 ns.
    const AutomationTime deadline =
        ms >= static_cast<std::uint64_t>(room.count())
            ? AutomationTime::max()
            : deadline_after(now, std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000));
    runner.wait = AutomationWait::until(AutomationWait::Kind::Sleep, deadline);
}

// [SECTION] Synthetic input

void queue_pointer_events(AutomationRunner& runner, ImVec2 start, std::optional<ImVec2> end) {
    using window::InputEvent;
    // Each event gets its own batch, and deliver_automation_input hands over one batch per call. A
    // click takes 4 batches and a drag 16.
    runner.input_batches.push_back({InputEvent::pointer_moved(start)});
    runner.input_batches.push_back({InputEvent::button_change(window::PointerButton::Left, true)});
    if (end) {
        for (int i = 1; i <= 12; ++i) {
            // The steps go evenly from start to end: i = 6 is halfway.
            const float t = static_cast<float>(i) / 12.0f;
            runner.input_batches.push_back(
                {InputEvent::pointer_moved({start.x + (end->x - start.x) * t, start.y + (end->y - start.y) * t})});
        }
        // The twelfth lands exactly on the end.
        runner.input_batches.back().front().position = *end;
    }
    runner.input_batches.push_back({InputEvent::button_change(window::PointerButton::Left, false)});
    runner.input_batches.push_back({InputEvent::pointer_left()});
    // The wait is reset, then set to InputPending.
    runner.wait = AutomationWait{};
    runner.wait.kind = AutomationWait::Kind::InputPending;
}

void deliver_automation_input(AutomationRunner& runner, window::FrameInput& input) {
    if (!runner.input_batches.empty()) {
        // Only the front batch moves into this frame; the rest wait for later frames.
        std::vector<window::InputEvent> batch = std::move(runner.input_batches.front());
        runner.input_batches.pop_front();
        input.events.insert(input.events.end(), batch.begin(), batch.end());
    }
    // std::exchange empties pending_paths, so each path is dropped into a frame only once.
    for (fs::path& path : std::exchange(runner.pending_paths, {})) input.dropped_files.push_back({std::move(path)});
}

// [SECTION] The frame's step

void automation_step(AutomationRunner& runner, App& app, AutomationWindow& window) {
    if (runner.finished) return;
    // A sleep has nothing to look at before its end: the window may rest
    // until then. Every other wait looks at the App in each frame.
    const AutomationTime now = runner.now();
    // A sleep with its end still ahead asks for the next repaint at that end; anything else
    // repaints every 16 ms.
    if (runner.wait.kind == AutomationWait::Kind::Sleep && runner.wait.deadline > now) {
        window.request_repaint_after(std::chrono::duration<double>(runner.wait.deadline - now).count());
    } else {
        window.request_repaint_after(0.016);
    }
    // Returns while the current wait is still unresolved.
    if (!poll_automation_wait(runner, app, window)) return;
    // Set before the command runs, so any wait the command sets replaces it, and a command that
    // sets none leaves it ready.
    runner.wait = AutomationWait::ready();
    if (runner.lines.empty()) {
        runner.finished = true;
        return;
    }
    const std::string line = std::move(runner.lines.front());
    runner.lines.pop_front();
    // Each line is logged before it runs, so the log shows every line followed by its own
    // messages.
    automation_log(line);
    const ScriptLine parts = split_script_line(line);
    run_automation_command(runner, app, window, parts.word, parts.rest, parts.words);
}

}  // namespace tamsel
