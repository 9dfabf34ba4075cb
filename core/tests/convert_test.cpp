/*
 * Exercises the copy-making path end to end: first the size rules fits_limit, retry_factor and
 * plan_copy alone, then convert and convert_with on clips generated with ffmpeg, each result
 * inspected with ffprobe. The Conversion fixture makes each source clip once in a shared folder
 * and writes copies into a fresh output folder per test. It records a digest of every source
 * handed to a request, and on teardown checks those sources are unchanged and no temporary name is
 * left. convert_with takes the encode function, so tests can pad, fail or cancel a pass.
 * CopyInAnotherProcess forks a second converter that pauses on a pipe, to be killed or released
 * mid-copy.
 */
#include "media/convert.h"
#include "media/foundation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "ffprobe.h"
#include "folders.h"
#include "media/atoms.h"
#include "media/clip.h"
#include "media/frames.h"
#include "media/probe.h"
#include "media_fixtures.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ConvertRules, SizeCheckKeepsOneAndAHalfPercentFree) {
    // The limit keeps 1.5% in hand: 20,000,000 × 0.985 = 19,700,000 is the largest size that fits,
    // one byte more does not, and with no limit any size fits.
    EXPECT_TRUE(fits_limit(20'000'000, 19'700'000));
    EXPECT_FALSE(fits_limit(20'000'000, 19'700'001));
    EXPECT_TRUE(fits_limit(std::nullopt, 999'999'999'999));
}

TEST(ConvertRules, RetryFactorShrinksWithTheOvershoot) {
    // The expected factor follows from the arguments: 19,168,000 ÷ 21,000,000 = 0.91276, and times
    // 0.97 that gives 0.88538.
    const double factor = retry_factor(1.0, 19'168'000, 21'000'000);
    EXPECT_NEAR(factor, 0.88538, 0.00001);
    VideoInfo video;
    video.duration = 60;
    video.width = 1920;
    video.height = 1080;
    video.has_audio = true;
    // The shrunk factor then scales the target plan_copy gives for a minute of 1080p with sound on
    // Discord's free tier.
    EXPECT_EQ(plan_copy(video, Destination::discord(DiscordTier::Free), std::nullopt, false, factor).plan.target,
              16'967'277);
    EXPECT_EQ(retry_factor(1.0, 19'168'000, 19'000'000), 0.97);  // never above 0.97
}

class Conversion : public testing::MediaTest {
protected:

    // Each clip is made the first time a test of this process asks for it.
    static fs::path clip(const char* name, double seconds, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                         bool sound, bool portrait) {
        const fs::path path = testing::shared_folder() / name;
        // Existence is the only check, so a clip made by an earlier test of the run is reused as
        // it stands.
        if (fs::exists(path)) return path;
        TestClipSpec spec;
        spec.seconds = seconds;
        spec.width = w;
        spec.height = h;
        spec.fps = fps;
        spec.bit_rate = w >= 1280 ? 20'000'000 : 3'000'000;
        spec.sound = sound;
        spec.portrait = portrait;
        EXPECT_TRUE(write_test_clip(path, spec));
        return path;
    }
    static fs::path big() { return clip("big.mp4", 5, 1920, 1080, 30, true, false); }
    static fs::path small() { return clip("small.mp4", 4, 320, 240, 30, true, false); }
    static fs::path portrait() { return clip("portrait.mp4", 2, 640, 360, 30, false, true); }
    static fs::path sixty() { return clip("sixty.mp4", 2, 320, 240, 60, true, false); }
    static fs::path silent() { return clip("silent.mp4", 2, 320, 240, 30, false, false); }
    // A 10-bit HEVC clip tagged BT.2020 with the smpte2084 transfer, so copies can be checked for
    // kept or converted tags.
    static fs::path hdr() {
        const fs::path path = testing::shared_folder() / "hdr.mp4";
        if (fs::exists(path)) return path;
        return testing::ffmpeg_file(
            testing::shared_folder().path(), "hdr.mp4",
            {"-f", "lavfi", "-t", "2", "-i", "testsrc2=size=320x240:rate=30", "-c:v", "libx265", "-pix_fmt",
             "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc",
             "-x265-params", "log-level=error"});
    }

    void SetUp() override {
        MediaTest::SetUp();
        // Each test gets its own empty output folder, so TearDown and the folder listings see only
        // what that test made.
        out_ = std::make_unique<testing::TempDir>();
    }
    void TearDown() override {
        // The sources are never changed, and nothing is left but copies.
        for (const auto& [source, digest] : digests_) EXPECT_EQ(testing::file_digest(source), digest) << source;
        for (const std::string& name : testing::folder_names(out_->path())) {
            EXPECT_FALSE(is_temporary_name(name)) << name << " was left behind";
        }
    }

    ConvertRequest request(const fs::path& source, const Destination& destination,
                           std::optional<TrimRange> trim = std::nullopt) {
        // The digest is taken before probing or converting. emplace keeps the first digest when a
        // source is requested twice.
        digests_.emplace(source, testing::file_digest(source));
        const Result<VideoInfo> info = probe_video(source);
        EXPECT_TRUE(info) << source;
        ConvertRequest r;
        r.source = source;
        // A failed probe is recorded by the expectation above, and the request goes on with an
        // empty VideoInfo rather than stopping the test.
        r.info = info ? *info : VideoInfo{};
        r.destination = destination;
        r.trim = trim;
        return r;
    }

    // Converts into the test's own output folder under the name the queue gives.
    Result<ConvertOutcome> run(const ConvertRequest& r, CancelFlag cancel = new_cancel_flag(),
                               PassProgressFn progress = nullptr) {
        // Smaller copies are labelled "smaller"; other destinations use their own label, which
        // appears in brackets after the source's stem, as in "big (1.6 MB).mp4".
        const std::string label = r.destination.kind == Destination::Kind::Smaller ? "smaller"
                                                                                     : destination_label(r.destination);
        // The predicate tells output_file_name which names are taken; here only files already on
        // disk count.
        const fs::path output = output_file_name(r.source, label, out_->path(),
                                                 [](const fs::path& p) { return fs::exists(p); });
        return convert(r, output, cancel, progress);
    }

    static const json* video_of(const json& probe) { return testing::stream_of_type(probe, "video"); }

    std::unique_ptr<testing::TempDir> out_;
    std::map<fs::path, std::size_t> digests_;
};

TEST_F(Conversion, FullHdForASmallLimitBecomes720p) {
    // Five seconds in 1.6 MB: 1080p does not fit, 720p does.
    const Result<ConvertOutcome> made = run(request(big(), Destination::custom(1.6)));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, out_->path() / "big (1.6 MB).mp4");
    EXPECT_EQ(made->encoder, "x264");
    EXPECT_EQ(made->bytes, fs::file_size(made->path));
    // The file itself must fit under the 1.6 MB limit, and limit reports that bound in bytes.
    EXPECT_LE(made->bytes, 1'600'000u);
    EXPECT_EQ(made->limit, 1'600'000u);
    EXPECT_EQ(made->source_bytes, fs::file_size(big()));
    EXPECT_TRUE(index_is_first(made->path));
    EXPECT_FALSE(has_location(made->path));
    const json probe = testing::ffprobe(made->path);
    const json* video = video_of(probe);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["codec_name"], "h264");
    EXPECT_EQ((*video)["width"], 1280);
    EXPECT_EQ((*video)["height"], 720);
    // 150 frames is all five seconds at 30 fps, so moving to 720p drops no picture.
    EXPECT_EQ((*video)["nb_read_frames"], "150");
    const json* sound = testing::stream_of_type(probe, "audio");
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ((*sound)["codec_name"], "aac");
    EXPECT_EQ((*sound)["sample_rate"], "48000");
}

