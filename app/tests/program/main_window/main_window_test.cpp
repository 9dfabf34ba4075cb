// The main window with its App, run in this process on an X display of its
// own (with_display.sh), driven by synthetic input and read directly.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "command.h"
#include "driver.h"
#include "drop_steps.h"
#include "journal_entry.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "png_reader.h"
#include "release_tool.h"
#include "shell/desktop/desktop.h"
#include "shell/handoff.h"
#include "thread_names.h"
#include "thread_start.h"
#include "ui/theme.h"
#include "ui/toolkit.h"
#include "update/manifest.h"
#include "update_fixture.h"
#include "view/main_view.h"
#include "view/trim_sheet.h"
#include "x11_peer.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::click_at;
using testing::MainWindowTest;
using testing::press_key;
using testing::run_steps;
using testing::Step;
using window::Key;

void make_clip(const fs::path& path, double seconds, std::uint32_t width = 320, std::uint32_t height = 180) {
    set_up_ffmpeg_log();
    const Result<void> made = write_test_clip(path, {seconds, width, height, 30, 2'000'000, true, false});
    ASSERT_TRUE(made) << made.error();
}

bool all_in(const App& app, JobState state, std::size_t count) {
    return app.queue->jobs.size() == count &&
           std::all_of(app.queue->jobs.begin(), app.queue->jobs.end(), [state](const Job& job) { return job.state() == state; });
}

// Hidden files (the copies' temporary files begin with a dot).
std::vector<std::string> hidden_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().native().starts_with(".")) names.push_back(entry.path().filename());
    }
    return names;
}

TEST_F(MainWindowTest, DroppedClipsAreProbedAndEnterMakesCopiesThatFit) {
    const fs::path clips = make_folder("clips");
    make_clip(clips / "a.mp4", 1.0);
    make_clip(clips / "b.mp4", 1.0);
    run_steps({
        {"the window opens at its size", {},
         [](App&, window::WindowContext& context) {
             const ImVec2 size = context.inner_size_points();
             EXPECT_EQ(size.x, 880);
             EXPECT_EQ(size.y, 760);
             return true;
         }},
        {"two clips are dropped",
         [&](App&, window::WindowContext&, window::FrameInput& input) {
             input.dropped_files = {{clips / "a.mp4"}, {clips / "b.mp4"}};
         },
         [](App& app, window::WindowContext&) { return all_in(app, JobState::Ready, 2); }},
        {"Enter makes both", [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Enter); },
         [](App& app, window::WindowContext&) { return all_in(app, JobState::Done, 2); }},
        {"the copies fit", {},
         [](App& app, window::WindowContext&) {
             for (const Job& job : app.queue->jobs) {
                 EXPECT_TRUE(fs::exists(job.outcome->path));
                 EXPECT_LE(fs::file_size(job.outcome->path), 20'000'000u);
             }
             return true;
         }},
        {"a finished copy dropped back adds nothing",
         [](App& app, window::WindowContext&, window::FrameInput& input) {
             input.dropped_files = {{app.queue->jobs[0].outcome->path}};
         },
         [](App& app, window::WindowContext&) { return app.queue->jobs.size() == 2; }},
    });
    EXPECT_TRUE(hidden_files(clips).empty());
}

// The Custom tile, then a size typed into its field; Enter there belongs to
// the field and starts nothing.
TEST_F(MainWindowTest, ACustomSizeTypedInTheField) {
    const fs::path clips = make_folder("clips");
    make_clip(clips / "a.mp4", 0.5);
    // The destination panel starts under the 56-point top bar; its contents 12 points lower.
    const ImVec2 origin{16, 56 + 12};
    const float tile_width = std::floor((880 - 32 - 32) / 5.0f);
    const ImVec2 custom_tile{origin.x + 3 * (tile_width + 8) + tile_width / 2, origin.y + 36};
    // The detail row: "Size", the step-down button, then the field's left part.
    const auto size_field = [origin] {
        const float size_label = std::ceil(ui::text_size({14}, "Size").x);
        return ImVec2{origin.x + size_label + 6 + 32 + 6 + 10, origin.y + 72 + 12 + 16};
    };
    // Clicks come after the pointer has rested on their target for a frame.
    const auto hover = [](ImVec2 point) {
        return [point](App&, window::WindowContext&, window::FrameInput& input) {
            input.events.push_back(window::InputEvent::pointer_moved(point));
        };
    };
    const auto frames = [](int count) {
        return [count, n = 0](App&, window::WindowContext&) mutable { return ++n > count; };
    };
    run_steps(
        {
            {"the clip is read", {}, [](App& app, window::WindowContext&) { return all_in(app, JobState::Ready, 1); }},
            {"the pointer over the Custom tile", hover(custom_tile)},
            {"a click", [&](App&, window::WindowContext&, window::FrameInput& input) { click_at(input, custom_tile); },
             [](App& app, window::WindowContext&) { return app.queue->destination == Destination::custom(25); }},
            {"the pointer over the size field", [&](App& app, window::WindowContext& context, window::FrameInput& input) {
                 hover(size_field())(app, context, input);
             }},
            {"a click in the field",
             [&](App&, window::WindowContext&, window::FrameInput& input) { click_at(input, size_field()); },
             frames(3)},
            {"12,5 typed over the selected size",
             [](App&, window::WindowContext&, window::FrameInput& input) {
                 for (const char32_t c : std::u32string(U"12,5")) input.events.push_back(window::InputEvent::text_input(c));
             },
             [](App& app, window::WindowContext&) { return app.queue->destination == Destination::custom(12.5); }},
            {"Enter in the field starts nothing",
             [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Enter); },
             [n = 0](App& app, window::WindowContext&) mutable {
                 EXPECT_EQ(app.queue->jobs[0].state(), JobState::Ready);
                 return ++n > 6;
             }},
        },
        {clips / "a.mp4"});
    EXPECT_EQ(load_prefs().custom_megabytes, 12.5);
    EXPECT_EQ(load_prefs().destination, "custom:12.5");
}

