// The settings sheet in the real window: opened from the top bar, driven
// with synthetic pointer and key events, and kept as pictures.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "job_states.h"
#include "desktop_lookup.h"
#include "driver.h"
#include "job_test_support.h"
#include "loopback_server.h"
#include "png_reader.h"
#include "ui/theme.h"
#include "view/settings_sheet.h"
#include "view/sheet_frame.h"
#include "window/window.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::click_at;
using testing::MainWindowTest;
using testing::run_steps;
using testing::ScopedEnv;
using testing::Step;

// Where the top bar's Settings button is in the window.
const ImVec2 kSettingsButton{880 - 8 - 66, 28};

// The scrolling area of a tab, as the toolkit holds it.
ImGuiWindow* scroll_area(SettingsTab tab) {
    // The name is matched as a substring, so a window whose full name merely contains
    // "settings-scroll-<tab>" also counts. Only windows active in the current frame are
    // considered, and the first match wins. It returns nullptr when that tab's area is not being
    // drawn, for example when another tab is open.
    const std::string wanted = fmt::format("settings-scroll-{}", settings_tab_name(tab));
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && std::string_view(window->Name).find(wanted) != std::string_view::npos) return window;
    }
    return nullptr;
}

// The vertices the shown windows have painted so far in this frame (the
// frame's draw data is only put together after the step's check).
std::vector<const ImVector<ImDrawVert>*> painted_lists() {
    // Only windows that are active and not hidden contribute. The pointers refer to the toolkit's
    // live vertex buffers, so they are valid only within the frame that produced them.
    std::vector<const ImVector<ImDrawVert>*> lists;
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && !window->Hidden) lists.push_back(&window->DrawList->VtxBuffer);
    }
    return lists;
}

// Every character painted so far in this frame, as drawn_text() reads them
// from a finished frame.
std::string painted_text() {
    // Each visible glyph is keyed by its top-left atlas coordinate. If two fonts have a glyph at
    // the same corner, the later font overwrites the earlier one.
    std::map<std::pair<float, float>, std::pair<float, unsigned>> glyphs;  // (u0, v0) → (u1, code point)
    for (const ImFont* face : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& glyph : face->Glyphs) {
            if (glyph.Visible) glyphs[{glyph.U0, glyph.V0}] = {glyph.U1, glyph.Codepoint};
        }
    }
    std::string text;
    for (const ImVector<ImDrawVert>* list : painted_lists()) {
        const ImVector<ImDrawVert>& v = *list;
        // A glyph is painted as a quad of four vertices. Vertex k carries (U0, V0) and vertex k+1
        // carries (U1, V0). The bound k + 3 < Size keeps a partial quad at the end of the buffer
        // from being read.
        for (int k = 0; k + 3 < v.Size; ++k) {
            const auto found = glyphs.find({v[k].uv.x, v[k].uv.y});
            // Matching the second vertex's U1 and unchanged V0 rejects vertices that only happen
            // to share a glyph's corner coordinate. Without this check, a stray vertex could be
            // read as a character.
            if (found == glyphs.end() || v[k + 1].uv.x != found->second.first || v[k + 1].uv.y != v[k].uv.y) continue;
            testing::append_utf8(text, found->second.second);
            // Skips the other three vertices of the matched quad. With the loop's ++k, the scan
            // moves to the next quad.
            k += 3;
        }
        // One line per window, so text from different windows is never joined into a single
        // phrase.
        text += '\n';
    }
    return text;
}

// Reads the frame still being built. testing::shows(painted_text(), …) can therefore be checked
// inside a step's done predicate before the frame is finished.
bool shows_now(std::string_view text) { return testing::shows(painted_text(), text); }

// A point just inside the first glyph of `text` painted in the last frame.
std::optional<ImVec2> on_text(std::string_view text, int skip = 0) {
    // The position comes from the last finished frame. `skip` is passed through unchanged, and a
    // missing text gives nullopt.
    const std::optional<ImVec2> at = testing::text_position(text, skip);
    if (!at) return std::nullopt;
    // Moves 4 right and 6 down from the glyph's corner so the point falls on the glyph rather than
    // on its edge.
    return ImVec2{at->x + 4, at->y + 6};
}

