#include "media/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/clip.h"
#include "media_fixtures.h"
#include "waits.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// Clips of the moving test pictures, whose bottom edge is a dark skyline.
class FrameReading : public testing::MediaTest {
protected:
    // Each clip is made the first time a test of this process asks for it.
    static fs::path clip(const char* name, double seconds, bool portrait) {
        const fs::path path = testing::shared_folder() / name;
        if (fs::exists(path)) return path;
        TestClipSpec spec;
        spec.seconds = seconds;
        spec.width = 640;
        spec.height = 360;
        spec.bit_rate = 2'000'000;
        spec.sound = false;
        spec.portrait = portrait;
        EXPECT_TRUE(write_test_clip(path, spec));
        return path;
    }
    static fs::path landscape() { return clip("landscape.mp4", 4, false); }
    static fs::path portrait() { return clip("portrait.mp4", 1, true); }
    static fs::path short_clip() { return clip("short.mp4", 0.3, false); }
};

// Mean brightness of a band of columns (left or right tenth) of an image.
double column_brightness(const FrameImage& image, bool left) {
    const std::uint32_t band = std::max<std::uint32_t>(image.width / 10, 1);
    double sum = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t i = 0; i < band; ++i) {
            const std::uint32_t x = left ? i : image.width - 1 - i;
            const std::uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
            sum += p[0] + p[1] + p[2];
        }
    }
    return sum / (band * image.height * 3.0);
}

double row_brightness(const FrameImage& image, bool top) {
    const std::uint32_t band = std::max<std::uint32_t>(image.height / 10, 1);
    double sum = 0;
    for (std::uint32_t i = 0; i < band; ++i) {
        const std::uint32_t y = top ? i : image.height - 1 - i;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
            sum += p[0] + p[1] + p[2];
        }
    }
    return sum / (band * image.width * 3.0);
}

TEST_F(FrameReading, PosterIsBoundedOnItsLongerSide) {
    const std::optional<FrameImage> poster = poster_frame(landscape(), 0.5, 320);
    ASSERT_TRUE(poster);
    EXPECT_EQ(poster->width, 320u);
    EXPECT_EQ(poster->height, 180u);
    EXPECT_EQ(poster->pixels.size(), 320u * 180 * 4);
    for (size_t i = 3; i < poster->pixels.size(); i += 4) ASSERT_EQ(poster->pixels[i], 255);
    // Upright: the dark skyline lies along the bottom.
    EXPECT_LT(row_brightness(*poster, false), row_brightness(*poster, true));

    const std::optional<FrameImage> tiny = poster_frame(landscape(), 0.5, 2);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->width, 2u);
    EXPECT_EQ(tiny->height, 2u);
    const std::optional<FrameImage> large = poster_frame(landscape(), 0.5, 4000);  // never enlarged
    ASSERT_TRUE(large);
    EXPECT_EQ(large->width, 640u);
}

TEST_F(FrameReading, PortraitPosterIsTurnedUpright) {
    const std::optional<FrameImage> poster = poster_frame(portrait(), 0.5, 320);
    ASSERT_TRUE(poster);
    EXPECT_EQ(poster->width, 180u);
    EXPECT_EQ(poster->height, 320u);
    // Stored landscape with a quarter turn clockwise to show it: the stored
    // bottom edge (the skyline) ends up on the left.
    EXPECT_LT(column_brightness(*poster, true), column_brightness(*poster, false));
}