TEST_F(Conversion, DiscordCopyIsPlacedBesideTheSourceUnderTheDestinationsName) {
    const ConvertRequest r = request(small(), Destination::discord(DiscordTier::Free));
    // With no folder given, the copy goes beside the source rather than to downloads.
    const OutputFolder folder = choose_output_folder(r.source, std::nullopt);
    ASSERT_EQ(folder.folder, r.source.parent_path());
    EXPECT_FALSE(folder.fell_back_to_downloads);
    auto taken = [](const fs::path& p) { return fs::exists(p); };
    const Result<ConvertOutcome> made =
        convert(r, output_file_name(r.source, "Discord", folder.folder, taken), new_cancel_flag(), nullptr);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, r.source.parent_path() / "small (Discord).mp4");
    // A copy that fits at the first attempt reports a single pass.
    EXPECT_EQ(made->passes, 1u);
    // A second copy finds the name taken and takes the next.
    const Result<ConvertOutcome> again =
        convert(r, output_file_name(r.source, "Discord", folder.folder, taken), new_cancel_flag(), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, r.source.parent_path() / "small (Discord) 2.mp4");
    // These copies sit beside the source in the shared folder, outside the fixture's output
    // folder, so they are removed here.
    fs::remove(made->path);
    fs::remove(again->path);
}

TEST_F(Conversion, NameTakenWhilePlacingGoesToTheNextFreeName) {
    const ConvertRequest r = request(silent(), Destination::email());
    const fs::path output = out_->path() / "silent (Email).mp4";
    // The name handed to convert is taken after it was chosen. convert leaves that file as it is
    // and places the copy under the next free name.
    testing::write_file(output, "someone else's file");
    const Result<ConvertOutcome> made = convert(r, output, new_cancel_flag(), nullptr);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, out_->path() / "silent (Email) 2.mp4");
    EXPECT_EQ(testing::read_file(output), "someone else's file");
}

TEST_F(Conversion, TrimmedCopyStartsAtZeroAndLastsTheKeptPart) {
    const Result<ConvertOutcome> made = run(request(small(), Destination::email(), TrimRange{1.0, 2.5}));
    ASSERT_TRUE(made) << made.error();
    // The plan's duration is the kept span, 2.5 − 1.0 = 1.5 s.
    EXPECT_NEAR(made->plan.duration, 1.5, 1e-9);
    const json probe = testing::ffprobe(made->path);
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.5, 0.1);
    const json* video = video_of(probe);
    ASSERT_NE(video, nullptr);
    // 1.5 s at 30 fps is 45 frames, give or take the one at a cut.
    EXPECT_NEAR(std::stoi((*video)["nb_read_frames"].get<std::string>()), 45, 1);
    // -read_intervals %+#1 reads only the first frame, whose time must be zero because the kept
    // part is moved to the start.
    const testing::CommandResult first = testing::run_command(
        {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pts_time", "-read_intervals",
         "%+#1", "-of", "csv=p=0", made->path.native()});
    EXPECT_NEAR(std::stod(first.output), 0.0, 0.001);
}

TEST_F(Conversion, TurnedSourceKeepsItsOrientation) {
    const Result<ConvertOutcome> made = run(request(portrait(), Destination::whatsapp()));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->plan.width, 360);  // as shown
    EXPECT_EQ(made->plan.height, 640);
    const json probe = testing::ffprobe(made->path);
    const json* video = video_of(probe);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["width"], 640);  // as stored
    EXPECT_EQ((*video)["height"], 360);
    int rotation = 0;
    for (const json& side : video->value("side_data_list", json::array())) {
        if (side.contains("rotation")) rotation = side["rotation"].get<int>();
    }
    EXPECT_EQ(rotation, -90);  // ffprobe counts counter-clockwise: shown a quarter turn clockwise
    // Probed again, the copy reports its shown size, matching the plan.
    const Result<VideoInfo> copy = probe_video(made->path);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->width, 360);
    EXPECT_EQ(copy->height, 640);
}

