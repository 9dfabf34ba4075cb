/*
 * Tests the synthetic test clip. `test_clip_layout`'s sizing rules and sound pacing are checked as
 * plain numbers. Files from `write_test_clip` are read back through the program's own atom helpers
 * and `av::Reader`, then again through ffprobe and ffmpeg. Its failures are checked by their exact
 * sentences. Each parameterised case writes into its own folder over a file already there, and its
 * first decoded picture is compared, by plane means, with one rendered from the same layout.
 */
#include "media/clip.h"

#include <gtest/gtest.h>

#include "command.h"
#include "ffprobe.h"
#include "media/atoms.h"
#include "media/av_helpers.h"
#include "media/clip_frames.h"
#include "test_support.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Mean luma, Cb and Cr of an NV12 picture (its chroma pairs interleaved).
struct PlaneMeans {
    double y = 0, cb = 0, cr = 0;
};

// Sums the luma plane, then walks the rest as Cb,Cr pairs: a 4 × 2 picture has 8 luma bytes, and 4
// more give 2 pairs. With no luma, or nothing after it, the means stay zero.
PlaneMeans nv12_means(std::span<const std::uint8_t> picture, std::size_t luma_bytes) {
    PlaneMeans means;
    if (luma_bytes == 0 || picture.size() <= luma_bytes) return means;
    for (std::size_t i = 0; i < luma_bytes; ++i) means.y += picture[i];
    const std::size_t pairs = (picture.size() - luma_bytes) / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
        means.cb += picture[luma_bytes + 2 * i];
        means.cr += picture[luma_bytes + 2 * i + 1];
    }
    means.y /= static_cast<double>(luma_bytes);
    means.cb /= static_cast<double>(pairs);
    means.cr /= static_cast<double>(pairs);
    return means;
}

