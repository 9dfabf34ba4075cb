#pragma once
// The automation mode: a plain-text script named by TAMSEL_AUTOMATION drives
// the running window as a user would. Once a frame the runner checks what it
// waits for; when that has come it takes the next line and runs it as a
// command: synthetic clicks and drags, opening videos, settings, waits for
// the jobs, screenshots and a report of the state, all logged through
// automation_log.
//
// [SECTION] The runner and its waits
// [SECTION] Start-up and the frame's steps
// [SECTION] Commands and their lookups
// [SECTION] State report
// [SECTION] Test clips
//
// Everything here runs on the UI thread, except generate_thread (its own
// thread) and store_screenshot (whatever thread the window calls it on).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/script.h"
#include "channel.h"
#include "jobs/queue.h"
#include "media/clip.h"
#include "planner.h"
#include "result.h"
#include "state/app.h"
#include "window/window.h"

namespace tamsel {

struct App;

// [SECTION] The runner and its waits

using AutomationClock = std::chrono::steady_clock;
using AutomationTime = AutomationClock::time_point;

// The window as a script uses it. The program's window stands behind it
// (WindowCommands); tests put one of their own.
class AutomationWindow {
public:
    virtual ~AutomationWindow() = default;
    // A frame no later than `seconds` from now.
    virtual void request_repaint_after(double seconds) = 0;
    // A frame as soon as possible, callable from any thread.
    virtual RepaintFn repaint_fn() = 0;
    virtual void close() = 0;
    virtual void set_outer_position(ImVec2 pixels) = 0;
    virtual void set_inner_size(ImVec2 points) = 0;
    // The window's picture, handed to `done` once.
    virtual void screenshot(std::function<void(window::RgbaImage)> done) = 0;
};

// The program's window during a frame.
class WindowCommands final : public AutomationWindow {
public:
    explicit WindowCommands(window::WindowContext& context) : context_(context) {}
    void request_repaint_after(double seconds) override { context_.request_repaint_after(seconds); }
    RepaintFn repaint_fn() override { return context_.repaint_fn(); }
    void close() override { context_.close(); }
    void set_outer_position(ImVec2 pixels) override { context_.set_outer_position(pixels); }
    void set_inner_size(ImVec2 points) override { context_.set_inner_size(points); }
    void screenshot(std::function<void(window::RgbaImage)> done) override { context_.screenshot(std::move(done)); }

private:
    window::WindowContext& context_;
};

// Where a requested screenshot arrives; the runner takes it out under the lock.
struct ScreenshotSlot {
    std::mutex lock;
    std::shared_ptr<const window::RgbaImage> image;
};

// What must happen before the next script line runs. Deadlines are instants
// of the monotonic clock; every wait but Generating has one or an end that
// always comes.
struct AutomationWait {
    enum class Kind : std::uint8_t {
        Ready,
        Sleep,
        Generating,       // results
        Opening,
        WaitProgress,     // fraction
        WaitDone,
        Settle,
        TrimLoading,
        Rescale,
        SnapshotDue,      // path
        SnapshotPending,  // path
        InputPending,
    };
    Kind kind = Kind::Ready;
    AutomationTime deadline{};
    double fraction = 0;
    std::filesystem::path path;
    // Generating: the generate thread's one message, nothing or its failure.
    std::optional<Receiver<Result<void>>> results;

    static AutomationWait ready() { return {}; }
    static AutomationWait until(Kind kind, AutomationTime deadline) {
        AutomationWait wait;
        wait.kind = kind;
        wait.deadline = deadline;
        return wait;
    }
};

// A script being run. The program keeps one beside the App from start-up to
// the end when a script was read.
struct AutomationRunner {
    AutomationWait wait;
    std::deque<std::string> lines;
    // Each list goes whole into one frame's input; the runner queues lists
    // of one event, so each event has a frame of its own.
    std::deque<std::vector<window::InputEvent>> input_batches;
    std::vector<std::filesystem::path> pending_paths;  // delivered as dropped files
    std::shared_ptr<ScreenshotSlot> screenshot = std::make_shared<ScreenshotSlot>();
    std::optional<std::pair<float, float>> window_size;  // points, from "window-size"
    bool finished = false;
    // The monotonic clock; tests give their own.
    std::function<AutomationTime()> clock = [] { return AutomationClock::now(); };

