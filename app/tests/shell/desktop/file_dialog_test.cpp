// The file dialogs without a display: what each dialog program is asked, how
// its answer is read, and that a dialog that can't be shown is a failure, never
// a cancel. The dialogs on screen are tested in file_dialog_live_test.cpp.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "shell/desktop/desktop.h"
#include "folders.h"
#include "shell/desktop/file_dialog.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using desktop::DialogRequest;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The video filter: the pattern of each kind a folder's scan takes, in any
// letter case, in the table's order.
std::string video_patterns() {
    const std::vector<std::string_view> extensions = desktop::dialog_video_extensions();
    EXPECT_EQ(extensions.size(), video_file_kinds().size());
    std::string patterns;
    for (const std::string_view extension : extensions) {
        if (!patterns.empty()) patterns += ' ';
        patterns += desktop::any_case_pattern(extension);
    }
    return patterns;
}

TEST(FileDialog, TheVideoFilterTakesEachKindInAnyLetterCase) {
    const std::string patterns = video_patterns();
    EXPECT_TRUE(patterns.starts_with("*.[mM][pP]4 *.[mM]4[vV] *.[mM][oO][vV] ")) << patterns;
    for (const char* kind : {" *.3[gG]2 ", " *.264 ", " *.[mM][xX][fF] ", " *.[vV][oO][bB] ", " *.[gG][iI][fF] "})
        EXPECT_NE(patterns.find(kind), std::string::npos) << kind << " is missing from " << patterns;
}

TEST(FileDialog, AsksEachProgramOnlyWhatItAccepts) {
    const DialogRequest videos{std::nullopt, "Choose videos to make smaller", false};
    const DialogRequest folder{7, "Copies are saved in this folder", true};
    using Arguments = std::vector<std::string>;
    EXPECT_EQ(desktop::zenity_arguments(videos),
              (Arguments{"--file-selection", "--modal", "--title=Choose videos to make smaller", "--separator=\n",
                         "--multiple", "--file-filter=Videos | " + video_patterns(),
                         "--file-filter=All files | *"}));
    EXPECT_EQ(desktop::zenity_arguments(folder),
              (Arguments{"--file-selection", "--modal", "--title=Copies are saved in this folder", "--separator=\n",
                         "--attach=7", "--directory"}));
    EXPECT_EQ(desktop::kdialog_arguments(videos),
              (Arguments{"--title", "Choose videos to make smaller", "--multiple", "--separate-output",
                         "--getopenfilename", ".", "Videos (" + video_patterns() + ")|All files (*)"}));
    EXPECT_EQ(desktop::kdialog_arguments(folder), (Arguments{"--title", "Copies are saved in this folder", "--attach",
                                                             "7", "--getexistingdirectory", "."}));
}

TEST(FileDialog, KeepsOnlyAbsolutePathsThatExistFilesInTheirNamesOrder) {
    TempDir dir;
    for (const char* name : {"b.mp4", "A.mov", "c.mkv", "a b.mp4"}) write_file(dir / name, "x");
    fs::create_directory(dir / "copies");
    const std::string answer = "relative.mp4\n" + (dir / "b.mp4").native() + "\n\n" + (dir / "gone.mp4").native() +
                               "\n" + (dir / "c.mkv").native() + "\n" + (dir / "A.mov").native() + "\n" +
                               (dir / "a b.mp4").native();
    EXPECT_EQ(desktop::dialog_answer_paths(answer, false),
              (std::vector<fs::path>{dir / "a b.mp4", dir / "A.mov", dir / "b.mp4", dir / "c.mkv"}));
    EXPECT_TRUE(desktop::dialog_answer_paths("", false).empty());
    // A folder comes back alone, and only a folder.
    EXPECT_EQ(desktop::dialog_answer_paths((dir / "copies").native() + "\n" + dir.path().native(), true),
              std::vector<fs::path>{dir / "copies"});
    EXPECT_TRUE(desktop::dialog_answer_paths((dir / "b.mp4").native(), true).empty());
}

// Where nothing can show a dialog, the user is told, in one sentence.
TEST(FileDialog, NoWayToShowOneIsAFailureNotACancel) {
    TempDir empty;
    const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    const ScopedEnv path("PATH", empty.path().native());
    for (const bool pick_folder : {false, true}) {
        const Result<std::vector<fs::path>> answer =
            file_open_dialog(std::nullopt, "Choose videos to make smaller", pick_folder);
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("Tamsel found no file chooser that works here; install zenity"))
            << answer.error();
        EXPECT_TRUE(answer.error().ends_with(".")) << answer.error();
    }
}

// The real zenity where it can't reach a display ends as it does on a
// cancel, with code 1, but says why.
TEST(FileDialog, ADialogProgramThatCantReachTheDisplayIsNoCancel) {
    const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    const ScopedEnv display("DISPLAY", std::nullopt);
    const ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(desktop::zenity_file_dialog({std::nullopt, "Choose videos to make smaller", false}, {}));
}

// A zenity that refuses its options, as Debian 12's refused an OK label: it
// ends at once with code 255 and says so. A stand-in plays it (the real one
// takes what we now ask).
TEST(FileDialog, ADialogProgramThatRefusesItsOptionsIsNoCancel) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    write_file(dir / "bin" / "zenity", "#!/bin/sh\necho '--ok-label is not supported for this dialog' >&2\nexit 255\n");
    ::chmod((dir / "bin" / "zenity").c_str(), 0755);
    const ScopedEnv path("PATH", (dir / "bin").native());
    const Result<std::vector<fs::path>> answer =
        desktop::zenity_file_dialog({std::nullopt, "Choose videos to make smaller", false}, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "zenity ended with code 255 (--ok-label is not supported for this dialog)");
}

}  // namespace
}  // namespace tamsel