// The middle of the switch in the row whose title is `title` (right end of
// the card's contents, 16 below the row's top).
std::optional<ImVec2> switch_of(std::string_view title, SettingsTab tab) {
    const std::optional<ImVec2> at = on_text(title);
    const ImGuiWindow* area = scroll_area(tab);
    if (!at || area == nullptr) return std::nullopt;
    // The -6 undoes on_text's offset, giving the label's top. The -4 gives the row's top, and +16
    // reaches the switch's middle. Example: a label top at y=200 gives on_text y=206, so this
    // returns 206-6-4+16=212. With WorkRect.Max.x=700, x is 700-16-22=662. Both the label and the
    // tab's scroll area must be on screen.
    return ImVec2{area->WorkRect.Max.x - 16 - 22, at->y - 6 - 4 + 16};
}

// Two steps: the pointer moves to the point, then clicks there (a click
// needs the pointer in place a frame earlier). The point is looked up when
// the first step starts.
void click_steps(std::deque<Step>& steps, const std::string& name, std::function<std::optional<ImVec2>()> where,
                 std::function<bool(App&, window::WindowContext&)> done) {
    // The shared optional lets the second step click exactly where the first step moved the
    // pointer, without a second lookup.
    auto point = std::make_shared<std::optional<ImVec2>>();
    steps.push_back({name + ": pointer", [point, where](App&, window::WindowContext&, window::FrameInput& input) {
                         *point = where();
                         // If the lookup failed, the assertion returns from this lambda before any
                         // pointer event is queued.
                         ASSERT_TRUE(point->has_value());
                         input.events.push_back(window::InputEvent::pointer_moved(**point));
                     },
                     [n = 0](App&, window::WindowContext&) mutable { return ++n > 2; }});
    steps.push_back({name, [point](App&, window::WindowContext&, window::FrameInput& input) {
                         // When the lookup failed, nothing is clicked and only `done` decides what
                         // happens next.
                         if (*point) click_at(input, **point);
                     },
                     std::move(done)});
}

// `done` turns true on its count+1-th call. `act`, if given, is called from the step's action with
// the app and window context.
Step wait_frames(const std::string& name, int count, std::function<void(App&, window::WindowContext&)> act = {}) {
    return {name,
            [act](App& app, window::WindowContext& context, window::FrameInput&) {
                if (act) act(app, context);
            },
            [count, n = 0](App&, window::WindowContext&) mutable { return ++n > count; }};
}

// The system's data folders are the test's own too, so that only an entry
// the test puts there is the package's.
class SettingsLiveTest : public MainWindowTest {
protected:
    // These members are built after the MainWindowTest base, so home_ is already set. The system
    // data and config folders point under it, which means no installed entry outside the test can
    // be listed.
    ScopedEnv data_dirs_{"XDG_DATA_DIRS", (home_ / "system").native()};
    ScopedEnv config_dirs_{"XDG_CONFIG_DIRS", (home_ / "config-system").native()};
};

// Whether a fresh GLib process lists the entry among the applications of MP4 videos.
bool gio_lists_tamsel() {
    // Looks for the exact desktop id among the ids registered for video/mp4.
    const std::vector<std::string> ids = testing::gio_registered("video/mp4");
    return std::find(ids.begin(), ids.end(), "Orvane.Tamsel.desktop") != ids.end();
}

// Compared as a whole against the painted text of the empty window.
constexpr std::string_view kHint = "Or right-click videos in the file manager and choose Open with › Tamsel.";

