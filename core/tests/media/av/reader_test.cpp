/*
 * Exercises av::Reader against real media: a five-second 640×360 30 fps clip written once per
 * process, and small files that ffmpeg makes on demand in the shared folder. A typical test opens
 * a reader, selects streams, sets an output type with set_current_type and then calls read_sample.
 * A stream must be selected before it can be read, and current_type answers only after a type was
 * set. The tests cover decoded formats and sizes, end-of-stream rules, seeks and index lookups of
 * key frames, timestamps rebased to zero, stream kinds, rotation, failures and each stream's own
 * end. The last test checks the filter strings that video_filter_chain builds from a request, with
 * no file involved.
 */
#include <gtest/gtest.h>

#include <map>

#include "ffprobe.h"
#include "media/av/av.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "media_fixtures.h"
#include "test_support.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tamsel {
namespace {

namespace fs = std::filesystem;


class ReaderTest : public testing::MediaTest {
protected:
    // Made the first time a test of this process asks for it.
    static fs::path clip() {
        // The clip lives in the shared folder, so after one test writes it every later test in the
        // process reuses it instead of encoding again. A failed write is recorded as a test
        // failure, but the path is still returned.
        const fs::path path = testing::shared_folder() / "clip.mp4";
        if (fs::exists(path)) return path;
        TestClipSpec spec;
        spec.seconds = 5.0;
        spec.width = 640;
        spec.height = 360;
        // Five seconds at 30 fps gives the 150 pictures that the end-of-stream test counts.
        spec.fps = 30;
        spec.bit_rate = 2'000'000;
        EXPECT_TRUE(write_test_clip(path, spec));
        return path;
    }
    static fs::path made_with_ffmpeg(const std::string& name, const std::vector<std::string>& arguments) {
        return testing::ffmpeg_file(testing::shared_folder().path(), name, arguments);
    }
    static av::Reader open(const fs::path& path) {
        Result<av::Reader, MediaError> reader = av::Reader::open(path);
        // The failure text is read only when opening failed, so a working reader streams an empty
        // string after the path.
        EXPECT_TRUE(reader) << path << ": " << (reader ? "" : reader.failure().text);
        return std::move(reader).value();
    }
};

// When reads go to any stream, each stream reports its own end exactly once. After every stream
// has ended, a kAnyStream end comes back on every later read.
TEST_F(ReaderTest, EveryStreamEndsExactlyOnceThenAnyStreamForever) {
    av::Reader reader = open(clip());
    // kAnyStream selects every stream at once.
    reader.set_stream_selection(av::kAnyStream, true);
    ASSERT_TRUE(reader.set_current_type(0, video_media_type(av::RawFormat::NV12, 320, 180)));
    ASSERT_TRUE(reader.set_current_type(1, pcm_audio_type(0, 0)));
    std::map<std::uint32_t, int> ends;
    std::map<std::uint32_t, int> samples;
    std::int64_t sound_bytes = 0;
    // The cap of 10,000 reads stops a reader that never ends from hanging the test. 150 pictures
    // plus the sound's samples stay far below it.
    for (int reads = 0; reads < 10'000; ++reads) {
        Result<av::ReadResult, MediaError> read = reader.read_sample(av::kAnyStream);
        ASSERT_TRUE(read);
        ASSERT_FALSE(read->error);
        // An end whose stream_index is kAnyStream means all selected streams have ended. An end
        // with a real index belongs to that one stream only.
        if (read->end_of_stream && read->stream_index == av::kAnyStream) break;
        if (read->end_of_stream) {
            ++ends[read->stream_index];
            EXPECT_FALSE(read->sample);
            continue;
        }
        ASSERT_TRUE(read->sample);
        // operator[] inserts a zero count for each stream it sees. This check passes until that
        // stream's end is counted, and the map comparison after the loop then also fails for a
        // stream that never ended.
        ASSERT_EQ(ends[read->stream_index], 0) << "a sample after its stream's end";
        ++samples[read->stream_index];
        if (read->stream_index == 0) {
            const AVFrame* frame = av::frame_of(*read->sample);
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(frame->width, 320);
            EXPECT_EQ(frame->height, 180);
            EXPECT_EQ(frame->format, AV_PIX_FMT_NV12);
        } else {
            sound_bytes += static_cast<std::int64_t>(read->sample->bytes().size());
        }
    }
    // Exactly one end each for streams 0 and 1, and no entry for any other index.
    EXPECT_EQ(ends, (std::map<std::uint32_t, int>{{0, 1}, {1, 1}}));
    // 5 s × 30 fps = 150 pictures.
    EXPECT_EQ(samples[0], 150);
    // Bytes divided by 4 count sample frames of two 16-bit channels, matching the mono test's 2
    // bytes per sample. Five seconds at 48 kHz is 240,000 frames, checked within 1024.
    EXPECT_NEAR(static_cast<double>(sound_bytes) / 4, 5.0 * 48'000, 1024);
    // Once everything has ended, further any-stream reads keep succeeding with that same end
    // rather than failing.
    for (int again = 0; again < 3; ++again) {
        Result<av::ReadResult, MediaError> read = reader.read_sample(av::kAnyStream);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->end_of_stream);
        EXPECT_EQ(read->stream_index, av::kAnyStream);
    }
    // A read on one stream tells its end every time.
    for (int again = 0; again < 2; ++again) {
        Result<av::ReadResult, MediaError> read = reader.read_sample(0);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->end_of_stream);
        EXPECT_EQ(read->stream_index, 0u);
    }
}

