// How copies end when something outside the program stops them: the disk
// that fills while a pass writes, the source that a recorder is still
// writing. Each ends with one sentence of the program's own and leaves
// nothing beside the user's video.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "folders.h"
#include "media/atoms.h"
#include "media/clip.h"
#include "media/convert.h"
#include "media/encode.h"
#include "media/probe.h"
#include "media_fixtures.h"
#include "recorder.h"
#include "test_support.h"
#include "waits.h"

extern char** environ;

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::Layout;
using testing::Recorder;

// Four seconds of 320 × 240 with sound: made in two passes for 1 MB (x264)
// and for "Smaller" in HEVC (x265).
fs::path small_clip() {
    const fs::path path = testing::shared_folder() / "small.mp4";
    if (fs::exists(path)) return path;
    EXPECT_TRUE(write_test_clip(path, {4, 320, 240, 30, 3'000'000, true, false}));
    return path;
}

ConvertRequest request_for(const fs::path& source, const Destination& destination) {
    const Result<VideoInfo> info = probe_video(source);
    EXPECT_TRUE(info) << source;
    ConvertRequest request;
    request.source = source;
    request.info = info ? *info : VideoInfo{};
    request.destination = destination;
    return request;
}

// The names in a folder that are the program's temporaries.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const std::string& name : testing::folder_names(folder)) {
        if (is_temporary_name(name)) names.push_back(name);
    }
    return names;
}

// Which pass of a two-pass copy the files beside it show: while the
// analysis runs, x264 and x265 write "….pass.temp"; once it ended it is
// "….pass", which the final pass reads.
enum class Pass { Analysis, Final };
std::optional<Pass> pass_on_disk(const fs::path& folder) {
    const std::vector<std::string> names = temporaries_in(folder);
    const auto any_ends = [&](std::string_view ending) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(ending); });
    };
    if (any_ends(".pass.temp")) return Pass::Analysis;
    if (any_ends(".pass")) return Pass::Final;
    return std::nullopt;
}

// [SECTION] A disk that fills

