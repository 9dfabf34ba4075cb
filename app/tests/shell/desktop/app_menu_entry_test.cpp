#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/desktop/desktop.h"
#include "test_support.h"

namespace tamsel {
namespace {

using testing::failure_text;
using testing::ScopedEnv;
using testing::TempDir;

// The entry with its two program-dependent lines as given.
std::string expected_entry(const std::string& exec, const std::string& path) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tamsel\n"
           "Comment=Make any video small enough to send\n"
           "Exec=" +
           exec +
           "\n"
           "Path=" +
           path +
           "\n"
           "Icon=Orvane.Tamsel\n"
           "MimeType=video/mp4;video/x-m4v;video/quicktime;video/x-matroska;video/webm;video/x-msvideo;"
           "video/x-ms-wmv;application/vnd.ms-asf;video/x-ms-asf;video/mp2t;video/3gpp;video/3gpp2;video/mpeg;"
           "video/x-flv;video/H264;video/H265;application/mxf;video/dv;video/ogg;"
           "video/x-theora+ogg;video/x-ogm+ogg;image/gif;application/vnd.rn-realmedia;\n"
           "StartupWMClass=Tamsel\n"
           "Terminal=false\n"
           "Categories=AudioVideo;Video;\n";
}

struct EntryCase {
    const char* program;
    const char* exec;  // as written in the file
    const char* path;
};

const EntryCase kEntryCases[] = {
    {"/opt/tamsel/tamsel", R"("/opt/tamsel/tamsel" %F)", "/opt/tamsel"},
    {"/home/ann/My Apps/tamsel", R"("/home/ann/My Apps/tamsel" %F)", "/home/ann/My Apps"},
    {"/tmp/say \"hi\"/tamsel", R"("/tmp/say \\"hi\\"/tamsel" %F)", "/tmp/say \"hi\""},
    {"/tmp/100%/tamsel", R"("/tmp/100%%/tamsel" %F)", "/tmp/100%"},
    {"/tmp/$HOME/tam`x`sel", R"("/tmp/\\$HOME/tam\\`x\\`sel" %F)", "/tmp/$HOME"},
    {"/tmp/back\\slash/tamsel", R"("/tmp/back\\\\slash/tamsel" %F)", R"(/tmp/back\\slash)"},
    {"/tmp/two\nlines/tamsel", R"("/tmp/two\nlines/tamsel" %F)", R"(/tmp/two\nlines)"},
};

TEST(DesktopEntry, PinsTheWholeTextForAwkwardProgramPaths) {
    for (const EntryCase& entry : kEntryCases) {
        SCOPED_TRACE(entry.program);
        EXPECT_EQ(desktop_entry_text(entry.program), expected_entry(entry.exec, entry.path));
    }
}

// GLib reads the Exec line back to the program's own path: the string escapes
// by the key file, the quoting by the same rules as a shell's double quotes.
TEST(DesktopEntry, ExecReadsBackToTheProgramPath) {
    TempDir scratch;
    for (const EntryCase& entry : kEntryCases) {
        SCOPED_TRACE(entry.program);
        ASSERT_EQ(failure_text(write_app_menu_entry(entry.program, scratch / "entry.desktop")), std::nullopt);
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(file, (scratch / "entry.desktop").c_str(), G_KEY_FILE_NONE, nullptr));
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar* path = g_key_file_get_string(file, "Desktop Entry", "Path", nullptr);
        ASSERT_NE(exec, nullptr);
        std::string command = exec;
        for (size_t at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1)) {
            command.erase(at, 1);
        }
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr));
        ASSERT_EQ(g_strv_length(argv), 2u);
        EXPECT_EQ(std::string(argv[0]), entry.program);
        EXPECT_EQ(std::string(argv[1]), "%F");
        EXPECT_EQ(std::string(path), std::filesystem::path(entry.program).parent_path().native());
        g_strfreev(argv);
        g_free(exec);
        g_free(path);
        g_key_file_free(file);
    }
}

