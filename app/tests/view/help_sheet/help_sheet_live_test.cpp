// The help sheet in the real window on an X display of its own: each topic
// scrolls on its own in the smallest window, links open through the
// desktop's opener and leave the sheet open, rows answer the keyboard, and
// pictures of a topic in both themes are kept beside the test results.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <set>
#include <string_view>

#include "driver.h"
#include "job_test_support.h"
#include "png_reader.h"
#include "program_log.h"
#include "stub_opener.h"
#include "ui/anchors.h"
#include "view/help_sheet.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::MainWindowTest;
using testing::press_key;
using testing::run_steps;
using testing::Step;
using testing::text_position;
using window::Key;

std::function<bool(App&, window::WindowContext&)> after_frames(int frames) {
    return [n = 0, frames](App&, window::WindowContext&) mutable { return ++n > frames; };
}

// The scroll offset of the topic text shown in the last frame; none when no
// topic text is shown.
std::optional<float> shown_scroll() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    for (const ImGuiWindow* window : g.Windows) {
        if (window->Active && std::string_view(window->Name).find("/help-contents_") != std::string_view::npos) {
            return window->Scroll.y;
        }
    }
    return std::nullopt;
}

// Where the pointer was put, for the click that follows.
struct Target {
    ImVec2 at{};
};

// Puts the pointer on the `skip`-th painted `text`, moved by `offset`.
Step point_at(const std::string& text, Target& target, ImVec2 offset = {2, 6}, int skip = 0) {
    return {"point at " + text,
            [text, offset, skip, &target](App&, window::WindowContext&, window::FrameInput& input) {
                const std::optional<ImVec2> at = text_position(text, skip);
                ASSERT_TRUE(at) << text << " is not shown";
                target.at = {at->x + offset.x, at->y + offset.y};
                input.events.push_back(window::InputEvent::pointer_moved(target.at));
            },
            after_frames(2)};
}

Step click(const std::string& what, Target& target, std::function<bool(App&)> then) {
    return {"click " + what,
            [&target](App&, window::WindowContext&, window::FrameInput& input) { testing::click_at(input, target.at); },
            [then = std::move(then)](App& app, window::WindowContext&) { return then(app); }};
}

// Scrolls the text under the pointer down and keeps the offset reached.
Step scroll_down(float lines, float& reached) {
    return {"scroll down",
            [lines](App&, window::WindowContext&, window::FrameInput& input) {
                input.events.push_back(window::InputEvent::scroll_by({0, -lines}));
            },
            [&reached, n = 0](App&, window::WindowContext&) mutable {
                const std::optional<float> scroll = shown_scroll();
                if (!scroll || *scroll <= 0) return false;
                // A few frames more, so the offset has settled.
                if (++n < 3) return false;
                reached = *scroll;
                return true;
            }};
}

TEST_F(MainWindowTest, EachHelpTopicKeepsItsOwnScrollPositionInTheSmallestWindow) {
    Target target;
    float how_it_works = 0;
    float destinations = 0;
    run_steps({
        {"640 × 560", [](App&, window::WindowContext& context, window::FrameInput&) { context.set_inner_size({640, 560}); },
         after_frames(6)},
        {"F1 opens the help", [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::F1); },
         [n = 0](App& app, window::WindowContext&) mutable {
             return app.sheet == Sheet::help(HelpTopic::HowItWorks) && ++n > 5;
         }},
        {"it opens at the top", {},
         [](App&, window::WindowContext&) {
             EXPECT_EQ(shown_scroll(), 0.0f);
             return true;
         }},
        point_at("Pick where the video goes", target),
        scroll_down(3, how_it_works),
        point_at("Destinations and their limits", target),
        click("Destinations", target, [](App& app) { return app.sheet == Sheet::help(HelpTopic::Destinations); }),
        {"Destinations opens at the top", {},
         [n = 0](App&, window::WindowContext&) mutable {
             if (++n < 3) return false;
             EXPECT_EQ(shown_scroll(), 0.0f);
             return true;
         }},
        point_at("Limits checked", target),
        scroll_down(1, destinations),
        // The first row lies one row (40 points and 4 between) above the second.
        point_at("Destinations and their limits", target, {2, 6 - 44}),
        click("How Tamsel fits a video", target,
              [](App& app) { return app.sheet == Sheet::help(HelpTopic::HowItWorks); }),
        {"How it works is where it was left", {},
         [&](App&, window::WindowContext&) {
             EXPECT_GT(how_it_works, 0);
             EXPECT_EQ(shown_scroll(), how_it_works);
             return true;
         }},
        point_at("Destinations and their limits", target),
        click("Destinations again", target, [](App& app) { return app.sheet == Sheet::help(HelpTopic::Destinations); }),
        {"Destinations is where it was left", {},
         [&](App&, window::WindowContext&) {
             EXPECT_EQ(shown_scroll(), destinations);
             return true;
         }},
    });
    EXPECT_GT(destinations, 0);
}

