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
    for (const Case& row : cases) {
        app->appearance_override = row.override_;
        app->prefs.appearance = row.setting;
        app->system_dark = row.system;
        EXPECT_EQ(dark_decision(*app), row.dark);
    }
}

TEST(AppStart, OutputFolderMustBeStorable) {
    testing::TempDir home;
    testing::ScopedEnv config("XDG_CONFIG_HOME", home.path().native());
    auto app = bare_app();
    EXPECT_FALSE(set_output_folder(*app, std::filesystem::path("/tmp/bad\xff")));
    EXPECT_EQ(app->queue->output_folder, std::nullopt);
    ASSERT_TRUE(set_output_folder(*app, std::filesystem::path("/tmp/Clips")));
    EXPECT_EQ(load_prefs().output_folder, std::filesystem::path("/tmp/Clips"));
    EXPECT_EQ(app->queue->output_folder, std::filesystem::path("/tmp/Clips"));
}

TEST(SheetText, NamesTheSheetAndItsValue) {
    EXPECT_EQ(Sheet::none().text(), "None");
    EXPECT_EQ(Sheet::trim(3).text(), "Trim(3)");
    EXPECT_EQ(Sheet::settings(SettingsTab::Limits).text(), "Settings(Limits)");
    EXPECT_EQ(Sheet::help(HelpTopic::HowItWorks).text(), "Help(HowItWorks)");
    EXPECT_EQ(job_state_name(JobState::Cancelled), "Cancelled");
}

}  // namespace
}  // namespace tamsel