TEST_F(SettingsLiveTest, TheAppMenuSwitchFollowsTheEntryWhenOpenedFromTheTopBar) {
    // The file the switch writes under the test's home data folder. The later steps delete it and
    // block its folder.
    const fs::path entry = home_ / "data" / "applications" / "Orvane.Tamsel.desktop";
    std::deque<Step> steps;
    // Six frames first, so the top bar has been drawn before the fixed button position is clicked.
    steps.push_back(wait_frames("the window settles", 6));
    // No entry exists yet, so the sheet must open on General with the switch state Absent.
    click_steps(steps, "Settings in the top bar", [] { return std::optional<ImVec2>(kSettingsButton); },
                [](App& app, window::WindowContext&) {
                    return app.sheet == Sheet::settings(SettingsTab::General) &&
                           app.ui.app_menu_entry == AppMenuEntryState::Absent;
                });
    // Lets the sheet be drawn fully, because switch_of reads text positions from the last drawn
    // frame.
    steps.push_back(wait_frames("the sheet settles", 4));
    // Turning the switch on must both set Present and leave a regular file at the entry path.
    click_steps(steps, "the switch on", [] { return switch_of("Add to app menu", SettingsTab::General); },
                [&](App& app, window::WindowContext&) {
                    return app.ui.app_menu_entry == AppMenuEntryState::Present && fs::is_regular_file(entry);
                });
    // The file is removed in the same step that closes the sheet. Reopening must then show the
    // state read afresh, not the cached Present.
    steps.push_back({"deleted outside, closed with Esc",
                     [&](App&, window::WindowContext&, window::FrameInput& input) {
                         // Deletes the entry behind the app's back.
                         fs::remove(entry);
                         testing::press_key(input, window::Key::Escape);
                     },
                     [](App& app, window::WindowContext&) { return app.sheet == Sheet::none(); }});
    // Absent here shows that opening the sheet re-reads the entry from disk.
    click_steps(steps, "Settings again", [] { return std::optional<ImVec2>(kSettingsButton); },
                [](App& app, window::WindowContext&) {
                    return app.sheet == Sheet::settings(SettingsTab::General) &&
                           app.ui.app_menu_entry == AppMenuEntryState::Absent;
                });
    // A regular file where the applications folder should be.
    steps.push_back(wait_frames("the folder is blocked", 3, [&](App&, window::WindowContext&) {
        // Replaces the applications folder with a regular file of the same name, so writing the
        // entry inside it cannot succeed.
        fs::remove_all(home_ / "data" / "applications");
        testing::write_file(home_ / "data" / "applications", "not a folder");
    }));
    // The failure must produce exactly one toast with id "start-menu" and that title, and the
    // state must stay Absent.
    click_steps(steps, "the switch on fails", [] { return switch_of("Add to app menu", SettingsTab::General); },
                [](App& app, window::WindowContext&) {
                    return app.toasts.size() == 1 && app.toasts[0].id == "start-menu" &&
                           app.toasts[0].title == "Couldn’t change the app menu" &&
                           app.ui.app_menu_entry == AppMenuEntryState::Absent;
                });
    // Toasts wait behind an open sheet and show once it closes.
    steps.push_back({"closed with Esc", [](App&, window::WindowContext&, window::FrameInput& input) {
                         // Closing the sheet is what lets the waiting toast be drawn.
                         testing::press_key(input, window::Key::Escape);
                     },
                     [](App& app, window::WindowContext&) { return app.sheet == Sheet::none(); }});
    // Gives the toast frames to appear before its text is read.
    steps.push_back(wait_frames("the toast is shown", 3));
    // No action; this step only checks what the current frame paints.
    steps.push_back({"the toast's text", {}, [](App&, window::WindowContext&) {
                         return shows_now("Couldn’t change the app menu");
                     }});
    // Runs the whole queue of steps in order in the real window.
    run_steps(std::move(steps));
}

