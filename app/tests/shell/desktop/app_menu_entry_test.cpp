/*
 * Tests the app menu entry end to end: the text desktop_entry_text builds for a program path,
 * where app_menu_entry_path puts it under XDG_DATA_HOME or HOME, how write_app_menu_entry writes
 * or fails, and how change_app_menu_entry switches the entry, its icons and the folder's
 * mimeinfo.cache on and off. Text is pinned byte for byte, and also read back through GLib's key
 * file and shell parsers and checked by desktop-file-validate. The switch tests run in a scratch
 * desktop; they check what GLib registers for each type and compare the cache with what
 * update-desktop-database writes. The last tests cover XDG_DATA_DIRS and the package's entry in a
 * system folder.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "desktop_lookup.h"
#include "shell/desktop/desktop.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::failure_text;
using testing::gio_registered;
using testing::ScopedEnv;
using testing::ScratchDesktop;
using testing::TempDir;

// The entry's file name, which is also its id in the MIME cache and in GLib's lists; the switch
// tests find the entry under user_applications() by this name.
constexpr const char* kId = "Orvane.Tamsel.desktop";

// The entry with its two program-dependent lines as given.
std::string expected_entry(const std::string& exec, const std::string& path) {
    // Only Exec and Path depend on the program; every other line is fixed, and the MimeType list
    // holds the 23 types the switch test counts, so a change to any line must be made here as
    // well.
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

// One awkward program path: the raw path, then the Exec and Path values as their bytes stand in
// the file, key-file escapes included.
struct EntryCase {
    const char* program;
    // Exec escapes in two layers: first shell double quoting, with % doubled as a field code
    // needs, then key-file escaping of each backslash.
    const char* exec;  // as written in the file
    // Path has only the key-file layer, with no quoting.
    const char* path;
};

// Example, the backslash row: the path /tmp/back\slash/tamsel gets back\\slash from shell quoting,
// then back\\\\slash from key-file escaping in Exec, while Path, with the key-file step alone,
// holds back\\slash; a newline becomes the key-file escape \n in both.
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
        // SCOPED_TRACE names the failing row, since every row runs in one test.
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
        // % is no key-file escape, so %% reaches here unchanged; a launcher makes it one %, and
        // shell parsing would keep both, so one is erased first. Searching on from at + 1 steps
        // past the sign kept, so %%%% becomes %%, not %.
        for (size_t at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1)) {
            command.erase(at, 1);
        }
        gchar** argv = nullptr;
        // g_shell_parse_argv undoes the double quoting and backslash escapes; the program must
        // come back as exactly one argument, followed by the %F field code.
        ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr));
        ASSERT_EQ(g_strv_length(argv), 2u);
        EXPECT_EQ(std::string(argv[0]), entry.program);
        EXPECT_EQ(std::string(argv[1]), "%F");
        // Path is never quoted, so after the key file's own unescaping it must equal the program's
        // parent folder exactly.
        EXPECT_EQ(std::string(path), std::filesystem::path(entry.program).parent_path().native());
        g_strfreev(argv);
        g_free(exec);
        g_free(path);
        g_key_file_free(file);
    }
}

// XDG_DATA_HOME counts only when set, non-empty and absolute; otherwise HOME/.local/share is used,
// and without an absolute HOME there is no path at all.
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
        // A nullopt row leaves the variable unset, which the expected fallbacks depend on.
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
    // A fresh, empty data home has no entry yet.
    EXPECT_FALSE(app_menu_entry_exists());
    // The dereference is sound here only because XDG_DATA_HOME is set to an absolute scratch path.
    const std::filesystem::path shortcut = *app_menu_entry_path();
    ASSERT_EQ(failure_text(write_app_menu_entry("/opt/tamsel/tamsel", shortcut)), std::nullopt);
    EXPECT_TRUE(app_menu_entry_exists());
    EXPECT_EQ(testing::read_file(shortcut), expected_entry(R"("/opt/tamsel/tamsel" %F)", "/opt/tamsel"));
    // Writing again replaces the entry whole.
    ASSERT_EQ(failure_text(write_app_menu_entry("/usr/bin/tamsel", shortcut)), std::nullopt);
    EXPECT_EQ(testing::read_file(shortcut), expected_entry(R"("/usr/bin/tamsel" %F)", "/usr/bin"));
    // The folder holds the entry alone after two writes, so no temporary or leftover file stays
    // beside it.
    EXPECT_EQ(testing::folder_names(shortcut.parent_path()), std::vector<std::string>{"Orvane.Tamsel.desktop"});
    // The mode is rw-r--r--: only the owner may write.
    EXPECT_EQ(std::filesystem::status(shortcut).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

// Each failure returns the system's own error text: a file standing where a folder must go, a
// folder standing where the entry goes, and a program path whose bytes aren't a valid multibyte
// string.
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
    // The third case leaves no apps folder, so the bad program path fails before any folder is
    // made; the blocking folder and the file stay as they were.
    EXPECT_EQ(testing::folder_names(scratch.path()), (std::vector<std::string>{"file", "taken"}));
    EXPECT_EQ(testing::folder_names(scratch / "taken"), std::vector<std::string>{"Orvane.Tamsel.desktop"});
    EXPECT_EQ(testing::read_file(scratch / "file"), "x");
}

// desktop-file-validate, the desktop's own checker, finds nothing to say
// about the entry, whatever the program's path holds.
TEST(DesktopEntry, PassesDesktopFileValidate) {
    TempDir scratch;
    for (const EntryCase& entry : kEntryCases) {
        SCOPED_TRACE(entry.program);
        ASSERT_EQ(failure_text(write_app_menu_entry(entry.program, scratch / kId)), std::nullopt);
        // Any output fails the test, warnings included, not only a nonzero exit.
        const testing::CommandResult checked = testing::run_command({"desktop-file-validate", (scratch / kId).native()});
        EXPECT_EQ(checked.exit_code, 0);
        EXPECT_EQ(checked.output, "");
    }
}

TEST(ChangeAppMenuEntry, WithoutADataFolderThereIsNoAppMenu) {
    const ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    const ScopedEnv home("HOME", std::nullopt);
    // The parts, in order: find the program, install the icons into a data home, list the icon
    // files for a data home. Here each would fail with text of its own.
    const AppMenuEntryParts parts{[] { return Result<std::filesystem::path>(fail("no program")); },
                                  [](const std::filesystem::path&) { return Result<void>(fail("no icon")); },
                                  [](const std::filesystem::path&) { return std::vector<std::filesystem::path>{}; }};
    // Both directions return the missing folder's text rather than a part's, so none of the parts'
    // failures comes back when there is no data folder.
    EXPECT_EQ(failure_text(change_app_menu_entry(true, parts)), "no app menu folder");
    EXPECT_EQ(failure_text(change_app_menu_entry(false, parts)), "no app menu folder");
}

// [SECTION] The MIME cache

TEST(MimeCacheListing, ListsTheIdForExactlyItsTypesAndLeavesTheRestAsItWas) {
    struct Case {
        const char* name;
        const char* before;
        std::vector<std::string> types;
        const char* after;
    };
    // Rows to note: a new cache sorts its lines by bytes, so H264 comes before mp4; in an existing
    // cache, types new to it go after its present lines; an id already listed keeps its place; an
    // id is matched whole between semicolons; a line left with no ids is dropped; spacing round =
    // is taken out and a missing final ; added; a cache without the group gets a blank line and a
    // new group at its end.
    const Case cases[] = {
        {"a new cache, sorted as update-desktop-database sorts", "", {"video/webm", "video/mp4", "video/H264"},
         "[MIME Cache]\nvideo/H264=Orvane.Tamsel.desktop;\nvideo/mp4=Orvane.Tamsel.desktop;\n"
         "video/webm=Orvane.Tamsel.desktop;\n"},
        {"after the others, never ahead of them",
         "[MIME Cache]\nimage/png=eog.desktop;\nvideo/mp4=vlc.desktop;totem.desktop;\n",
         {"video/mp4", "video/webm"},
         "[MIME Cache]\nimage/png=eog.desktop;\nvideo/mp4=vlc.desktop;totem.desktop;Orvane.Tamsel.desktop;\n"
         "video/webm=Orvane.Tamsel.desktop;\n"},
        {"listed already", "[MIME Cache]\nvideo/mp4=Orvane.Tamsel.desktop;vlc.desktop;\n", {"video/mp4"},
         "[MIME Cache]\nvideo/mp4=Orvane.Tamsel.desktop;vlc.desktop;\n"},
        {"taken out, a line left empty dropped",
         "[MIME Cache]\nvideo/mp4=vlc.desktop;Orvane.Tamsel.desktop;totem.desktop;\n"
         "video/webm=Orvane.Tamsel.desktop;\nimage/png=eog.desktop;\n",
         {},
         "[MIME Cache]\nvideo/mp4=vlc.desktop;totem.desktop;\nimage/png=eog.desktop;\n"},
        {"a type it lists no more", "[MIME Cache]\nvideo/ogg=Orvane.Tamsel.desktop;vlc.desktop;\n", {"video/mp4"},
         "[MIME Cache]\nvideo/ogg=vlc.desktop;\nvideo/mp4=Orvane.Tamsel.desktop;\n"},
        {"ids that only look alike are others'",
         "[MIME Cache]\nvideo/mp4=Orvane.Tamsel.desktop.old;xOrvane.Tamsel.desktop;\n", {},
         "[MIME Cache]\nvideo/mp4=Orvane.Tamsel.desktop.old;xOrvane.Tamsel.desktop;\n"},
        {"comments, other groups, blank lines and spacing",
         "# by hand\n[MIME Cache]\nvideo/mp4 = vlc.desktop\n # video/webm=a.desktop;\n\n[Other]\nvideo/webm=x.desktop;\n",
         {"video/mp4", "video/webm"},
         "# by hand\n[MIME Cache]\nvideo/mp4=vlc.desktop;Orvane.Tamsel.desktop;\n # video/webm=a.desktop;\n"
         "video/webm=Orvane.Tamsel.desktop;\n\n[Other]\nvideo/webm=x.desktop;\n"},
        {"no group yet", "# nothing\n", {"video/mp4"}, "# nothing\n\n[MIME Cache]\nvideo/mp4=Orvane.Tamsel.desktop;\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mime_cache_listing(row.before, kId, row.types), row.after);
    }
    // A group header and blank lines count as empty, so such a cache can be removed; a comment
    // counts as content and keeps the file.
    EXPECT_TRUE(mime_cache_is_empty(""));
    EXPECT_TRUE(mime_cache_is_empty("[MIME Cache]\n\n"));
    EXPECT_FALSE(mime_cache_is_empty("[MIME Cache]\nvideo/mp4=vlc.desktop;\n"));
    EXPECT_FALSE(mime_cache_is_empty("# by hand\n[MIME Cache]\n"));
}

// The switch's work in folders of its own, as a fresh GLib process and the
// desktop's own tools see it.
class AppMenuSwitchTest : public ::testing::Test {
protected:
    // Each test gets a scratch folder, a scratch desktop inside it, and a program file outside its
    // data home.
    AppMenuSwitchTest() {
        // GLib lists an entry only when its program is there.
        testing::write_file(program_, "#!/bin/sh\n");
        // owner_all makes the script executable for its owner, as GLib needs before it lists the
        // entry.
        fs::permissions(program_, fs::perms::owner_all);
    }

    // The program is the scratch script; the icon step writes each file that icon_files lists, and
    // icon_files itself is the third part, so the switch can take back exactly the icons it
    // installed.
    AppMenuEntryParts parts() const {
        return {[this] { return Result<fs::path>(program_); },
                [](const fs::path& data_home) {
                    for (const fs::path& icon : icon_files(data_home)) testing::put_file(icon, "icon");
                    return Result<void>();
                },
                icon_files};
    }

    // Two icons under the data home's hicolor theme: a 256x256 PNG and a scalable SVG.
    static std::vector<fs::path> icon_files(const fs::path& data_home) {
        const fs::path apps = data_home / "icons" / "hicolor";
        return {apps / "256x256" / "apps" / "Orvane.Tamsel.png", apps / "scalable" / "apps" / "Orvane.Tamsel.svg"};
    }

    // Every file under the scratch desktop's data home, but the program's.
    std::set<std::string> files() const {
        // Names are relative to the data home, and folders are left out, so empty folders left
        // behind never count as files.
        std::set<std::string> names;
        // The failure tests remove the data home whole; a missing one counts as no files.
        if (!fs::exists(desktop_.home())) return names;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(desktop_.home())) {
            if (!entry.is_directory()) names.insert(fs::relative(entry.path(), desktop_.home()).native());
        }
        return names;
    }

    // scratch_ is declared first, so it is built before desktop_ and program_, which are made from
    // its path.
    TempDir scratch_;
    ScratchDesktop desktop_{scratch_.path()};
    fs::path program_ = scratch_ / "tamsel";
};

TEST_F(AppMenuSwitchTest, OpenWithListsTamselForEveryTypeAtOnceAndNoLongerWhenSwitchedOff) {
    // Another application's entry and icon, with the cache the desktop's
    // own tool made for them.
    testing::write_other_entry(desktop_.user_applications() / "player.desktop", "video/mp4;image/png;");
    testing::put_file(desktop_.home() / "icons" / "hicolor" / "256x256" / "apps" / "player.png", "icon");
    // The cache is the tool's own, so it can be compared byte for byte after the switch goes on
    // and off again.
    testing::update_desktop_database(desktop_.user_applications());
    const std::string cache_before = testing::read_file(desktop_.user_applications() / "mimeinfo.cache");
    const std::set<std::string> files_before = files();
    EXPECT_EQ(gio_registered("video/mp4"), std::vector<std::string>{"player.desktop"});
    EXPECT_EQ(gio_registered("video/webm"), std::vector<std::string>{});

    ASSERT_EQ(failure_text(change_app_menu_entry(true, parts())), std::nullopt);
    // Read back as on, with no package entry found in a system folder.
    EXPECT_EQ(read_app_menu_entries(), (AppMenuEntries{true, false}));
    // Behind the application that had the type first.
    EXPECT_EQ(gio_registered("video/mp4"), (std::vector<std::string>{"player.desktop", kId}));
    EXPECT_EQ(gio_registered("image/png"), std::vector<std::string>{"player.desktop"});
    const std::vector<std::string> types = app_menu_mime_types();
    // 23 is the length of the MimeType list in expected_entry; each of those types must list the
    // id.
    EXPECT_EQ(types.size(), 23u);
    for (const std::string& type : types) {
        const std::vector<std::string> ids = gio_registered(type);
        EXPECT_NE(std::find(ids.begin(), ids.end(), kId), ids.end()) << type;
    }

    ASSERT_EQ(failure_text(change_app_menu_entry(false, parts())), std::nullopt);
    EXPECT_EQ(read_app_menu_entries(), (AppMenuEntries{false, false}));
    EXPECT_EQ(gio_registered("video/mp4"), std::vector<std::string>{"player.desktop"});
    for (const std::string& type : types) {
        const std::vector<std::string> ids = gio_registered(type);
        EXPECT_EQ(std::find(ids.begin(), ids.end(), kId), ids.end()) << type;
    }
    // The other application's lines as its tool wrote them, its files kept,
    // and nothing of Tamsel's left.
    EXPECT_EQ(testing::read_file(desktop_.user_applications() / "mimeinfo.cache"), cache_before);
    // The other application's icon and entry stay, and the icons and entry of the switch are gone
    // again.
    EXPECT_EQ(files(), files_before);
}

// The cache holds what update-desktop-database would have written for the
// folder: to the byte where only Tamsel's entry lists types, and the same ids
// for every type beside another application's.
TEST_F(AppMenuSwitchTest, TheCacheIsTheOneUpdateDesktopDatabaseMakes) {
    // The pass alone must run first: it ends with the cache removed, so the second pass begins
    // with only the other entry and the cache the tool made for it.
    for (const bool other : {false, true}) {
        SCOPED_TRACE(other ? "beside another application" : "alone");
        if (other) {
            testing::write_other_entry(desktop_.user_applications() / "player.desktop", "video/mp4;video/ogg;");
            testing::update_desktop_database(desktop_.user_applications());
        }
        ASSERT_EQ(failure_text(change_app_menu_entry(true, parts())), std::nullopt);
        const std::string ours = testing::read_file(desktop_.user_applications() / "mimeinfo.cache");
        testing::update_desktop_database(desktop_.user_applications());
        const std::string tools = testing::read_file(desktop_.user_applications() / "mimeinfo.cache");
        if (!other) {
            // Alone, the bytes must match; beside another application only the ids per type must,
            // since new lines are added after the ones already there while the tool writes its own
            // order.
            EXPECT_EQ(ours, tools);
        }
        EXPECT_EQ(testing::mime_cache_map(ours), testing::mime_cache_map(tools));
        ASSERT_EQ(failure_text(change_app_menu_entry(false, parts())), std::nullopt);
        // Alone, the cache that listed only Tamsel goes with it.
        EXPECT_EQ(testing::exists_on_disk(desktop_.user_applications() / "mimeinfo.cache"), other);
    }
}

// Switching on either works whole or leaves nothing behind.
TEST_F(AppMenuSwitchTest, AFailedStepTakesBackWhatTheSwitchWrote) {
    struct Case {
        const char* name;
        bool icon_fails;
        bool cache_blocked;  // a folder where the cache goes
        const char* error;
    };
    const Case cases[] = {
        {"the icon", true, false, "no room for the icon"},
        {"the cache", false, true, "mimeinfo.cache"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from no data home, so one row's leftovers cannot hide another's.
        fs::remove_all(desktop_.home());
        // A folder with the cache's name makes writing the cache fail after the entry and icons
        // are in place.
        if (row.cache_blocked) fs::create_directories(desktop_.user_applications() / "mimeinfo.cache");
        AppMenuEntryParts failing = parts();
        if (row.icon_fails) {
            failing.install_icon = [](const fs::path& data_home) {
                // The failing icon step leaves one icon half written, so taking back must also
                // remove what the failed step itself left.
                testing::put_file(icon_files(data_home).front(), "half");
                return Result<void>(fail("no room for the icon"));
            };
        }
        const std::optional<std::string> error = failure_text(change_app_menu_entry(true, failing));
        ASSERT_TRUE(error);
        // Only part of the text is checked: for the cache the file name appears somewhere in the
        // system's message.
        EXPECT_NE(error->find(row.error), std::string::npos) << *error;
        // Folders may stay behind, but no file may.
        EXPECT_EQ(files(), std::set<std::string>{});
        EXPECT_FALSE(app_menu_entry_exists());
    }
}

// Switching off when the entry was deleted by hand is no failure, and still
// takes its lines out of the cache; with nothing there it writes nothing.
TEST_F(AppMenuSwitchTest, SwitchingOffWhatIsGoneIsNoFailure) {
    ASSERT_EQ(failure_text(change_app_menu_entry(true, parts())), std::nullopt);
    fs::remove(desktop_.user_applications() / kId);
    ASSERT_EQ(failure_text(change_app_menu_entry(false, parts())), std::nullopt);
    // The cache that listed only Tamsel is removed as well, leaving no file under the data home.
    EXPECT_EQ(files(), std::set<std::string>{});
    fs::remove_all(desktop_.home());
    // With no data home at all, switching off makes nothing, not even the folder.
    ASSERT_EQ(failure_text(change_app_menu_entry(false, parts())), std::nullopt);
    EXPECT_FALSE(fs::exists(desktop_.home()));
}

// [SECTION] The package's entry

TEST(SystemDataDirs, AreXdgDataDirsAbsoluteFoldersOrTheDefault) {
    // Unset or empty gives the default pair; relative and empty parts are dropped; a value with
    // only relative parts gives an empty list, not the default.
    const std::pair<std::optional<std::string>, std::vector<fs::path>> cases[] = {
        {std::nullopt, {"/usr/local/share", "/usr/share"}},
        {"", {"/usr/local/share", "/usr/share"}},
        {"/opt/share:relative:/usr/share::", {"/opt/share", "/usr/share"}},
        {"relative", {}},
    };
    for (const auto& [value, dirs] : cases) {
        const ScopedEnv data_dirs("XDG_DATA_DIRS", value);
        EXPECT_EQ(system_data_dirs(), dirs) << value.value_or("(unset)");
    }
}

TEST(PackageAppMenuEntry, IsTheFirstSystemFolderEntryButNeverTheUsersOwn) {
    TempDir scratch;
    const ScopedEnv data_home("XDG_DATA_HOME", (scratch / "home").native());
    // home, b and c each hold an entry; a has an applications folder without one, and folder has a
    // directory under the entry's name.
    for (const char* dir : {"home", "b", "c"}) {
        testing::put_file(scratch / dir / "applications" / kId, desktop_entry_text("/usr/bin/tamsel"));
    }
    fs::create_directories(scratch / "a" / "applications");
    fs::create_directories(scratch / "folder" / "applications" / kId);  // not an entry
    const auto dirs = [&](std::initializer_list<const char*> names) {
        std::string list;
        // Joins the scratch folders' absolute paths with colons.
        for (const char* name : names) list += (list.empty() ? "" : ":") + (scratch / name).native();
        return list;
    };
    const struct {
        std::string data_dirs;
        std::optional<fs::path> found;
    } cases[] = {
        {dirs({"a", "b", "c"}), scratch / "b" / "applications" / kId},
        {dirs({"c", "b"}), scratch / "c" / "applications" / kId},
        {dirs({"a"}), std::nullopt},
        {dirs({"home"}), std::nullopt},
        {dirs({"home", "a", "c"}), scratch / "c" / "applications" / kId},
        {(scratch / "a" / ".." / "home").native() + ":" + dirs({"a"}), std::nullopt},
        {dirs({"folder", "b"}), scratch / "b" / "applications" / kId},
        {"b:c", std::nullopt},  // relative
    };
    for (const auto& row : cases) {
        const ScopedEnv data_dirs("XDG_DATA_DIRS", row.data_dirs);
        EXPECT_EQ(package_app_menu_entry(), row.found) << row.data_dirs;
        // The user's entry in home is always there, so the first flag is true; the second follows
        // whether a package entry was found.
        EXPECT_EQ(read_app_menu_entries(), (AppMenuEntries{true, row.found.has_value()})) << row.data_dirs;
    }
}

}  // namespace
}  // namespace tamsel
