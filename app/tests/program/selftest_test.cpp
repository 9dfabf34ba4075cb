/*
 * Tests the helpers of the console modes: how poster_is_upright judges a painted portrait picture
 * and spoiled copies of it, how cancel_after_progress sets a shared cancel flag, the folder
 * listings of cancel leftovers and hidden files, how scratch_dir picks and empties a folder for
 * each process, and the text helpers report_lines and quoted_list. upright_picture paints a
 * picture that passes, fill_region then overwrites one rectangle of it, and each case checks the
 * verdict. The ScratchDir tests set TAMSEL_CACHE_DIR or TMPDIR through ScopedEnv, so the folder
 * chosen follows the environment at the moment of the call.
 */
#include "console/selftest.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "console/console.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Three 8-bit channels; paint sets alpha to 255 itself, and fill_region leaves alpha as it was.
struct Rgb {
    std::uint8_t r, g, b;
};

// A picture painted like an upright poster of the portrait test clip: a dark
// left edge, a blue top-right corner and a bright band on the right.
FrameImage upright_picture(std::uint32_t width, std::uint32_t height) {
    // RGBA, 4 bytes a pixel, row by row; the size_t operand keeps the byte count from wrapping in
    // 32 bits.
    FrameImage picture{std::vector<std::uint8_t>(4 * std::size_t{width} * height), width, height};
    auto paint = [&](std::uint32_t x, std::uint32_t y, Rgb c) {
        // For example, pixel (2, 1) of a 180-wide picture starts at byte 4 × (180 + 2) = 728.
        const std::size_t at = 4 * (std::size_t{y} * width + x);
        picture.pixels[at] = c.r;
        picture.pixels[at + 1] = c.g;
        picture.pixels[at + 2] = c.b;
        picture.pixels[at + 3] = 255;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            Rgb colour{200, 120, 90};  // the gradient's warm middle
            // Integer division: at 180 × 320 the dark columns are x < 18, and the corner is y < 40
            // with x ≥ 135, painted last so it wins where the two meet.
            if (x < width / 10) colour = {20, 20, 30};                                 // skyline
            if (y < height / 8 && x >= width * 3 / 4) colour = {30, 35, 90};         // corner
            paint(x, y, colour);
        }
    }
    return picture;
}

// Half-open rectangle [x0, x1) × [y0, y1), with no bounds check, so callers keep it inside the
// picture.
void fill_region(FrameImage& picture, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, Rgb c) {
    for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
            const std::size_t at = 4 * (std::size_t{y} * picture.width + x);
            picture.pixels[at] = c.r;
            picture.pixels[at + 1] = c.g;
            picture.pixels[at + 2] = c.b;
        }
    }
}

TEST(PosterIsUpright, HoldsForTheUprightPortraitPicture) {
    EXPECT_TRUE(poster_is_upright(upright_picture(180, 320)));
}

TEST(PosterIsUpright, FailsWhenAnyPartOfThePictureIsWrong) {
    struct Case {
        const char* what;
        std::function<void(FrameImage&)> spoil;
    };
    // Each case spoils one region of the 180 × 320 picture: columns 0–8, the corner 144–179 ×
    // 0–31, or the band 162–179 × 96–223.
    const Case cases[] = {
        {"a bright left edge", [](FrameImage& p) { fill_region(p, 0, 0, 9, p.height, {20, 20, 60}); }},
        {"a red corner", [](FrameImage& p) { fill_region(p, 144, 0, 180, 32, {90, 35, 80}); }},
        {"a dim corner", [](FrameImage& p) { fill_region(p, 144, 0, 180, 32, {10, 20, 40}); }},
        {"a dark right band", [](FrameImage& p) { fill_region(p, 162, 96, 180, 224, {80, 80, 80}); }},
    };
    for (const Case& c : cases) {
        // A fresh picture for each case, so only one spoil is ever in play.
        FrameImage picture = upright_picture(180, 320);
        c.spoil(picture);
        EXPECT_FALSE(poster_is_upright(picture)) << c.what;
    }
}

TEST(PosterIsUpright, LandscapeSquareAndTinyPicturesAreNeverUpright) {
    // Each is painted the upright way, but its shape rules it out.
    EXPECT_FALSE(poster_is_upright(upright_picture(320, 180)));
    EXPECT_FALSE(poster_is_upright(upright_picture(200, 200)));
    // Under ten rows the corner is empty: its blue mean is 0.
    EXPECT_FALSE(poster_is_upright(upright_picture(4, 9)));
    // An empty picture, with no pixels and zero size.
    EXPECT_FALSE(poster_is_upright(FrameImage{}));
}

TEST(PosterIsUpright, ANarrowPictureHasNoLeftStripAndCountsItDark) {
    // 19 pixels wide: the strip is 0 columns, and the bright left edge that
    // would fail a wider picture is not looked at.
    FrameImage picture = upright_picture(19, 40);
    // Column 0 made near white, which poster_is_upright must not look at for this width.
    fill_region(picture, 0, 0, 1, 40, {250, 250, 250});
    EXPECT_TRUE(poster_is_upright(picture));
}

