#include <gtest/gtest.h>
#include <unistd.h>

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
    explicit ScopedFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~ScopedFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(OpenInShell, PassesTheTargetAsOneArgumentWithFilesMadeAbsolute) {
    TempDir scratch;
    ScopedFolder here(scratch.path());
    struct Case {
        std::string target;
        std::string expected;
    };
    const std::string folder = scratch.path().native();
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
        StubOpener opener;
        open_with_default_app(row.target);
        EXPECT_EQ(opener.wait_for_call(), Arguments(std::vector<std::string>{row.expected}));
    }
    EXPECT_TRUE(StubOpener::children_reaped());
    // Nothing was run through a shell.
    EXPECT_FALSE(fs::exists(scratch / "x"));
}

// Without a session bus there is no file manager to ask: the folder opens.
TEST(RevealInFolder, WithoutABusOpensTheFolderEvenWhenTheFileIsGone) {
    TempDir scratch;
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.path().native());
    fs::create_directory(scratch / "odd\nname\xfe");
    testing::write_file(scratch / "odd\nname\xfe" / "clip.mp4", "x");
    testing::write_file(scratch / "clip.mp4", "x");
    ScopedFolder here(scratch.path());
    struct Case {
        fs::path path;
        fs::path folder;
    };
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
    EXPECT_EQ(file_uri("/na\xc3\xafve\n\xff.mp4"), "file:///na%C3%AFve%0A%FF.mp4");
    EXPECT_EQ(file_uri("relative.mp4"), "");
}

}  // namespace
}  // namespace tamsel