// The empty window's hint is true only with the entry: the switch in the
// real sheet writes it, a fresh GLib process lists it for the file type at
// once, and the hint comes with it; switched off, all three go again.
TEST_F(SettingsLiveTest, TheSwitchMakesOpenWithTrueAndTheHintComesWithIt) {
    const fs::path entry = home_ / "data" / "applications" / "Orvane.Tamsel.desktop";
    // "Choose videos…" must be painted too, so the hint is judged only while the empty window is
    // showing. The hint's presence must equal `shown`.
    const auto hint_shown = [](bool shown) {
        return [shown](App&, window::WindowContext&) {
            return shows_now("Choose videos…") && shows_now(kHint) == shown;
        };
    };
    // Esc is pressed, and the step ends once no sheet is open.
    const auto close_sheet = [](const std::string& name) {
        return Step{name, [](App&, window::WindowContext&, window::FrameInput& input) {
                        testing::press_key(input, window::Key::Escape);
                    },
                    [](App& app, window::WindowContext&) { return app.sheet == Sheet::none(); }};
    };
    std::deque<Step> steps;
    steps.push_back(wait_frames("the window settles", 6));
    // Before any switching, the empty window shows no hint.
    steps.push_back({"no hint without an entry", {}, hint_shown(false)});
    // Two passes append their steps in order: first switching on, then switching off from the
    // state the first pass left.
    for (const bool on : {true, false}) {
        const std::string name = on ? "on" : "off";
        click_steps(steps, "Settings for " + name, [] { return std::optional<ImVec2>(kSettingsButton); },
                    [](App& app, window::WindowContext&) { return app.sheet == Sheet::settings(SettingsTab::General); });
        steps.push_back(wait_frames("the sheet settles", 4));
        click_steps(steps, "the switch " + name, [] { return switch_of("Add to app menu", SettingsTab::General); },
                    [on](App& app, window::WindowContext&) {
                        return app.ui.app_menu_entry == (on ? AppMenuEntryState::Present : AppMenuEntryState::Absent);
                    });
        // entry is captured by reference. That holds because run_steps finishes before the test's
        // locals go out of scope.
        steps.push_back({"as the desktop sees it " + name, [&entry, on](App&, window::WindowContext&, window::FrameInput&) {
                             // Asked of a separate GLib process, so the check shows what other
                             // programs see right after the switch.
                             EXPECT_EQ(gio_lists_tamsel(), on);
                             EXPECT_EQ(fs::exists(entry), on);
                             if (on) {
                                 // desktop-file-validate must exit 0 and print nothing, so any
                                 // message it writes about the entry fails the test.
                                 const testing::CommandResult checked =
                                     testing::run_command({"desktop-file-validate", entry.native()});
                                 EXPECT_EQ(checked.exit_code, 0);
                                 EXPECT_EQ(checked.output, "");
                             }
                         }});
        steps.push_back(close_sheet("closed " + name));
        // After the sheet closes, the hint follows the switch: shown after on, gone after off.
        steps.push_back({"the hint " + name, {}, hint_shown(on)});
    }
    run_steps(std::move(steps));
}

TEST_F(SettingsLiveTest, TwoAtATimeStartsTheWaitingJobOnTheNextFrame) {
    bool started = false;
    std::deque<Step> steps;
    // Job 1 is held in Encoding by hand. Job 2's input does not exist, so it fails as soon as it
    // starts.
    steps.push_back(wait_frames("one encodes, one waits", 6, [&](App& app, window::WindowContext&) {
        // The first is held Encoding by hand; the second has no file and
        // fails as soon as it starts.
        app.queue->jobs.push_back(testing::make_job(1, JobState::Encoding, testing::hd_video(60)));
        Job waiting = testing::make_job(2, JobState::Waiting, testing::hd_video(60));
        waiting.input = home_ / "missing.mp4";
        app.queue->jobs.push_back(waiting);
        // Opens the sheet directly, without clicking the top bar.
        app.sheet = Sheet::settings(SettingsTab::General);
    }));
    steps.push_back({"it keeps waiting at one at a time", {}, [](App& app, window::WindowContext&) {
                         // At the starting concurrency the held job fills the only slot, so job 2
                         // must still be Waiting.
                         EXPECT_EQ(app.queue->jobs.at(1).state(), JobState::Waiting);
                         return true;
                     }});
    // A skip of 1 is passed to text_position for this label.
    click_steps(steps, "Two at a time", [] { return on_text("Two at a time", 1); },
                [&, frames = 0](App& app, window::WindowContext&) mutable {
                    // Latched once seen, so a later state change of job 2 does not undo it.
                    started = started || app.queue->jobs.at(1).state() != JobState::Waiting;
                    ++frames;
                    return app.queue->concurrency == 2 && started && frames <= 3;
                });
    steps.push_back({"the held job ends", [](App& app, window::WindowContext&, window::FrameInput&) {
                         // Cancelling the held job lets the run end only after job 2 is no longer
                         // busy, so no job is left running when the test finishes.
                         testing::set_state(app.queue->jobs.at(0), JobState::Cancelled);
                     },
                     [](App& app, window::WindowContext&) { return !is_busy(app.queue->jobs.at(1).state()); }});
    run_steps(std::move(steps));
    // Checked again after the run, in case the steps ended without the click's predicate ever
    // seeing job 2 start.
    EXPECT_TRUE(started);
}

