/*
 * Checks the settings sheet in two ways. Its text and size helpers are compared against tables of
 * inputs, and its body is drawn in headless frames that click, scroll and read back painted text
 * and colours. SettingsSheetTest draws settings_body every frame through drawer_, so width_ and
 * tab_ are the state the body reads and a tile click writes. Subclasses put stub programs first on
 * PATH or point the desktop at scratch folders, and some fix the starting tab. Most checks read
 * preferences both in memory and from disk, to show that each change is stored as soon as it is
 * made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "desktop_lookup.h"
#include "job_test_support.h"
#include "shell/desktop/desktop.h"
#include "ui/widgets.h"
#include "view/settings_sheet.h"
#include "view/sheet_frame.h"
#include "view_test_support.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::frame_text;
using testing::ScopedEnv;
using testing::shows;
using testing::text_position;
using testing::ViewTest;

// [SECTION] Texts and sizes

TEST(LastCheckText, CountsMinutesHoursAndDaysAtTheirBoundaries) {
    // A fixed clock keeps every case independent of the real time; it only has to exceed the
    // largest age, 86,400 × 400 seconds, so that now - age stays positive.
    const std::uint64_t now = 1'800'000'000;
    // Each boundary is tested one second below and at the step: 59 is still just now while 60 is 1
    // minute, 86,399 is 23 hours while 86,400 is yesterday, and 172,800 is the first age that
    // counts days.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "Last checked just now"},          {59, "Last checked just now"},
        {60, "Last checked 1 minute ago"},     {119, "Last checked 1 minute ago"},
        {120, "Last checked 2 minutes ago"},   {3599, "Last checked 59 minutes ago"},
        {3600, "Last checked 1 hour ago"},     {7199, "Last checked 1 hour ago"},
        {7200, "Last checked 2 hours ago"},    {86'399, "Last checked 23 hours ago"},
        {86'400, "Last checked yesterday"},    {172'799, "Last checked yesterday"},
        {172'800, "Last checked 2 days ago"},  {86'400 * 400, "Last checked 400 days ago"},
    };
    // Streaming the age names the failing case, since several cases expect the same text.
    for (const auto& [age, text] : cases) EXPECT_EQ(last_check_text(now - age, now), text) << age;
    // No stamp at all gets its own text rather than any age.
    EXPECT_EQ(last_check_text(std::nullopt, now), "Not checked yet");
    // A check stamped later than the clock reads counts as now.
    EXPECT_EQ(last_check_text(now + 5000, now), "Last checked just now");
}

TEST(ReleaseNoteLines, KeepsTheTextOfEachLineThatIsNotBlank) {
    // The leading blank line is dropped, the "- " bullet is stripped, the CRLF end is trimmed, and
    // both the "*" and "•" marks with their spaces come off the last line.
    EXPECT_EQ(release_note_lines("\n- Faster start\r\n\n  * • Smaller files  "),
              (std::vector<std::string>{"Faster start", "Smaller files"}));
    // Lines of only tabs, carriage returns, or Unicode spaces such as the no-break space and em
    // space count as blank too.
    EXPECT_TRUE(release_note_lines("\n \r\n\t\n\u00A0\u2003").empty());
    EXPECT_TRUE(release_note_lines("").empty());
    // A line that is only a bullet mark is a bullet without text.
    EXPECT_EQ(release_note_lines("-"), (std::vector<std::string>{""}));
    // Marks inside a line stay; a carriage return alone is white space at the end.
    EXPECT_EQ(release_note_lines("•• Less - more *now*\r"), (std::vector<std::string>{"Less - more *now*"}));
}

TEST(UpdateStatusText, NamesEachStateAndRoundsTheDownloadDown) {
    // The percentage is floored, not rounded: 0.999 shows 99, and only a fraction of exactly 1.0
    // reaches 100. A failure shows only "Check failed", not its message.
    const std::pair<UpdateStatus, const char*> cases[] = {
        {idle_status(), ""},
        {checking_status(), "Checking…"},
        {up_to_date_status(), "Up to date"},
        {downloading_status("1.2.0", 0.999), "Downloading 1.2.0… 99 %"},
        {downloading_status("1.2.0", 0.0), "Downloading 1.2.0… 0 %"},
        {downloading_status("1.2.0", 1.0), "Downloading 1.2.0… 100 %"},
        {failed_status("The server answered 404."), "Check failed"},
    };
    // debug_text labels each case, so a failure says which state it was.
    for (const auto& [status, text] : cases) EXPECT_EQ(update_status_text(status), text) << debug_text(status);
    // A Ready status is set field by field, with kind and version, instead of through a helper
    // like the other states.
    UpdateStatus ready;
    ready.kind = UpdateStatus::Kind::Ready;
    ready.version = "1.0.1";
    EXPECT_EQ(update_status_text(ready), "1.0.1 is ready");
}

TEST(UpdatesTexts, InstalledVersionRestartNotesAndFootnote) {
    // The installed line is compared exactly as the test build reports it.
    EXPECT_EQ(installed_text(), "1.0.0 (202611171833) · x64");
    // True stands for a video being made, which is why the note waits for it to finish.
    EXPECT_EQ(restart_note(true),
              "A video is being made smaller. Restart to update when it’s done; Tamsel never restarts in the middle "
              "of one.");
    EXPECT_EQ(restart_note(false),
              "If you don’t restart now, it stays ready and is offered again the next time Tamsel starts.");
    // The built-in server, whatever TAMSEL_BASE_URL says.
    const ScopedEnv elsewhere("TAMSEL_BASE_URL", "http://127.0.0.1:9");
    // The footnote names the built-in host even though the environment variable points elsewhere
    // for the rest of this scope.
    EXPECT_EQ(updates_footnote(),
              "Updates come from updates.orvane.example and are installed only with a correct checksum and release "
              "signature, never while a video is being made smaller.");
}

TEST(LimitRows, ShowTheFiveDestinationsAsTheTableHasThem) {
    const std::vector<LimitRow> rows = limit_rows();
    ASSERT_EQ(rows.size(), 5u);
    // One expected row per destination, in the table's order, with only the number of links and
    // not their addresses.
    const struct {
        const char* title;
        const char* limit;
        const char* detail;
        size_t links;
    } expected[] = {
        {"Discord · Free", "20 MB", "up to 1080p", 2},
        {"Discord · Nitro Basic", "50 MB", "up to 1080p", 2},
        {"Discord · Nitro", "1 GB", "up to 2160p", 2},
        {"Email", "18 MB", "up to 1080p · 30 fps", 3},
        {"WhatsApp", "64 MB", "up to 720p · 30 fps", 1},
    };
    // Rows are compared by index, so a change in their order fails here.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].title, expected[i].title);
        EXPECT_EQ(rows[i].limit, expected[i].limit);
        EXPECT_EQ(rows[i].detail, expected[i].detail);
        // The addresses themselves are checked by host in the Limits link test further down.
        EXPECT_EQ(rows[i].links.size(), expected[i].links) << rows[i].title;
    }
    // The footnote is one fixed sentence, compared in full.
    EXPECT_EQ(limits_footnote(),
              "Checked 2026-11-15. Tamsel aims about 4 % below each limit, so the file fits. Services change their "
              "limits; Custom size covers any other.");
}

TEST(SettingsLayout, ScrollAreaHeightAndTextColumn) {
    // Pairs of window height and expected area height. 450 and 500 give 200, and 760 and 1000 give
    // 460, so the area has a floor and a cap. 600.02 gives 300.03125, a multiple of 1/32, while
    // 600.01 snaps down to 300.
    const std::pair<float, float> heights[] = {{700, 400}, {450, 200}, {1000, 460}, {500, 200}, {760, 460},
                                               {600.02f, 300.03125f}, {600.01f, 300}};
    // A first argument of 0 places the area's top at the window's top.
    for (const auto& [window, limit] : heights) EXPECT_FLOAT_EQ(settings_scroll_height(0, window), limit) << window;
    // Both edges snap to 1/32 point: 0.01 and 700.01 round to 0 and 700.
    EXPECT_FLOAT_EQ(settings_scroll_height(0.01f, 700.01f), 400);
    // A top of 100 in an 800 window gives the same 400 as a top of 0 in a 700 window.
    EXPECT_FLOAT_EQ(settings_scroll_height(100, 800), 400);

    // When the second argument exceeds the first, the width still comes out at 120 rather than
    // going negative.
    EXPECT_FLOAT_EQ(setting_text_width(560, 230), 318);
    EXPECT_FLOAT_EQ(setting_text_width(200, 260), 120);
}

// [SECTION] The sheet's body in headless frames

class SettingsSheetTest : public ViewTest {
protected:
    // The updater gets fresh shared state so that set_status and the Updates tab have a mutex and
    // status to use. One idle frame then starts the toolkit before any test looks up windows.
    void SetUp() override {
        app_->updater.shared = std::make_shared<UpdateShared>();
        frames_.frame({0, 0}, false, drawer_);
    }

    // tab_ is handed to the body, and as the tile tests show, a click on a tile writes the new tab
    // back into it.
    void draw() { settings_body(*app_, width_, tab_); }

    // The scrolling area of a tab, as the toolkit holds it.
    static ImGuiWindow* area(SettingsTab tab) {
        // The search is by substring because a scrolling area's full window name holds more than
        // this id.
        const std::string wanted = fmt::format("settings-scroll-{}", settings_tab_name(tab));
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (std::string_view(window->Name).find(wanted) != std::string_view::npos) return window;
        }
        // Null when the tab's area was not drawn in the frames so far; the callers that ASSERT on
        // it stop there.
        return nullptr;
    }

    // The middle of a tab's tile.
    static ImVec2 tile(int index) { return {20 + 44 + static_cast<float>(index) * 92, 100 + 28}; }

    // A point just inside the first glyph of `text`, which must have been painted.
    ImVec2 on_text(std::string_view text, int skip = 0) {
        // A fresh frame first, so the position comes from what the current state paints.
        frame_text(frames_, {0, 0}, drawer_);
        const std::optional<ImVec2> at = text_position(text, skip);
        EXPECT_TRUE(at.has_value()) << text;
        // The point is moved 4 right and 6 down into the glyph. A missing text records a failure
        // and returns the origin, so the click lands harmlessly.
        return at ? ImVec2{at->x + 4, at->y + 6} : ImVec2{0, 0};
    }

    // Scrolls a tab's area to its end with the wheel.
    void scroll_to_end(SettingsTab tab) {
        // The frame creates the area so that its window can be looked up.
        frame_text(frames_, {0, 0}, drawer_);
        const ImGuiWindow* scroll = area(tab);
        const ImVec2 inside{scroll->Pos.x + 40, scroll->Pos.y + 40};
        // A wheel step of -100 is far more than any tab's content, so the area scrolls to its end.
        ImGui::GetIO().MouseWheel = -100;
        frames_.frame(inside, false, drawer_);
        frames_.frame(inside, false, drawer_);
        // The area must have reached its largest scroll, or later switch positions would point at
        // the wrong place.
        EXPECT_FLOAT_EQ(scroll->Scroll.y, scroll->ScrollMax.y);
    }

    // The middle of the switch in the row whose title is `title`: at the
    // right end of the card's contents, 16 below the row's top.
    ImVec2 switch_of(std::string_view title, SettingsTab tab) {
        const ImVec2 at = on_text(title);
        const ImGuiWindow* scroll = area(tab);
        // From the work rectangle's right edge, 16 is the card's inset and 22 is half the 44-wide
        // track that on() tests. Subtracting 6 undoes on_text's offset, 4 more reaches the row's
        // top, and 16 goes down to the switch's middle.
        return {scroll->WorkRect.Max.x - 16 - 22, at.y - 6 - 4 + 16};
    }

    // Whether the button with `label`, the only one of its look in the tab,
    // is drawn enabled.
    bool button_enabled(std::string_view label, ui::ButtonStyle style) {
        // Returns false when the label is not painted, so a hidden button never counts as enabled.
        frame_text(frames_, {0, 0}, drawer_);
        if (!text_position(label)) return false;
        // Colours are searched across the whole area's draw list, which is why the button must be
        // the only one of its look in the tab.
        const ImDrawList* list = area(tab_)->DrawList;
        const ui::ButtonColors idle = ui::button_colors(style, ui::WidgetState::Idle, palette_);
        const ui::ButtonColors disabled = ui::button_colors(style, ui::WidgetState::Disabled, palette_);
        // A primary button is enabled when its idle fill is painted and its disabled fill is not.
        // Other styles are judged only by the disabled label colour being absent.
        if (style == ui::ButtonStyle::Primary) return testing::painted(list, idle.fill) && !testing::painted(list, disabled.fill);
        return !testing::painted(list, disabled.label);
    }

    void set_status(UpdateStatus status) {
        // The updater's own thread writes this status too, so it is replaced only under the shared
        // mutex.
        const std::lock_guard lock(app_->updater.shared->mutex);
        app_->updater.shared->status = std::move(status);
    }

    // The default sheet width, wide enough for Email's first two links to share a line.
    float width_ = 640;
    SettingsTab tab_ = SettingsTab::General;
    // Capturing this, rather than copies, makes every frame draw from the fields as they are at
    // that moment.
    const std::function<void()> drawer_ = [this] { draw(); };
};

TEST_F(SettingsSheetTest, TilesSwitchTabsInTheFrameOfTheClick) {
    // The sheet opens on General, so its tiles, its first cards and the Save copies row are all
    // drawn.
    const std::string general = frame_text(frames_, {0, 0}, drawer_);
    for (const char* text : {"General", "Limits", "Updates", "Appearance", "Make", "Save copies", "Add to app menu",
                             "System follows the desktop’s light or dark mode.", "Next to the original"}) {
        EXPECT_TRUE(shows(general, text)) << text;
    }
    // The selected tile is filled, its icon in the accent colour and its name
    // in the accent's text colour.
    EXPECT_TRUE(testing::painted(testing::test_area_list(), palette_.fill_hover));
    EXPECT_TRUE(testing::painted(testing::test_area_list(), palette_.accent));
    EXPECT_TRUE(testing::painted(testing::test_area_list(), palette_.accent_text));

    // Limits is the second tile, index 1.
    frames_.click(tile(1), drawer_);
    EXPECT_EQ(tab_, SettingsTab::Limits);
    // The release frame already drew the Limits cards.
    const std::string limits = testing::drawn_text();
    EXPECT_TRUE(shows(limits, "Discord · Nitro Basic")) << limits;
    EXPECT_TRUE(shows(limits, "up to 720p · 30 fps")) << limits;
    // Appearance is a General row, so its absence shows that the General cards were replaced in
    // the same frame.
    EXPECT_FALSE(shows(limits, "Appearance")) << limits;

    // Clicking the selected tile changes nothing; a hovered tile is filled faintly.
    frames_.click(tile(1), drawer_);
    EXPECT_EQ(tab_, SettingsTab::Limits);
    // Two frames at the same point, so the tile is hovered before its faint fill is checked.
    frames_.frame(tile(2), false, drawer_);
    frames_.frame(tile(2), false, drawer_);
    EXPECT_TRUE(testing::painted(testing::test_area_list(), palette_.fill_weak));
    // While the button is held down, the tile shows the pressed fill and the tab has not changed
    // yet.
    frames_.frame(tile(2), true, drawer_);
    EXPECT_TRUE(testing::painted(testing::test_area_list(), palette_.fill_active));
    // Releasing over the tile selects Updates.
    frames_.frame(tile(2), false, drawer_);
    EXPECT_EQ(tab_, SettingsTab::Updates);
}

TEST_F(SettingsSheetTest, TilesAreChosenFromTheKeyboard) {
    frames_.click({20, 700}, drawer_);  // the test area takes keyboard focus
    // The focus ring is the accent colour scaled to 0.85.
    const ImU32 ring = palette_.accent.scaled(0.85f).to_imgui();
    // The first Tab puts focus on tile 0 (General) and shows the ring. The second moves it to
    // Limits, where Space selects it. A third moves to Updates, where Enter selects it.
    testing::press_key(frames_, {0, 0}, ImGuiKey_Tab, drawer_);
    EXPECT_TRUE(frames_.drew_color(ring)) << "Tab shows the ring on the first tile";
    testing::press_key(frames_, {0, 0}, ImGuiKey_Tab, drawer_);
    testing::press_key(frames_, {0, 0}, ImGuiKey_Space, drawer_);
    EXPECT_EQ(tab_, SettingsTab::Limits);
    testing::press_key(frames_, {0, 0}, ImGuiKey_Tab, drawer_);
    testing::press_key(frames_, {0, 0}, ImGuiKey_Enter, drawer_);
    EXPECT_EQ(tab_, SettingsTab::Updates);
}

TEST_F(SettingsSheetTest, EachTabKeepsItsOwnScrollPosition) {
    // A small display makes the General tab overflow its area.
    ImGui::GetIO().DisplaySize = {640, 560};
    width_ = sheet_width(640, 640);
    frame_text(frames_, {0, 0}, drawer_);
    ImGuiWindow* general = area(SettingsTab::General);
    ASSERT_NE(general, nullptr);
    // At this size the area is 260 tall, above the 200 floor from the height table.
    EXPECT_FLOAT_EQ(general->Size.y, 260);
    ASSERT_GT(general->ScrollMax.y, 0) << "the General tab scrolls in a 640 × 560 window";

    const ImVec2 inside = {general->Pos.x + 40, general->Pos.y + 40};
    // A small wheel step, so the area ends up partway down rather than at either end.
    ImGui::GetIO().MouseWheel = -3;
    frames_.frame(inside, false, drawer_);
    frames_.frame(inside, false, drawer_);
    const float scrolled = general->Scroll.y;
    EXPECT_GT(scrolled, 0);

    // The extra idle frame after each click lets the newly selected tab's area be drawn before it
    // is looked up.
    frames_.click(tile(1), drawer_);
    frames_.frame({0, 0}, false, drawer_);
    ImGuiWindow* limits = area(SettingsTab::Limits);
    ASSERT_NE(limits, nullptr);
    // A tab never shown starts at the top, not at General's scroll.
    EXPECT_FLOAT_EQ(limits->Scroll.y, 0);
    frames_.click(tile(0), drawer_);
    frames_.frame({0, 0}, false, drawer_);
    // Returning to General restores exactly the scroll it had when it was left.
    EXPECT_FLOAT_EQ(area(SettingsTab::General)->Scroll.y, scrolled);
}

// A short tab's area is as tall as a long one's, so that the sheet, and its
// tab row with it, stays where it is from tab to tab.
TEST_F(SettingsSheetTest, AShortTabIsAsTallAsALongOne) {
    // General is the long tab, and its area height is the reference for the Updates tab.
    frame_text(frames_, {0, 0}, drawer_);
    const ImGuiWindow* general = area(SettingsTab::General);
    ASSERT_NE(general, nullptr);
    const float height = general->Size.y;
    tab_ = SettingsTab::Updates;
    frame_text(frames_, {0, 0}, drawer_);
    const ImGuiWindow* updates = area(SettingsTab::Updates);
    ASSERT_NE(updates, nullptr);
    EXPECT_FLOAT_EQ(updates->Size.y, height);
    // Updates has nothing to scroll, so its height comes from matching the long tab and not from
    // its content.
    EXPECT_FLOAT_EQ(updates->ScrollMax.y, 0);
}

TEST_F(SettingsSheetTest, AppearanceAndMakeSaveAtOnce) {
    // Clicking a segment changes the preference in memory and writes it to disk in the same click.
    frames_.click(on_text("Light"), drawer_);
    EXPECT_EQ(app_->prefs.appearance, Appearance::Light);
    EXPECT_EQ(saved_prefs().appearance, Appearance::Light);
    // The selected segment saves again.
    fs::remove(prefs_path());
    frames_.click(on_text("Light"), drawer_);
    ASSERT_TRUE(fs::exists(prefs_path()));
    EXPECT_EQ(saved_prefs().appearance, Appearance::Light);
    frames_.click(on_text("Dark"), drawer_);
    EXPECT_EQ(saved_prefs().appearance, Appearance::Dark);

    // skip 1 takes the second painted "Two at a time", since the same words are painted once
    // before the segment.
    frames_.click(on_text("Two at a time", 1), drawer_);
    // The queue keeps its concurrency unsigned while the preferences keep an int, and both must
    // follow the click.
    EXPECT_EQ(app_->queue->concurrency, 2u);
    EXPECT_EQ(app_->prefs.concurrency, 2);
    EXPECT_EQ(saved_prefs().concurrency, 2);
    frames_.click(on_text("One at a time"), drawer_);
    EXPECT_EQ(app_->queue->concurrency, 1u);
    EXPECT_EQ(saved_prefs().concurrency, 1);
}

TEST_F(SettingsSheetTest, TwoAtATimeLetsTheWaitingJobStart) {
    // One job encodes (held by hand, no conversion behind it); one waits.
    app_->queue->jobs.push_back(testing::make_job(1, JobState::Encoding, testing::hd_video(60)));
    Job waiting = testing::make_job(2, JobState::Waiting, testing::hd_video(60));
    // A missing input makes the real conversion fail fast once the job starts.
    waiting.input = dir_ / "missing.mp4";
    app_->queue->jobs.push_back(waiting);
    // With one at a time, the second job must still be waiting after a pass.
    start_next_jobs(*app_->queue);
    ASSERT_EQ(app_->queue->jobs[1].state(), JobState::Waiting);

    frames_.click(on_text("Two at a time", 1), drawer_);
    // What the next frame's pump does.
    start_next_jobs(*app_->queue);
    EXPECT_EQ(app_->queue->jobs[1].state(), JobState::Encoding);
    // Its conversion fails on the missing file; let it report before the folder goes.
    EXPECT_TRUE(testing::wait_until([&] {
        // Worker messages are handled and then fed to the queue's pump until the job leaves
        // Encoding.
        pump_queue(*app_->queue, handle_worker_messages(*app_->queue));
        return app_->queue->jobs[1].state() != JobState::Encoding;
    }));
}

class SaveCopiesTest : public SettingsSheetTest {
protected:
    void SetUp() override {
        SettingsSheetTest::SetUp();
        // The stub dialog goes into dir_/bin, which the PATH member below puts first.
        testing::write_zenity_stub(dir_ / "bin");
    }

    // The stub reads answer.txt and status.txt from this folder and writes its arguments to
    // args.txt there. Members are built after the base class, so dir_ already exists.
    ScopedEnv stub_{"STUB_DIR", dir_.path().native()};
    // std::getenv("PATH") is concatenated directly, so the test expects PATH to be set.
    ScopedEnv path_{"PATH", (dir_ / "bin").native() + ":" + std::getenv("PATH")};
};

TEST_F(SaveCopiesTest, TheFolderDialogSetsTheFolderAndNextToTheOriginalClearsIt) {
    const fs::path clips = dir_ / "My Clips";
    fs::create_directories(clips);
    // The trailing newline mirrors a dialog's printed answer; the chosen folder must come out
    // without it.
    testing::write_file(dir_ / "answer.txt", clips.native() + "\n");

    std::string text = frame_text(frames_, {0, 0}, drawer_);
    // find equals rfind when the phrase is painted at most once, so with no folder set there is no
    // second, button copy of it.
    EXPECT_EQ(text.find(testing::squeezed("Next to the original")),
              text.rfind(testing::squeezed("Next to the original")))
        << "without a folder only the description says it, no button";
    // One answer from the dialog must reach the queue, the preferences in memory and the saved
    // file.
    frames_.click(on_text("Choose…"), drawer_);
    EXPECT_EQ(app_->queue->output_folder, clips);
    EXPECT_EQ(app_->prefs.output_folder, clips);
    EXPECT_EQ(saved_prefs().output_folder, clips);
    const std::string args = testing::read_file(dir_ / "args.txt");
    // The dialog is asked for a folder (--directory) and told what the folder is for.
    EXPECT_NE(args.find("Copies are saved in this folder"), std::string::npos) << args;
    EXPECT_NE(args.find("--directory"), std::string::npos) << args;

    text = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(text, clips.native())) << text;
    // Cancelled: nothing changes.
    testing::write_file(dir_ / "status.txt", "1");
    fs::remove(dir_ / "answer.txt");
    frames_.click(on_text("Choose…"), drawer_);
    EXPECT_EQ(app_->queue->output_folder, clips);

    // Now the button beside Choose… puts copies next to the originals again.
    frames_.click(on_text("Next to the original"), drawer_);
    // Clearing the folder sets it to no value in the queue and in the saved file alike.
    EXPECT_EQ(app_->queue->output_folder, std::nullopt);
    EXPECT_EQ(saved_prefs().output_folder, std::nullopt);
}

TEST(AppMenuDescription, SaysWhichEntryPutsTamselInTheAppMenu) {
    const char* own_only = "A shortcut to Tamsel in the app menu, so you can open it by typing its name.";
    // From the texts, the first argument tells whether the user's own shortcut exists and the
    // second whether the package's entry exists. The user's own shortcut alone changes nothing.
    EXPECT_EQ(app_menu_description(false, false), own_only);
    EXPECT_EQ(app_menu_description(true, false), own_only);
    EXPECT_EQ(app_menu_description(false, true), "Tamsel is already in the app menu, from its package.");
    // Only with both entries present does the text offer to remove the user's own shortcut.
    EXPECT_EQ(app_menu_description(true, true),
              "Tamsel is already in the app menu, from its package. Switch off to remove the shortcut you added "
              "yourself.");
}

// The General tab's switch against files in scratch XDG folders, as a fresh
// GLib process and the desktop's own checker see them.
class AppMenuTest : public SettingsSheetTest {
protected:
    // The user's shortcut, its icon and the package's entry all use the same id.
    fs::path entry() const { return desktop_.user_applications() / "Orvane.Tamsel.desktop"; }
    fs::path icon() const { return desktop_.home() / "icons" / "hicolor" / "256x256" / "apps" / "Orvane.Tamsel.png"; }
    fs::path package_entry() const { return desktop_.system_applications() / "Orvane.Tamsel.desktop"; }

    // The package's entry with the cache its package's triggers make.
    void install_package_entry() {
        // Exec is /bin/true; only the entry's presence matters here.
        testing::put_file(package_entry(), desktop_entry_text("/bin/true"));
        // The cache is rebuilt the way a package install would, so that GIO sees the system entry.
        testing::update_desktop_database(desktop_.system_applications());
    }

    // The switch is drawn on (and enabled or not) when its fill is painted.
    bool switch_drawn_on(bool enabled) {
        // accent_strong is the fill of a switch that is on and enabled, and accent_disabled is the
        // fill of one that is on but disabled.
        frame_text(frames_, {0, 0}, drawer_);
        return testing::painted(area(SettingsTab::General)->DrawList,
                                enabled ? palette_.accent_strong : palette_.accent_disabled);
    }

    bool gio_lists_tamsel() {
        // The lookup asks which desktop entries GIO registers for video/mp4.
        const std::vector<std::string> ids = testing::gio_registered("video/mp4");
        return std::find(ids.begin(), ids.end(), "Orvane.Tamsel.desktop") != ids.end();
    }

    // All XDG folders live under dir_, so nothing touches the real desktop.
    testing::ScratchDesktop desktop_{dir_ / "desktop"};
};

TEST_F(AppMenuTest, TheSwitchWritesAndRemovesTheEntryWithItsIcon) {
    app_->ui.app_menu_entry = AppMenuEntryState::Absent;
    // The switch is near the end of General, so the area is scrolled first to put it on screen.
    scroll_to_end(SettingsTab::General);
    EXPECT_FALSE(gio_lists_tamsel());
    frames_.click(switch_of("Add to app menu", SettingsTab::General), drawer_);
    EXPECT_TRUE(fs::is_regular_file(entry()));
    EXPECT_TRUE(fs::is_regular_file(icon()));
    EXPECT_EQ(app_->ui.app_menu_entry, AppMenuEntryState::Present);
    // Success shows no toast.
    EXPECT_TRUE(app_->toasts.empty());
    // "Open with" lists it at once, and the desktop's checker has nothing to say.
    EXPECT_TRUE(gio_lists_tamsel());
    const testing::CommandResult checked = testing::run_command({"desktop-file-validate", entry().native()});
    EXPECT_EQ(checked.exit_code, 0);
    // desktop-file-validate exits 0 and prints nothing for a valid entry.
    EXPECT_EQ(checked.output, "");

    frames_.click(switch_of("Add to app menu", SettingsTab::General), drawer_);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(app_->ui.app_menu_entry, AppMenuEntryState::Absent);
    // Nothing of it is left: not the icon, not its lines in the cache.
    EXPECT_FALSE(testing::exists_on_disk(icon()));
    // The user applications folder ends up empty, with no cache files or other leftovers.
    EXPECT_EQ(testing::folder_names(desktop_.user_applications()), std::vector<std::string>{});
    EXPECT_FALSE(gio_lists_tamsel());

    // Switching off an entry that was deleted by hand is no failure.
    app_->ui.app_menu_entry = AppMenuEntryState::Present;
    // The state says Present but the file is gone; switching off still ends at Absent.
    frames_.click(switch_of("Add to app menu", SettingsTab::General), drawer_);
    EXPECT_EQ(app_->ui.app_menu_entry, AppMenuEntryState::Absent);
    EXPECT_TRUE(app_->toasts.empty());
}

TEST_F(AppMenuTest, AFailureShowsTheToastAndTheSwitchStaysOff) {
    fs::create_directories(desktop_.home());
    // A plain file where the applications folder should be makes writing the entry fail.
    testing::write_file(desktop_.user_applications(), "a file where the folder should be");
    app_->ui.app_menu_entry = AppMenuEntryState::Absent;
    scroll_to_end(SettingsTab::General);
    frames_.click(switch_of("Add to app menu", SettingsTab::General), drawer_);
    // The state does not move to Present when writing fails.
    EXPECT_EQ(app_->ui.app_menu_entry, AppMenuEntryState::Absent);
    ASSERT_EQ(app_->toasts.size(), 1u);
    // The toast's id is fixed, and its body carries the reason.
    EXPECT_EQ(app_->toasts[0].id, "start-menu");
    EXPECT_EQ(app_->toasts[0].title, "Couldn’t change the app menu");
    EXPECT_EQ(app_->toasts[0].kind, ToastKind::Error);
    EXPECT_FALSE(app_->toasts[0].body.empty());
}

// With the package's entry there the switch shows on, greyed as the
// toolkit's disabled widgets are, and a click changes nothing.
TEST_F(AppMenuTest, ThePackagesEntryHoldsTheSwitchOnAndDisabled) {
    install_package_entry();
    // Reading the state finds no user shortcut but notes the package's entry.
    read_app_menu_state(app_->ui);
    EXPECT_EQ(app_->ui.app_menu_entry, AppMenuEntryState::Absent);
    EXPECT_TRUE(app_->ui.app_menu_from_package);
    scroll_to_end(SettingsTab::General);
    const std::string drawn = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(drawn, "Tamsel is already in the app menu, from its package.")) << drawn;
    EXPECT_FALSE(shows(drawn, "so you can open it by typing its name")) << drawn;
    // The switch is drawn on in the disabled colour, and not in the enabled one.
    EXPECT_TRUE(switch_drawn_on(false));
    EXPECT_FALSE(switch_drawn_on(true));

    frames_.click(switch_of("Add to app menu", SettingsTab::General), drawer_);
    // A disabled click creates nothing, not even the scratch home folder.
    EXPECT_FALSE(testing::exists_on_disk(desktop_.home()));
    EXPECT_TRUE(app_->toasts.empty());
    EXPECT_TRUE(switch_drawn_on(false));
    // The package's own entry is still what GIO lists.
    EXPECT_TRUE(gio_lists_tamsel());
}

// A shortcut the user added before the package came stands in front of the
// package's entry (the same id); the switch can still take it away, and
// then the package's entry is the one listed.
TEST_F(AppMenuTest, TheUsersOwnEntryBesideThePackagesCanStillBeRemoved) {
    app_->ui.app_menu_entry = AppMenuEntryState::Absent;
    scroll_to_end(SettingsTab::General);
    frames_.click(switch_of("Add to app menu", SettingsTab::General), drawer_);
    ASSERT_TRUE(fs::is_regular_file(entry()));
    // The package's entry arrives after the user's own shortcut, so the state is read again.
    install_package_entry();
    read_app_menu_state(app_->ui);
    std::string drawn = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(drawn, "Switch off to remove the shortcut you added yourself.")) << drawn;
    // The user's own shortcut keeps the switch on and enabled even with the package's entry
    // present.
    EXPECT_TRUE(switch_drawn_on(true));

    frames_.click(switch_of("Add to app menu", SettingsTab::General), drawer_);
    EXPECT_FALSE(testing::exists_on_disk(entry()));
    EXPECT_FALSE(testing::exists_on_disk(icon()));
    EXPECT_EQ(app_->ui.app_menu_entry, AppMenuEntryState::Absent);
    EXPECT_TRUE(app_->ui.app_menu_from_package);
    EXPECT_TRUE(app_->toasts.empty());
    drawn = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_FALSE(shows(drawn, "Switch off to remove")) << drawn;
    EXPECT_TRUE(shows(drawn, "Tamsel is already in the app menu, from its package.")) << drawn;
    EXPECT_TRUE(switch_drawn_on(false));
    // Removing the user's shortcut leaves the package's file in place.
    EXPECT_TRUE(fs::is_regular_file(package_entry()));
    EXPECT_TRUE(gio_lists_tamsel());
}

class UpdatesTabTest : public SettingsSheetTest {
protected:
    void SetUp() override {
        SettingsSheetTest::SetUp();
        // Every test in this fixture starts on the Updates tab.
        tab_ = SettingsTab::Updates;
    }
};

TEST_F(UpdatesTabTest, ShowsEachStateWithItsButton) {
    UpdateStatus ready;
    ready.kind = UpdateStatus::Kind::Ready;
    ready.version = "1.0.1";
    // Notes in bullet form, which are shown as "•" lines once the update is ready.
    ready.notes = "- Faster start\n- Smaller files";
    const struct {
        UpdateStatus status;
        const char* text;
        const char* button;  // "" for none
        ui::ButtonStyle style;
    } cases[] = {
        {idle_status(), "", "Check for updates…", ui::ButtonStyle::Secondary},
        {checking_status(), "Checking…", "", ui::ButtonStyle::Secondary},
        {up_to_date_status(), "Up to date", "Check for updates…", ui::ButtonStyle::Secondary},
        {downloading_status("1.2.0", 0.999), "Downloading 1.2.0… 99 %", "", ui::ButtonStyle::Secondary},
        {ready, "1.0.1 is ready", "Restart to update", ui::ButtonStyle::Primary},
        {failed_status("The update server couldn’t be reached."), "Check failed", "Try again",
         ui::ButtonStyle::Secondary},
    };
    // Each case sets the status, draws a frame and checks the installed line, the status text and
    // exactly one button or none.
    for (const auto& c : cases) {
        SCOPED_TRACE(debug_text(c.status));
        set_status(c.status);
        const std::string text = frame_text(frames_, {0, 0}, drawer_);
        EXPECT_TRUE(shows(text, "1.0.0 (202611171833) · x64")) << text;
        // Never checked: said only where the status says nothing else.
        EXPECT_EQ(shows(text, "Not checked yet"), c.status.kind == UpdateStatus::Kind::Idle) << text;
        // An empty expected text means there is no status line to look for.
        if (*c.text != '\0') {
            EXPECT_TRUE(shows(text, c.text)) << text;
        }
        for (const char* button : {"Check for updates…", "Restart to update", "Try again"}) {
            // Every other button of the three must be absent, so the tab never shows two at once.
            EXPECT_EQ(shows(text, button), std::string_view(button) == c.button) << button;
        }
        if (*c.button != '\0') {
            // Whichever button is shown must be enabled when no job is queued.
            EXPECT_TRUE(button_enabled(c.button, c.style));
        }
    }
    set_status(ready);
    std::string text = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(text, "What’s new")) << text;
    EXPECT_TRUE(shows(text, "• Faster start")) << text;
    // With no job queued, the note is the one for restarting later.
    EXPECT_TRUE(shows(text, restart_note(false))) << text;
    set_status(failed_status("The update server couldn’t be reached."));
    text = frame_text(frames_, {0, 0}, drawer_);
    // Unlike update_status_text, the tab shows the failure's own message.
    EXPECT_TRUE(shows(text, "The update server couldn’t be reached.")) << text;
}

TEST_F(UpdatesTabTest, RestartWaitsWhileAVideoIsBeingMade) {
    UpdateStatus ready;
    ready.kind = UpdateStatus::Kind::Ready;
    ready.version = "1.0.1";
    set_status(ready);
    // A job that is only waiting already counts as a video being made.
    app_->queue->jobs.push_back(testing::make_job(1, JobState::Waiting, testing::hd_video(60)));
    std::string text = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(text, restart_note(true))) << text;
    EXPECT_FALSE(button_enabled("Restart to update", ui::ButtonStyle::Primary));
    frames_.click(on_text("Restart to update"), drawer_);
    // A click on the disabled button neither restarts nor shows a toast.
    EXPECT_TRUE(app_->toasts.empty()) << "a disabled button does nothing";

    // With the queue idle the button works: here there is nothing staged,
    // which the updater reports in its toast.
    app_->queue->jobs.clear();
    text = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(text, restart_note(false))) << text;
    EXPECT_TRUE(button_enabled("Restart to update", ui::ButtonStyle::Primary));
    // Nothing is staged in the test, so the working button ends in the updater's failure toast.
    frames_.click(on_text("Restart to update"), drawer_);
    ASSERT_EQ(app_->toasts.size(), 1u);
    EXPECT_EQ(app_->toasts[0].id, "update-failed");
}

TEST_F(UpdatesTabTest, CheckStampsTheTimeAndTheSwitchSavesAtOnce) {
    // Nothing answers here: the check fails on its own thread.
    const ScopedEnv nowhere("TAMSEL_BASE_URL", "http://127.0.0.1:1");
    // The updater's cache goes into the scratch folder.
    const ScopedEnv cache("TAMSEL_CACHE_DIR", (dir_ / "cache").native());
    const std::uint64_t before = unix_now();
    // The time is stamped when the check starts, before the check knows its result.
    frames_.click(on_text("Check for updates…"), drawer_);
    ASSERT_TRUE(app_->prefs.last_update_check.has_value());
    EXPECT_GE(*app_->prefs.last_update_check, before);
    // The stamp lies between the time before the click and the time after it.
    EXPECT_LE(*app_->prefs.last_update_check, unix_now());
    EXPECT_EQ(saved_prefs().last_update_check, app_->prefs.last_update_check);
    const std::string text = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(text, "Last checked just now")) << text;
    // Wait until the updater's thread is no longer busy before reading the result.
    EXPECT_TRUE(testing::wait_until([&] {
        const std::lock_guard lock(app_->updater.shared->mutex);
        return !app_->updater.shared->busy;
    }));
    // Nothing listens on the port, so the check ends as Failed.
    EXPECT_EQ(update_status(app_->updater).kind, UpdateStatus::Kind::Failed);

    // Until the user answers, automatic checks are off and the switch shows
    // it; turning it on is the answer.
    EXPECT_FALSE(automatic_update_checks(app_->prefs));
    frames_.click(switch_of("Check for updates automatically", SettingsTab::Updates), drawer_);
    EXPECT_TRUE(app_->prefs.check_updates);
    EXPECT_TRUE(saved_prefs().check_updates);
    // Answering is recorded together with the choice.
    EXPECT_TRUE(saved_prefs().update_question_answered);
    frames_.click(switch_of("Check for updates automatically", SettingsTab::Updates), drawer_);
    EXPECT_FALSE(app_->prefs.check_updates);
    EXPECT_FALSE(saved_prefs().check_updates);
    // Switching off again is also an answer, so the flag stays true.
    EXPECT_TRUE(saved_prefs().update_question_answered);
}

// Settings from before the question say checks are on, but no answer was
// given: the switch shows them off, as they are, and one click turns them on.
TEST_F(UpdatesTabTest, TheSwitchShowsChecksOffUntilAnswered) {
    // The old settings say checks are on, with no answer recorded.
    app_->prefs.check_updates = true;
    // switch_of draws a frame and must find the row, so the switch's position is known before any
    // check.
    const ImVec2 at = switch_of("Check for updates automatically", SettingsTab::Updates);
    const ui::Palette& palette = ui::current_palette();
    frame_text(frames_, {0, 0}, drawer_);
    // The switch's track is filled with the accent only while it is on.
    const auto on = [&] {
        frame_text(frames_, {0, 0}, drawer_);
        // The track is 44 by 24 around the switch's middle; only an accent vertex inside it counts
        // as on.
        const ImRect track({at.x - 22, at.y - 12}, {at.x + 22, at.y + 12});
        for (const ImDrawVert& v : area(tab_)->DrawList->VtxBuffer) {
            if (track.Contains(v.pos) && v.col == palette.accent_strong.to_imgui()) return true;
        }
        return false;
    };
    EXPECT_FALSE(on());
    app_->prefs.update_question_answered = true;
    // With an answer recorded, the same settings show the switch on.
    EXPECT_TRUE(on());
    app_->prefs.update_question_answered = false;
    // The click is read as turning checks on, not off, because the switch was shown off.
    frames_.click(at, drawer_);
    EXPECT_TRUE(app_->prefs.check_updates);
    EXPECT_TRUE(app_->prefs.update_question_answered);
    EXPECT_TRUE(on());
}

// A program installed as a package: the Installed row, one sentence, and
// nothing that would check, restart or switch checks on, whatever the
// settings or the status say.
TEST_F(UpdatesTabTest, AProgramInstalledAsAPackageSaysTheSystemUpdatesIt) {
    // self_update false stands for a copy installed by a package.
    app_->updater.self_update = false;
    app_->prefs.check_updates = true;
    app_->prefs.update_question_answered = true;
    const std::string text = frame_text(frames_, {0, 0}, drawer_);
    EXPECT_TRUE(shows(text, "Installed")) << text;
    EXPECT_TRUE(shows(text, "1.0.0 (202611171833) · x64")) << text;
    EXPECT_TRUE(shows(text, "Tamsel was installed as a package, so its updates come with the system’s updates."))
        << text;
    for (const char* gone : {"Status", "Not checked yet", "Check for updates…", "Check for updates automatically",
                             "Shortly after Tamsel opens", "Updates come from", "Restart to update"}) {
        EXPECT_FALSE(shows(text, gone)) << gone;
    }
    // No accent fill shows that no switch is drawn on, even though the settings have checks on and
    // answered.
    EXPECT_FALSE(testing::painted(area(tab_)->DrawList, palette_.accent_strong)) << "no switch that is on";
}

class LimitsLinkTest : public SettingsSheetTest {
protected:
    void SetUp() override {
        SettingsSheetTest::SetUp();
        // Every test in this fixture starts on the Limits tab.
        tab_ = SettingsTab::Limits;
        fs::create_directories(dir_ / "bin");
        // The stub writes its arguments to a temporary file and then renames it, so opened.txt
        // only appears once it is complete and the wait never reads half a file.
        testing::write_file(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$STUB_DIR/opened.tmp\"\n"
                                                      "mv \"$STUB_DIR/opened.tmp\" \"$STUB_DIR/opened.txt\"\n");
        ::chmod((dir_ / "bin" / "xdg-open").c_str(), 0755);
    }

    ScopedEnv stub_{"STUB_DIR", dir_.path().native()};
    // As in SaveCopiesTest, the stub folder goes first on PATH, and PATH must be set.
    ScopedEnv path_{"PATH", (dir_ / "bin").native() + ":" + std::getenv("PATH")};
};

TEST_F(LimitsLinkTest, ALinkShowsItsAddressAndOpensIt) {
    const ImVec2 link = on_text("faq.whatsapp.com");
    // The mouse rests on the link for a frame first, so the next frame shows the full address.
    frames_.frame(link, false, drawer_);
    const std::string hovered = frame_text(frames_, link, drawer_);
    EXPECT_TRUE(shows(hovered, "https://faq.whatsapp.com/")) << hovered;

    frames_.click(link, drawer_);
    // Opening goes through the stub process, so the file is waited for instead of read at once.
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(dir_ / "opened.txt"); }));
    EXPECT_EQ(testing::read_file(dir_ / "opened.txt"), "https://faq.whatsapp.com/\n");
    // Following a link leaves the sheet on its tab.
    EXPECT_EQ(tab_, SettingsTab::Limits);
}

TEST_F(SettingsSheetTest, LimitsLinksShowTheirHostAndWrapInANarrowSheet) {
    tab_ = SettingsTab::Limits;
    const std::string text = frame_text(frames_, {0, 0}, drawer_);
    for (const LimitRow& row : limit_rows()) {
        EXPECT_TRUE(shows(text, row.title)) << row.title;
        // Links are painted by host only; the full address appears when hovering.
        for (const std::string& link : row.links) EXPECT_TRUE(shows(text, ui::url_host(link))) << link;
    }
    EXPECT_TRUE(shows(text, limits_footnote())) << text;
    // Email's first two links share a line in a wide sheet; in the narrowest
    // each takes a line of its own.
    const std::vector<std::string> email = limit_rows()[3].links;
    const auto line_of = [&](const std::string& link) {
        return text_position(ui::url_host(link)).value_or(ImVec2{0, 0}).y;
    };
    // In the default 640 width, Email's first two links sit on the same line.
    EXPECT_FLOAT_EQ(line_of(email[0]), line_of(email[1]));
    // At 320, the narrowest width, each link wraps onto a line of its own below the one before.
    width_ = 320;
    frame_text(frames_, {0, 0}, drawer_);
    EXPECT_GT(line_of(email[1]), line_of(email[0]));
    EXPECT_GT(line_of(email[2]), line_of(email[1]));
}

}  // namespace
}  // namespace tamsel
