/*
 * Tests the file helpers that pick out video files, name an output copy, write it under a hidden
 * temporary name and move it onto a free name, and find the cache, log, settings and Downloads
 * folders from the environment. output_file_name picks the copy's name, and temporary_path makes a
 * scratch name beside it. place_copy then renames the scratch file onto the first name not yet
 * taken, counting up, and never replaces a file. Each test works in its own TempDir and changes
 * HOME and XDG variables only through ScopedEnv objects held for a block.
 */
#include "folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "test_support.h"
#include "utf8.h"

namespace tamsel {
namespace {

using testing::exists_on_disk;
using testing::folder_names;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Matching looks at the last extension, in any letter case. A name that is only an extension or
// ends in a dot is not a video. A trailing .part and a hidden temporary copy are not videos
// either.
TEST(Folders, RecognisesVideoFilesByExtension) {
    const struct {
        const char* name;
        bool video;
    } cases[] = {
        {"Clip.MP4", true},   {"clip.Mkv", true},         {"a.b.webm", true},       {"/x/y/movie.m2ts", true},
        {"c.3g2", true},      {"c.264", true},            {"c.HEVC", true},         {"c.qt", true},
        {"clip", false},      {".mp4", false},            {"clip.mp4.part", false}, {".clip.tamsel-0a1b2c3d.mp4", false},
        {"..", false},        {"", false},                {"folder/", false},       {"clip.", false},
        {"clip.mp5", false},  {"clip.jpg", false},
        // What cameras, discs and phones write besides.
        {"C0001.MXF", true},  {"lecture.ogv", true},      {"VTS_01_1.VOB", true},   {"tape.dv", true},
        {"MOV001.MOD", true}, {"MOV001.TOD", true},       {"hdv.m2t", true},        {"reaction.gif", true},
        {"clip.m2v", true},   {"old.rmvb", true},         {"song.mp3", false},      {"picture.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_video_file(c.name), c.video) << c.name;
}

// A temporary name needs both a leading dot and the tamsel marker; a visible name with the marker,
// or a hidden name without it, does not count. Only the file name is checked, not the folders
// before it.
TEST(Folders, RecognisesTemporaryNames) {
    EXPECT_TRUE(is_temporary_name("/x/.clip.tamsel-0a1b2c3d.mp4"));
    EXPECT_TRUE(is_temporary_name(".tamsel-write-test-12"));
    EXPECT_FALSE(is_temporary_name("clip.tamsel-0a1b2c3d.mp4"));
    EXPECT_FALSE(is_temporary_name(".clip.mp4"));
}

// A name is the source stem plus the label in brackets, always with .mp4. When the predicate calls
// a name taken, a number counting up from 2 is added after the bracket.
TEST(Folders, OutputNamesCountUpPastTakenNames) {
    TempDir dir;
    const fs::path source = dir / "clip.mov";
    auto taken = [](const fs::path& path) { return exists_on_disk(path); };
    EXPECT_EQ(output_file_name(source, "Email", dir.path(), taken), dir / "clip (Email).mp4");
    write_file(dir / "clip (Email).mp4", "x");
    EXPECT_EQ(output_file_name(source, "Email", dir.path(), taken), dir / "clip (Email) 2.mp4");
    write_file(dir / "clip (Email) 2.mp4", "x");
    EXPECT_EQ(output_file_name(source, "Email", dir.path(), taken), dir / "clip (Email) 3.mp4");
    // Another folder, another label.
    EXPECT_EQ(output_file_name(source, "Discord Nitro", "/elsewhere", taken),
              fs::path("/elsewhere/clip (Discord Nitro).mp4"));
}

// Only the last extension is dropped from the stem; a hidden name or a name with no extension is
// used whole.
TEST(Folders, OutputNameStemRules) {
    auto never = [](const fs::path&) { return false; };
    EXPECT_EQ(output_file_name("/v/a.b.mkv", "Email", "/o", never), fs::path("/o/a.b (Email).mp4"));
    EXPECT_EQ(output_file_name("/v/.hidden", "Email", "/o", never), fs::path("/o/.hidden (Email).mp4"));
    EXPECT_EQ(output_file_name("/v/noext", "25 MB", "/o", never), fs::path("/o/noext (25 MB).mp4"));
}

// Besides asking the predicate, output_file_name refuses a candidate that is the source file
// itself. It checks the file on disk, not the path: a hard link shares the source's file, so
// writing through it would overwrite the source.
TEST(Folders, OutputNameNeverNamesTheSourceItself) {
    TempDir dir;
    write_file(dir / "movie.mov", "source");
    // The first candidate is the same file as the source (a hard link to it):
    // even a predicate that calls nothing taken never gets it.
    ASSERT_EQ(::link((dir / "movie.mov").c_str(), (dir / "movie (Email).mp4").c_str()), 0);
    // Here the source path already carries the label, and the result is the first candidate built
    // from its whole stem.
    const fs::path name = output_file_name(dir / "movie (Email).mp4", "Email", dir.path(),
                                           [](const fs::path&) { return false; });
    EXPECT_EQ(name, dir / "movie (Email) (Email).mp4");
    // This predicate calls the hard-linked name free, so only the same-file check moves the result
    // on to the numbered name.
    const fs::path linked = output_file_name(dir / "movie.mov", "Email", dir.path(), [&](const fs::path& path) {
        return path == dir / "movie (Email).mp4" ? false : exists_on_disk(path);
    });
    // "movie (Email).mp4" is not the source's path, but it is the source's file.
    EXPECT_EQ(linked, dir / "movie (Email) 2.mp4");
}

// A long stem is cut so that four names each fit in 255 bytes: the output, its temporary, the
// finishing name built from the temporary, and a name numbered with the largest 32-bit value.
TEST(Folders, LongStemsAreCutSoEveryNameFits) {
    TempDir dir;
    // 125 two-byte characters: a cut in the middle of one would make bad UTF-8.
    std::string stem;
    // 125 copies of é make 250 bytes, too long once the label and suffixes are added, so the stem
    // must be cut.
    for (int i = 0; i < 125; ++i) stem += "é";
    const fs::path source = dir / (stem + ".mov");
    // Every name except the one numbered 2 is called taken, so the cut stem must also go through
    // the counting step.
    const fs::path output = output_file_name(source, "Smaller, same quality", dir.path(), [](const fs::path& path) {
        return path.filename().native().find(" 2.mp4") == std::string::npos;  // only the numbered name is free
    });
    const std::string name = output.filename().native();
    EXPECT_TRUE(is_valid_utf8(name));
    EXPECT_TRUE(name.ends_with(" (Smaller, same quality) 2.mp4")) << name;
    const fs::path temporary = temporary_path(output);
    const std::string finishing = "." + temporary.filename().native() + ".index-first";
    // This models place_copy counting all the way to the largest 32-bit number after the output's
    // stem.
    const std::string placed = output.stem().native() + " 4294967295.mp4";
    for (const std::string& each : {name, temporary.filename().native(), finishing, placed}) {
        EXPECT_LE(each.size(), 255u) << each;
    }
    // Each name really can be made.
    write_file(temporary, "x");
    write_file(dir / finishing, "x");
    EXPECT_TRUE(exists_on_disk(temporary));
    EXPECT_TRUE(exists_on_disk(dir / finishing));
    // A short stem is kept whole.
    EXPECT_EQ(output_file_name(dir / "short.mov", "Email", dir.path(), [](const fs::path&) { return false; }),
              dir / "short (Email).mp4");
}

// A temporary path sits in the output's folder and starts with a dot. After the marker it holds
// eight lower-case hex digits, and it keeps the .mp4 ending. Two calls give different paths, and
// neither counts as a video.
TEST(Folders, TemporaryPathsAreHiddenFreshAndBesideTheOutput) {
    const fs::path output = "/videos/clip (Email).mp4";
    const fs::path a = temporary_path(output);
    const fs::path b = temporary_path(output);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), fs::path("/videos"));
    const std::string name = a.filename().native();
    ASSERT_EQ(name.size(), std::string(".clip (Email).tamsel-00000000.mp4").size());
    EXPECT_TRUE(name.starts_with(".clip (Email).tamsel-"));
    EXPECT_TRUE(name.ends_with(".mp4"));
    const std::string hex = name.substr(std::string(".clip (Email).tamsel-").size(), 8);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_TRUE(is_temporary_name(a));
    EXPECT_FALSE(is_video_file(a));
    // A bare file name gets '.' as its folder, not an empty path.
    EXPECT_EQ(temporary_path("out.mp4").parent_path(), fs::path("."));

    // Calls in a row differ even within one nanosecond: the counter moves.
    for (int i = 0; i < 1000; ++i) EXPECT_NE(temporary_path(output), temporary_path(output));
}

// place_copy counts up from the wanted name the same way output_file_name does, skipping each
// existing file. On success the temporary is gone, because it was renamed rather than copied.
TEST(Folders, PlacingACopyNeverOverwrites) {
    TempDir dir;
    write_file(dir / "out.mp4", "first");
    write_file(dir / "out 2.mp4", "second");
    const fs::path temporary = temporary_path(dir / "out.mp4");
    write_file(temporary, "copy");
    const Result<fs::path> placed = place_copy(temporary, dir / "out.mp4");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, dir / "out 3.mp4");
    EXPECT_EQ(read_file(dir / "out.mp4"), "first");
    EXPECT_EQ(read_file(dir / "out 2.mp4"), "second");
    EXPECT_EQ(read_file(dir / "out 3.mp4"), "copy");
    EXPECT_FALSE(exists_on_disk(temporary));
}

// A symlink takes its name even when its target is missing, so the check looks at the name, not
// the target, and the link is left as it was.
TEST(Folders, ADanglingLinkTakesAName) {
    TempDir dir;
    fs::create_symlink(dir / "nowhere", dir / "out.mp4");
    const fs::path temporary = temporary_path(dir / "out.mp4");
    write_file(temporary, "copy");
    const Result<fs::path> placed = place_copy(temporary, dir / "out.mp4");
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, dir / "out 2.mp4");
    EXPECT_TRUE(fs::is_symlink(dir / "out.mp4"));
}

