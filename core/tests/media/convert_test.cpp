#include "media/convert.h"
#include "media/av_helpers.h"

#include <fcntl.h>

extern "C" {
#include <libavformat/avformat.h>
}
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "ffprobe.h"
#include "folders.h"
#include "media/atoms.h"
#include "media/av/av.h"
#include "media/clip.h"
#include "media/encode.h"
#include "media/frames.h"
#include "media/probe.h"
#include "media_fixtures.h"
#include "stream_times.h"
#include "temporaries.h"
#include "test_support.h"
#include "texts.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ConvertRules, SizeCheckKeepsOneAndAHalfPercentFree) {
    EXPECT_TRUE(fits_limit(20'000'000, 19'700'000));
    EXPECT_FALSE(fits_limit(20'000'000, 19'700'001));
    EXPECT_TRUE(fits_limit(std::nullopt, 999'999'999'999));
}

TEST(ConvertRules, RetryFactorShrinksWithTheOvershoot) {
    const double factor = retry_factor(1.0, 19'168'000, 21'000'000);
    EXPECT_NEAR(factor, 0.88538, 0.00001);
    VideoInfo video;
    video.duration = 60;
    video.width = 1920;
    video.height = 1080;
    video.has_audio = true;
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
        out_ = std::make_unique<testing::TempDir>();
        // The journal of temporary files in a cache of the test's own.
        cache_ = std::make_unique<testing::TempDir>();
        cache_env_ = std::make_unique<testing::ScopedEnv>("TAMSEL_CACHE_DIR", cache_->path().native());
    }
    void TearDown() override {
        // The sources are never changed, nothing is left but copies, and the
        // user's files are as they were.
        for (const auto& [source, digest] : digests_) EXPECT_EQ(testing::file_digest(source), digest) << source;
        for (const std::string& name : testing::folder_names(out_->path())) {
            if (planted_.count(name) == 0) {
                EXPECT_FALSE(is_temporary_name(name)) << name << " was left behind";
            }
        }
        for (const std::string& name : planted_) EXPECT_EQ(testing::read_file(out_->path() / name), "mine") << name;
        cache_env_.reset();
    }

    // Files of the user's own in the output folder whose names look like the
    // program's temporaries: a name with its mark, and one made exactly as a
    // temporary copy's is.
    void plant_lookalikes() {
        for (const char* name : {".notes.tamsel-backup.txt", ".tamsel-todo", ".small (Email).tamsel-0a1b2c3d.mp4",
                                 ".small (1 MB).tamsel-0a1b2c3d.pass", ".small (1 MB).tamsel-0a1b2c3d.pass.mbtree.temp",
                                 ".small (smaller).tamsel-0a1b2c3d.pass.cutree.temp"}) {
            testing::write_file(out_->path() / name, "mine");
            planted_.insert(name);
        }
    }
    // The temporary files in the output folder, the planted ones left out.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const std::string& name : testing::folder_names(out_->path())) {
            if (is_temporary_name(name) && planted_.count(name) == 0) names.push_back(name);
        }
        return names;
    }

    // Which pass of a two-pass copy the files beside it show. While the
    // analysis runs, x264 writes "….pass.temp" (and "….pass.mbtree.temp",
    // x265 "….pass.cutree.temp"); when it ends they take their own names,
    // "….pass" and "….pass.mbtree" (or "….pass.cutree"), which the final
    // pass reads.
    enum class PassOnDisk { None, Analysis, Final };
    PassOnDisk pass_on_disk() const {
        const std::vector<std::string> names = leftovers();
        const auto any_ends = [&](std::string_view ending) {
            return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(ending); });
        };
        if (any_ends(".pass.temp")) return PassOnDisk::Analysis;
        if (any_ends(".pass")) return PassOnDisk::Final;
        return PassOnDisk::None;
    }

    // Short copies in either codec are made in two passes: for H.264 the 4 s
    // clip's copy for 1 MB, for HEVC its "Smaller" copy.
    struct TwoPassCopy {
        const char* name;
        Destination destination;
        const char* output;
    };
    static std::vector<TwoPassCopy> two_pass_copies() {
        return {{"H.264", Destination::custom(1), "small (1 MB).mp4"},
                {"HEVC", Destination::smaller(Codec::Hevc), "small (smaller).mp4"}};
    }

    ConvertRequest request(const fs::path& source, const Destination& destination,
                           std::optional<TrimRange> trim = std::nullopt) {
        digests_.emplace(source, testing::file_digest(source));
        const Result<VideoInfo> info = probe_video(source);
        EXPECT_TRUE(info) << source;
        ConvertRequest r;
        r.source = source;
        r.info = info ? *info : VideoInfo{};
        r.destination = destination;
        r.trim = trim;
        return r;
    }

    // Converts into the test's own output folder under the name the queue gives.
    Result<ConvertOutcome> run(const ConvertRequest& r, CancelFlag cancel = new_cancel_flag(),
                               CopyProgressFn progress = nullptr) {
        const std::string label = r.destination.kind == Destination::Kind::Smaller ? "smaller"
                                                                                     : destination_label(r.destination);
        const fs::path output = output_file_name(r.source, label, out_->path(),
                                                 [](const fs::path& p) { return fs::exists(p); });
        return convert(r, output, cancel, progress);
    }

    static const json* video_of(const json& probe) { return testing::stream_of_type(probe, "video"); }

    std::unique_ptr<testing::TempDir> out_;
    std::unique_ptr<testing::TempDir> cache_;
    std::unique_ptr<testing::ScopedEnv> cache_env_;
    std::map<fs::path, std::size_t> digests_;
    std::set<std::string> planted_;
};

TEST_F(Conversion, FullHdForASmallLimitBecomes720p) {
    // Five seconds in 1.6 MB: 1080p does not fit, 720p does.
    const Result<ConvertOutcome> made = run(request(big(), Destination::custom(1.6)));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, out_->path() / "big (1.6 MB).mp4");
    EXPECT_EQ(made->encoder, "x264");
    EXPECT_EQ(made->bytes, fs::file_size(made->path));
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
    EXPECT_EQ((*video)["nb_read_frames"], "150");
    const json* sound = testing::stream_of_type(probe, "audio");
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ((*sound)["codec_name"], "aac");
    EXPECT_EQ((*sound)["sample_rate"], "48000");
}

TEST_F(Conversion, DiscordCopyIsPlacedBesideTheSourceUnderTheDestinationsName) {
    const ConvertRequest r = request(small(), Destination::discord(DiscordTier::Free));
    const OutputFolder folder = choose_output_folder(r.source, std::nullopt);
    ASSERT_EQ(folder.folder, r.source.parent_path());
    EXPECT_FALSE(folder.fell_back_to_downloads);
    auto taken = [](const fs::path& p) { return fs::exists(p); };
    const Result<ConvertOutcome> made =
        convert(r, output_file_name(r.source, "Discord", folder.folder, taken), new_cancel_flag(), nullptr);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, r.source.parent_path() / "small (Discord).mp4");
    EXPECT_EQ(made->copies_made, 1u);
    // A second copy finds the name taken and takes the next.
    const Result<ConvertOutcome> again =
        convert(r, output_file_name(r.source, "Discord", folder.folder, taken), new_cancel_flag(), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path, r.source.parent_path() / "small (Discord) 2.mp4");
    fs::remove(made->path);
    fs::remove(again->path);
}

TEST_F(Conversion, NameTakenWhilePlacingGoesToTheNextFreeName) {
    const ConvertRequest r = request(silent(), Destination::email());
    const fs::path output = out_->path() / "silent (Email).mp4";
    testing::write_file(output, "someone else's file");
    const Result<ConvertOutcome> made = convert(r, output, new_cancel_flag(), nullptr);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, out_->path() / "silent (Email) 2.mp4");
    EXPECT_EQ(testing::read_file(output), "someone else's file");
}

// A clip of 1000 pictures a second (the probe, taking so high a rate for a
// container's clock, calls it 30 fps) is planned at 30 fps, and its encoder
// is handed 30 pictures a second, as it was opened for: the copy is made and
// holds 30 a second.
TEST_F(Conversion, AThousandFpsClipIsCopiedAtThePlansRate) {
    for (const int seconds : {1, 3}) {
        const std::string name = fmt::format("thousand {} s.mp4", seconds);
        const fs::path clip = testing::ffmpeg_file(
            testing::shared_folder().path(), name,
            {"-f", "lavfi", "-i", fmt::format("testsrc2=size=64x64:rate=1000:d={}", seconds), "-c:v", "libx264",
             "-pix_fmt", "yuv420p"});
        const ConvertRequest r = request(clip, Destination::discord(DiscordTier::Free));
        const PlanResult planned = plan_copy(r.info, r.destination, std::nullopt, false, 1.0);
        ASSERT_TRUE(planned.is_ready()) << name;
        EXPECT_EQ(planned.plan.fps, 30) << name;
        const Result<ConvertOutcome> made = run(r);
        ASSERT_TRUE(made) << name << ": " << made.error();
        const json probe = testing::ffprobe(made->path);
        const json* video = video_of(probe);
        ASSERT_NE(video, nullptr) << name;
        // Each picture keeps its source time, on the source's clock of a
        // thousandth of a second: 30 a second, give or take that.
        const std::string rate = (*video)["avg_frame_rate"].get<std::string>();
        const std::size_t slash = rate.find('/');
        ASSERT_NE(slash, std::string::npos) << name;
        EXPECT_NEAR(std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1)), 30, 0.5) << name;
        EXPECT_NEAR(std::stoi((*video)["nb_read_frames"].get<std::string>()), 30 * seconds, 1) << name;
        EXPECT_NEAR(std::stod((*video)["duration"].get<std::string>()), seconds, 0.05) << name;
        fs::remove(made->path);
    }
}

// An encoder that can't be set up says which copy it was asked for and why,
// in a finished sentence that blames no choice of the user's; nothing is
// left behind.
TEST_F(Conversion, AnEncoderThatCantBeSetUpSaysSoInAFinishedSentence) {
    const ConvertRequest r = request(small(), Destination::custom(1));
    Plan plan = plan_copy(r.info, r.destination, r.trim, false, 1.0).plan;
    plan.fps = -2.3;  // a frame rate no encoder is opened with
    const fs::path output = out_->path() / ".refused.mp4";
    const Result<EncodeOutcome> made = encode_video(small(), output, plan, std::nullopt, new_cancel_flag(), nullptr);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with(fmt::format("The video encoder couldn’t be set up for an H.264 copy of {} × {} (",
                                                     plan.width, plan.height)))
        << made.error();
    EXPECT_TRUE(made.error().ends_with(").")) << made.error();
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(Conversion, TrimmedCopyStartsAtZeroAndLastsTheKeptPart) {
    const Result<ConvertOutcome> made = run(request(small(), Destination::email(), TrimRange{1.0, 2.5}));
    ASSERT_TRUE(made) << made.error();
    EXPECT_NEAR(made->plan.duration, 1.5, 1e-9);
    const json probe = testing::ffprobe(made->path);
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.5, 0.1);
    const json* video = video_of(probe);
    ASSERT_NE(video, nullptr);
    EXPECT_NEAR(std::stoi((*video)["nb_read_frames"].get<std::string>()), 45, 1);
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
    EXPECT_EQ((*video)["r_frame_rate"], "30/1");
    EXPECT_EQ((*video)["nb_read_frames"], "60");
}

// [SECTION] Interlaced sources

// How ffmpeg's field detector (idet) takes each picture of a file's video,
// each picture on its own.
struct FieldCounts {
    int top_first = 0;
    int bottom_first = 0;
    int progressive = 0;
    int undetermined = 0;
    int interlaced() const { return top_first + bottom_first; }
    int total() const { return top_first + bottom_first + progressive + undetermined; }
};

FieldCounts detect_fields(const fs::path& path) {
    const testing::CommandResult result = testing::run_command(
        {"ffmpeg", "-v", "error", "-i", path.native(), "-map", "0:v:0", "-vf",
         "idet,metadata=mode=print:key=lavfi.idet.single.current_frame:file=-", "-f", "null", "-"});
    FieldCounts counts;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with("current_frame=tff")) ++counts.top_first;
        if (line.ends_with("current_frame=bff")) ++counts.bottom_first;
        if (line.ends_with("current_frame=progressive")) ++counts.progressive;
        if (line.ends_with("current_frame=undetermined")) ++counts.undetermined;
    }
    return counts;
}

// A moving picture, `rate` pictures a second; an interlaced source holds two
// of them in each of its frames, one in each field, and a progressive one
// every second picture.
struct InterlacedCase {
    const char* name;
    const char* file;
    const char* size;
    const char* rate;
    std::vector<std::string> making;  // ffmpeg's filters and encoder for the moving picture
    const char* fields;               // as idet sees the source: "tff", "bff" or "progressive"
};

void PrintTo(const InterlacedCase& c, std::ostream* out) { *out << c.name; }

// One second of colour bars that slide sideways, a little more than 2 pixels
// a picture: every edge moves between two fields, and nothing changes at
// random from one picture to the next, which the field detector would take
// for fields.
std::string moving_picture(const InterlacedCase& c) {
    return fmt::format("testsrc=size={}:rate={}:duration=1,scroll=h=0.004", c.size, c.rate);
}

// The moving picture at the moment of every frame's first field (the even
// pictures) and at that of its second (the odd ones), losslessly, as each of
// them would be shown whole.
struct Moments {
    fs::path first;
    fs::path second;
};

Moments moments(const InterlacedCase& c, const fs::path& folder) {
    const Moments made{folder / fmt::format("{} first fields.mkv", c.name),
                       folder / fmt::format("{} second fields.mkv", c.name)};
    const std::vector<std::string> lossless = {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast", "-pix_fmt",
                                               "yuv444p"};
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", moving_picture(c),
                                        "-filter_complex",
                                        "split[a][b];[a]framestep=2[first];[b]trim=start_frame=1,framestep=2[second]"};
    for (const auto& [label, path] : {std::pair{"[first]", made.first}, std::pair{"[second]", made.second}}) {
        command.insert(command.end(), {"-map", label});
        command.insert(command.end(), lossless.begin(), lossless.end());
        command.push_back(path.native());
    }
    EXPECT_EQ(testing::run_command(command).exit_code, 0) << "ffmpeg could not make the moments of " << c.name;
    return made;
}

// How far a picture lies from the nearest of `moments`, 0 to 255.
double distance_to_nearest(const FrameImage& picture, const fs::path& moments) {
    double nearest = 255;
    for (const testing::DecodedPicture& moment :
         testing::decode_every_picture(moments, static_cast<int>(picture.width), static_cast<int>(picture.height))) {
        nearest = std::min(nearest, testing::mean_absolute_difference(picture.pixels, 4, moment.rgb));
    }
    return nearest;
}

class Interlaced : public Conversion, public ::testing::WithParamInterface<InterlacedCase> {};

