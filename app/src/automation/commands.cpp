// The script's command words: what each does to the App, its jobs, the
// window and the runner, the wait it sets and the messages it logs.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "state/app.h"
#include "automation/anchors.h"
#include "automation/automation.h"
#include "automation/log.h"
#include "folders.h"
#include "numbers.h"
#include "shell/desktop/desktop.h"
#include "texts.h"
#include "thread_start.h"
#include "utf8.h"
#include "view/help_sheet.h"
#include "jobs/workers.h"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

using Kind = AutomationWait::Kind;

std::string file_name_text(const Job& job) { return to_valid_utf8(job.input.filename().native()); }

std::string joined(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
    std::string text;
    for (auto word = begin; word != end; ++word) {
        if (!text.empty() || word != begin) text += ' ';
        text += *word;
    }
    return text;
}

Job* job_by_id(App& app, std::uint64_t id) {
    for (Job& job : app.queue->jobs) {
        if (job.id == id) return &job;
    }
    return nullptr;
}

Job* job_by_name(App& app, std::string_view text) {
    const std::optional<std::uint64_t> id = find_job_by_name(app.queue->jobs, text);
    return id ? job_by_id(app, *id) : nullptr;
}

// The words that read as numbers, as 32-bit floats, in order.
std::vector<float> numbers_in(const std::vector<std::string>& words) {
    std::vector<float> numbers;
    for (const std::string& word : words) {
        if (const std::optional<double> value = read_decimal(word)) numbers.push_back(static_cast<float>(*value));
    }
    return numbers;
}

void cancel_job(Job& job) {
    if (job.state == JobState::Encoding) {
        if (job.cancel) job.cancel->store(true);
    } else if (job.state == JobState::Waiting) {
        job.state = JobState::Ready;
    }
}

void close_sheet(App& app) {
    app.sheet = Sheet::none();
    app.ui.trim_editor.reset();
}

constexpr std::array<std::string_view, 4> kTopicNames = {"HowItWorks", "Destinations", "Formats", "Privacy"};
constexpr std::array<std::string_view, 3> kTabNames = {"General", "Limits", "Updates"};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A window side the window system can take, in points.
bool window_side_fits(float points) { return std::isfinite(points) && points >= 1 && points <= 8192; }

void reset_prefs(App& app) {
    delete_prefs();
    app.prefs = default_prefs();
    const Prefs prefs = app.prefs;
    Queue& queue = *app.queue;
    queue.destination = parse_destination(prefs.destination).value_or(Destination::discord(DiscordTier::Free));
    for (Job& job : queue.jobs) {
        if (job.state == JobState::Reading || job.state == JobState::Ready || job.state == JobState::Cancelled) {
            job.destination = queue.destination;
            job.allow_low_quality = false;
        }
    }
    queue.concurrency = prefs.concurrency == 2 ? 2 : 1;
    queue.output_folder = prefs.output_folder;
    window::WindowContext* main_window = app.ui.main_window;
    app.ui = new_ui_state(prefs.custom_megabytes);
    app.ui.main_window = main_window;
    app.sheet = Sheet::none();
}

void start_generate(AutomationRunner& runner, GenerateRequest request) {
    auto reply = std::make_shared<GenerateReply>();
    // A thread's body must be copyable; the sender, which is not, goes by pointer.
    auto sender = std::make_shared<GenerateSender>(reply);
    const Result<void> started =
        start_named_thread("generate", [path = std::move(request.path), spec = request.spec, sender]() mutable {
            generate_thread(std::move(path), spec, std::move(*sender));
        });
    if (!started) {
        // No clip: the script goes on, and its log says why.
        automation_log(fmt::format("generate failed: no thread ({})", started.error()));
        return;
    }
    runner.wait = AutomationWait{};
    runner.wait.kind = Kind::Generating;
    runner.wait.results = std::move(reply);
}

}  // namespace

// [SECTION] Lookups

