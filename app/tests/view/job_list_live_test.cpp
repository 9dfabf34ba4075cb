// The job list in the real window on an X display of its own: posters
// uploaded as OpenGL textures, replaced when a copy is made again, freed when
// a job leaves the list; pictures of the cards kept beside the test results.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "job_states.h"
#include "drag_start.h"
#include "jobs/operations.h"
#include "live_support.h"
#include "recorder.h"
#include "waits.h"
#include "view/job_list.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::MainWindowTest;
using testing::run_steps;
using testing::Step;
using testing::all_have;
using testing::make_clip;
using testing::picture;

// Each entry passed to run_steps has a name, an action that may write into a frame's input, and a
// condition; the frame counters in the conditions show they are called frame after frame until
// they return true. The old_copy variable carries a texture serial from one step to a later one,
// and target carries what point_at found over to click.
TEST_F(MainWindowTest, PostersAreTexturesThatFollowTheCopyAndLeaveWithTheirJob) {
    const fs::path clips = make_folder("clips");
    make_clip(clips / "a.mp4", 1.0);
    make_clip(clips / "b.mp4", 1.0);
    std::uint64_t old_copy = 0;
    testing::Target target;
    run_steps({
        {"two clips are read",
         [&](App&, window::WindowContext&, window::FrameInput& input) {
             // Both clips arrive in a single frame's input, as one drop onto the window.
             input.dropped_files = {{clips / "a.mp4"}, {clips / "b.mp4"}};
         },
         [](App& app, window::WindowContext&) { return all_have(app, JobState::Ready, false); }},
        {"their posters are textures, as wide as a card draws them", {},
         [](App& app, window::WindowContext& context) {
             // The expected texture width is the card's poster width in points times the display
             // scale, rounded up. For example, 100 points at 1.5 pixels per point gives 150
             // pixels, and 101 points gives 151.5, which rounds up to 152.
             const auto room = static_cast<std::uint32_t>(std::ceil(kCardPosterWidth * context.pixels_per_point()));
             for (const Job& job : app.queue->jobs) {
                 const std::optional<PosterTexture> texture = poster_texture(app.ui.poster_textures, job);
                 // A texture with a null id counts as not uploaded, so this checks both that an
                 // entry was found and that it has a texture behind it.
                 EXPECT_TRUE(texture && texture->id != nullptr);
                 // Guarded so that a missing texture fails only the expectation above instead of
                 // reading through an empty optional.
                 if (texture) {
                     EXPECT_EQ(texture->width, room);
                 }
             }
             // Returning true at once makes this step's checks run on one frame only.
             return true;
         }},
        picture("ready-light", false),
        picture("ready-dark", true),
        {"both are made",
         [](App& app, window::WindowContext&, window::FrameInput&) { start_all_jobs(*app.queue); },
         [](App& app, window::WindowContext&) { return all_have(app, JobState::Done, true); }},
        {"the cards show the copies' posters", {},
         [&](App& app, window::WindowContext&) {
             const std::optional<PosterTexture> texture = poster_texture(app.ui.poster_textures, app.queue->jobs[0]);
             // The same name is expected again after Make again below, so it is the serial that
             // tells the two copies apart.
             EXPECT_EQ(texture->name, "poster-1-true");
             old_copy = texture->serial;
             // Two jobs give four textures here. Removing the second job below must leave two,
             // which shows that a job's textures go with it.
             EXPECT_EQ(app.ui.poster_textures.size(), 4u);
             return true;
         }},
        picture("done-light", false),
        picture("done-dark", true),
        testing::point_at("Make again", 0, target),
        testing::click("Make again", target, [](App& app) { return app.queue->jobs[0].state() == JobState::Ready; }),
        {"the first is made again",
         [](App& app, window::WindowContext&, window::FrameInput&) { start_all_jobs(*app.queue); },
         [](App& app, window::WindowContext&) { return all_have(app, JobState::Done, true); }},
        {"its card shows the new copy's poster", {},
         [&](App& app, window::WindowContext&) {
             const std::optional<PosterTexture> texture = poster_texture(app.ui.poster_textures, app.queue->jobs[0]);
             EXPECT_EQ(texture->name, "poster-1-true");
             // A new serial under the same name shows that the texture was replaced with one made
             // from the new copy.
             EXPECT_NE(texture->serial, old_copy);
             return true;
         }},
        {"the second leaves the list",
         [](App& app, window::WindowContext&, window::FrameInput&) {
             // Id 2 is the second dropped clip, and it is removed through a card action rather
             // than a click.
             run_card_actions(app, {CardAction::for_job(CardAction::Kind::Remove, 2)});
         },
         [n = 0](App& app, window::WindowContext&) mutable {
             // n grows on every call, so the texture count is first looked at on the third frame.
             // The short-circuit keeps the first two frames from passing.
             return ++n > 2 && app.ui.poster_textures.size() == 2;
         }},
    });
}

