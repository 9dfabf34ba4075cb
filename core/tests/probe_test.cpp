/*
 * Each ProbeCase builds a file in the shared test folder, by writing a test clip, running ffmpeg
 * or writing raw bytes, and then probe_video is run on that path. A case with an empty failure
 * must succeed and pass its check lambda; any other case must fail with exactly its sentence.
 * Probing must not change a regular file's digest. Two plain tests pin the codec names and the
 * "can't decode" sentences built from a codec id and tag.
 */
#include "media/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "media/clip.h"
#include "media/foundation.h"
#include "media_fixtures.h"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::ffmpeg_file;

// ffmpeg input options for a one-second 320x240 test pattern at 30 fps; cases append their own
// inputs and encoders through with().
const std::vector<std::string> kPicture = {"-f", "lavfi", "-t", "1", "-i", "testsrc=size=320x240:rate=30"};

// a is taken by value, so the appended copy is returned and kPicture stays as it is.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ProbeCase {
    const char* name;
    // Receives the shared folder and returns the path to probe, which may not exist ("missing") or
    // may be a folder ("folder").
    std::function<fs::path(const fs::path&)> make;
    std::string failure;                          // the sentence, or empty when the probe succeeds
    std::function<void(const VideoInfo&)> check;  // for a success
};

// gtest prints parameters through PrintTo, so a failing case shows only its name and not its
// std::function members.
void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }


class Probe : public testing::MediaTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, GivesTheFactsOrTheReason) {
    const ProbeCase& c = GetParam();
    const fs::path path = c.make(testing::shared_folder().path());
    // A missing path or a folder gets 0 and no digest; the check at the end is skipped for them
    // too.
    const std::size_t before = fs::is_regular_file(path) ? testing::file_digest(path) : 0;
    const Result<VideoInfo> info = probe_video(path);
    if (!c.failure.empty()) {
        // FAIL() returns from the test, so error() below is read only when the probe really
        // failed.
        if (info) {
            FAIL() << "probed as " << info->width << "x" << info->height;
        }
        EXPECT_EQ(info.error(), c.failure);
    } else {
        ASSERT_TRUE(info) << info.error();
        EXPECT_GT(info->duration, 0);
        // The reported size must match the bytes on disk exactly.
        EXPECT_EQ(info->file_bytes, fs::file_size(path));
        // Called only for successes; every failure case leaves check as nullptr.
        c.check(*info);
    }
    if (fs::is_regular_file(path)) {
        EXPECT_EQ(testing::file_digest(path), before);  // never changed
    }
}

// EXPECT, not ASSERT, because gtest's ASSERT macros can only be used in functions that return
// void.
fs::path clip(const fs::path& dir, const char* name, TestClipSpec spec) {
    EXPECT_TRUE(write_test_clip(dir / name, spec));
    return dir / name;
}

// One second of 320x240 at 1 Mbit/s; only sound and portrait differ between cases.
TestClipSpec small(bool sound, bool portrait) {
    TestClipSpec spec;
    spec.seconds = 1;
    spec.width = 320;
    spec.height = 240;
    spec.bit_rate = 1'000'000;
    spec.sound = sound;
    spec.portrait = portrait;
    return spec;
}

