/*
 * Tests that opening a target, revealing a file and building a file URI hand the right strings
 * onward, and never through a shell. The open and reveal tests put a StubOpener in place for each
 * row and compare the single argument list it reports with the expected target. Relative paths
 * resolve against the current folder, which ScopedFolder sets to a scratch folder for the test's
 * life. One test runs the real xdg-open against a private MIME database, with every desktop hint
 * removed from the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "command.h"
#include "shell/desktop/desktop.h"
#include "stub_opener.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::StubOpener;
using testing::TempDir;

using Arguments = std::optional<std::vector<std::string>>;

// Changes the current folder for the life of the object.
class ScopedFolder {
public:
    // Saves the current folder before changing it, and the destructor changes back, so later tests
    // keep their own folder.
    explicit ScopedFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~ScopedFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(OpenInShell, PassesTheTargetAsOneArgumentWithFilesMadeAbsolute) {
    TempDir scratch;
    // Declared after scratch, so it is destroyed first and leaves the scratch folder before that
    // folder is removed.
    ScopedFolder here(scratch.path());
    struct Case {
        std::string target;
        std::string expected;
    };
    const std::string folder = scratch.path().native();
    // Each file target comes back absolute. For example, "clip one.mp4" becomes folder + "/clip
    // one.mp4", so "-rf.mp4" can't be read as an option. A URL and absolute paths pass unchanged,
    // with newlines, invalid bytes and `$(…)` kept literally.
    const Case cases[] = {
        {"https://example.com/help?a=1&b=2", "https://example.com/help?a=1&b=2"},
        {"/videos/my clip (small).mp4", "/videos/my clip (small).mp4"},
        {"clip one.mp4", folder + "/clip one.mp4"},
        {"-rf.mp4", folder + "/-rf.mp4"},
        {"two\nlines\xff.mp4", folder + "/two\nlines\xff.mp4"},
        {"/no/such/$(touch x)`y`.mp4", "/no/such/$(touch x)`y`.mp4"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.target);
        // A fresh stub for each row, so each wait sees only that row's call.
        StubOpener opener;
        open_with_default_app(row.target);
        EXPECT_EQ(opener.wait_for_call(), Arguments(std::vector<std::string>{row.expected}));
    }
    EXPECT_TRUE(StubOpener::children_reaped());
    // Nothing was run through a shell.
    EXPECT_FALSE(fs::exists(scratch / "x"));
}

// The real xdg-open, outside any desktop, reads the MIME database: a video
// opens in the handler that a private data folder names as the default for
// video/mp4, which gets the video's path as it is.
TEST(OpenInShell, TheRealXdgOpenStartsTheDefaultHandlerWithTheVideosPath) {
    TempDir scratch;
    const fs::path applications = scratch / "data" / "applications";
    fs::create_directories(applications);
    fs::create_directories(scratch / "config");
    const fs::path record = scratch / "record";
    const fs::path handler = scratch / "handler";
    // The handler writes its arguments NUL-separated to a .tmp file and then renames it, so the
    // wait below never reads a half-written record.
    testing::write_file(handler, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record.native() + ".tmp' && mv '" +
                                     record.native() + ".tmp' '" + record.native() + "'\n");
    ::chmod(handler.c_str(), 0755);
    testing::write_file(applications / "tamsel-test-player.desktop",
                        "[Desktop Entry]\nType=Application\nName=Test player\nExec=" + handler.native() +
                            " %f\nMimeType=video/mp4;\n");
    testing::write_file(applications / "mimeapps.list",
                        "[Default Applications]\nvideo/mp4=tamsel-test-player.desktop\n");
    const fs::path video = scratch / "my clip (small).mp4";
    // A real half-second MP4, so the file is a genuine video however the MIME database types it.
    ASSERT_EQ(testing::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=64x64:rate=10:duration=0.5", "-pix_fmt", "yuv420p", video.native()})
                  .exit_code,
              0);

    // No desktop of any kind: xdg-open takes its own, generic way, which
    // wants a display to start anything on and asks the MIME database.
    const ScopedEnv data("XDG_DATA_HOME", (scratch / "data").native());
    const ScopedEnv config("XDG_CONFIG_HOME", (scratch / "config").native());
    const ScopedEnv config_dirs("XDG_CONFIG_DIRS", (scratch / "config").native());
    const ScopedEnv display("DISPLAY", ":97");
    // A deque keeps each ScopedEnv in place as more are added, and restores every variable when
    // the test ends.
    std::deque<ScopedEnv> no_desktop;
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "MATE_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "BROWSER"}) {
        no_desktop.emplace_back(name, std::nullopt);
    }
    open_with_default_app(video.native());
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(record); }));
    // Exactly one argument, the path unchanged, even with its spaces and brackets.
    EXPECT_EQ(testing::read_file(record), video.native() + std::string(1, '\0'));
    EXPECT_TRUE(StubOpener::children_reaped());
}

// Without a session bus there is no file manager to ask: the folder opens.
TEST(RevealInFolder, WithoutABusOpensTheFolderEvenWhenTheFileIsGone) {
    TempDir scratch;
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // The runtime folder is the empty scratch folder, so no bus socket is found there either.
    ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.path().native());
    fs::create_directory(scratch / "odd\nname\xfe");
    testing::write_file(scratch / "odd\nname\xfe" / "clip.mp4", "x");
    testing::write_file(scratch / "clip.mp4", "x");
    ScopedFolder here(scratch.path());
    struct Case {
        fs::path path;
        fs::path folder;
    };
    // A missing file still opens its folder, and a relative name resolves against the current
    // folder. In the ".." row the parent is resolved, giving the scratch folder itself rather than
    // odd\nname\xfe/..
    const Case cases[] = {
        {scratch / "clip.mp4", scratch.path()},
        {scratch / "gone.mp4", scratch.path()},
        {"clip.mp4", scratch.path()},
        {scratch / "odd\nname\xfe" / "clip.mp4", scratch / "odd\nname\xfe"},
        {scratch / "odd\nname\xfe" / ".." / "clip.mp4", scratch.path()},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path);
        StubOpener opener;
        reveal_in_folder(row.path);
        EXPECT_EQ(opener.wait_for_call(), Arguments(std::vector<std::string>{row.folder.native()}));
    }
    EXPECT_TRUE(StubOpener::children_reaped());
}

TEST(FileUri, PercentEncodesEveryByteOutsideThePlainCharacters) {
    EXPECT_EQ(file_uri("/videos/clip-1_a.b~.mp4"), "file:///videos/clip-1_a.b~.mp4");
    EXPECT_EQ(file_uri("/my clip #1 (50%).mp4"), "file:///my%20clip%20%231%20%2850%25%29.mp4");
    // Each byte is encoded on its own in upper-case hex: the UTF-8 pair C3 AF becomes %C3%AF, a
    // newline %0A, a lone FF %FF.
    EXPECT_EQ(file_uri("/na\xc3\xafve\n\xff.mp4"), "file:///na%C3%AFve%0A%FF.mp4");
    // A relative path has no file URI and gives an empty string.
    EXPECT_EQ(file_uri("relative.mp4"), "");
}

}  // namespace
}  // namespace tamsel
