// The script's command words: what each does to the App, its jobs, the
// window and the runner, the wait it sets and the messages it logs. The
// table at the end of the file lists every word with what it takes.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "automation/automation.h"
#include "automation/log.h"
#include "folders.h"
#include "jobs/operations.h"
#include "jobs/workers.h"
#include "numbers.h"
#include "shell/desktop/desktop.h"
#include "state/app.h"
#include "texts.h"
#include "thread_start.h"
#include "ui/anchors.h"
#include "ui/focus.h"
#include "utf8.h"
#include "view/help_sheet.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

using Kind = AutomationWait::Kind;

// The job's input file name without its folders, made into valid UTF-8 so that it can be compared
// with a script's text.
std::string file_name_text(const Job& job) { return to_valid_utf8(job.input.filename().native()); }

// Linear search of the queue's jobs. Returns nullptr when no job has `id`. The pointer points into
// the jobs vector, so it holds only until that vector changes.
Job* job_by_id(App& app, std::uint64_t id) {
    for (Job& job : app.queue->jobs) {
        if (job.id == id) return &job;
    }
    return nullptr;
}

// Resolves the name with find_job_by_name, which tries an exact match and then a prefix match, and
// turns the id it finds back into a pointer. Returns nullptr when no job matches.
Job* job_by_name(App& app, std::string_view text) {
    const std::optional<std::uint64_t> id = find_job_by_name(app.queue->jobs, text);
    return id ? job_by_id(app, *id) : nullptr;
}

// The words that read as numbers, as 32-bit floats, in order.
std::vector<float> numbers_in(const std::vector<std::string>& words) {
    // Words that read_decimal rejects are skipped, not counted: {"10", "x", "2.5"} gives {10,
    // 2.5}. Each double is narrowed to a float.
    std::vector<float> numbers;
    for (const std::string& word : words) {
        if (const std::optional<double> value = read_decimal(word)) numbers.push_back(static_cast<float>(*value));
    }
    return numbers;
}

// Clears the sheet and resets the trim editor's state with it.
void close_sheet(App& app) {
    app.sheet = Sheet::none();
    app.ui.trim_editor.reset();
}

// The order must follow HelpTopic's values, because find_help_topic casts an index in this array
// to a HelpTopic. kTabNames does the same for SettingsTab.
constexpr std::array<std::string_view, 4> kTopicNames = {"HowItWorks", "Destinations", "Formats", "Privacy"};
constexpr std::array<std::string_view, 3> kTabNames = {"General", "Limits", "Updates"};

// Only A–Z are folded to lower case; every other byte, including each byte of a multi-byte UTF-8
// character, must match exactly. The sizes are compared first, so std::equal never reads past the
// end of `b`.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A window side the window system can take, in points.
bool window_side_fits(float points) { return std::isfinite(points) && points >= 1 && points <= 8192; }

// Deletes the stored prefs, goes back to the defaults, and pushes them into the queue and the UI.
// A destination that won't parse falls back to Discord Free.
void reset_prefs(App& app) {
    delete_prefs();
    app.prefs = default_prefs();
    const Prefs prefs = app.prefs;
    Queue& queue = *app.queue;
    give_destination(queue, parse_destination(prefs.destination).value_or(Destination::discord(DiscordTier::Free)));
    // Only a stored 2 gives two jobs at once; any other value, 0 or 3 for example, gives 1.
    queue.concurrency = prefs.concurrency == 2 ? 2 : 1;
    queue.output_folder = prefs.output_folder;
    // The window pointer is saved and put back, so the rebuilt UI state keeps the window it
    // belongs to.
    window::WindowContext* main_window = app.ui.main_window;
    app.ui = new_ui_state(prefs.custom_megabytes);
    app.ui.main_window = main_window;
    app.sheet = Sheet::none();
}