TEST_F(Conversion, SixtyFpsForEmailBecomesThirty) {
    const Result<ConvertOutcome> made = run(request(sixty(), Destination::email()));
    ASSERT_TRUE(made) << made.error();
    const json probe = testing::ffprobe(made->path);
    const json* video = video_of(probe);
    ASSERT_NE(video, nullptr);
    // 60 frames over two seconds at 30 fps: every other source frame is dropped, and the length is
    // kept.
    EXPECT_EQ((*video)["r_frame_rate"], "30/1");
    EXPECT_EQ((*video)["nb_read_frames"], "60");
}

// [SECTION] Frame times of uneven sources

// A frame of a clip whose pictures show their own number as twelve black
// or white columns (bit 0 at the left), with the time an outside reader
// shows it at.
struct NumberedFrame {
    int number = 0;
    double time = 0;
};

std::vector<NumberedFrame> numbered_frames(const fs::path& path) {
    // One best-effort time per decoded frame, one per line.
    const testing::CommandResult times =
        testing::run_command({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "frame=best_effort_timestamp_time", "-of", "csv=p=0", path.native()});
    constexpr int kWidth = 192, kHeight = 96;
    // The same frames, none dropped or repeated (passthrough), as raw 8-bit gray pictures of 192 ×
    // 96 bytes each, back to back.
    const testing::CommandResult pictures = testing::run_command(
        {"ffmpeg", "-v", "error", "-i", path.native(), "-map", "0:v", "-vf", "scale=192:96", "-fps_mode", "passthrough",
         "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    std::vector<NumberedFrame> frames;
    std::istringstream lines(times.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        NumberedFrame frame;
        frame.time = std::stod(line);
        // Frame f's middle row starts at byte (f × 96 + 48) × 192; for the third frame that is 240
        // × 192 = 46080.
        const size_t row = (frames.size() * kHeight + kHeight / 2) * kWidth;
        for (int bit = 0; bit < 12; ++bit) {
            // If the pictures run out before the times do, the two cannot be paired, and the empty
            // result fails the caller's non-empty check.
            if (row + kWidth > pictures.output.size()) return {};
            // Bit b is read at the middle of its 16-pixel column, x = 16b + 8, and a pixel
            // brighter than 128 is a one. Twelve such columns fill the 192-pixel width.
            if (static_cast<unsigned char>(pictures.output[row + 16 * bit + 8]) > 128) frame.number |= 1 << bit;
        }
        frames.push_back(frame);
    }
    // Every listed time must match exactly one picture.
    EXPECT_EQ(pictures.output.size(), frames.size() * kWidth * kHeight) << path;
    return frames;
}

// A clip whose frames come at uneven times: `keep` selects frames of a
// steady stream at `rate`; numbered as `numbered_frames` reads them.
fs::path uneven_clip(const std::string& name, int rate, const std::string& keep) {
    const fs::path path = testing::shared_folder() / name;
    if (fs::exists(path)) return path;
    // Every frame starts black. select keeps the frames `keep` picks, and geq paints column
    // floor(X/16) bright when that bit of geq's frame number N is set.
    const std::string pictures = fmt::format(
        R"(color=c=black:s=192x96:r={}:d=6,select='{}',format=gray,)"
        R"(geq=lum='if(bitand(N\,pow(2\,floor(X/16)))\,235\,16)')",
        rate, keep);
    // -fps_mode vfr keeps each selected frame at its own time instead of filling in a steady rate.
    return testing::ffmpeg_file(testing::shared_folder().path(), name,
                                {"-f", "lavfi", "-i", pictures, "-fps_mode", "vfr", "-c:v", "libx264", "-pix_fmt",
                                 "yuv420p", "-crf", "18"});
}

TEST_F(Conversion, UnevenFramesKeepTheirTimes) {
    const struct {
        std::string name;
        int rate;
        std::string keep;
        double busy_until;  // seconds of frequent frames before the sparse rest
        bool thinned;
    } cases[] = {
        // A 30 fps recording that drops to one frame in three after two
        // seconds, as a phone records when the picture stops changing.
        {"uneven30.mp4", 30, R"(lt(t\,2)+not(mod(n\,3)))", 2, false},
        // A phone's "60 fps": frames 16, 16 and 17 ms apart for three
        // seconds, then one in three; the e-mail copy is thinned to 30.
        {"uneven60.mp4", 1000,
         R"(lt(t\,3)*(eq(mod(n\,49)\,0)+eq(mod(n\,49)\,16)+eq(mod(n\,49)\,32))+gte(t\,3)*not(mod(n\,49)))", 3, true},
    };
    // In uneven60 the 1000 fps clock ticks once a millisecond. Within each 49 ticks, frames at 0,
    // 16 and 32 are 16, 16 and 17 ms apart. After 3 s only tick 0 of each 49 is kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = uneven_clip(c.name, c.rate, c.keep);
        const std::vector<NumberedFrame> original = numbered_frames(source);
        ASSERT_FALSE(original.empty());
        std::map<int, double> source_time;
        // Frame numbers are unique in the source, so this gives each picture's original time.
        for (const NumberedFrame& frame : original) source_time[frame.number] = frame.time;
        // Frames before busy_until form the frequent part; the remaining sparse tail is compared
        // as a whole further down.
        const auto busy = static_cast<size_t>(std::count_if(
            original.begin(), original.end(), [&](const NumberedFrame& f) { return f.time < c.busy_until; }));

        const Result<ConvertOutcome> made = run(request(source, Destination::email()));
        ASSERT_TRUE(made) << made.error();
        // One frame of the plan is the tolerance for the timing checks below.
        const double period = 1.0 / made->plan.fps;
        const std::vector<NumberedFrame> copy = numbered_frames(made->path);
        ASSERT_FALSE(copy.empty());
        double worst = 0;
        size_t copy_busy = 0;
        for (const NumberedFrame& frame : copy) {
            // The copy may drop source pictures but never makes one up: each number it shows must
            // exist in the source.
            ASSERT_TRUE(source_time.contains(frame.number)) << frame.number;
            worst = std::max(worst, std::abs(frame.time - source_time[frame.number]));
            if (source_time[frame.number] < c.busy_until) ++copy_busy;
        }
        std::printf("%s, copy at %.3f fps: largest frame-time error %.4f s\n", c.name.c_str(), made->plan.fps,
                    worst);
        // No picture moves a whole frame of the plan from where the source shows it.
        EXPECT_LT(worst, period);
        // The last frame lasts one frame of the plan.
        const json probe = testing::ffprobe(made->path, false);
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), copy.back().time + period, 0.002);
        // The sparse rest is kept whole.
        EXPECT_EQ(copy.size() - copy_busy, original.size() - busy);
        if (c.thinned) {
            // Where the source runs faster than the plan, the copy runs at the plan's rate.
            EXPECT_EQ(made->plan.fps, 30);
            // Busy frames of the copy divided by busy_until seconds should be 30 frames a second,
            // give or take one.
            EXPECT_NEAR(static_cast<double>(copy_busy) / c.busy_until, 30, 1);
        } else {
            // Nothing thinned: every frame plays, at the source's (and the plan's) mean rate.
            EXPECT_EQ(copy_busy, busy);
        }
    }
}