// Four threads rename four temporaries onto one wanted name, over twenty rounds. Each copy must
// land on its own name with its own bytes, and the folder must end with exactly four files. So no
// rename replaced another, and no temporary was left behind.
TEST(Folders, TwoThreadsPlacingOntoOneNameBothSucceed) {
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        constexpr int kThreads = 4;
        std::vector<fs::path> temporaries;
        for (int t = 0; t < kThreads; ++t) {
            temporaries.push_back(temporary_path(dir / "clip (Email).mp4"));
            write_file(temporaries.back(), "copy " + std::to_string(t));
        }
        // Each thread fills only its own slot, and the join below makes those writes visible
        // before the checks read them.
        std::vector<std::optional<Result<fs::path>>> results(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] { results[t].emplace(place_copy(temporaries[t], dir / "clip (Email).mp4")); });
        }
        for (std::thread& thread : threads) thread.join();
        std::set<fs::path> finals;
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(*results[t]) << results[t]->error();
            finals.insert(results[t]->value());
            EXPECT_EQ(read_file(results[t]->value()), "copy " + std::to_string(t));
        }
        EXPECT_EQ(finals.size(), static_cast<size_t>(kThreads));
        EXPECT_EQ(folder_names(dir.path()).size(), static_cast<size_t>(kThreads));
    }
}