// A toast requested by the queue shows, and goes by itself after its 4 s.
TEST_F(MainWindowTest, AToastComesAndGoes) {
    std::chrono::steady_clock::time_point shown;
    run_steps({
        {"a toast is asked for",
         [](App& app, window::WindowContext&, window::FrameInput&) {
             app.queue->toast_requests.push_back({"copied", "Copied", "", false});
         },
         [&](App& app, window::WindowContext&) {
             shown = std::chrono::steady_clock::now();
             return app.toasts.size() == 1 && app.toasts[0].id == "copied";
         }},
        {"it expires without input", {},
         [](App& app, window::WindowContext&) { return app.toasts.empty(); }},
    });
    EXPECT_GE(std::chrono::steady_clock::now() - shown, std::chrono::milliseconds(3900));
}

// Cancel all, then closing the window while another copy runs: neither
// leaves a temporary file.
TEST_F(MainWindowTest, StoppedCopiesLeaveNoTemporaryFile) {
    const fs::path clips = make_folder("clips");
    make_clip(clips / "long.mp4", 20.0, 1280, 720);
    const auto encoding = [](App& app, window::WindowContext&) {
        return app.queue->jobs.size() == 1 && app.queue->jobs[0].state() == JobState::Encoding &&
               app.queue->jobs[0].progress > 0;
    };
    run_steps(
        {
            {"the clip is read", {}, [](App& app, window::WindowContext&) { return all_in(app, JobState::Ready, 1); }},
            {"Make It Fit", [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Enter); },
             encoding},
            {"Cancel all (the right-hand button of the bottom bar)",
             [](App&, window::WindowContext& context, window::FrameInput& input) {
                 const ImVec2 size = context.inner_size_points();
                 click_at(input, {size.x - 16 - 20, size.y - 12 - 16});
             },
             [](App& app, window::WindowContext&) { return all_in(app, JobState::Cancelled, 1); }},
            {"no temporary file after Cancel all", {},
             [&](App&, window::WindowContext&) {
                 EXPECT_EQ(hidden_files(clips), std::vector<std::string>{});
                 return true;
             }},
            {"made again", [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Enter); },
             encoding},
            {"the window closes during the copy",
             [](App&, window::WindowContext& context, window::FrameInput&) { context.close(); }},
        },
        {clips / "long.mp4"});
    EXPECT_EQ(hidden_files(clips), std::vector<std::string>{});
}

// Closing the window while videos are still being read, the trim sheet's
// preview is decoding and the threads of the start run: once the window is
// gone, no thread that reads or decodes video is left to meet the media
// library's state being torn down as the process ends. The close stops them
// (the preview's thread and these probes end only when told) and waits for
// each to end, its own 5 s on a clock that stands still meanwhile: a probe
// the close failed to stop would hold it past the hang guard and still run.
TEST_F(MainWindowTest, ClosingLeavesNoThreadThatReadsVideo) {
    const fs::path clips = make_folder("clips");
    make_clip(clips / "long.mp4", 8.0, 1280, 720);
    make_clip(clips / "short-0.mp4", 1.0);
    std::vector<fs::path> more = {clips / "short-0.mp4"};
    for (int i = 1; i < 24; ++i) {
        more.push_back(clips / ("short-" + std::to_string(i) + ".mp4"));
        fs::copy_file(more.front(), more.back());
    }
    run_steps(
        {
            {"the long clip is read", {}, [](App& app, window::WindowContext&) { return all_in(app, JobState::Ready, 1); }},
            {"its trim sheet opens", [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::trim(1); },
             [](App& app, window::WindowContext&) { return app.ui.trim_editor != nullptr; }},
            {"more videos come, the preview seeks, and the window closes",
             [&](App& app, window::WindowContext& context, window::FrameInput&) {
                 app.queue->probe = [](const WorkerSender&, const RepaintFn&, std::uint64_t, const fs::path&,
                                       const ReadBounds& bounds) {
                     while (!bounds.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 };
                 add_paths(*app.queue, more);
                 app.ui.trim_editor->request_preview(6.0);
                 context.close();
             }},
        },
        {clips / "long.mp4"});
    EXPECT_EQ(counted_threads_running(), 0u) << "threads that read video still run after the window closed";
    for (const char* name : {"probe", "trim-frames", "copy-poster", "encode", "capabilities", "sweep"}) {
        EXPECT_TRUE(testing::threads_become(name, 0)) << testing::threads_named(name) << " \"" << name
                                                       << "\" threads after the window closed";
    }
}

// The desktop portal may take seconds to answer (or hang until its time-out):
// the window's thread never asks it, so the first frame never waits.
TEST_F(MainWindowTest, TheFirstFrameNeverWaitsForTheDarkMode) {
    ASSERT_EQ(dark_mode_reads_on_this_thread(), 0u);
    run_steps({
        {"the first frame", {},
         [](App&, window::WindowContext&) {
             EXPECT_EQ(dark_mode_reads_on_this_thread(), 0u) << "reads of the dark mode on the window's thread";
             return true;
         }},
        {"a few seconds of frames", {},
         [n = 0](App&, window::WindowContext& context) mutable {
             context.request_repaint_after(0.05);
             return ++n > 60;
         }},
    });
    EXPECT_EQ(dark_mode_reads_on_this_thread(), 0u);
}

// The share of a picture's pixels that are the colour.
double share_of(const window::RgbaImage& image, ui::Color color) {
    std::size_t same = 0;
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        same += image.rgba[i] == color.r && image.rgba[i + 1] == color.g && image.rgba[i + 2] == color.b;
    }
    return image.rgba.empty() ? 0.0 : static_cast<double>(same) / static_cast<double>(image.rgba.size() / 4);
}