// [SECTION] Sources that end early

// Eight seconds with sound, its index before its media data as downloads
// have it, so a file cut short still states its whole length.
fs::path index_first_clip(const fs::path& folder, const std::string& name) {
    // +faststart puts the index ahead of the media data, which is what lets a truncated file keep
    // its stated length.
    return testing::ffmpeg_file(folder, name,
                                {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=8", "-f", "lavfi", "-i",
                                 "sine=duration=8", "-c:v", "libx264", "-b:v", "2M", "-c:a", "aac", "-movflags",
                                 "+faststart"});
}

// Both short-file errors end with this, after the time at which the video stops.
const std::string kDamagedOrBeingWritten = " of 0:08; the file may be damaged or still being written.";

TEST_F(Conversion, AFileCutInItsMediaDataFailsAndLeavesNothing) {
    const fs::path source = index_first_clip(testing::shared_folder().path(), "cut.mp4");
    // Halving the file keeps the index, which still states eight seconds, but removes about half
    // the media data.
    fs::resize_file(source, fs::file_size(source) / 2);
    const Result<ConvertOutcome> made = run(request(source, Destination::email()));
    ASSERT_FALSE(made) << made->path;
    // The stop falls somewhere under ten seconds, so only the "0:0" prefix is fixed.
    EXPECT_TRUE(made.error().starts_with("The video stops at 0:0")) << made.error();
    EXPECT_TRUE(made.error().ends_with(kDamagedOrBeingWritten)) << made.error();
    // The source lives in the shared folder, so the output folder must be entirely empty, with no
    // partial copy and no temporary.
    EXPECT_TRUE(testing::folder_names(out_->path()).empty());
}

TEST_F(Conversion, AFileThatShrinksDuringTheCopyFailsAndLeavesNothing) {
    // The source is made inside the output folder so this test may alter it without touching the
    // shared clips.
    const fs::path source = index_first_clip(out_->path(), "shrinking.mp4");
    ConvertRequest r = request(source, Destination::email());
    digests_.clear();  // this source is meant to change
    const std::uintmax_t half = fs::file_size(source) / 2;
    bool cut = false;
    // The first progress report cuts the file to half; cut stays set so later reports leave it
    // alone.
    const Result<ConvertOutcome> made = run(r, new_cancel_flag(), [&](double, std::uint32_t) {
        // Called on the encoding thread between reads, while the reader
        // is still in the first half of the file.
        if (!cut) fs::resize_file(source, half);
        cut = true;
    });
    // Without the cut the failure below would prove nothing.
    ASSERT_TRUE(cut);
    ASSERT_FALSE(made) << made->path;
    EXPECT_TRUE(made.error().starts_with("The video stops at 0:0")) << made.error();
    EXPECT_TRUE(made.error().ends_with(kDamagedOrBeingWritten)) << made.error();
    // Only the shrunken source remains; the copy and its temporaries are gone.
    EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>{"shrinking.mp4"});
}

TEST_F(Conversion, SoundRunningPastThePictureIsNoFault) {
    for (const char* name : {"long sound.mp4", "long sound.mkv"}) {
        SCOPED_TRACE(name);
        // Three seconds of picture and eight of sound, tried in both an MP4 and a Matroska
        // container.
        const fs::path source = testing::ffmpeg_file(
            testing::shared_folder().path(), name,
            {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-f", "lavfi", "-i", "sine=duration=8",
             "-c:v", "libx264", "-c:a", "aac"});
        const Result<ConvertOutcome> made = run(request(source, Destination::email()));
        ASSERT_TRUE(made) << made.error();
        const json probe = testing::ffprobe(made->path);
        ASSERT_NE(video_of(probe), nullptr);
        // 90 frames is the whole three seconds at 30 fps: the longer sound neither fails the copy
        // nor adds pictures.
        EXPECT_EQ((*video_of(probe))["nb_read_frames"], "90");
    }
}

