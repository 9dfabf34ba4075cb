/*
 * Tests the zenity file chooser. A fixture puts a shell-script zenity first on PATH. Each test
 * steers its printed answer and exit status through files in a temporary folder, and can then read
 * back the arguments it was called with. The tests check that file_open_dialog returns the chosen
 * paths sorted, gives nothing on a nonzero status or when zenity is absent, and keeps calling the
 * caller's wait callback. They also check that it passes exactly what file_dialog_arguments
 * builds. file_dialog_paths is checked directly on raw answers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shell/shell.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A zenity of our own, first on PATH: it writes its arguments one a line
// (each ended by a NUL byte) to args.txt, waits a moment, prints answer.txt
// and exits with the status in status.txt.
class StubZenity : public ::testing::Test {
protected:
    // The script reads STUB_DIR only when it runs, so a test may write answer.txt and status.txt
    // after SetUp. Without status.txt it exits 0, and without answer.txt it prints nothing.
    void SetUp() override {
        fs::create_directory(dir_ / "bin");
        // The 0.2 s sleep keeps the dialog running long enough for the caller's wait callback to
        // run at least once, which ChosenVideosComeBackInTheirNamesOrder checks.
        write_file(dir_ / "bin" / "zenity",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$STUB_DIR/args.txt\"\n"
                   "sleep 0.2\n"
                   "cat \"$STUB_DIR/answer.txt\" 2>/dev/null\n"
                   "exit $(cat \"$STUB_DIR/status.txt\" 2>/dev/null || echo 0)\n");
        ::chmod((dir_ / "bin" / "zenity").c_str(), 0755);
    }

    // Splits args.txt at each NUL the script wrote after an argument, so "a\0b\0" gives {"a",
    // "b"}.
    std::vector<std::string> arguments() const {
        std::vector<std::string> args;
        const std::string text = read_file(dir_ / "args.txt");
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\0', at);
            args.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return args;
    }

    TempDir dir_;
    // Declared after dir_ so that dir_ already exists when its path is taken; members are built in
    // declaration order.
    ScopedEnv stub_{"STUB_DIR", dir_.path().native()};
    // The stub's bin folder goes before the inherited PATH so the shell finds this zenity before
    // any installed one; this needs PATH to be set.
    ScopedEnv path_{"PATH", (dir_ / "bin").native() + ":" + std::getenv("PATH")};
};

TEST_F(StubZenity, ChosenVideosComeBackInTheirNamesOrder) {
    for (const char* name : {"b.mp4", "A.mov", "c.mkv"}) write_file(dir_ / name, "x");
    write_file(dir_ / "answer.txt", (dir_ / "b.mp4").native() + "\n" + (dir_ / "A.mov").native() + "\n" +
                                        (dir_ / "c.mkv").native() + "\n");
    int waited = 0;
    const std::vector<fs::path> chosen =
        file_open_dialog(std::nullopt, "Choose videos to make smaller", false, [&] { ++waited; });
    // The stub answers b, A, c, but the result comes back as A, b, c: the dialog's own order is
    // not kept.
    EXPECT_EQ(chosen, (std::vector<fs::path>{dir_ / "A.mov", dir_ / "b.mp4", dir_ / "c.mkv"}));
    EXPECT_GT(waited, 0) << "the caller's window was not kept answering";
    // The recorded arguments must equal the builder's output element for element, so the dialog
    // adds nothing of its own on the way to zenity.
    EXPECT_EQ(arguments(), file_dialog_arguments(std::nullopt, "Choose videos to make smaller", false));
}

TEST_F(StubZenity, AFolderComesBackAlone) {
    fs::create_directory(dir_ / "copies");
    write_file(dir_ / "answer.txt", (dir_ / "copies").native() + "\n");
    // The 42 is passed through as --attach=42, and folder mode brings the "Save here" button
    // label.
    EXPECT_EQ(file_open_dialog(42, "Copies are saved in this folder", true), std::vector<fs::path>{dir_ / "copies"});
    const std::vector<std::string> args = arguments();
    EXPECT_NE(std::find(args.begin(), args.end(), "--attach=42"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "--ok-label=Save here"), args.end());
}

TEST_F(StubZenity, CancelGivesNothing) {
    write_file(dir_ / "a.mp4", "x");
    write_file(dir_ / "answer.txt", (dir_ / "a.mp4").native() + "\n");
    // Status 1 empties the result even though answer.txt names an existing file, so the exit
    // status decides over the printed text.
    write_file(dir_ / "status.txt", "1");
    EXPECT_TRUE(file_open_dialog(std::nullopt, "Choose videos to make smaller", false).empty());
}

TEST(FileDialog, WithoutZenityGivesNothing) {
    TempDir empty;
    // PATH holds only an empty folder, so zenity can't be found; the result is simply empty.
    const ScopedEnv path("PATH", empty.path().native());
    EXPECT_TRUE(file_open_dialog(std::nullopt, "Choose videos to make smaller", false).empty());
}

TEST(FileDialog, AsksForVideosInAnyLetterCaseAndAllFiles) {
    const std::vector<std::string> files = file_dialog_arguments(std::nullopt, "Choose videos to make smaller", false);
    const std::vector<std::string> expected = {
        "--file-selection",
        "--modal",
        "--title=Choose videos to make smaller",
        "--separator=\n",
        "--multiple",
        "--ok-label=Add",
        "--file-filter=Videos | *.[mM][pP]4 *.[mM]4[vV] *.[mM][oO][vV] *.[qQ][tT] *.[mM][kK][vV] "
        "*.[wW][eE][bB][mM] *.[aA][vV][iI] *.[wW][mM][vV] *.[aA][sS][fF] *.[mM][tT][sS] *.[mM]2[tT][sS] "
        "*.[tT][sS] *.3[gG][pP] *.3[gG]2 *.[mM][pP][gG] *.[mM][pP][eE][gG] *.[fF][lL][vV] *.[hH][eE][vV][cC] "
        "*.264 *.265",
        "--file-filter=All files | *",
    };
    // Each letter of an extension is bracketed as [xX] so either case matches, while digits such
    // as the 4 in m4v or the 3 in 3gp stay as they are. The "All files" filter comes last.
    EXPECT_EQ(files, expected);
    // In folder mode --attach comes right after the separator, and there is no --multiple and no
    // file filter.
    const std::vector<std::string> folder = file_dialog_arguments(7, "Copies are saved in this folder", true);
    EXPECT_EQ(folder, (std::vector<std::string>{"--file-selection", "--modal", "--title=Copies are saved in this folder",
                                                "--separator=\n", "--attach=7", "--directory", "--ok-label=Save here"}));
}

TEST(FileDialog, KeepsOnlyAbsolutePathsThatExist) {
    TempDir dir;
    write_file(dir / "b.mp4", "x");
    write_file(dir / "a b.mp4", "x");
    const std::string answer = "relative.mp4\n" + (dir / "b.mp4").native() + "\n\n" + (dir / "gone.mp4").native() +
                               "\n" + (dir / "a b.mp4").native();
    // From the answer, relative.mp4 goes for being relative, the empty line goes, and gone.mp4
    // goes because it doesn't exist. "a b.mp4" keeps its space and sorts before "b.mp4".
    EXPECT_EQ(file_dialog_paths(answer, false), (std::vector<fs::path>{dir / "a b.mp4", dir / "b.mp4"}));
    EXPECT_TRUE(file_dialog_paths("", false).empty());
    // In folder mode the file b.mp4 is dropped and only the folder is kept.
    EXPECT_EQ(file_dialog_paths(dir.path().native() + "\n" + (dir / "b.mp4").native(), true),
              std::vector<fs::path>{dir.path()});
}

}  // namespace
}  // namespace tamsel