// The main window as it runs for a user, keeping for each frame it draws how
// much of it is the dark theme's background.
class CountedWindow final : public AppWindow {
public:
    struct Shared {
        std::mutex lock;
        std::vector<double> dark_shares;  // one a frame
        // The start-up's checks have answered, past the frames that follow the first.
        std::atomic<bool> started{false};
        std::atomic<bool> close{false};
        // A frame the test asks for: `wanted` is raised before the test's
        // repaint, `asked` once that repaint was made, and `answered` (under
        // the lock) by the frame after the first one that saw `asked`. That
        // frame's start took in the repaint whenever it came, so once it is
        // counted no frame the test asked for is still to come.
        std::atomic<std::uint64_t> wanted{0};
        std::atomic<std::uint64_t> asked{0};
        std::uint64_t answered = 0;
        // How many frames were counted up to the one that saw the last ask.
        std::size_t saw_ask_at = 0;
        // The frames drawn only to let the test's asking through, whose
        // number follows the test thread's luck: left out of `since`.
        std::vector<std::size_t> asking_frames;

        std::size_t frames() {
            std::lock_guard hold(lock);
            return dark_shares.size();
        }
        // The frames from `frame` on up to the one that saw the last ask,
        // leaving out those drawn only for the asking.
        std::vector<double> since_until_ask(std::size_t frame) {
            std::lock_guard hold(lock);
            std::vector<double> shares;
            for (std::size_t i = frame; i < std::min(saw_ask_at, dark_shares.size()); ++i) {
                if (std::find(asking_frames.begin(), asking_frames.end(), i) == asking_frames.end()) {
                    shares.push_back(dark_shares[i]);
                }
            }
            return shares;
        }
    };
    CountedWindow(WindowedApp windowed, Shared& shared)
        : AppWindow(std::move(windowed), testing::held_clock()), shared_(shared) {}

    void frame_ui(window::WindowContext& context) override {
        AppWindow::frame_ui(context);
        const bool started = context.frame_number() >= 3 && app().hevc_encoder &&
                             app().hevc_encoder->load() != HevcEncoder::Unknown;
        const std::uint64_t answers = std::exchange(answer_next_, 0);
        const bool asking = std::exchange(asking_next_, false);
        bool saw_ask = false;
        if (const std::uint64_t asked = shared_.asked.load(); asked > seen_) {
            seen_ = asked;
            saw_ask = true;
            answer_next_ = asked;
            context.request_repaint();
        } else if (shared_.wanted.load() > seen_) {
            asking_next_ = true;  // the test is between its repaint and saying so
            context.request_repaint();
        }
        // Told once the frame is counted.
        context.screenshot([&shared = shared_, started, answers, asking, saw_ask](window::RgbaImage image) {
            {
                std::lock_guard hold(shared.lock);
                if (asking) shared.asking_frames.push_back(shared.dark_shares.size());
                shared.dark_shares.push_back(share_of(image, ui::dark_palette().background));
                if (saw_ask) shared.saw_ask_at = shared.dark_shares.size();
                shared.answered = std::max(shared.answered, answers);
            }
            if (started) shared.started = true;
        });
        if (shared_.close) context.close();
    }

private:
    Shared& shared_;
    std::uint64_t seen_ = 0;         // the last `asked` a frame saw
    std::uint64_t answer_next_ = 0;  // what the next frame answers
    bool asking_next_ = false;       // the next frame is drawn only for the asking
};