// Each case asks for a raw format and size. A size of 0×0 keeps the source's 640×360, and RGB32
// arrives as libav's BGRA.
TEST_F(ReaderTest, DeliversTheFormatsAskedFor) {
    const struct {
        av::RawFormat raw;
        std::uint32_t width, height;
        int format;
        std::uint32_t out_width, out_height;
    } cases[] = {
        {av::RawFormat::NV12, 0, 0, AV_PIX_FMT_NV12, 640, 360},
        {av::RawFormat::RGB32, 160, 90, AV_PIX_FMT_BGRA, 160, 90},
        {av::RawFormat::P010, 320, 180, AV_PIX_FMT_P010LE, 320, 180},
    };
    for (const auto& c : cases) {
        // A fresh reader for each case, so every first read is the first picture, stamped zero.
        av::Reader reader = open(clip());
        reader.set_stream_selection(0, true);
        ASSERT_TRUE(reader.set_current_type(0, video_media_type(c.raw, c.width, c.height)));
        // current_type reports the size actually delivered, so it is compared with the output
        // size, not the request.
        const Result<av::MediaType, MediaError> current = reader.current_type(0);
        ASSERT_TRUE(current);
        EXPECT_EQ(current->frame_size, std::make_pair(c.out_width, c.out_height));
        Result<av::ReadResult, MediaError> read = reader.read_sample(0);
        ASSERT_TRUE(read && read->sample);
        const AVFrame* frame = av::frame_of(*read->sample);
        EXPECT_EQ(frame->format, c.format);
        EXPECT_EQ(frame->width, static_cast<int>(c.out_width));
        EXPECT_EQ(frame->height, static_cast<int>(c.out_height));
        EXPECT_EQ(read->timestamp, av::Ticks{0});
    }
}

