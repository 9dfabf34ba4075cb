// Film carried at 29.97 fps by repeating fields (3:2) is copied at its own
// rate, 23.976 fps, one picture for each of the film's; video shot in
// fields, and progressive video, keep their rates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ffprobe.h"
#include "media/convert.h"
#include "media/probe.h"
#include "media_fixtures.h"
#include "planner.h"
#include "temporaries.h"
#include "test_support.h"
#include "texts.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Five seconds of a moving pattern with a tone, made into interlaced
// 29.97 fps H.264 in three ways.
struct RateCase {
    const char* name;
    const char* file;
    const char* pattern;            // ffmpeg's source of moving pictures
    std::vector<std::string> made;  // the filters and flags that make the source
    double probed_fps;              // what the card says the source runs at
    const char* copy_rate;          // the copy's frame rate, as ffprobe gives it
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

const std::vector<std::string> kInterlacedH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-flags",
                                                  "+ildct+ilme", "-x264-params", "tff=1", "-pix_fmt", "yuv420p"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const RateCase kCases[] = {
    // Film at 23.976, each second picture held for three fields.
    {"telecined_film", "film.mp4", "testsrc2=size=320x240:rate=24000/1001:duration=5",
     joined({"-vf", "telecine=pattern=23"}, kInterlacedH264), 23.976, "24000/1001"},
    // Video shot in fields at 59.94: no field repeats.
    {"interlaced_video", "fields.mp4", "testsrc2=size=320x240:rate=60000/1001:duration=5",
     joined({"-vf", "tinterlace=mode=interleave_top,setfield=tff"}, kInterlacedH264), 29.97, "30000/1001"},
    // Progressive pictures at 30 fps.
    {"progressive_30", "progressive.mp4", "testsrc2=size=320x240:rate=30:duration=5",
     {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, 30, "30/1"},
};

fs::path make_source(const RateCase& c) {
    const fs::path path = testing::shared_folder() / c.file;
    if (fs::exists(path)) return path;
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", c.pattern, "-f", "lavfi", "-i",
                                          "sine=frequency=440:duration=5"};
    arguments.insert(arguments.end(), c.made.begin(), c.made.end());
    arguments.insert(arguments.end(), {"-c:a", "aac", "-shortest"});
    return testing::ffmpeg_file(testing::shared_folder().path(), c.file, arguments);
}

// PSNR over the RGB bytes of two pictures of the same size, in dB (99 when equal).
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double squared = 0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        squared += d * d;
    }
    if (n == 0 || squared == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(n)));
}

// The highest PSNR between neighbouring pictures of a file: above 40 dB a
// picture nearly repeats the one before it (a repeated field deinterlaced
// comes to about 43 dB here; the pattern's own neighbours to about 24).
double nearest_neighbours(const fs::path& path, int width, int height) {
    const std::vector<testing::DecodedPicture> pictures = testing::decode_every_picture(path, width, height);
    double highest = 0;
    for (std::size_t i = 1; i < pictures.size(); ++i) highest = std::max(highest, psnr(pictures[i - 1].rgb, pictures[i].rgb));
    return highest;
}

// "30000/1001" as a number.
double ratio_of(const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return std::stod(text);
    return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

double seconds_of(const json& stream) { return std::stod(stream["duration"].get<std::string>()); }

class FilmRate : public testing::MediaTest, public ::testing::WithParamInterface<RateCase> {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        out_ = std::make_unique<testing::TempDir>();
        cache_ = std::make_unique<testing::TempDir>();
        cache_env_ = std::make_unique<testing::ScopedEnv>("TAMSEL_CACHE_DIR", cache_->path().native());
    }
    void TearDown() override { cache_env_.reset(); }

    std::unique_ptr<testing::TempDir> out_;
    std::unique_ptr<testing::TempDir> cache_;
    std::unique_ptr<testing::ScopedEnv> cache_env_;
};

// The card and the plan give the rate the copy will have, and the byte
// budget is spent on that many pictures.
TEST_P(FilmRate, CardAndPlanGiveTheCopysRate) {
    const RateCase& c = GetParam();
    const Result<VideoInfo> info = probe_video(make_source(c));
    ASSERT_TRUE(info) << info.error();
    EXPECT_DOUBLE_EQ(info->fps, c.probed_fps);
    const std::string rate_text = c.probed_fps == 30 ? "30 fps" : fmt::format("{:.2f} fps", c.probed_fps);
    EXPECT_NE(video_summary(*info).find(" · " + rate_text + " · "), std::string::npos) << video_summary(*info);
    const PlanResult planned = plan_copy(*info, Destination::discord(DiscordTier::Free), std::nullopt, false, 1.0);
    EXPECT_DOUBLE_EQ(planned.plan.fps, c.probed_fps);
}