// A card's poster is read at the size the card draws it: as large as fits
// its room as shown (within the pixel that even sides take), upright, and
// never larger than the video's own pictures.
TEST_F(FrameReading, PosterInABoxIsAsLargeAsFitsItAsShown) {
    const struct {
        const char* name;
        fs::path clip;
        PictureBox box;
        std::uint32_t width, height;
    } cases[] = {
        {"landscape in a card's room", landscape(), {136, 77}, 136, 76},
        {"landscape at two pixels a point", landscape(), {272, 154}, 272, 154},
        {"portrait, upright, as tall as the room", portrait(), {136, 77}, 44, 78},
        {"room larger than the video", landscape(), {4000, 4000}, 640, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<FrameImage> poster = poster_frame(c.clip, 0.5, c.box);
        ASSERT_TRUE(poster);
        EXPECT_EQ(poster->width, c.width);
        EXPECT_EQ(poster->height, c.height);
        EXPECT_EQ(poster->pixels.size(), std::size_t{c.width} * c.height * 4);
    }
}

TEST_F(FrameReading, RepeatedTimesComeFromTheCacheAndNearOnesReadForward) {
    Result<FrameReader> reader = open_frame_reader(landscape(), 320);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(read_frame_at(*reader, 1.0));
    EXPECT_EQ(reader->seeks, 1u);
    const std::uint64_t read_once = reader->samples_read;
    EXPECT_NEAR(reader->cache_time, 1.0, 0.02);

    ASSERT_TRUE(read_frame_at(*reader, 1.0));  // the same picture, nothing decoded
    EXPECT_EQ(reader->samples_read, read_once);
    EXPECT_EQ(reader->seeks, 1u);

    ASSERT_TRUE(read_frame_at(*reader, 1.5));  // half a second on: read forward
    EXPECT_EQ(reader->seeks, 1u);
    EXPECT_GT(reader->samples_read, read_once);
    EXPECT_NEAR(reader->cache_time, 1.5, 0.02);

    ASSERT_TRUE(read_frame_at(*reader, 3.5));  // two seconds on: seek
    EXPECT_EQ(reader->seeks, 2u);
    ASSERT_TRUE(read_frame_at(*reader, 3.0));  // back: seek
    EXPECT_EQ(reader->seeks, 3u);
    EXPECT_NEAR(reader->cache_time, 3.0, 0.02);
}

TEST_F(FrameReading, TimesOutsideTheVideoAreServedAtItsEnds) {
    Result<FrameReader> reader = open_frame_reader(landscape(), 160);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(read_frame_at(*reader, 100));
    EXPECT_GT(reader->cache_time, 3.9);
    ASSERT_TRUE(read_frame_at(*reader, -5));
    EXPECT_NEAR(reader->cache_time, 0.0, 0.001);
}

TEST_F(FrameReading, PosterOfAShortClipIsTakenHalfway) {
    Result<FrameReader> reader = open_frame_reader(short_clip(), 160);
    ASSERT_TRUE(reader);
    EXPECT_NEAR(reader->duration, 0.3, 0.05);
    EXPECT_TRUE(poster_frame(short_clip(), 0.5, 160));
}

// A read that takes long hands over the picture it has reached, once, and
// goes on to the picture at its time; asked to give up, it gives nothing and
// keeps its place for a request further on.
TEST_F(FrameReading, ALongReadHandsOverAStandInAndGoesOnUnlessSuperseded) {
    Result<FrameReader> reader = open_frame_reader(landscape(), 320);
    ASSERT_TRUE(reader);
    std::vector<double> stand_ins;
    LongRead along;
    along.stand_in_after = std::chrono::milliseconds(0);
    along.stand_in = [&](const FrameImage& picture, double seconds) {
        EXPECT_EQ(picture.width, 320u);
        stand_ins.push_back(seconds);
    };
    // Key frames are two seconds apart: 1.9 s lies far from the one at 0.
    ASSERT_TRUE(read_frame_at(*reader, 1.9, along));
    EXPECT_NEAR(reader->cache_time, 1.9, 0.02);
    ASSERT_EQ(stand_ins.size(), 1u);
    EXPECT_NEAR(stand_ins[0], 0.0, 0.001) << "the first picture reached, with its own time";

    // Given up at once after its stand-in: nothing, and the place kept.
    int asked = 0;
    along.superseded = [&] { return ++asked > 0; };
    stand_ins.clear();
    EXPECT_FALSE(read_frame_at(*reader, 3.9, along));
    ASSERT_EQ(stand_ins.size(), 1u);
    const std::uint64_t seeks = reader->seeks;
    const double reached = stand_ins[0];
    EXPECT_GT(reached, 1.9);
    EXPECT_LT(reached, 3.9);
    // On from there: the same key frame lies before 3.5 s, so no seek.
    ASSERT_TRUE(read_frame_at(*reader, 3.5));
    EXPECT_EQ(reader->seeks, seeks);
    EXPECT_NEAR(reader->cache_time, 3.5, 0.02);
}

// [SECTION] Pictures far after their key frame

// Eight seconds of numbered pictures, 30 a second, whose key frames lie far
// apart: one at the start alone (x264's default spacing reaches ten seconds,
// and screen recorders and phones write the like), or one every two seconds.
struct FarCase {
    const char* name;
    const char* file;
    const char* keys;               // x264's key-frame options
    std::vector<int> pictures;      // asked for one after another of one reader
    std::uint64_t seeks;            // what they cost: a seek where reading on would cost more
};

void PrintTo(const FarCase& c, std::ostream* out) { *out << c.name; }

class FarFromAKeyFrame : public testing::MediaTest, public ::testing::WithParamInterface<FarCase> {};

TEST_P(FarFromAKeyFrame, TheReadGivesThePictureAtItsTimeHoweverFarTheKeyFrameIs) {
    const FarCase& c = GetParam();
    const fs::path path =
        testing::ffmpeg_file(testing::shared_folder().path(), c.file,
                             {"-f", "lavfi", "-i", testing::numbered_pictures(30, 8), "-c:v", "libx264", "-x264-params",
                              c.keys, "-pix_fmt", "yuv420p"});
    Result<FrameReader> reader = open_frame_reader(path, 320);
    ASSERT_TRUE(reader) << reader.error();
    // Its stand-in due from the first picture on: the read still ends at
    // the picture asked for.
    LongRead along;
    along.stand_in_after = std::chrono::milliseconds(0);
    for (const int picture : c.pictures) {
        // A quarter of a picture in: the picture shown then, and the nearest.
        const double time = (picture + 0.25) / 30;
        SCOPED_TRACE(::testing::Message() << "at " << time << " s");
        const std::optional<FrameImage> image = read_frame_at(*reader, time, along);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 192u);
        EXPECT_EQ(testing::picture_number(image->pixels.data(), image->width * 4, 4, 0, 0, image->width, image->height),
                  picture);
        EXPECT_NEAR(reader->cache_time, picture / 30.0, 0.002) << "the time of the picture given";
    }
    EXPECT_EQ(reader->seeks, c.seeks);
}