// A failed placement returns the system's error text, and the temporary stays where it was.
TEST(Folders, PlacingReportsTheSystemsError) {
    TempDir dir;
    // A temporary that does not exist gives the no-such-file message.
    const Result<fs::path> missing = place_copy(dir / ".gone.tamsel-00000000.mp4", dir / "out.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    write_file(dir / "file", "x");
    write_file(dir / "temp", "copy");
    // A target folder that is really a regular file gives the not-a-directory message.
    const Result<fs::path> beneath_file = place_copy(dir / "temp", dir / "file" / "out.mp4");
    ASSERT_FALSE(beneath_file);
    EXPECT_EQ(beneath_file.error(), "Not a directory");
    EXPECT_EQ(read_file(dir / "temp"), "copy");
}

// rename_no_replace returns an error code. It is file_exists when the target name is taken, and
// both files are left as they were. An empty code means the move happened.
TEST(Folders, RenameNoReplaceLeavesTakenNamesAlone) {
    TempDir dir;
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    EXPECT_EQ(rename_no_replace(dir / "a", dir / "b"), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "a"), "a");
    EXPECT_EQ(read_file(dir / "b"), "b");
    EXPECT_FALSE(rename_no_replace(dir / "a", dir / "c"));
    EXPECT_EQ(read_file(dir / "c"), "a");
    EXPECT_FALSE(exists_on_disk(dir / "a"));
}