// A picture with a soft gradient, as a poster.
std::shared_ptr<const FrameImage> gradient(std::uint32_t width, std::uint32_t height) {
    // The image is RGBA, four bytes per pixel, stored row after row.
    auto image = std::make_shared<FrameImage>();
    image->width = width;
    image->height = height;
    // width is widened to size_t before multiplying, so width times height times 4 is computed in
    // size_t rather than in 32 bits.
    image->pixels.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // For example, pixel x=1, y=2 in a 320-wide image starts at byte (2*320+1)*4 = 2564.
            std::uint8_t* p = &image->pixels[(std::size_t{y} * width + x) * 4];
            // The multiplication comes before the division. At width 320, red runs from 40 at x=0
            // to 40+199 = 239 at x=319, and x=160 gives 140.
            p[0] = static_cast<std::uint8_t>(40 + 200 * x / width);
            // At height 180, green runs from 60 at the top row to 60+119 = 179 at the bottom one.
            p[1] = static_cast<std::uint8_t>(60 + 120 * y / height);
            p[2] = 150;
            p[3] = 255;
        }
    }
    return image;
}

Job job_in(std::uint64_t id, JobState state, std::optional<VideoInfo> info, const char* name) {
    Job job;
    job.id = id;
    job.input = fs::path("/videos") / name;
    testing::set_state(job, state);
    job.info = std::move(info);
    // Only a job with video info gets a 320 by 180 poster, so the Reading job in the first scene
    // has none.
    if (job.info) job.poster = gradient(320, 180);
    return job;
}

// Cards in every state, three at a time, light and dark, kept as pictures.
TEST_F(MainWindowTest, CardsInEveryState) {
    // Taken once, so that both encoding jobs share the same start time.
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::vector<Job>> scenes(3);
    scenes[0].push_back(job_in(1, JobState::Reading, std::nullopt, "reading.mp4"));
    scenes[0].push_back(job_in(2, JobState::Ready, testing::hd_video(60), "ready.mp4"));
    scenes[0].push_back(job_in(3, JobState::Ready, testing::hd_video(600), "ten minutes.mp4"));
    scenes[1].push_back(job_in(4, JobState::Waiting, testing::hd_video(60), "waiting.mp4"));
    Job first = job_in(5, JobState::Encoding, testing::hd_video(60), "first pass.mp4");
    first.progress = 0.25;
    // Started twenty seconds before the scene is built, with a quarter of the work done.
    first.copy_started = now - std::chrono::seconds(20);
    first.cancel = std::make_shared<std::atomic<bool>>(false);
    // Copying first shares its cancel pointer, so both jobs hold the same atomic flag.
    Job second = first;
    second.id = 6;
    second.input = "/videos/second pass.mp4";
    second.copy_number = 2;
    second.progress = 0.6;
    scenes[1].push_back(first);
    scenes[1].push_back(second);
    Job done = job_in(7, JobState::Done, testing::hd_video(60), "done.mp4");
    ConvertOutcome outcome;
    // The copy's 18.4 million bytes sit under the 20 million limit and come from a 200 million
    // byte source.
    outcome.limit = 20'000'000;
    outcome.path = "/videos/done (Discord).mp4";
    outcome.bytes = 18'400'000;
    outcome.source_bytes = 200'000'000;
    outcome.plan.duration = 60;
    done.outcome = outcome;
    done.copy_poster = gradient(180, 320);  // a portrait copy: pillar-boxed
    Job failed = job_in(8, JobState::Failed, testing::hd_video(60), "failed.mp4");
    failed.error = "The copy couldn’t be saved: No space left on device";
    Job cancelled = job_in(9, JobState::Cancelled, testing::hd_video(60), "cancelled.mp4");
    cancelled.trim = TrimRange{5, 20};
    scenes[2] = std::vector<Job>{done, failed, cancelled};

    std::deque<Step> steps;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        steps.push_back({"scene " + std::to_string(i),
                         [jobs = scenes[i]](App& app, window::WindowContext&, window::FrameInput&) {
                             app.queue->jobs = std::vector<Job>(jobs);
                         },
                         [n = 0](App&, window::WindowContext&) mutable { return ++n > 3; }});
        // Two pictures per scene, light then dark, make six in all, named from states-0-light to
        // states-2-dark.
        for (const bool dark : {false, true}) {
            steps.push_back(picture("states-" + std::to_string(i) + (dark ? "-dark" : "-light"), dark));
        }
    }
    steps.push_back({"every card has its poster", {},
                     [](App& app, window::WindowContext&) {
                         // Three textures remain once the last scene's three jobs are shown, even
                         // though earlier scenes held other jobs with posters. So the textures of
                         // jobs no longer in the list are freed.
                         EXPECT_EQ(app.ui.poster_textures.size(), 3u);
                         return true;
                     }});
    run_steps(std::move(steps));
}

