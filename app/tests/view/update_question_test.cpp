// The card that asks about automatic update checks, drawn without a window:
// its sentence and buttons, where the buttons go in a narrow window, and
// the answer each button gives.

#include <gtest/gtest.h>

#include "job_test_support.h"
#include "ui/widgets.h"
#include "view/layout.h"
#include "view/main_view.h"
#include "view_test_support.h"

namespace tamsel {
namespace {

using testing::frame_text;
using testing::shows;
using testing::text_position;

class UpdateQuestionCard : public testing::ViewTest {
protected:
    void SetUp() override { app_->updater.shared = std::make_shared<UpdateShared>(); }

    void draw() {
        const view::ContentRight narrow(20 + width_);
        update_question(*app_);
    }

    // A point inside the button labelled `label`, in the last frame.
    ImVec2 on(std::string_view label) {
        frame_text(frames_, {0, 0}, drawer_);
        const std::optional<ImVec2> at = text_position(label);
        EXPECT_TRUE(at) << label;
        return at ? ImVec2{at->x + 4, at->y + 6} : ImVec2{0, 0};
    }

    float width_ = 848;
    const std::function<void()> drawer_ = [this] { draw(); };
};

// Wide, the buttons stand at the right of the sentence, "Not now" first;
// in the narrowest window at twice the scale (320 points) they go under it.
TEST_F(UpdateQuestionCard, ShowsTheQuestionWithItsButtonsBesideOrBelow) {
    for (const float width : {848.0f, 320.0f}) {
        SCOPED_TRACE(width);
        width_ = width;
        const std::string text = frame_text(frames_, {0, 0}, drawer_);
        EXPECT_TRUE(shows(text, update_question_text)) << text;
        const std::optional<ImVec2> question = text_position("Should");
        const std::optional<ImVec2> no = text_position("Not now");
        const std::optional<ImVec2> yes = text_position("Check automatically");
        ASSERT_TRUE(question && no && yes);
        EXPECT_LT(no->x, yes->x);
        EXPECT_EQ(no->y, yes->y);
        EXPECT_LE(yes->x + 100, 20 + width);
        if (width > 500) {
            EXPECT_GT(no->x, question->x + 300) << "beside the sentence";
            EXPECT_LT(std::abs(no->y - question->y), 16) << "on its line";
        } else {
            EXPECT_GT(no->y, question->y + 30) << "below the sentence";
        }
    }
}

TEST_F(UpdateQuestionCard, EachButtonGivesItsAnswer) {
    const struct {
        const char* button;
        bool check_updates;
    } cases[] = {{"Not now", false}, {"Check automatically", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        app_->prefs = default_prefs();
        app_->prefs.check_updates = !c.check_updates;
        frames_.click(on(c.button), drawer_);
        EXPECT_TRUE(app_->prefs.update_question_answered);
        EXPECT_EQ(app_->prefs.check_updates, c.check_updates);
        EXPECT_EQ(saved_prefs().check_updates, c.check_updates);
        EXPECT_TRUE(saved_prefs().update_question_answered);
    }
}

}  // namespace
}  // namespace tamsel
