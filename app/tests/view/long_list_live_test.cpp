// A list of two thousand cards in the real window on an X display of its
// own, of which a frame draws only those near the view: files dropped on the
// window still join it, a finished copy in its middle still drags out, and
// pictures of it at one and two pixels a point are kept beside the test
// results.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "drag_start.h"
#include "drop_steps.h"
#include "live_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::MainWindowTest;
using testing::run_steps;
using testing::Step;

constexpr std::uint64_t kCards = 2000;

Step frames(std::string name, int count) {
    return {std::move(name), {}, [count, n = 0](App&, window::WindowContext&) mutable { return ++n > count; }};
}

ImGuiWindow* list_area() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && std::string_view(window->Name).find("job-list-scroll") != std::string_view::npos) {
            return window;
        }
    }
    return nullptr;
}

// Card `id` of a long list in one of six states, in turn; no copy is waiting
// to be made, so the queue starts none.
Job card(std::uint64_t id, const fs::path& copy) {
    switch (id % 6) {
        case 0: return testing::done_job(id, copy);
        case 1: return testing::make_job(id, JobState::Ready, testing::hd_video(60));
        case 2: return testing::make_job(id, JobState::Ready, testing::hd_video(5 * 3600));
        case 3: {
            Job job = testing::make_job(id, JobState::Failed, testing::hd_video(60));
            job.error = "This file can’t be read as a video.";
            return job;
        }
        case 4: return testing::make_job(id, JobState::Reading, std::nullopt);
        default: return testing::make_job(id, JobState::Cancelled, testing::hd_video(60));
    }
}

Step long_list(const fs::path& copy) {
    return {"a list of " + std::to_string(kCards) + " cards",
            [copy](App& app, window::WindowContext&, window::FrameInput&) {
                app.queue->jobs.clear();
                for (std::uint64_t id = 1; id <= kCards; ++id) app.queue->jobs.push_back(card(id, copy));
                app.queue->next_id = kCards + 1;
            },
            [n = 0](App&, window::WindowContext&) mutable { return list_area() != nullptr && ++n > 3; }};
}

// Scrolls the list to the middle and waits until it stands still there.
Step to_the_middle() {
    return {"the list scrolled to its middle",
            [](App&, window::WindowContext&, window::FrameInput&) {
                ImGuiWindow* area = list_area();
                ASSERT_NE(area, nullptr);
                ImGui::SetScrollY(area, area->ScrollMax.y / 2);
            },
            [last = -1.0f, same = 0](App&, window::WindowContext&) mutable {
                const ImGuiWindow* area = list_area();
                same = area != nullptr && area->Scroll.y > 0 && area->Scroll.y == last ? same + 1 : 0;
                last = area != nullptr ? area->Scroll.y : -1.0f;
                return same >= 3;
            }};
}

// The cards whose names the last frame painted, of those numbered `from`
// to `to`.
std::vector<std::uint64_t> painted_cards(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> painted;
    for (std::uint64_t id = from; id <= to; ++id) {
        if (testing::text_position(fmt::format("clip {}.mp4", id))) painted.push_back(id);
    }
    return painted;
}

// Scrolled to its middle, the list draws the cards there and only a few
// beyond the view: none of its ends is painted, a screenful of Drag badges
// where the whole list has one for every sixth card, and the vertices of a
// few screenfuls.
Step only_the_middle_painted(float scale) {
    return {fmt::format("only the middle painted at {}", scale),
            [scale](App&, window::WindowContext&, window::FrameInput&) {
                const std::vector<std::uint64_t> middle = painted_cards(kCards / 2 - 100, kCards / 2 + 100);
                EXPECT_FALSE(middle.empty()) << "at " << scale;
                EXPECT_EQ(painted_cards(1, 5), std::vector<std::uint64_t>{}) << "at " << scale;
                EXPECT_EQ(painted_cards(kCards - 4, kCards), std::vector<std::uint64_t>{}) << "at " << scale;
                int badges = 0;
                while (testing::text_position("Drag", badges)) ++badges;
                EXPECT_GT(badges, 0) << "at " << scale;
                EXPECT_LT(badges, 40) << "at " << scale;
                // What the cards drew, in sight or not: a few screenfuls (a
                // screenful takes some 10,000 vertices), not 2,000 cards.
                const ImGuiWindow* area = list_area();
                ASSERT_NE(area, nullptr);
                EXPECT_LT(area->DrawList->VtxBuffer.Size, 50'000) << "at " << scale;
            },
            frames("checked", 1).done};
}

// A picture's size in pixels, from its PNG header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& path) {
    const std::string bytes = testing::read_file(path);
    if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
    const auto at = [&](std::size_t offset) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
        return value;
    };
    return {at(16), at(20)};
}

fs::path long_list_picture(const char* look, unsigned scale) {
    return fs::path(TAMSEL_ARTIFACTS) / "job_list" / fmt::format("long-list-{}-x{}.png", look, scale);
}