// Every picture of a copy, a poster and a preview of an interlaced source
// is one whole picture, the one its first field shows: woven fields comb
// what moves (and blend into ghosts when scaled down), and a wrong field
// order shows the second field's moment, pictures that jerk back and forth.
// A progressive source's pictures are copied as they are.
TEST_P(Interlaced, CopiesPostersAndPreviewsShowWholePicturesInFieldOrder) {
    const InterlacedCase& c = GetParam();
    std::vector<std::string> making = {"-f", "lavfi", "-i", moving_picture(c)};
    making.insert(making.end(), c.making.begin(), c.making.end());
    const fs::path source = testing::ffmpeg_file(out_->path(), c.file, making);
    const Moments shown = moments(c, out_->path());

    // The source is what it is meant to be: ffmpeg's field detector agrees.
    const FieldCounts in_source = detect_fields(source);
    const int agreeing = std::string(c.fields) == "tff"   ? in_source.top_first
                         : std::string(c.fields) == "bff" ? in_source.bottom_first
                                                          : in_source.progressive;
    ASSERT_GT(in_source.total(), 0);
    ASSERT_GE(agreeing * 10, in_source.total() * 9)
        << "tff " << in_source.top_first << ", bff " << in_source.bottom_first << ", progressive "
        << in_source.progressive;

    const Result<ConvertOutcome> made = run(request(source, Destination::discord(DiscordTier::Free)));
    ASSERT_TRUE(made) << made.error();
    const json source_probe = testing::ffprobe(source);
    const json copy_probe = testing::ffprobe(made->path);
    const json* source_video = video_of(source_probe);
    const json* video = video_of(copy_probe);
    ASSERT_NE(source_video, nullptr);
    ASSERT_NE(video, nullptr);
    // One picture for each frame, never one for each field.
    EXPECT_EQ((*video)["nb_read_frames"], (*source_video)["nb_read_frames"]);
    EXPECT_EQ((*video)["avg_frame_rate"], (*source_video)["avg_frame_rate"]);

    const FieldCounts in_copy = detect_fields(made->path);
    EXPECT_GT(in_copy.total(), 0);
    EXPECT_LE(in_copy.interlaced() * 10, in_copy.total())
        << "tff " << in_copy.top_first << ", bff " << in_copy.bottom_first << ", progressive " << in_copy.progressive;

    // Each picture of the copy against the same picture of each moment.
    const int width = (*video)["width"].get<int>();
    const int height = (*video)["height"].get<int>();
    const std::vector<testing::DecodedPicture> copy = testing::decode_every_picture(made->path, width, height);
    const std::vector<testing::DecodedPicture> first = testing::decode_every_picture(shown.first, width, height);
    const std::vector<testing::DecodedPicture> second = testing::decode_every_picture(shown.second, width, height);
    ASSERT_FALSE(copy.empty());
    ASSERT_LE(copy.size(), std::min(first.size(), second.size()));
    double to_first = 0, to_second = 0;
    for (size_t i = 0; i < copy.size(); ++i) {
        to_first += testing::mean_absolute_difference(copy[i].rgb, 3, first[i].rgb);
        to_second += testing::mean_absolute_difference(copy[i].rgb, 3, second[i].rgb);
    }
    to_first /= static_cast<double>(copy.size());
    to_second /= static_cast<double>(copy.size());
    EXPECT_LT(to_first * 2, to_second) << "the copy's pictures lie " << to_first
                                       << " from the first fields' moments and " << to_second
                                       << " from the second fields'";

    // The poster and the trim sheet's preview come through the same pictures.
    const std::optional<FrameImage> poster = poster_frame(source, 0.5, 320);
    ASSERT_TRUE(poster);
    Result<FrameReader> previews = open_frame_reader(source, 640);
    ASSERT_TRUE(previews) << previews.error();
    const std::optional<FrameImage> preview = read_frame_at(*previews, 0.8);
    ASSERT_TRUE(preview);
    for (const FrameImage* picture : {&*poster, &*preview}) {
        const double near_first = distance_to_nearest(*picture, shown.first);
        const double near_second = distance_to_nearest(*picture, shown.second);
        EXPECT_LT(near_first * 2, near_second)
            << "the " << picture->width << " × " << picture->height << " picture lies " << near_first
            << " from the nearest first field's moment and " << near_second << " from the nearest second field's";
        // A deinterlacer would smooth the lines of a progressive picture.
        if (std::string(c.fields) == "progressive") {
            EXPECT_LT(distance_to_nearest(*picture, source), 0.1) << "not the source's own picture";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, Interlaced,
    ::testing::Values(
        // A broadcast recording: H.264 coded as fields, top field first.
        InterlacedCase{"transport_stream_top_first", "top first.ts", "640x360", "50",
                       {"-vf", "tinterlace=interleave_top,setfield=tff", "-c:v", "libx264", "-preset", "ultrafast",
                        "-flags", "+ildct+ilme", "-field_order", "tt"},
                       "tff"},
        // A camcorder tape: DV, bottom field first.
        InterlacedCase{"dv_avi_bottom_first", "bottom first.avi", "720x480", "60000/1001",
                       {"-vf", "tinterlace=interleave_bottom,setfield=bff", "-c:v", "dvvideo", "-pix_fmt", "yuv411p"},
                       "bff"},
        // Fields woven into pictures coded as progressive: only the
        // container says they are interlaced, bottom field first.
        InterlacedCase{"woven_matroska_bottom_first", "woven.mkv", "640x360", "50",
                       {"-vf", "tinterlace=interleave_bottom", "-c:v", "libx264", "-preset", "ultrafast",
                        "-field_order", "bb"},
                       "bff"},
        // A progressive source: its pictures are copied as they are.
        InterlacedCase{"progressive_transport_stream", "progressive.ts", "640x360", "50",
                       {"-vf", "framestep=2", "-c:v", "libx264", "-preset", "ultrafast"},
                       "progressive"}),
    [](const ::testing::TestParamInfo<InterlacedCase>& each) { return std::string(each.param.name); });

// [SECTION] Frame times of uneven sources

// A frame of a clip whose pictures show their own number as twelve black
// or white columns (bit 0 at the left), with the time an outside reader
// shows it at.
struct NumberedFrame {
    int number = 0;
    double time = 0;
};

std::vector<NumberedFrame> numbered_frames(const fs::path& path) {
    const testing::CommandResult times =
        testing::run_command({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "frame=best_effort_timestamp_time", "-of", "csv=p=0", path.native()});
    constexpr int kWidth = 192, kHeight = 96;
    const testing::CommandResult pictures = testing::run_command(
        {"ffmpeg", "-v", "error", "-i", path.native(), "-map", "0:v", "-vf", "scale=192:96", "-fps_mode", "passthrough",
         "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    std::vector<NumberedFrame> frames;
    std::istringstream lines(times.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        NumberedFrame frame;
        frame.time = std::stod(line);
        const size_t row = (frames.size() * kHeight + kHeight / 2) * kWidth;
        for (int bit = 0; bit < 12; ++bit) {
            if (row + kWidth > pictures.output.size()) return {};
            if (static_cast<unsigned char>(pictures.output[row + 16 * bit + 8]) > 128) frame.number |= 1 << bit;
        }
        frames.push_back(frame);
    }
    EXPECT_EQ(pictures.output.size(), frames.size() * kWidth * kHeight) << path;
    return frames;
}

// A clip whose frames come at uneven times: `keep` selects frames of a
// steady stream at `rate`; numbered as `numbered_frames` reads them.
fs::path uneven_clip(const std::string& name, int rate, const std::string& keep) {
    const fs::path path = testing::shared_folder() / name;
    if (fs::exists(path)) return path;
    const std::string pictures = fmt::format(
        R"(color=c=black:s=192x96:r={}:d=6,select='{}',format=gray,)"
        R"(geq=lum='if(bitand(N\,pow(2\,floor(X/16)))\,235\,16)')",
        rate, keep);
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = uneven_clip(c.name, c.rate, c.keep);
        const std::vector<NumberedFrame> original = numbered_frames(source);
        ASSERT_FALSE(original.empty());
        std::map<int, double> source_time;
        for (const NumberedFrame& frame : original) source_time[frame.number] = frame.time;
        const auto busy = static_cast<size_t>(std::count_if(
            original.begin(), original.end(), [&](const NumberedFrame& f) { return f.time < c.busy_until; }));

        const Result<ConvertOutcome> made = run(request(source, Destination::email()));
        ASSERT_TRUE(made) << made.error();
        const double period = 1.0 / made->plan.fps;
        const std::vector<NumberedFrame> copy = numbered_frames(made->path);
        ASSERT_FALSE(copy.empty());
        double worst = 0;
        size_t copy_busy = 0;
        for (const NumberedFrame& frame : copy) {
            ASSERT_TRUE(source_time.contains(frame.number)) << frame.number;
            worst = std::max(worst, std::abs(frame.time - source_time[frame.number]));
            if (source_time[frame.number] < c.busy_until) ++copy_busy;
        }
        std::printf("%s, copy at %.3f fps: largest frame-time error %.4f s\n", c.name.c_str(), made->plan.fps,
                    worst);
        EXPECT_LT(worst, period);
        // The last frame lasts one frame of the plan.
        const json probe = testing::ffprobe(made->path, false);
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), copy.back().time + period, 0.002);
        // The sparse rest is kept whole.
        EXPECT_EQ(copy.size() - copy_busy, original.size() - busy);
        if (c.thinned) {
            // Where the source runs faster than the plan, the copy runs at the plan's rate.
            EXPECT_EQ(made->plan.fps, 30);
            EXPECT_NEAR(static_cast<double>(copy_busy) / c.busy_until, 30, 1);
        } else {
            // Nothing thinned: every frame plays, at the source's (and the plan's) mean rate.
            EXPECT_EQ(copy_busy, busy);
        }
    }
}

// The presentation times of a file's video packets (its stream's time
// base), in presentation order, and that time base; read by the library.
std::pair<std::vector<std::int64_t>, AVRational> video_packet_times(const fs::path& path) {
    std::vector<std::int64_t> times;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return {times, {0, 1}};
    AVRational base{0, 1};
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video >= 0) base = format->streams[video]->time_base;
        AVPacket* packet = av_packet_alloc();
        while (video >= 0 && packet != nullptr && av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == video) times.push_back(packet->pts);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&format);
    std::sort(times.begin(), times.end());
    return {times, base};
}

// A copy at half the source's frame rate (a 60 fps clip, and a phone's
// uneven "60 fps") leaves the pictures it drops before they are scaled: only
// the kept ones enter the picture graph, and the copy's times are to the
// tick those of a copy that scales every picture and drops half afterwards.
TEST_F(Conversion, PicturesThinnedOutAreLeftBeforeTheyAreScaled) {
    const testing::TempDir counts;
    const fs::path counted = counts.path() / "graph inputs.txt";
    // Every picture that enters the graph is written down as it enters.
    av::set_video_chain_edit([&counted](const std::string& chain) {
        return "metadata=mode=add:key=tamsel_in:value=1,metadata=mode=print:key=tamsel_in:file='" + counted.native() +
               "'," + chain;
    });
    const auto graph_inputs = [&counted] {
        const std::string text = testing::read_file(counted);
        std::size_t count = 0;
        for (std::size_t at = text.find("frame:"); at != std::string::npos; at = text.find("frame:", at + 1)) ++count;
        return count;
    };
    const struct {
        fs::path source;
        std::size_t pictures;  // in the source
    } cases[] = {
        {sixty(), 120},
        {uneven_clip("uneven60.mp4", 1000,
                     R"(lt(t\,3)*(eq(mod(n\,49)\,0)+eq(mod(n\,49)\,16)+eq(mod(n\,49)\,32))+gte(t\,3)*not(mod(n\,49)))"),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.filename().native());
        std::map<bool, std::pair<std::vector<std::int64_t>, AVRational>> times;
        std::map<bool, std::size_t> inputs;
        for (const bool early : {false, true}) {
            set_pictures_left_before_scaling(early);
            // The count is of the last reading: the pass that wrote the copy.
            const Result<ConvertOutcome> made = run(request(c.source, Destination::email()));
            ASSERT_TRUE(made) << made.error();
            ASSERT_EQ(made->plan.fps, 30);
            times[early] = video_packet_times(made->path);
            inputs[early] = graph_inputs();
            fs::remove(made->path);
        }
        set_pictures_left_before_scaling(true);
        ASSERT_FALSE(times[false].first.empty());
        EXPECT_EQ(times[true].first, times[false].first);
        EXPECT_EQ(av_cmp_q(times[true].second, times[false].second), 0);
        std::printf("%s: %zu pictures into the graph scaling all, %zu leaving the dropped first; %zu in the copy\n",
                    c.source.filename().c_str(), inputs[false], inputs[true], times[true].first.size());
        // The reading that made the copy: the kept pictures, not every one.
        EXPECT_EQ(inputs[true], times[true].first.size());
        EXPECT_GT(inputs[false], inputs[true] * 3 / 2);
        if (c.pictures > 0) {
            EXPECT_EQ(inputs[false], c.pictures);
        }
    }
    av::set_video_chain_edit(nullptr);
}

// [SECTION] Trimmed copies of streams whose clean starts are far apart

TEST_F(Conversion, TrimmedCopiesOfSparseKeyStreamsStartWithThePictureAtTheirStart) {
    const auto stream = [](const char* name, double seconds, const std::vector<std::string>& encode) {
        const fs::path path = testing::shared_folder() / name;
        if (fs::exists(path)) return path;
        std::vector<std::string> arguments = {"-f", "lavfi", "-i", testing::numbered_pictures(25, seconds),
                                              "-f", "lavfi", "-i", fmt::format("sine=duration={}", seconds)};
        arguments.insert(arguments.end(), encode.begin(), encode.end());
        arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac"});
        return testing::ffmpeg_file(testing::shared_folder().path(), name, arguments);
    };
    const struct {
        fs::path source;
        double start, end;
    } cases[] = {
        // One IDR picture at the start, as recorders and x264 with a long key interval write.
        {stream("one idr.ts", 14, {"-c:v", "libx264", "-x264-params", "keyint=infinite:scenecut=0"}), 3, 12},
        {stream("one idr.ts", 14, {}), 2, 5},
        // x264's own choices give six seconds one IDR picture too.
        {stream("plain.ts", 6, {"-c:v", "libx264"}), 2, 5},
        // The control: closed groups of twelve pictures.
        {stream("closed 12.ts", 6, {"-c:v", "libx264", "-x264-params", "keyint=12:min-keyint=12:scenecut=0"}), 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.source.filename() << " trimmed " << c.start << "–" << c.end << " s");
        const std::vector<testing::DecodedPicture> source = testing::decode_every_picture(c.source, 192, 96);
        ASSERT_FALSE(source.empty());
        const Result<ConvertOutcome> made = run(request(c.source, Destination::email(), TrimRange{c.start, c.end}));
        if (!made) {
            ADD_FAILURE() << made.error();
            continue;
        }
        const std::vector<testing::DecodedPicture> copy = testing::decode_every_picture(made->path, 192, 96);
        ASSERT_FALSE(copy.empty());

        EXPECT_NEAR(copy.front().time, 0, 0.001);
        EXPECT_NEAR(static_cast<double>(copy.size()), (c.end - c.start) * 25, 1);
        double worst = 0;
        for (const testing::DecodedPicture& picture : copy) {
            const double difference = testing::mean_absolute_difference(
                picture.rgb, 3, testing::picture_at(source, c.start + picture.time).rgb);
            EXPECT_LT(difference, 8) << "the copy's picture at " << picture.time << " s";
            worst = std::max(worst, difference);
        }
        std::printf("%s trimmed %g–%g s: largest difference from the source %.2f\n",
                    c.source.filename().c_str(), c.start, c.end, worst);
        // The sound is kept from the start of the trim too.
        const json probe = testing::ffprobe(made->path);
        const json* sound = testing::stream_of_type(probe, "audio");
        ASSERT_NE(sound, nullptr);
        EXPECT_NEAR(std::stod((*sound)["duration"].get<std::string>()), c.end - c.start, 0.1);
    }
}

// [SECTION] Whole copies of sources whose length is not the container's

TEST_F(Conversion, RawStreamsAndLongSubtitlesGiveWholeCopiesOfTheLengthPlanned) {
    const fs::path folder = testing::shared_folder().path();
    testing::write_file(folder / "late.srt", "1\n00:00:02,500 --> 00:00:04,000\nStill talking\n");
    const auto numbered = [&](const char* name, std::vector<std::string> more) {
        std::vector<std::string> arguments = {"-f", "lavfi", "-i", testing::numbered_pictures(25, 2)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p"});
        return testing::ffmpeg_file(folder, name, arguments);
    };
    const fs::path sources[] = {
        // Raw streams state no length at all.
        numbered("raw.264", {"-c:v", "libx264", "-f", "h264"}),
        numbered("raw.hevc", {"-c:v", "libx265", "-x265-params", "log-level=error", "-f", "hevc"}),
        // The container lasts as long as its subtitles: 4 s, twice the picture and the sound.
        numbered("long subtitles.mkv", {"-f", "lavfi", "-i", "sine=duration=2", "-i", (folder / "late.srt").native(),
                                        "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a", "aac",
                                        "-c:s", "srt"}),
    };
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.filename());
        const std::vector<testing::DecodedPicture> original = testing::decode_every_picture(source, 192, 96);
        ASSERT_EQ(original.size(), 50u);
        const ConvertRequest r = request(source, Destination::email());
        EXPECT_NEAR(r.info.duration, 2.0, 0.05);
        const Result<ConvertOutcome> made = run(r);
        if (!made) {
            ADD_FAILURE() << made.error();
            continue;
        }
        EXPECT_NEAR(made->plan.duration, 2.0, 0.05);
        const std::vector<testing::DecodedPicture> copy = testing::decode_every_picture(made->path, 192, 96);
        ASSERT_EQ(copy.size(), original.size());
        for (const testing::DecodedPicture& picture : copy) {
            EXPECT_LT(testing::mean_absolute_difference(picture.rgb, 3, testing::picture_at(original, picture.time).rgb),
                      8)
                << "the copy's picture at " << picture.time << " s";
        }
        const json probe = testing::ffprobe(made->path, false);
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.05);
    }
}

// [SECTION] Where the picture ends

// A screen recording that stops on a still page: 90 pictures at 30 fps, the
// last one held for five seconds (7.97 s in all), silent or with sound to
// its end.
fs::path held_clip(const std::string& name, bool sound) {
    const fs::path folder = testing::shared_folder().path();
    if (fs::exists(folder / name)) return folder / name;
    const fs::path pictures = folder / "held pictures.mp4";
    if (!fs::exists(pictures)) {
        testing::ffmpeg_file(folder, pictures.filename(),
                             {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-frames:v", "90", "-c:v",
                              "libx264", "-bf", "0"});
    }
    std::vector<std::string> arguments = {"-i", pictures.native()};
    if (sound) {
        arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=duration=7.967", "-map", "0:v", "-map", "1:a",
                                           "-c:a", "aac"});
    }
    // The last picture's own duration, as a recorder writes it.
    arguments.insert(arguments.end(), {"-c:v", "copy", "-bsf:v", R"(setts=duration=if(eq(N\,89)\,5/TB\,DURATION))"});
    return testing::ffmpeg_file(folder, name, arguments);
}

// How long a file's video stream lasts, as an outside reader sees it.
double video_length(const fs::path& path) {
    const json probe = testing::ffprobe(path, false);
    const json* video = testing::stream_of_type(probe, "video");
    if (video == nullptr || !video->contains("duration")) return 0;
    return std::stod((*video)["duration"].get<std::string>());
}

TEST_F(Conversion, AHeldLastPictureKeepsItsTime) {
    const double frame = 1.0 / 30;
    const struct {
        const char* name;
        bool sound;
        std::optional<TrimRange> trim;
        double end;
    } cases[] = {
        {"held.mp4", false, std::nullopt, 7.967},
        {"held with sound.mp4", true, std::nullopt, 7.967},
        // The trim ends inside the held picture: the copy ends with the trim.
        {"held.mp4", false, TrimRange{1.0, 6.0}, 5.0},
        {"held with sound.mp4", true, TrimRange{1.0, 6.0}, 5.0},
        // The trim starts inside the held picture: the copy is that picture.
        {"held.mp4", false, TrimRange{4.0, 6.0}, 2.0},
        {"held with sound.mp4", true, TrimRange{4.0, 7.967}, 3.967},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}, trim {}", c.name, c.trim ? fmt::format("{}–{}", c.trim->start, c.trim->end)
                                                                : std::string("none")));
        const fs::path source = held_clip(c.name, c.sound);
        if (!c.trim) {
            ASSERT_NEAR(video_length(source), c.end, 0.001);
        }
        const Result<ConvertOutcome> made = run(request(source, Destination::email(), c.trim));
        if (!made) {
            ADD_FAILURE() << made.error();
            continue;
        }
        EXPECT_NEAR(video_length(made->path), c.end, frame);
        const json probe = testing::ffprobe(made->path, false);
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), c.end, frame);
    }
}

// [SECTION] Sound whose times jump

// A flash in the picture and a beep in the sound at the same moments, timed
// as a viewer sees them: the first white picture of each flash, and the
// first loud sound sample of each beep, both at the times the file gives.
struct SyncMarks {
    std::vector<double> flashes;
    std::vector<double> beeps;
};

