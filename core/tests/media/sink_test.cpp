/*
 * Tests for the media writer: two pure helpers, the AAC byte rate and the key frame spacing, are
 * checked against tables, and the rest write synthetic noise pictures into MP4 files in a
 * temporary folder and inspect them with ffprobe. write_noise drives an av::Writer in the order
 * these tests rely on: create_copy_writer, add_video_stream, begin_writing, write_sample for each
 * picture, then finalize. Other tests show that a sample is refused before begin_writing and that
 * a second finalize fails. FileSizeLimit caps the size of the process's files so that a write
 * fails partway through a copy.
 */
#include "media/sink.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <optional>
#include <random>

#include "ffprobe.h"
#include "media/atoms.h"
#include "media/capabilities.h"
#include "test_support.h"
#include "thread_start.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Rates from 96'000 upward come down to a step of 4'000 bytes: 112'000 ÷ 8 = 14'000 becomes
// 12'000, and anything from 192'000 up becomes 24'000. Zero and negative rates give 12'000. Lower
// rates are divided by 8 and rounded down, but never below 1: 7 gives 1.
TEST(Writer, AacByteRates) {
    const struct {
        std::int32_t bit_rate;
        std::uint32_t byte_rate;
    } cases[] = {
        {96'000, 12'000},  {128'000, 16'000}, {112'000, 12'000}, {0, 12'000},      {-5, 12'000},
        {160'000, 20'000}, {192'000, 24'000}, {320'000, 24'000}, {144'000, 16'000}, {176'000, 20'000},
        // Thin sound, planned for a lean original, keeps its rate.
        {32'000, 4'000},   {8'000, 1'000},    {95'999, 11'999},  {7'999, 999},     {248, 31},
        {7, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(aac_byte_rate(c.bit_rate), c.byte_rate) << c.bit_rate;
}

// The cases match twice the rate, rounded to the nearest whole frame, and never less than 1. For
// example 29.97 × 2 = 59.94 gives 60, and 23.976 × 2 gives 48. A rate of 0, negative or 0.3 gives
// 1.
TEST(Writer, KeyFrameEveryTwoSeconds) {
    const struct {
        double fps;
        std::uint32_t gop;
    } cases[] = {{29.97, 60}, {30, 60}, {0.3, 1}, {0, 1}, {59.94, 120}, {23.976, 48}, {12.5, 25}, {-4, 1}};
    for (const auto& c : cases) EXPECT_EQ(gop_size(c.fps), c.gop) << c.fps;
}

// Pictures of pure noise: the hardest content an encoder can get.
std::vector<std::uint8_t> noise_picture(std::uint32_t width, std::uint32_t height, std::mt19937& random) {
    // NV12 is a full luma plane followed by interleaved chroma at a quarter of its size, so 320 ×
    // 240 takes 115'200 bytes. The cast to size_t comes before the multiply so that large sizes
    // don't overflow 32 bits.
    std::vector<std::uint8_t> picture(static_cast<size_t>(width) * height * 3 / 2);
    // Each byte lies between 16 and 235 (16 + 0…219).
    for (auto& byte : picture) byte = static_cast<std::uint8_t>(16 + random() % 220);
    return picture;
}

// An H.264 stream of NV12 pictures at 30 fps.
av::VideoStreamSettings nv12_at_30_fps(std::uint32_t width, std::uint32_t height, std::uint32_t bit_rate) {
    av::VideoStreamSettings settings = video_stream_at(30);
    settings.input = video_media_type(av::RawFormat::NV12, width, height);
    settings.width = width;
    settings.height = height;
    settings.bit_rate = bit_rate;
    return settings;
}

// The encoder's name and the clip's length in seconds; the length lets a test turn the file's byte
// count into a bit rate.
struct WrittenClip {
    std::string encoder;
    double seconds = 0;
};

// Writes `frames` noise pictures through the writer and returns the first failure text it meets,
// if any. The 10-bit path widens every 8-bit sample to P010 before handing it over.
Result<WrittenClip> write_noise(const fs::path& path, bool hevc, bool ten_bit, std::uint32_t width,
                                std::uint32_t height, double fps, int frames, std::uint32_t bit_rate) {
    Result<av::Writer, MediaError> writer = create_copy_writer(path, nullptr);
    if (!writer) return fail(writer.failure().text);
    av::VideoStreamSettings settings = video_stream_at(fps);
    settings.input = video_media_type(ten_bit ? av::RawFormat::P010 : av::RawFormat::NV12, width, height);
    settings.hevc = hevc;
    settings.ten_bit = ten_bit;
    settings.width = width;
    settings.height = height;
    settings.bit_rate = bit_rate;
    Result<std::uint32_t, MediaError> video = writer->add_video_stream(settings);
    if (!video) return fail(video.failure().text);
    if (auto began = writer->begin_writing(); !began) return fail(began.failure().text);
    // The fixed seed makes every run produce the same pictures, so the measured rates repeat.
    std::mt19937 random(7);
    const auto ratio = frame_rate_ratio(fps);
    // The ratio's first element is the numerator and its second the denominator. The multiply
    // comes before the integer divide to keep precision. At 30000/1001 a frame lasts
    // kTicksPerSecond × 1001 ÷ 30000 ticks.
    const av::Ticks duration{av::kTicksPerSecond * ratio.second / ratio.first};
    for (int i = 0; i < frames; ++i) {
        std::vector<std::uint8_t> picture = noise_picture(width, height, random);
        if (ten_bit) {
            // P010 keeps each sample in the high 10 bits of 16.
            std::vector<std::uint8_t> wide(picture.size() * 2);
            for (size_t k = 0; k < picture.size(); ++k) {
                // A sample of 200 becomes 0xC800 and is stored little-endian, as 0x00 followed by
                // 0xC8.
                const std::uint16_t value = static_cast<std::uint16_t>(picture[k] << 8);
                wide[2 * k] = static_cast<std::uint8_t>(value & 0xFF);
                wide[2 * k + 1] = static_cast<std::uint8_t>(value >> 8);
            }
            picture = std::move(wide);
        }
        // Sample times are i × duration, so they rise strictly and leave no gaps.
        if (auto put = writer->write_sample(*video, sample_from_bytes(picture, i * duration, duration)); !put) {
            return fail(put.failure().text);
        }
    }
    // The encoder's name is read before finalize. The length is the frame count times one frame's
    // duration, not what the file reports.
    WrittenClip clip{encoder_name(*writer, *video, hevc), frames * av::to_seconds(duration)};
    if (auto finished = writer->finalize(); !finished) return fail(finished.failure().text);
    return clip;
}

// Each test gets a fresh temporary folder, and ffmpeg's logging is set up before the test starts.
class WriterFile : public ::testing::Test {
protected:
    void SetUp() override { set_up_ffmpeg_log(); }
    TempDir dir_;
};

TEST_F(WriterFile, HevcMainAndMain10AreTaggedHvc1) {
    for (bool ten_bit : {false, true}) {
        SCOPED_TRACE(ten_bit ? "Main 10" : "Main");
        const fs::path path = dir_ / (ten_bit ? "main10.mp4" : "main.mp4");
        // HEVC, 320 × 240, 30 fps, ten frames at 500 kbit/s; ten frames are what nb_read_frames is
        // expected to report.
        const Result<WrittenClip> written = write_noise(path, true, ten_bit, 320, 240, 30, 10, 500'000);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->encoder, "x265");
        ASSERT_TRUE(finish_mp4(path, 0, 320, 240));
        const nlohmann::json probe = testing::ffprobe(path);
        const nlohmann::json* video = testing::stream_of_type(probe, "video");
        ASSERT_NE(video, nullptr);
        EXPECT_EQ((*video)["codec_name"], "hevc");
        EXPECT_EQ((*video)["codec_tag_string"], "hvc1");
        EXPECT_EQ((*video)["profile"], ten_bit ? "Main 10" : "Main");
        EXPECT_EQ((*video)["pix_fmt"], ten_bit ? "yuv420p10le" : "yuv420p");
        EXPECT_EQ((*video)["nb_read_frames"], "10");
        // This checks the sample entry's type as stored in the file itself, alongside ffprobe's
        // codec tag.
        EXPECT_EQ(video_sample_entry(path)->type, "hvc1");
    }
}

TEST_F(WriterFile, H264IsHighProfileWithAKeyFrameEveryTwoSeconds) {
    const fs::path path = dir_ / "h264.mp4";
    // 150 frames at 29.97 fps is about five seconds, and gop_size(29.97) is 60.
    const Result<WrittenClip> written = write_noise(path, false, false, 320, 240, 29.97, 150, 800'000);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->encoder, "x264");
    const nlohmann::json probe = testing::ffprobe(path);
    const nlohmann::json* video = testing::stream_of_type(probe, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["profile"], "High");
    EXPECT_EQ((*video)["r_frame_rate"], "30000/1001");
    // A key frame at least every 60 frames (the encoder may put one sooner
    // where a picture changes completely, as noise does).
    const testing::CommandResult keys = testing::run_command(
        {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=flags", "-of", "csv=p=0",
         path.native()});
    std::vector<int> key_frames;
    int index = 0;
    // Each output line holds one packet's flags, and index counts the lines. When no newline
    // remains, the line runs to the end and `at` jumps to the end, which stops the loop. After the
    // loop, index is the number of packets.
    for (size_t at = 0; at < keys.output.size(); ++index) {
        const size_t end = keys.output.find('\n', at);
        if (keys.output.substr(at, end - at).starts_with("K")) key_frames.push_back(index);
        at = end == std::string::npos ? keys.output.size() : end + 1;
    }
    // With the first key frame at 0 and gaps of at most 60, 150 packets need at least three key
    // frames, for example at 0, 60 and 120.
    ASSERT_GE(key_frames.size(), 3u);
    EXPECT_EQ(key_frames.front(), 0);
    for (size_t k = 1; k < key_frames.size(); ++k) EXPECT_LE(key_frames[k] - key_frames[k - 1], 60);
    // The stretch after the last key frame is held to the same limit of 60, so a missing key frame
    // near the end is also caught.
    EXPECT_GE(index - key_frames.back(), 1);
    EXPECT_LE(index - key_frames.back(), 60);
}

// The planner leaves 0.985 ÷ 0.96 − 1 = 2.6 % between its estimate and the
// limit; on the hardest pictures the copy's video may use at most that much
// more than it was asked for.
TEST_F(WriterFile, NoisyPicturesStayWithinThePlannersMargin) {
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "x265" : "x264");
        const fs::path path = dir_ / (hevc ? "noise-hevc.mp4" : "noise-h264.mp4");
        constexpr std::uint32_t kBitRate = 1'500'000;
        const Result<WrittenClip> written = write_noise(path, hevc, false, 640, 360, 30, 150, kBitRate);
        ASSERT_TRUE(written) << written.error();
        // For example 150 frames at 30 fps is 5 s, so 937'500 bytes of video packets would be 1.5
        // Mbit/s, a ratio of 1.0.
        const double rate = static_cast<double>(testing::packet_bytes(path, "v")) * 8 / written->seconds;
        const double ratio = rate / kBitRate;
        RecordProperty(hevc ? "x265_rate_ratio" : "x264_rate_ratio", std::to_string(ratio));
        std::printf("%s on noise: %.4f × the asked rate\n", hevc ? "x265" : "x264", ratio);
        // 1.025 stays just inside the planner's 2.6 % margin.
        EXPECT_LE(ratio, 1.025);
        EXPECT_GE(ratio, 0.80);  // and not wasting the budget either
    }
}

TEST_F(WriterFile, RefusesAFrameRateOfZeroOverZero) {
    Result<av::Writer, MediaError> writer = create_copy_writer(dir_ / "zero.mp4", nullptr);
    ASSERT_TRUE(writer);
    // The settings start from their defaults rather than from video_stream_at, so only the fields
    // set below matter.
    av::VideoStreamSettings settings;
    settings.input = video_media_type(av::RawFormat::NV12, 64, 64);
    settings.width = 64;
    settings.height = 64;
    settings.frame_rate = frame_rate_ratio(-2.3);  // 0/1000
    settings.bit_rate = 100'000;
    const Result<std::uint32_t, MediaError> added = writer->add_video_stream(settings);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.failure().text, "a frame rate of 0 can’t be written");
}

TEST_F(WriterFile, AFolderBeneathAFileCannotBeWritten) {
    testing::write_file(dir_ / "file", "x");
    // The parent path is a regular file, so the writer can't be created there; the system's text
    // is added in brackets by media_failure_text.
    const Result<av::Writer, MediaError> writer = create_copy_writer(dir_ / "file" / "copy.mp4", nullptr);
    ASSERT_FALSE(writer);
    EXPECT_EQ(media_failure_text("The copy couldn’t be written", writer.failure()),
              "The copy couldn’t be written (Not a directory).");
}

TEST_F(WriterFile, SamplesAreRefusedOutsideWriting) {
    Result<av::Writer, MediaError> writer = create_copy_writer(dir_ / "early.mp4", nullptr);
    ASSERT_TRUE(writer);
    const Result<std::uint32_t, MediaError> video = writer->add_video_stream(nv12_at_30_fps(64, 64, 100'000));
    ASSERT_TRUE(video);
    // 64 × 64 × 3 ÷ 2 = 6'144 bytes, one whole NV12 picture, and a gray one.
    std::vector<std::uint8_t> picture(64 * 64 * 3 / 2, 128);
    const av::Ticks frame{333'333};
    EXPECT_FALSE(writer->write_sample(*video, sample_from_bytes(picture, av::Ticks{0}, frame)));  // not begun
    ASSERT_TRUE(writer->begin_writing());
    // Ten bytes fall short of the 6'144 a picture needs.
    EXPECT_FALSE(writer->write_sample(
        *video, sample_from_bytes(std::vector<std::uint8_t>(10), av::Ticks{0}, av::Ticks{1})));  // too short
    EXPECT_TRUE(writer->write_sample(*video, sample_from_bytes(picture, av::Ticks{0}, frame)));
    // A repeated time is moved on rather than refused.
    EXPECT_TRUE(writer->write_sample(*video, sample_from_bytes(picture, av::Ticks{0}, frame)));
    ASSERT_TRUE(writer->finalize());
    // Once finalized, the writer refuses another finalize.
    EXPECT_FALSE(writer->finalize());
    const nlohmann::json probe = testing::ffprobe(dir_ / "early.mp4");
    const nlohmann::json* stream = testing::stream_of_type(probe, "video");
    ASSERT_NE(stream, nullptr);
    // Both pictures were given time 0, yet the file holds two frames.
    EXPECT_EQ((*stream)["nb_read_frames"], "2");
}

// The encoders are fed on a thread of the writer's own; when the system
// gives none, the caller's thread feeds them. Either way every picture
// handed over is in the file.
TEST_F(WriterFile, EveryPictureIsWrittenWithOrWithoutTheWritersThread) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "no thread of its own" : "a thread of its own");
        // The refusal is only in place in the second pass, and it lives to the end of the loop
        // body, so it covers the whole write.
        std::optional<RefuseThreadStarts> refuse;
        if (refused) refuse.emplace("media-writer");
        const fs::path path = dir_ / (refused ? "caller.mp4" : "thread.mp4");
        const Result<WrittenClip> written = write_noise(path, false, false, 160, 120, 30, 45, 300'000);
        ASSERT_TRUE(written) << written.error();
        const nlohmann::json probe = testing::ffprobe(path);
        const nlohmann::json* stream = testing::stream_of_type(probe, "video");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ((*stream)["nb_read_frames"], "45");
    }
}

// While one lives, no file of the process grows past `bytes`: a write
// beyond fails with "File too large" instead of ending the process.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first, so that a write past the limit returns an error rather than ending
    // the process. The current limits are saved and only the soft limit is lowered; the hard limit
    // stays as it was.
    explicit FileSizeLimit(rlim_t bytes) {
        previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The size limit is restored before the signal handler, so no write can meet the lower limit
    // while SIGXFSZ has its earlier handling again.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_signal_);
    }
    // Copying is deleted, because two copies would each restore the saved limit and handler.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_signal_)(int) = SIG_DFL;
};

// A file that takes no more bytes fails the copy, though the pictures reach
// the encoder and the file on another thread: the failure comes back at a
// later picture or at the end, never as a finished copy.
TEST_F(WriterFile, AFileThatTakesNoMoreIsAFailureNotACopy) {
    // At 4 Mbit/s, noise at 320 × 240 produces far more than 200'000 bytes over 90 pictures of
    // 333'333 ticks each.
    Result<av::Writer, MediaError> writer = create_copy_writer(dir_ / "full.mp4", nullptr);
    ASSERT_TRUE(writer) << writer.failure().text;
    const Result<std::uint32_t, MediaError> video = writer->add_video_stream(nv12_at_30_fps(320, 240, 4'000'000));
    ASSERT_TRUE(video);
    ASSERT_TRUE(writer->begin_writing());
    std::optional<std::string> failure;
    {
        // The limit covers only this block, so it is lifted before the expectation below and
        // before the temporary folder is removed.
        const FileSizeLimit limit(200'000);
        std::mt19937 random(7);
        // The loop stops at the first picture the writer refuses.
        for (int i = 0; i < 90 && !failure; ++i) {
            const std::vector<std::uint8_t> picture = noise_picture(320, 240, random);
            const av::Sample sample = sample_from_bytes(picture, av::Ticks{i * 333'333}, av::Ticks{333'333});
            if (auto put = writer->write_sample(*video, sample); !put) {
                failure = put.failure().text;
            }
        }
        // If every picture was taken, the failure has to come back from finalize instead.
        if (!failure) {
            const auto finished = writer->finalize();
            ASSERT_FALSE(finished);
            failure = finished.failure().text;
        }
    }
    EXPECT_EQ(*failure, "File too large");
}

}  // namespace
}  // namespace tamsel