// The desktop's dark mode is read every 2 s, but only a change brings a
// frame: while it stays, the idle window draws nothing at all. The readings
// come from the test, on the reader's own clock: ten seconds of the
// window's life in which nothing happens.
TEST_F(MainWindowTest, AnIdleWindowDrawsNothingUntilTheDesktopTurnsDark) {
    std::atomic<bool> desktop_dark{false};
    std::atomic<int> readings{0};
    CountedWindow::Shared shared;
    RepaintFn repaint;
    std::optional<std::size_t> idle_frames;
    std::vector<double> change;  // the frames from the change on, up to the one that saw the test's ask
    std::optional<std::size_t> rest_frames;
    std::thread control;
    // A frame asked for and drawn, with nothing the test asked for left to
    // come (a frame under way when the test asks would otherwise answer it,
    // and the asked one come later, among the frames counted next).
    const auto one_more_frame = [&] {
        const std::uint64_t ask = ++shared.wanted;
        repaint();
        shared.asked = ask;
        return testing::wait_until([&] {
            std::lock_guard hold(shared.lock);
            return shared.answered >= ask;
        });
    };
    const Result<void> ran = window::run_window(main_window_options(), [&](window::WindowContext& context) {
        WindowedApp windowed = new_app(context, {});
        Result<DarkModeReader> reader =
            DarkModeReader::start(context.repaint_fn(), kPortalWait, kDarkModeEvery, [&] {
                ++readings;
                return desktop_dark.load();
            });
        EXPECT_TRUE(reader) << reader.error();
        if (reader) windowed.dark_mode = std::move(*reader);
        repaint = context.repaint_fn();
        control = std::thread([&] {
            if (testing::wait_until([&] { return shared.started.load(); }) && one_more_frame()) {
                // Five readings that find the desktop as it was.
                const std::size_t idle_from = shared.frames();
                const int read = readings;
                if (testing::wait_until([&] { return readings >= read + 5; })) {
                    idle_frames = shared.frames() - idle_from;
                }

                // The desktop turns dark: its next reading is drawn.
                const std::size_t change_from = shared.frames();
                desktop_dark = true;
                if (testing::wait_until([&] { return shared.frames() > change_from; }) && one_more_frame()) {
                    change = shared.since_until_ask(change_from);
                    // And the window rests again.
                    const std::size_t rest_from = shared.frames();
                    const int changed = readings;
                    if (testing::wait_until([&] { return readings >= changed + 2; })) {
                        rest_frames = shared.frames() - rest_from;
                    }
                }
            }
            shared.close = true;
            repaint();
        });
        return std::make_unique<CountedWindow>(std::move(windowed), shared);
    });
    if (control.joinable()) control.join();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(idle_frames, std::optional<std::size_t>(0)) << "frames drawn over five readings of an unchanged desktop";
    // The first frame after the change shows it; besides the one the test
    // asked for, at most the one the new theme asks for to settle follows.
    ASSERT_FALSE(change.empty());
    EXPECT_GT(change.front(), 0.3) << "the share of the dark background in the first frame after the change";
    EXPECT_LE(change.size(), 3u);
    EXPECT_EQ(rest_frames, std::optional<std::size_t>(0)) << "frames drawn after the dark theme was shown";
}