SyncMarks sync_marks(const fs::path& path) {
    SyncMarks marks;
    const testing::CommandResult times =
        testing::run_command({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "frame=best_effort_timestamp_time", "-of", "csv=p=0", path.native()});
    const testing::CommandResult pictures =
        testing::run_command({"ffmpeg", "-v", "error", "-i", path.native(), "-map", "0:v", "-vf", "scale=8:8",
                              "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    std::istringstream lines(times.output);
    bool was_white = false;
    size_t index = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if ((index + 1) * 64 > pictures.output.size()) break;
        int sum = 0;
        for (size_t i = 0; i < 64; ++i) sum += static_cast<unsigned char>(pictures.output[index * 64 + i]);
        const bool white = sum / 64 > 128;
        if (white && !was_white) marks.flashes.push_back(std::stod(line));
        was_white = white;
        ++index;
    }
    EXPECT_EQ(pictures.output.size(), index * 64) << path;

    // The sound as a player places it: from its time stamps, holes filled
    // and overlaps left out, counted from the file's time 0.
    constexpr int kRate = 48'000;
    const testing::CommandResult sound = testing::run_command(
        {"ffmpeg", "-v", "error", "-copyts", "-i", path.native(), "-map", "0:a", "-af",
         "aresample=async=1:first_pts=0", "-ac", "1", "-ar", std::to_string(kRate), "-f", "s16le", "-"});
    std::int64_t last_loud = -kRate;
    for (size_t i = 0; i + 1 < sound.output.size(); i += 2) {
        const auto value = static_cast<std::int16_t>(static_cast<unsigned char>(sound.output[i]) |
                                                     (static_cast<unsigned char>(sound.output[i + 1]) << 8));
        if (std::abs(value) < 6'000) continue;
        const auto sample = static_cast<std::int64_t>(i / 2);
        if (sample - last_loud > kRate / 5) marks.beeps.push_back(static_cast<double>(sample) / kRate);
        last_loud = sample;
    }
    return marks;
}

// 25 seconds of black at 128 × 72 with white flashes at 2, 10, 17 and 23 s;
// the sound beeps at `beeps`, lasts `sound_seconds` and goes through
// `sound_filter` before it is encoded.
fs::path marked_clip(const std::string& name, const std::vector<double>& beeps, double sound_seconds,
                     const std::string& sound_filter) {
    const auto within = [](const std::vector<double>& at, double length) {
        std::string sum;
        for (double t : at) sum += fmt::format("{}between(t\\,{}\\,{})", sum.empty() ? "" : "+", t, t + length);
        return sum;
    };
    const std::string pictures = fmt::format("color=c=black:s=128x72:r=25:d=25,drawbox=c=white:t=fill:enable='{}'",
                                             within({2, 10, 17, 23}, 0.07));
    const std::string sound = fmt::format("aevalsrc='0.5*sin(2*PI*1000*t)*({})':s=48000:d={}", within(beeps, 0.1),
                                          sound_seconds);
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", pictures, "-f", "lavfi", "-i", sound};
    if (!sound_filter.empty()) arguments.insert(arguments.end(), {"-af", sound_filter});
    arguments.insert(arguments.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "50", "-c:a", "aac"});
    return testing::ffmpeg_file(testing::shared_folder().path(), name, arguments);
}

// The sound has no packets at all from 10.5 to 15.5 s, as after a dropout.
fs::path sound_hole_clip(const std::string& name) {
    const fs::path path = testing::shared_folder() / name;
    if (fs::exists(path)) return path;
    return marked_clip(name, {2, 10, 17, 23}, 25, "aselect='not(between(t,10.5,15.5))'");
}

// From 12.5 s on, the sound's times go back by half a second, as at a
// splice: its beeps after that, made at 17.5 and 23.5 s, carry the times of
// the flashes.
fs::path sound_jump_clip(const std::string& name) {
    const fs::path path = testing::shared_folder() / name;
    if (fs::exists(path)) return path;
    marked_clip(name, {2, 10, 17.5, 23.5}, 25.5, "");
    const int moved = path.extension() == ".ts" ? testing::shift_ts_times(path, 0x101, 12.5, -0.5)
                                                : testing::shift_matroska_times(path, 2, 12'500, -500);
    EXPECT_GT(moved, 10) << name;
    return path;
}

TEST_F(Conversion, SoundKeepsItsTimesAcrossHolesAndJumps) {
    const double kMarks[] = {2, 10, 17, 23};
    const struct {
        fs::path source;
        Destination destination;
        std::optional<TrimRange> trim;
    } cases[] = {
        {sound_hole_clip("hole.mkv"), Destination::discord(DiscordTier::Free), std::nullopt},
        {sound_hole_clip("hole.ts"), Destination::smaller(Codec::H264), std::nullopt},
        {sound_jump_clip("jump back.ts"), Destination::whatsapp(), std::nullopt},
        {sound_jump_clip("jump back.mkv"), Destination::email(), std::nullopt},
        // Trimmed copies that start inside the hole, after it, and before it.
        {sound_hole_clip("hole.mkv"), Destination::smaller(Codec::Hevc), TrimRange{12, 24}},
        {sound_hole_clip("hole.mkv"), Destination::custom(2), TrimRange{16, 24}},
        {sound_hole_clip("hole.ts"), Destination::email(), TrimRange{5, 20}},
        {sound_hole_clip("hole.ts"), Destination::whatsapp(), TrimRange{16, 24}},
    };
    // The fixtures themselves, as a viewer sees them: every beep with its flash.
    for (const char* name : {"hole.mkv", "hole.ts", "jump back.ts", "jump back.mkv"}) {
        const SyncMarks source = sync_marks(testing::shared_folder() / name);
        ASSERT_EQ(source.beeps.size(), 4u) << name;
        ASSERT_EQ(source.flashes.size(), 4u) << name;
        double worst = 0;
        for (size_t i = 0; i < 4; ++i) worst = std::max(worst, std::abs(source.beeps[i] - source.flashes[i]));
        std::printf("source %s: largest offset of a beep from its flash %.1f ms\n", name, worst * 1000);
    }
    for (const auto& c : cases) {
        const std::string what = fmt::format("{} for {}{}", c.source.filename().native(),
                                             destination_label(c.destination),
                                             c.trim ? fmt::format(" from {} to {} s", c.trim->start, c.trim->end) : "");
        SCOPED_TRACE(what);
        const Result<ConvertOutcome> made = run(request(c.source, c.destination, c.trim));
        ASSERT_TRUE(made) << made.error();
        const double start = c.trim ? c.trim->start : 0;
        const double end = c.trim ? c.trim->end : 25;
        const auto expected = static_cast<size_t>(
            std::count_if(std::begin(kMarks), std::end(kMarks), [&](double t) { return t >= start && t < end; }));
        const SyncMarks copy = sync_marks(made->path);
        ASSERT_EQ(copy.flashes.size(), expected);
        ASSERT_EQ(copy.beeps.size(), expected);
        double worst = 0;
        for (size_t i = 0; i < expected; ++i) {
            const double offset = copy.beeps[i] - copy.flashes[i];
            EXPECT_LT(std::abs(offset), 0.025) << "beep " << i << " at " << copy.beeps[i] << " s, flash at "
                                               << copy.flashes[i] << " s";
            worst = std::max(worst, std::abs(offset));
        }
        // The sound starts with the picture, as silence where the source has
        // none (not every player honours a late start), and lasts to the end
        // of the kept part.
        const json probe = testing::ffprobe(made->path, false);
        const json* sound = testing::stream_of_type(probe, "audio");
        ASSERT_NE(sound, nullptr);
        EXPECT_NEAR(std::stod((*sound)["start_time"].get<std::string>()), 0, 0.001);
        EXPECT_NEAR(std::stod((*sound)["duration"].get<std::string>()), end - start, 0.1);
        std::printf("%s: largest offset of a beep from its flash %.1f ms\n", what.c_str(), worst * 1000);
    }
}

// The decoded sound of the first sound stream, mono 16-bit at 48 kHz, as
// the file holds it (no time stamps applied).
std::vector<std::int16_t> decoded_sound(const fs::path& path) {
    const testing::CommandResult sound = testing::run_command({"ffmpeg", "-v", "error", "-i", path.native(), "-map",
                                                               "0:a", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
    std::vector<std::int16_t> samples(sound.output.size() / 2);
    std::memcpy(samples.data(), sound.output.data(), samples.size() * 2);
    return samples;
}

TEST_F(Conversion, SoundWhoseTimesJitterPlaysWithoutBreaks) {
    // Each block of a steady tone carries a time up to 18 ms later than its
    // place, as a recorder's clock gives it: less than one AAC frame.
    const fs::path source = testing::ffmpeg_file(
        testing::shared_folder().path(), "jitter.mkv",
        {"-f", "lavfi", "-i", "color=c=gray:s=128x72:r=25:d=6", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=6", "-af",
         "asetpts='PTS+random(0)*0.018/TB'", "-c:v", "libx264", "-c:a", "aac"});
    const Result<ConvertOutcome> made = run(request(source, Destination::discord(DiscordTier::Free)));
    ASSERT_TRUE(made) << made.error();
    const std::vector<std::int16_t> original = decoded_sound(source);
    const std::vector<std::int16_t> copy = decoded_sound(made->path);
    // Nothing was cut out or put in: as many frames as the source has, and
    // the tone never falls silent for 5 ms.
    EXPECT_NEAR(static_cast<double>(copy.size()), static_cast<double>(original.size()), 100);
    ASSERT_GT(copy.size(), 48'000u);
    for (size_t at = 4'800; at + 240 < copy.size() - 4'800; at += 120) {
        int loudest = 0;
        for (size_t i = at; i < at + 240; ++i) loudest = std::max(loudest, std::abs(static_cast<int>(copy[i])));
        ASSERT_GT(loudest, 2'000) << "quiet at " << static_cast<double>(at) / 48'000 << " s";
    }
}

// Where the sound of a file ends, in seconds from its start, as its index
// states it: what a player shows and plays of it.
double sound_end(const fs::path& path) {
    const json probe = testing::ffprobe(path, false);
    const json* sound = testing::stream_of_type(probe, "audio");
    if (sound == nullptr || !sound->contains("duration") || !sound->contains("start_time")) return -1;
    return std::stod((*sound)["start_time"].get<std::string>()) + std::stod((*sound)["duration"].get<std::string>());
}

TEST_F(Conversion, SoundOfTheCopyEndsWhereTheSourcesDoesAtEveryRate) {
    // Three seconds of tone under three seconds of pictures. The source's
    // last AAC frame runs on past its end with padding: by 0.072 s at 8 kHz,
    // by less than one frame of the copy at 44.1 and 48 kHz.
    const struct {
        const char* name;
        int rate;
        int channels;
    } cases[] = {
        {"8 kHz mono", 8'000, 1},
        {"44.1 kHz stereo", 44'100, 2},
        {"48 kHz stereo", 48'000, 2},
    };
    constexpr double kAacFrame = 1024.0 / 48'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = testing::ffmpeg_file(
            out_->path(), fmt::format("{}.mp4", c.name),
            {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=3", "-f", "lavfi", "-i",
             fmt::format("sine=f=440:r={}:d=3", c.rate), "-ac", std::to_string(c.channels), "-c:v", "libx264",
             "-c:a", "aac"});
        const double source_end = sound_end(source);
        ASSERT_NEAR(source_end, 3.0, 0.001);
        const Result<ConvertOutcome> made = run(request(source, Destination::discord(DiscordTier::Free)));
        ASSERT_TRUE(made) << made.error();
        const json probe = testing::ffprobe(made->path, false);
        const json* sound = testing::stream_of_type(probe, "audio");
        ASSERT_NE(sound, nullptr);
        const int copy_rate = std::stoi((*sound)["sample_rate"].get<std::string>());
        EXPECT_EQ(copy_rate, c.rate == 44'100 ? 44'100 : 48'000);

        // As the copy's index states it, and as a decoder gives it: every
        // frame the index holds, of which only the last may run past the
        // end, with the encoder's padding, by less than one frame.
        const double copy_end = sound_end(made->path);
        EXPECT_NEAR(copy_end, source_end, kAacFrame);
        const testing::CommandResult decoded = testing::run_command(
            {"ffmpeg", "-v", "error", "-i", made->path.native(), "-map", "0:a", "-f", "s16le", "-ac", "1", "-"});
        const double decoded_seconds = static_cast<double>(decoded.output.size() / 2) / copy_rate;
        EXPECT_GT(decoded_seconds, source_end - kAacFrame);
        EXPECT_LT(decoded_seconds, source_end + kAacFrame + 1024.0 / copy_rate);
        std::printf("%s: the source's sound ends at %.4f s, the copy's at %.4f s (%.4f s decoded)\n", c.name,
                    source_end, copy_end, decoded_seconds);
    }
}

// [SECTION] Sources that end early

// Eight seconds with sound, its index before its media data as downloads
// have it, so a file cut short still states its whole length.
fs::path index_first_clip(const fs::path& folder, const std::string& name) {
    return testing::ffmpeg_file(folder, name,
                                {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=8", "-f", "lavfi", "-i",
                                 "sine=duration=8", "-c:v", "libx264", "-b:v", "2M", "-c:a", "aac", "-movflags",
                                 "+faststart"});
}

const std::string kDamagedOrBeingWritten = " of 0:08; the file may be damaged or still being written.";

TEST_F(Conversion, AFileCutInItsMediaDataFailsAndLeavesNothing) {
    const fs::path source = index_first_clip(testing::shared_folder().path(), "cut.mp4");
    fs::resize_file(source, fs::file_size(source) / 2);
    const Result<ConvertOutcome> made = run(request(source, Destination::email()));
    ASSERT_FALSE(made) << made->path;
    EXPECT_TRUE(made.error().starts_with("The video stops at 0:0")) << made.error();
    EXPECT_TRUE(made.error().ends_with(kDamagedOrBeingWritten)) << made.error();
    EXPECT_TRUE(testing::folder_names(out_->path()).empty());
}

TEST_F(Conversion, AFileThatShrinksDuringTheCopyFailsAndLeavesNothing) {
    const fs::path source = index_first_clip(out_->path(), "shrinking.mp4");
    ConvertRequest r = request(source, Destination::email());
    digests_.clear();  // this source is meant to change
    const std::uintmax_t half = fs::file_size(source) / 2;
    bool cut = false;
    const Result<ConvertOutcome> made = run(r, new_cancel_flag(), [&](double, std::uint32_t) {
        // Called on the encoding thread between reads, while the reader
        // is still in the first half of the file.
        if (!cut) fs::resize_file(source, half);
        cut = true;
    });
    ASSERT_TRUE(cut);
    ASSERT_FALSE(made) << made->path;
    EXPECT_TRUE(made.error().starts_with("The video stops at 0:0")) << made.error();
    EXPECT_TRUE(made.error().ends_with(kDamagedOrBeingWritten)) << made.error();
    EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>{"shrinking.mp4"});
}

TEST_F(Conversion, SoundRunningPastThePictureIsNoFault) {
    for (const char* name : {"long sound.mp4", "long sound.mkv"}) {
        SCOPED_TRACE(name);
        const fs::path source = testing::ffmpeg_file(
            testing::shared_folder().path(), name,
            {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3", "-f", "lavfi", "-i", "sine=duration=8",
             "-c:v", "libx264", "-c:a", "aac"});
        const Result<ConvertOutcome> made = run(request(source, Destination::email()));
        ASSERT_TRUE(made) << made.error();
        const json probe = testing::ffprobe(made->path);
        ASSERT_NE(video_of(probe), nullptr);
        EXPECT_EQ((*video_of(probe))["nb_read_frames"], "90");
    }
}

// One ffmpeg run that makes several files of the same inputs, each output
// its name in the folder and the options before it.
struct Output {
    std::string name;
    std::vector<std::string> options;
};

void make_files(const fs::path& folder, std::vector<std::string> inputs, const std::vector<Output>& outputs) {
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y"};
    command.insert(command.end(), inputs.begin(), inputs.end());
    for (const Output& output : outputs) {
        command.insert(command.end(), output.options.begin(), output.options.end());
        command.push_back((folder / output.name).native());
    }
    EXPECT_EQ(testing::run_command(command).exit_code, 0) << "ffmpeg could not make " << outputs.front().name;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-c:a", "aac"};
// One encoding thread: on a busy machine the VP8 encoder's threads wait on each other.
const std::vector<std::string> kVp8 = {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-threads", "1",
                                       "-c:a", "libopus"};

TEST_F(Conversion, OnePictureWithLongSoundIsCopiedWhole) {
    // A still picture over ten seconds of sound, in containers that state
    // the picture's own length, the container's only, or none.
    const fs::path folder = testing::shared_folder().path();
    const std::vector<Output> files = {
        {"one picture.mkv", kH264},
        {"one picture.webm", kVp8},
        {"one picture.mp4", kH264},
        {"one picture.avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame"}},
        {"one picture.flv", kH264},
        {"one picture.wmv", {"-c:v", "wmv2", "-c:a", "wmav2"}},
    };
    make_files(folder,
               {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30,trim=end_frame=1", "-f", "lavfi", "-i",
                "sine=duration=10"},
               files);
    for (const Output& file : files) {
        SCOPED_TRACE(file.name);
        const Result<ConvertOutcome> made = run(request(folder / file.name, Destination::email()));
        if (!made) {
            ADD_FAILURE() << made.error();
            continue;
        }
        const json probe = testing::ffprobe(made->path);
        const json* sound = testing::stream_of_type(probe, "audio");
        ASSERT_NE(sound, nullptr);
        EXPECT_NEAR(std::stod((*sound)["duration"].get<std::string>()), 10, 0.1);
        ASSERT_NE(video_of(probe), nullptr);
        EXPECT_GE(std::stoi((*video_of(probe))["nb_read_frames"].get<std::string>()), 1);
    }
}

// What the reader makes of a file's pictures: where the first starts, where
// the last ends, and where the file says its video ends, in seconds.
struct PictureSpan {
    double first = std::numeric_limits<double>::infinity();
    double reached = -std::numeric_limits<double>::infinity();
    std::optional<double> stated_end;
};

PictureSpan picture_span(const fs::path& path) {
    PictureSpan span;
    Result<av::Reader, MediaError> opened = av::Reader::open(path);
    if (!opened) return span;
    av::Reader& reader = *opened;
    std::uint32_t video = 0;
    while (video < reader.stream_count() && reader.native_type(video)->kind != av::StreamKind::Video) ++video;
    if (video == reader.stream_count()) return span;
    reader.set_stream_selection(av::kAnyStream, false);
    reader.set_stream_selection(video, true);
    if (!reader.set_current_type(video, video_media_type(av::RawFormat::NV12, 32, 24))) return span;
    while (true) {
        Result<av::ReadResult, MediaError> read = reader.read_sample(video);
        if (!read || read->error || read->end_of_stream) break;
        if (!read->sample) continue;
        const double t = av::to_seconds(read->timestamp);
        span.first = std::min(span.first, t);
        span.reached = std::max(span.reached, t + av::to_seconds(read->sample->duration()));
    }
    if (const std::optional<av::Ticks> end = reader.stream_end(video)) {
        span.stated_end = av::to_seconds(*end);
    }
    return span;
}

// Cuts a file short where the first packet at or after a time lies, as a
// download that stopped there.
void cut_before(const fs::path& path, double seconds) {
    const testing::CommandResult packets =
        testing::run_command({"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,pos", "-of", "csv=p=0",
                              path.native()});
    std::uintmax_t at = fs::file_size(path);
    std::istringstream lines(packets.output);
    for (std::string line; std::getline(lines, line);) {
        double time = 0;
        unsigned long long pos = 0;
        if (std::sscanf(line.c_str(), "%lf,%llu", &time, &pos) == 2 && time >= seconds) {
            at = std::min<std::uintmax_t>(at, pos);
        }
    }
    fs::resize_file(path, at);
}

TEST_F(Conversion, EarlyEndsAreToldFromHealthyEnds) {
    const fs::path folder = testing::shared_folder().path();
    const auto picture_and_sound = [](const std::string& picture, const std::string& sound) {
        return std::vector<std::string>{"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", sound};
    };
    // Healthy files of every container the program opens.
    make_files(folder, picture_and_sound("testsrc2=size=160x120:rate=30:duration=2", "sine=duration=2"),
               {{"no b-frames.mp4", {"-c:v", "libx264", "-bf", "0", "-c:a", "aac"}},
                {"b-frames.mp4", kH264},
                {"quicktime.mov", kH264},
                {"matroska.mkv", kH264},
                {"webm.webm", kVp8},
                {"avi.avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame"}},
                {"avi with b-frames.avi", {"-c:v", "mpeg4", "-bf", "2", "-c:a", "libmp3lame"}},
                {"transport stream.ts", kH264},
                {"flash.flv", kH264},
                {"windows media.wmv", {"-c:v", "wmv2", "-c:a", "wmav2"}},
                {"program stream.mpg", {"-c:v", "mpeg2video", "-c:a", "mp2"}}});
    // Cut from the start without decoding: the edit list starts half a
    // second into the first group of pictures.
    make_files(folder, {"-ss", "0.5", "-i", (folder / "b-frames.mp4").native()},
               {{"edit list.mp4", {"-c", "copy"}}});
    // A recording that drops to one picture in three after a second.
    make_files(folder,
               picture_and_sound(R"(testsrc2=size=160x120:rate=30:duration=2,select='lt(t\,1)+not(mod(n\,3))')",
                                 "sine=duration=2"),
               {{"uneven.mp4", {"-fps_mode", "vfr", "-c:v", "libx264", "-c:a", "aac"}},
                {"uneven.mkv", {"-fps_mode", "vfr", "-c:v", "libx264", "-c:a", "aac"}}});
    make_files(folder, picture_and_sound("testsrc2=size=160x120:rate=30:duration=2", "sine=duration=4"),
               {{"sound past the video.mp4", kH264}, {"sound past the video.mkv", kH264}});
    // Damaged: three-second downloads that stopped at 90 % of their bytes
    // (the MP4 with its index first, so that it still states its whole
    // length), and two minutes that miss their last 2.2 seconds.
    std::vector<std::string> index_first = kH264;
    index_first.insert(index_first.end(), {"-movflags", "+faststart"});
    make_files(folder, picture_and_sound("testsrc2=size=160x120:rate=30:duration=3", "sine=duration=3"),
               {{"download.mp4", index_first}, {"download.mkv", kH264}, {"download.webm", kVp8}});
    make_files(folder, {"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=5:duration=120"},
               {{"two minutes.mp4", {"-c:v", "libx264", "-bf", "0", "-movflags", "+faststart"}}});
    held_clip("held.mp4", false);
    held_clip("held with sound.mp4", true);

    const std::string why = "; the file may be damaged or still being written.";
    const struct {
        const char* name;
        double cut_share;                    // of the bytes kept; 1 keeps them all
        double cut_at;                       // seconds from which packets are cut off; 0 cuts none
        std::optional<std::string> failure;  // nothing: the copy is made
    } cases[] = {
        {"no b-frames.mp4", 1, 0, {}},
        {"b-frames.mp4", 1, 0, {}},
        {"edit list.mp4", 1, 0, {}},
        {"quicktime.mov", 1, 0, {}},
        {"matroska.mkv", 1, 0, {}},
        {"webm.webm", 1, 0, {}},
        {"avi.avi", 1, 0, {}},
        {"avi with b-frames.avi", 1, 0, {}},
        {"transport stream.ts", 1, 0, {}},
        {"flash.flv", 1, 0, {}},
        {"windows media.wmv", 1, 0, {}},
        {"program stream.mpg", 1, 0, {}},
        {"uneven.mp4", 1, 0, {}},
        {"uneven.mkv", 1, 0, {}},
        {"held.mp4", 1, 0, {}},
        {"held with sound.mp4", 1, 0, {}},
        {"sound past the video.mp4", 1, 0, {}},
        {"sound past the video.mkv", 1, 0, {}},
        {"download.mp4", 0.9, 0, "The video stops at 0:02 of 0:03" + why},
        {"download.mkv", 0.9, 0, "The video stops at 0:02 of 0:03" + why},
        {"download.webm", 0.9, 0, "The video stops at 0:02 of 0:03" + why},
        {"two minutes.mp4", 1, 117.8, "The video stops at 1:57 of 2:00" + why},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = folder / c.name;
        if (c.cut_share < 1) {
            const double kept = static_cast<double>(fs::file_size(source)) * c.cut_share;
            fs::resize_file(source, static_cast<std::uintmax_t>(kept));
        }
        if (c.cut_at > 0) cut_before(source, c.cut_at);
        const PictureSpan span = picture_span(source);
        ASSERT_LT(span.first, span.reached);
        const Result<ConvertOutcome> made = run(request(source, Destination::email()));
        std::printf("%-25s pictures %.3f–%.3f s, stated end %s: %s\n", c.name, span.first, span.reached,
                    span.stated_end ? fmt::format("{:.3f} s, shortfall {:+.3f} s", *span.stated_end,
                                                  *span.stated_end - span.reached)
                                                  .c_str()
                                    : "none",
                    made ? "copied" : made.error().c_str());
        if (c.failure) {
            EXPECT_EQ(made ? std::string("a copy") : made.error(), *c.failure);
            continue;
        }
        if (!made) {
            ADD_FAILURE() << made.error();
            continue;
        }
        // The copy's pictures last as long as the source's.
        EXPECT_NEAR(video_length(made->path), span.reached - span.first, 2.0 / 30);
    }
}

TEST_F(Conversion, APictureGraphThatFailsFailsTheCopy) {
    // After ten pictures, zscale refuses a 4:2:0 picture of odd width.
    av::set_video_chain_edit([](const std::string& chain) {
        return R"(format=yuv420p,scale=w='if(gt(n\,10)\,iw+1\,iw)':h=ih:eval=frame,zscale,)" + chain;
    });
    const Result<ConvertOutcome> made = run(request(small(), Destination::email()));
    av::set_video_chain_edit(nullptr);
    ASSERT_FALSE(made) << made->path;
    EXPECT_EQ(made.error(), "Reading the video stopped: the decoder failed.");
    EXPECT_TRUE(testing::folder_names(out_->path()).empty());
}

TEST_F(Conversion, SilentSourceStaysSilent) {
    const Result<ConvertOutcome> made = run(request(silent(), Destination::discord(DiscordTier::Free)));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->plan.audio_bitrate, 0);
    const json probe = testing::ffprobe(made->path);
    EXPECT_EQ(testing::stream_of_type(probe, "audio"), nullptr);
    EXPECT_EQ(probe["streams"].size(), 1u);
}

TEST_F(Conversion, SmallerHevcKeepsHdrAndH264MakesItStandardRange) {
    const Result<ConvertOutcome> hevc = run(request(hdr(), Destination::smaller(Codec::Hevc)));
    ASSERT_TRUE(hevc) << hevc.error();
    EXPECT_FALSE(hevc->limit);
    EXPECT_EQ(hevc->copies_made, 1u);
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

void PrintTo(const UntaggedHdrCase& c, std::ostream* out) { *out << c.name; }

class UntaggedHdr : public Conversion, public ::testing::WithParamInterface<UntaggedHdrCase> {};

TEST_P(UntaggedHdr, GetsAPosterAndAStandardRangeCopy) {
    const UntaggedHdrCase& c = GetParam();
    const fs::path source = testing::ffmpeg_file(
        out_->path(), fmt::format("{}.mp4", c.name),
        {"-f", "lavfi", "-t", "1", "-i", "testsrc2=size=320x240:rate=30", "-c:v", "libx265", "-pix_fmt", c.pixels,
         "-color_trc", c.transfer, "-colorspace", "bt2020nc", "-x265-params", "log-level=error"});
    const json probed = testing::ffprobe(source);
    const json* untagged = video_of(probed);
    ASSERT_NE(untagged, nullptr);
    ASSERT_FALSE(untagged->contains("color_primaries") && (*untagged)["color_primaries"] != "unknown");

    const ConvertRequest r = request(source, Destination::email());
    ASSERT_TRUE(r.info.hdr);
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

INSTANTIATE_TEST_SUITE_P(
    NoPrimariesTag, UntaggedHdr,
    ::testing::Values(UntaggedHdrCase{"pq_8bit", "yuv420p", "smpte2084"},
                      UntaggedHdrCase{"pq_10bit", "yuv420p10le", "smpte2084"},
                      UntaggedHdrCase{"hlg_8bit", "yuv420p", "arib-std-b67"},
                      UntaggedHdrCase{"hlg_10bit", "yuv420p10le", "arib-std-b67"}),
    [](const ::testing::TestParamInfo<UntaggedHdrCase>& each) { return std::string(each.param.name); });

// The mean luma, 0 to 255, over every picture of a raw 8-bit 4:2:0 stream
// (each picture's luma plane, then its two chroma planes) of width × height.
double mean_luma(const std::string& pictures, std::size_t width, std::size_t height) {
    const std::size_t luma = width * height;
    const std::size_t picture = luma + 2 * ((width + 1) / 2) * ((height + 1) / 2);
    if (luma == 0 || pictures.empty() || pictures.size() % picture != 0) return -1;
    double sum = 0;
    for (std::size_t at = 0; at < pictures.size(); at += picture) {
        for (std::size_t i = 0; i < luma; ++i) sum += static_cast<unsigned char>(pictures[at + i]);
    }
    return sum / static_cast<double>(luma * (pictures.size() / picture));
}

struct ToneMappedCase {
    const char* name;
    const char* transfer;  // as ffmpeg names it
    bool turned;
};

void PrintTo(const ToneMappedCase& c, std::ostream* out) { *out << c.name; }

class ToneMapped : public Conversion, public ::testing::WithParamInterface<ToneMappedCase> {};

// The levels of the HDR picture below: four grey bands, 10-bit limited-range codes.
constexpr std::array<int, 4> kHdrBands = {300, 450, 600, 750};

// What a grey HDR level should become in a standard-range copy, worked out
// from the published curves alone: the level's light in nits (SMPTE ST 2084's
// EOTF for PQ; for HLG, BT.2100's inverse OETF and its system gamma of 1.2 on
// a display of 1000 nits), in units of 100 nits; Hable's filmic curve, with
// 1000 nits as its white; then BT.1886's display gamma of 2.4, undone, into
// 8-bit limited range.
double standard_range_luma(int code, bool pq) {
    const double signal = (code - 64) / 876.0;
    double light = 0;  // 1.0 = 100 nits
    if (pq) {
        const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
        const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
        const double p = std::pow(signal, 1 / m2);
        light = 100 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
    } else {
        const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
        const double scene = signal <= 0.5 ? signal * signal / 3 : (std::exp((signal - c) / a) + b) / 12;
        light = 10 * std::pow(scene, 1.2);
    }
    const auto hable = [](double x) {
        const double A = 0.15, B = 0.50, C = 0.10, D = 0.20, E = 0.02, F = 0.30;
        return (x * (A * x + C * B) + D * E) / (x * (A * x + B) + D * F) - E / F;
    };
    return 16 + 219 * std::pow(hable(light) / hable(10), 1 / 2.4);
}

// A standard-range copy of an HDR video is as bright as the published curves
// make it, band by band, and in all when turned a quarter round.
TEST_P(ToneMapped, CopyIsAsBrightAsTheToneCurveMakesIt) {
    const ToneMappedCase& c = GetParam();
    const bool pq = std::string_view(c.transfer) == "smpte2084";
    // One 320 × 240 picture of the four bands, 60 rows each, neutral chroma.
    constexpr std::size_t kWidth = 320, kHeight = 240, kBandRows = kHeight / kHdrBands.size();
    std::string picture;
    const auto put = [&picture](int value, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            picture += static_cast<char>(value & 0xFF);
            picture += static_cast<char>(value >> 8);
        }
    };
    for (const int level : kHdrBands) put(level, kWidth * kBandRows);
    put(512, kWidth * kHeight / 2);
    const fs::path raw = out_->path() / fmt::format("{}.yuv", c.name);
    testing::write_file(raw, picture);
    const std::string plain = fmt::format("{} plain.mp4", c.name);
    testing::ffmpeg_file(out_->path(), plain,
                         {"-f", "rawvideo", "-pix_fmt", "yuv420p10le", "-s", "320x240", "-r", "30", "-i",
                          raw.native(), "-vf", "loop=loop=59:size=1", "-c:v", "libx265", "-pix_fmt", "yuv420p10le",
                          "-color_primaries", "bt2020", "-color_trc", c.transfer, "-colorspace", "bt2020nc",
                          "-x265-params", "log-level=error:lossless=1"});
    fs::remove(raw);
    fs::path source = out_->path() / plain;
    if (c.turned) {
        // A phone held upright: the same pictures, shown a quarter turn round.
        source = testing::ffmpeg_file(out_->path(), fmt::format("{}.mp4", c.name),
                                      {"-i", source.native(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    }
    const ConvertRequest r = request(source, Destination::email());
    ASSERT_TRUE(r.info.hdr);
    ASSERT_EQ(r.info.rotation % 180, c.turned ? 90 : 0);
    const Result<ConvertOutcome> made = run(r);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->plan.hdr_to_sdr);

    const json probe = testing::ffprobe(made->path, false);
    const json* video = video_of(probe);
    ASSERT_NE(video, nullptr);
    const auto width = static_cast<std::size_t>((*video)["width"].get<int>());  // as stored
    const auto height = static_cast<std::size_t>((*video)["height"].get<int>());
    const std::string pictures = testing::run_command({"ffmpeg", "-v", "error", "-noautorotate", "-i",
                                                       made->path.native(), "-map", "0:v", "-f", "rawvideo",
                                                       "-pix_fmt", "yuv420p", "-"})
                                     .output;
    double all = 0;
    for (const int level : kHdrBands) all += standard_range_luma(level, pq) / static_cast<double>(kHdrBands.size());
    const double copy = mean_luma(pictures, width, height);
    EXPECT_NEAR(copy, all, 2.0);
    std::printf("%s: mean luma of the copy %.1f, by the curves %.1f\n", c.name, copy, all);
    if (c.turned) return;
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);
    // The middle half of each band's rows, in every picture.
    const std::size_t frame = kWidth * kHeight * 3 / 2;
    ASSERT_GT(pictures.size(), 0u);
    for (std::size_t band = 0; band < kHdrBands.size(); ++band) {
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t at = 0; at + frame <= pictures.size(); at += frame) {
            for (std::size_t row = band * kBandRows + kBandRows / 4; row < (band + 1) * kBandRows - kBandRows / 4;
                 ++row) {
                for (std::size_t x = 0; x < kWidth; ++x) {
                    sum += static_cast<unsigned char>(pictures[at + row * kWidth + x]);
                    ++count;
                }
            }
        }
        EXPECT_NEAR(sum / static_cast<double>(count), standard_range_luma(kHdrBands[band], pq), 2.0)
            << "the band of " << kHdrBands[band];
    }
}

INSTANTIATE_TEST_SUITE_P(
    PqAndHlg, ToneMapped,
    ::testing::Values(ToneMappedCase{"pq", "smpte2084", false}, ToneMappedCase{"pq_turned", "smpte2084", true},
                      ToneMappedCase{"hlg", "arib-std-b67", false}, ToneMappedCase{"hlg_turned", "arib-std-b67", true}),
    [](const ::testing::TestParamInfo<ToneMappedCase>& each) { return std::string(each.param.name); });

TEST_F(Conversion, AnOvershootIsRetriedOnceSmaller) {
    const ConvertRequest r = request(small(), Destination::custom(1));
    std::vector<std::pair<double, std::uint32_t>> reports;
    std::vector<Plan> plans;
    // The first pass's file is padded past the limit, as a hard video would
    // come out; the second is left as encoded.
    const EncodeFn overshooting = [&](const fs::path& source, const fs::path& output, const Plan& plan,
                                      const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                      const ProgressFn& progress) -> Result<EncodeOutcome> {
        plans.push_back(plan);
        Result<EncodeOutcome> made = encode_video(source, output, plan, trim, cancel, progress);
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
    EXPECT_EQ(made->copies_made, 2u);
    ASSERT_EQ(plans.size(), 2u);
    ASSERT_TRUE(plans[0].target && plans[1].target);
    EXPECT_LT(static_cast<double>(*plans[1].target), static_cast<double>(*plans[0].target) * 0.97);
    EXPECT_EQ(made->plan.target, plans[1].target);
    EXPECT_LE(made->bytes, 1'000'000u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().second, 1u);
    EXPECT_EQ(reports.back(), std::make_pair(1.0, 2u));
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
}

// A folder without room for the copy and what its making leaves beside it
// at once is said before anything is encoded or written; one that has the
// room, or whose room can't be told, gets its copy.
TEST_F(Conversion, AFolderWithoutRoomIsSaidBeforeAnythingIsWritten) {
    const ConvertRequest r = request(small(), Destination::custom(1));
    const Plan plan = plan_copy(r.info, r.destination, r.trim, r.allow_low_quality, 1.0).plan;
    ASSERT_TRUE(plan.target);
    const std::uint64_t needs = peak_bytes(plan);
    // The copy and its rewrite with the index first stand side by side.
    EXPECT_GE(needs, 2 * static_cast<std::uint64_t>(*plan.target));
    struct Case {
        const char* name;
        std::optional<std::uint64_t> free;
        bool made;
    };
    const std::vector<Case> cases = {
        {"none free", 0, false},
        {"300 KB free", 300'000, false},
        {"a byte short", needs - 1, false},
        {"just enough", needs, true},
        {"unknown", std::nullopt, true},
    };
    const std::string folder = out_->path().filename().native();
    for (const Case& c : cases) {
        int encodes = 0;
        std::vector<fs::path> asked;
        const EncodeFn small_copy = [&](const fs::path&, const fs::path& output, const Plan&,
                                        const std::optional<TrimRange>&, const CancelFlag&,
                                        const ProgressFn&) -> Result<EncodeOutcome> {
            ++encodes;
            testing::write_file(output, std::string(1000, 'x'));
            return EncodeOutcome{"stand-in", {}, {}, {}};
        };
        const Result<ConvertOutcome> made =
            convert_with(r, out_->path() / "small (1 MB).mp4", new_cancel_flag(), nullptr, small_copy,
                         [&](const fs::path& at) {
                             asked.push_back(at);
                             return c.free;
                         });
        EXPECT_EQ(asked, std::vector<fs::path>{out_->path()}) << c.name;
        if (c.made) {
            ASSERT_TRUE(made) << c.name << ": " << made.error();
            EXPECT_EQ(encodes, 1) << c.name;
            EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>{made->path.filename().native()})
                << c.name;
            fs::remove(made->path);
            continue;
        }
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error(), fmt::format("There isn’t room for the copy in {}: it needs about {} and {} is free.",
                                            folder, size_text(static_cast<std::int64_t>(needs)),
                                            size_text(static_cast<std::int64_t>(*c.free))))
            << c.name;
        EXPECT_EQ(encodes, 0) << c.name;
        EXPECT_TRUE(testing::folder_names(out_->path()).empty()) << c.name;
        EXPECT_EQ(sweep_temporary_files(), 0u) << c.name;
    }
}

TEST_F(Conversion, TwoOvershootsGiveUp) {
    const ConvertRequest r = request(small(), Destination::custom(1));
    const EncodeFn always_over = [](const fs::path& source, const fs::path& output, const Plan& plan,
                                    const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                    const ProgressFn& progress) -> Result<EncodeOutcome> {
        Result<EncodeOutcome> made = encode_video(source, output, plan, trim, cancel, progress);
        std::ofstream(output, std::ios::binary | std::ios::app) << std::string(2'000'000, '\0');
        return made;
    };
    const Result<ConvertOutcome> made =
        convert_with(r, out_->path() / "small (1 MB).mp4", new_cancel_flag(), nullptr, always_over);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("It came out at "));
    EXPECT_TRUE(made.error().ends_with(", over the 1 MB limit. Try a smaller custom size.")) << made.error();
    EXPECT_TRUE(testing::folder_names(out_->path()).empty());
}

// The notes a copy tells as it goes, when it comes out too big: the size
// check against the limit, the plan of the copy made again with the factor
// its budget shrank by, that copy's runs and size, and the end. The first
// copies come out too big as a hard video's would: a real copy with bytes
// added.
TEST_F(Conversion, ItsNotesTellTheSizeCheckAndTheCopyMadeAgain) {
    const ConvertRequest r = request(small(), Destination::custom(1));
    const std::string runs = R"(encoder run 1 of 2: libx264, analysis pass.*
encoder run 2 of 2: libx264, final pass.*
)";
    const std::string check = R"(size check: \d+ bytes against 985000 \(98.5 % of the 1000000-byte limit\))";
    const struct {
        const char* name;
        int overshoots;
        std::string notes;
    } cases[] = {
        {"the second copy fits", 1,
         "start: .*\nsource: .*\nplan for copy 1: limit 1000000 bytes \\(1.0 MB\\), target \\d+ bytes, .*\n" + runs +
             R"(copy 1 made by x264: \d+ bytes \(.*\) in [\d.]+ s
)" + check + R"(: too big, made again smaller
plan for copy 2 \(budget × 0\.\d{4}\): limit 1000000 bytes .*
)" + runs + R"(copy 2 made by x264: .*
)" + check + R"(: fits
placed ".*/small \(1 MB\)\.mp4": \d+ bytes .*; 2 copies, 4 encoder runs, [\d.]+ s
)"},
        {"the second copy is too big too", 2,
         "start: .*\nsource: .*\nplan for copy 1: .*\n" + runs + "copy 1 made by x264: .*\n" + check +
             R"(: too big, made again smaller
plan for copy 2 \(budget × 0\.\d{4}\): .*
)" + runs + "copy 2 made by x264: .*\n" + check + R"(: too big after the second copy
failed: It came out at .*, over the 1 MB limit\. Try a smaller custom size\.
)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int made_so_far = 0;
        const EncodeFn overshooting = [&](const fs::path& source, const fs::path& output, const Plan& plan,
                                          const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                          const ProgressFn& progress) -> Result<EncodeOutcome> {
            Result<EncodeOutcome> made = encode_video(source, output, plan, trim, cancel, progress);
            if (made && made_so_far++ < c.overshoots) {
                std::ofstream(output, std::ios::binary | std::ios::app) << std::string(2'000'000, '\0');
            }
            return made;
        };
        std::string notes;
        const Result<ConvertOutcome> made =
            convert_with(r, out_->path() / "small (1 MB).mp4", new_cancel_flag(), nullptr, overshooting, free_bytes,
                         [&](const std::string& line) { notes += line + "\n"; });
        EXPECT_EQ(made.ok(), c.overshoots < 2);
        EXPECT_TRUE(std::regex_match(notes, std::regex(c.notes))) << notes;
        if (made) fs::remove(made->path);
    }
}

// A copy planned at the smallest picture and rate that still look okay has
// no smaller plan to fall back on: when it comes out too big it is made again
// as planned, held to its rate as one pass is, and kept when that fits; only
// a copy still too big then is refused.
TEST_F(Conversion, ACopyAtTheLowestPlanThatComesOutTooBigIsMadeAgainHeldToItsRate) {
    // 20.6 s at 640 × 360: the 1 MB plan is the smallest picture at the
    // thinnest rate that looks okay, and a lowered one would not.
    const ConvertRequest r = request(clip("lowest.mp4", 20.6, 640, 360, 30, false, false), Destination::custom(1));
    const PlanResult first = plan_copy(r.info, r.destination, r.trim, r.allow_low_quality, 1.0);
    ASSERT_TRUE(first.is_ready());
    ASSERT_EQ(first.plan.height, 360);
    ASSERT_TRUE(plan_copy(r.info, r.destination, r.trim, r.allow_low_quality, 0.97).is_too_long());

    struct Case {
        const char* name;
        bool retry_fits;
    };
    for (const Case c : {Case{"the retry fits", true}, Case{"the retry is too big too", false}}) {
        std::vector<Plan> plans;
        // The first copy comes out over the limit, as a hard video's would.
        const EncodeFn over_once = [&](const fs::path& source, const fs::path& output, const Plan& plan,
                                       const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                       const ProgressFn& progress) -> Result<EncodeOutcome> {
            plans.push_back(plan);
            if (plans.size() == 1 || !c.retry_fits) {
                testing::write_file(output, std::string(1'100'000, 'x'));
                return EncodeOutcome{"stand-in", {}, {}, {}};
            }
            return encode_video(source, output, plan, trim, cancel, progress);
        };
        const Result<ConvertOutcome> made =
            convert_with(r, out_->path() / "lowest (1 MB).mp4", new_cancel_flag(), nullptr, over_once);
        ASSERT_EQ(plans.size(), 2u) << c.name;
        EXPECT_FALSE(plans[0].held_to_rate) << c.name;
        EXPECT_TRUE(plans[1].held_to_rate) << c.name;
        EXPECT_EQ(std::tie(plans[1].width, plans[1].height, plans[1].video_bitrate, plans[1].target),
                  std::tie(plans[0].width, plans[0].height, plans[0].video_bitrate, plans[0].target))
            << c.name;
        if (!c.retry_fits) {
            ASSERT_FALSE(made) << c.name;
            EXPECT_EQ(made.error(),
                      "It came out at 1.1 MB, over the 1 MB limit, and a smaller copy wouldn’t look okay. Trim it or "
                      "allow lower quality.");
            EXPECT_TRUE(testing::folder_names(out_->path()).empty());
            continue;
        }
        ASSERT_TRUE(made) << c.name << ": " << made.error();
        EXPECT_EQ(made->copies_made, 2u);
        EXPECT_LE(static_cast<double>(made->bytes), 0.985 * 1'000'000);
        // The encoder was held to the rate: no more than it at any time, over
        // a buffer of two seconds.
        ASSERT_FALSE(made->video_passes.empty());
        const av::EncoderRun& last = made->video_passes.back();
        EXPECT_EQ(last.max_rate, last.bit_rate);
        EXPECT_EQ(last.buffer_size, 2 * last.bit_rate);
        // What the user gets is the whole video, as planned.
        const Result<VideoInfo> copy = probe_video(made->path);
        ASSERT_TRUE(copy) << copy.error();
        EXPECT_EQ(std::tie(copy->width, copy->height), std::tie(plans[1].width, plans[1].height));
        EXPECT_NEAR(copy->duration, 20.6, 0.1);
        fs::remove(made->path);
    }
}

// Where lower quality is allowed already and the copy at the lowest plan
// still comes out too big, the sentence offers only what is left: a trim.
TEST_F(Conversion, ACopyAlreadyAllowedLowerQualityIsOnlyToldToTrim) {
    // 93 s at 640 × 360 without sound: for 1 MB only the low 240p plan fits,
    // and a smaller one wouldn't.
    const fs::path clip = testing::ffmpeg_file(
        testing::shared_folder().path(), "low floor.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=30:d=93", "-c:v", "libx264", "-preset", "ultrafast"});
    ConvertRequest r = request(clip, Destination::custom(1));
    r.allow_low_quality = true;
    const PlanResult first = plan_copy(r.info, r.destination, r.trim, true, 1.0);
    ASSERT_TRUE(first.is_ready());
    ASSERT_TRUE(first.plan.low_quality);
    ASSERT_TRUE(plan_copy(r.info, r.destination, r.trim, true, 0.97).is_too_long());
    const EncodeFn too_big = [](const fs::path&, const fs::path& output, const Plan&, const std::optional<TrimRange>&,
                                const CancelFlag&, const ProgressFn&) -> Result<EncodeOutcome> {
        testing::write_file(output, std::string(1'100'000, 'x'));
        return EncodeOutcome{"stand-in", {}, {}, {}};
    };
    const Result<ConvertOutcome> made =
        convert_with(r, out_->path() / "low floor (1 MB).mp4", new_cancel_flag(), nullptr, too_big);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "It came out at 1.1 MB, over the 1 MB limit, and a smaller copy wouldn’t look okay. Trim it.");
    EXPECT_TRUE(testing::folder_names(out_->path()).empty());
}

TEST_F(Conversion, CancelStopsThePassAndLeavesNothing) {
    const CancelFlag cancel = new_cancel_flag();
    double furthest = 0;
    const Result<ConvertOutcome> made =
        run(request(big(), Destination::custom(1.6)), cancel, [&](double fraction, std::uint32_t) {
            furthest = std::max(furthest, fraction);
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
    const EncodeFn cancelled_half_way = [](const fs::path& source, const fs::path& output, const Plan& plan,
                                           const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                           const ProgressFn& progress) {
        return encode_video(source, output, plan, trim, cancel, [&](double fraction) {
            if (progress) progress(fraction);
            if (fraction > 0.2) cancel->store(true);
        });
    };
    const EncodeFn says_cancelled = [](const fs::path&, const fs::path&, const Plan&, const std::optional<TrimRange>&,
                                       const CancelFlag&, const ProgressFn&) -> Result<EncodeOutcome> {
        return fail("Cancelled");
    };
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
        int half[2];
        if (::pipe2(half, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(half[0]);
            ::close(go_[1]);
            bool told = false;
            const Result<ConvertOutcome> made =
                convert(request, output, new_cancel_flag(), [&](double fraction, std::uint32_t) {
                    if (told || !stops_here(fraction)) return;
                    told = true;
                    char byte = 1;
                    (void)!::write(half[1], &byte, 1);
                    (void)!::read(go_[0], &byte, 1);  // until the parent lets go
                });
            ::_exit(made ? 0 : 1);
        }
        ::close(half[1]);
        ::close(go_[0]);
        char byte = 0;
        at_half_ = pid_ > 0 && ::read(half[0], &byte, 1) == 1;
        ::close(half[0]);
    }
    CopyInAnotherProcess(const CopyInAnotherProcess&) = delete;
    CopyInAnotherProcess& operator=(const CopyInAnotherProcess&) = delete;
    ~CopyInAnotherProcess() {
        if (pid_ > 0) kill();
    }

    bool at_half() const { return at_half_; }
    // Lets the copy go on to its end; gives its exit status (0: copied).
    int finish() {
        ::close(go_[1]);
        return reap();
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        ::close(go_[1]);
        reap();
    }

private:
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool at_half_ = false;
};

TEST_F(Conversion, ACopyKilledHalfWayLeavesNothingOnceTheNextCopyIsMadeThere) {
    plant_lookalikes();
    const ConvertRequest killed_request = request(small(), Destination::custom(1));
    {
        CopyInAnotherProcess killed(killed_request, out_->path() / "small (1 MB).mp4");
        ASSERT_TRUE(killed.at_half());
        killed.kill();
    }
    ASSERT_FALSE(leftovers().empty());  // the kill left its half copy and the analysis files

    const Result<ConvertOutcome> next = run(request(small(), Destination::email()));
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(leftovers().empty());
    std::vector<std::string> expected(planted_.begin(), planted_.end());
    expected.push_back(next->path.filename().native());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testing::folder_names(out_->path()), expected);
}

TEST_F(Conversion, AKilledCopysLeftoverGoesWithTheSweepAloneAndOnlyIt) {
    plant_lookalikes();
    {
        CopyInAnotherProcess killed(request(small(), Destination::custom(1)), out_->path() / "small (1 MB).mp4");
        ASSERT_TRUE(killed.at_half());
        killed.kill();
    }
    const std::size_t left = leftovers().size();
    ASSERT_GE(left, 1u);  // the half copy, and the analysis files of a short one
    // As at the program's start: no copy into the folder, no name looked at.
    EXPECT_EQ(sweep_temporary_files(), left);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>(planted_.begin(), planted_.end()));
}

TEST_F(Conversion, ACopyInProgressInAnotherProcessIsLeftToFinish) {
    plant_lookalikes();
    const ConvertRequest other_request = request(small(), Destination::custom(1));
    const fs::path other_output = out_->path() / "small (1 MB).mp4";
    CopyInAnotherProcess other(other_request, other_output);
    ASSERT_TRUE(other.at_half());
    const std::vector<std::string> writing = leftovers();
    ASSERT_FALSE(writing.empty());

    const Result<ConvertOutcome> next = run(request(small(), Destination::email()));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(leftovers(), writing);  // untouched
    EXPECT_EQ(sweep_temporary_files(), 0u);
    EXPECT_EQ(leftovers(), writing);

    EXPECT_EQ(other.finish(), 0);
    EXPECT_TRUE(fs::exists(other_output));
    EXPECT_TRUE(leftovers().empty());
}

// Files that fit their limit as they are still get their copy, an H.264 MP4:
// an HEVC Matroska may grow to play everywhere, while an MP4 that already
// plays everywhere is copied within its own bytes, keeping its picture, its
// frame rate and its thin sound.
TEST_F(Conversion, AFileThatAlreadyFitsGetsAnMp4ThatPlaysEverywhere) {
    const fs::path hevc_mkv = testing::ffmpeg_file(
        testing::shared_folder().path(), "fits.mkv",
        {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:d=12", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=12", "-c:v", "libx265", "-b:v", "150k", "-x265-params", "log-level=error",
         "-c:a", "aac", "-b:a", "48k"});
    // Half a minute of 10 fps in 320 × 240 with thin mono sound, under what a
    // copy that still looks okay would need with its usual sound.
    const fs::path lean_mp4 = testing::ffmpeg_file(
        testing::shared_folder().path(), "lean.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:d=30", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=30", "-c:v", "libx264", "-b:v", "80k", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-b:a", "32k", "-ac", "1"});
    const struct Case {
        const char* name;
        fs::path source;
        std::optional<TrimRange> trim;
        bool held_to_own_bytes;
    } cases[] = {
        {"HEVC Matroska", hevc_mkv, std::nullopt, false},
        {"HEVC Matroska, trimmed", hevc_mkv, TrimRange{4, 8}, false},
        {"lean MP4", lean_mp4, std::nullopt, true},
        {"lean MP4, trimmed", lean_mp4, TrimRange{10, 20}, true},
    };
    for (const Case& c : cases) {
        const ConvertRequest r = request(c.source, Destination::email(), c.trim);
        ASSERT_LE(r.info.file_bytes, 18'000'000u) << c.name;
        EXPECT_EQ(r.info.plays_everywhere, c.held_to_own_bytes) << c.name;
        const PlanResult planned = plan_copy(r.info, r.destination, r.trim, false, 1.0);
        ASSERT_TRUE(planned.is_ready()) << c.name;
        const Result<ConvertOutcome> made = run(r);
        ASSERT_TRUE(made) << c.name << ": " << made.error();
        const double seconds = c.trim ? c.trim->end - c.trim->start : r.info.duration;
        const double own = static_cast<double>(r.info.file_bytes) * seconds / r.info.duration;
        EXPECT_LE(made->bytes, 18'000'000u) << c.name;
        if (c.held_to_own_bytes) {
            EXPECT_LE(static_cast<double>(made->bytes), own) << c.name;
        }

        const json probe = testing::ffprobe(made->path);
        const json* video = video_of(probe);
        ASSERT_NE(video, nullptr) << c.name;
        EXPECT_EQ((*video)["codec_name"], "h264") << c.name;
        EXPECT_EQ((*video)["width"], c.source == hevc_mkv ? 640 : 320) << c.name;
        EXPECT_NEAR(std::stod((*video)["duration"].get<std::string>()), seconds, 0.15) << c.name;
        const json* sound = testing::stream_of_type(probe, "audio");
        ASSERT_NE(sound, nullptr) << c.name;
        EXPECT_EQ((*sound)["codec_name"], "aac") << c.name;
        if (c.source == lean_mp4) {
            EXPECT_EQ((*video)["avg_frame_rate"], "10/1") << c.name;
            EXPECT_EQ((*sound)["channels"], 1) << c.name;
        }
        fs::remove(made->path);
    }
}

// [SECTION] See-through pictures

// Stickers: five seconds at 10 fps, 128 × 96, whose left half is wholly
// see-through over bright colours and whose right half is opaque colours:
// an animated PNG of 50 pictures, a GIF and a VP9 WebM with alpha.
fs::path sticker(const std::string& name) {
    const fs::path folder = testing::shared_folder().path();
    const std::string picture =
        "testsrc2=size=128x96:rate=10:duration=5,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,64),0,255)'";
    if (name == "sticker.apng") return testing::ffmpeg_file(folder, name, {"-f", "lavfi", "-i", picture, "-plays", "0"});
    if (name == "sticker.gif") {
        return testing::ffmpeg_file(folder, name,
                                    {"-f", "lavfi", "-i", picture, "-filter_complex",
                                     "split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128"});
    }
    return testing::ffmpeg_file(folder, name,
                                {"-f", "lavfi", "-i", picture + ",format=yuva420p", "-c:v", "libvpx-vp9", "-b:v", "1M",
                                 "-deadline", "realtime", "-cpu-used", "8"});
}

// The mean of each colour over a part of a picture (RGB, `width` wide), and
// how far its values stray from it at most.
struct Patch {
    double mean[3] = {0, 0, 0};
    double spread = 0;
};

Patch patch(const std::vector<std::uint8_t>& rgb, int width, int left, int right, int top, int bottom) {
    Patch p;
    const double count = static_cast<double>((right - left) * (bottom - top));
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            for (int c = 0; c < 3; ++c) p.mean[c] += rgb[static_cast<size_t>((y * width + x) * 3 + c)] / count;
        }
    }
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            for (int c = 0; c < 3; ++c) {
                p.spread = std::max(p.spread, std::abs(rgb[static_cast<size_t>((y * width + x) * 3 + c)] - p.mean[c]));
            }
        }
    }
    return p;
}