// A screen recording dropped while its recorder still writes it, its
// index not yet written: its card says it is still being written, while the
// recorder writes on. The probe's watch of the file runs on a clock held
// still, so only the file's change ends it, however busy the machine.
TEST_F(MainWindowTest, ARecordingStillBeingWrittenIsSaidToBeWhileItIsWritten) {
    const fs::path recording = make_folder("clips") / "screen recording.mp4";
    testing::Recorder recorder(recording, std::nullopt, testing::Layout::IndexLast);
    ASSERT_TRUE(recorder.started());
    // The test waits until at least 64 KiB are on disk, so the drop meets a partly written file.
    // With the error_code overload, file_size does not throw while the file is absent; it returns
    // all ones, which is why missing is checked before size.
    ASSERT_TRUE(testing::wait_until([&] {
        std::error_code missing;
        const std::uintmax_t size = fs::file_size(recording, missing);
        return !missing && size >= 64 * 1024;
    }));
    const std::string sentence = "The video is still being written; try again when it is finished.";
    run_steps({
        {"the recording is dropped while it is written",
         [&](App& app, window::WindowContext&, window::FrameInput& input) {
             // Set in the same action as the drop, before the job is read.
             app.queue->read_bounds.now = testing::held_clock();
             input.dropped_files = {{recording}};
         },
         [](App& app, window::WindowContext&) {
             // The emptiness check guards jobs[0] on the frames before the drop is taken in.
             return !app.queue->jobs.empty() && app.queue->jobs[0].state() == JobState::Failed;
         }},
        {"its card is drawn", {},
         [n = 0](App&, window::WindowContext&) mutable { return ++n > 3; }},
        // What the last frame painted is read before the next one starts.
        {"its card says so while the recorder writes on",
         [&](App& app, window::WindowContext&, window::FrameInput&) {
             // The error must match the sentence exactly, and text_position must find it among
             // what was painted; the painted text is printed if it is not found.
             EXPECT_EQ(app.queue->jobs[0].error, sentence);
             EXPECT_TRUE(testing::text_position(sentence)) << testing::drawn_text();
             // The recorder is still running at this point, so the message was shown while the
             // file was still being written, not after.
             EXPECT_TRUE(recorder.running());
         }},
        picture("still-being-written", false),
    });
}

// With a display to own the clipboard on, Copy says so in one toast.
TEST_F(MainWindowTest, CopyPutsTheCopyOnTheClipboardAndSaysSo) {
    const fs::path copy = make_folder("out") / "clip (Discord).mp4";
    testing::write_file(copy, "copy");
    auto app = bare_app();
    // Both actions name the same copy, and only one toast may result.
    run_card_actions(*app, {CardAction::for_copy(CardAction::Kind::CopyToClipboard, copy),
                            CardAction::for_copy(CardAction::Kind::CopyToClipboard, copy)});
    ASSERT_EQ(app->toasts.size(), 1u);
    const Toast& toast = app->toasts[0];
    EXPECT_EQ(toast.id, "copied");
    EXPECT_EQ(toast.kind, ToastKind::Info);
    EXPECT_EQ(toast.title, "Copied “clip (Discord).mp4”");
    EXPECT_EQ(toast.body, "Paste it into a chat, a mail or a file manager window.");
    EXPECT_EQ(toast.icon, ui::IconKind::Copy);
}

