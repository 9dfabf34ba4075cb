#pragma once
// What the job list's tests in the real window share: generated clips, waits
// for the jobs' states, pictures of the window, and clicks on painted texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "driver.h"
#include "job_test_support.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "planner.h"

namespace tamsel::testing {

namespace fs = std::filesystem;

// A 320 × 180, 30 fps clip with sound.
inline void make_clip(const fs::path& path, double seconds) {
    set_up_ffmpeg_log();
    const Result<void> made = write_test_clip(path, {seconds, 320, 180, 30, 2'000'000, true, false});
    ASSERT_TRUE(made) << made.error();
}

inline bool all_have(const App& app, JobState state, bool copy_poster) {
    return !app.queue->jobs.empty() && std::all_of(app.queue->jobs.begin(), app.queue->jobs.end(), [&](const Job& job) {
        return job.state() == state && job.poster && (!copy_poster || job.copy_poster);
    });
}

inline Step picture(const std::string& name, bool dark, const char* folder = "job_list") {
    const fs::path path = fs::path(TAMSEL_ARTIFACTS) / folder / (name + ".png");
    return {name,
            [dark, path](App& app, window::WindowContext& context, window::FrameInput&) {
                app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
                fs::create_directories(path.parent_path());
                context.screenshot([path](window::RgbaImage image) { EXPECT_TRUE(window::write_png(path, image)); });
            },
            [n = 0](App&, window::WindowContext&) mutable { return ++n > 3; }};
}

// Where a text was painted in the last frame, kept for the step that clicks it.
struct Target {
    ImVec2 at{};
};

// Puts the pointer on the `skip`-th painted `text` (a click needs the pointer
// to be there a frame before the button goes down).
inline Step point_at(const std::string& text, int skip, Target& target) {
    return {"point at " + text,
            [text, skip, &target](App&, window::WindowContext&, window::FrameInput& input) {
                const std::optional<ImVec2> at = text_position(text, skip);
                ASSERT_TRUE(at) << text << " is not shown";
                target.at = {at->x + 2, at->y + 4};
                input.events.push_back(window::InputEvent::pointer_moved(target.at));
            },
            [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }};
}

inline Step click(const std::string& what, Target& target, std::function<bool(App&)> then) {
    return {"click " + what,
            [&target](App&, window::WindowContext&, window::FrameInput& input) { click_at(input, target.at); },
            [then = std::move(then)](App& app, window::WindowContext&) { return then(app); }};
}

}  // namespace tamsel::testing