// A copy keeps no transparency: what was see-through comes out white for
// email and black for Discord, evenly, in every picture, and what was
// opaque stays as it was. The probe says which sources are see-through.
TEST_F(Conversion, SeeThroughPartsComeOutOverTheDestinationsBackdrop) {
    EXPECT_FALSE(request(small(), Destination::email()).info.transparent);
    for (const char* name : {"sticker.apng", "sticker.gif", "sticker.webm"}) {
        const fs::path source = sticker(name);
        const std::vector<testing::DecodedPicture> originals = testing::decode_every_picture(source, 128, 96);
        for (const Destination& destination : {Destination::email(), Destination::discord(DiscordTier::Free)}) {
            const std::string what = fmt::format("{} for {}", name, destination_label(destination));
            const ConvertRequest r = request(source, destination);
            EXPECT_TRUE(r.info.transparent) << what;
            const Result<ConvertOutcome> made = run(r);
            ASSERT_TRUE(made) << what << ": " << made.error();
            const std::vector<testing::DecodedPicture> pictures = testing::decode_every_picture(made->path, 128, 96);
            ASSERT_EQ(pictures.size(), 50u) << what;
            const double backdrop = destination.kind == Destination::Kind::Email ? 255 : 0;
            for (size_t i = 0; i < pictures.size(); i += 7) {
                // Away from the edge between the halves, which scaling and chroma blend.
                const Patch clear = patch(pictures[i].rgb, 128, 4, 56, 4, 92);
                for (const double mean : clear.mean) EXPECT_NEAR(mean, backdrop, 8) << what << ", picture " << i;
                EXPECT_LE(clear.spread, 24) << what << ", picture " << i;
                const Patch kept = patch(pictures[i].rgb, 128, 72, 124, 4, 92);
                const Patch was = patch(testing::picture_at(originals, pictures[i].time).rgb, 128, 72, 124, 4, 92);
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(kept.mean[c], was.mean[c], 10) << what << ", picture " << i;
            }
            fs::remove(made->path);
        }
    }
}