// The sound is resampled to 44.1 kHz mono. 5 s × 44,100 = 220,500 samples, counted at 2 bytes each
// and checked within 1024.
TEST_F(ReaderTest, SoundComesAtTheRateAndChannelsAskedFor) {
    av::Reader reader = open(clip());
    reader.set_stream_selection(1, true);
    ASSERT_TRUE(reader.set_current_type(1, pcm_audio_type(44'100, 1)));
    const Result<av::MediaType, MediaError> current = reader.current_type(1);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->sample_rate, 44'100u);
    EXPECT_EQ(current->channels, 1u);
    std::int64_t samples = 0;
    while (true) {
        Result<av::ReadResult, MediaError> read = reader.read_sample(1);
        ASSERT_TRUE(read);
        // The stream's end is a successful read with end_of_stream set and no sample, so the
        // sample is only touched before it.
        if (read->end_of_stream) break;
        samples += static_cast<std::int64_t>(read->sample->bytes().size()) / 2;
    }
    EXPECT_NEAR(static_cast<double>(samples), 5.0 * 44'100, 1024);
}

// For every file, a seek followed by one read returns the key frame at or before the target. For
// example, 1.9 s gives 0, 3.5 s gives 2, and −5 s clamps to 0.
TEST_F(ReaderTest, SeekLandsOnTheKeyFrameBefore) {
    // Key frames every two seconds: at 0, 2 and 4 s. A transport stream has
    // no index: its own search by time stops at any picture.
    const auto transport_stream = [](const char* name, const char* keys) {
        // At 25 fps, keyint=50 with scene cuts off puts a key frame every 50 pictures, at 0, 2 and
        // 4 s. With 5 s of input, 4.2 s lands on the last one.
        return made_with_ffmpeg(name, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "5", "-c:v",
                                       "libx264", "-x264-params", keys, "-f", "mpegts"});
    };
    const fs::path files[] = {
        clip(),
        transport_stream("keys.ts", "keyint=50:min-keyint=50:scenecut=0"),
        // Open groups: the B pictures decoded after an I picture are shown
        // before it and reach back past it; the I picture marks a recovery point.
        transport_stream("open keys.ts", "keyint=50:min-keyint=50:scenecut=0:open-gop=1"),
    };
    const struct {
        double to;
        double key_frame;
    } cases[] = {{1.9, 0.0}, {2.0, 2.0}, {3.5, 2.0}, {4.2, 4.0}, {-5, 0.0}, {0.5, 0.0}};
    for (const fs::path& file : files) {
        av::Reader reader = open(file);
        reader.set_stream_selection(0, true);
        ASSERT_TRUE(reader.set_current_type(0, video_media_type(av::RawFormat::NV12, 0, 0)));
        // The cases run in order on one reader, so seeks go backwards as well: from 4.2 s to −5 s,
        // then to 0.5 s.
        for (const auto& c : cases) {
            ASSERT_TRUE(seek_reader(reader, c.to));
            Result<av::ReadResult, MediaError> read = reader.read_sample(0);
            ASSERT_TRUE(read && read->sample);
            EXPECT_NEAR(av::to_seconds(read->timestamp), c.key_frame, 0.001)
                << file.filename() << ", seek to " << c.to;
        }
    }
}

// What the file's index tells of the key frame before a time, without
// reading: MP4 and Matroska list their key frames; a transport stream lists
// none it has not read, so it tells nothing there.
TEST_F(ReaderTest, TheIndexTellsTheKeyFrameBeforeATime) {
    // keyint=infinite with scenecut=0 leaves a single key frame at the start. Any time then maps
    // back to 0 wherever the index lists it.
    const auto one_key_frame = [](const char* name, const char* format) {
        return made_with_ffmpeg(name, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "5", "-c:v",
                                       "libx264", "-x264-params", "keyint=infinite:scenecut=0", "-f", format});
    };
    const struct {
        const char* name;
        fs::path file;
        double at;
        std::optional<double> key_frame;
    } cases[] = {
        {"every 2 s in MP4", clip(), 1.9, 0.0},
        {"every 2 s in MP4", clip(), 3.5, 2.0},
        {"every 2 s in MP4", clip(), 4.2, 4.0},
        {"one in MP4", one_key_frame("one key.mp4", "mp4"), 4.5, 0.0},
        {"one in Matroska", one_key_frame("one key.mkv", "matroska"), 4.5, 0.0},
        {"one in a transport stream", one_key_frame("one key.ts", "mpegts"), 4.5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " at " << c.at << " s");
        av::Reader reader = open(c.file);
        reader.set_stream_selection(0, true);
        // key_frame_before uses only the index: no type is set and nothing is read first. nullopt
        // means the index could not tell.
        const std::optional<av::Ticks> key = reader.key_frame_before(av::to_ticks(c.at));
        // The presence of a key frame is checked first, so *c.key_frame is read only when a value
        // is expected and was given.
        ASSERT_EQ(key.has_value(), c.key_frame.has_value());
        // The index lists when a picture is decoded, up to a few pictures before it is shown.
        if (key) {
            EXPECT_NEAR(av::to_seconds(*key), *c.key_frame, 0.1);
        }
    }
}

// The transport stream's first timestamp is past 0.5 s. The reader still stamps its first picture
// 0 and measures the duration from there.
TEST_F(ReaderTest, TimesStartAtZeroWhenTheContainerDoesNot) {
    const fs::path ts = made_with_ffmpeg(
        "clip.ts", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264", "-f", "mpegts"});
    const nlohmann::json probe = testing::ffprobe(ts, false);
    // ffprobe gives start_time as a string. This guards the premise: if the file started at zero,
    // the test would prove nothing.
    ASSERT_GT(std::stod(probe["format"]["start_time"].get<std::string>()), 0.5);  // the container starts late
    av::Reader reader = open(ts);
    reader.set_stream_selection(0, true);
    ASSERT_TRUE(reader.set_current_type(0, video_media_type(av::RawFormat::NV12, 0, 0)));
    Result<av::ReadResult, MediaError> read = reader.read_sample(0);
    ASSERT_TRUE(read && read->sample);
    EXPECT_EQ(read->timestamp, av::Ticks{0});
    // Two seconds of content, not the late start plus two, within 0.1 s.
    EXPECT_NEAR(media_duration(reader), 2.0, 0.1);
}

// A picture attached as cover art is reported as a stream of kind Other, not Video, and refuses a
// video output type.
TEST_F(ReaderTest, CoverArtIsNoVideo) {
    const fs::path cover = made_with_ffmpeg("cover.png", {"-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1"});
    const fs::path with_cover = made_with_ffmpeg(
        "with-cover.mp4", {"-i", clip().native(), "-i", cover.native(), "-map", "1", "-map", "0", "-c", "copy",
                           "-disposition:v:0", "attached_pic"});
    av::Reader reader = open(with_cover);
    const std::vector<StreamEntry> streams = reader_streams(reader);
    // Three streams: the cover, the clip's video and its sound.
    ASSERT_EQ(streams.size(), 3u);
    std::map<av::StreamKind, int> majors;
    for (const StreamEntry& stream : streams) {
        ++majors[stream.kind];
        if (stream.kind == av::StreamKind::Video) {
            // The stream counted as Video is the clip's, so its codec is H.264, not the PNG of the
            // cover.
            EXPECT_EQ(stream.native_type.codec, av::CodecId::H264);
        }
    }
    EXPECT_EQ(majors, (std::map<av::StreamKind, int>{{av::StreamKind::Video, 1}, {av::StreamKind::Audio, 1},
                                                    {av::StreamKind::Other, 1}}));
    // The picture can't be selected as a video to read.
    for (const StreamEntry& stream : streams) {
        if (stream.kind != av::StreamKind::Other) continue;
        EXPECT_FALSE(reader.set_current_type(stream.stream_index, video_media_type(av::RawFormat::RGB32, 0, 0)));
    }
}

TEST_F(ReaderTest, NativeTypeOfANtscSource) {
    const fs::path ntsc = made_with_ffmpeg(
        "ntsc.mkv", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001", "-t", "1", "-c:v", "libx264"});
    av::Reader reader = open(ntsc);
    const std::vector<StreamEntry> streams = reader_streams(reader);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].native_type.codec, av::CodecId::H264);
    // The NTSC rate keeps its exact fraction, 30000/1001, rather than a rounded 29.97 or 30.
    EXPECT_EQ(streams[0].native_type.frame_rate, std::make_pair(30000u, 1001u));
    EXPECT_EQ(streams[0].native_type.frame_size, std::make_pair(320u, 240u));
    EXPECT_EQ(streams[0].native_type.bit_depth, 8);
    // container_name returns libav's demuxer name, which for Matroska lists webm too.
    EXPECT_EQ(reader.container_name(), "matroska,webm");
    EXPECT_FALSE(can_decode_video(reader, 0));  // a stream that is not selected can't be read
    reader.set_stream_selection(0, true);
    EXPECT_TRUE(can_decode_video(reader, 0));
}

TEST_F(ReaderTest, RotationComesFromTheDisplayMatrix) {
    // With "-c copy" the muxer stores rotate=90 as a display matrix, and ffprobe reports its angle
    // in the stream's side data.
    const fs::path turned =
        made_with_ffmpeg("turned.mov", {"-i", clip().native(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    // ffprobe gives the matrix's angle counter-clockwise; the reader gives
    // the turn a player makes, clockwise.
    int counter_clockwise = 0;
    const nlohmann::json probe = testing::ffprobe(turned, false);
    // An absent side_data_list yields an empty array here, leaving the angle 0, so the assertion
    // below fails rather than the test passing on nothing.
    for (const nlohmann::json& side : testing::stream_of_type(probe, "video")->value("side_data_list", nlohmann::json::array())) {
        if (side.contains("rotation")) counter_clockwise = side["rotation"].get<int>();
    }
    ASSERT_NE(counter_clockwise, 0);
    av::Reader reader = open(turned);
    // (360 − angle) % 360 turns a counter-clockwise angle clockwise, keeping 0 at 0. For example,
    // −90 gives 450 % 360 = 90, and 90 gives 270.
    EXPECT_EQ(reader_streams(reader)[0].native_type.display_rotation, (360 - counter_clockwise) % 360);
    EXPECT_EQ(reader_streams(open(clip()))[0].native_type.display_rotation, 0);
}

TEST_F(ReaderTest, RefusesWhatItCannotDo) {
    // A missing file fails with the operating system's own message.
    EXPECT_EQ(av::Reader::open(testing::shared_folder() / "missing.mp4").failure().text, "No such file or directory");
    // 4096 bytes of 'x' match no container, so opening fails.
    testing::write_file(testing::shared_folder() / "noise.mp4", std::string(4096, 'x'));
    EXPECT_FALSE(av::Reader::open(testing::shared_folder() / "noise.mp4"));

    av::Reader reader = open(clip());
    // Reading a stream that is not selected fails the Result itself, unlike an end, which is a
    // successful read.
    EXPECT_FALSE(reader.read_sample(0));  // not selected
    EXPECT_FALSE(reader.set_current_type(0, pcm_audio_type(0, 0)));  // video can't become sound
    // The clip has no stream 7.
    EXPECT_FALSE(reader.set_current_type(7, video_media_type(av::RawFormat::NV12, 0, 0)));
    EXPECT_FALSE(reader.current_type(0));  // nothing asked for yet
    // Stream 2 does not exist in the clip, which has only video and sound.
    EXPECT_FALSE(reader.native_type(2));
    // Nothing selected: every stream (none) has ended.
    Result<av::ReadResult, MediaError> read = reader.read_sample(av::kAnyStream);
    // With nothing selected, an any-stream read succeeds and reports the end straight away.
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->end_of_stream);
}

// Puts a chain that fails after ten pictures (zscale refuses a 4:2:0 picture
// of odd width) in front of every picture graph, while it lives.
struct FailingPictureGraph {
    // set_video_chain_edit installs a process-wide rewrite of each picture chain. The destructor
    // clears it with nullptr, so the hook lasts only as long as this object.
    FailingPictureGraph() {
        av::set_video_chain_edit([](const std::string& chain) {
            // eval=frame re-evaluates the width for each picture, and the backslashes keep the
            // commas inside if() from splitting the filter.
            return R"(format=yuv420p,scale=w='if(gt(n\,10)\,iw+1\,iw)':h=ih:eval=frame,zscale,)" + chain;
        });
    }
    ~FailingPictureGraph() { av::set_video_chain_edit(nullptr); }
};

// The graph's failure arrives as an error flag on a successful read. It comes after some pictures
// but before all 150.
TEST_F(ReaderTest, APictureGraphThatFailsIsReported) {
    const FailingPictureGraph failing;
    av::Reader reader = open(clip());
    reader.set_stream_selection(0, true);
    ASSERT_TRUE(reader.set_current_type(0, video_media_type(av::RawFormat::NV12, 320, 180)));
    int pictures = 0;
    bool failed = false;
    // The loop stops at the first error, at the end, or after 1,000 reads.
    for (int reads = 0; reads < 1'000 && !failed; ++reads) {
        Result<av::ReadResult, MediaError> read = reader.read_sample(0);
        ASSERT_TRUE(read);
        // The flag is taken before the end check, so an error that comes with an end is still
        // counted.
        if (read->error) failed = true;
        if (read->end_of_stream) break;
        if (read->sample) ++pictures;
    }
    EXPECT_TRUE(failed);
    EXPECT_GT(pictures, 0);
    EXPECT_LT(pictures, 150);
}

TEST_F(ReaderTest, AStreamEndsWhereItsOwnLengthDoes) {
    // Three seconds of picture (or a single picture), six of sound: the
    // container's length is the sound's, the video's own end is the
    // picture's, and only what the file states for the video stream counts.
    const std::string three_seconds = "testsrc2=size=160x96:rate=30:duration=3";
    const std::string one_picture = "testsrc2=size=160x96:rate=30,trim=end_frame=1";
    const struct {
        const char* name;
        std::string picture;
        std::vector<std::string> codecs;
        std::optional<double> video_end;
    } cases[] = {
        {"ends.mp4", three_seconds, {"-c:v", "libx264", "-c:a", "aac"}, 3.0},
        {"ends.mkv", three_seconds, {"-c:v", "libx264", "-c:a", "aac"}, 3.0},
        {"ends.avi", three_seconds, {"-c:v", "mpeg4", "-c:a", "mp3"}, 3.0},
        {"ends one picture.mp4", one_picture, {"-c:v", "libx264", "-c:a", "aac"}, 0.033},
        {"ends one picture.mkv", one_picture, {"-c:v", "libx264", "-c:a", "aac"}, 0.033},  // not the container's 6 s
        // Read off the time stamps at the file's end, guessed from the bit
        // rate, or the whole file's: none is the video stream's own.
        {"ends.ts", three_seconds, {"-c:v", "libx264", "-c:a", "aac"}, std::nullopt},
        {"ends.flv", three_seconds, {"-c:v", "libx264", "-c:a", "aac"}, std::nullopt},
        {"ends.wmv", three_seconds, {"-c:v", "wmv2", "-c:a", "wmav2"}, std::nullopt},
        {"ends.h264", three_seconds, {"-c:v", "libx264", "-an"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second input is six seconds of sine, so the container lasts as long as the sound.
        // The case's codec arguments are appended, and "-an" drops the sound for raw H.264.
        std::vector<std::string> arguments = {"-f", "lavfi", "-i", c.picture, "-f", "lavfi", "-i", "sine=duration=6"};
        arguments.insert(arguments.end(), c.codecs.begin(), c.codecs.end());
        av::Reader reader = open(made_with_ffmpeg(c.name, arguments));
        // stream_end gives stream 0's own stated end, or nullopt where the file states none for
        // that stream.
        const std::optional<av::Ticks> end = reader.stream_end(0);
        ASSERT_EQ(end.has_value(), c.video_end.has_value());
        if (end) {
            // A single picture at 30 fps lasts 1/30 ≈ 0.033 s. The 0.05 s tolerance takes in that
            // much, or rounding of a three-second end.
            EXPECT_NEAR(av::to_seconds(*end), *c.video_end, 0.05);
        }
    }
}

// Each request below changes one or two fields from an earlier one and checks the whole filter
// string built for it.
TEST(VideoFilterChain, ChoosesScalingOrToneMapping) {
    av::VideoChainRequest sdr;
    sdr.format = av::RawFormat::NV12;
    sdr.width = 1280;
    sdr.height = 720;
    // SDR to NV12: a bicubic scale, a format conversion and setsar=1 for square pixels.
    EXPECT_EQ(av::video_filter_chain(sdr), "scale=w=1280:h=720:flags=bicubic,format=nv12,setsar=1");

    av::VideoChainRequest rgb = sdr;
    rgb.format = av::RawFormat::RGB32;
    rgb.width = 0;
    rgb.height = 0;
    // A width and height of 0 leave the size out of scale entirely.
    EXPECT_EQ(av::video_filter_chain(rgb), "scale=flags=bicubic,format=bgra,setsar=1");

    av::VideoChainRequest standard = sdr;
    // to_standard_range adds a BT.709 output matrix and TV range to the same scale.
    standard.to_standard_range = true;
    EXPECT_EQ(av::video_filter_chain(standard),
              "scale=w=1280:h=720:flags=bicubic:out_color_matrix=bt709:out_range=tv,format=nv12,setsar=1");

    av::VideoChainRequest pq = sdr;
    pq.source_transfer = AVCOL_TRC_SMPTE2084;
    pq.source_primaries = AVCOL_PRI_BT2020;
    pq.source_matrix = AVCOL_SPC_BT2020_NCL;
    pq.source_range = AVCOL_RANGE_MPEG;
    // PQ goes through zscale to linear light at a 100-nit peak. It converts to BT.709 primaries in
    // float RGB, tone-maps with hable, then returns to BT.709 limited YUV before NV12.
    EXPECT_EQ(av::video_filter_chain(pq),
              "zscale=w=1280:h=720:tin=smpte2084:pin=bt2020:min=2020_ncl:rin=limited:p=bt2020:t=linear:npl=100,"
              "format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=limited,"
              "format=yuv420p,format=nv12,setsar=1");
    av::VideoChainRequest pq_untagged = pq;  // no primaries stated: BT.2020 in and out of linear light
    pq_untagged.source_primaries = AVCOL_PRI_UNSPECIFIED;
    EXPECT_EQ(av::video_filter_chain(pq_untagged), av::video_filter_chain(pq));

    av::VideoChainRequest keep = pq;  // HDR kept in 10 bits
    keep.format = av::RawFormat::P010;
    // P010 output keeps the PQ source as it is, with no tone mapping.
    EXPECT_EQ(av::video_filter_chain(keep), "scale=w=1280:h=720:flags=bicubic,format=p010le,setsar=1");
    keep.to_standard_range = true;  // unless standard range is asked for
    EXPECT_NE(av::video_filter_chain(keep).find("tonemap"), std::string::npos);

    av::VideoChainRequest untagged_hd = sdr;  // no matrix stated: BT.709 from 720 rows on
    // With no matrix stated, a source 1080 rows tall adds in_color_matrix=bt709.
    untagged_hd.source_height = 1080;
    EXPECT_EQ(av::video_filter_chain(untagged_hd),
              "scale=w=1280:h=720:flags=bicubic:in_color_matrix=bt709,format=nv12,setsar=1");
    untagged_hd.to_standard_range = true;
    EXPECT_EQ(av::video_filter_chain(untagged_hd),
              "scale=w=1280:h=720:flags=bicubic:in_color_matrix=bt709:out_color_matrix=bt709:out_range=tv,"
              "format=nv12,setsar=1");
    untagged_hd.source_matrix = AVCOL_SPC_BT470BG;  // stated: used as stated
    EXPECT_EQ(av::video_filter_chain(untagged_hd),
              "scale=w=1280:h=720:flags=bicubic:out_color_matrix=bt709:out_range=tv,format=nv12,setsar=1");
    av::VideoChainRequest untagged_sd = sdr;
    untagged_sd.source_height = 576;
    // A 576-row source with no matrix gets no input matrix added.
    EXPECT_EQ(av::video_filter_chain(untagged_sd), "scale=w=1280:h=720:flags=bicubic,format=nv12,setsar=1");

    av::VideoChainRequest hlg = sdr;
    hlg.source_transfer = AVCOL_TRC_ARIB_STD_B67;
    // An HLG transfer is tone-mapped through zscale too, taking BT.2020 primaries even though none
    // are set.
    EXPECT_NE(av::video_filter_chain(hlg).find("tin=arib-std-b67:pin=bt2020"), std::string::npos);

    // Pictures with alpha are laid over their backdrop first, after the
    // deinterlacer, which needs them as they are.
    av::VideoChainRequest see_through = sdr;
    // flatten converts to gbrap and premultiplies alpha, which darkens transparent parts towards
    // black before the alpha is dropped.
    see_through.flatten = true;
    EXPECT_EQ(av::video_filter_chain(see_through),
              "format=gbrap,premultiply=inplace=1,scale=w=1280:h=720:flags=bicubic,format=nv12,setsar=1");
    see_through.white_backdrop = true;
    // A white backdrop wraps the premultiply in negate. Inverting, darkening towards black and
    // inverting back lands transparent parts on white.
    see_through.deinterlace = true;
    EXPECT_EQ(av::video_filter_chain(see_through),
              "bwdif=mode=send_frame:parity=auto:deint=interlaced,format=gbrap,negate,premultiply=inplace=1,negate,"
              "scale=w=1280:h=720:flags=bicubic,format=nv12,setsar=1");
}

}  // namespace
}  // namespace tamsel