// Started with a video, the window's first picture on the screen is already
// laid out: the top bar and the tiles whole with the list below them, the
// bottom bar whole, as in the pictures once the window has settled. (The
// column at the window's left edge crosses every panel inside its margins,
// where the video's state changes nothing.)
class FirstFrame : public MainWindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FirstFrame, IsLaidOutWithVideosGivenAtTheStart) {
    testing::ScopedEnv scale_env("TAMSEL_SCALE", GetParam());
    const fs::path clips = make_folder("clips");
    make_clip(clips / "a.mp4", 0.5);
    std::optional<window::RgbaImage> first;
    std::optional<window::RgbaImage> settled;
    ui::Color background;
    const auto take = [](std::optional<window::RgbaImage>& into) {
        return [&into](App&, window::WindowContext& context, window::FrameInput&) {
            context.screenshot([&into](window::RgbaImage image) { into = std::move(image); });
        };
    };
    run_steps({{"the first frame shown", take(first), [&](App&, window::WindowContext&) { return first.has_value(); }},
               {"the clip is read", {},
                [](App& app, window::WindowContext&) { return all_in(app, JobState::Ready, 1); }},
               {"a few frames", {}, [n = 0](App&, window::WindowContext&) mutable { return ++n > 4; }},
               {"a settled frame", take(settled),
                [&](App&, window::WindowContext&) {
                    background = ui::current_palette().background;
                    return settled.has_value();
                }}},
              {clips / "a.mp4"});
    ASSERT_TRUE(first && settled);
    ASSERT_EQ(first->width, settled->width);
    ASSERT_EQ(first->height, settled->height);
    const std::uint32_t width = settled->width;
    const auto pixel = [width](const window::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    const std::array<int, 3> list{background.r, background.g, background.b};
    // Where the list begins in the settled picture: above it, the top bar and
    // the tiles, drawn the same from the first frame on.
    std::uint32_t list_top = 0;
    while (list_top < settled->height && pixel(*settled, 2, list_top) != list) ++list_top;
    ASSERT_GT(list_top, 0u);
    ASSERT_LT(list_top, settled->height) << "no list in the settled picture";
    int differing_rows = 0;
    for (std::uint32_t y = 0; y < list_top; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            if (pixel(*first, x, y) != pixel(*settled, x, y)) {
                ++differing_rows;
                break;
            }
        }
    }
    EXPECT_EQ(differing_rows, 0) << "rows of the top bar and the tiles drawn otherwise in the first frame";
    for (const std::uint32_t x : {2u, width - 3}) {
        std::uint32_t differ = 0;
        std::optional<std::uint32_t> first_difference;
        for (std::uint32_t y = 0; y < settled->height; ++y) {
            if (pixel(*first, x, y) != pixel(*settled, x, y)) {
                ++differ;
                if (!first_difference) first_difference = y;
            }
        }
        EXPECT_EQ(differ, 0u) << "the panels' edges at x " << x << " differ from row "
                              << first_difference.value_or(0) << " of " << settled->height;
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, FirstFrame, ::testing::Values("1", "1.5", "2"));

// Half copies that a killed run left are gone soon after the start, wherever
// they are; everything else stays, files named like half copies too.
TEST_F(MainWindowTest, HalfCopiesOfAKilledRunGoAtTheStart) {
    const fs::path downloads = make_folder("Downloads");
    const fs::path clips = make_folder("clips");
    const std::vector<fs::path> leftovers = {downloads / ".clip (Email).tamsel-11111111.mp4",
                                             clips / ".clip (Discord).tamsel-22222222.mp4"};
    for (const fs::path& leftover : leftovers) testing::write_file(leftover, "half a copy");
    testing::plant_entry_of_a_killed_run(home_ / "cache", leftovers);
    for (const fs::path& folder : {downloads, clips}) {
        testing::write_file(folder / "clip.mp4", "a video");
        testing::write_file(folder / ".notes", "hidden, but no copy");
        testing::write_file(folder / ".clip (Email).tamsel-0a1b2c3d.mp4", "named like a half copy");
    }
    run_steps({{"the leftovers go", {}, [&](App&, window::WindowContext&) {
                    return std::none_of(leftovers.begin(), leftovers.end(),
                                        [](const fs::path& leftover) { return fs::exists(leftover); });
                }}});
    for (const fs::path& folder : {downloads, clips}) {
        EXPECT_EQ(testing::folder_names(folder),
                  (std::vector<std::string>{".clip (Email).tamsel-0a1b2c3d.mp4", ".notes", "clip.mp4"}));
    }
}

TEST_F(MainWindowTest, KeyboardShortcuts) {
    const fs::path clips = make_folder("clips");
    make_clip(clips / "picked.mp4", 0.5);
    // The file dialog answers with the clip.
    const fs::path bin = make_folder("bin");
    testing::write_file(bin / "zenity", "#!/bin/sh\necho '" + (clips / "picked.mp4").native() + "'\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    testing::ScopedEnv path("PATH", bin.native() + ":" + std::getenv("PATH"));

    auto key_step = [](std::string name, Key key, window::Modifiers modifiers, Sheet expected) {
        return Step{std::move(name),
                    [key, modifiers](App&, window::WindowContext&, window::FrameInput& input) {
                        press_key(input, key, modifiers);
                    },
                    [expected](App& app, window::WindowContext&) { return app.sheet == expected; }};
    };
    const window::Modifiers ctrl{.ctrl = true};
    run_steps({
        key_step("F1 opens Help", Key::F1, {}, Sheet::help(HelpTopic::HowItWorks)),
        {"Help at Formats", [](App& app, window::WindowContext&, window::FrameInput&) {
             app.sheet = Sheet::help(HelpTopic::Formats);
         }},
        key_step("F1 keeps the topic", Key::F1, {}, Sheet::help(HelpTopic::Formats)),
        key_step("Ctrl+, opens Settings", Key::Comma, ctrl, Sheet::settings(SettingsTab::General)),
        {"Settings at Updates",
         [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::settings(SettingsTab::Updates); }},
        key_step("Ctrl+, again shows General", Key::Comma, ctrl, Sheet::settings(SettingsTab::General)),
        key_step("Ctrl+O with a sheet open does nothing", Key::O, ctrl, Sheet::settings(SettingsTab::General)),
        {"nothing was added", {}, [](App& app, window::WindowContext&) { return app.queue->jobs.empty(); }},
        key_step("Esc closes the sheet", Key::Escape, {}, Sheet::none()),
        {"Ctrl+O asks for videos",
         [&](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::O, ctrl); },
         [](App& app, window::WindowContext&) { return app.queue->jobs.size() == 1; }},
        {"Esc without a sheet changes nothing",
         [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Escape); },
         [](App& app, window::WindowContext&) { return app.sheet == Sheet::none(); }},
    });
}