// The window saw the button go down when a drag out began; the release
// happened inside the drag, so the window is handed one afterwards.
TEST_F(MainWindowTest, ADragOutEndedWithTheButtonUpLeavesItUpInTheWindow) {
    const auto pressed = [](bool down) {
        // Each call to pressed makes a new condition with its own counter. It holds from the third
        // frame on, once ImGui's left-button state matches down.
        return [down, n = 0](App&, window::WindowContext&) mutable {
            return ++n > 2 && ImGui::GetIO().MouseDown[0] == down;
        };
    };
    run_steps({
        {"the window shows", {}, [n = 0](App&, window::WindowContext&) mutable { return ++n > 3; }},
        {"the button goes down over it",
         [](App&, window::WindowContext&, window::FrameInput&) {
             // xdotool finds the window by its class, moves the pointer to 440,600 inside it, and
             // presses button 1; a return of 0 means it succeeded.
             EXPECT_EQ(std::system("xdotool search --class Tamsel mousemove --window %1 440 600 mousedown 1"), 0);
         },
         pressed(true)},
        {"a drag out ends over the window with the button up",
         [&](App&, window::WindowContext& context, window::FrameInput&) {
             // drag_out_copy runs on this thread for the length of the drag, so the release has to
             // come from another thread that first waits for the drag to begin.
             std::thread release([window = context.x_window()] {
                 // If the drag never starts, ASSERT_TRUE returns from this lambda only, and no
                 // release is sent.
                 ASSERT_TRUE(testing::wait_for_drag_start(window));
                 EXPECT_EQ(std::system("xdotool mousemove_relative 30 30 mouseup 1"), 0);
             });
             EXPECT_TRUE(drag_out_copy(home_ / "clip (Discord).mp4"));
             // Joined before the action returns, so the thread has ended before the condition
             // checks the button.
             release.join();
         },
         pressed(false)},
    });
}