// A folder passes only if it exists, is a folder and actually accepts a new file. A path to a
// regular file, beneath one, or missing fails.
TEST(Folders, WriteTestFindsFoldersThatTakeFiles) {
    TempDir dir;
    write_file(dir / "file", "x");
    EXPECT_TRUE(is_writable_folder(dir.path()));
    EXPECT_FALSE(is_writable_folder(dir / "file"));             // not a folder
    EXPECT_FALSE(is_writable_folder(dir / "file" / "below"));   // beneath a regular file
    EXPECT_FALSE(is_writable_folder(dir / "missing"));
    // A leftover of a crashed run with this very name does not matter.
    write_file(dir / (".tamsel-write-test-" + std::to_string(::getpid())), "");
    EXPECT_TRUE(is_writable_folder(dir.path()));
    // The two names are the regular file and the leftover, so the test made no file of its own
    // remain.
    EXPECT_EQ(folder_names(dir.path()).size(), 2u);  // nothing new left behind
}

// With no chosen folder, the copy goes beside the source, and a writable chosen folder is used as
// given. When the folder that would be used takes no files, the copy goes to HOME/Downloads, and
// fell_back_to_downloads reports that.
TEST(Folders, OutputFolderFallsBackToDownloads) {
    TempDir dir;
    TempDir home;
    const ScopedEnv home_env("HOME", home.path().native());
    // With XDG_CONFIG_HOME unset, Downloads is looked up under HOME's .config. The test home has
    // none, so the answer is HOME/Downloads.
    const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(dir / "videos");
    write_file(dir / "file", "x");
    const fs::path source = dir / "videos" / "clip.mov";

    const OutputFolder beside = choose_output_folder(source, std::nullopt);
    EXPECT_EQ(beside.folder, dir / "videos");
    EXPECT_FALSE(beside.fell_back_to_downloads);

    const OutputFolder chosen = choose_output_folder(source, dir.path());
    EXPECT_EQ(chosen.folder, dir.path());
    EXPECT_FALSE(chosen.fell_back_to_downloads);

    // A chosen folder that takes no files sends the copy to Downloads, even
    // though the source's folder would take it.
    const OutputFolder unwritable = choose_output_folder(source, dir / "file" / "below");
    EXPECT_EQ(unwritable.folder, home / "Downloads");
    EXPECT_TRUE(unwritable.fell_back_to_downloads);

    const OutputFolder source_unwritable = choose_output_folder(dir / "file" / "clip.mov", std::nullopt);
    EXPECT_EQ(source_unwritable.folder, home / "Downloads");
    EXPECT_TRUE(source_unwritable.fell_back_to_downloads);
}