TEST_F(MainWindowTest, SheetClosesOnTheBackdropNotOnTheCard) {
    run_steps({
        {"open Settings",
         [](App&, window::WindowContext&, window::FrameInput& input) {
             press_key(input, Key::Comma, {.ctrl = true});
         },
         [](App& app, window::WindowContext& context) {
             return app.sheet.kind == Sheet::Kind::Settings && context.frame_number() > 6;
         }},
        {"a click on the card",
         [](App&, window::WindowContext& context, window::FrameInput& input) {
             const ImVec2 size = context.inner_size_points();
             click_at(input, {size.x / 2, size.y / 2});
         },
         [](App& app, window::WindowContext&) { return app.sheet.kind == Sheet::Kind::Settings; }},
        {"settle", {}, [n = 0](App&, window::WindowContext&) mutable { return ++n > 6; }},
        {"still open", {}, [](App& app, window::WindowContext&) { return app.sheet.kind == Sheet::Kind::Settings; }},
        {"a click on the backdrop",
         [](App&, window::WindowContext&, window::FrameInput& input) { click_at(input, {10, 400}); },
         [](App& app, window::WindowContext&) { return app.sheet == Sheet::none(); }},
    });
}

TEST_F(MainWindowTest, WithoutHevcSmallerFallsBackToH264) {
    run_steps({
        {"Smaller HEVC on a machine without an HEVC encoder",
         [](App& app, window::WindowContext&, window::FrameInput&) {
             app.hevc_encoder->store(HevcEncoder::Missing);
             app.queue->destination = Destination::smaller(Codec::Hevc);
         },
         [](App& app, window::WindowContext&) {
             return app.queue->destination == Destination::smaller(Codec::H264) && app.prefs.smaller_codec == "h264";
         }},
    });
}

TEST_F(MainWindowTest, AppearanceAndScaleOverridesAndABadSettingsFile) {
    testing::ScopedEnv dark("TAMSEL_APPEARANCE", "dark");
    testing::ScopedEnv scale("TAMSEL_SCALE", "2");
    fs::create_directories(prefs_path().parent_path());
    testing::write_file(prefs_path(), "{ not json");
    run_steps({
        {"dark at two pixels a point, with the default settings", {},
         [](App& app, window::WindowContext& context) {
             EXPECT_EQ(app.prefs, default_prefs());
             return ui::current_style().dark && context.pixels_per_point() == 2.0f &&
                    context.inner_size_points().x == 880;
         }},
    });
}

TEST_F(MainWindowTest, WindowClassAndIconShowInXprop) {
    run_steps({
        {"the first frames are shown", {},
         [](App&, window::WindowContext& context) { return context.frame_number() > 3; }},
        {"xprop", {},
         [](App&, window::WindowContext& context) {
             const std::string id = std::to_string(context.x_window());
             const std::string properties =
                 testing::run_command({"xprop", "-id", id, "WM_CLASS", "WM_NAME", "_NET_WM_ICON"}).output;
             EXPECT_NE(properties.find("WM_CLASS(STRING) = \"Tamsel\", \"Tamsel\""), std::string::npos) << properties;
             EXPECT_NE(properties.find("WM_NAME(STRING) = \"Tamsel\""), std::string::npos) << properties;
             // (xprop prints only the first of the sizes.)
             EXPECT_NE(properties.find("Icon (16 x 16)"), std::string::npos) << properties.substr(0, 400);
             return true;
         }},
    });
}

// The title bar follows the window's theme through GTK's theme variant.
TEST_F(MainWindowTest, TheTitleBarFollowsTheTheme) {
    const auto variant = [](window::WindowContext& context) {
        return testing::run_command({"xprop", "-id", std::to_string(context.x_window()), "_GTK_THEME_VARIANT"}).output;
    };
    run_steps({
        {"light at first", [](App& app, window::WindowContext&, window::FrameInput&) {
             app.appearance_override = AppearanceOverride::Light;
         },
         [&](App& app, window::WindowContext& context) {
             return app.last_title_bar_dark == false && context.frame_number() > 3 &&
                    variant(context).find("\"light\"") != std::string::npos;
         }},
        {"dark", [](App& app, window::WindowContext&, window::FrameInput&) {
             app.appearance_override = AppearanceOverride::Dark;
         },
         [&](App& app, window::WindowContext& context) {
             return app.last_title_bar_dark == true && variant(context).find("\"dark\"") != std::string::npos;
         }},
    });
}