TEST_F(SettingsLiveTest, CheckForUpdatesAsksTheServer) {
    testing::LoopbackServer server;  // answers 404 to everything
    const testing::ScopedEnv base("TAMSEL_BASE_URL", server.url());
    // Both spellings are set so that a proxy in the environment does not take the loopback
    // request.
    const testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
    const testing::ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1,localhost");
    std::deque<Step> steps;
    steps.push_back(wait_frames("the Updates tab", 6, [](App& app, window::WindowContext&) {
        app.sheet = Sheet::settings(SettingsTab::Updates);
    }));
    steps.push_back({"not checked yet", {}, [](App&, window::WindowContext&) {
                         return shows_now("Not checked yet");
                     }});
    click_steps(steps, "Check for updates…", [] { return on_text("Check for updates…"); },
                [&](App& app, window::WindowContext&) {
                    // Done once the server has seen a request and the updater reports Failed,
                    // which the 404 answer is expected to cause.
                    return !server.requests().empty() && update_status(app.updater).kind == UpdateStatus::Kind::Failed;
                });
    steps.push_back(wait_frames("the failure is drawn", 3));
    // A failed manual check must still show "Last checked just now" and set last_update_check.
    steps.push_back({"Check failed and Try again", {}, [](App& app, window::WindowContext&) {
                         const std::string text = painted_text();
                         return testing::shows(text, "Check failed") && testing::shows(text, "Try again") &&
                                testing::shows(text, "Last checked just now") && app.prefs.last_update_check;
                     }});
    run_steps(std::move(steps));
    ASSERT_FALSE(server.requests().empty());
    // The first request's path must name latest.json. On failure the whole request is printed.
    EXPECT_NE(server.requests()[0].find("latest.json"), std::string::npos) << server.requests()[0];
}

TEST_F(SettingsLiveTest, EachTabKeepsItsScrollPositionInTheSmallestWindow) {
    float scrolled = 0;
    std::deque<Step> steps;
    // The smallest window size. Eight frames let the window resize and the sheet lay out at that
    // size.
    steps.push_back(wait_frames("640 × 560 with General", 8, [](App& app, window::WindowContext& context) {
        context.set_inner_size({640, 560});
        app.sheet = Sheet::settings(SettingsTab::General);
    }));
    steps.push_back({"the wheel scrolls General",
                     [](App&, window::WindowContext&, window::FrameInput& input) {
                         const ImGuiWindow* area = scroll_area(SettingsTab::General);
                         ASSERT_NE(area, nullptr);
                         // At 640 × 560 the General area is 260 tall, so its contents must scroll.
                         EXPECT_FLOAT_EQ(area->Size.y, 260);
                         input.events.push_back(
                             window::InputEvent::pointer_moved({area->Pos.x + 40, area->Pos.y + 40}));
                         input.events.push_back(window::InputEvent::scroll_by({0, -3}));
                     },
                     [&](App&, window::WindowContext&) {
                         const ImGuiWindow* area = scroll_area(SettingsTab::General);
                         // Remembers the exact offset reached, for comparison after coming back to
                         // General.
                         scrolled = area != nullptr ? area->Scroll.y : 0;
                         return scrolled > 0;
                     }});
    click_steps(steps, "the Limits tile", [] { return on_text("Limits"); },
                [](App& app, window::WindowContext&) { return app.sheet == Sheet::settings(SettingsTab::Limits); });
    steps.push_back(wait_frames("Limits shown", 3));
    steps.push_back({"Limits starts at its top", {}, [](App&, window::WindowContext&) {
                         const ImGuiWindow* area = scroll_area(SettingsTab::Limits);
                         // ScrollMax.y > 0 makes sure Limits can scroll at all. Otherwise a 0
                         // offset would prove nothing about each tab keeping its own position.
                         return area != nullptr && area->Scroll.y == 0 && area->ScrollMax.y > 0;
                     }});
    click_steps(steps, "the General tile", [] { return on_text("General"); },
                [](App& app, window::WindowContext&) { return app.sheet == Sheet::settings(SettingsTab::General); });
    steps.push_back(wait_frames("General shown", 3));
    steps.push_back({"General where it was", {}, [&](App&, window::WindowContext&) {
                         const ImGuiWindow* area = scroll_area(SettingsTab::General);
                         // Exact float equality: General must come back at exactly the offset it
                         // was left at.
                         return area != nullptr && area->Scroll.y == scrolled;
                     }});
    run_steps(std::move(steps));
}

