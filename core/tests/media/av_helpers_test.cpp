/*
 * Tests the media helpers that sit between the program and FFmpeg. They cover turning frames per
 * second into a numerator and denominator, building audio and video media types, wording failure
 * messages, setting FFmpeg's log level, wrapping bytes as samples, packing a decoded picture as
 * NV12, and choosing the video and sound streams from a file's stream list. Most tests are tables
 * of cases checked in a loop. The NV12 test writes a small file with the ffmpeg command-line tool
 * into the shared fixture folder, then compares the reader's decoded picture with the raw NV12
 * that the tool writes for the same file.
 */
#include "media/av_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "media/av/av.h"
#include "media_fixtures.h"

namespace tamsel {
namespace {

// Rates within a hair of a whole number collapse to n/1, the 29.97-style rates land on the /1001
// ratios, and other rates keep three decimals over 1000 (12.5 gives 12500/1000). A rate of zero or
// below becomes 1/1, and a rate too large for the numerator saturates it at the uint32 maximum.
TEST(AvHelpers, FrameRateRatios) {
    const struct {
        double fps;
        std::uint32_t numerator, denominator;
    } cases[] = {
        {30, 30, 1},          {25.0004, 25, 1},     {29.97, 30000, 1001}, {23.976, 24000, 1001},
        {59.94, 60000, 1001}, {29.9, 29900, 1000},  {12.5, 12500, 1000},  {0, 1, 1},
        {-5, 1, 1},           {-2.3, 0, 1000},      {0.3, 300, 1000},     {30000.0 / 1001, 30000, 1001},
        {1e12, std::numeric_limits<std::uint32_t>::max(), 1},
    };
    for (const auto& c : cases) {
        // Streaming the rate after the check names the failing row, since the pair alone doesn't
        // show which case it came from.
        EXPECT_EQ(frame_rate_ratio(c.fps), std::make_pair(c.numerator, c.denominator)) << c.fps;
    }
}

// A zero rate and a zero channel count leave the optional fields empty, so the decoder's own
// values stand.
TEST(AvHelpers, PcmTypeLeavesRateAndLayoutToTheDecoderWhenZero) {
    const av::MediaType open = pcm_audio_type(0, 0);
    EXPECT_EQ(open.kind, av::StreamKind::Audio);
    EXPECT_EQ(open.raw, av::RawFormat::PCM16);
    EXPECT_FALSE(open.sample_rate);
    EXPECT_FALSE(open.channels);
    EXPECT_FALSE(open.avg_bytes_per_second);

    const av::MediaType stereo = pcm_audio_type(48'000, 2);
    EXPECT_EQ(stereo.sample_rate, 48'000u);
    EXPECT_EQ(stereo.channels, 2u);
    // 48 000 samples × 2 channels × 2 bytes per PCM16 sample gives 192 000.
    EXPECT_EQ(stereo.avg_bytes_per_second, 192'000u);
    // A rate with zero channels still gets a byte rate: 44 100 × 1 × 2 = 88 200.
    EXPECT_EQ(pcm_audio_type(44'100, 0).avg_bytes_per_second, 88'200u);  // channels count as at least 1
}

// A size is all or nothing: either dimension at zero leaves both the frame size and the pixel
// aspect unset. A full size also sets square 1:1 pixels.
TEST(AvHelpers, VideoTypeWithoutASizeKeepsTheDecodersSize) {
    const av::MediaType sized = video_media_type(av::RawFormat::NV12, 1280, 720);
    EXPECT_EQ(sized.frame_size, std::make_pair(1280u, 720u));
    EXPECT_EQ(sized.pixel_aspect, std::make_pair(1u, 1u));
    for (auto [width, height] : {std::pair{0u, 720u}, std::pair{1280u, 0u}}) {
        const av::MediaType open = video_media_type(av::RawFormat::RGB32, width, height);
        EXPECT_FALSE(open.frame_size);
        EXPECT_FALSE(open.pixel_aspect);
        EXPECT_EQ(open.raw, av::RawFormat::RGB32);
    }
}

// The error's own text goes in parentheses before the full stop.
TEST(AvHelpers, FailureTexts) {
    EXPECT_EQ(media_failure_text("The copy couldn’t be written", av::Error{-20, "Not a directory"}),
              "The copy couldn’t be written (Not a directory).");
    // With no text, the code is printed as eight hex digits of its 32-bit two's complement form,
    // so 0 gives 0x00000000 and -2 gives 0xfffffffe.
    EXPECT_EQ(media_failure_text("Reading stopped", av::Error{0, ""}), "Reading stopped (0x00000000).");
    EXPECT_EQ(media_failure_text("Reading stopped", av::Error{-2, ""}), "Reading stopped (0xfffffffe).");
}

// The library's words that tell the user nothing, or speak of the library
// and its patches, never reach a sentence: the program's own stand there.
TEST(AvHelpers, FailureTextsNeverCarryTheLibrarysOwnJargon) {
    // Each FFmpeg code here is paired with the plain wording that must replace FFmpeg's own
    // message for it; both bug codes share one wording.
    const struct {
        int code;
        const char* words;
    } cases[] = {
        {AVERROR_PATCHWELCOME, "this file uses something Tamsel can’t handle yet"},
        {AVERROR_EXTERNAL, "an encoder or decoder failed"},
        {AVERROR_BUG, "an internal fault"},
        {AVERROR_BUG2, "an internal fault"},
        {AVERROR_EXPERIMENTAL, "this file needs a feature still on trial"},
    };
    for (const auto& c : cases) {
        // ffmpeg_error builds the Error from the raw FFmpeg code, so its text is whatever the
        // library gives before media_failure_text replaces it.
        const std::string said = media_failure_text("Reading the video stopped", av::ffmpeg_error(c.code));
        EXPECT_EQ(said, fmt::format("Reading the video stopped ({}).", c.words)) << c.code;
    }
}

// FFmpeg's own lines reach standard error only while debugging, and then
// only its errors.
TEST(AvHelpers, FfmpegLogIsQuietUnlessDebugging) {
    // The second call shows the setup can run more than once with the same result.
    set_up_ffmpeg_log();
    set_up_ffmpeg_log();  // a second call changes nothing
    // Only the presence of TAMSEL_DEBUG matters: any value, even an empty one, makes getenv
    // non-null and selects the error level.
    EXPECT_EQ(av_log_get_level(), std::getenv("TAMSEL_DEBUG") != nullptr ? AV_LOG_ERROR : AV_LOG_QUIET);
}

// Changing the source vector after the call shows the sample holds its own copy of the bytes.
TEST(AvHelpers, SampleFromBytesCopiesThem) {
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    const av::Sample sample = sample_from_bytes(bytes, av::Ticks{400}, av::Ticks{333'333});
    bytes[0] = 9;
    ASSERT_EQ(sample.bytes().size(), 3u);
    EXPECT_EQ(sample.bytes()[0], 1);
    EXPECT_EQ(sample.time(), av::Ticks{400});
    EXPECT_EQ(sample.duration(), av::Ticks{333'333});
    // A sample built from bytes carries no decoded picture, which packed_nv12 relies on further
    // down.
    EXPECT_EQ(sample.picture(), nullptr);
}

// A decoded picture packed as NV12 holds the same bytes as ffmpeg's own
// NV12 of the file, with none of the padding the decoder's rows carry (a
// width of 70 is no multiple of any row alignment); a byte sample holds no
// picture.
TEST(AvHelpers, PackedNv12IsFfmpegsOwn) {
    struct Size {
        int width;
        int height;
    };
    // 64 × 36 fits ordinary row alignments, while 70 × 38 forces the decoder's rows to carry
    // padding that packing has to drop.
    for (const Size& size : {Size{64, 36}, Size{70, 38}}) {
        const std::string name = fmt::format("nv12-{}x{}.mkv", size.width, size.height);
        // One frame of a synthetic test pattern is stored losslessly (ffv1, yuv420p), so both
        // decoders see identical source pixels.
        const std::filesystem::path path = testing::ffmpeg_file(
            testing::shared_folder().path(), name,
            {"-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate=10", size.width, size.height), "-frames:v",
             "1", "-pix_fmt", "yuv420p", "-c:v", "ffv1"});
        // The expected bytes are ffmpeg's own NV12 conversion of that frame, written to standard
        // output.
        const testing::CommandResult expected = testing::run_command(
            {"ffmpeg", "-v", "error", "-i", path.native(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "nv12", "-"});
        ASSERT_EQ(expected.exit_code, 0) << name;

        Result<av::Reader, MediaError> reader = av::Reader::open(path);
        ASSERT_TRUE(reader) << name;
        // Stream 0 is the only stream in the generated file; it must be selected before a type can
        // be set on it.
        reader->set_stream_selection(0, true);
        // A zero width and height leave the frame size unset, so the reader keeps the decoder's
        // size and only the pixel format is asked for.
        ASSERT_TRUE(reader->set_current_type(0, video_media_type(av::RawFormat::NV12, 0, 0))) << name;
        Result<av::ReadResult, MediaError> read = reader->read_sample(0);
        ASSERT_TRUE(read && read->sample) << name;
        const std::optional<PackedPicture> packed = packed_nv12(*read->sample);
        ASSERT_TRUE(packed) << name;
        EXPECT_EQ(packed->width, static_cast<std::uint32_t>(size.width)) << name;
        EXPECT_EQ(packed->height, static_cast<std::uint32_t>(size.height)) << name;
        // Compared whole, without printing some thousand bytes on a failure.
        ASSERT_EQ(packed->bytes.size(), expected.output.size()) << name;
        // Comparing as strings makes a failure print a boolean rather than two long byte dumps.
        EXPECT_TRUE(std::string(packed->bytes.begin(), packed->bytes.end()) == expected.output) << name;
    }
    // Bytes of exactly the NV12 size of a 64 × 36 picture still give nothing, because a byte
    // sample carries no picture.
    EXPECT_FALSE(packed_nv12(sample_from_bytes(std::vector<std::uint8_t>(64 * 36 * 3 / 2), av::Ticks{0}, av::Ticks{1})));
}

// The choices that files made for the conversion tests don't reach: the
// stream lists are written out, each stream by its kind and marks.
TEST(AvHelpers, ChosenStreamsWhereEveryOneIsMarkedOrNone) {
    const av::StreamMarks plain{};
    const av::StreamMarks marked_default{true, false, false, false};
    const av::StreamMarks commentary{false, true, false, false};
    const av::StreamMarks default_commentary{true, true, false, false};
    const av::StreamMarks described{false, false, true, false};
    const av::StreamMarks default_hearing_impaired{true, false, false, true};
    // Every entry starts at index 0; the loop below numbers them by position, so an expected index
    // is the stream's place in the list.
    const auto video = [](av::StreamMarks marks) { return StreamEntry{av::StreamKind::Video, 0, {}, marks}; };
    const auto sound = [](av::StreamMarks marks) { return StreamEntry{av::StreamKind::Audio, 0, {}, marks}; };
    const auto cover = [](av::StreamMarks marks) { return StreamEntry{av::StreamKind::Other, 0, {}, marks}; };
    // The cases set out the rule. Among streams of one kind, the first marked default wins, else
    // the first. A plain track is preferred to one flagged for commentary, description or hearing,
    // even when that one is the default. Streams of kind Other are never taken as video.
    const struct {
        const char* name;
        std::vector<StreamEntry> streams;
        std::optional<std::uint32_t> video;  // the index chosen
        std::optional<std::uint32_t> sound;
    } cases[] = {
        {"nothing marked: the first of each", {sound(plain), video(plain), sound(plain), video(plain)}, 1, 0},
        {"two marked default: the first of them",
         {video(plain), video(marked_default), video(marked_default), sound(plain), sound(marked_default),
          sound(marked_default)},
         1, 4},
        {"only tracks for some: the one marked default",
         {video(plain), sound(commentary), sound(described), sound(default_hearing_impaired)}, 0, 3},
        {"only tracks for some, none marked: the first", {video(plain), sound(described), sound(commentary)}, 0, 1},
        {"a default commentary after a track for everybody",
         {video(plain), sound(plain), sound(default_commentary)}, 0, 1},
        {"cover art marked default is no video", {cover(marked_default), sound(plain)}, std::nullopt, 1},
        {"no streams", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<StreamEntry> streams = c.streams;
        for (std::uint32_t i = 0; i < streams.size(); ++i) streams[i].stream_index = i;
        const ChosenStreams chosen = choose_streams(streams);
        // Both sides are reduced to an optional index, so "nothing chosen" compares as nullopt.
        EXPECT_EQ(chosen.video ? std::optional(chosen.video->stream_index) : std::nullopt, c.video) << c.name;
        EXPECT_EQ(chosen.sound ? std::optional(chosen.sound->stream_index) : std::nullopt, c.sound) << c.name;
    }
}

}  // namespace
}  // namespace tamsel