#ifdef TAMSEL_TEST_PROGRAM_1_0_1
// A signed newer release staged by an earlier run: the window announces it
// once and offers "Restart to update" for it.
TEST_F(MainWindowTest, AStagedUpdateIsAnnouncedOnce) {
    const testing::TestRelease release =
        testing::make_release(testing::cached_file(TAMSEL_TEST_PROGRAM_1_0_1), "1.0.1", 202611171834);
    testing::stage_by_hand(home_ / "cache", testing::cached_file(TAMSEL_TEST_PROGRAM_1_0_1),
                           write_manifest(release.manifest));
    run_steps({
        {"the update-ready toast", {},
         [](App& app, window::WindowContext&) {
             return ready_update_version(app) == "1.0.1" && app.toasts.size() == 1 &&
                    app.toasts[0].id == "update-ready" && app.toasts[0].title == "Tamsel 1.0.1 is ready" &&
                    app.toasts[0].icon == ui::IconKind::Download && app.announced_version == "1.0.1";
         }},
        {"closed, it is not announced again",
         [](App& app, window::WindowContext&, window::FrameInput&) { app.toasts.clear(); },
         [n = 0](App& app, window::WindowContext&) mutable {
             EXPECT_TRUE(app.toasts.empty());
             return ++n > 5;
         }},
    });
}

// The real new version started by an update counts as started once its
// window is on the screen: by the time the install takes it as started,
// the window can be found. The old version (this process) still holds the
// hand-over then; the new one takes it over once the old one has let go.
TEST_F(MainWindowTest, ANewVersionCountsAsStartedOnceItsWindowShows) {
    const std::optional<fs::path> hand_off = hand_off_folder();
    ASSERT_TRUE(hand_off);
    std::vector<HandOff> handed;
    Result<HandOffServer> old_server =
        HandOffServer::start({.folder = *hand_off}, [&handed](HandOff paths) { handed.push_back(std::move(paths)); });
    ASSERT_TRUE(old_server) << old_server.error();
    const std::string& program = testing::cached_file(TAMSEL_TEST_PROGRAM_1_0_1);
    const testing::TestRelease release = testing::make_release(program, "1.0.1", 202611171834);
    testing::stage_by_hand(home_ / "cache", program, write_manifest(release.manifest));
    const fs::path folder = make_folder("app");
    testing::write_file(folder / "tamsel", "#!/bin/sh\n# the old version\n");
    fs::permissions(folder / "tamsel", fs::perms::owner_all);
    InstallTarget target;
    target.program = folder / "tamsel";
    target.start_bound = testing::kHangGuard;  // the wait ends at the mark
    const std::vector<std::string> arguments = {fmt::format("--updated={}", ::getpid())};
    const Result<std::uint32_t> started = install_staged_update({release.manifest, staged_dir() / "tamsel"}, arguments,
                                                                target);
    ASSERT_TRUE(started.ok()) << started.error();
    const testing::CommandResult windows =
        testing::run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(*started)});
    EXPECT_EQ(windows.exit_code, 0) << "no window of the new version";
    EXPECT_FALSE(windows.output.empty());
    // The old copy stays while this process, the old version, runs.
    EXPECT_TRUE(fs::exists(old_copy_path(folder / "tamsel")));

    old_server->stop();
    EXPECT_TRUE(testing::wait_until([&] { return send_hand_off({}, {.folder = *hand_off}); }))
        << "the new version never took the hand-over";
    EXPECT_TRUE(handed.empty());
    ::kill(static_cast<pid_t>(*started), SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(*started), &status, 0), static_cast<pid_t>(*started));
}
#endif

// Real X input once: keys and a click through XTest, and files dragged over
// the window and dropped by an XDND source.
TEST_F(MainWindowTest, RealKeysClicksAndDrops) {
    const fs::path clips = make_folder("clips");
    make_clip(clips / "dropped.mp4", 0.5);
    window::testing::X11Peer peer;
    ASSERT_TRUE(peer.connected());
    std::string id;
    auto xdotool = [&id](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        EXPECT_EQ(testing::run_command(arguments).exit_code, 0);
    };
    bool veil_seen = false;
    run_steps({
        {"the window is shown", {},
         [&](App&, window::WindowContext& context) {
             id = std::to_string(context.x_window());
             return context.frame_number() > 3;
         }},
        {"F1 from the keyboard",
         [&](App&, window::WindowContext&, window::FrameInput&) {
             xdotool({"windowfocus", "--sync", id});
             xdotool({"key", "F1"});
         },
         [](App& app, window::WindowContext&) { return app.sheet == Sheet::help(HelpTopic::HowItWorks); }},
        {"Esc from the keyboard", [&](App&, window::WindowContext&, window::FrameInput&) { xdotool({"key", "Escape"}); },
         [](App& app, window::WindowContext&) { return app.sheet == Sheet::none(); }},
        {"a click on the Email tile",
         [&](App&, window::WindowContext&, window::FrameInput&) {
             xdotool({"mousemove", "--window", id, "268", "104", "click", "1"});
         },
         [](App& app, window::WindowContext&) { return app.queue->destination == Destination::email(); }},
        testing::files_over_the_window(peer, veil_seen),
        testing::drop_on_the_window(peer, clips / "dropped.mp4",
                                    [](const App& app) { return app.queue->jobs.size() == 1; }),
    });
}

