// The desktop entry a package installs: the app-menu switch's entry for the
// program found on PATH, read by the desktop's own tools.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command.h"
#include "shell/desktop/desktop.h"
#include "test_support.h"

namespace tamsel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return lines;
}

TEST(PackagedDesktopEntry, DesktopFileValidateFindsNothingToSay) {
    TempDir scratch;
    const std::filesystem::path entry = scratch / "Orvane.Tamsel.desktop";
    testing::write_file(entry, packaged_desktop_entry_text("tamsel"));
    const testing::CommandResult validated = testing::run_command({"desktop-file-validate", entry.native()});
    EXPECT_EQ(validated.exit_code, 0);
    EXPECT_EQ(validated.output, "");
}

// Every line of the switch's entry but the two that name where the program
// is, in the same order, so that the two entries can't drift apart.
TEST(PackagedDesktopEntry, KeepsTheSwitchEntrysLinesButWhereTheProgramIs) {
    const std::vector<std::string> packaged = lines_of(packaged_desktop_entry_text("tamsel"));
    std::vector<std::string> own;
    for (const std::string& line : lines_of(desktop_entry_text("/opt/tamsel/tamsel"))) {
        if (!line.starts_with("Exec=") && !line.starts_with("Path=")) own.push_back(line);
    }
    ASSERT_GT(own.size(), 5u);
    std::size_t found = 0;
    for (const std::string& line : packaged) {
        if (found < own.size() && line == own[found]) ++found;
    }
    EXPECT_EQ(found, own.size()) << "missing or out of order: " << (found < own.size() ? own[found] : "");
    for (const std::string& line : packaged) EXPECT_FALSE(line.starts_with("Path=")) << line;
}

// GLib, as the app menu and the file manager read it: listed only while the
// program is on PATH (TryExec names it), started with the files, with its
// action.
TEST(PackagedDesktopEntry, GLibStartsTheProgramOnPathAndListsTheAction) {
    TempDir scratch;
    const std::filesystem::path entry = scratch / "Orvane.Tamsel.desktop";
    testing::write_file(entry, packaged_desktop_entry_text("tamsel"));
    std::filesystem::create_directories(scratch / "bin");
    {
        const ScopedEnv path("PATH", (scratch / "bin").native());
        GDesktopAppInfo* missing = g_desktop_app_info_new_from_filename(entry.c_str());
        EXPECT_EQ(missing, nullptr);
        if (missing != nullptr) g_object_unref(missing);
    }
    testing::write_file(scratch / "bin" / "tamsel", "#!/bin/sh\n");
    std::filesystem::permissions(scratch / "bin" / "tamsel", std::filesystem::perms::owner_all);
    const ScopedEnv path("PATH", (scratch / "bin").native());
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(g_app_info_get_commandline(G_APP_INFO(info)), "tamsel %F");
    EXPECT_TRUE(g_app_info_supports_files(G_APP_INFO(info)));
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Tamsel");
    EXPECT_STREQ(g_app_info_get_description(G_APP_INFO(info)), "Make any video small enough to send");
    const gchar* const* actions = g_desktop_app_info_list_actions(info);
    ASSERT_NE(actions, nullptr);
    ASSERT_EQ(g_strv_length(const_cast<gchar**>(actions)), 1u);
    EXPECT_STREQ(actions[0], "open-window");
    gchar* action_name = g_desktop_app_info_get_action_name(info, "open-window");
    EXPECT_STREQ(action_name, "Open Window");
    g_free(action_name);
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
    EXPECT_STREQ(try_exec, "tamsel");
    g_free(try_exec);
    gchar* action_exec = g_key_file_get_string(file, "Desktop Action open-window", "Exec", nullptr);
    EXPECT_STREQ(action_exec, "tamsel");
    g_free(action_exec);
    g_key_file_free(file);
    g_object_unref(info);
}

}  // namespace
}  // namespace tamsel