TEST_F(Conversion, APictureGraphThatFailsFailsTheCopy) {
    // After ten pictures, zscale refuses a 4:2:0 picture of odd width.
    av::set_video_chain_edit([](const std::string& chain) {
        return R"(format=yuv420p,scale=w='if(gt(n\,10)\,iw+1\,iw)':h=ih:eval=frame,zscale,)" + chain;
    });
    const Result<ConvertOutcome> made = run(request(small(), Destination::email()));
    // Undone before any assertion, because a failing ASSERT returns at once and would leave the
    // edit in place for later tests.
    av::set_video_chain_edit(nullptr);
    ASSERT_FALSE(made) << made->path;
    EXPECT_EQ(made.error(), "Reading the video stopped: the decoder failed.");
    EXPECT_TRUE(testing::folder_names(out_->path()).empty());
}

TEST_F(Conversion, SilentSourceStaysSilent) {
    const Result<ConvertOutcome> made = run(request(silent(), Destination::discord(DiscordTier::Free)));
    ASSERT_TRUE(made) << made.error();
    // A source without sound gets no audio bit rate, and the copy has only its video stream.
    EXPECT_EQ(made->plan.audio_bitrate, 0);
    const json probe = testing::ffprobe(made->path);
    EXPECT_EQ(testing::stream_of_type(probe, "audio"), nullptr);
    EXPECT_EQ(probe["streams"].size(), 1u);
}

TEST_F(Conversion, SmallerHevcKeepsHdrAndH264MakesItStandardRange) {
    const Result<ConvertOutcome> hevc = run(request(hdr(), Destination::smaller(Codec::Hevc)));
    ASSERT_TRUE(hevc) << hevc.error();
    // A smaller-file copy has no size limit, so there is no size check to retry and it takes one
    // pass.
    EXPECT_FALSE(hevc->limit);
    EXPECT_EQ(hevc->passes, 1u);
    EXPECT_EQ(hevc->path, out_->path() / "hdr (smaller).mp4");
    const json hevc_probe = testing::ffprobe(hevc->path);
    const json* kept = video_of(hevc_probe);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ((*kept)["codec_name"], "hevc");
    EXPECT_EQ((*kept)["codec_tag_string"], "hvc1");
    EXPECT_EQ((*kept)["profile"], "Main 10");
    EXPECT_EQ((*kept)["pix_fmt"], "yuv420p10le");
    EXPECT_EQ((*kept)["color_transfer"], "smpte2084");
    EXPECT_EQ((*kept)["color_primaries"], "bt2020");

    const Result<ConvertOutcome> h264 = run(request(hdr(), Destination::smaller(Codec::H264)));
    ASSERT_TRUE(h264) << h264.error();
    const json h264_probe = testing::ffprobe(h264->path);
    const json* standard = video_of(h264_probe);
    ASSERT_NE(standard, nullptr);
    // With H.264 the 10-bit PQ picture becomes 8-bit BT.709.
    EXPECT_EQ((*standard)["codec_name"], "h264");
    EXPECT_EQ((*standard)["pix_fmt"], "yuv420p");
    EXPECT_EQ((*standard)["color_transfer"], "bt709");
    EXPECT_EQ((*standard)["color_primaries"], "bt709");
}

// Many HDR videos state their transfer but not their primaries; those are
// BT.2020, as every HDR picture is.
struct UntaggedHdrCase {
    const char* name;
    const char* pixels;
    const char* transfer;
};

// Names each parameter in gtest's output by its case name.
void PrintTo(const UntaggedHdrCase& c, std::ostream* out) { *out << c.name; }

class UntaggedHdr : public Conversion, public ::testing::WithParamInterface<UntaggedHdrCase> {};

TEST_P(UntaggedHdr, GetsAPosterAndAStandardRangeCopy) {
    const UntaggedHdrCase& c = GetParam();
    // Only the transfer and colour matrix are tagged; the primaries are left out.
    const fs::path source = testing::ffmpeg_file(
        out_->path(), fmt::format("{}.mp4", c.name),
        {"-f", "lavfi", "-t", "1", "-i", "testsrc2=size=320x240:rate=30", "-c:v", "libx265", "-pix_fmt", c.pixels,
         "-color_trc", c.transfer, "-colorspace", "bt2020nc", "-x265-params", "log-level=error"});
    const json probed = testing::ffprobe(source);
    const json* untagged = video_of(probed);
    ASSERT_NE(untagged, nullptr);
    // Guards the premise: were the primaries tagged, the case would not test what it names.
    ASSERT_FALSE(untagged->contains("color_primaries") && (*untagged)["color_primaries"] != "unknown");

    const ConvertRequest r = request(source, Destination::email());
    // The probe must flag the file as HDR from its transfer alone.
    ASSERT_TRUE(r.info.hdr);
    // Poster and frame reading must also cope with the untagged source, giving a 320-wide poster
    // and 160-wide frames at two times.
    const std::optional<FrameImage> poster = poster_frame(source, 0.5, 320);
    ASSERT_TRUE(poster);
    EXPECT_EQ(poster->width, 320u);
    Result<FrameReader> frames = open_frame_reader(source, 160);
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_TRUE(read_frame_at(*frames, 0.2));
    EXPECT_TRUE(read_frame_at(*frames, 0.8));

    const Result<ConvertOutcome> made = run(r);
    ASSERT_TRUE(made) << made.error();
    const json probe = testing::ffprobe(made->path);
    const json* standard = video_of(probe);
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ((*standard)["pix_fmt"], "yuv420p");
    EXPECT_EQ((*standard)["color_transfer"], "bt709");
    EXPECT_EQ((*standard)["color_primaries"], "bt709");
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.0, 0.1);
}