// A 16 × 16 H.264 MP4 with its usual sound plays everywhere and is held to
// its own bytes on every destination: its picture costs what it least can
// whatever rate it is given, so its copy's sound keeps to the original's rate
// and gives way on a retry, and the copy measures no more than the original.
TEST_F(Conversion, ATinyPictureIsCopiedWithinItsOwnBytes) {
    const fs::path tiny = testing::ffmpeg_file(
        testing::shared_folder().path(), "sixteen.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=16x16:rate=30:d=10", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    for (const Destination& destination : {Destination::discord(DiscordTier::Free), Destination::email(),
                                           Destination::whatsapp(), Destination::custom(1)}) {
        const std::string name = destination_key(destination);
        const ConvertRequest r = request(tiny, destination);
        ASSERT_TRUE(r.info.plays_everywhere) << name;
        const PlanResult planned = plan_copy(r.info, r.destination, std::nullopt, false, 1.0);
        ASSERT_TRUE(planned.is_ready()) << name;
        EXPECT_EQ(planned.plan.own_bytes, r.info.file_bytes) << name;
        EXPECT_LE(planned.plan.audio_bitrate, r.info.audio_bitrate) << name;
        const Result<ConvertOutcome> made = run(r);
        ASSERT_TRUE(made) << name << ": " << made.error();
        EXPECT_EQ(made->bytes, fs::file_size(made->path)) << name;
        EXPECT_LE(made->bytes, r.info.file_bytes) << name << ": " << made->copies_made << " copies";
        RecordProperty("copy of " + std::to_string(r.info.file_bytes) + " bytes for " + name,
                       std::to_string(made->bytes) + " bytes in " + std::to_string(made->copies_made) + " copies");
        fs::remove(made->path);
    }
}

// A copy planned within the original's bytes is held to them: one that comes
// out larger, though within the limit, is made again smaller.
TEST_F(Conversion, ACopyPlannedWithinTheOriginalsBytesIsHeldToThem) {
    const ConvertRequest r = request(small(), Destination::custom(4));
    const PlanResult planned = plan_copy(r.info, r.destination, std::nullopt, false, 1.0);
    ASSERT_TRUE(planned.is_ready());
    ASSERT_EQ(planned.plan.own_bytes, r.info.file_bytes);
    std::vector<Plan> plans;
    // The first pass comes out 3 % over the original, as a hard video would.
    const EncodeFn overshooting = [&](const fs::path& source, const fs::path& output, const Plan& plan,
                                      const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                      const ProgressFn& progress) -> Result<EncodeOutcome> {
        plans.push_back(plan);
        Result<EncodeOutcome> made = encode_video(source, output, plan, trim, cancel, progress);
        if (made && plans.size() == 1) {
            const std::uint64_t over = r.info.file_bytes * 103 / 100;
            const std::uint64_t size = fs::file_size(output);
            if (size < over) {
                const std::uint64_t pad = over - size;
                std::ofstream padded(output, std::ios::binary | std::ios::app);
                const std::uint32_t box = static_cast<std::uint32_t>(pad);
                const char header[4] = {static_cast<char>(box >> 24), static_cast<char>(box >> 16),
                                        static_cast<char>(box >> 8), static_cast<char>(box)};
                padded << std::string(header, 4) << "free" << std::string(pad - 8, '\0');
            }
        }
        return made;
    };
    const Result<ConvertOutcome> made =
        convert_with(r, out_->path() / "small (4 MB).mp4", new_cancel_flag(), nullptr, overshooting);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->copies_made, 2u);
    // Both copies are short work, each made in two passes of the encoder.
    EXPECT_EQ(made->encoder_runs, 4u);
    ASSERT_EQ(made->video_passes.size(), 2u);
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_LT(*plans[1].target, *plans[0].target);
    EXPECT_LE(made->bytes, r.info.file_bytes);
}

