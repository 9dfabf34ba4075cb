/*
 * Checks the sort key for queued files: only the file name counts, lower-cased across scripts and
 * compared byte by byte, never the folder.
 */
#include "queue.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamsel {
namespace {

namespace fs = std::filesystem;

TEST(FileNameOrder, LowerCasesTheNameAndComparesItsBytes) {
    EXPECT_EQ(file_name_key("/videos/Ärger.MP4"), "ärger.mp4");
    EXPECT_EQ(file_name_key("/videos/ΣΟΦΙΑ.mov"), "σοφια.mov");
    EXPECT_EQ(file_name_key("/videos/"), "");
    EXPECT_EQ(file_name_key(""), "");
    // A byte that is not valid UTF-8 is replaced in the key, not dropped.
    EXPECT_EQ(file_name_key(fs::path("/videos/bad\xff.mp4")), "bad\xef\xbf\xbd.mp4");

    std::vector<fs::path> paths = {"/z/b.mp4", "/a/A.mov", "/c.mkv", "/x/clip 10.mp4", "/x/clip 2.mp4",
                                   "/x/clip.mp4", "/x/Ärger.mp4", "/x/Zebra.mp4", "/"};
    std::stable_sort(paths.begin(), paths.end(), compare_by_file_name);
    // No name first; then bytes: a prefix before what extends it, "ä"
    // (0xC3 0xA4) after every ASCII letter.
    EXPECT_EQ(paths, (std::vector<fs::path>{"/", "/a/A.mov", "/z/b.mp4", "/c.mkv", "/x/clip 10.mp4", "/x/clip 2.mp4",
                                            "/x/clip.mp4", "/x/Zebra.mp4", "/x/Ärger.mp4"}));
    // Names equal once lower-cased compare equal both ways, whatever their folders, so stable_sort
    // keeps them in their given order.
    EXPECT_FALSE(compare_by_file_name("/a/Same.mp4", "/b/same.mp4"));
    EXPECT_FALSE(compare_by_file_name("/b/same.mp4", "/a/Same.mp4"));
}

}  // namespace
}  // namespace tamsel