const ProbeCase kCases[] = {
    {"our_clip", [](const fs::path& d) { return clip(d, "clip.mp4", small(true, false)); }, "",
     [](const VideoInfo& i) {
         EXPECT_EQ(i.codec_name, "H.264");
         EXPECT_EQ(i.width, 320);
         EXPECT_EQ(i.height, 240);
         EXPECT_EQ(i.rotation, 0);
         EXPECT_EQ(i.fps, 30);
         EXPECT_NEAR(i.duration, 1.0, 0.05);
         EXPECT_TRUE(i.has_audio);
         EXPECT_EQ(i.channels, 2);
         EXPECT_EQ(i.sample_rate, 48'000);
         // Accepts 152,000 to 232,000 bit/s around the 192 kbit/s target.
         EXPECT_NEAR(i.audio_bitrate, 192'000, 40'000);
         EXPECT_GT(i.video_bitrate, 0);
         EXPECT_FALSE(i.hdr);
     }},
    {"portrait", [](const fs::path& d) { return clip(d, "portrait.mp4", small(false, true)); }, "",
     [](const VideoInfo& i) {
         // The spec is 320x240 with portrait set, so the probe reports the size as shown, swapped,
         // along with the 90 degree rotation.
         EXPECT_EQ(i.width, 240);
         EXPECT_EQ(i.height, 320);
         EXPECT_EQ(i.rotation, 90);
         EXPECT_FALSE(i.has_audio);
         // With no audio, channels still reads 2 while sample rate and audio bitrate are 0.
         EXPECT_EQ(i.channels, 2);
         EXPECT_EQ(i.sample_rate, 0);
         EXPECT_EQ(i.audio_bitrate, 0);
     }},
    {"non_square_pixels",
     [](const fs::path& d) {
         return ffmpeg_file(d, "pal.mp4", {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25", "-t", "1", "-vf",
                                           "setsar=16/11", "-c:v", "libx264"});
     },
     "",
     [](const VideoInfo& i) {
         // 720 stored pixels at a 16/11 sample aspect give 720 × 16/11 ≈ 1047.3 display pixels;
         // the expected width is 1048 and the height stays 576.
         EXPECT_EQ(i.width, 1048);
         EXPECT_EQ(i.height, 576);
         EXPECT_EQ(i.fps, 25);
     }},
    {"ntsc_rate",
     [](const fs::path& d) {
         // 30000/1001 is about 29.97003, yet fps is compared exactly with 29.97, so the probe must
         // report that value.
         return ffmpeg_file(d, "ntsc.mp4",
                            {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001", "-t", "1", "-c:v", "libx264"});
     },
     "", [](const VideoInfo& i) { EXPECT_EQ(i.fps, 29.97); }},
    {"mono",
     [](const fs::path& d) {
         // A second lavfi input gives a sine tone, and -ac 1 mixes it down to one channel.
         return ffmpeg_file(d, "mono.mp4", with(kPicture, {"-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "1",
                                                          "-ac", "1", "-c:v", "libx264", "-c:a", "aac"}));
     },
     "",
     [](const VideoInfo& i) {
         EXPECT_TRUE(i.has_audio);
         EXPECT_EQ(i.channels, 1);
         EXPECT_EQ(i.sample_rate, 48'000);
     }},
    {"surround",
     [](const fs::path& d) {
         // The same tone encoded with six channels.
         return ffmpeg_file(d, "surround.mp4", with(kPicture, {"-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "1",
                                                              "-ac", "6", "-c:v", "libx264", "-c:a", "aac"}));
     },
     "", [](const VideoInfo& i) { EXPECT_EQ(i.channels, 6); }},
    {"cd_rate",
     [](const fs::path& d) {
         // The tone at 44.1 kHz, to check that a rate other than 48 kHz is reported.
         return ffmpeg_file(d, "cd.mp4", with(kPicture, {"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "1",
                                                        "-c:v", "libx264", "-c:a", "aac"}));
     },
     "", [](const VideoInfo& i) { EXPECT_EQ(i.sample_rate, 44'100); }},
    {"silent_matroska",
     [](const fs::path& d) { return ffmpeg_file(d, "silent.mkv", with(kPicture, {"-c:v", "libx264"})); }, "",
     [](const VideoInfo& i) {
         EXPECT_FALSE(i.has_audio);
         // Matroska states no rate for the video: the file's size tells it.
         EXPECT_NEAR(i.video_bitrate, static_cast<double>(i.file_bytes) * 8 / i.duration, 1.0);
     }},
    {"cover_picture",
     [](const fs::path& d) {
         // A 64x64 PNG is mapped first as an attached picture, ahead of the H.264 stream, so the
         // probe must pass over it and report the 320-wide H.264 picture.
         const fs::path cover = ffmpeg_file(d, "cover.png", {"-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1"});
         return ffmpeg_file(d, "covered.mp4", with(kPicture, {"-i", cover.native(), "-map", "1", "-map", "0",
                                                             "-c:v:1", "libx264", "-c:v:0", "png",
                                                             "-disposition:v:0", "attached_pic"}));
     },
     "",
     [](const VideoInfo& i) {
         EXPECT_EQ(i.width, 320);
         EXPECT_EQ(i.codec_name, "H.264");
     }},
    {"hdr10",
     [](const fs::path& d) {
         // 10-bit HEVC with PQ transfer and BT.2020 colour counts as HDR.
         return ffmpeg_file(d, "hdr10.mp4", with(kPicture, {"-c:v", "libx265", "-pix_fmt", "yuv420p10le",
                                                           "-color_primaries", "bt2020", "-color_trc", "smpte2084",
                                                           "-colorspace", "bt2020nc", "-x265-params", "log-level=error"}));
     },
     "",
     [](const VideoInfo& i) {
         EXPECT_EQ(i.codec_name, "HEVC");
         EXPECT_TRUE(i.hdr);
     }},
    {"ten_bit_standard_range",
     [](const fs::path& d) {
         // 10 bits with a BT.709 transfer is not HDR, so bit depth alone doesn't decide it.
         return ffmpeg_file(d, "tenbit.mp4", with(kPicture, {"-c:v", "libx265", "-pix_fmt", "yuv420p10le",
                                                            "-color_primaries", "bt709", "-color_trc", "bt709",
                                                            "-x265-params", "log-level=error"}));
     },
     "", [](const VideoInfo& i) { EXPECT_FALSE(i.hdr); }},
    {"eight_bit_pq",
     [](const fs::path& d) {
         // 8-bit H.264 tagged with the PQ transfer is HDR, so the transfer tag decides even at 8
         // bits.
         return ffmpeg_file(d, "pq.mp4", with(kPicture, {"-c:v", "libx264", "-color_trc", "smpte2084"}));
     },
     "", [](const VideoInfo& i) { EXPECT_TRUE(i.hdr); }},
    {"sound_only",
     [](const fs::path& d) {
         // An audio-only file gets its own sentence, not the generic unreadable one.
         return ffmpeg_file(d, "sound.m4a", {"-f", "lavfi", "-i", "sine", "-t", "1", "-c:a", "aac"});
     },
     "This file has no video in it.", nullptr},
    {"not_a_video",
     [](const fs::path& d) {
         // Plain text under a .mp4 name: the extension alone doesn't make the file readable.
         testing::write_file(d / "notes.mp4", "these are words, not pictures\n");
         return d / "notes.mp4";
     },
     "This file can’t be read as a video.", nullptr},
    {"empty",
     [](const fs::path& d) {
         testing::write_file(d / "empty.mp4", "");
         return d / "empty.mp4";
     },
     "This file can’t be read as a video.", nullptr},
    {"truncated",
     [](const fs::path& d) {
         // The index comes last in this file; cutting the file cuts it off.
         const fs::path whole = ffmpeg_file(d, "whole.mp4", with(kPicture, {"-c:v", "libx264"}));
         std::string bytes = testing::read_file(whole);
         // Keeps the first half of the bytes, rounded down.
         testing::write_file(d / "cut.mp4", bytes.substr(0, bytes.size() / 2));
         return d / "cut.mp4";
     },
     "This file can’t be read as a video.", nullptr},
    {"folder",
     [](const fs::path& d) {
         // A folder named like a video; the digest steps above skip it.
         fs::create_directories(d / "folder.mp4");
         return d / "folder.mp4";
     },
     "This file can’t be read as a video.", nullptr},
    {"missing", [](const fs::path& d) { return d / "missing.mp4"; }, "This file can’t be read as a video.", nullptr},
    {"tiny_picture",
     [](const fs::path& d) {
         // An 8x8 picture decodes, but the probe refuses it with the size sentence.
         return ffmpeg_file(d, "tiny.mkv", {"-f", "lavfi", "-i", "testsrc=size=8x8:rate=10", "-t", "1", "-c:v", "mjpeg"});
     },
     "This video’s picture is too small to convert.", nullptr},
};

// Test names come from the case names, so each name must be a unique valid identifier.
INSTANTIATE_TEST_SUITE_P(Files, Probe, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProbeCase>& p) { return std::string(p.param.name); });

// Plain ids map to fixed names. With a tag, ProRes, MSMPEG4V3 and raw video show the tag's
// characters with trailing spaces dropped ("Y8"). ProRes with no tag, or a tag holding a
// non-printing byte, becomes "an unknown format".
TEST(ProbeTexts, CodecNames) {
    const struct {
        AVCodecID codec;
        std::uint32_t tag;
        const char* name;
    } cases[] = {
        {AV_CODEC_ID_H264, 0, "H.264"},        {AV_CODEC_ID_HEVC, 0, "HEVC"},
        {AV_CODEC_ID_AV1, 0, "AV1"},           {AV_CODEC_ID_VP9, 0, "VP9"},
        {AV_CODEC_ID_VP8, 0, "VP8"},           {AV_CODEC_ID_MPEG4, 0, "MPEG-4"},
        {AV_CODEC_ID_MPEG2VIDEO, 0, "MPEG-2"}, {AV_CODEC_ID_MPEG1VIDEO, 0, "MPEG-1"},
        {AV_CODEC_ID_WMV3, 0, "WMV"},          {AV_CODEC_ID_VC1, 0, "VC-1"},
        {AV_CODEC_ID_MJPEG, 0, "Motion JPEG"}, {AV_CODEC_ID_H263, 0, "H.263"},
        {AV_CODEC_ID_PRORES, MKTAG('a', 'p', 'c', 'n'), "apcn"},
        {AV_CODEC_ID_MSMPEG4V3, MKTAG('D', 'I', 'V', '3'), "DIV3"},
        {AV_CODEC_ID_RAWVIDEO, MKTAG('Y', '8', ' ', ' '), "Y8"},
        {AV_CODEC_ID_PRORES, 0, "an unknown format"},
        {AV_CODEC_ID_RAWVIDEO, MKTAG('Y', '8', 0x01, ' '), "an unknown format"},
    };
    for (const auto& c : cases) {
        // Only codec and tag are set; every other field keeps its default.
        av::MediaType type;
        type.codec = c.codec;
        type.codec_tag = c.tag;
        EXPECT_EQ(codec_display_name(type), c.name);
    }
}

// HEVC, AV1 and VP9 get the "no decoder" sentence, HEVC named there as "HEVC (H.265)" unlike in
// codec_display_name. MPEG-2 gets the format sentence.
TEST(ProbeTexts, WhatCannotBeDecoded) {
    av::MediaType type;
    type.codec = AV_CODEC_ID_HEVC;
    EXPECT_EQ(unreadable_codec_text(type), "This video is HEVC (H.265), and this PC has no decoder for it.");
    type.codec = AV_CODEC_ID_AV1;
    EXPECT_EQ(unreadable_codec_text(type), "This video is AV1, and this PC has no decoder for it.");
    type.codec = AV_CODEC_ID_VP9;
    EXPECT_EQ(unreadable_codec_text(type), "This video is VP9, and this PC has no decoder for it.");
    type.codec = AV_CODEC_ID_MPEG2VIDEO;
    EXPECT_EQ(unreadable_codec_text(type), "This video’s format (MPEG-2) can’t be read on this PC.");
}

}  // namespace
}  // namespace tamsel