// PQ and HLG, each at 8 and 10 bits; the name generator gives each instance its case name.
INSTANTIATE_TEST_SUITE_P(
    NoPrimariesTag, UntaggedHdr,
    ::testing::Values(UntaggedHdrCase{"pq_8bit", "yuv420p", "smpte2084"},
                      UntaggedHdrCase{"pq_10bit", "yuv420p10le", "smpte2084"},
                      UntaggedHdrCase{"hlg_8bit", "yuv420p", "arib-std-b67"},
                      UntaggedHdrCase{"hlg_10bit", "yuv420p10le", "arib-std-b67"}),
    [](const ::testing::TestParamInfo<UntaggedHdrCase>& each) { return std::string(each.param.name); });

TEST_F(Conversion, AnOvershootIsRetriedOnceSmaller) {
    const ConvertRequest r = request(small(), Destination::custom(1));
    std::vector<std::pair<double, std::uint32_t>> reports;
    std::vector<Plan> plans;
    // The first pass's file is padded past the limit, as a hard video would
    // come out; the second is left as encoded.
    const EncodeFn overshooting = [&](const fs::path& source, const fs::path& output, const Plan& plan,
                                      const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                      const ProgressFn& progress) -> Result<std::string> {
        // Every plan handed to the encoder is recorded, so the retry's target can be compared with
        // the first.
        plans.push_back(plan);
        Result<std::string> made = encode_video(source, output, plan, trim, cancel, progress);
        // Only the first pass's file is padded past the limit; the retry's file is left as
        // encoded.
        if (made && plans.size() == 1) {
            std::ofstream padded(output, std::ios::binary | std::ios::app);
            const std::string free_box = std::string("\x00\x10\x00\x00", 4) + "free" + std::string(0x100000 - 8, '\0');
            padded << free_box;
        }
        return made;
    };
    const Result<ConvertOutcome> made =
        convert_with(r, out_->path() / "small (1 MB).mp4", new_cancel_flag(),
                     [&](double fraction, std::uint32_t pass) { reports.emplace_back(fraction, pass); }, overshooting);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->passes, 2u);
    ASSERT_EQ(plans.size(), 2u);
    ASSERT_TRUE(plans[0].target && plans[1].target);
    // The retry's target falls below 0.97 of the first, the most retry_factor allows.
    EXPECT_LT(static_cast<double>(*plans[1].target), static_cast<double>(*plans[0].target) * 0.97);
    EXPECT_EQ(made->plan.target, plans[1].target);
    EXPECT_LE(made->bytes, 1'000'000u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().second, 1u);
    // Reports end at the whole fraction of pass 2, and the first belongs to pass 1.
    EXPECT_EQ(reports.back(), std::make_pair(1.0, 2u));
    // Pass numbers never go back: every first-pass report comes before every retry report.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
}

TEST_F(Conversion, TwoOvershootsGiveUp) {
    const ConvertRequest r = request(small(), Destination::custom(1));
    const EncodeFn always_over = [](const fs::path& source, const fs::path& output, const Plan& plan,
                                    const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                    const ProgressFn& progress) -> Result<std::string> {
        Result<std::string> made = encode_video(source, output, plan, trim, cancel, progress);
        // Two million bytes appended to every pass put each one over the 1 MB limit, so the retry
        // overshoots too.
        std::ofstream(output, std::ios::binary | std::ios::app) << std::string(2'000'000, '\0');
        return made;
    };
    const Result<ConvertOutcome> made =
        convert_with(r, out_->path() / "small (1 MB).mp4", new_cancel_flag(), nullptr, always_over);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("It came out at "));
    // After two passes over the limit convert gives up with this message, and nothing is left in
    // the folder.
    EXPECT_TRUE(made.error().ends_with(", over the 1 MB limit. Try a smaller custom size.")) << made.error();
    EXPECT_TRUE(testing::folder_names(out_->path()).empty());
}

TEST_F(Conversion, CancelStopsThePassAndLeavesNothing) {
    const CancelFlag cancel = new_cancel_flag();
    double furthest = 0;
    const Result<ConvertOutcome> made =
        run(request(big(), Destination::custom(1.6)), cancel, [&](double fraction, std::uint32_t) {
            furthest = std::max(furthest, fraction);
            // Past a fifth of the way the flag is raised from inside the progress callback, and
            // the pass must stop before its end.
            if (fraction > 0.2) cancel->store(true);
        });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Cancelled");
    EXPECT_GT(furthest, 0.2);
    EXPECT_LT(furthest, 1.0);
    EXPECT_TRUE(testing::folder_names(out_->path()).empty());

    // A flag set before the start makes no file at all.
    const CancelFlag early = new_cancel_flag();
    early->store(true);
    EXPECT_EQ(run(request(small(), Destination::email()), early).error(), "Cancelled");
    EXPECT_TRUE(testing::folder_names(out_->path()).empty());
}