TEST_F(SettingsLiveTest, TilesAreChosenWithTabAndEnter) {
    std::deque<Step> steps;
    steps.push_back(wait_frames("the sheet", 6, [](App& app, window::WindowContext&) {
        app.sheet = Sheet::settings(SettingsTab::General);
    }));
    // Two Tab presses, each given four frames. The Enter step below expects focus to have moved to
    // the Limits tile.
    for (const char* name : {"Tab", "Tab again"}) {
        steps.push_back({name,
                         [](App&, window::WindowContext&, window::FrameInput& input) {
                             testing::press_key(input, window::Key::Tab);
                         },
                         [n = 0](App&, window::WindowContext&) mutable { return ++n > 3; }});
    }
    steps.push_back({"the ring shows", {}, [](App&, window::WindowContext&) {
                         // The focus ring is expected to be painted in the accent colour scaled by
                         // 0.85. Any vertex of exactly that colour in the current frame counts as
                         // the ring.
                         const ImU32 ring = ui::current_palette().accent.scaled(0.85f).to_imgui();
                         for (const ImVector<ImDrawVert>* list : painted_lists()) {
                             for (const ImDrawVert& v : *list) {
                                 if (v.col == ring) return true;
                             }
                         }
                         return false;
                     }});
    steps.push_back({"Enter", [](App&, window::WindowContext&, window::FrameInput& input) {
                         // Enter on the focused tile must switch the sheet to Limits.
                         testing::press_key(input, window::Key::Enter);
                     },
                     [](App& app, window::WindowContext&) { return app.sheet == Sheet::settings(SettingsTab::Limits); }});
    run_steps(std::move(steps));
}

// The tab row stays where it was first drawn from tab to tab, so the tiles
// can be clicked one after another where they were seen.
TEST_F(SettingsLiveTest, TheTabRowStaysInPlaceFromTabToTab) {
    const SettingsTab tabs[] = {SettingsTab::General, SettingsTab::Limits, SettingsTab::Updates};
    // Filled by the step below and read by the later click lookups. The map outlives the steps
    // because run_steps ends before the test returns.
    std::map<std::string, ImVec2> tiles;  // where each tile's label was drawn with General open
    std::deque<Step> steps;
    steps.push_back(wait_frames("the window settles", 6));
    click_steps(steps, "Settings in the top bar", [] { return std::optional<ImVec2>(kSettingsButton); },
                [](App& app, window::WindowContext&) { return app.sheet == Sheet::settings(SettingsTab::General); });
    steps.push_back(wait_frames("the sheet settles", 6));
    // Read before a frame starts, from the one last drawn.
    steps.push_back({"the tiles with General open", [&](App&, window::WindowContext&, window::FrameInput&) {
                         for (const SettingsTab tab : tabs) {
                             const std::string name(settings_tab_name(tab));
                             const std::optional<ImVec2> at = on_text(name);
                             EXPECT_TRUE(at) << name;
                             if (at) tiles[name] = *at;
                         }
                     }});
    // The order makes each click change the tab, ending back at General.
    for (const SettingsTab tab : {SettingsTab::Limits, SettingsTab::Updates, SettingsTab::General}) {
        const std::string name(settings_tab_name(tab));
        click_steps(steps, name + " where it was first drawn",
                    [&tiles, name] {
                        const auto at = tiles.find(name);
                        return at == tiles.end() ? std::nullopt : std::optional<ImVec2>(at->second);
                    },
                    [n = 0](App&, window::WindowContext&) mutable { return ++n > 6; });
        steps.push_back({name + " is open, the row where it was",
                         [&tiles, tab](App& app, window::WindowContext&, window::FrameInput&) {
                             EXPECT_TRUE(app.sheet == Sheet::settings(tab)) << settings_tab_name(tab);
                             for (const auto& [label, first] : tiles) {
                                 const std::optional<ImVec2> at = on_text(label);
                                 EXPECT_TRUE(at) << label;
                                 if (at) {
                                     // Only y is compared: the row must not move up or down when
                                     // the tab changes.
                                     EXPECT_FLOAT_EQ(at->y, first.y) << label << " with " << settings_tab_name(tab);
                                 }
                             }
                         }});
    }
    run_steps(std::move(steps));
}