std::optional<std::uint64_t> find_job_by_name(const std::vector<Job>& jobs, std::string_view text) {
    for (const Job& job : jobs) {
        if (file_name_text(job) == text) return job.id;
    }
    if (text.empty()) return std::nullopt;
    for (const Job& job : jobs) {
        if (file_name_text(job).starts_with(text)) return job.id;
    }
    return std::nullopt;
}

std::optional<fs::path> finished_copy_path(const std::vector<Job>& jobs, std::string_view text) {
    const std::optional<std::uint64_t> id = find_job_by_name(jobs, text);
    if (!id) return std::nullopt;
    for (const Job& job : jobs) {
        if (job.id == *id && job.outcome) return job.outcome->path;
    }
    return std::nullopt;
}

std::optional<HelpTopic> find_help_topic(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string squeezed(text);
    std::erase(squeezed, ' ');
    for (std::size_t i = 0; i < kTopicNames.size(); ++i) {
        const auto topic = static_cast<HelpTopic>(i);
        const bool in_title = lower_case_text(help_topic_title(topic)).find(text) != std::string::npos;
        const bool in_name = lower_case_text(kTopicNames[i]).find(squeezed) != std::string::npos;
        if (in_title || in_name) return topic;
    }
    return std::nullopt;
}

std::optional<SettingsTab> find_settings_tab(std::string_view text) {
    for (std::size_t i = 0; i < kTabNames.size(); ++i) {
        if (equals_ignoring_ascii_case(text, kTabNames[i])) return static_cast<SettingsTab>(i);
    }
    return std::nullopt;
}

std::optional<PlanResult> plan_for_job(const Job& job) {
    if (!job.info) return std::nullopt;
    return plan_copy(*job.info, job.destination, job.trim, job.allow_low_quality, 1.0);
}

std::pair<std::string, std::vector<std::string>> split_name_and_numbers(const std::vector<std::string>& words,
                                                                        std::size_t n) {
    if (words.size() <= n) return {std::string(), words};
    const auto split = words.end() - static_cast<std::ptrdiff_t>(n);
    return {joined(words.begin(), split), std::vector<std::string>(split, words.end())};
}