// The thread gets the path, the spec and the sending end of a channel. The runner keeps the
// receiving end in its Generating wait, which is where the clip's result arrives.
void start_generate(AutomationRunner& runner, GenerateRequest request) {
    auto [sender, results] = make_channel<Result<void>>();
    const Result<void> started = start_counted_thread(
        "generate", [path = std::move(request.path), spec = request.spec, sender = std::move(sender)]() mutable {
            generate_thread(std::move(path), spec, sender);
        });
    // When the thread can't start, the wait is left as it was before the line ran.
    if (!started) {
        // No clip: the script goes on, and its log says why.
        automation_log(fmt::format("generate failed: no thread ({})", started.error()));
        return;
    }
    // The wait is reset first, so that no deadline or field from an earlier wait stays behind.
    runner.wait = AutomationWait{};
    runner.wait.kind = Kind::Generating;
    runner.wait.results = std::move(results);
}

}  // namespace

// [SECTION] Lookups

std::optional<std::uint64_t> find_job_by_name(const std::vector<Job>& jobs, std::string_view text) {
    // An exact match anywhere in the list beats a prefix match. With jobs "a.mp4" and "ab.mp4",
    // the text "ab" finds "ab.mp4" and the text "a.mp4" finds "a.mp4". When names are the same,
    // the first job wins.
    for (const Job& job : jobs) {
        if (file_name_text(job) == text) return job.id;
    }
    // Every name starts with the empty text, so without this check "" would pick the first job.
    // Here it matches only a job whose name is exactly empty.
    if (text.empty()) return std::nullopt;
    for (const Job& job : jobs) {
        if (file_name_text(job).starts_with(text)) return job.id;
    }
    return std::nullopt;
}

// The job is chosen by name first. Only that job's outcome counts, so a later job with the same
// name and a finished copy is never reached.
std::optional<fs::path> finished_copy_path(const std::vector<Job>& jobs, std::string_view text) {
    const std::optional<std::uint64_t> id = find_job_by_name(jobs, text);
    if (!id) return std::nullopt;
    for (const Job& job : jobs) {
        if (job.id == *id && job.outcome) return job.outcome->path;
    }
    return std::nullopt;
}

std::optional<HelpTopic> find_help_topic(std::string_view text) {
    // The empty text is found in every string, so it is refused here.
    if (text.empty()) return std::nullopt;
    std::string squeezed(text);
    std::erase(squeezed, ' ');
    // The caller passes text that is already lower case. Titles are searched with the text as
    // given; names are searched with its spaces removed. So "how it" becomes "howit" and is found
    // in "howitworks". The first topic in order that matches wins.
    for (std::size_t i = 0; i < kTopicNames.size(); ++i) {
        const auto topic = static_cast<HelpTopic>(i);
        const bool in_title = lower_case_text(help_topic_title(topic)).find(text) != std::string::npos;
        const bool in_name = lower_case_text(kTopicNames[i]).find(squeezed) != std::string::npos;
        if (in_title || in_name) return topic;
    }
    return std::nullopt;
}

std::optional<SettingsTab> find_settings_tab(std::string_view text) {
    // A whole name must match, ignoring case only: "limits" gives Limits, but "lim" gives nothing.
    for (std::size_t i = 0; i < kTabNames.size(); ++i) {
        if (equals_ignoring_ascii_case(text, kTabNames[i])) return static_cast<SettingsTab>(i);
    }
    return std::nullopt;
}

// [SECTION] Commands

namespace {

// What a command takes after its word; the runner hands over that and no more.
enum class Takes : std::uint8_t {
    Nothing,      // the rest is not read
    Text,         // the rest as one text: a name, a path, a number
    Words,        // the rest and its words
    Coordinates,  // `count` numbers among the words, else "<word> needs coordinates"
};

// `words` is a reference. run_automation_command binds it to the caller's words or to a static
// empty vector, and both outlive the handler's call.
struct CommandArgs {
    std::string_view text;                  // Text, Words
    const std::vector<std::string>& words;  // Words; else none
    std::vector<float> numbers;             // Coordinates
};

// What a command works on: the runner, the App and the window, at the
// instant the line runs.
struct CommandScope {
    AutomationRunner& runner;
    App& app;
    AutomationWindow& window;
    // Read once per line, so every deadline a command sets is measured from the same instant.
    AutomationTime now;