// The first automatic check fails before any check ever succeeded: the
// Status row says so once, with no "Not checked yet" beside it.
TEST_F(SettingsLiveTest, AFailedFirstCheckIsTheOneStatusShown) {
    testing::LoopbackServer server;  // answers 404 to everything
    const testing::ScopedEnv base("TAMSEL_BASE_URL", server.url());
    const testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
    const testing::ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1,localhost");
    // The delay is set to 0 here. The first step clicks nothing, so the request it waits for is
    // one the app starts by itself.
    const testing::ScopedEnv at_once("TAMSEL_UPDATE_DELAY", "0");
    std::deque<Step> steps;
    // Opening Updates happens while that check is running. The step ends when the server has a
    // request and the status is Failed.
    steps.push_back({"the Updates tab while the first check runs",
                     [](App& app, window::WindowContext&, window::FrameInput&) {
                         app.sheet = Sheet::settings(SettingsTab::Updates);
                     },
                     [&](App& app, window::WindowContext&) {
                         return !server.requests().empty() &&
                                update_status(app.updater).kind == UpdateStatus::Kind::Failed;
                     }});
    steps.push_back(wait_frames("the failure is drawn", 3));
    steps.push_back({"one status", {}, [](App& app, window::WindowContext&) {
                         // Unlike the manual check above, this failed first check leaves
                         // last_update_check unset.
                         EXPECT_FALSE(app.prefs.last_update_check);
                         const std::string text = painted_text();
                         EXPECT_TRUE(testing::shows(text, "Check failed")) << text;
                         EXPECT_TRUE(testing::shows(text, "Try again")) << text;
                         EXPECT_FALSE(testing::shows(text, "Not checked yet")) << text;
                         // Always true once reached; the EXPECTs above do the checking and print
                         // the painted text.
                         return true;
                     }});
    run_steps(std::move(steps));
}

// The sheet's look, kept as pictures beside the test results: each tab in
// light and dark, General at two pixels a point, and the smallest window.
class SettingsPictures : public MainWindowTest {
protected:
    // Appends two steps. The first sets the appearance, tab and window size (880 × 760 unless
    // given) and waits eight frames. The second takes a picture of the settled window.
    void take(std::deque<Step>& steps, const std::string& name, SettingsTab tab, bool dark,
              std::optional<ImVec2> size = std::nullopt) {
        steps.push_back(wait_frames(name, 8, [=](App& app, window::WindowContext& context) {
            app.appearance_override = dark ? AppearanceOverride::Dark : AppearanceOverride::Light;
            app.sheet = Sheet::settings(tab);
            context.set_inner_size(size.value_or(ImVec2{880, 760}));
        }));
        // The picture is written to the test's own folder under the given name. The second step
        // ends on its second call.
        steps.push_back({name + " taken",
                         [this, path = folder_ / (name + ".png")](App&, window::WindowContext& context,
                                                                  window::FrameInput&) {
                             context.screenshot([this, path](window::RgbaImage image) {
                                 // written_ counts only successful writes. The tests compare it
                                 // with the number of pictures taken before reading any of them
                                 // back.
                                 if (window::write_png(path, image)) ++written_;
                             });
                         },
                         [n = 0](App&, window::WindowContext&) mutable { return ++n > 1; }});
    }