std::vector<std::string> split_trimmed(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        const std::string_view piece =
            trim_white_space(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (!piece.empty()) pieces.emplace_back(piece);
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    return pieces;
}

std::vector<double> parse_times(const std::vector<std::string>& words) {
    std::vector<double> times;
    for (const std::string& word : words) {
        if (const std::optional<double> time = parse_time(word)) times.push_back(*time);
    }
    return times;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> u32_pieces(std::string_view text, char separator) {
    std::vector<std::uint32_t> numbers;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        if (const auto number =
                parse_u32(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from))) {
            numbers.push_back(*number);
        }
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    return numbers;
}

std::optional<GenerateRequest> parse_generate(const std::vector<std::string>& words) {
    const auto video = std::find_if(words.begin(), words.end(), [](const std::string& word) { return is_video_file(word); });
    if (video == words.end() || words.end() - video < 3) return std::nullopt;
    GenerateRequest request;
    request.path = joined(words.begin(), video + 1);
    const std::vector<std::string> after(video + 1, words.end());

    request.spec.seconds = read_decimal(after[0]).value_or(4.0);
    const std::vector<std::uint32_t> sides = u32_pieces(after[1], 'x');
    request.spec.width = sides.empty() ? 1280 : sides[0];
    request.spec.height = sides.size() >= 2 ? sides[1] : 720;

    // "fps 25", "mbps 2": the word after the first such word gives the value.
    const auto value_after = [&after](std::string_view name) -> std::optional<double> {
        const auto found = std::find(after.begin(), after.end(), name);
        if (found == after.end() || found + 1 == after.end()) return std::nullopt;
        return read_decimal(*(found + 1));
    };
    const std::optional<double> fps = value_after("fps");
    request.spec.fps = fps ? saturate_cast<std::uint32_t>(*fps) : 30;
    const std::optional<double> mbps = value_after("mbps");
    request.spec.bit_rate = mbps ? saturate_cast<std::uint32_t>(*mbps * 1'000'000) : 8'000'000;
    request.spec.sound = std::find(after.begin(), after.end(), "silent") == after.end();
    request.spec.portrait = std::find(after.begin(), after.end(), "portrait") != after.end();

    // Refused before anything is allocated: what no test clip needs and the
    // writer could not hold.
    const bool too_big = request.spec.width > 8192 || request.spec.height > 8192 || request.spec.fps > 240 ||
                         !std::isfinite(request.spec.seconds) || request.spec.seconds < 0 ||
                         request.spec.seconds > 3600;
    if (too_big) return std::nullopt;
    return request;
}

// [SECTION] Commands

void run_automation_command(AutomationRunner& runner, App& app, AutomationWindow& window, std::string_view word,
                            std::string_view rest, const std::vector<std::string>& words) {
    Queue& queue = *app.queue;
    const AutomationTime now = runner.now();
    const auto set_wait = [&runner](Kind kind, AutomationTime deadline) {
        runner.wait = AutomationWait::until(kind, deadline);
    };
    const auto after = [now](auto duration) { return deadline_after(now, duration); };
    using std::chrono::milliseconds;
    using std::chrono::seconds;

    if (word == "tap") {
        std::string name(rest);
        float fraction = 0.5f;
        if (words.size() == 2) {
            if (const std::optional<double> value = read_decimal(words[1])) {
                const float f = static_cast<float>(*value);
                if (f >= 0 && f <= 1) {
                    name = words[0];
                    fraction = f;
                }
            }
        }
        const std::optional<AnchorRect> anchor = find_anchor(name);
        if (!anchor) {
            automation_log(fmt::format("no anchor {}", name));
            return;
        }
        const float centre = (anchor->min_y + anchor->max_y) * 0.5f;
        float x = anchor->min_x + fraction * (anchor->max_x - anchor->min_x);
        // The toolkit's rectangles leave out their right edge: a tap at the
        // very end lands on the last point inside.
        if (anchor->max_x > anchor->min_x) x = std::min(x, std::nextafter(anchor->max_x, anchor->min_x));
        queue_pointer_events(runner, {x, centre}, std::nullopt);
    } else if (word == "click" || word == "drag") {
        const std::vector<float> numbers = numbers_in(words);
        const std::size_t needed = word == "click" ? 2 : 4;
        if (numbers.size() != needed) {
            automation_log(fmt::format("{} needs coordinates", word));
            return;
        }
        std::optional<ImVec2> end;
        if (needed == 4) end = ImVec2{numbers[2], numbers[3]};
        queue_pointer_events(runner, {numbers[0], numbers[1]}, end);
    } else if (word == "drag-anchor") {
        const auto [name, last] = split_name_and_numbers(words, 2);
        const std::vector<float> numbers = numbers_in(last);
        const std::optional<AnchorRect> anchor = find_anchor(name);
        if (!anchor) {
            automation_log(fmt::format("no anchor {}", name));
            return;
        }
        const ImVec2 start{anchor->min_x + 22, (anchor->min_y + anchor->max_y) * 0.5f};
        const float dx = !numbers.empty() ? numbers[0] : 0;
        const float dy = numbers.size() >= 2 ? numbers[1] : 0;
        queue_pointer_events(runner, start, ImVec2{start.x + dx, start.y + dy});
    } else if (word == "print-anchors") {
        AnchorMap anchors;
        {
            const AnchorsGuard guard = lock_anchors();
            anchors = guard.map();
        }
        for (const auto& [name, rect] : anchors) {
            automation_log(fmt::format("anchor {} {:.0f},{:.0f} {:.0f}x{:.0f}", name, rect.min_x, rect.min_y,
                                       rect.max_x - rect.min_x, rect.max_y - rect.min_y));
        }
    } else if (word == "wait") {
        automation_sleep(runner, wait_milliseconds(rest));
    } else if (word == "wait-progress") {
        const double fraction = words.empty() ? 0.3 : read_decimal(words[0]).value_or(0.3);
        const double timeout = words.size() < 2 ? 120 : read_decimal(words[1]).value_or(120);
        set_wait(Kind::WaitProgress, timeout_deadline(now, timeout, 120));
        runner.wait.fraction = fraction;
    } else if (word == "wait-done") {
        set_wait(Kind::WaitDone, timeout_deadline(now, read_decimal(rest).value_or(300), 300));
    } else if (word == "quit") {
        for (Job& job : queue.jobs) {
            if (job.state == JobState::Waiting) job.state = JobState::Ready;
            if (job.state == JobState::Encoding && job.cancel) job.cancel->store(true);
        }
        window.close();
        runner.finished = true;
    } else if (word == "open") {
        runner.pending_paths.clear();
        for (const std::string& path : split_trimmed(rest, '|')) runner.pending_paths.emplace_back(path);
        set_wait(Kind::Opening, after(seconds(20)));
    } else if (word == "start") {
        start_all_jobs(queue);
        automation_sleep(runner, 200);
    } else if (word == "clear") {
        for (const std::uint64_t id : job_ids(queue.jobs)) {
            std::erase_if(queue.jobs,
                          [id](const Job& job) { return job.id == id && job.state != JobState::Encoding; });
        }
        automation_sleep(runner, 200);
    } else if (word == "cancel") {
        if (Job* job = job_by_name(app, rest)) {
            cancel_job(*job);
        } else {
            automation_log(fmt::format("no item {}", rest));
        }
    } else if (word == "cancel-all") {
        for (Job& job : queue.jobs) cancel_job(job);
    } else if (word == "trim") {
        const auto [name, last] = split_name_and_numbers(words, 2);
        const std::vector<double> times = parse_times(last);
        Job* job = job_by_name(app, name);
        // A part that ends before it starts is no part: refused like a bad line.
        if (job == nullptr || times.size() != 2 || !(times[0] < times[1])) {
            automation_log("trim <name> <start> <end>");
        } else if (!is_busy(job->state)) {
            job->trim = TrimRange{times[0], times[1]};
        }
        automation_sleep(runner, 200);
    } else if (word == "fit-trim") {
        if (Job* job = job_by_name(app, rest)) {
            const std::optional<PlanResult> plan = plan_for_job(*job);
            if (!plan || !plan->is_too_long()) {
                automation_log(fmt::format("fit-trim: {} fits already", rest));
            } else if (!(plan->too_long.fits_seconds >= 1)) {
                automation_log(fmt::format("fit-trim: {} doesn't fit at all", rest));
            } else if (!is_busy(job->state)) {
                job->trim = TrimRange{0, plan->too_long.fits_seconds};
            }
        } else {
            automation_log(fmt::format("no item {}", rest));
        }
        automation_sleep(runner, 200);
    } else if (word == "very-low") {
        if (Job* job = job_by_name(app, rest)) {
            if (!is_busy(job->state)) job->allow_low_quality = true;
        } else {
            automation_log(fmt::format("no item {}", rest));
        }
        automation_sleep(runner, 200);
    } else if (word == "row-destination") {
        const auto [name, last] = split_name_and_numbers(words, 1);
        const std::optional<std::uint64_t> id = find_job_by_name(queue.jobs, name);
        const std::optional<Destination> destination =
            last.empty() ? std::nullopt : parse_destination(last.front());
        if (words.empty() || !id || !destination) {
            automation_log(fmt::format("row-destination: no item {} or bad destination", name));
        } else {
            set_job_destination(queue.jobs, *id, *destination);
        }
        automation_sleep(runner, 200);
    } else if (word == "destination") {
        if (const std::optional<Destination> destination = parse_destination(rest)) {
            const HevcEncoderState unknown(HevcEncoder::Unknown);
            set_destination(queue, app.prefs, app.hevc_encoder ? *app.hevc_encoder : unknown, *destination);
        } else {
            automation_log(fmt::format("unknown destination {}", rest));
        }
        automation_sleep(runner, 300);
    } else if (word == "settings") {
        close_sheet(app);
        app.ui.app_menu_entry = ShortcutState::Unknown;
        app.sheet = Sheet::settings(find_settings_tab(rest).value_or(SettingsTab::General));
        automation_sleep(runner, 600);
    } else if (word == "help") {
        close_sheet(app);
        app.sheet = Sheet::help(find_help_topic(lower_case_text(rest)).value_or(HelpTopic::HowItWorks));
        automation_sleep(runner, 600);
    } else if (word == "sheet") {
        close_sheet(app);
        if (!words.empty() && words.front() == "trim") {
            const std::string item = joined(words.begin() + 1, words.end());
            if (const std::optional<std::uint64_t> id = find_job_by_name(queue.jobs, item)) {
                app.sheet = Sheet::trim(*id);
                set_wait(Kind::TrimLoading, after(seconds(8)));
                return;
            }
            automation_log(fmt::format("no item {}", item));
        }
        automation_sleep(runner, 400);
    } else if (word == "scale") {
        const std::optional<double> value = read_decimal(rest);
        const float scale = value ? static_cast<float>(*value) : 0.0f;
        if (!(scale >= 0.5f && scale <= 4.0f)) {
            automation_log("scale <pixels per point>");
            return;
        }
        app.scale_override = scale;
        set_wait(Kind::Rescale, after(milliseconds(200)));
    } else if (word == "window-size") {
        const std::vector<float> numbers = numbers_in(words);
        if (numbers.size() == 2 && window_side_fits(numbers[0]) && window_side_fits(numbers[1])) {
            runner.window_size = std::pair{numbers[0], numbers[1]};
            window.set_outer_position({8, 8});
            window.set_inner_size({numbers[0], numbers[1]});
        } else {
            automation_log("window-size <w> <h>");
        }
        automation_sleep(runner, 400);
    } else if (word == "appearance") {
        app.appearance_override = rest == "light"  ? AppearanceOverride::Light
                                  : rest == "dark" ? AppearanceOverride::Dark
                                                   : AppearanceOverride::None;
        automation_sleep(runner, 400);
    } else if (word == "reset-prefs") {
        reset_prefs(app);
    } else if (word == "print-state") {
        print_state(app);
    } else if (word == "copy") {
        if (const std::optional<fs::path> copy = finished_copy_path(queue.jobs, rest)) {
            if (const std::optional<std::string> failure = run_on_shell_thread(*copy)) {
                automation_log(fmt::format("copy failed: {}", *failure));
            } else {
                automation_log(fmt::format("copied {}", to_valid_utf8(copy->native())));
            }
        } else {
            automation_log(fmt::format("no finished copy for {}", rest));
        }
    } else if (word == "show-in-folder") {
        if (const std::optional<fs::path> copy = finished_copy_path(queue.jobs, rest)) {
            reveal_in_folder(*copy);
            automation_log(fmt::format("shown {}", to_valid_utf8(copy->native())));
        } else {
            automation_log(fmt::format("no finished copy for {}", rest));
        }
    } else if (word == "snapshot") {
        if (rest.empty()) {
            automation_log("snapshot <png>");
            return;
        }
        set_wait(Kind::SnapshotDue, after(milliseconds(250)));
        runner.wait.path = fs::path(std::string(rest));
    } else if (word == "generate") {
        std::optional<GenerateRequest> request = parse_generate(words);
        if (!request) {
            automation_log("generate <path> <seconds> <w>x<h> [fps n] [portrait] [silent] [mbps n]");
            return;
        }
        start_generate(runner, std::move(*request));
    } else {
        automation_log(fmt::format("unknown {}", word));
    }
}

}  // namespace tamsel