// Runs `body` in a child process in which `folder` is a file system of its
// own, `bytes` large: a tmpfs in a mount namespace of the child's own, so
// that nothing outside the child ever sees it. Gives what `body` gave, or
// nothing when this machine lets no process mount one (no CAP_SYS_ADMIN and
// no user namespaces).
std::optional<std::string> on_small_disk(const fs::path& folder, std::uint64_t bytes,
                                         const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        bool own = ::unshare(CLONE_NEWNS) == 0;
        if (!own && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            testing::write_file("/proc/self/setgroups", "deny");
            testing::write_file("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid));
            testing::write_file("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
            own = true;
        }
        const std::string size = fmt::format("size={}", bytes);
        if (!own || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tamsel-test", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            ::_exit(77);
        }
        const std::string said = body();
        (void)!::write(ends[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string said;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return said;
}

// Takes every byte left on the disk of `folder` into a file of the test's own.
void fill(const fs::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string block(64 * 1024, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const std::string bit(512, '\0');
    while (::write(fd, bit.data(), bit.size()) > 0) {
    }
    ::close(fd);
}

class FullDisk : public testing::MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        source_ = small_clip();
        fs::create_directories(disk_);
    }

    // What a copy into the small disk ends with, the disk filled once the
    // copy is in `pass`; then the names left on the disk, each on a line.
    std::optional<std::string> copy_filled_in(const Destination& destination, Pass pass) {
        const ConvertRequest request = request_for(source_, destination);
        return on_small_disk(disk_, 16 << 20, [&] {
            bool filled = false;
            const Result<ConvertOutcome> made =
                convert(request, disk_ / "small (copy).mp4", new_cancel_flag(), [&](double, std::uint32_t) {
                    if (filled || pass_on_disk(disk_) != pass) return;
                    fill(disk_);
                    filled = true;
                });
            std::string said = !filled ? "never filled" : made ? "made " + made->path.filename().native() : made.error();
            for (const std::string& name : testing::folder_names(disk_)) said += "\n" + name;
            return said;
        });
    }

    testing::TempDir scratch_;
    testing::TempDir cache_;
    testing::ScopedEnv cache_env_{"TAMSEL_CACHE_DIR", cache_.path().native()};
    fs::path source_;
    fs::path disk_ = scratch_ / "Videos";
};

const std::string kVideosFull = "The disk that holds Videos is full; make room there and try again.";

TEST_F(FullDisk, ACopyThatFillsTheDiskInEitherPassSaysSoAndLeavesNothing) {
    const struct Case {
        const char* name;
        Destination destination;
        Pass pass;
    } cases[] = {
        {"x264, analysis", Destination::custom(1), Pass::Analysis},
        {"x264, final", Destination::custom(1), Pass::Final},
        {"x265, analysis", Destination::smaller(Codec::Hevc), Pass::Analysis},
        {"x265, final", Destination::smaller(Codec::Hevc), Pass::Final},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> said = copy_filled_in(c.destination, c.pass);
        if (!said) GTEST_SKIP() << "no process here may mount a small file system";
        // The sentence, and on the disk only the filler.
        EXPECT_EQ(*said, kVideosFull + "\nfiller") << c.name;
    }
}

// The copy is written whole, then laid out again with its index first
// beside itself: on a disk without room for that second file.
TEST_F(FullDisk, ACopyWhoseIndexFirstRewriteFillsTheDiskSaysSoAndLeavesItsRewriteNowhere) {
    const fs::path made = scratch_ / "made.mp4";
    ASSERT_TRUE(encode_video(source_, made, plan_copy(request_for(source_, Destination::email()).info,
                                                      Destination::email(), std::nullopt, false, 1.0)
                                                .plan,
                             std::nullopt, new_cancel_flag(), nullptr));
    // Written as the muxer writes it: its index last.
    const fs::path index_last = scratch_ / "index-last.mp4";
    testing::ffmpeg_file(scratch_.path(), "index-last.mp4", {"-i", made.native(), "-c", "copy"});
    ASSERT_FALSE(index_is_first(index_last));
    const std::optional<std::string> said = on_small_disk(disk_, 16 << 20, [&] {
        const fs::path copy = disk_ / "copy.mp4";
        fs::copy_file(index_last, copy);
        fill(disk_);
        const Result<void> finished = finish_mp4(copy, 0, 320, 240);
        std::string text = finished ? "finished" : finished.error();
        for (const std::string& name : testing::folder_names(disk_)) text += "\n" + name;
        return text;
    });
    if (!said) GTEST_SKIP() << "no process here may mount a small file system";
    EXPECT_EQ(*said, kVideosFull + "\ncopy.mp4\nfiller");
}

// [SECTION] A file still being written

// The facts of the file once it holds at least `seconds`.
VideoInfo facts_once_it_holds(const fs::path& path, double seconds) {
    std::optional<VideoInfo> facts;
    testing::wait_until([&] {
        const Result<VideoInfo> info = probe_video(path);
        if (info && info->duration >= seconds) facts = *info;
        return facts.has_value();
    });
    EXPECT_TRUE(facts) << path;
    return facts.value_or(VideoInfo{});
}

// Read when it held half a second, copied once it held one and a half more
// (as a card reads a recording and the user starts its copy later): either a whole
// copy of what the file held when the copy began, or the one sentence that
// says it is still being written. The same file copied once the recorder
// has finished is copied whole, to its last second.
TEST(GrowingSource, AFileStillBeingWrittenIsSaidToBeOrCopiedWholeAndNeverCutShort) {
    set_up_ffmpeg_log();
    testing::TempDir folder;
    testing::TempDir cache;
    const testing::ScopedEnv cache_env("TAMSEL_CACHE_DIR", cache.path().native());
    for (const bool finished : {false, true}) {
        const std::string name = finished ? "finished since it was read" : "still being written";
        const fs::path source = folder / "recording.mp4";
        const fs::path output = folder / "recording (Email).mp4";
        Recorder recorder(source, finished ? std::optional<int>(3) : std::nullopt);
        ASSERT_TRUE(recorder.started());
        ConvertRequest request;
        request.source = source;
        request.info = facts_once_it_holds(source, 0.5);
        request.destination = Destination::email();
        const double read_at_start = facts_once_it_holds(source, request.info.duration + 1.5).duration;
        if (finished) recorder.wait_for_end();
        const double length = finished ? probe_video(source)->duration : read_at_start;

        const Result<ConvertOutcome> made = convert(request, output, new_cancel_flag(), nullptr);
        if (made) {
            const Result<VideoInfo> copy = probe_video(made->path);
            ASSERT_TRUE(copy) << name;
            EXPECT_GE(copy->duration, length - 0.1) << name;
        } else {
            EXPECT_FALSE(finished) << name << ": " << made.error();
            EXPECT_EQ(made.error(), "The video is still being written; try again when it is finished.") << name;
        }
        EXPECT_TRUE(temporaries_in(folder.path()).empty()) << name;
        std::error_code ignored;
        fs::remove(output, ignored);
        fs::remove(source, ignored);
    }
}

// A phone, OBS or a screen recorder writes an MP4's index when it stops:
// while it records, the file is media data alone. Read then, its card says
// it is still being written, while the recorder still writes it; the watch
// that tells so ends with the file's change, on a clock that stands still.
TEST(GrowingSource, AnMp4WithoutItsIndexThatIsStillWrittenIsSaidToBe) {
    set_up_ffmpeg_log();
    testing::TempDir folder;
    const fs::path source = folder / "screen recording.mp4";
    Recorder recorder(source, std::nullopt, Layout::IndexLast);
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(testing::wait_until([&] {
        std::error_code missing;
        const std::uintmax_t size = fs::file_size(source, missing);
        return !missing && size >= 64 * 1024;
    }));
    EXPECT_TRUE(mp4_without_index(source));
    ReadBounds bounds;
    const std::function<std::chrono::steady_clock::time_point()> clock = testing::held_clock();
    bounds.now = clock;
    const Result<VideoInfo> info = probe_video(source, bounds);
    ASSERT_FALSE(info) << info->duration << " s";
    EXPECT_EQ(info.error(), "The video is still being written; try again when it is finished.");
    EXPECT_TRUE(recorder.running());
}

// The same file cut before its index and written no more (a phone that
// died while it recorded): after the watch, on a clock that moves a second
// at each reading, it is a file that can't be read. With its index it reads.
TEST(GrowingSource, AnMp4CutBeforeItsIndexIsNoRecordingInProgress) {
    set_up_ffmpeg_log();
    testing::TempDir folder;
    const fs::path whole = testing::ffmpeg_file(folder.path(), "whole.mp4",
                                                {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=4",
                                                 "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(mp4_without_index(whole));
    const std::string bytes = testing::read_file(whole);
    const std::size_t index = bytes.rfind("moov");
    ASSERT_NE(index, std::string::npos);
    const fs::path cut = folder / "died.mp4";
    testing::write_file(cut, bytes.substr(0, index - 4));
    EXPECT_TRUE(mp4_without_index(cut));
    ReadBounds bounds;
    auto readings = std::make_shared<int>(0);
    const auto start = std::chrono::steady_clock::now();
    bounds.now = [readings, start] { return start + std::chrono::seconds((*readings)++); };
    const Result<VideoInfo> info = probe_video(cut, bounds);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "This file can’t be read as a video.");
    EXPECT_GE(*readings, 3);
}

// A stream without an index that grows while the copy's final pass reads it
// (the rest of it written once that pass has handed pictures on): the final
// pass takes no picture its analysis pass didn't see, and the copy says the
// file is still being written in place of one made past its plan.
TEST(GrowingSource, AFinalPassIsNeverHandedPicturesItsAnalysisPassDidNotSee) {
    set_up_ffmpeg_log();
    testing::TempDir folder;
    const fs::path whole = testing::ffmpeg_file(folder.path(), "whole.ts",
                                                {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=12",
                                                 "-c:v", "libx264", "-g", "30", "-pix_fmt", "yuv420p"});
    const fs::path source = folder / "recording.ts";
    const std::string bytes = testing::read_file(whole);
    // Eight seconds of twelve, cut at a transport packet.
    const std::size_t first = bytes.size() * 2 / 3 / 188 * 188;
    testing::write_file(source, bytes.substr(0, first));
    const ConvertRequest request = request_for(source, Destination::email());
    const Plan plan = plan_copy(request.info, Destination::email(), std::nullopt, false, 1.0).plan;
    ASSERT_TRUE(av::two_pass_work(static_cast<std::uint64_t>(plan.duration * plan.fps)));
    const double share = av::analysis_share(false);
    bool grown = false;
    const fs::path output = folder / "recording (Email).mp4";
    const Result<EncodeOutcome> made = encode_video(source, output, plan, std::nullopt, new_cancel_flag(),
                                                    [&](double fraction) {
                                                        if (grown || fraction <= share) return;
                                                        std::ofstream(source, std::ios::app) << bytes.substr(first);
                                                        grown = true;
                                                    });
    ASSERT_TRUE(grown);
    ASSERT_FALSE(made) << "a copy was made past its analysis";
    EXPECT_EQ(made.error(), "The video is still being written; try again when it is finished.");
    EXPECT_FALSE(fs::exists(output));
}

// Twelve seconds of 640 × 360 with sound, written as a recorder writes
// Matroska (no length in its head, no index), and its first eight seconds:
// the file as it stood when its card read it.
struct GrowingMatroska {
    fs::path source;
    std::string rest;  // what the recorder writes after the first eight seconds
};

GrowingMatroska growing_matroska(const fs::path& folder) {
    const fs::path whole = testing::ffmpeg_file(
        folder, "whole.mkv",
        {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=12", "-f", "lavfi", "-i", "sine=duration=12",
         "-c:v", "libx264", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-live", "1", "-f", "matroska"});
    const std::string bytes = testing::read_file(whole);
    const std::size_t first = bytes.size() * 2 / 3;
    const fs::path source = folder / "recording.mkv";
    testing::write_file(source, bytes.substr(0, first));
    return {source, bytes.substr(first)};
}

// Read when it held eight seconds and copied once the recorder had written
// the rest: both passes read the eight seconds planned and no more than a
// second past them (what a file's stated length may leave out), and the copy
// holds them.
TEST(GrowingSource, BothPassesStopAtThePlannedLength) {
    set_up_ffmpeg_log();
    testing::TempDir folder;
    const GrowingMatroska recording = growing_matroska(folder.path());
    const ConvertRequest request = request_for(recording.source, Destination::email());
    ASSERT_NEAR(request.info.duration, 8, 0.3);
    const Plan plan = plan_copy(request.info, request.destination, std::nullopt, false, 1.0).plan;
    std::ofstream(recording.source, std::ios::app) << recording.rest;
    ASSERT_NEAR(probe_video(recording.source)->duration, 12, 0.1);

    const fs::path output = folder / "recording (Email).mp4";
    const Result<EncodeOutcome> made = encode_video(recording.source, output, plan, std::nullopt, new_cancel_flag(), nullptr);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->pictures.size(), 2u);
    for (const std::uint64_t pictures : made->pictures) {
        EXPECT_LE(pictures, static_cast<std::uint64_t>(std::ceil((plan.duration + 1) * plan.fps)));
    }
    const Result<VideoInfo> copy = probe_video(output);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_GE(copy->duration, plan.duration - 0.1);
    EXPECT_LE(copy->duration, plan.duration + 1.05);
}

// The rest written while the copy's analysis pass reads the file: the copy
// stops at the next picture it reads and says the file is still being
// written, without going on through the pass, and leaves nothing behind.
TEST(GrowingSource, AFileThatGrowsDuringTheCopyIsFoundAtOnce) {
    set_up_ffmpeg_log();
    testing::TempDir folder;
    testing::TempDir cache;
    const testing::ScopedEnv cache_env("TAMSEL_CACHE_DIR", cache.path().native());
    const GrowingMatroska recording = growing_matroska(folder.path());
    const ConvertRequest request = request_for(recording.source, Destination::email());
    bool grown = false;
    int reports_after = 0;
    const Result<ConvertOutcome> made =
        convert(request, folder / "recording (Email).mp4", new_cancel_flag(), [&](double, std::uint32_t) {
            if (grown) {
                ++reports_after;
                return;
            }
            std::ofstream(recording.source, std::ios::app) << recording.rest;
            grown = true;
        });
    ASSERT_TRUE(grown);
    ASSERT_FALSE(made) << made->path;
    EXPECT_EQ(made.error(), "The video is still being written; try again when it is finished.");
    EXPECT_EQ(reports_after, 0);
    EXPECT_TRUE(temporaries_in(folder.path()).empty());
}

// [SECTION] A file cut short

// A clip of less than a second, its index first as downloads have it, cut
// in its media data: where it stops and how long it is are told, and
// neither as 0:00.
TEST(CutSource, ASubSecondFileCutShortIsNeverSaidToLastNothing) {
    set_up_ffmpeg_log();
    testing::TempDir folder;
    testing::TempDir cache;
    const testing::ScopedEnv cache_env("TAMSEL_CACHE_DIR", cache.path().native());
    const fs::path source = testing::ffmpeg_file(
        folder.path(), "blink.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=0.9", "-c:v", "libx264", "-b:v", "8M",
         "-movflags", "+faststart"});
    const ConvertRequest request = request_for(source, Destination::email());
    fs::resize_file(source, fs::file_size(source) / 2);
    const Result<ConvertOutcome> made = convert(request, folder / "blink (Email).mp4", new_cancel_flag(), nullptr);
    ASSERT_FALSE(made) << made->path;
    EXPECT_TRUE(made.error().starts_with("The video stops at 0:00.")) << made.error();
    EXPECT_TRUE(made.error().ends_with(" of 0:00.90; the file may be damaged or still being written.")) << made.error();
    EXPECT_EQ(testing::folder_names(folder.path()), std::vector<std::string>{"blink.mp4"});
}

}  // namespace
}  // namespace tamsel