    // Checks a picture: its size, more than a handful of colours, and the
    // theme's background inside the sheet's left margin.
    void check(const std::string& name, bool dark, unsigned width, unsigned height, float scale) {
        // Every failure below is labelled with the picture's name.
        SCOPED_TRACE(name);
        const std::optional<testing::PngFile> png = testing::read_png(folder_ / (name + ".png"));
        ASSERT_TRUE(png);
        EXPECT_EQ(png->width, width);
        EXPECT_EQ(png->height, height);
        std::set<std::uint32_t> colours;
        // Samples every third pixel in both directions. Each sample is packed into one key from
        // red, green and blue, ignoring alpha.
        for (std::uint32_t y = 0; y < png->height; y += 3) {
            for (std::uint32_t x = 0; x < png->width; x += 3) {
                const std::uint8_t* p = png->pixel(x, y);
                colours.insert(p[0] | (p[1] << 8) | (p[2] << 16));
            }
        }
        // More than 50 distinct colours among the samples shows that the picture is not blank or
        // nearly flat.
        EXPECT_GT(colours.size(), 50u);
        // Converts pixels back to points. Example: 1760 pixels at scale 2 give 880 points.
        const float points = static_cast<float>(width) / scale;
        // The sheet is centred, so its left edge is half the width left over after
        // sheet_width(640, points).
        const float sheet_left = (points - sheet_width(640, points)) / 2;
        const ui::Color background = ui::palette_for(dark).background;
        // Samples 10 points inside the sheet's left edge, scaled to pixels, at the picture's
        // vertical middle. That pixel must match the theme's background.
        const std::uint8_t* margin = png->pixel(static_cast<std::uint32_t>((sheet_left + 10) * scale),
                                                static_cast<std::uint32_t>(static_cast<float>(height) / 2));
        EXPECT_EQ(margin[0], background.r);
        EXPECT_EQ(margin[1], background.g);
        EXPECT_EQ(margin[2], background.b);
    }

    // Pictures go into a settings folder under the build's artifacts folder.
    fs::path folder_ = fs::path(TAMSEL_ARTIFACTS) / "settings";
    int written_ = 0;
};

TEST_F(SettingsPictures, EachTabLightAndDark) {
    // The folder must exist before the screenshot callbacks write into it.
    fs::create_directories(folder_);
    std::deque<Step> steps;
    // Six pictures: every tab in light and in dark.
    for (const bool dark : {false, true}) {
        for (const SettingsTab tab : {SettingsTab::General, SettingsTab::Limits, SettingsTab::Updates}) {
            take(steps, fmt::format("{}-{}", settings_tab_name(tab), dark ? "dark" : "light"), tab, dark);
        }
    }
    // The seventh picture: General at the smallest window size.
    take(steps, "General-light-640x560", SettingsTab::General, false, ImVec2{640, 560});
    run_steps(std::move(steps));
    // All seven must have been written before any is read back.
    ASSERT_EQ(written_, 7);
    for (const bool dark : {false, true}) {
        for (const SettingsTab tab : {SettingsTab::General, SettingsTab::Limits, SettingsTab::Updates}) {
            check(fmt::format("{}-{}", settings_tab_name(tab), dark ? "dark" : "light"), dark, 880, 760, 1);
        }
    }
    // At 640 × 560 and scale 1, the margin point is worked out from 640 points of width.
    check("General-light-640x560", false, 640, 560, 1);
}

TEST_F(SettingsPictures, AtTwoPixelsAPoint) {
    // At scale 2 the same 880 × 760 window is expected to produce 1760 × 1520 pixel pictures.
    const testing::ScopedEnv scale("TAMSEL_SCALE", "2");
    fs::create_directories(folder_);
    std::deque<Step> steps;
    take(steps, "General-light-x2", SettingsTab::General, false);
    take(steps, "Updates-dark-x2", SettingsTab::Updates, true);
    run_steps(std::move(steps));
    // Both pictures must have been written before they are checked.
    ASSERT_EQ(written_, 2);
    // Scale 2 turns 1760 pixels back into 880 points for the margin calculation, and the sample
    // point's x in points is doubled to get its pixel.
    check("General-light-x2", false, 1760, 1520, 2);
    check("Updates-dark-x2", true, 1760, 1520, 2);
}

}  // namespace
}  // namespace tamsel