// A press on a finished copy's picture may become a drag out, which runs
// while the window shows the frame before it. No hover text is in that
// frame: the "Drag …" text would stay over the card's buttons for as long as
// the copy is dragged.
TEST_F(MainWindowTest, NoHoverTextStaysOverTheCardDuringADragOut) {
    const fs::path copy = make_folder("out") / "clip (Discord).mp4";
    testing::write_file(copy, "copy");
    Job done = job_in(1, JobState::Done, testing::hd_video(60), "clip.mp4");
    ConvertOutcome outcome;
    outcome.limit = 10'000'000;
    outcome.path = copy;
    // Four bytes, the size of the "copy" file written above.
    outcome.bytes = 4;
    outcome.source_bytes = 200'000'000;
    outcome.plan.duration = 60;
    done.outcome = outcome;
    done.copy_poster = gradient(320, 180);

    const auto xdotool = [](const std::string& arguments) {
        EXPECT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
    };
    // frames(count) holds on call count+1; for example, frames(3) holds on the fourth frame.
    const auto frames = [](int count) {
        return [count, n = 0](App&, window::WindowContext&) mutable { return ++n > count; };
    };
    const auto hover_window = []() -> const ImGuiWindow* {
        // The hover text is looked for as an active, shown ImGui window with the tooltip flag.
        for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (window->Active && !window->Hidden && (window->Flags & ImGuiWindowFlags_Tooltip) != 0) return window;
        }
        return nullptr;
    };
    ImRect tip;
    std::optional<testing::ShownPicture> during;
    std::optional<testing::ShownPicture> after;
    // Atomic because the drag thread sets it while the step's condition reads it on this thread.
    std::atomic<bool> dragged{false};
    std::thread drag;
    run_steps({
        {"a finished copy", [&](App& app, window::WindowContext&, window::FrameInput&) { app.queue->jobs = std::vector<Job>{done}; },
         frames(3)},
        {"the pointer on its picture's Drag badge",
         [&](App&, window::WindowContext& context, window::FrameInput&) {
             const std::optional<ImVec2> badge = testing::text_position("Drag");
             ASSERT_TRUE(badge);
             // The pointer is set 4 points right of and 6 below the badge text's position, so it
             // lands on the text.
             xdotool(fmt::format("mousemove --window {} {} {}", context.x_window(), badge->x + 4, badge->y + 6));
         },
         [&](App&, window::WindowContext&) {
             const ImGuiWindow* window = hover_window();
             if (window == nullptr) return false;
             // The rectangle is kept so the two pictures can be compared over exactly the area the
             // hover text covered.
             tip = window->Rect();
             return true;
         }},
        {"the button goes down on it", [&](App&, window::WindowContext&, window::FrameInput&) { xdotool("mousedown 1"); },
         [n = 0](App&, window::WindowContext&) mutable { return ImGui::GetIO().MouseDown[0] && ++n > 2; }},
        {"a move too small to drag", [&](App&, window::WindowContext&, window::FrameInput&) {
             xdotool("mousemove_relative 2 0");
         },
         frames(3)},
        {"the copy is dragged out, its picture read meanwhile",
         [&](App&, window::WindowContext& context, window::FrameInput&) {
             // The thread captures during and dragged by reference. It reads the shown picture
             // only if the drag starts, and then releases the button.
             drag = std::thread([&, window = context.x_window()] {
                 if (testing::wait_for_drag_start(window)) during = testing::shown_picture(window);
                 EXPECT_EQ(std::system("xdotool mouseup 1"), 0);
                 dragged = true;
             });
             // After this further 20-point move, 22 points from the press, the thread waits for
             // the drag to start.
             xdotool("mousemove_relative 20 0");
         },
         [&](App&, window::WindowContext&) { return dragged && !ImGui::GetIO().MouseDown[0]; }},
        {"the pointer away from the card",
         [&](App&, window::WindowContext& context, window::FrameInput&) {
             // Joined before the pointer moves on, because the thread writes during, which this
             // test reads later.
             drag.join();
             xdotool(fmt::format("mousemove --window {} 860 450", context.x_window()));
         },
         [&, n = 0](App&, window::WindowContext&) mutable { return hover_window() == nullptr && ++n > 3; }},
        {"the window at rest", {},
         [&](App&, window::WindowContext& context) {
             after = testing::shown_picture(context.x_window());
             return true;
         }},
    });
    // If run_steps ended before the join above, the thread would still be joinable, and a joinable
    // std::thread calls std::terminate when destroyed.
    if (drag.joinable()) drag.join();
    ASSERT_TRUE(during);
    ASSERT_TRUE(after);
    // Equal sizes let one index address the same pixel in both pictures.
    ASSERT_EQ(during->width, after->width);
    ASSERT_EQ(during->height, after->height);
    ASSERT_GT(tip.GetArea(), 0);
    // Where the hover text was, the frame shown during the drag is the one
    // shown once the pointer is gone.
    std::size_t differ = 0;
    std::size_t pixels = 0;
    // The hover text's rectangle is clipped to the picture's bounds before its pixels are read.
    for (int y = std::max(0, static_cast<int>(tip.Min.y)); y < std::min<int>(static_cast<int>(tip.Max.y), static_cast<int>(after->height)); ++y) {
        for (int x = std::max(0, static_cast<int>(tip.Min.x)); x < std::min<int>(static_cast<int>(tip.Max.x), static_cast<int>(after->width)); ++x) {
            // Three bytes per pixel. For example, x=5, y=10 in an 800-wide picture starts at byte
            // (8000+5)*3 = 24015.
            const std::size_t at = (static_cast<std::size_t>(y) * after->width + static_cast<std::size_t>(x)) * 3;
            ++pixels;
            // A pixel counts as different when any of its three bytes differs.
            differ += !std::equal(&during->rgb[at], &during->rgb[at + 3], &after->rgb[at]);
        }
    }
    // A nonzero count shows the comparison covered at least one pixel, so a zero differ means
    // something.
    EXPECT_GT(pixels, 0u);
    EXPECT_EQ(differ, 0u) << "of " << pixels << " pixels where the hover text was";
}

}  // namespace
}  // namespace tamsel
