// The App's rules that need no window: the dark decision, the output folder
// it stores, and the names its sheets are reported by.

#include "state/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "jobs/settings.h"
#include "test_support.h"

namespace tamsel {
namespace {

// Each row sets all three inputs before the check. A Dark or Light override decides alone,
// whatever the setting and the system say. Without an override, a Dark or Light setting beats the
// system. Only the System setting follows system_dark: true gives dark, false gives light.
TEST(AppStart, DarkDecision) {
    auto app = bare_app();
    struct Case {
        AppearanceOverride override_;
        Appearance setting;
        bool system;
        bool dark;
    };
    const Case cases[] = {
        {AppearanceOverride::Dark, Appearance::Light, false, true},
        {AppearanceOverride::Light, Appearance::Dark, true, false},
        {AppearanceOverride::None, Appearance::Dark, false, true},
        {AppearanceOverride::None, Appearance::Light, true, false},
        {AppearanceOverride::None, Appearance::System, true, true},
        {AppearanceOverride::None, Appearance::System, false, false},
    };
    // Reusing one app across rows is fine, because every row overwrites the override, the setting
    // and system_dark before dark_decision is asked.
    for (const Case& row : cases) {
        app->appearance_override = row.override_;
        app->prefs.appearance = row.setting;
        app->system_dark = row.system;
        EXPECT_EQ(dark_decision(*app), row.dark);
    }
}

TEST(AppStart, OutputFolderMustBeStorable) {
    testing::TempDir home;
    // Pointing XDG_CONFIG_HOME at a throwaway folder keeps what set_output_folder saves, and what
    // load_prefs reads back, out of the user's real settings.
    testing::ScopedEnv config("XDG_CONFIG_HOME", home.path().native());
    auto app = bare_app();
    // A path that can't be stored is refused, and the refusal leaves the queue's folder unset
    // rather than half applied.
    EXPECT_FALSE(set_output_folder(*app, std::filesystem::path("/tmp/bad\xff")));
    EXPECT_EQ(app->queue->output_folder, std::nullopt);
    // This is an ASSERT because the checks below read what a successful call saved.
    ASSERT_TRUE(set_output_folder(*app, std::filesystem::path("/tmp/Clips")));
    // The folder is read back from disk, so success means both saved and handed to the queue, as
    // the next line checks.
    EXPECT_EQ(load_prefs().output_folder, std::filesystem::path("/tmp/Clips"));
    EXPECT_EQ(app->queue->output_folder, std::filesystem::path("/tmp/Clips"));
}

// The window asks about automatic update checks until the user answers,
// only on a program that updates itself, and never under a script.
TEST(UpdateQuestion, IsAskedUntilAnsweredOnAProgramThatUpdatesItself) {
    const struct {
        const char* why;
        bool answered;
        bool updater;
        bool self_update;
        bool automation;
        bool asks;
    } cases[] = {
        {"not answered", false, true, true, false, true},
        {"answered", true, true, true, false, false},
        {"installed as a package", false, true, false, false, false},
        {"a script drives the window", false, true, true, true, false},
        {"no updater", false, false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The variable is set, with empty text, only for the script row, and is unset otherwise.
        // The guard lasts one row, so rows don't leak into each other.
        const testing::ScopedEnv automation("TAMSEL_AUTOMATION",
                                            c.automation ? std::optional<std::string>("") : std::nullopt);
        auto app = bare_app();
        app->prefs.update_question_answered = c.answered;
        // Leaving the shared updater state null stands for having no updater. The last row expects
        // no question even though every other input would ask.
        if (c.updater) app->updater.shared = std::make_shared<UpdateShared>();
        app->updater.self_update = c.self_update;
        EXPECT_EQ(asks_about_update_checks(*app), c.asks);
    }
}

// Either answer is kept in settings.json; yes counts the start-up delay
// from the answer, so that the first check comes as it would after a start.
TEST(UpdateQuestion, TheAnswerIsSavedAndYesStartsTheDelayFromNow) {
    testing::TempDir home;
    // Both answers are saved into this throwaway config folder rather than the real one.
    testing::ScopedEnv config("XDG_CONFIG_HOME", home.path().native());
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes);
        auto app = bare_app();
        app->updater.shared = std::make_shared<UpdateShared>();
        app->updater.delay = std::chrono::seconds(15);
        // Both times start an hour back so any move is seen. With yes, first_check_at must land at
        // least the 15 s delay after the call began, and next_tick_at must equal it. With no,
        // first_check_at keeps the old value.
        const auto long_ago = std::chrono::steady_clock::now() - std::chrono::hours(1);
        app->updater.first_check_at = long_ago;
        app->updater.next_tick_at = long_ago;
        const auto before = std::chrono::steady_clock::now();
        set_automatic_update_checks(*app, yes);
        EXPECT_EQ(app->prefs.check_updates, yes);
        EXPECT_TRUE(app->prefs.update_question_answered);
        // Once answered, the question is not asked again.
        EXPECT_FALSE(asks_about_update_checks(*app));
        // The prefs are read back from disk, not only from app->prefs, to show that the answer was
        // written.
        const Prefs saved = load_prefs();
        EXPECT_EQ(saved.check_updates, yes);
        EXPECT_TRUE(saved.update_question_answered);
        if (yes) {
            EXPECT_GE(app->updater.first_check_at, before + std::chrono::seconds(15));
            EXPECT_EQ(app->updater.next_tick_at, app->updater.first_check_at);
        } else {
            EXPECT_EQ(app->updater.first_check_at, long_ago);
        }
    }
}

// Each text is the sheet's name with its value in parentheses when it has one, so trim(3) gives
// "Trim(3)" and none gives plain "None".
TEST(SheetText, NamesTheSheetAndItsValue) {
    EXPECT_EQ(Sheet::none().text(), "None");
    EXPECT_EQ(Sheet::trim(3).text(), "Trim(3)");
    EXPECT_EQ(Sheet::settings(SettingsTab::Limits).text(), "Settings(Limits)");
    EXPECT_EQ(Sheet::help(HelpTopic::HowItWorks).text(), "Help(HowItWorks)");
    EXPECT_EQ(job_state_name(JobState::Cancelled), "Cancelled");
}

}  // namespace
}  // namespace tamsel