TEST_F(MainWindowTest, HelpLinkShowsItsAddressOpensItAndLeavesTheSheetOpen) {
    const testing::StubOpener opener;
    Target target;
    run_steps({
        {"the Destinations topic",
         [](App& app, window::WindowContext&, window::FrameInput&) { app.sheet = Sheet::help(HelpTopic::Destinations); },
         after_frames(5)},
        // What a frame painted can be read before the next one starts.
        {"hosts only",
         [](App&, window::WindowContext&, window::FrameInput&) {
             EXPECT_TRUE(text_position("theverge.com"));
             EXPECT_FALSE(text_position("www.theverge.com"));
             EXPECT_FALSE(text_position("https://"));
         },
         after_frames(1)},
        point_at("theverge.com", target),
        {"hovering shows the whole address",
         [](App&, window::WindowContext&, window::FrameInput&) {
             EXPECT_TRUE(text_position("https://www.theverge.com/discord"));
         },
         after_frames(1)},
        click("the link", target, [&](App&) { return opener.called(); }),
        {"the sheet stays open", {},
         [](App& app, window::WindowContext&) { return app.sheet == Sheet::help(HelpTopic::Destinations); }},
    });
    const std::optional<std::vector<std::string>> call = opener.wait_for_call();
    ASSERT_TRUE(call);
    EXPECT_EQ(*call, std::vector<std::string>{"https://www.theverge.com/discord"});
}

// The middle of the focus ring painted in the last frame; none when there is none.
std::optional<float> focus_ring_middle() {
    const ImU32 ring = ui::current_palette().accent.scaled(0.85f).to_imgui();
    ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
            if (v.col == ring) box.Add(v.pos);
        }
    }
    if (box.Min.y > box.Max.y) return std::nullopt;
    return box.GetCenter().y;
}

TEST_F(MainWindowTest, HelpRowsAnswerTheKeyboard) {
    bool on_privacy = false;
    std::deque<Step> steps{
        {"F1 opens the help", [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::F1); },
         [n = 0](App& app, window::WindowContext&) mutable {
             return app.sheet == Sheet::help(HelpTopic::HowItWorks) && ++n > 5;
         }},
        {"Tab", [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::Tab); },
         after_frames(3)},
    };
    // Down, one row at a time, until the Privacy row shows the ring.
    const auto ring_on_privacy = [] {
        const std::optional<float> ring = focus_ring_middle();
        const std::optional<ImVec2> row = text_position("Privacy");
        return ring && row && std::abs(*ring - (row->y + 7)) < 12;
    };
    for (int i = 0; i < 6; ++i) {
        steps.push_back({"Down",
                         [&on_privacy, ring_on_privacy](App&, window::WindowContext&, window::FrameInput& input) {
                             on_privacy = on_privacy || ring_on_privacy();
                             if (!on_privacy) press_key(input, Key::Down);
                         },
                         after_frames(4)});
    }
    steps.push_back({"Space chooses it",
                     [&on_privacy, ring_on_privacy](App& app, window::WindowContext&, window::FrameInput& input) {
                         on_privacy = on_privacy || ring_on_privacy();
                         ASSERT_TRUE(on_privacy) << "the ring never reached the Privacy row";
                         EXPECT_EQ(app.sheet, Sheet::help(HelpTopic::HowItWorks)) << "moving the focus chooses nothing";
                         press_key(input, Key::Space);
                     },
                     [](App& app, window::WindowContext&) { return app.sheet == Sheet::help(HelpTopic::Privacy); }});
    run_steps(std::move(steps));
}