// Five minutes of 64 × 64 at 30 fps with thin mono sound, as people send
// them, fit every limit as they are; the card promises a copy, and the copy
// is made at once, its sound no richer than the original's. The silent one
// (248 KB) is leaner than any copy that looks okay can be: it gets one, a
// little larger than itself. The one with a tone at 8 kbit/s gets one within
// its bytes, its sound kept to its rate at a sample rate the encoder can
// hold it to.
TEST_F(Conversion, ATinyLeanFileThatFitsGetsTheCopyItsCardPromises) {
    const auto five_minutes = [](const char* name, const char* sound) {
        return testing::ffmpeg_file(testing::shared_folder().path(), name,
                                    {"-f", "lavfi", "-i", "color=c=0x3070c0:size=64x64:rate=30:d=300", "-f", "lavfi",
                                     "-i", sound, "-t", "300", "-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p",
                                     "-c:a", "aac", "-b:a", "8k", "-ac", "1"});
    };
    const fs::path silent = five_minutes("tiny silent.mp4", "anullsrc=r=8000:cl=mono");
    const fs::path tone = five_minutes("tiny tone.mp4", "sine=frequency=440:sample_rate=16000");
    const auto sound_rate = [](const fs::path& path) {
        const json probe = testing::ffprobe(path, false);
        const json* sound = testing::stream_of_type(probe, "audio");
        EXPECT_NE(sound, nullptr) << path;
        return sound ? std::stod((*sound)["bit_rate"].get<std::string>()) : 0.0;
    };
    const struct {
        fs::path source;
        Destination destination;
    } cases[] = {
        {silent, Destination::custom(4)},
        {silent, Destination::discord(DiscordTier::Free)},
        {tone, Destination::discord(DiscordTier::Free)},
    };
    for (const auto& c : cases) {
        const std::string name = c.source.filename().native() + " for " + destination_label(c.destination);
        const ConvertRequest r = request(c.source, c.destination);
        ASSERT_LT(r.info.file_bytes, 700'000u) << name;
        const PlanResult card = plan_copy(r.info, c.destination, std::nullopt, false, 1.0);
        ASSERT_TRUE(card.is_ready()) << name << ": " << card.too_long.message;
        EXPECT_TRUE(card.plan.already_fits) << name;
        EXPECT_LT(card.plan.audio_bitrate, r.info.audio_bitrate) << name;

        const Result<ConvertOutcome> made = run(r);
        ASSERT_TRUE(made) << name << ": " << made.error();
        EXPECT_TRUE(fits_limit(made->limit, made->bytes)) << name;
        // Leaner than any MP4 of it, the silent file's copy is kept at once;
        // the one with a tone keeps within its bytes.
        if (c.source == silent) {
            EXPECT_EQ(made->copies_made, 1u) << name;
        } else {
            EXPECT_LE(made->bytes, r.info.file_bytes) << name;
        }
        const json probe = testing::ffprobe(made->path, false);
        const json* video = video_of(probe);
        ASSERT_NE(video, nullptr) << name;
        EXPECT_EQ((*video)["width"], 64) << name;
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 300, 0.5) << name;
        const json* sound = testing::stream_of_type(probe, "audio");
        ASSERT_NE(sound, nullptr) << name;
        EXPECT_EQ((*sound)["channels"], 1) << name;
        EXPECT_LE(sound_rate(made->path), sound_rate(c.source)) << name;
        RecordProperty(name, fmt::format("{} bytes from {} in {} copies; sound {} bit/s at {} Hz from {}",
                                         made->bytes, r.info.file_bytes, made->copies_made, sound_rate(made->path),
                                         (*sound)["sample_rate"].get<std::string>(), sound_rate(c.source)));
        fs::remove(made->path);
    }
}

// A short copy is made in two passes; its analysis files are temporaries of
// the copy like its half-written file.
TEST_F(Conversion, ACopyKilledInEitherPassLeavesNothingOnceTheNextStartSweeps) {
    plant_lookalikes();
    for (const TwoPassCopy& copy : two_pass_copies()) {
        for (const PassOnDisk pass : {PassOnDisk::Analysis, PassOnDisk::Final}) {
            const std::string name = fmt::format("{}, {}", copy.name, pass == PassOnDisk::Analysis ? "analysis" : "final");
            {
                CopyInAnotherProcess killed(request(small(), copy.destination), out_->path() / copy.output,
                                            [&](double) { return pass_on_disk() == pass; });
                ASSERT_TRUE(killed.at_half()) << name;
                killed.kill();
            }
            EXPECT_EQ(pass_on_disk(), pass) << name;  // the kill left that pass's files
            const std::size_t left = leftovers().size();
            EXPECT_GE(left, 3u) << name;  // the half copy and at least two analysis files

            EXPECT_EQ(sweep_temporary_files(), left) << name;
            EXPECT_TRUE(leftovers().empty()) << name;
            EXPECT_EQ(testing::folder_names(out_->path()),
                      std::vector<std::string>(planted_.begin(), planted_.end()))
                << name;
        }
    }
}

TEST_F(Conversion, ACopyCancelledInEitherPassLeavesNothing) {
    plant_lookalikes();
    for (const TwoPassCopy& copy : two_pass_copies()) {
        for (const PassOnDisk pass : {PassOnDisk::Analysis, PassOnDisk::Final}) {
            const std::string name = fmt::format("{}, {}", copy.name, pass == PassOnDisk::Analysis ? "analysis" : "final");
            const CancelFlag cancel = new_cancel_flag();
            bool seen = false;
            const Result<ConvertOutcome> made =
                run(request(small(), copy.destination), cancel, [&](double, std::uint32_t) {
                    if (pass_on_disk() == pass) {
                        seen = true;
                        cancel->store(true);
                    }
                });
            EXPECT_TRUE(seen) << name;
            ASSERT_FALSE(made) << name;
            EXPECT_EQ(made.error(), "Cancelled") << name;
            EXPECT_TRUE(made.failure().cancelled) << name;
            EXPECT_EQ(testing::folder_names(out_->path()),
                      std::vector<std::string>(planted_.begin(), planted_.end()))
                << name;
            // Nothing is left in the journal for a sweep to find.
            EXPECT_EQ(sweep_temporary_files(), 0u) << name;
            EXPECT_FALSE(fs::exists(temporaries_dir())) << name;
        }
    }
}

// Files of the user's own at the very names the encoder's analysis would
// take are neither written into nor replaced nor removed: the analysis moves
// aside.
TEST_F(Conversion, AUsersFilesAtTheAnalysisNamesAreLeftAlone) {
    for (const TwoPassCopy& copy : two_pass_copies()) {
        const ConvertRequest r = request(small(), copy.destination);
        std::set<std::string> mine;
        const EncodeFn planting = [&](const fs::path& source, const fs::path& output, const Plan& plan,
                                      const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                      const ProgressFn& progress) -> Result<EncodeOutcome> {
            for (const fs::path& file : analysis_files_of(output, plan.codec)) {
                testing::write_file(file, "mine");
                mine.insert(file.filename().native());
            }
            return encode_video(source, output, plan, trim, cancel, progress);
        };
        const Result<ConvertOutcome> made =
            convert_with(r, out_->path() / copy.output, new_cancel_flag(), nullptr, planting);
        ASSERT_TRUE(made) << copy.name << ": " << made.error();
        EXPECT_EQ(made->encoder_runs, 2u) << copy.name;
        EXPECT_EQ(mine.size(), 4u) << copy.name;
        planted_.insert(mine.begin(), mine.end());
        EXPECT_TRUE(leftovers().empty()) << copy.name;
        EXPECT_EQ(sweep_temporary_files(), 0u) << copy.name;
        std::vector<std::string> expected(planted_.begin(), planted_.end());
        expected.push_back(made->path.filename().native());
        std::sort(expected.begin(), expected.end());
        // Each still holds "mine" (checked at the end).
        EXPECT_EQ(testing::folder_names(out_->path()), expected) << copy.name;
        fs::remove(made->path);
    }
}