// A non-empty TAMSEL_CACHE_DIR is used as it is. Otherwise an absolute XDG_CACHE_HOME gets the
// app's two-level subfolder added. A relative or unset one falls back to HOME/.cache with the same
// subfolder.
TEST(Folders, CacheFolderFollowsTheOverrideAndXdg) {
    const ScopedEnv home("HOME", "/home/ann");
    {
        const ScopedEnv cache("TAMSEL_CACHE_DIR", "/tmp/elsewhere");
        EXPECT_EQ(cache_dir(), fs::path("/tmp/elsewhere"));
        // The log is no longer the cache's: it stays in the state folder.
        const ScopedEnv state("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(logs_dir(), fs::path("/home/ann/.local/state/tamsel"));
    }
    // An empty override counts as unset for the cache folder.
    const ScopedEnv empty_override("TAMSEL_CACHE_DIR", "");
    {
        const ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/ann");
        EXPECT_EQ(cache_dir(), fs::path("/var/cache/ann/Orvane/Tamsel"));
    }
    {
        const ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
        EXPECT_EQ(cache_dir(), fs::path("/home/ann/.cache/Orvane/Tamsel"));
    }
    const ScopedEnv unset("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(cache_dir(), fs::path("/home/ann/.cache/Orvane/Tamsel"));
}

// Only an absolute XDG_STATE_HOME is used. Unset, empty or relative values, including ./state,
// fall back to HOME/.local/state. In every case tamsel is added at the end.
TEST(Folders, LogsFolderFollowsXdgStateHome) {
    const ScopedEnv home("HOME", "/home/ann");
    const struct {
        std::optional<std::string> value;
        fs::path folder;
    } cases[] = {
        {std::nullopt, "/home/ann/.local/state/tamsel"},
        {"", "/home/ann/.local/state/tamsel"},
        {"state", "/home/ann/.local/state/tamsel"},
        {"./state", "/home/ann/.local/state/tamsel"},
        {"/var/state/ann", "/var/state/ann/tamsel"},
    };
    for (const auto& c : cases) {
        const ScopedEnv state("XDG_STATE_HOME", c.value);
        EXPECT_EQ(logs_dir(), c.folder) << c.value.value_or("(unset)");
    }
}

// With TAMSEL_AUTOMATION unset, settings follow XDG_CONFIG_HOME, or HOME/.config when that is
// unset. Once TAMSEL_AUTOMATION is set, settings move to automation-settings under the cache
// folder instead.
TEST(Folders, SettingsFolderMovesUnderAutomation) {
    const ScopedEnv home("HOME", "/home/ann");
    const ScopedEnv cache("TAMSEL_CACHE_DIR", "/tmp/c");
    {
        const ScopedEnv automation("TAMSEL_AUTOMATION", std::nullopt);
        const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(settings_dir(), fs::path("/home/ann/.config/Orvane/Tamsel"));
    }
    {
        const ScopedEnv automation("TAMSEL_AUTOMATION", std::nullopt);
        const ScopedEnv config("XDG_CONFIG_HOME", "/etc/ann");
        EXPECT_EQ(settings_dir(), fs::path("/etc/ann/Orvane/Tamsel"));
    }
    const ScopedEnv automation("TAMSEL_AUTOMATION", "");  // set, even empty
    EXPECT_EQ(settings_dir(), fs::path("/tmp/c/automation-settings"));
}

// With no user-dirs file, Downloads is HOME/Downloads. In the file, the XDG_DOWNLOAD_DIR line may
// have spaces around the key and the equals sign. $HOME is expanded only when it is a whole path
// part, and backslash-escaped quotes are kept. Relative values, commented lines and longer key
// names are ignored.
TEST(Folders, DownloadsFolderComesFromUserDirs) {
    TempDir home;
    const ScopedEnv home_env("HOME", home.path().native());
    const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(downloads_dir(), home / "Downloads");
    fs::create_directories(home / ".config");
    const struct {
        const char* line;
        fs::path expected;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"", home / "Fetched"},
        {"  XDG_DOWNLOAD_DIR = \"/srv/dl\"", "/srv/dl"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/With \\\"quote\\\"\"", home / "With \"quote\""},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"", home / "Downloads"},
        {"# XDG_DOWNLOAD_DIR=\"/commented\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIRX=\"/other\"", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOMEx/dl\"", home / "Downloads"},
    };
    for (const auto& c : cases) {
        // Each case rewrites the whole file with an unrelated line first, so the parser must find
        // the key among other entries.
        write_file(home / ".config" / "user-dirs.dirs", std::string("XDG_MUSIC_DIR=\"$HOME/Music\"\n") + c.line + "\n");
        EXPECT_EQ(downloads_dir(), c.expected) << c.line;
    }
}

// user-dirs.dirs holds a few lines; a file of a megabyte (sparse here) is
// no one's list of folders and is not read: Downloads in the home folder.
TEST(Folders, AnOversizeUserDirsIsNotRead) {
    TempDir home;
    const ScopedEnv home_env("HOME", home.path().native());
    const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(home / ".config");
    const fs::path dirs = home / ".config" / "user-dirs.dirs";
    write_file(dirs, "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    EXPECT_EQ(downloads_dir(), fs::path("/srv/dl"));
    // Growing the file to 2^20 bytes keeps its valid line, yet the size alone makes downloads_dir
    // skip the file.
    fs::resize_file(dirs, std::uintmax_t{1} << 20);
    EXPECT_EQ(downloads_dir(), home / "Downloads");
}

}  // namespace
}  // namespace tamsel