TEST(AppMenuShortcut, PathFollowsXdgDataHome) {
    struct Case {
        std::optional<std::string> data_home;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/data", "/home/ann", "/data/applications/Orvane.Tamsel.desktop"},
        {std::nullopt, "/home/ann", "/home/ann/.local/share/applications/Orvane.Tamsel.desktop"},
        {"", "/home/ann", "/home/ann/.local/share/applications/Orvane.Tamsel.desktop"},
        {"relative/data", "/home/ann", "/home/ann/.local/share/applications/Orvane.Tamsel.desktop"},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "relative", std::nullopt},
    };
    for (const Case& row : cases) {
        ScopedEnv data("XDG_DATA_HOME", row.data_home);
        ScopedEnv home("HOME", row.home);
        const std::optional<std::filesystem::path> path = app_menu_entry_path();
        ASSERT_EQ(path.has_value(), row.expected.has_value());
        if (path) {
            EXPECT_EQ(path->native(), *row.expected);
        }
    }
}

TEST(AppMenuShortcut, WritesTheEntryWithItsFoldersAndLeavesNothingElse) {
    TempDir scratch;
    ScopedEnv data("XDG_DATA_HOME", scratch.path().native());
    EXPECT_FALSE(app_menu_entry_exists());
    const std::filesystem::path shortcut = *app_menu_entry_path();
    ASSERT_EQ(failure_text(write_app_menu_entry("/opt/tamsel/tamsel", shortcut)), std::nullopt);
    EXPECT_TRUE(app_menu_entry_exists());
    EXPECT_EQ(testing::read_file(shortcut), expected_entry(R"("/opt/tamsel/tamsel" %F)", "/opt/tamsel"));
    // Writing again replaces the entry whole.
    ASSERT_EQ(failure_text(write_app_menu_entry("/usr/bin/tamsel", shortcut)), std::nullopt);
    EXPECT_EQ(testing::read_file(shortcut), expected_entry(R"("/usr/bin/tamsel" %F)", "/usr/bin"));
    EXPECT_EQ(testing::folder_names(shortcut.parent_path()), std::vector<std::string>{"Orvane.Tamsel.desktop"});
    EXPECT_EQ(std::filesystem::status(shortcut).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST(AppMenuShortcut, AFailedWriteGivesTheSystemTextAndLeavesNoFile) {
    TempDir scratch;
    testing::write_file(scratch / "file", "x");
    std::filesystem::create_directories(scratch / "taken" / "Orvane.Tamsel.desktop" / "inside");
    struct Case {
        std::filesystem::path program;
        std::filesystem::path shortcut;
        const char* error;
    };
    const Case cases[] = {
        {"/opt/tamsel/tamsel", scratch / "file" / "applications" / "Orvane.Tamsel.desktop", "Not a directory"},
        {"/opt/tamsel/tamsel", scratch / "taken" / "Orvane.Tamsel.desktop", "Is a directory"},
        {"/opt/bad\xff/tamsel", scratch / "apps" / "Orvane.Tamsel.desktop",
         "Invalid or incomplete multibyte or wide character"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.shortcut);
        EXPECT_EQ(failure_text(write_app_menu_entry(row.program, row.shortcut)), std::optional<std::string>(row.error));
    }
    EXPECT_EQ(testing::folder_names(scratch.path()), (std::vector<std::string>{"file", "taken"}));
    EXPECT_EQ(testing::folder_names(scratch / "taken"), std::vector<std::string>{"Orvane.Tamsel.desktop"});
    EXPECT_EQ(testing::read_file(scratch / "file"), "x");
}

TEST(ChangeAppMenuEntry, WithoutADataFolderThereIsNoAppMenu) {
    const ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    const ScopedEnv home("HOME", std::nullopt);
    const AppMenuEntryParts parts{[] { return Result<std::filesystem::path>(fail("no program")); },
                                  [](const std::filesystem::path&) { return Result<void>(fail("no icon")); }};
    EXPECT_EQ(failure_text(change_app_menu_entry(true, parts)), "no app menu folder");
    EXPECT_EQ(failure_text(change_app_menu_entry(false, parts)), "no app menu folder");
}

}  // namespace
}  // namespace tamsel