// The copy runs at the film's rate for telecined film, with no picture
// that repeats its neighbour, as long as the source, its sound as long as
// its pictures; the others keep their rates.
TEST_P(FilmRate, CopyHasOnePictureForEachOfTheSourcesOwn) {
    const RateCase& c = GetParam();
    const fs::path source = make_source(c);
    const Result<VideoInfo> info = probe_video(source);
    ASSERT_TRUE(info) << info.error();
    const std::size_t digest = testing::file_digest(source);

    ConvertRequest request;
    request.source = source;
    request.info = *info;
    request.destination = Destination::discord(DiscordTier::Free);
    const fs::path output = out_->path() / fmt::format("{} (Discord).mp4", c.name);
    const Result<ConvertOutcome> made = convert(request, output, new_cancel_flag(), nullptr);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(testing::file_digest(source), digest);

    const json source_probe = testing::ffprobe(source);
    const json copy_probe = testing::ffprobe(made->path);
    const json* source_video = testing::stream_of_type(source_probe, "video");
    const json* video = testing::stream_of_type(copy_probe, "video");
    const json* sound = testing::stream_of_type(copy_probe, "audio");
    ASSERT_NE(source_video, nullptr);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ((*video)["r_frame_rate"], std::string(c.copy_rate));
    // On average too, to the microsecond a picture.
    EXPECT_NEAR(ratio_of((*video)["avg_frame_rate"].get<std::string>()), c.probed_fps, 0.001);

    // As long as the source, within a picture; the sound as long as the
    // pictures, within a picture and the sound's last frame.
    const double picture = 1 / c.probed_fps;
    EXPECT_NEAR(seconds_of(*video), seconds_of(*source_video), picture * 1.01);
    EXPECT_NEAR(seconds_of(*sound), seconds_of(*video), picture + 1024.0 / 44'100);
    const double pictures = std::stod((*video)["nb_read_frames"].get<std::string>());
    EXPECT_NEAR(pictures, seconds_of(*source_video) * c.probed_fps, 1.01);

    const double copy_neighbours =
        nearest_neighbours(made->path, (*video)["width"].get<int>(), (*video)["height"].get<int>());
    EXPECT_LT(copy_neighbours, 35) << "a picture of the copy nearly repeats the one before it";

    for (const fs::directory_entry& entry : fs::directory_iterator(out_->path())) {
        EXPECT_FALSE(is_temporary_name(entry.path().filename().string())) << entry.path() << " was left behind";
    }
}

// A part of the film from a moment in its middle: the film's pictures
// from there, as long as the part, the sound with them.
TEST_F(FilmRate, PartFromTheMiddleKeepsTheFilmsRateAndLength) {
    const RateCase& film = kCases[0];
    const fs::path source = make_source(film);
    const Result<VideoInfo> info = probe_video(source);
    ASSERT_TRUE(info) << info.error();
    ConvertRequest request;
    request.source = source;
    request.info = *info;
    request.destination = Destination::discord(DiscordTier::Free);
    request.trim = TrimRange{1.5, 4.0};
    const Result<ConvertOutcome> made = convert(request, out_->path() / "part.mp4", new_cancel_flag(), nullptr);
    ASSERT_TRUE(made) << made.error();

    const json probe = testing::ffprobe(made->path);
    const json* video = testing::stream_of_type(probe, "video");
    const json* sound = testing::stream_of_type(probe, "audio");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ((*video)["r_frame_rate"], "24000/1001");
    const double picture = 1001.0 / 24'000;
    EXPECT_NEAR(seconds_of(*video), 2.5, picture * 1.01);
    EXPECT_NEAR(seconds_of(*sound), seconds_of(*video), picture + 1024.0 / 44'100);
    EXPECT_LT(nearest_neighbours(made->path, (*video)["width"].get<int>(), (*video)["height"].get<int>()), 35)
        << "a picture of the copy nearly repeats the one before it";
}

INSTANTIATE_TEST_SUITE_P(Sources, FilmRate, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RateCase>& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace tamsel