// Each row is a spec and the layout it must get. Sizes under 16 become 16 and odd sizes drop to
// even, so 1281 × 721 gives 1280 × 720. fps 0 keeps rate 1 with no frames. Frames round up: 0.05 s
// × 30 = 1.5, so 2. Sound is 48'000 samples a second whatever the fps (4 s gives 192'000), and a
// negative length gives none.
TEST(TestClip, LayoutFollowsTheSizeRule) {
    const struct {
        std::uint32_t width, height, fps;
        double seconds;
        std::uint32_t out_width, out_height, rate;
        std::uint64_t frames;
        std::int64_t frame_duration;
        std::uint64_t sound_samples;
    } cases[] = {
        {15, 0, 30, 4.0, 16, 16, 30, 120, 333'333, 192'000},
        {17, 720, 30, 4.0, 16, 720, 30, 120, 333'333, 192'000},
        {1281, 721, 60, 2.0, 1280, 720, 60, 120, 166'666, 96'000},
        {1280, 720, 0, 4.0, 1280, 720, 1, 0, av::kTicksPerSecond, 192'000},
        {640, 360, 30, 0.05, 640, 360, 30, 2, 333'333, 2'400},  // 1.5 frames round up
        {640, 360, 30, -1, 640, 360, 30, 0, 333'333, 0},
    };
    for (const auto& c : cases) {
        TestClipSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.fps = c.fps;
        spec.seconds = c.seconds;
        const TestClipLayout layout = test_clip_layout(spec);
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at " << c.fps);
        EXPECT_EQ(layout.width, c.out_width);
        EXPECT_EQ(layout.height, c.out_height);
        EXPECT_EQ(layout.rate, c.rate);
        EXPECT_EQ(layout.frame_count, c.frames);
        EXPECT_EQ(layout.frame_duration.value, c.frame_duration);
        EXPECT_EQ(layout.sound_samples, c.sound_samples);
        // NV12 holds a full luma plane plus half as many chroma bytes: 640 × 360 gives 345'600.
        EXPECT_EQ(layout.picture_bytes, static_cast<size_t>(c.out_width) * c.out_height * 3 / 2);
    }
}

// The expected totals are whole chunks of 1024 samples, enough to reach the next frame's time of
// 1600 samples a frame at 30 fps. 1600 takes two chunks (2048), 3200 four (4096) and 4800 five
// (5120). The last turn must land on exactly 192'000.
TEST(TestClip, SoundRunsAtMostOneChunkAheadOfThePictures) {
    TestClipSpec spec;  // 4 s at 30 fps
    const TestClipLayout layout = test_clip_layout(spec);
    // The last frame, number 119, starts at 119 × 333'333 ticks.
    EXPECT_EQ(119 * layout.frame_duration, av::Ticks{39'666'627});
    std::uint64_t written = 0;
    std::vector<std::uint64_t> after;
    for (std::uint64_t i = 0; i < layout.frame_count; ++i) {
        // Each turn starts from the total after the one before, so turns must be taken in order.
        written = sound_written_after_turn(i, written, layout);
        after.push_back(written);
    }
    EXPECT_EQ(after[0], 2048u);  // target 1600
    EXPECT_EQ(after[1], 4096u);  // target 3200
    EXPECT_EQ(after[2], 5120u);  // target 4800
    EXPECT_EQ(after.back(), 192'000u);
}

// A clip to write, with what a reader must find: the size after the layout's rounding and the
// rotation a player applies.
struct ClipCase {
    const char* name;
    TestClipSpec spec;
    std::uint32_t width, height;  // as written
    int rotation;                 // clockwise, as a player shows it
};

// Lets gtest name a case by its name rather than printing the struct's bytes.
void PrintTo(const ClipCase& c, std::ostream* out) { *out << c.name; }


class TestClipFile : public ::testing::TestWithParam<ClipCase> {
protected:
    void SetUp() override { set_up_ffmpeg_log(); }
    // A fresh folder for each test, so one case's clip never meets another's.
    TempDir dir_;
};

TEST_P(TestClipFile, IsReadBackAsWritten) {
    const ClipCase& c = GetParam();
    const fs::path path = dir_ / (std::string(c.name) + ".mp4");
    // A file already sits at the path, so the write must replace it rather than fail or append.
    testing::write_file(path, "an old file in the way");
    const Result<void> written = write_test_clip(path, c.spec);
    ASSERT_TRUE(written) << written.error();
    const TestClipLayout layout = test_clip_layout(c.spec);

    // Our own reading.
    EXPECT_TRUE(index_is_first(path));
    EXPECT_FALSE(has_location(path));
    const std::optional<SampleEntry> entry = video_sample_entry(path);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "avc1");
    EXPECT_EQ(entry->width, c.width);
    EXPECT_EQ(entry->height, c.height);

    Result<av::Reader, MediaError> reader = av::Reader::open(path);
    ASSERT_TRUE(reader) << reader.failure().text;
    const std::vector<StreamEntry> streams = reader_streams(*reader);
    // Sound adds a second stream, and stream 0 is expected to be the picture.
    ASSERT_EQ(streams.size(), c.spec.sound ? 2u : 1u);
    EXPECT_EQ(streams[0].kind, av::StreamKind::Video);
    EXPECT_EQ(streams[0].native_type.frame_size, std::make_pair(c.width, c.height));
    EXPECT_EQ(streams[0].native_type.display_rotation, c.rotation);
    reader->set_stream_selection(0, true);
    ASSERT_TRUE(reader->set_current_type(0, video_media_type(av::RawFormat::NV12, 0, 0)));
    std::uint64_t frames = 0;
    while (true) {
        Result<av::ReadResult, MediaError> read = reader->read_sample(0);
        ASSERT_TRUE(read);
        if (read->end_of_stream) break;
        ASSERT_TRUE(read->sample);
        // Frame n must sit at n / rate seconds in ticks, within one tick of rounding.
        EXPECT_NEAR(static_cast<double>(read->timestamp.value),
                    static_cast<double>(frames) * av::kTicksPerSecond / layout.rate, 1.0)
            << "frame " << frames;
        ++frames;
    }
    EXPECT_EQ(frames, layout.frame_count);

    // A second opinion.
    const nlohmann::json probe = testing::ffprobe(path);
    const nlohmann::json* video = testing::stream_of_type(probe, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["codec_name"], "h264");
    EXPECT_EQ((*video)["profile"], "High");
    EXPECT_EQ((*video)["width"], c.width);
    EXPECT_EQ((*video)["height"], c.height);
    EXPECT_EQ((*video)["nb_read_frames"], std::to_string(layout.frame_count));
    EXPECT_EQ((*video)["color_space"], "bt709");
    EXPECT_EQ((*video)["color_range"], "tv");
    int rotation = 0;
    // ffprobe gives a quarter turn clockwise as -90, and (360 - (-90)) % 360 = 90 matches the
    // case. With no side data, rotation stays 0 and (360 - 0) % 360 = 0.
    for (const nlohmann::json& side : video->value("side_data_list", nlohmann::json::array())) {
        if (side.contains("rotation")) rotation = side["rotation"].get<int>();
    }
    EXPECT_EQ((360 - rotation) % 360, c.rotation);  // ffprobe counts counter-clockwise

    // The first picture keeps its brightness and its colour.
    const testing::CommandResult decoded = testing::run_command(
        {"ffmpeg", "-v", "error", "-i", path.native(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "nv12", "-"});
    ASSERT_EQ(decoded.exit_code, 0);
    Picture made;
    std::uint32_t grain_state = 12345;
    // The reference is frame 0 drawn at the layout's size and rate.
    render_test_frame(build_test_clip_tables(layout.width, layout.height), 0, layout.rate,
                      next_grain_offsets(grain_state), 2, made);
    const std::size_t luma_bytes = std::size_t{layout.width} * layout.height;
    ASSERT_EQ(decoded.output.size(), made.size());
    const PlaneMeans expected = nv12_means(made, luma_bytes);
    const PlaneMeans got = nv12_means(
        {reinterpret_cast<const std::uint8_t*>(decoded.output.data()), decoded.output.size()}, luma_bytes);
    // Plane means are compared rather than pixels, so the encoder's loss passes within 3 levels. A
    // wrong range or matrix would shift a whole plane and fail.
    EXPECT_NEAR(got.y, expected.y, 3);
    EXPECT_NEAR(got.cb, expected.cb, 3);
    EXPECT_NEAR(got.cr, expected.cr, 3);

    const nlohmann::json* sound = testing::stream_of_type(probe, "audio");
    EXPECT_EQ(sound != nullptr, c.spec.sound);
    if (sound != nullptr) {
        EXPECT_EQ((*sound)["codec_name"], "aac");
        EXPECT_EQ((*sound)["profile"], "LC");
        EXPECT_EQ((*sound)["sample_rate"], "48000");
        EXPECT_EQ((*sound)["channels"], 2);
    }
}

// Builds a spec with a fixed 2 Mbit/s bit rate; every other field keeps its default.
TestClipSpec spec_of(double seconds, std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool sound,
                     bool portrait) {
    TestClipSpec spec;
    spec.seconds = seconds;
    spec.width = width;
    spec.height = height;
    spec.fps = fps;
    spec.bit_rate = 2'000'000;
    spec.sound = sound;
    spec.portrait = portrait;
    return spec;
}

// In the "odd" and "tiny" rows the written size follows the layout's rounding: 321 × 243 is
// written as 320 × 242, and 15 × 0 as 16 × 16.
INSTANTIATE_TEST_SUITE_P(
    Clips, TestClipFile,
    ::testing::Values(ClipCase{"landscape", spec_of(2.0, 640, 360, 30, true, false), 640, 360, 0},
                      ClipCase{"portrait", spec_of(1.0, 640, 360, 30, false, true), 640, 360, 90},
                      ClipCase{"silent", spec_of(1.0, 320, 240, 30, false, false), 320, 240, 0},
                      ClipCase{"sixty", spec_of(1.0, 320, 240, 60, true, false), 320, 240, 0},
                      ClipCase{"odd", spec_of(0.5, 321, 243, 25, true, false), 320, 242, 0},
                      ClipCase{"tiny", spec_of(0.5, 15, 0, 30, true, false), 16, 16, 0}),
    [](const ::testing::TestParamInfo<ClipCase>& clip) { return std::string(clip.param.name); });

TEST(TestClip, FpsZeroWritesNoPicturesAndSoNoFile) {
    set_up_ffmpeg_log();
    TempDir dir;
    // No picture and no sound is written, and a file without either is no
    // clip: finishing it fails rather than leave an empty file called done.
    const Result<void> written = write_test_clip(dir / "still.mp4", spec_of(1.0, 320, 240, 0, true, false));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "The test clip couldn’t be finished (nothing was written to a stream).");
}

// No path can be created beneath a regular file, and the system's own reason ends up inside the
// sentence.
TEST(TestClip, AFolderBeneathAFileGivesTheWritersFailure) {
    set_up_ffmpeg_log();
    TempDir dir;
    testing::write_file(dir / "file", "x");
    const Result<void> written = write_test_clip(dir / "file" / "clip.mp4", spec_of(1.0, 320, 240, 30, true, false));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "The test clip couldn’t be written (Not a directory).");
}

}  // namespace
}  // namespace tamsel