TEST(PosterIsUpright, APictureShorterThanItsSizeIsNotReadPastItsEnd) {
    FrameImage picture = upright_picture(180, 320);
    // The buffer is cut to 100 bytes while width and height still claim 180 × 320.
    picture.pixels.resize(100);
    EXPECT_FALSE(poster_is_upright(picture));
}

TEST(CancelAfterProgress, SetsTheFlagOnlyPastAFifth) {
    const CancelFlag cancel = new_cancel_flag();
    const CopyProgressFn progress = cancel_after_progress(cancel);
    // 0.2 is exactly a fifth and does not trip the flag; only 0.21, past it, does.
    progress(0.1, 1);
    progress(0.2, 2);
    EXPECT_FALSE(cancel->load());
    progress(0.21, 1);
    EXPECT_TRUE(cancel->load());
}

TEST(FolderLists, PickTheLeftoversOfACancelAndTheHiddenFiles) {
    TempDir dir;
    // cancel.mp4x and clip.mp4 are decoys that must not count as leftovers.
    for (const char* name : {"cancel.mp4", ".cancel.tamsel-1.mp4", "clip.mp4", ".hidden", "a.tamsel-b", "cancel.mp4x"}) {
        write_file(dir / name, "x");
    }
    fs::create_directory(dir / ".folder");
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_EQ(sorted(list_cancel_leftovers(dir.path())),
              (std::vector<std::string>{".cancel.tamsel-1.mp4", "a.tamsel-b", "cancel.mp4"}));
    EXPECT_EQ(sorted(list_hidden_files(dir.path())),
              (std::vector<std::string>{".cancel.tamsel-1.mp4", ".folder", ".hidden"}));
    // A missing folder, or a path that is a file, yields an empty list rather than an error.
    EXPECT_TRUE(list_cancel_leftovers(dir / "missing").empty());
    EXPECT_TRUE(list_hidden_files(dir / "clip.mp4").empty());
}

TEST(ScratchDir, IsFreshAndNamedAfterTheModeAndProcess) {
    TempDir cache;
    const ScopedEnv env("TAMSEL_CACHE_DIR", cache.path().native());
    // Named after the mode and this process, e.g. pid 4321 gives tamsel-selftest-4321.
    const fs::path expected = cache / fmt::format("tamsel-selftest-{}", ::getpid());
    // Content left there by an earlier run with the same pid, which scratch_dir must clear.
    fs::create_directories(expected / "old");
    write_file(expected / ".old.tamsel-x.mp4", "left by a run that was killed");

    EXPECT_EQ(scratch_dir("selftest"), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_TRUE(fs::is_empty(expected));
}

TEST(ScratchDir, FallsBackToTheTemporaryFolderWhenTheCacheIsUnsetOrEmpty) {
    TempDir temporary;
    const ScopedEnv tmpdir("TMPDIR", temporary.path().native());
    // Unset and empty are both covered, and both must land in TMPDIR.
    for (const std::optional<std::string>& cache : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const ScopedEnv env("TAMSEL_CACHE_DIR", cache);
        const fs::path folder = scratch_dir("bench");
        EXPECT_EQ(folder, temporary / fmt::format("tamsel-bench-{}", ::getpid()));
        EXPECT_TRUE(fs::is_directory(folder));
    }
}

TEST(ScratchDir, BeneathAFileGivesAPathThatCannotBeWrittenInto) {
    TempDir dir;
    write_file(dir / "file", "x");
    const ScopedEnv env("TAMSEL_CACHE_DIR", (dir / "file").native());
    const fs::path folder = scratch_dir("selftest");
    // A path is still returned beneath the file, but nothing is created there.
    EXPECT_EQ(folder.parent_path(), dir / "file");
    EXPECT_FALSE(fs::exists(folder));
}

TEST(ConsoleText, ReportLinesSplitAtLineFeeds) {
    EXPECT_EQ(report_lines(""), std::vector<std::string>{});
    EXPECT_EQ(report_lines("one"), std::vector<std::string>{"one"});
    EXPECT_EQ(report_lines("one\r\ntwo\n"), (std::vector<std::string>{"one", "two"}));
    // A CR is dropped only before a LF, an empty line is kept, and a final LF adds no empty line.
    EXPECT_EQ(report_lines("one\n\nthree\r"), (std::vector<std::string>{"one", "", "three\r"}));
}

TEST(ConsoleText, QuotedListsEscapeWhatWouldBreakThem) {
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({".a.tamsel-1.mp4", "cancel.mp4"}), R"([".a.tamsel-1.mp4", "cancel.mp4"])");
    EXPECT_EQ(quoted_list({"say \"hi\"\\", "tab\there\n", std::string("\x01z", 2), "café"}),
              R"(["say \"hi\"\\", "tab\there\n", "\u{1}z", "café"])");
}

}  // namespace
}  // namespace tamsel
