// The services where no desktop session runs: the clipboard's failures and
// the dark-mode setting read from what is left.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "command.h"
#include "shell/desktop/desktop.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::failure_text;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ClipboardCopy, GivesTheFailureTextsWithoutTouchingTheClipboard) {
    TempDir scratch;
    testing::write_file(scratch / "clip.mp4", "x");
    testing::write_file(scratch / "file", "x");
    // With DISPLAY unset, only the existing file gets as far as the clipboard and fails there; the
    // other rows fail earlier, on the path.
    ScopedEnv no_display("DISPLAY", std::nullopt);
    const std::string folder = scratch.path().native();
    const fs::path old_folder = fs::current_path();
    fs::current_path(scratch.path());
    struct Case {
        fs::path path;
        std::string expected;
    };
    // Relative paths are made absolute against the scratch folder first. An invalid byte such as
    // \xff appears in the message as U+FFFD (\xef\xbf\xbd), and a file used as a folder gives "Not
    // a directory".
    const Case cases[] = {
        {"", "cannot make an empty path absolute"},
        {scratch / "gone.mp4", folder + "/gone.mp4: No such file or directory"},
        {"gone.mp4", folder + "/gone.mp4: No such file or directory"},
        {scratch / "file" / "clip.mp4", folder + "/file/clip.mp4: Not a directory"},
        {scratch / "bad\xff\nname.mp4", folder + "/bad\xef\xbf\xbd\nname.mp4: No such file or directory"},
        {scratch / "clip.mp4", "couldn’t use the clipboard: no X display (DISPLAY is not set)"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(failure_text(copy_files_to_clipboard(row.path)), std::optional<std::string>(row.expected));
    }
    fs::current_path(old_folder);
}

TEST(ClipboardCopy, ADisplayThatCannotBeOpenedIsNamed) {
    TempDir scratch;
    testing::write_file(scratch / "clip.mp4", "x");
    // A display number the test expects no X server to serve, so opening it fails and the message
    // names it.
    ScopedEnv display("DISPLAY", ":4321");
    EXPECT_EQ(failure_text(copy_files_to_clipboard(scratch / "clip.mp4")),
              std::optional<std::string>("couldn’t use the clipboard: can’t open display :4321"));
}

// The dark-mode setting is read once per process by GSettings, so each case
// runs in a fresh copy of this test program with the case's environment.
constexpr const char* kChildVariable = "TAMSEL_DARK_MODE_CHILD";

// The DISABLED_ prefix keeps it out of normal runs. The parent runs it with
// --gtest_also_run_disabled_tests, and without the variable it skips.
TEST(DarkModeChild, DISABLED_Report) {
    const char* settings = std::getenv(kChildVariable);
    if (settings == nullptr) GTEST_SKIP() << "runs only as a child of DarkMode tests";
    // "key=value;key=value": GNOME settings to store first (in memory).
    std::string_view rest = settings;
    // For example, "color-scheme=prefer-light;gtk-theme=Adwaita-dark" stores two keys in order. An
    // empty string stores none.
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        const std::string pair(rest.substr(0, end));
        const size_t equals = pair.find('=');
        GSettings* interface = g_settings_new("org.gnome.desktop.interface");
        g_settings_set_string(interface, pair.substr(0, equals).c_str(), pair.substr(equals + 1).c_str());
        g_object_unref(interface);
        // When no ';' remains, the rest is taken whole, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // The leading newline puts the marker on its own line amid gtest's output, where the parent
    // searches for it.
    std::printf("\ndark-mode: %s\n", system_uses_dark_mode() ? "dark" : "light");
}

TEST(DarkMode, WithoutAPortalFollowsGnomeSettingsElseLight) {
    TempDir scratch;
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.path().native());
    // The memory backend keeps stored values out of the user's real settings; they vanish with the
    // child.
    ScopedEnv backend("GSETTINGS_BACKEND", "memory");
    struct Case {
        bool schemas;        // GNOME's schemas installed
        const char* stored;  // GNOME settings changed before the read
        const char* gtk_theme;
        const char* expected;
    };
    // Without schemas, only GTK_THEME counts. With schemas, color-scheme overrides gtk-theme.
    // "Adwaita-darker" is light, so a "dark" substring alone doesn't count.
    const Case cases[] = {
        {false, "", nullptr, "light"},
        {false, "", "Adwaita-dark", "dark"},
        {false, "", "Adwaita:dark", "dark"},
        {true, "", nullptr, "light"},
        {true, "color-scheme=prefer-dark", nullptr, "dark"},
        {true, "color-scheme=prefer-light;gtk-theme=Adwaita-dark", nullptr, "light"},
        {true, "gtk-theme=Adwaita-dark", nullptr, "dark"},
        {true, "gtk-theme=Adwaita-darker", nullptr, "light"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.stored) + (row.schemas ? "" : " without schemas"));
        ScopedEnv child(kChildVariable, row.stored);
        // Without schemas, the data folders are the empty scratch folder; with them, the variable
        // is unset and the defaults apply.
        ScopedEnv data_dirs("XDG_DATA_DIRS", row.schemas ? std::optional<std::string>() : scratch.path().native());
        ScopedEnv schema_dir("GSETTINGS_SCHEMA_DIR", std::nullopt);
        ScopedEnv theme("GTK_THEME",
                        row.gtk_theme != nullptr ? std::optional<std::string>(row.gtk_theme) : std::nullopt);
        // Reruns this same test program, filtered to the child test, with the row's environment.
        const testing::CommandResult result =
            testing::run_command({fs::read_symlink("/proc/self/exe").native(), "--gtest_filter=DarkModeChild.*",
                                  "--gtest_also_run_disabled_tests"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_NE(result.output.find(std::string("\ndark-mode: ") + row.expected + "\n"), std::string::npos)
            << result.output;
    }
}

}  // namespace
}  // namespace tamsel
