/*
 * Drives top_bar and restart_button inside ViewTest frames and checks them through hover text,
 * clicks, painted colours and the sheet or queue they change. TopBarTest::draw records the
 * content's right edge and the row's top before drawing and the furthest y reached after, and
 * from_right turns a distance from that edge into a point on the row. The Add videos test puts a
 * script named zenity first on PATH that records its arguments and prints one path, then pumps the
 * queue until that job's probe has reported. RestartButtonTest draws the button alone with a fixed
 * version and checks that it reacts and explains itself according to whether a video is being
 * made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ui/widgets.h"
#include "view/main_view.h"
#include "view_test_support.h"
#include "waits.h"

namespace tamsel {
namespace {

using testing::frame_text;
using testing::ScopedEnv;
using testing::shows;
using testing::ViewTest;

class TopBarTest : public ViewTest {
protected:
    void draw() {
        right_ = content_right();
        top_ = ImGui::GetCursorScreenPos().y;
        top_bar(*app_);
        // The furthest y the row's content reached, so bottom_ − top_ is the row's height.
        bottom_ = ImGui::GetCurrentWindow()->DC.CursorMaxPos.y;
    }
    // 22 is half the 44-point row, so the point lies on the row's vertical middle.
    ImVec2 from_right(float x) const { return {right_ - x, top_ + 22}; }
    float add_videos_width() const {
        return ui::text_width(ui::icon(ui::IconKind::Plus), "Add videos", ui::ButtonStyle::Secondary);
    }

    float right_ = 0;
    float top_ = 0;
    float bottom_ = 0;
};

TEST_F(TopBarTest, TheRowHoldsHelpSettingsAndAddVideosFromTheRight) {
    struct Case {
        float from_right;
        const char* hover;
    };
    // Distances from the right edge to each button's centre: Help at 22 and Settings at 66 fill
    // two 44-point slots; Add videos starts after an 8-point gap, at 96, and is hit at its middle.
    const Case cases[] = {
        {22, "Help (F1)"},
        {66, "Settings (Ctrl+,)"},
        {88 + 8 + add_videos_width() / 2, "Add videos (Ctrl+O)"},
    };
    frames_.frame({0, 0}, false, [&] { draw(); });
    for (const Case& c : cases) {
        const std::string text = frame_text(frames_, from_right(c.from_right), [&] { draw(); });
        EXPECT_TRUE(shows(text, c.hover)) << c.hover << " in " << text;
        EXPECT_TRUE(shows(text, "Tamsel")) << text;
    }
    // The 8-point gap between Settings and Add videos reacts to nothing.
    const std::string gap = frame_text(frames_, from_right(88 + 4), [&] { draw(); });
    EXPECT_FALSE(shows(gap, "(Ctrl+")) << gap;
    EXPECT_EQ(bottom_ - top_, 44) << "one row 44 points high";
    // Without a ready update there is no Primary button.
    EXPECT_FALSE(testing::painted(testing::test_area_list(), palette_.accent_strong));
}

TEST_F(TopBarTest, HelpAndSettingsOpenTheirSheets) {
    frames_.frame({0, 0}, false, [&] { draw(); });
    frames_.click(from_right(22), [&] { draw(); });
    EXPECT_EQ(app_->sheet, Sheet::help(HelpTopic::HowItWorks));

    // Set to Present so the click below shows that opening Settings resets it.
    app_->ui.app_menu_entry = AppMenuEntryState::Present;
    app_->sheet = Sheet::none();
    frames_.click(from_right(66), [&] { draw(); });
    EXPECT_EQ(app_->sheet, Sheet::settings(SettingsTab::General));
    EXPECT_EQ(app_->ui.app_menu_entry, AppMenuEntryState::Unknown) << "read anew when the sheet opens";
}

TEST_F(TopBarTest, AddVideosAsksForVideosAndAddsTheChosenOnes) {
    // A zenity of our own that names one video.
    const std::filesystem::path bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path video = dir_ / "clip.mp4";
    testing::write_file(video, "not really a video");
    // The script writes each argument on its own line to args.txt, then prints the video's path as
    // the chosen file.
    testing::write_file(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir_ / "args.txt").native() +
                                            "\"\necho '" + video.native() + "'\n");
    ::chmod((bin / "zenity").c_str(), 0755);
    // bin goes before the rest of PATH, so this zenity is found first.
    ScopedEnv path("PATH", bin.native() + ":" + std::getenv("PATH"));

    frames_.frame({0, 0}, false, [&] { draw(); });
    frames_.click(from_right(88 + 8 + add_videos_width() / 2), [&] { draw(); });
    EXPECT_NE(testing::read_file(dir_ / "args.txt").find("Choose videos to make smaller"), std::string::npos);
    // Chosen videos wait for the next frames to be listed, as drops do.
    EXPECT_FALSE(add_waiting_paths(*app_->queue, std::chrono::seconds(5)));
    ASSERT_EQ(app_->queue->jobs.size(), 1u);
    EXPECT_EQ(app_->queue->jobs[0].input, video);
    // Let its probe thread report before the folder goes.
    EXPECT_TRUE(testing::wait_until([&] {
        // Each pass handles the worker's messages and feeds them to the queue, until the job
        // leaves Reading.
        pump_queue(*app_->queue, handle_worker_messages(*app_->queue));
        return app_->queue->jobs[0].state() != JobState::Reading;
    }));
}

// The restart button alone, at the test area's cursor (20, 100).
class RestartButtonTest : public ViewTest {
protected:
    ui::Response draw(bool busy) {
        ui::Response response;
        frames_.frame(on_it_, false, [&] { response = restart_button("1.0.1", busy); });
        return response;
    }

    // 20 right and 16 down from the cursor at (20, 100), inside the button.
    ImVec2 on_it_{40, 116};
};

TEST_F(RestartButtonTest, IsEnabledOnlyWhileNoVideoIsBeingMade) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy);
        bool clicked = false;
        // The |= keeps a click reported in any frame of the click sequence.
        frames_.click(on_it_, [&] { clicked |= restart_button("1.0.1", busy).clicked; });
        EXPECT_EQ(clicked, !busy);
        const ImDrawList* list = testing::test_area_list();
        EXPECT_EQ(testing::painted(list, palette_.accent_disabled), busy) << "the disabled look";
    }
}

TEST_F(RestartButtonTest, ExplainsItselfEnabledOrNot) {
    const std::string ready = frame_text(frames_, on_it_, [&] { restart_button("1.0.1", false); });
    EXPECT_TRUE(shows(ready, "Tamsel 1.0.1 is ready")) << ready;
    const std::string busy = frame_text(frames_, on_it_, [&] { restart_button("1.0.1", true); });
    EXPECT_TRUE(shows(busy, "A video is being made smaller. Tamsel can restart when it’s done.")) << busy;
    EXPECT_TRUE(shows(busy, "Restart to update")) << busy;
}

}  // namespace
}  // namespace tamsel