// The options line x264 writes into its stream ("… options: cabac=1 ref=5 …"),
// read from the copy itself: each setting as "name=value".
static std::vector<std::string> x264_options_of(const fs::path& copy) {
    std::ifstream in(copy, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = bytes.find("options: ");
    if (at == std::string::npos) return {};
    const std::size_t end = bytes.find('\0', at);
    std::istringstream line(bytes.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
    std::vector<std::string> options;
    for (std::string option; line >> option;) options.push_back(option);
    return options;
}

// The settings x264's two passes were chosen with on the bench, as the
// encoder itself wrote them into a real copy: a change to any is seen here.
// The final pass: "medium" with five reference pictures and sub-pixel
// refinement 8, without psycho-visual rate-distortion, under a rate cap of
// twice the planned rate; the analysis pass searches a hexagon.
TEST_F(Conversion, ACopyInTwoPassesIsMadeWithTheChosenX264Settings) {
    const Result<ConvertOutcome> made = run(request(small(), Destination::email()));
    ASSERT_TRUE(made) << made.error();
    const std::vector<std::string> options = x264_options_of(made->path);
    std::string all;
    for (const std::string& option : options) all += option + " ";
    for (const char* chosen : {"ref=5", "subme=8", "me=hex", "psy_rd=0.00:0.00", "trellis=1", "b_adapt=1",
                               "rc_lookahead=40", "aq=1:1.00", "mbtree=1", "rc=2pass", "ratetol=0.1"}) {
        EXPECT_NE(std::find(options.begin(), options.end(), chosen), options.end()) << chosen << " in: " << all;
    }
    auto value_of = [&](const std::string& name) {
        for (const std::string& option : options) {
            if (option.starts_with(name + "=")) return std::atof(option.c_str() + name.size() + 1);
        }
        return 0.0;
    };
    EXPECT_NEAR(value_of("vbv_maxrate"), 2 * value_of("bitrate"), 2) << all;
    EXPECT_NEAR(value_of("vbv_bufsize"), 4 * value_of("bitrate"), 4) << all;

    ASSERT_EQ(made->video_passes.size(), 2u);
    const auto& analysis = made->video_passes[0].options;
    EXPECT_NE(std::find(analysis.begin(), analysis.end(), std::pair<std::string, std::string>{"x264-params",
                                                                                          "me=hex:subme=5"}),
              analysis.end());
}

// A photograph held still, a second in which every pixel goes over to the
// next photograph at its own moment, and that photograph held: each picture
// of that second is new. The analysis pass finds the burst, and the final
// pass goes without the rate cap that would starve it, so the dissolve gets
// what the stills leave; a copy under the cap (the same copy with the burst
// left to it) is far worse there, and no better elsewhere.
// Twelve seconds of two grainy stills at 640 × 360 with a second's dissolve
// between them: the final pass of its copy for 1 MB goes without a cap.
fs::path dissolve_slideshow() {
    const fs::path path = testing::shared_folder() / "dissolve.mp4";
    if (fs::exists(path)) return path;
    auto photograph = [](const char* where, int grain) {
        return fmt::format("mandelbrot=s=640x360:r=30:{}:maxiter=80,trim=end_frame=1,noise=alls={}:allf=u,"
                           "tpad=stop_mode=clone:stop_duration=7",
                           where, grain);
    };
    return testing::ffmpeg_file(
        testing::shared_folder().path(), "dissolve.mp4",
        {"-filter_complex",
         photograph("start_x=-0.6:start_y=0:start_scale=2.5:end_scale=2.5", 3) + "[a];" +
             photograph("start_x=-0.75:start_y=0.1:start_scale=0.3:end_scale=0.3", 3) +
             ",hue=h=200:s=0.7[b];[a][b]xfade=transition=dissolve:duration=1:offset=5.5,format=yuv420p",
         "-t", "12", "-c:v", "libx264", "-crf", "8", "-preset", "ultrafast"});
}

TEST_F(Conversion, ADissolveBetweenStillsIsGivenWhatTheStillsLeave) {
    const fs::path slideshow = dissolve_slideshow();
    const ConvertRequest r = request(slideshow, Destination::custom(1));
    const Result<ConvertOutcome> made = run(r);
    ASSERT_TRUE(made) << made.error();
    av::X264TwoPassSettings capped = av::x264_two_pass_settings();
    capped.burst_share = 0;
    const EncodeFn under_the_cap = [&](const fs::path& source, const fs::path& output, const Plan& plan,
                                       const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                       const ProgressFn& progress) {
        return encode_video_with(source, output, plan, trim, cancel, progress, capped);
    };
    const Result<ConvertOutcome> before =
        convert_with(r, out_->path() / "dissolve under the cap.mp4", new_cancel_flag(), nullptr, under_the_cap);
    ASSERT_TRUE(before) << before.error();

    for (const ConvertOutcome* copy : {&*made, &*before}) {
        EXPECT_LE(copy->bytes, *copy->limit);
        EXPECT_EQ(copy->copies_made, 1u);
    }
    auto has = [](const fs::path& copy, std::string_view name) {
        const std::vector<std::string> options = x264_options_of(copy);
        return std::any_of(options.begin(), options.end(), [&](const std::string& o) { return o.starts_with(name); });
    };
    EXPECT_FALSE(has(made->path, "vbv_maxrate=")) << "the final pass goes without a cap";
    EXPECT_TRUE(has(before->path, "vbv_maxrate="));
    const double fps = made->plan.fps;
    const int from = static_cast<int>(std::lround(5.5 * fps));
    const int to = static_cast<int>(std::lround(6.5 * fps));
    const std::optional<double> dissolve = testing::luma_psnr_of_pictures(made->path, slideshow, from, to);
    const std::optional<double> dissolve_before = testing::luma_psnr_of_pictures(before->path, slideshow, from, to);
    const std::optional<double> whole = testing::luma_psnr_of_pictures(made->path, slideshow);
    const std::optional<double> whole_before = testing::luma_psnr_of_pictures(before->path, slideshow);
    ASSERT_TRUE(dissolve && dissolve_before && whole && whole_before);
    RecordProperty("dissolve (dB)", fmt::format("{:.2f} under the cap {:.2f}", *dissolve, *dissolve_before));
    RecordProperty("whole copy (dB)", fmt::format("{:.2f} under the cap {:.2f}", *whole, *whole_before));
    // Measured: the dissolve 26.4 dB against 23.5 under the cap, the whole
    // copy 27.8 against 27.3.
    EXPECT_GE(*dissolve, *dissolve_before + 2.0);
    EXPECT_GE(*whole, *whole_before);
}

// A copy whose final pass went without a cap and came out too big is made
// again smaller under the one-pass cap: no more than its rate at any time,
// over a buffer of two seconds; without it the smaller plan alone would let
// the burst run over again.
TEST_F(Conversion, ARetryAfterAnUncappedCopyIsCapped) {
    const ConvertRequest r = request(dissolve_slideshow(), Destination::custom(1));
    std::vector<Plan> plans;
    std::vector<EncodeOutcome> encoded;
    // The first copy comes out over the limit, as a hard video's would.
    const EncodeFn over_once = [&](const fs::path& source, const fs::path& output, const Plan& plan,
                                   const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                   const ProgressFn& progress) -> Result<EncodeOutcome> {
        plans.push_back(plan);
        Result<EncodeOutcome> made = encode_video(source, output, plan, trim, cancel, progress);
        if (made) encoded.push_back(*made);
        if (made && plans.size() == 1) std::ofstream(output, std::ios::binary | std::ios::app) << std::string(600'000, '\0');
        return made;
    };
    const Result<ConvertOutcome> made =
        convert_with(r, out_->path() / "dissolve (1 MB).mp4", new_cancel_flag(), nullptr, over_once);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(plans.size(), 2u);
    ASSERT_EQ(encoded.size(), 2u);
    ASSERT_FALSE(encoded[0].passes.empty());
    EXPECT_EQ(encoded[0].passes.back().max_rate, 0) << "the first copy's final pass went without a cap";
    EXPECT_LT(*plans[1].target, *plans[0].target);
    EXPECT_TRUE(plans[1].held_to_rate);
    const av::EncoderRun& last = made->video_passes.back();
    EXPECT_EQ(last.pass, av::EncoderPass::Final);
    EXPECT_EQ(last.max_rate, last.bit_rate);
    EXPECT_EQ(last.buffer_size, 2 * last.bit_rate);
    EXPECT_TRUE(fits_limit(made->limit, made->bytes));
    fs::remove(made->path);
}

// One fraction runs over both passes and never goes back: the analysis has
// the first part of it, and the final pass goes on from there to the end, so
// that the time left, worked out from the fraction, counts both passes. The
// outcome tells both encoder passes, in their order, within one attempt.
TEST_F(Conversion, ProgressOfATwoPassCopyOnlyGrowsOverBothPasses) {
    struct Report {
        double fraction;
        std::uint32_t copy_number;
        bool analysing;
        bool final_pass;
    };
    for (const Destination& destination : {Destination::email(), Destination::smaller(Codec::Hevc)}) {
        const std::string name = destination_key(destination);
        std::vector<Report> reports;
        const Result<ConvertOutcome> made =
            run(request(small(), destination), new_cancel_flag(), [&](double fraction, std::uint32_t copy_number) {
                const PassOnDisk on_disk = pass_on_disk();
                reports.push_back(
                    {fraction, copy_number, on_disk == PassOnDisk::Analysis, on_disk == PassOnDisk::Final});
            });
        ASSERT_TRUE(made) << name << ": " << made.error();
        EXPECT_EQ(made->copies_made, 1u) << name;
        EXPECT_EQ(made->encoder_runs, 2u) << name;
        ASSERT_EQ(made->video_passes.size(), 2u) << name;
        EXPECT_EQ(made->video_passes[0].pass, av::EncoderPass::Analysis) << name;
        EXPECT_EQ(made->video_passes[1].pass, av::EncoderPass::Final) << name;
        ASSERT_FALSE(reports.empty()) << name;
        double before = 0;
        double last_analysing = 0;
        double first_final = 1;
        for (const Report& report : reports) {
            EXPECT_EQ(report.copy_number, 1u) << name;  // the size check's retry is the only second copy convert counts
            EXPECT_GE(report.fraction, before) << name;
            before = report.fraction;
            if (report.analysing) last_analysing = std::max(last_analysing, report.fraction);
            if (report.final_pass) first_final = std::min(first_final, report.fraction);
        }
        EXPECT_EQ(reports.back().fraction, 1.0) << name;
        // Both passes were seen, the analysis before the final pass, and
        // neither has the whole range.
        EXPECT_GT(last_analysing, 0.0) << name;
        EXPECT_LT(last_analysing, first_final) << name;
        EXPECT_LT(first_final, 0.9) << name;
        EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>{made->path.filename().native()})
            << name;
        EXPECT_FALSE(fs::exists(temporaries_dir())) << name;  // nothing left journalled
        fs::remove(made->path);
    }
}

// A screen-like picture that sits still and then scrolls: one pass under the
// rate cap spends early what the scroll then lacks. Short HEVC copies, like
// H.264 ones, are made in two passes and come out clearly better at their
// size (3 s at 640 × 360: one pass 43.0 to 43.2 dB PSNR in 165 to 178 KB,
// two passes 45.2 to 45.3 dB in 158 to 161 KB, the plan's estimate 197 KB).
TEST_F(Conversion, AShortHevcCopyHasTheQualityOfTwoPasses) {
    // Tagged BT.709 as the copy is, so that their pictures compare as stored.
    const fs::path screen = testing::ffmpeg_file(
        testing::shared_folder().path(), "still-then-scrolling.mp4",
        {"-f", "lavfi", "-i",
         "testsrc=s=640x1600:r=30:d=1,noise=alls=30:allf=u,trim=end_frame=1,loop=loop=-1:size=1,fps=30", "-t", "3",
         "-vf", "crop=640:360:0:'min(max(0,(t-1.5)*200),1200)'", "-c:v", "libx264", "-qp", "0", "-preset",
         "ultrafast", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
         "bt709"});
    const Result<ConvertOutcome> made = run(request(screen, Destination::smaller(Codec::Hevc)));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->encoder_runs, 2u);
    const json probe = testing::ffprobe(made->path);
    const json* video = video_of(probe);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["codec_name"], "hevc");
    EXPECT_EQ((*video)["codec_tag_string"], "hvc1");
    EXPECT_EQ((*video)["width"], 640);
    EXPECT_EQ((*video)["height"], 360);
    EXPECT_NEAR(std::stod((*video)["duration"].get<std::string>()), 3.0, 0.1);
    EXPECT_LE(made->bytes, made->plan.estimated_bytes);  // the quality is not bought with bytes
    const std::optional<double> psnr = testing::psnr_against(made->path, screen);
    ASSERT_TRUE(psnr);
    EXPECT_GE(*psnr, 44.3);
}

// The settings each encoder is given, read back from what it wrote into the
// copy itself (x264 and x265 put their options in the stream, as text): a
// two-pass H.264 copy's final pass at "medium" (its look-ahead, with five
// references and sub-pixel refinement 8 in place of medium's three and 7,
// and no psycho-visual rate-distortion), under a cap
// of twice its rate with four seconds of buffer; an HEVC copy's passes at
// "faster" under the one-pass cap of its rate and one second of buffer.
TEST_F(Conversion, ACopysEncoderRanWithTheSettingsDeclaredForIt) {
    // The options an encoder wrote: "name=value" pieces, and names alone.
    const auto options_in = [](const fs::path& copy, std::string_view encoder) {
        const std::string bytes = testing::read_file(copy);
        std::map<std::string, std::string> options;
        const std::size_t at = bytes.find(encoder);
        if (at == std::string::npos) return options;
        const std::size_t from = bytes.find("options: ", at);
        const std::size_t end = bytes.find('\0', from);
        if (from == std::string::npos || end == std::string::npos) return options;
        std::istringstream words(bytes.substr(from + 9, end - from - 9));
        for (std::string word; words >> word;) {
            const std::size_t equals = word.find('=');
            options[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
        }
        return options;
    };
    const auto number = [](const std::map<std::string, std::string>& options, const std::string& name) {
        const auto found = options.find(name);
        return found == options.end() ? -1.0 : std::stod(found->second);
    };
    struct Case {
        const char* name;
        Destination destination;
        const char* encoder;  // how its text begins
        std::map<std::string, std::string> preset;
        double cap;     // the highest rate, times the rate
        double buffer;  // seconds at the rate
    };
    const Case cases[] = {
        {"H.264", Destination::custom(1), "x264 - core",
         {{"subme", "8"}, {"ref", "5"}, {"rc_lookahead", "40"}, {"rc", "2pass"}, {"psy_rd", "0.00:0.00"}}, 2, 4},
        // Only "faster" has these three together: "veryfast" has subme=1,
        // "fast" ref=3 and no-early-skip.
        {"HEVC", Destination::smaller(Codec::Hevc), "x265 (build",
         {{"subme", "2"}, {"ref", "2"}, {"early-skip", ""}, {"rc-lookahead", "15"}}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<ConvertOutcome> made = run(request(small(), c.destination));
        ASSERT_TRUE(made) << made.error();
        ASSERT_EQ(made->encoder_runs, 2u);
        const std::map<std::string, std::string> options = options_in(made->path, c.encoder);
        ASSERT_FALSE(options.empty()) << "no options of " << c.encoder << " in the copy";
        for (const auto& [name, value] : c.preset) {
            const auto found = options.find(name);
            ASSERT_NE(found, options.end()) << name;
            EXPECT_EQ(found->second, value) << name;
        }
        // In kbit/s, each rounded down by FFmpeg's wrapper.
        const double rate = number(options, "bitrate");
        const bool x264 = c.encoder[3] == '4';
        ASSERT_GT(rate, 0);
        EXPECT_NEAR(number(options, x264 ? "vbv_maxrate" : "vbv-maxrate"), c.cap * rate, c.cap);
        EXPECT_NEAR(number(options, x264 ? "vbv_bufsize" : "vbv-bufsize"), c.buffer * rate, c.buffer);
    }
}

TEST_F(Conversion, TooLongAndUnreadableEndCleanly) {
    ConvertRequest long_one = request(small(), Destination::custom(1));
    long_one.info.duration = 10'000;
    EXPECT_EQ(run(long_one).error(), "It doesn’t fit at this size.");

    testing::write_file(out_->path() / "notes.mp4", "not a video");
    ConvertRequest unreadable = request(small(), Destination::email());
    unreadable.source = out_->path() / "notes.mp4";
    EXPECT_EQ(run(unreadable).error(), "This file can’t be read as a video.");
    EXPECT_EQ(testing::folder_names(out_->path()), std::vector<std::string>{"notes.mp4"});
}

// [SECTION] The streams a player picks

// The mean red, green and blue of a picture, `channels` bytes a pixel.
std::array<double, 3> mean_colour(const std::vector<std::uint8_t>& pixels, int channels) {
    std::array<double, 3> sum{};
    const size_t count = pixels.size() / static_cast<size_t>(channels);
    for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < 3; ++c) sum[c] += pixels[i * static_cast<size_t>(channels) + c];
    }
    for (double& each : sum) each /= std::max<double>(static_cast<double>(count), 1);
    return sum;
}