// The box of the focus ring painted in the last frame; none when there is none.
std::optional<ImRect> focus_ring_box() {
    const ImU32 ring = ui::current_palette().accent.scaled(0.85f).to_imgui();
    ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    const ImDrawData* data = ImGui::GetDrawData();
    for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
            if (v.col == ring) box.Add(v.pos);
        }
    }
    if (box.Min.y > box.Max.y) return std::nullopt;
    return box;
}

// "Show log" opens the log's folder in the file manager, made when nothing
// was written yet, through the desktop's opener (no file manager answers on
// the bus here to select the file in it). Its hover text says what it is
// for, and the sheet stays open.
TEST_F(MainWindowTest, ShowLogOpensTheLogsFolderAndLeavesTheSheetOpen) {
    const fs::path folder = home_ / "state" / "tamsel";
    ASSERT_FALSE(fs::exists(folder));
    const testing::StubOpener opener;
    Target target;
    run_steps({
        {"F1 opens the help", [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::F1); },
         [n = 0](App& app, window::WindowContext&) mutable { return app.sheet.kind == Sheet::Kind::Help && ++n > 5; }},
        point_at(kShowLogLabel, target),
        {"hovering says what it does",
         [](App&, window::WindowContext&, window::FrameInput&) { EXPECT_TRUE(text_position(kShowLogHover)); },
         after_frames(1)},
        click("Show log", target, [&](App&) { return opener.called(); }),
        {"the sheet stays open", {},
         [](App& app, window::WindowContext&) { return app.sheet.kind == Sheet::Kind::Help; }},
    });
    EXPECT_EQ(opener.wait_for_call(), std::optional(std::vector<std::string>{folder.native()}));
    EXPECT_TRUE(testing::StubOpener::children_reaped());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    // It is the folder the log is written to.
    write_log("a line");
    EXPECT_EQ(testing::folder_names(folder), std::vector<std::string>{"tamsel.log"});
}

// Tab reaches Show log after the topics, and Enter on it opens the folder;
// a script finds it by its label, as it finds the other buttons.
TEST_F(MainWindowTest, ShowLogIsReachedWithTabAndAnswersEnter) {
    ui::clear_anchors();
    ui::set_anchor_recording(true);
    struct RecordingOff {
        ~RecordingOff() { ui::set_anchor_recording(false); }
    } recording_off;
    const testing::StubOpener opener;
    bool on_show_log = false;
    const auto ring_on_show_log = [] {
        const std::optional<ImRect> ring = focus_ring_box();
        const std::optional<ImVec2> label = text_position(kShowLogLabel);
        return ring && label && ring->Contains(*label);
    };
    std::deque<Step> steps{
        {"F1 opens the help", [](App&, window::WindowContext&, window::FrameInput& input) { press_key(input, Key::F1); },
         [n = 0](App& app, window::WindowContext&) mutable { return app.sheet.kind == Sheet::Kind::Help && ++n > 5; }},
    };
    for (int i = 0; i < 30; ++i) {
        steps.push_back({"Tab",
                         [&on_show_log, ring_on_show_log](App&, window::WindowContext&, window::FrameInput& input) {
                             on_show_log = on_show_log || ring_on_show_log();
                             if (!on_show_log) press_key(input, Key::Tab);
                         },
                         after_frames(3)});
    }
    steps.push_back({"Enter opens the folder",
                     [&on_show_log, ring_on_show_log](App&, window::WindowContext&, window::FrameInput& input) {
                         on_show_log = on_show_log || ring_on_show_log();
                         ASSERT_TRUE(on_show_log) << "Tab never reached Show log";
                         const std::optional<ui::AnchorRect> anchor = ui::find_anchor(kShowLogLabel);
                         const std::optional<ImVec2> label = text_position(kShowLogLabel);
                         ASSERT_TRUE(anchor && label);
                         EXPECT_TRUE(ImRect(anchor->min_x, anchor->min_y, anchor->max_x, anchor->max_y).Contains(*label));
                         press_key(input, Key::Enter);
                     },
                     [&](App&, window::WindowContext&) { return opener.called(); }});
    run_steps(std::move(steps));
    EXPECT_EQ(opener.wait_for_call(), std::optional(std::vector<std::string>{(home_ / "state" / "tamsel").native()}));
}

