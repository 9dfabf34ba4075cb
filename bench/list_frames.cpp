// The job list's cost per frame on the UI thread, for lists of different
// lengths: the real window, its list filled with cards in every state, the
// pointer over the list and the wheel turned one step a frame, down to the
// end and back, from the top, from the middle and from the end of the list.
// Each frame is timed twice: the App's part (frame logic and UI, from the
// input hook to the end of the UI step) by the clock, and the whole frame
// (toolkit, drawing, the buffer swap) by this thread's processor time.
//
//   tests/support/with_display.sh build/bench/tamsel_bench_list [COUNT...]
//
// COUNT: cards in the list, one window each (20 and 2000 when none given).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "job_test_support.h"
#include "program/frame.h"
#include "program/program.h"

namespace {

using namespace tamsel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This thread's processor time.
double thread_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Card `id` in one of eight states, in turn. At least one copy is always
// being made, so the queue starts none of those waiting.
Job card(std::uint64_t id) {
    const fs::path copy = fs::path("/videos") / ("clip " + std::to_string(id) + " (Discord).mp4");
    switch (id % 8) {
        case 0: {
            Job job = tamsel::testing::make_job(id, JobState::Encoding, tamsel::testing::hd_video(60));
            job.progress = 0.4;
            job.copy_started = Clock::now();
            return job;
        }
        case 1: return tamsel::testing::make_job(id, JobState::Ready, tamsel::testing::hd_video(60));
        case 2: return tamsel::testing::make_job(id, JobState::Ready, tamsel::testing::hd_video(5 * 3600));  // too long
        case 3: return tamsel::testing::done_job(id, copy);
        case 4: return tamsel::testing::make_job(id, JobState::Waiting, tamsel::testing::hd_video(60));
        case 5: {
            Job job = tamsel::testing::make_job(id, JobState::Failed, tamsel::testing::hd_video(60));
            job.error = "This file can’t be read as a video.";
            return job;
        }
        case 6: return tamsel::testing::make_job(id, JobState::Reading, std::nullopt);
        default: return tamsel::testing::make_job(id, JobState::Cancelled, tamsel::testing::hd_video(60));
    }
}

ImGuiWindow* list_area() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && std::string_view(window->Name).find("job-list-scroll") != std::string_view::npos) {
            return window;
        }
    }
    return nullptr;
}

struct Figures {
    std::vector<double> app_ms;     // the App's part of each frame
    std::vector<double> thread_ms;  // the whole frame, this thread's processor time
};

// The window that fills its list, scrolls it and times its frames.
class BenchWindow final : public AppWindow {
public:
    BenchWindow(WindowedApp windowed, std::size_t count, Figures& figures)
        : AppWindow(std::move(windowed)), count_(count), figures_(figures) {}

    void raw_input_hook(window::WindowContext& context, window::FrameInput& input) override {
        started_ = Clock::now();
        const double cpu = thread_ms();
        if (frame_ > kSettle + 1) figures_.thread_ms.push_back(cpu - last_cpu_);
        last_cpu_ = cpu;
        if (frame_ == 0) {
            for (std::size_t i = 0; i < count_; ++i) app().queue->jobs.push_back(card(i + 1));
        }
        // (A turn of the wheel would undo a jump asked for in the last frame.)
        if (frame_ >= kSettle && area_center_ && !std::exchange(jumped_, false)) {
            input.events.push_back(window::InputEvent::pointer_moved(*area_center_));
            input.events.push_back(window::InputEvent::scroll_by({0, down_ ? -1.0f : 1.0f}));
        }
        AppWindow::raw_input_hook(context, input);
    }

    void frame_ui(window::WindowContext& context) override {
        AppWindow::frame_ui(context);
        if (frame_ > kSettle) {
            figures_.app_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started_).count());
        }
        ++frame_;
        if (ImGuiWindow* area = list_area()) {
            area_center_ = area->InnerRect.GetCenter();
            // Three stretches: from the top, the middle and the end.
            const int measured = frame_ - kSettle;
            if (measured == kStretch || measured == 2 * kStretch) {
                ImGui::SetScrollY(area, measured == kStretch ? area->ScrollMax.y / 2 : area->ScrollMax.y);
                down_ = measured == kStretch;
                jumped_ = true;
            } else if (area->Scroll.y >= area->ScrollMax.y && area->ScrollMax.y > 0) {
                down_ = false;
            } else if (area->Scroll.y <= 0) {
                down_ = true;
            }
        }
        if (frame_ - kSettle >= 3 * kStretch) {
            // No copy is being made: the close waits for none.
            app().queue->jobs.clear();
            context.close();
        }
        context.request_repaint_after(0);
    }

    static constexpr int kSettle = 30;
    static constexpr int kStretch = 200;

private:
    std::size_t count_;
    Figures& figures_;
    int frame_ = 0;
    bool down_ = true;
    bool jumped_ = false;
    std::optional<ImVec2> area_center_;
    Clock::time_point started_;
    double last_cpu_ = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Settings, caches and the hand-over socket in a folder of the run's own;
// no session bus, no update check.
void private_environment(const fs::path& home) {
    for (const char* folder : {"config", "data", "cache", "runtime"}) fs::create_directories(home / folder);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    setenv("TAMSEL_CACHE_DIR", (home / "cache").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("TAMSEL_UPDATE_DELAY", "100000", 1);
    unsetenv("TAMSEL_AUTOMATION");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
    if (counts.empty()) counts = {20, 2000};
    char folder[] = "/tmp/tamsel-bench-list-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    private_environment(folder);

    std::printf("cards  frames  App ms (median, p90, max)   whole frame, thread CPU ms (median, p90, max)\n");
    for (const std::size_t count : counts) {
        Figures figures;
        const Result<void> ran = window::run_window(main_window_options(), [&](window::WindowContext& context) {
            return std::make_unique<BenchWindow>(new_app(context, {}), count, figures);
        });
        if (!ran) {
            std::fprintf(stderr, "%s\n", ran.error().c_str());
            return 1;
        }
        std::printf("%5zu  %6zu  %6.2f %6.2f %6.2f            %6.2f %6.2f %6.2f\n", count, figures.app_ms.size(),
                    percentile(figures.app_ms, 0.5), percentile(figures.app_ms, 0.9), percentile(figures.app_ms, 1),
                    percentile(figures.thread_ms, 0.5), percentile(figures.thread_ms, 0.9),
                    percentile(figures.thread_ms, 1));
    }
    fs::remove_all(folder);
    return 0;
}