    Queue& queue() { return *app.queue; }
    // Replaces the whole of runner.wait. Fields such as `fraction` or `path` must therefore be set
    // after this call, or they are lost.
    void wait(Kind kind, AutomationTime deadline) { runner.wait = AutomationWait::until(kind, deadline); }
    // Saturates at the latest time the clock can hold instead of overflowing.
    AutomationTime after(std::chrono::nanoseconds duration) const { return deadline_after(now, duration); }
};

using CommandHandler = void (*)(CommandScope&, const CommandArgs&);

struct Command {
    std::string_view word;
    Takes takes;
    // Checked for an exact match by run_automation_command: "click 10 20 30" is refused because it
    // has 3 numbers, not 2.
    std::uint8_t count;  // Coordinates: how many numbers
    CommandHandler run;
};

using std::chrono::milliseconds;
using std::chrono::seconds;

// Pointer

// The anchor under `name` where its widget will stand when the pointer
// comes: a widget out of view in a scrolling area (a card further down the
// list) is scrolled into view first, as Tab would.
std::optional<ui::AnchorRect> shown_anchor(std::string_view name) {
    std::optional<ui::AnchorRect> anchor = ui::find_anchor(name);
    // When there is no anchor, nothing is scrolled.
    if (!anchor) return anchor;
    // The shift the scroll reports is added to both vertical edges, so the rectangle stands where
    // the widget will be drawn.
    const float moved = ui::scroll_to_tab_stop(name);
    anchor->min_y += moved;
    anchor->max_y += moved;
    return anchor;
}

void tap_anchor(CommandScope& s, const CommandArgs& args) {
    std::string name(args.text);
    float fraction = 0.5f;
    // Only when there are exactly two words and the second is a number from 0 to 1 is it read as a
    // horizontal fraction. "tap Save 0" taps the left edge of Save. "tap Save 2" looks for an
    // anchor named "Save 2".
    if (args.words.size() == 2) {
        if (const std::optional<double> value = read_decimal(args.words[1])) {
            const float f = static_cast<float>(*value);
            if (f >= 0 && f <= 1) {
                name = args.words[0];
                fraction = f;
            }
        }
    }
    const std::optional<ui::AnchorRect> anchor = shown_anchor(name);
    if (!anchor) {
        automation_log(fmt::format("no anchor {}", name));
        return;
    }
    const float centre = (anchor->min_y + anchor->max_y) * 0.5f;
    float x = anchor->min_x + fraction * (anchor->max_x - anchor->min_x);
    // The toolkit's rectangles leave out their right edge: a tap at the
    // very end lands on the last point inside.
    if (anchor->max_x > anchor->min_x) x = std::min(x, std::nextafter(anchor->max_x, anchor->min_x));
    // With no end point this is a click: move, press, release.
    queue_pointer_events(s.runner, {x, centre}, std::nullopt);
}

// "click x y" and "drag x0 y0 x1 y1".
void click_or_drag(CommandScope& s, const CommandArgs& args) {
    // The runner has already checked that the count is exactly 2 for click and 4 for drag, so the
    // indexes used here exist.
    const std::vector<float>& numbers = args.numbers;
    std::optional<ImVec2> end;
    if (numbers.size() == 4) end = ImVec2{numbers[2], numbers[3]};
    queue_pointer_events(s.runner, {numbers[0], numbers[1]}, end);
}

void drag_anchor(CommandScope& s, const CommandArgs& args) {
    const auto [name, last] = split_name_and_numbers(args.words, 2);
    const std::vector<float> numbers = numbers_in(last);
    const std::optional<ui::AnchorRect> anchor = shown_anchor(name);
    if (!anchor) {
        automation_log(fmt::format("no anchor {}", name));
        return;
    }
    const ImVec2 start{anchor->min_x + 22, (anchor->min_y + anchor->max_y) * 0.5f};
    // Numbers that are missing give a zero offset, so a single number drags only horizontally.
    const float dx = !numbers.empty() ? numbers[0] : 0;
    const float dy = numbers.size() >= 2 ? numbers[1] : 0;
    queue_pointer_events(s.runner, start, ImVec2{start.x + dx, start.y + dy});
}

void print_anchors(CommandScope&, const CommandArgs&) {
    ui::AnchorMap anchors;
    {
        // The map is copied while the lock is held. The guard goes out of scope before logging, so
        // the lock is not held while writing.
        const ui::AnchorsGuard guard = ui::lock_anchors();
        anchors = guard.map();
    }
    for (const auto& [name, rect] : anchors) {
        // Position rounded to whole points, then width x height.
        automation_log(fmt::format("anchor {} {:.0f},{:.0f} {:.0f}x{:.0f}", name, rect.min_x, rect.min_y,
                                   rect.max_x - rect.min_x, rect.max_y - rect.min_y));
    }
}

// Waits

void sleep_for(CommandScope& s, const CommandArgs& args) { automation_sleep(s.runner, wait_milliseconds(args.text)); }

void wait_progress(CommandScope& s, const CommandArgs& args) {
    // A missing or unreadable fraction gives 0.3; a missing or unreadable timeout gives 120
    // seconds. timeout_deadline also turns a negative or non-finite timeout into 120.
    const double fraction = args.words.empty() ? 0.3 : read_decimal(args.words[0]).value_or(0.3);
    const double timeout = args.words.size() < 2 ? 120 : read_decimal(args.words[1]).value_or(120);
    s.wait(Kind::WaitProgress, timeout_deadline(s.now, timeout, 120));
    // Set after s.wait, because s.wait replaces the whole wait.
    s.runner.wait.fraction = fraction;
}

void wait_done(CommandScope& s, const CommandArgs& args) {
    // A missing, unreadable or negative value gives 300 seconds.
    s.wait(Kind::WaitDone, timeout_deadline(s.now, read_decimal(args.text).value_or(300), 300));
}

void quit_script(CommandScope& s, const CommandArgs&) {
    cancel_all_jobs(s.queue());
    s.window.close();
    // Once finished is set, automation_step returns at once on every later frame.
    s.runner.finished = true;
}

// Jobs

void open_paths(CommandScope& s, const CommandArgs& args) {
    // A new "open" replaces any list still pending. deliver_automation_input hands each path to
    // the frame as a dropped file, and the Opening wait gives up after 20 seconds.
    s.runner.pending_paths.clear();
    for (const std::string& path : split_trimmed(args.text, '|')) s.runner.pending_paths.emplace_back(path);
    s.wait(Kind::Opening, s.after(seconds(20)));
}

void start_jobs(CommandScope& s, const CommandArgs&) {
    start_all_jobs(s.queue());
    automation_sleep(s.runner, 200);
}

void clear_jobs(CommandScope& s, const CommandArgs&) {
    // The ids are collected before anything is removed, so removing jobs does not disturb the
    // loop.
    for (const std::uint64_t id : job_ids(s.queue().jobs)) {
        remove_job(s.queue(), id);
    }
    automation_sleep(s.runner, 200);
}

void cancel_named(CommandScope& s, const CommandArgs& args) {
    if (Job* job = job_by_name(s.app, args.text)) {
        cancel_job(s.queue(), job->id);
    } else {
        automation_log(fmt::format("no item {}", args.text));
    }
}

void cancel_every_job(CommandScope& s, const CommandArgs&) {
    cancel_all_jobs(s.queue());
}

void trim_job(CommandScope& s, const CommandArgs& args) {
    const auto [name, last] = split_name_and_numbers(args.words, 2);
    const std::vector<double> times = parse_times(last);
    Job* job = job_by_name(s.app, name);
    // A part that ends before it starts is no part: refused like a bad line.
    if (job == nullptr || times.size() != 2 || !(times[0] < times[1])) {
        automation_log("trim <name> <start> <end>");
    } else {
        set_trim(s.queue(), job->id, TrimRange{times[0], times[1]});
    }
    // The sleep happens whether the trim was set or refused.
    automation_sleep(s.runner, 200);
}

void fit_trim(CommandScope& s, const CommandArgs& args) {
    if (Job* job = job_by_name(s.app, args.text)) {
        const std::optional<PlanResult> plan = plan_of(*job);
        // A job with no plan yet is reported as fitting already.
        if (!plan || !plan->is_too_long()) {
            automation_log(fmt::format("fit-trim: {} fits already", args.text));
        } else if (!(plan->too_long.fits_seconds >= 1)) {
            automation_log(fmt::format("fit-trim: {} doesn't fit at all", args.text));
        } else {
            set_trim(s.queue(), job->id, TrimRange{0, plan->too_long.fits_seconds});
        }
    } else {
        automation_log(fmt::format("no item {}", args.text));
    }
    automation_sleep(s.runner, 200);
}

void very_low(CommandScope& s, const CommandArgs& args) {
    if (Job* job = job_by_name(s.app, args.text)) {
        allow_lower_quality(s.queue(), job->id);
    } else {
        automation_log(fmt::format("no item {}", args.text));
    }
    automation_sleep(s.runner, 200);
}

// Destinations

void row_destination(CommandScope& s, const CommandArgs& args) {
    const auto [name, last] = split_name_and_numbers(args.words, 1);
    const std::optional<std::uint64_t> id = find_job_by_name(s.queue().jobs, name);
    // Only the last word is read as the destination; the words before it make the job's name.
    const std::optional<Destination> destination = last.empty() ? std::nullopt : parse_destination(last.front());
    if (args.words.empty() || !id || !destination) {
        automation_log(fmt::format("row-destination: no item {} or bad destination", name));
    } else {
        set_job_destination(s.queue(), *id, *destination);
    }
    automation_sleep(s.runner, 200);
}

void choose_destination(CommandScope& s, const CommandArgs& args) {
    if (const std::optional<Destination> destination = parse_destination(args.text)) {
        // When the app has no HEVC encoder state yet, Unknown is passed in its place.
        const HevcEncoderState unknown(HevcEncoder::Unknown);
        set_destination(s.queue(), s.app.prefs, s.app.hevc_encoder ? *s.app.hevc_encoder : unknown, *destination);
    } else {
        automation_log(fmt::format("unknown destination {}", args.text));
    }
    automation_sleep(s.runner, 300);
}

// Sheets and the window

void open_settings(CommandScope& s, const CommandArgs& args) {
    App& app = s.app;
    // The current sheet and its trim editor are closed first, and the menu entry goes back to
    // Unknown. Empty or unknown tab text opens General.
    close_sheet(app);
    app.ui.app_menu_entry = AppMenuEntryState::Unknown;
    app.sheet = Sheet::settings(find_settings_tab(args.text).value_or(SettingsTab::General));
    automation_sleep(s.runner, 600);
}

void open_help(CommandScope& s, const CommandArgs& args) {
    close_sheet(s.app);
    // The text is lowered here because find_help_topic searches lower-case titles and names. Text
    // that matches nothing opens HowItWorks.
    s.app.sheet = Sheet::help(find_help_topic(lower_case_text(args.text)).value_or(HelpTopic::HowItWorks));
    automation_sleep(s.runner, 600);
}

// "sheet trim <item>" opens the trim sheet; "sheet" alone closes any.
void open_or_close_sheet(CommandScope& s, const CommandArgs& args) {
    const std::vector<std::string>& words = args.words;
    // The sheet is always closed first, so "sheet" alone, or followed by any word other than
    // "trim", just closes the sheet.
    close_sheet(s.app);
    if (!words.empty() && words.front() == "trim") {
        // The item name is every word after "trim". With no words after it, the name is empty and
        // matches only a job whose name is exactly empty.
        const std::string item = join_words(words.begin() + 1, words.end());
        if (const std::optional<std::uint64_t> id = find_job_by_name(s.queue().jobs, item)) {
            s.app.sheet = Sheet::trim(*id);
            s.wait(Kind::TrimLoading, s.after(seconds(8)));
            // Returns here so that the 8-second TrimLoading wait is not replaced by the 400 ms
            // sleep below.
            return;
        }
        automation_log(fmt::format("no item {}", item));
    }
    automation_sleep(s.runner, 400);
}

void set_scale(CommandScope& s, const CommandArgs& args) {
    const std::optional<double> value = read_decimal(args.text);
    // Unreadable text becomes 0, which the range check then refuses. The negated comparison
    // refuses NaN as well. "scale 2" sets 2 pixels per point.
    const float scale = value ? static_cast<float>(*value) : 0.0f;
    if (!(scale >= 0.5f && scale <= 4.0f)) {
        automation_log("scale <pixels per point>");
        return;
    }
    s.app.scale_override = scale;
    s.wait(Kind::Rescale, s.after(milliseconds(200)));
}

void set_window_size(CommandScope& s, const CommandArgs& args) {
    const std::vector<float> numbers = numbers_in(args.words);
    // Both sides must be finite and from 1 to 8192 points: "window-size 800 600" is accepted,
    // "window-size 800" is refused.
    if (numbers.size() == 2 && window_side_fits(numbers[0]) && window_side_fits(numbers[1])) {
        s.runner.window_size = std::pair{numbers[0], numbers[1]};
        // The window is moved to 8,8 before it is resized.
        s.window.set_outer_position({8, 8});
        s.window.set_inner_size({numbers[0], numbers[1]});
    } else {
        automation_log("window-size <w> <h>");
    }
    automation_sleep(s.runner, 400);
}

void set_appearance(CommandScope& s, const CommandArgs& args) {
    // Only "light" and "dark", in lower case, set an override; any other text clears it.
    s.app.appearance_override = args.text == "light"  ? AppearanceOverride::Light
                                : args.text == "dark" ? AppearanceOverride::Dark
                                                      : AppearanceOverride::None;
    automation_sleep(s.runner, 400);
}

void reset_settings(CommandScope& s, const CommandArgs&) { reset_prefs(s.app); }

// Reports, the clipboard and the file manager

void report_state(CommandScope& s, const CommandArgs&) { print_state(s.app); }

void copy_to_clipboard(CommandScope& s, const CommandArgs& args) {
    // Only a job that has a finished copy counts; the copy's path goes to the clipboard.
    if (const std::optional<fs::path> copy = finished_copy_path(s.queue().jobs, args.text)) {
        if (const Result<void> copied = copy_files_to_clipboard(*copy); !copied) {
            automation_log(fmt::format("copy failed: {}", copied.error()));
        } else {
            automation_log(fmt::format("copied {}", to_valid_utf8(copy->native())));
        }
    } else {
        automation_log(fmt::format("no finished copy for {}", args.text));
    }
}

void show_in_folder(CommandScope& s, const CommandArgs& args) {
    if (const std::optional<fs::path> copy = finished_copy_path(s.queue().jobs, args.text)) {
        // "shown" is logged after this call whatever reveal_in_folder does.
        reveal_in_folder(*copy);
        automation_log(fmt::format("shown {}", to_valid_utf8(copy->native())));
    } else {
        automation_log(fmt::format("no finished copy for {}", args.text));
    }
}

// Screenshots and test clips

void take_snapshot(CommandScope& s, const CommandArgs& args) {
    if (args.text.empty()) {
        automation_log("snapshot <png>");
        return;
    }
    // `path` is set after s.wait, because s.wait replaces the whole wait.
    s.wait(Kind::SnapshotDue, s.after(milliseconds(250)));
    s.runner.wait.path = fs::path(std::string(args.text));
}

void generate_clip(CommandScope& s, const CommandArgs& args) {
    // A failed parse logs the usage line and sets no wait.
    std::optional<GenerateRequest> request = parse_generate(args.words);
    if (!request) {
        automation_log("generate <path> <seconds> <w>x<h> [fps n] [portrait] [silent] [mbps n]");
        return;
    }
    start_generate(s.runner, std::move(*request));
}

// Every command word, what it takes and what runs it.
constexpr std::array kCommands = std::to_array<Command>({
    {"tap", Takes::Words, 0, tap_anchor},
    {"click", Takes::Coordinates, 2, click_or_drag},
    {"drag", Takes::Coordinates, 4, click_or_drag},
    {"drag-anchor", Takes::Words, 0, drag_anchor},
    {"print-anchors", Takes::Nothing, 0, print_anchors},
    {"wait", Takes::Text, 0, sleep_for},
    {"wait-progress", Takes::Words, 0, wait_progress},
    {"wait-done", Takes::Text, 0, wait_done},
    {"quit", Takes::Nothing, 0, quit_script},
    {"open", Takes::Text, 0, open_paths},
    {"start", Takes::Nothing, 0, start_jobs},
    {"clear", Takes::Nothing, 0, clear_jobs},
    {"cancel", Takes::Text, 0, cancel_named},
    {"cancel-all", Takes::Nothing, 0, cancel_every_job},
    {"trim", Takes::Words, 0, trim_job},
    {"fit-trim", Takes::Text, 0, fit_trim},
    {"very-low", Takes::Text, 0, very_low},
    {"row-destination", Takes::Words, 0, row_destination},
    {"destination", Takes::Text, 0, choose_destination},
    {"settings", Takes::Text, 0, open_settings},
    {"help", Takes::Text, 0, open_help},
    {"sheet", Takes::Words, 0, open_or_close_sheet},
    {"scale", Takes::Text, 0, set_scale},
    {"window-size", Takes::Words, 0, set_window_size},
    {"appearance", Takes::Text, 0, set_appearance},
    {"reset-prefs", Takes::Nothing, 0, reset_settings},
    {"print-state", Takes::Nothing, 0, report_state},
    {"copy", Takes::Text, 0, copy_to_clipboard},
    {"show-in-folder", Takes::Text, 0, show_in_folder},
    {"snapshot", Takes::Text, 0, take_snapshot},
    {"generate", Takes::Words, 0, generate_clip},
});

const Command* find_command(std::string_view word) {
    // Linear search with an exact, case-sensitive match on the word.
    for (const Command& command : kCommands) {
        if (command.word == word) return &command;
    }
    return nullptr;
}

}  // namespace

void run_automation_command(AutomationRunner& runner, App& app, AutomationWindow& window, std::string_view word,
                            std::string_view rest, const std::vector<std::string>& words) {
    const Command* command = find_command(word);
    if (command == nullptr) {
        automation_log(fmt::format("unknown {}", word));
        return;
    }
    // Static, so that `args.words` always has something to refer to that outlives `args`.
    static const std::vector<std::string> no_words;
    const Takes takes = command->takes;
    // Only Text and Words get the rest of the line. Nothing and Coordinates get an empty text, and
    // only Words gets the words.
    CommandArgs args{takes == Takes::Text || takes == Takes::Words ? rest : std::string_view(),
                     takes == Takes::Words ? words : no_words, {}};
    if (takes == Takes::Coordinates) {
        // Words that are not numbers are skipped, so "click at 10 20" reads as 10, 20 and is
        // accepted.
        args.numbers = numbers_in(words);
        if (args.numbers.size() != command->count) {
            automation_log(fmt::format("{} needs coordinates", word));
            return;
        }
    }
    CommandScope scope{runner, app, window, runner.now()};
    command->run(scope, args);
}

}  // namespace tamsel