    AutomationTime now() const { return clock(); }
};

// A runner for these lines whose first wait ends a second from now.
std::unique_ptr<AutomationRunner> new_automation_runner(std::deque<std::string> lines,
                                                        std::function<AutomationTime()> clock = {});

// `now` plus `after`, held at the clock's last instant instead of running over.
AutomationTime deadline_after(AutomationTime now, std::chrono::nanoseconds after);
// The same for seconds: a timeout that is negative or not finite gives
// `fallback` seconds.
AutomationTime timeout_deadline(AutomationTime now, double seconds, double fallback);


// The wait becomes a Sleep of `ms` milliseconds.
void automation_sleep(AutomationRunner& runner, std::uint64_t ms);

// Whether the next line may run; may move the wait on, ask the window for a
// screenshot, write the PNG and log.
bool poll_automation_wait(AutomationRunner& runner, App& app, AutomationWindow& window);

// The screenshot callback: keeps the image (dropping an older one) and asks
// for a frame at once.
void store_screenshot(ScreenshotSlot& slot, const RepaintFn& repaint, window::RgbaImage image);

// Writes an 8-bit RGB PNG (alpha dropped), creating the folders above it.
// The failure is the system's or the encoder's error text.
Result<void> write_screenshot_png(const std::filesystem::path& path, const window::RgbaImage& image);

// A click (no end) or a drag: pointer move, press, twelve moves for a drag,
// release, pointer gone; one event a frame. The wait becomes InputPending.
void queue_pointer_events(AutomationRunner& runner, ImVec2 start, std::optional<ImVec2> end);

// [SECTION] Start-up and the frame's steps

// The script file as text; the failure is the system's error text or "not
// UTF-8 text".
Result<std::string> read_script(const std::filesystem::path& path);

// The start-up under TAMSEL_AUTOMATION: the log named by `log_path` (when
// given), the automation flag, then the script. An unreadable script is
// logged and gives no runner.
std::unique_ptr<AutomationRunner> start_automation(const std::filesystem::path& script,
                                                   const std::optional<std::filesystem::path>& log_path);



// The raw-input hook's part: the front batch of synthetic events after the
// frame's own, and the pending paths as dropped files.
void deliver_automation_input(AutomationRunner& runner, window::FrameInput& input);

// The frame's automation step: keeps frames coming (during a sleep, one at
// its end), polls the wait, runs at most one line; nothing once the script
// has finished.
void automation_step(AutomationRunner& runner, App& app, AutomationWindow& window);

// [SECTION] Commands and their lookups

// Runs the command named by `word` from the table of commands, handing it
// the parts of the line it takes. An unknown word is logged as "unknown
// <word>"; a click or drag without its numbers as "<word> needs coordinates";
// every other complaint is the command's own.
void run_automation_command(AutomationRunner& runner, App& app, AutomationWindow& window, std::string_view word,
                            std::string_view rest, const std::vector<std::string>& words);

// The first job whose file name is the text, else the first whose file
// name begins with it (not for an empty text).
std::optional<std::uint64_t> find_job_by_name(const std::vector<Job>& jobs, std::string_view text);
std::optional<std::filesystem::path> finished_copy_path(const std::vector<Job>& jobs, std::string_view text);
// `text` lower-cased already.
std::optional<HelpTopic> find_help_topic(std::string_view text);
std::optional<SettingsTab> find_settings_tab(std::string_view text);


// [SECTION] State report

std::vector<std::string> state_lines(const App& app);
void print_state(const App& app);
std::vector<std::uint64_t> job_ids(const std::vector<Job>& jobs);

// [SECTION] Test clips

// The "generate" thread's body: writes the clip, logs how long it took and
// sends the one result.
void generate_thread(std::string path, TestClipSpec spec, const Sender<Result<void>>& results);

}  // namespace tamsel