INSTANTIATE_TEST_SUITE_P(Keys, FarFromAKeyFrame,
                         ::testing::Values(FarCase{"one_key_frame", "far_one.mp4", "keyint=infinite:scenecut=0",
                                                   // on from 6 s to 7.5 s: no key frame lies between
                                                   {180, 225, 90}, 2},
                                           FarCase{"every_two_seconds", "far_two.mp4",
                                                   "keyint=60:min-keyint=60:scenecut=0", {57, 225, 177}, 3}),
                         [](const ::testing::TestParamInfo<FarCase>& p) { return std::string(p.param.name); });

// [SECTION] Sources where a seek seldom lands on a clean start

// Four seconds of numbered pictures, 25 a second, encoded so that a seek
// seldom lands on a picture that decodes on its own, or in a raw stream
// that cannot be searched by time at all.
struct SeekCase {
    const char* name;
    const char* file;
    std::vector<std::string> encode;
};

void PrintTo(const SeekCase& c, std::ostream* out) { *out << c.name; }

class HardToSeek : public testing::MediaTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(HardToSeek, PosterAndPreviewShowThePictureAtTheirTime) {
    const SeekCase& c = GetParam();
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", testing::numbered_pictures(25, 4)};
    arguments.insert(arguments.end(), c.encode.begin(), c.encode.end());
    arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p"});
    const fs::path path = testing::ffmpeg_file(testing::shared_folder().path(), c.file, arguments);
    const std::vector<testing::DecodedPicture> decoded = testing::decode_every_picture(path, 192, 96);
    ASSERT_EQ(decoded.size(), 100u);

    const struct {
        const char* use;
        std::uint32_t bound;
        std::vector<double> times;  // asked one after another of one reader
    } uses[] = {
        {"card poster", 320, {0.5}},
        {"trim preview", 960, {3.0, 1.3, 3.5, 2.2}},
    };
    for (const auto& use : uses) {
        Result<FrameReader> reader = open_frame_reader(path, use.bound);
        ASSERT_TRUE(reader) << reader.error();
        for (const double time : use.times) {
            SCOPED_TRACE(::testing::Message() << use.use << " at " << time << " s");
            const std::optional<FrameImage> image = read_frame_at(*reader, time);
            ASSERT_TRUE(image);
            ASSERT_EQ(image->width, 192u);
            ASSERT_EQ(image->height, 96u);
            const double difference =
                testing::mean_absolute_difference(image->pixels, 4, testing::picture_at(decoded, time).rgb);
            EXPECT_LT(difference, 6) << "the picture shown at " << reader->cache_time << " s";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HardToSeek,
    ::testing::Values(
        // One IDR picture at the start, as recorders and x264 with a long key interval write.
        SeekCase{"h264_one_idr", "one_idr.ts", {"-c:v", "libx264", "-x264-params", "keyint=infinite:scenecut=0"}},
        // Open groups: I pictures two seconds apart that the B pictures decoded after them reach past.
        SeekCase{"h264_open_gop",
                      "open_gop.ts",
                      {"-c:v", "libx264", "-x264-params", "keyint=50:min-keyint=50:scenecut=0:open-gop=1"}},
        SeekCase{"hevc_open_gop",
                      "open_gop_hevc.ts",
                      {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=50:min-keyint=50:scenecut=0"}},
        SeekCase{"mpeg2_long_gop", "long_gop.mpg.ts", {"-c:v", "mpeg2video", "-g", "60", "-bf", "2", "-q:v", "2"}},
        SeekCase{"h264_one_idr_matroska",
                      "one_idr.mkv",
                      {"-c:v", "libx264", "-x264-params", "keyint=infinite:scenecut=0"}},
        SeekCase{"raw_h264", "raw.264", {"-c:v", "libx264", "-f", "h264"}},
        SeekCase{"raw_hevc", "raw.hevc", {"-c:v", "libx265", "-x265-params", "log-level=error", "-f", "hevc"}},
        // The control: closed groups of twelve pictures.
        SeekCase{"h264_closed_12",
                      "closed_12.ts",
                      {"-c:v", "libx264", "-x264-params", "keyint=12:min-keyint=12:scenecut=0"}}),
    [](const ::testing::TestParamInfo<SeekCase>& p) { return std::string(p.param.name); });

TEST_F(FrameReading, UnreadableFilesGiveNothing) {
    testing::write_file(testing::shared_folder() / "notes.mp4", "not a video");
    EXPECT_FALSE(poster_frame(testing::shared_folder() / "notes.mp4", 0.5, 320));
    EXPECT_FALSE(poster_frame(testing::shared_folder() / "missing.mp4", 0.5, 320));
    const Result<FrameReader> reader = open_frame_reader(testing::shared_folder() / "notes.mp4", 320);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), "This file can’t be read as a video.");
}

}  // namespace
}  // namespace tamsel