// Pictures of two topics in both themes, with a few facts: the window's
// size, many colours, the selected row's fill, and the sheet's own fill
// under the rows.
TEST_F(MainWindowTest, HelpPicturesInBothThemes) {
    const fs::path folder = fs::path(TAMSEL_ARTIFACTS) / "help";
    fs::create_directories(folder);
    struct Shot {
        std::string name;
        bool dark;
        std::optional<ImVec2> first_row;  // where the first row's title was painted
    };
    std::vector<Shot> shots;
    for (const HelpTopic topic : {HelpTopic::HowItWorks, HelpTopic::Destinations}) {
        for (const bool dark : {false, true}) {
            shots.push_back({std::string(help_topic_name(topic)) + (dark ? "-dark" : "-light"), dark, std::nullopt});
        }
    }
    int written = 0;
    std::deque<Step> steps;
    for (size_t i = 0; i < shots.size(); ++i) {
        const HelpTopic topic = i < 2 ? HelpTopic::HowItWorks : HelpTopic::Destinations;
        steps.push_back({shots[i].name,
                         [topic, dark = shots[i].dark](App& app, window::WindowContext&, window::FrameInput&) {
                             app.sheet = Sheet::help(topic);
                             app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
                         },
                         after_frames(6)});
        steps.push_back({shots[i].name + " taken",
                         [&written, &shot = shots[i], path = folder / (shots[i].name + ".png")](
                             App&, window::WindowContext& context, window::FrameInput&) {
                             shot.first_row = text_position("How Tamsel fits a video");
                             context.screenshot([&written, path](window::RgbaImage image) {
                                 if (window::write_png(path, image)) ++written;
                             });
                         },
                         after_frames(2)});
    }
    run_steps(std::move(steps));
    ASSERT_EQ(written, 4);

    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        ASSERT_TRUE(shot.first_row);
        const std::optional<testing::PngFile> picture = testing::read_png(folder / (shot.name + ".png"));
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 880u);
        EXPECT_EQ(picture->height, 760u);
        std::set<std::uint32_t> colours;
        for (std::size_t i = 0; i + 2 < picture->rgb.size(); i += 3) {
            colours.insert(picture->rgb[i] << 16 | picture->rgb[i + 1] << 8 | picture->rgb[i + 2]);
        }
        EXPECT_GT(colours.size(), 50u) << "the picture is flat";
        const ui::Palette& palette = ui::palette_for(shot.dark);
        const auto colour_at = [&](float x, float y) {
            const std::uint8_t* pixel = picture->pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            return ui::Color{pixel[0], pixel[1], pixel[2], 255};
        };
        // Right of the first row's title, in the row; and under the four
        // rows (4 × 40 + 3 × 4 high), where the column is empty.
        const ImVec2 row = *shot.first_row;
        const bool first_selected = shot.name.starts_with("HowItWorks");
        EXPECT_EQ(colour_at(row.x + 185, row.y + 7), first_selected ? palette.accent_strong : palette.background);
        EXPECT_EQ(colour_at(row.x + 60, row.y + 220), palette.background);
    }
}

}  // namespace
}  // namespace tamsel