TEST_F(MainWindowTest, ALongListAtOneAndTwoPixelsAPoint) {
    // Only this run's pictures count.
    for (const char* look : {"light", "dark"}) {
        for (const unsigned scale : {1u, 2u}) fs::remove(long_list_picture(look, scale));
    }
    const fs::path copy = make_folder("out") / "clip (Discord).mp4";
    std::deque<Step> steps;
    steps.push_back(long_list(copy));
    for (const float scale : {1.0f, 2.0f}) {
        // The usual window, 880 × 760 points, at that scale.
        steps.push_back({fmt::format("at {}", scale),
                         [scale](App& app, window::WindowContext& context, window::FrameInput&) {
                             app.scale_override = scale;
                             context.set_inner_size({880, 760});
                         },
                         [scale, n = 0](App&, window::WindowContext& context) mutable {
                             const ImVec2 size = context.inner_size_points();
                             if (context.pixels_per_point() != scale || std::fabs(size.x - 880) > 0.5f ||
                                 std::fabs(size.y - 760) > 0.5f) {
                                 n = 0;
                                 context.set_inner_size({880, 760});  // again after a new scale
                                 return false;
                             }
                             return ++n > 3;
                         }});
        steps.push_back(to_the_middle());
        steps.push_back(only_the_middle_painted(scale));
        for (const bool dark : {false, true}) {
            steps.push_back(testing::picture(fmt::format("long-list-{}-x{}", dark ? "dark" : "light", scale), dark));
        }
    }
    run_steps(std::move(steps));
    // The pictures kept are the usual window's 880 × 760 points at each scale.
    for (const unsigned scale : {1u, 2u}) {
        for (const char* look : {"light", "dark"}) {
            const fs::path picture = long_list_picture(look, scale);
            EXPECT_EQ(png_size(picture), std::make_pair(880u * scale, 760u * scale)) << picture;
        }
    }
}

// Files dragged over the window show the veil above the long list, and
// dropped, the video joins it at its end.
TEST_F(MainWindowTest, FilesDroppedOnALongListJoinIt) {
    const fs::path clips = make_folder("clips");
    testing::make_clip(clips / "dropped.mp4", 0.5);
    window::testing::X11Peer peer;
    ASSERT_TRUE(peer.connected());
    bool veil_seen = false;
    std::deque<Step> steps;
    steps.push_back(long_list(clips / "clip (Discord).mp4"));
    steps.push_back(to_the_middle());
    steps.push_back(testing::files_over_the_window(peer, veil_seen));
    steps.push_back(testing::drop_on_the_window(peer, clips / "dropped.mp4", [](const App& app) {
        return app.queue->jobs.size() == kCards + 1;
    }));
    steps.push_back({"the video read", {}, [&](App& app, window::WindowContext&) {
                         const Job& added = app.queue->jobs.back();
                         EXPECT_EQ(added.input, clips / "dropped.mp4");
                         return added.state() == JobState::Ready;
                     }});
    run_steps(std::move(steps));
    EXPECT_TRUE(veil_seen);
}

// A finished copy in the middle of the long list drags out of the window
// from its picture, as it does in a short one.
TEST_F(MainWindowTest, AFinishedCopyInTheMiddleOfALongListDragsOut) {
    const fs::path copy = make_folder("out") / "clip (Discord).mp4";
    testing::write_file(copy, "copy");
    const auto xdotool = [](const std::string& arguments) {
        EXPECT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
    };
    std::atomic<bool> dragged{false};
    std::atomic<bool> drag_began{false};
    float scrolled = 0;  // how far down the list, 0 to 1, when the button went down
    std::thread drag;
    std::deque<Step> steps;
    steps.push_back(long_list(copy));
    steps.push_back(to_the_middle());
    steps.push_back({"the pointer on a Drag badge in view",
                     [&](App&, window::WindowContext& context, window::FrameInput&) {
                         const ImGuiWindow* area = list_area();
                         ASSERT_NE(area, nullptr);
                         // The badges of cards drawn out of view (the list's ends) are painted
                         // too, out of sight: the first one in view.
                         std::optional<ImVec2> badge;
                         for (int skip = 0; !badge; ++skip) {
                             const std::optional<ImVec2> at = testing::text_position("Drag", skip);
                             ASSERT_TRUE(at) << "no Drag badge in view";
                             if (area->InnerRect.Contains(ImRect(*at, {at->x + 30, at->y + 30}))) badge = at;
                         }
                         xdotool(fmt::format("mousemove --window {} {} {}", context.x_window(),
                                             (badge->x + 4) * context.pixels_per_point(),
                                             (badge->y + 6) * context.pixels_per_point()));
                     },
                     frames("the pointer rests", 3).done});
    steps.push_back({"the button goes down on it",
                     [&](App&, window::WindowContext&, window::FrameInput&) { xdotool("mousedown 1"); },
                     [&, n = 0](App&, window::WindowContext&) mutable {
                         const ImGuiWindow* area = list_area();
                         scrolled = area != nullptr && area->ScrollMax.y > 0 ? area->Scroll.y / area->ScrollMax.y : 0;
                         return ImGui::GetIO().MouseDown[0] && ++n > 2;
                     }});
    steps.push_back({"the copy is dragged out",
                     [&](App&, window::WindowContext& context, window::FrameInput&) {
                         drag = std::thread([&, window = context.x_window()] {
                             drag_began = testing::wait_for_drag_start(window);
                             EXPECT_EQ(std::system("xdotool mouseup 1"), 0);
                             dragged = true;
                         });
                         xdotool("mousemove_relative 20 0");
                     },
                     [&](App&, window::WindowContext&) { return dragged && !ImGui::GetIO().MouseDown[0]; }});
    run_steps(std::move(steps));
    if (drag.joinable()) drag.join();
    EXPECT_TRUE(drag_began) << "no drag began";
    // Only what is in view takes the pointer: the card pressed is one of the
    // middle of the list.
    EXPECT_GT(scrolled, 0.25f);
    EXPECT_LT(scrolled, 0.75f);
}

}  // namespace
}  // namespace tamsel