// The first picture of a file's first video stream as ffmpeg decodes it,
// brought to 16 × 16.
std::vector<std::uint8_t> first_picture(const fs::path& path) {
    const testing::CommandResult decoded =
        testing::run_command({"ffmpeg", "-v", "error", "-i", path.native(), "-map", "0:v:0", "-frames:v", "1", "-vf",
                              "scale=16:16", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    return std::vector<std::uint8_t>(decoded.output.begin(), decoded.output.end());
}

// The pitch of a steady tone, from how often it crosses zero; the first and
// last tenth of a second are left out.
double tone_pitch(const std::vector<std::int16_t>& samples) {
    constexpr size_t kEdge = 4'800;
    if (samples.size() < 3 * kEdge) return 0;
    size_t crossings = 0;
    for (size_t i = kEdge + 1; i < samples.size() - kEdge; ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    return static_cast<double>(crossings) / 2 / (static_cast<double>(samples.size() - 2 * kEdge) / 48'000);
}

// ffmpeg inputs of one second: a plain picture, and a tone of its own pitch
// (ffmpeg's sine source is mono; -ac:a:N makes a stream stereo).
std::vector<std::string> picture_input(const char* colour, int width, int height) {
    return {"-f", "lavfi", "-i", fmt::format("color=c={}:s={}x{}:r=10:d=1", colour, width, height)};
}
std::vector<std::string> tone_input(int pitch, int rate) {
    return {"-f", "lavfi", "-i", fmt::format("sine=f={}:sample_rate={}:d=1", pitch, rate)};
}
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const std::vector<std::string>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// In every file the picture a player shows is blue and the sound it plays a
// 700 Hz tone in stereo at 48 kHz; every other picture is red, every other
// sound another pitch, channel count and rate.
constexpr int kPlayedPitch = 700;

struct StreamChoiceCase {
    const char* name;
    const char* file;
    std::vector<std::string> arguments;  // inputs, maps, codecs and marks
    int width = 0;                       // of the picture a player shows
    int height = 0;
    std::function<void(const fs::path&)> rearrange = nullptr;  // of the file ffmpeg made
};

// Marks an MP4's second video track to be shown a quarter turned (ffmpeg
// writes the mark only when it copies the track).
void second_video_turned(const fs::path& path) {
    const fs::path turned = path.parent_path() / ("turned " + path.filename().native());
    testing::ffmpeg_file(path.parent_path(), turned.filename(),
                         {"-i", path.native(), "-map", "0", "-c", "copy", "-metadata:s:v:1", "rotate=90"});
    fs::rename(turned, path);
}

// Moves an MP4's metadata (`udta`, where cover art is kept) to the front of
// its index, as some writers place it: FFmpeg then lists the cover art before
// the tracks. The index keeps its size, so the media data stays where it is.
void metadata_first(const fs::path& path) {
    std::string bytes = testing::read_file(path);
    const auto box_size = [&](size_t at) {
        return static_cast<size_t>(static_cast<unsigned char>(bytes[at])) << 24 |
               static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
               static_cast<size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
               static_cast<size_t>(static_cast<unsigned char>(bytes[at + 3]));
    };
    for (size_t at = 0; at + 8 <= bytes.size(); at += box_size(at)) {
        ASSERT_GE(box_size(at), 8u);
        if (bytes.compare(at + 4, 4, "moov") != 0) continue;
        std::string metadata;
        std::string others;
        for (size_t inner = at + 8; inner < at + box_size(at); inner += box_size(inner)) {
            ASSERT_GE(box_size(inner), 8u);
            const std::string box = bytes.substr(inner, box_size(inner));
            (box.compare(4, 4, "udta") == 0 ? metadata : others) += box;
        }
        ASSERT_FALSE(metadata.empty());
        ASSERT_EQ(others.compare(4, 4, "mvhd"), 0);
        const size_t header = box_size(at + 8);
        bytes.replace(at + 8, others.size() + metadata.size(), others.substr(0, header) + metadata + others.substr(header));
        testing::write_file(path, bytes);
        return;
    }
    FAIL() << "no index in " << path;
}

void PrintTo(const StreamChoiceCase& c, std::ostream* out) { *out << c.name; }

class StreamChoice : public Conversion, public ::testing::WithParamInterface<StreamChoiceCase> {};

TEST_P(StreamChoice, CardPosterAndCopyShowAndPlayWhatAPlayerDoes) {
    const StreamChoiceCase& c = GetParam();
    const fs::path folder = testing::shared_folder().path();
    if (!fs::exists(folder / "cover.png")) {
        testing::ffmpeg_file(folder, "cover.png", {"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1"});
    }
    std::vector<std::string> arguments = c.arguments;
    std::replace(arguments.begin(), arguments.end(), std::string("cover.png"), (folder / "cover.png").native());
    const fs::path source = testing::ffmpeg_file(folder, c.file, arguments);
    if (c.rearrange) c.rearrange(source);

    // The card.
    const ConvertRequest r = request(source, Destination::email());
    EXPECT_EQ(r.info.width, c.width);
    EXPECT_EQ(r.info.height, c.height);
    EXPECT_TRUE(r.info.has_audio);
    EXPECT_EQ(r.info.channels, 2);
    EXPECT_EQ(r.info.sample_rate, 48'000);

    // The poster, made as the trim preview's pictures are: upright, its
    // longer side 320.
    const std::optional<FrameImage> poster = poster_frame(source, 0.5, 320);
    ASSERT_TRUE(poster);
    EXPECT_EQ(poster->width, static_cast<std::uint32_t>(320 * c.width / std::max(c.width, c.height)));
    EXPECT_EQ(poster->height, static_cast<std::uint32_t>(320 * c.height / std::max(c.width, c.height)));
    const std::array<double, 3> shown = mean_colour(poster->pixels, 4);
    EXPECT_LT(shown[0], 40) << "the poster is not the blue picture";
    EXPECT_GT(shown[2], 200) << "the poster is not the blue picture";

    // The copy.
    const Result<ConvertOutcome> made = run(r);
    ASSERT_TRUE(made) << made.error();
    const Result<VideoInfo> copy = probe_video(made->path);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->width * c.height, copy->height * c.width);  // upright as the source is shown
    EXPECT_GT(std::max(copy->width, copy->height), 320);       // more than the small stand-in picture
    const json probe = testing::ffprobe(made->path);
    const std::array<double, 3> copied = mean_colour(first_picture(made->path), 3);
    EXPECT_LT(copied[0], 40) << "the copy is not of the blue picture";
    EXPECT_GT(copied[2], 200) << "the copy is not of the blue picture";
    const json* sound = testing::stream_of_type(probe, "audio");
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ((*sound)["channels"], 2);
    EXPECT_NEAR(tone_pitch(decoded_sound(made->path)), kPlayedPitch, kPlayedPitch * 0.03);
}

const std::vector<std::string> kPlayedSound = tone_input(kPlayedPitch, 48'000);
const std::vector<std::string> kCodecs = {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"};

INSTANTIATE_TEST_SUITE_P(
    Files, StreamChoice,
    ::testing::Values(
        // A camera's small stand-in picture first, the real one marked default.
        StreamChoiceCase{"proxy_first_matroska", "proxy first.mkv",
                         joined({picture_input("red", 320, 180), picture_input("blue", 1280, 720), kPlayedSound,
                                 {"-map", "0", "-map", "1", "-map", "2"}, kCodecs,
                                 {"-ac:a:0", "2", "-disposition:v:0", "0", "-disposition:v:1", "default"}}),
                         1280, 720},
        StreamChoiceCase{"proxy_first_mp4_with_cover_art", "proxy first.mp4",
                         joined({picture_input("red", 320, 180), picture_input("blue", 1280, 720), kPlayedSound,
                                 {"-i", "cover.png"},
                                 {"-map", "3", "-map", "0", "-map", "1", "-map", "2"}, kCodecs,
                                 {"-c:v:0", "png", "-ac:a:0", "2", "-disposition:v:0", "attached_pic",
                                  "-disposition:v:1", "0", "-disposition:v:2", "default"}}),
                         1280, 720},
        // The same, the real picture to be shown turned a quarter.
        StreamChoiceCase{"proxy_first_turned", "proxy first turned.mp4",
                         joined({picture_input("red", 320, 180), picture_input("blue", 1280, 720), kPlayedSound,
                                 {"-map", "0", "-map", "1", "-map", "2"}, kCodecs,
                                 {"-ac:a:0", "2", "-disposition:v:0", "0", "-disposition:v:1", "default"}}),
                         720, 1280, second_video_turned},
        // Cover art that the file lists before its video.
        StreamChoiceCase{"cover_art_first", "cover first.mp4",
                         joined({picture_input("blue", 640, 360), kPlayedSound, {"-i", "cover.png"},
                                 {"-map", "2", "-map", "0", "-map", "1"}, kCodecs,
                                 {"-c:v:0", "png", "-ac:a:0", "2", "-disposition:v:0", "attached_pic"}}),
                         640, 360, metadata_first},
        // Three languages, the second marked default.
        StreamChoiceCase{"second_language_default", "languages.mkv",
                         joined({picture_input("blue", 640, 360), tone_input(300, 22'050), kPlayedSound,
                                 tone_input(1500, 32'000), {"-map", "0", "-map", "1", "-map", "2", "-map", "3"},
                                 kCodecs,
                                 {"-ac:a:1", "2", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1",
                                  "language=fra", "-metadata:s:a:2", "language=deu", "-disposition:a:0", "0",
                                  "-disposition:a:1", "default", "-disposition:a:2", "0"}}),
                         640, 360},
        // Commentary first, with nothing marked default: an MP4 then marks
        // its first track of each kind as the one to play.
        StreamChoiceCase{"commentary_first", "commentary.mp4",
                         joined({picture_input("blue", 640, 360), tone_input(300, 22'050), kPlayedSound,
                                 {"-map", "0", "-map", "1", "-map", "2"}, kCodecs,
                                 {"-ac:a:1", "2", "-disposition:a:0", "comment"}}),
                         640, 360},
        // The picture told in words, then sound for the hearing impaired,
        // then the sound for everybody.
        StreamChoiceCase{"described_and_hearing_impaired_first", "described.mkv",
                         joined({picture_input("blue", 640, 360), tone_input(300, 22'050), tone_input(1500, 32'000),
                                 kPlayedSound, {"-map", "0", "-map", "1", "-map", "2", "-map", "3"}, kCodecs,
                                 {"-ac:a:2", "2", "-disposition:a:0", "visual_impaired", "-disposition:a:1",
                                  "hearing_impaired"}}),
                         640, 360}),
    [](const ::testing::TestParamInfo<StreamChoiceCase>& each) { return std::string(each.param.name); });

// [SECTION] The shape a player shows

// The width over the height of a file's first video as a player shows it
// (ffprobe's stored size, its pixels' shape applied).
double shown_aspect(const json& probe) {
    const json* video = testing::stream_of_type(probe, "video");
    if (video == nullptr) return 0;
    double pixel = 1;
    int numerator = 0, denominator = 0;
    if (std::sscanf(video->value("sample_aspect_ratio", "1:1").c_str(), "%d:%d", &numerator, &denominator) == 2 &&
        numerator > 0 && denominator > 0) {
        pixel = static_cast<double>(numerator) / denominator;
    }
    return (*video)["width"].get<double>() * pixel / (*video)["height"].get<double>();
}

struct ShapeCase {
    const char* name;
    const char* file;
    std::vector<std::string> arguments;  // making the file
    std::vector<std::string> rewrap;     // then what the file is copied into it with, if anything
    int width = 0;                       // as a player shows it
    int height = 0;
};

void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

class Shape : public Conversion, public ::testing::WithParamInterface<ShapeCase> {};

// Where the container and the stream disagree on the pixels' shape, the
// container's holds, as in every player; where only the stream tells it,
// the stream's.
TEST_P(Shape, CardPosterAndCopyHaveTheShapeAPlayerShows) {
    const ShapeCase& c = GetParam();
    const fs::path folder = testing::shared_folder().path();
    fs::path source = testing::ffmpeg_file(folder, c.rewrap.empty() ? c.file : fmt::format("stored {}", c.file),
                                           c.arguments);
    if (!c.rewrap.empty()) source = testing::ffmpeg_file(folder, c.file, joined({{"-i", source.native()}, c.rewrap}));
    const double shown = static_cast<double>(c.width) / c.height;
    ASSERT_NEAR(shown_aspect(testing::ffprobe(source, false)), shown, 0.005) << "ffprobe shows another shape";

    // The card.
    const ConvertRequest r = request(source, Destination::email());
    EXPECT_EQ(r.info.width, c.width);
    EXPECT_EQ(r.info.height, c.height);

    // The poster, made as the trim preview's pictures are.
    const std::optional<FrameImage> poster = poster_frame(source, 0.5, 320);
    ASSERT_TRUE(poster);
    const double scale = std::min(320.0 / std::max(c.width, c.height), 1.0);
    EXPECT_EQ(poster->width, 2 * std::lround(c.width * scale / 2));
    EXPECT_EQ(poster->height, 2 * std::lround(c.height * scale / 2));

    // The copy, as an outside reader shows it.
    const Result<ConvertOutcome> made = run(r);
    ASSERT_TRUE(made) << made.error();
    EXPECT_NEAR(shown_aspect(testing::ffprobe(made->path, false)), shown, shown * 0.01);
}

// 720 × 576 square pixels, as a camera or an editor made them.
const std::vector<std::string> kStoredPal = {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:d=1", "-c:v",
                                             "libx264", "-preset", "ultrafast"};
// The usual mending of a wrong shape: only the container is told.
const std::vector<std::string> kToldWide = {"-c", "copy", "-aspect", "16:9"};

INSTANTIATE_TEST_SUITE_P(
    Files, Shape,
    ::testing::Values(
        ShapeCase{"container_wide_over_square_mp4", "told wide.mp4", kStoredPal, kToldWide, 1024, 576},
        ShapeCase{"container_wide_over_square_matroska", "told wide.mkv", kStoredPal, kToldWide, 1024, 576},
        // An MPEG-2 stream that says 16:9, in a Matroska file told 4:3.
        ShapeCase{"container_narrow_over_wide_mpeg2", "told narrow.mkv",
                  {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:d=1", "-c:v", "mpeg2video", "-aspect", "16:9",
                   "-f", "mpeg"},
                  {"-c", "copy", "-aspect", "4:3"}, 768, 576},
        // H.263 pictures of a standard size are 12:11 in the stream; the
        // phone's 3GP file says square.
        ShapeCase{"h263_3gp", "phone.3gp",
                  {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=15:d=1", "-c:v", "h263"}, {}, 176, 144},
        // A DV camera's 16:9 pictures, 720 × 480.
        ShapeCase{"anamorphic_dv", "wide.dv",
                  {"-f", "lavfi", "-i", "testsrc=size=720x480:rate=30000/1001:d=1", "-aspect", "16:9", "-pix_fmt",
                   "yuv411p", "-c:v", "dvvideo"},
                  {}, 854, 480},
        // A transport stream has no word on it: the stream alone says 4:3 pixels.
        ShapeCase{"stream_alone", "wide pixels.ts",
                  {"-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:d=1", "-vf", "setsar=4/3", "-c:v", "libx264",
                   "-preset", "ultrafast", "-f", "mpegts"},
                  {}, 854, 480}),
    [](const ::testing::TestParamInfo<ShapeCase>& each) { return std::string(each.param.name); });

// [SECTION] Files that players open

// What cameras, discs and animations are: the card names the format, and the
// copy shows the source's pictures at their times, plays its sound, and
// lasts as long.
struct PlayerFileCase {
    const char* name;
    const char* file;
    std::vector<std::string> arguments;
    const char* codec;  // as the card names it
    bool sound = true;
};

void PrintTo(const PlayerFileCase& c, std::ostream* out) { *out << c.name; }

class PlayerFile : public Conversion, public ::testing::WithParamInterface<PlayerFileCase> {};

double format_duration(const json& probe) {
    return probe.is_object() ? std::stod(probe["format"].value("duration", "0")) : 0;
}

TEST_P(PlayerFile, GetsACardAndACopyOfItsPicturesAndSound) {
    const PlayerFileCase& c = GetParam();
    const fs::path source = testing::ffmpeg_file(testing::shared_folder().path(), c.file, c.arguments);
    const json original = testing::ffprobe(source, false);
    ASSERT_TRUE(original.is_object());

    const ConvertRequest r = request(source, Destination::email());
    EXPECT_EQ(r.info.codec_name, c.codec);
    EXPECT_EQ(r.info.has_audio, c.sound);
    EXPECT_NEAR(r.info.duration, format_duration(original), 0.05);
    const std::optional<FrameImage> poster = poster_frame(source, 0.5, 320);
    ASSERT_TRUE(poster) << "no poster";

    const Result<ConvertOutcome> made = run(r);
    ASSERT_TRUE(made) << made.error();
    const json copy = testing::ffprobe(made->path);
    ASSERT_TRUE(copy.is_object());
    EXPECT_NEAR(format_duration(copy), format_duration(original), 0.05);

    // The pictures, side by side as an outside decoder shows them, a little
    // after each tenth of a second.
    constexpr int kWidth = 64, kHeight = 48;
    const std::vector<testing::DecodedPicture> from = testing::decode_every_picture(source, kWidth, kHeight);
    const std::vector<testing::DecodedPicture> to = testing::decode_every_picture(made->path, kWidth, kHeight);
    ASSERT_FALSE(from.empty());
    ASSERT_FALSE(to.empty());
    for (double t = 0.01; t < format_duration(original) - 0.05; t += 0.1) {
        const std::vector<std::uint8_t>& shown = testing::picture_at(from, t).rgb;
        const std::vector<std::uint8_t>& copied = testing::picture_at(to, t).rgb;
        EXPECT_LT(testing::mean_absolute_difference(copied, 3, shown), 12) << "at " << t << " s";
    }

    const json* sound = testing::stream_of_type(copy, "audio");
    ASSERT_EQ(sound != nullptr, c.sound);
    if (c.sound) {
        EXPECT_NEAR(tone_pitch(decoded_sound(made->path)), kPlayedPitch, kPlayedPitch * 0.03);
    }
}

// Moving pictures of 320 × 240 with the tone, a second long.
std::vector<std::string> moving_with_tone(std::initializer_list<std::vector<std::string>> codecs) {
    std::vector<std::string> all = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=1"};
    const std::vector<std::string> tone = tone_input(kPlayedPitch, 48'000);
    all.insert(all.end(), tone.begin(), tone.end());
    for (const std::vector<std::string>& part : codecs) all.insert(all.end(), part.begin(), part.end());
    all.insert(all.end(), {"-ac", "2"});
    return all;
}

// An animation of 99 × 75 whose pictures are shown 0.2, 0.5, 0.2 and 0.2 s
// (red, green, blue, blue), its left quarter see-through: a GIF gives its
// pictures from a palette, each with its own time.
const char kAnimation[] =
    R"(color=c=black:s=99x75:r=10:d=1,format=rgba,)"
    R"(geq=r='255*lt(T\,0.15)':g='255*between(T\,0.15\,0.65)':b='255*gt(T\,0.65)':a='255*gte(X\,25)',)"
    R"(select='eq(n\,0)+eq(n\,2)+eq(n\,7)+eq(n\,9)',split[x][y];)"
    R"([x]palettegen=reserve_transparent=1[p];[y][p]paletteuse=alpha_threshold=128)";

INSTANTIATE_TEST_SUITE_P(
    Files, PlayerFile,
    ::testing::Values(
        PlayerFileCase{"camera_mxf", "C0001.MXF",
                       moving_with_tone({{"-c:v", "mpeg2video", "-b:v", "4M", "-c:a", "pcm_s16le"}}), "MPEG-2"},
        PlayerFileCase{"ogg_theora", "lecture.ogv",
                       moving_with_tone({{"-c:v", "libtheora", "-q:v", "8", "-c:a", "libvorbis"}}), "Theora"},
        PlayerFileCase{"dvd_vob", "VTS_01_1.VOB",
                       moving_with_tone({{"-c:v", "mpeg2video", "-b:v", "4M", "-c:a", "ac3", "-f", "vob"}}), "MPEG-2"},
        PlayerFileCase{"animated_gif", "reaction.gif", {"-filter_complex", kAnimation, "-fps_mode", "vfr"}, "GIF",
                       false}),
    [](const ::testing::TestParamInfo<PlayerFileCase>& each) { return std::string(each.param.name); });

// [SECTION] Sources that go away or may not be read

// A source renamed or deleted while its copy is made is still copied whole,
// from the file that was opened: between x264's analysis and final passes,
// and between the size check's two copies.
TEST_F(Conversion, ASourceMovedOrDeletedDuringItsCopyIsCopiedWhole) {
    const struct {
        const char* name;
        bool deleted;        // else renamed
        bool at_size_check;  // else between x264's passes
    } cases[] = {
        {"renamed between the passes", false, false},
        {"deleted between the passes", true, false},
        {"renamed before the size check's second copy", false, true},
        {"deleted before the size check's second copy", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir folder;
        const fs::path source = folder / "moving.mp4";
        const fs::path renamed = folder / "moved.mp4";
        fs::copy_file(small(), source);
        const std::size_t digest = testing::file_digest(source);
        const ConvertRequest r = request(source, c.at_size_check ? Destination::custom(1) : Destination::email());
        digests_.erase(source);
        bool moved = false;
        const auto move = [&] {
            if (moved) return;
            moved = true;
            if (c.deleted) {
                fs::remove(source);
            } else {
                fs::rename(source, renamed);
            }
        };
        int encodes = 0;
        // The first copy is padded past the limit, as a hard video would come out.
        const EncodeFn overshooting_once = [&](const fs::path& from, const fs::path& output, const Plan& plan,
                                               const std::optional<TrimRange>& trim, const CancelFlag& cancel,
                                               const ProgressFn& progress) -> Result<EncodeOutcome> {
            Result<EncodeOutcome> made = encode_video(from, output, plan, trim, cancel, progress);
            if (made && ++encodes == 1) {
                std::ofstream(output, std::ios::binary | std::ios::app) << std::string(1'100'000, '\0');
                move();
            }
            return made;
        };
        const CopyProgressFn move_while_analysing = [&](double, std::uint32_t) {
            if (pass_on_disk() == PassOnDisk::Analysis) move();
        };
        const Result<ConvertOutcome> made =
            c.at_size_check
                ? convert_with(r, out_->path() / "moving (1 MB).mp4", new_cancel_flag(), nullptr, overshooting_once)
                : convert_with(r, out_->path() / "moving (Email).mp4", new_cancel_flag(), move_while_analysing,
                               encode_video);
        ASSERT_TRUE(moved);
        if (!made) {
            ADD_FAILURE() << made.error();
            continue;
        }
        EXPECT_EQ(made->copies_made, c.at_size_check ? 2u : 1u);
        const json probe = testing::ffprobe(made->path);
        ASSERT_NE(video_of(probe), nullptr);
        EXPECT_EQ((*video_of(probe))["nb_read_frames"], "120");  // all four seconds
        EXPECT_NE(testing::stream_of_type(probe, "audio"), nullptr);
        if (c.deleted) {
            EXPECT_TRUE(testing::folder_names(folder.path()).empty());
        } else {
            EXPECT_EQ(testing::folder_names(folder.path()), std::vector<std::string>{"moved.mp4"});
            EXPECT_EQ(testing::file_digest(renamed), digest);
        }
        fs::remove(made->path);
    }
}

// For as long as it lives, the calling thread reads and searches only what
// the modes of files and folders let its user: the tests may run as root,
// whose power to read anything is set aside here (threads started meanwhile
// inherit that).
class ReadingByModeOnly {
public:
    ReadingByModeOnly() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH);
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~ReadingByModeOnly() {
        if (lowered_) ::syscall(SYS_capset, &header_, saved_);
    }
    ReadingByModeOnly(const ReadingByModeOnly&) = delete;
    ReadingByModeOnly& operator=(const ReadingByModeOnly&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

// Gives a file or folder its mode back when the test ends, however it ends.
class ModeBack {
public:
    ModeBack(fs::path path, fs::perms taken) : path_(std::move(path)), mode_(fs::status(path_).permissions()) {
        fs::permissions(path_, taken);
    }
    ~ModeBack() { fs::permissions(path_, mode_); }
    ModeBack(const ModeBack&) = delete;
    ModeBack& operator=(const ModeBack&) = delete;

private:
    fs::path path_;
    fs::perms mode_;
};

TEST_F(Conversion, AFileTamselMayNotReadSaysSo) {
    const std::string sentence = "Tamsel isn’t allowed to read this file.";
    const struct {
        const char* name;
        bool folder_closed;  // else the file's own mode lets nobody read it
    } cases[] = {
        {"a file whose mode is 000", false},
        {"a file in a folder whose mode is 000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = out_->path() / (c.folder_closed ? "closed" : "open");
        fs::create_directories(folder);
        const fs::path source = folder / "private.mp4";
        fs::copy_file(small(), source, fs::copy_options::overwrite_existing);
        const ConvertRequest r = request(source, Destination::email());  // probed while it could be read
        const ModeBack closed(c.folder_closed ? folder : source, fs::perms::none);
        const ReadingByModeOnly by_mode;
        const int readable = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (readable >= 0) {
            ::close(readable);
            GTEST_SKIP() << "this user reads files whatever their mode, and could not set that power aside";
        }
        const Result<VideoInfo> info = probe_video(source);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), sentence);
        const Result<FrameReader> frames = open_frame_reader(source, 320);
        ASSERT_FALSE(frames);
        EXPECT_EQ(frames.error(), sentence);
        const Result<ConvertOutcome> made = run(r);
        ASSERT_FALSE(made) << made->path;
        EXPECT_EQ(made.error(), sentence);
    }
}

}  // namespace
}  // namespace tamsel