// A cancel is told by its value: a pass cancelled half way, and a cancel
// before the start, are marked cancelled; an encoder failure whose words
// merely read "Cancelled" is not.
TEST_F(Conversion, OnlyACancelIsMarkedCancelled) {
    const ConvertRequest r = request(small(), Destination::email());
    // Wraps the real encoder and raises the flag past a fifth of the way, passing progress on when
    // there is a listener.
    const EncodeFn cancelled_half_way = [](const fs::path& source, const fs::path& output, const Plan& plan,
                                           const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                           const ProgressFn& progress) {
        return encode_video(source, output, plan, trim, cancel, [&](double fraction) {
            if (progress) progress(fraction);
            if (fraction > 0.2) cancel->store(true);
        });
    };
    // Fails with the bare word and never raises the flag, so convert must judge by the flag, not
    // the message.
    const EncodeFn says_cancelled = [](const fs::path&, const fs::path&, const Plan&, const std::optional<TrimRange>&,
                                       const CancelFlag&, const ProgressFn&) -> Result<std::string> {
        return fail("Cancelled");
    };
    // Reused with an already-set flag, the same wrapper covers a cancel before the pass starts.
    const CancelFlag set_before = new_cancel_flag();
    set_before->store(true);
    const struct {
        const char* name;
        CancelFlag cancel;
        EncodeFn encode;
        bool cancelled;
    } cases[] = {
        {"cancelled half way", new_cancel_flag(), cancelled_half_way, true},
        {"cancelled before the start", set_before, cancelled_half_way, true},
        {"a failure that reads Cancelled", new_cancel_flag(), says_cancelled, false},
    };
    for (const auto& c : cases) {
        const Result<ConvertOutcome> made =
            convert_with(r, out_->path() / "small (Email).mp4", c.cancel, nullptr, c.encode);
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error(), "Cancelled") << c.name;
        // cancelled is the only thing that tells these cases apart; the message is the same in all
        // three.
        EXPECT_EQ(made.failure().cancelled, c.cancelled) << c.name;
        EXPECT_TRUE(testing::folder_names(out_->path()).empty()) << c.name;
    }
}

// A copy made by a child process, as another run of the program would make
// it, that stops half way (in its progress report) until it is told to go on
// or is killed there.
class CopyInAnotherProcess {
public:
    // `stops_here` is asked at each progress report; by default the copy
    // stops half way.
    CopyInAnotherProcess(const ConvertRequest& request, const fs::path& output,
                         const std::function<bool(double)>& stops_here = [](double f) { return f >= 0.5; }) {
        // Two pipes: the child writes one byte on half when it reaches its stopping point, then
        // blocks reading go_ until the parent writes to or closes go_'s write end.
        int half[2];
        if (::pipe2(half, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        // In the child, the ends it does not use are closed, so only the parent holds go_'s write
        // end. The child leaves through _exit, skipping the exit handlers and static destructors
        // it shares with the test runner.
        if (pid_ == 0) {
            ::close(half[0]);
            ::close(go_[1]);
            bool told = false;
            const Result<ConvertOutcome> made =
                convert(request, output, new_cancel_flag(), [&](double fraction, std::uint32_t) {
                    // Only the first report that stops_here accepts pauses the copy; later ones
                    // pass straight through.
                    if (told || !stops_here(fraction)) return;
                    told = true;
                    // The byte announces the pause. The read that follows returns once the parent
                    // writes or closes go_, and the copy then goes on.
                    char byte = 1;
                    (void)!::write(half[1], &byte, 1);
                    (void)!::read(go_[0], &byte, 1);  // until the parent lets go
                });
            ::_exit(made ? 0 : 1);
        }
        ::close(half[1]);
        ::close(go_[0]);
        char byte = 0;
        // The parent closed its copy of half's write end first, so this read returns 0 if the
        // child exits without reaching its stopping point. at_half_ is true only when the byte
        // arrived.
        at_half_ = pid_ > 0 && ::read(half[0], &byte, 1) == 1;
        ::close(half[0]);
    }
    CopyInAnotherProcess(const CopyInAnotherProcess&) = delete;
    CopyInAnotherProcess& operator=(const CopyInAnotherProcess&) = delete;
    // A child still running when the object goes is killed and reaped, so none outlives the test.
    ~CopyInAnotherProcess() {
        if (pid_ > 0) kill();
    }

    bool at_half() const { return at_half_; }
    // Lets the copy go on to its end; gives its exit status (0: copied).
    int finish() {
        ::close(go_[1]);
        // Closing the write end is the go signal: the child's read sees end of file, the copy runs
        // on, and reap waits for it.
        return reap();
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        ::close(go_[1]);
        // SIGKILL comes before go_ is closed, so the child cannot run past its pause first.
        reap();
    }

private:
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by a signal gives -1. pid_ is cleared so the destructor does not kill
        // again.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The parent keeps go_[1] open for as long as the child should wait.
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool at_half_ = false;
};

std::vector<std::string> temporary_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const std::string& name : testing::folder_names(folder)) {
        if (is_temporary_name(name)) names.push_back(name);
    }
    return names;
}

bool has_temporary_ending(const fs::path& folder, std::string_view ending) {
    const std::vector<std::string> names = temporary_names(folder);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return name.ends_with(ending); });
}

// A short copy is made in two passes. While the first (the analysis) runs,
// x264 writes its analysis file, "….pass" once finished, beside the copy's
// temporary; the final pass reads it and writes the copy.
constexpr std::string_view kAnalysing = ".pass.temp";
// The analysis file's ending, ".pass.temp", does not end in ".pass", so the two endings tell the
// passes apart.
constexpr std::string_view kFinalPass = ".pass";

TEST_F(Conversion, ACopyKilledHalfWayLeavesNothingOnceTheNextCopyIsMadeThere) {
    const ConvertRequest killed_request = request(small(), Destination::custom(1));
    {
        // Paused half way in another process and killed there, leaving its temporaries behind.
        CopyInAnotherProcess killed(killed_request, out_->path() / "small (1 MB).mp4");
        ASSERT_TRUE(killed.at_half());
        killed.kill();
    }
    const std::vector<std::string> left = temporary_names(out_->path());
    ASSERT_FALSE(left.empty());  // the kill left its half copy

    const Result<ConvertOutcome> next = run(request(small(), Destination::email()));
    ASSERT_TRUE(next) << next.error();
    // Making a copy in the same folder removes the dead process's leftovers, leaving only the new
    // copy.
    EXPECT_TRUE(temporary_names(out_->path()).empty());
    EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>{next->path.filename().native()});
}