#ifdef TAMSEL_ARTIFACTS
// The window's look, kept as pictures beside the test results: the empty
// window, the size editor with an invalid value, a toast, and the bottom bar
// at the narrowest width, light and dark, at one and two pixels a point.
class MainWindowPictures : public MainWindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(MainWindowPictures, LightAndDark) {
    const int scale = GetParam();
    testing::ScopedEnv scale_env("TAMSEL_SCALE", std::to_string(scale));
    const fs::path folder = fs::path(TAMSEL_ARTIFACTS) / "main_window";
    fs::create_directories(folder);
    std::deque<Step> steps;
    int written = 0;
    const auto after_frames = [](int count) {
        return [count, n = 0](App&, window::WindowContext&) mutable { return ++n > count; };
    };
    for (const bool dark : {false, true}) {
        const std::string theme = dark ? "dark" : "light";
        struct Scene {
            std::string name;
            std::function<void(App&, window::WindowContext&)> set_up;
        };
        const Scene scenes[] = {
            {"empty", [](App&, window::WindowContext&) {}},
            {"custom-size-invalid",
             [](App& app, window::WindowContext&) {
                 set_destination(*app.queue, app.prefs, *app.hevc_encoder, Destination::custom(25));
                 app.ui.custom_size_text = "5000";
                 app.ui.custom_size_error = "1–4000 MB";
             }},
            {"toast",
             [](App& app, window::WindowContext&) {
                 app.ui.custom_size_error.reset();
                 push_toast(app.toasts, info_toast("copied", "Copied to the clipboard",
                                                   "Paste it into a chat or an e-mail."));
             }},
            {"bottom-bar-640",
             [](App& app, window::WindowContext& context) {
                 app.toasts.clear();
                 context.set_inner_size({640, 760});
             }},
        };
        for (const Scene& scene : scenes) {
            const std::string name = scene.name + "-" + theme + "-x" + std::to_string(scale);
            steps.push_back({name,
                             [dark, set_up = scene.set_up](App& app, window::WindowContext& context, window::FrameInput&) {
                                 app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
                                 set_up(app, context);
                             },
                             after_frames(5)});
            steps.push_back({name + " taken",
                             [&written, path = folder / (name + ".png")](App&, window::WindowContext& context,
                                                                         window::FrameInput&) {
                                 context.screenshot([&written, path](window::RgbaImage image) {
                                     if (window::write_png(path, image)) ++written;
                                 });
                             },
                             after_frames(1)});
        }
        steps.push_back({"back to 880 points", [](App&, window::WindowContext& context, window::FrameInput&) {
                             context.set_inner_size({880, 760});
                         },
                         after_frames(3)});
    }
    run_steps(std::move(steps));
    ASSERT_EQ(written, 8);

    // A few facts of the pictures: their size, and the job list's background
    // in each theme.
    for (const bool dark : {false, true}) {
        const std::string theme = dark ? "dark" : "light";
        const std::optional<testing::PngFile> empty =
            testing::read_png(folder / ("empty-" + theme + "-x" + std::to_string(scale) + ".png"));
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->width, 880u * static_cast<unsigned>(scale));
        EXPECT_EQ(empty->height, 760u * static_cast<unsigned>(scale));
        const ui::Color background = ui::palette_for(dark).background;
        // Between the destination panel and the drop zone.
        const std::uint8_t* middle = empty->pixel(440u * static_cast<unsigned>(scale), 203u * static_cast<unsigned>(scale));
        EXPECT_EQ(middle[0], background.r) << theme;
        EXPECT_EQ(middle[1], background.g) << theme;
        EXPECT_EQ(middle[2], background.b) << theme;
        const std::optional<testing::PngFile> narrow =
            testing::read_png(folder / ("bottom-bar-640-" + theme + "-x" + std::to_string(scale) + ".png"));
        ASSERT_TRUE(narrow);
        EXPECT_EQ(narrow->width, 640u * static_cast<unsigned>(scale));
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, MainWindowPictures, ::testing::Values(1, 2));
#endif

#ifdef TAMSEL_PROGRAM
// A second start hands its path to this window and ends; under automation it
// would open a window of its own instead.
TEST_F(MainWindowTest, ASecondStartHandsItsPathOver) {
    const fs::path clips = make_folder("clips");
    make_clip(clips / "other.mp4", 0.5);
    std::future<testing::CommandResult> second;
    run_steps({
        {"the hand-over server is up", {},
         [](App& app, window::WindowContext&) { return app.hand_off_server.has_value(); }},
        {"tamsel other.mp4",
         [&](App&, window::WindowContext&, window::FrameInput&) {
             second = std::async(std::launch::async, [&] {
                 return testing::run_command({TAMSEL_PROGRAM, (clips / "other.mp4").native()});
             });
         },
         [&](App& app, window::WindowContext&) {
             return app.queue->jobs.size() == 1 &&
                    second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
         }},
    });
    EXPECT_EQ(second.get().exit_code, 0);
}

TEST_F(MainWindowTest, WithoutADisplayTheProgramSaysSoAndEnds) {
    testing::ScopedEnv display("DISPLAY", std::nullopt);
    const testing::CommandResult result =
        testing::run_command({"sh", "-c", "exec \"$0\" 2>&1", TAMSEL_PROGRAM});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.output.starts_with("Tamsel couldn't start: ")) << result.output;
}
#endif

}  // namespace
}  // namespace tamsel