TEST_F(Conversion, ACopyInProgressInAnotherProcessIsLeftToFinish) {
    const ConvertRequest other_request = request(small(), Destination::custom(1));
    const fs::path other_output = out_->path() / "small (1 MB).mp4";
    // This child stays paused and alive while the next copy runs beside it.
    CopyInAnotherProcess other(other_request, other_output);
    ASSERT_TRUE(other.at_half());
    const std::vector<std::string> writing = temporary_names(out_->path());
    ASSERT_FALSE(writing.empty());

    const Result<ConvertOutcome> next = run(request(small(), Destination::email()));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(temporary_names(out_->path()), writing);  // untouched

    // Once released, the paused copy completes, and its temporaries go with it.
    EXPECT_EQ(other.finish(), 0);
    EXPECT_TRUE(fs::exists(other_output));
    EXPECT_TRUE(temporary_names(out_->path()).empty());
}

TEST_F(Conversion, ACopyKilledInEitherPassLeavesNothingOnceTheNextCopyIsMadeThere) {
    for (const std::string_view pass : {kAnalysing, kFinalPass}) {
        {
            // The child pauses at the first report made while a file of that pass exists, so it is
            // killed inside that pass.
            CopyInAnotherProcess killed(request(small(), Destination::custom(1)), out_->path() / "small (1 MB).mp4",
                                        [&](double) { return has_temporary_ending(out_->path(), pass); });
            ASSERT_TRUE(killed.at_half()) << pass;
            killed.kill();
        }
        EXPECT_TRUE(has_temporary_ending(out_->path(), pass)) << pass;  // the kill left that pass's files

        const Result<ConvertOutcome> next = run(request(small(), Destination::email()));
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>{next->path.filename().native()})
            << pass;
        // Removed so the next round starts from an empty folder and its listing check holds.
        fs::remove(next->path);
    }
}

TEST_F(Conversion, ACopyCancelledInEitherPassLeavesNothing) {
    for (const std::string_view pass : {kAnalysing, kFinalPass}) {
        const CancelFlag cancel = new_cancel_flag();
        bool seen = false;
        const Result<ConvertOutcome> made =
            run(request(small(), Destination::custom(1)), cancel, [&](double, std::uint32_t) {
                // The flag is raised the first time that pass's file is seen, so each round
                // cancels inside a different pass.
                if (has_temporary_ending(out_->path(), pass)) {
                    seen = true;
                    cancel->store(true);
                }
            });
        EXPECT_TRUE(seen) << pass;
        ASSERT_FALSE(made) << pass;
        EXPECT_EQ(made.error(), "Cancelled") << pass;
        EXPECT_TRUE(made.failure().cancelled) << pass;
        EXPECT_TRUE(testing::folder_names(out_->path()).empty()) << pass;
    }
}

// One fraction runs over both passes and never goes back: the analysis has
// the first part of it, and the final pass goes on from there to the end, so
// that the time left, worked out from the fraction, counts both passes.
TEST_F(Conversion, ProgressOfATwoPassCopyOnlyGrowsOverBothPasses) {
    struct Report {
        double fraction;
        std::uint32_t pass;
        bool analysing;
        bool final_pass;
    };
    std::vector<Report> reports;
    const Result<ConvertOutcome> made =
        run(request(small(), Destination::email()), new_cancel_flag(), [&](double fraction, std::uint32_t pass) {
            // Each report notes which pass's file exists at that moment.
            reports.push_back({fraction, pass, has_temporary_ending(out_->path(), kAnalysing),
                               has_temporary_ending(out_->path(), kFinalPass)});
        });
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->passes, 1u);
    ASSERT_FALSE(reports.empty());
    double before = 0;
    double last_analysing = 0;
    double first_final = 1;
    for (const Report& report : reports) {
        EXPECT_EQ(report.pass, 1u);  // the size check's retry is the only second pass convert counts
        // The fraction never falls, even as the work moves from the analysis to the final pass.
        EXPECT_GE(report.fraction, before);
        before = report.fraction;
        if (report.analysing) last_analysing = std::max(last_analysing, report.fraction);
        if (report.final_pass) first_final = std::min(first_final, report.fraction);
    }
    EXPECT_EQ(reports.back().fraction, 1.0);
    // Both passes were seen, the analysis before the final pass, and neither
    // has the whole range.
    EXPECT_GT(last_analysing, 0.0);
    EXPECT_LT(last_analysing, first_final);
    // The final pass begins before 0.9, so the analysis does not take nearly the whole range.
    EXPECT_LT(first_final, 0.9);
    EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>{made->path.filename().native()});
}

TEST_F(Conversion, TooLongAndUnreadableEndCleanly) {
    ConvertRequest long_one = request(small(), Destination::custom(1));
    // Claiming ten thousand seconds for a 1 MB copy makes the plan impossible, and convert reports
    // it with this message.
    long_one.info.duration = 10'000;
    EXPECT_EQ(run(long_one).error(), "It doesn’t fit at this size.");

    testing::write_file(out_->path() / "notes.mp4", "not a video");
    ConvertRequest unreadable = request(small(), Destination::email());
    // The path now points at a text file while the info still describes a real clip, and reading
    // must fail.
    unreadable.source = out_->path() / "notes.mp4";
    EXPECT_EQ(run(unreadable).error(), "This file can’t be read as a video.");
    // Neither failure leaves anything beside the text file.
    EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>{"notes.mp4"});
}

}  // namespace
}  // namespace tamsel
