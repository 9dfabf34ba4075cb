#include "media/probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <atomic>
#include <future>
#include <iostream>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "folders.h"
#include "media/av/av.h"
#include "media/av_helpers.h"
#include "media/clip.h"
#include "media/frames.h"
#include "ffprobe.h"
#include "media_fixtures.h"
#include "planner.h"
#include "texts.h"
#include "thread_names.h"
#include "waits.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
}

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using testing::ffmpeg_file;

const std::vector<std::string> kPicture = {"-f", "lavfi", "-t", "1", "-i", "testsrc=size=320x240:rate=30"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ProbeCase {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    std::string failure;                          // the sentence, or empty when the probe succeeds
    std::function<void(const VideoInfo&)> check;  // for a success
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }


class Probe : public testing::MediaTest, public ::testing::WithParamInterface<ProbeCase> {};
class ProbeFormats : public testing::MediaTest {};

TEST_P(Probe, GivesTheFactsOrTheReason) {
    const ProbeCase& c = GetParam();
    const fs::path path = c.make(testing::shared_folder().path());
    const std::size_t before = fs::is_regular_file(path) ? testing::file_digest(path) : 0;
    const Result<VideoInfo> info = probe_video(path);
    if (!c.failure.empty()) {
        if (info) {
            FAIL() << "probed as " << info->width << "x" << info->height;
        }
        EXPECT_EQ(info.error(), c.failure);
    } else {
        ASSERT_TRUE(info) << info.error();
        EXPECT_GT(info->duration, 0);
        EXPECT_EQ(info->file_bytes, fs::file_size(path));
        c.check(*info);
    }
    if (fs::is_regular_file(path)) {
        EXPECT_EQ(testing::file_digest(path), before);  // never changed
    }
}

fs::path clip(const fs::path& dir, const char* name, TestClipSpec spec) {
    EXPECT_TRUE(write_test_clip(dir / name, spec));
    return dir / name;
}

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
         EXPECT_NEAR(i.audio_bitrate, 192'000, 40'000);
         EXPECT_GT(i.video_bitrate, 0);
         EXPECT_FALSE(i.hdr);
     }},
    {"portrait", [](const fs::path& d) { return clip(d, "portrait.mp4", small(false, true)); }, "",
     [](const VideoInfo& i) {
         EXPECT_EQ(i.width, 240);
         EXPECT_EQ(i.height, 320);
         EXPECT_EQ(i.rotation, 90);
         EXPECT_FALSE(i.has_audio);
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
         EXPECT_EQ(i.width, 1048);
         EXPECT_EQ(i.height, 576);
         EXPECT_EQ(i.fps, 25);
     }},
    {"ntsc_rate",
     [](const fs::path& d) {
         return ffmpeg_file(d, "ntsc.mp4",
                            {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001", "-t", "1", "-c:v", "libx264"});
     },
     "", [](const VideoInfo& i) { EXPECT_EQ(i.fps, 29.97); }},
    {"mono",
     [](const fs::path& d) {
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
         return ffmpeg_file(d, "surround.mp4", with(kPicture, {"-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "1",
                                                              "-ac", "6", "-c:v", "libx264", "-c:a", "aac"}));
     },
     "", [](const VideoInfo& i) { EXPECT_EQ(i.channels, 6); }},
    {"cd_rate",
     [](const fs::path& d) {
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
         return ffmpeg_file(d, "tenbit.mp4", with(kPicture, {"-c:v", "libx265", "-pix_fmt", "yuv420p10le",
                                                            "-color_primaries", "bt709", "-color_trc", "bt709",
                                                            "-x265-params", "log-level=error"}));
     },
     "", [](const VideoInfo& i) { EXPECT_FALSE(i.hdr); }},
    {"eight_bit_pq",
     [](const fs::path& d) {
         return ffmpeg_file(d, "pq.mp4", with(kPicture, {"-c:v", "libx264", "-color_trc", "smpte2084"}));
     },
     "", [](const VideoInfo& i) { EXPECT_TRUE(i.hdr); }},
    {"sound_only",
     [](const fs::path& d) {
         return ffmpeg_file(d, "sound.m4a", {"-f", "lavfi", "-i", "sine", "-t", "1", "-c:a", "aac"});
     },
     "This file has no video in it.", nullptr},
    {"not_a_video",
     [](const fs::path& d) {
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
         testing::write_file(d / "cut.mp4", bytes.substr(0, bytes.size() / 2));
         return d / "cut.mp4";
     },
     "This file can’t be read as a video.", nullptr},
    {"folder",
     [](const fs::path& d) {
         fs::create_directories(d / "folder.mp4");
         return d / "folder.mp4";
     },
     "This file can’t be read as a video.", nullptr},
    {"missing", [](const fs::path& d) { return d / "missing.mp4"; }, "This file doesn’t exist.", nullptr},
    {"beneath_a_file",
     [](const fs::path& d) {
         testing::write_file(d / "plain", "x");
         return d / "plain" / "clip.mp4";
     },
     "This file doesn’t exist.", nullptr},
    {"tiny_picture",
     [](const fs::path& d) {
         return ffmpeg_file(d, "tiny.mkv", {"-f", "lavfi", "-i", "testsrc=size=8x8:rate=10", "-t", "1", "-c:v", "mjpeg"});
     },
     "This video’s picture is too small to convert.", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Files, Probe, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProbeCase>& p) { return std::string(p.param.name); });

// Removes a folder's tree by descriptors: its paths may be longer than any
// call that takes a path allows.
void remove_tree(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* listing = ::fdopendir(fd);
        std::vector<std::pair<std::string, bool>> entries;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string entry_name = entry->d_name;
            if (entry_name != "." && entry_name != "..") entries.emplace_back(entry_name, entry->d_type == DT_DIR);
        }
        for (const auto& [entry_name, folder] : entries) {
            if (folder) {
                remove_tree(fd, entry_name.c_str());
            } else {
                ::unlinkat(fd, entry_name.c_str(), 0);
            }
        }
        ::closedir(listing);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

class LongPath : public testing::MediaTest {};

TEST_F(LongPath, APathLongerThanTheSystemAllowsIsSaidToBeTooLong) {
    const testing::TempDir scratch;
    const fs::path source = ffmpeg_file(scratch.path(), "source.mp4", with(kPicture, {"-c:v", "libx264"}));
    const std::string bytes = testing::read_file(source);
    // A clip that can be reached one folder at a time, but whose whole path
    // is longer than a path may be.
    const std::string level(200, 'd');
    int folder = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fs::path deep = scratch.path();
    while (deep.native().size() <= PATH_MAX) {
        ASSERT_EQ(::mkdirat(folder, level.c_str(), 0700), 0);
        const int next = ::openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        folder = next;
        deep /= level;
    }
    const int clip = ::openat(folder, "clip.mp4", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(clip, 0);
    ASSERT_EQ(::write(clip, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(clip);
    ::close(folder);

    const struct {
        const char* what;
        fs::path path;
    } cases[] = {
        {"a deep clip", deep / "clip.mp4"},
        {"a name longer than a name may be", scratch / (std::string(300, 'n') + ".mp4")},
    };
    for (const auto& c : cases) {
        const Result<VideoInfo> info = probe_video(c.path);
        ASSERT_FALSE(info) << c.what;
        EXPECT_EQ(info.error(), "The path to this file is too long to open. Move the file to a folder with a shorter path.")
            << c.what;
    }
    const int top = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_tree(top, level.c_str());
    ::close(top);
}

// Every kind of file behind the video extensions the program takes opens,
// in the container the extension stands for.
struct FormatCase {
    const char* file;
    std::vector<std::string> encode;  // after the picture input
    int width = 160;                  // as shown
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.file; }

class VideoFormat : public testing::MediaTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(VideoFormat, Opens) {
    const FormatCase& c = GetParam();
    const fs::path path = ffmpeg_file(testing::shared_folder().path(), fmt::format("format.{}", c.file),
                                      with({"-f", "lavfi", "-t", "1", "-i", "testsrc=size=160x120:rate=25"}, c.encode));
    const Result<VideoInfo> info = probe_video(path);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->width, c.width);
    // Raw streams state no length: their packets tell it.
    EXPECT_NEAR(info->duration, 1.0, 0.1);
    // Its first picture decodes.
    Result<av::Reader, MediaError> reader = av::Reader::open(path);
    ASSERT_TRUE(reader) << reader.failure().text;
    ASSERT_FALSE(reader_streams(*reader).empty());
    ASSERT_EQ(reader_streams(*reader)[0].kind, av::StreamKind::Video);
    reader->set_stream_selection(0, true);
    ASSERT_TRUE(reader->set_current_type(0, video_media_type(av::RawFormat::NV12, 0, 0)));
    const Result<av::ReadResult, MediaError> read = reader->read_sample(0);
    ASSERT_TRUE(read && read->sample);
    EXPECT_NE(read->sample->picture(), nullptr);
    // Its first bytes are known for a video container's.
    EXPECT_EQ(sniff_format(path), FileFormat::Media);
}

const std::vector<std::string> kH264 = {"-c:v", "libx264"};
const std::vector<std::string> kHevc = {"-c:v", "libx265", "-x265-params", "log-level=error"};
const std::vector<std::string> kMpeg2 = {"-c:v", "mpeg2video"};
// DV's pictures are a television's: 720 × 576 at 4:3 is 768 wide as shown.
const std::vector<std::string> kDv = {"-s", "720x576", "-pix_fmt", "yuv420p", "-c:v", "dvvideo"};

const std::vector<FormatCase> kFormatCases = {
    {"mp4", kH264},
    {"m4v", kH264},
    {"mov", kH264},
    {"qt", with(kH264, {"-f", "mov"})},
    {"3gp", kH264},
    {"3g2", kH264},
    {"mkv", kHevc},
    {"webm", {"-c:v", "libvpx", "-deadline", "realtime"}},
    {"avi", {"-c:v", "mpeg4"}},
    {"wmv", {"-c:v", "wmv2"}},
    {"asf", {"-c:v", "wmv2"}},
    {"ts", kH264},
    {"mts", with(kH264, {"-f", "mpegts"})},
    {"m2ts", with(kH264, {"-f", "mpegts", "-mpegts_m2ts_mode", "1"})},
    {"mpg", kMpeg2},
    {"mpeg", {"-c:v", "mpeg1video"}},
    {"flv", kH264},
    {"264", with(kH264, {"-f", "h264"})},
    {"265", with(kHevc, {"-f", "hevc"})},
    {"hevc", with(kHevc, {"-f", "hevc"})},
    // Cameras, discs, recorders and what people downloaded.
    {"mxf", kMpeg2},
    {"ogv", {"-c:v", "libtheora"}},
    {"ogm", {"-c:v", "libtheora", "-f", "ogg"}},
    {"vob", with(kMpeg2, {"-f", "vob"})},
    {"vro", with(kMpeg2, {"-f", "vob"})},
    {"mod", with(kMpeg2, {"-f", "vob"})},
    {"mpe", {"-c:v", "mpeg1video", "-f", "mpeg"}},
    {"tod", with(kMpeg2, {"-f", "mpegts"})},
    {"m2t", with(kMpeg2, {"-f", "mpegts"})},
    {"m2v", with(kMpeg2, {"-f", "mpeg2video"})},
    {"m1v", {"-c:v", "mpeg1video", "-f", "mpeg1video"}},
    {"dv", kDv, 768},
    {"dif", with(kDv, {"-f", "dv"}), 768},
    {"gif", {"-c:v", "gif"}},
    {"apng", {"-c:v", "apng", "-f", "apng"}},
    {"rm", {"-c:v", "rv20"}},
    {"rmvb", {"-c:v", "rv20", "-f", "rm"}},
    {"divx", {"-c:v", "mpeg4", "-f", "avi"}},
    {"f4v", with(kH264, {"-f", "f4v"})},
    {"y4m", {"-pix_fmt", "yuv420p"}},
    {"wtv", with(kMpeg2, {"-f", "wtv"})},
};

INSTANTIATE_TEST_SUITE_P(Extensions, VideoFormat, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& p) {
                             return fmt::format("dot_{}", p.param.file);
                         });

// A folder's scan takes no extension that no file above stands for.
TEST(VideoFormats, EveryExtensionTakenHasAFileThatOpens) {
    for (const VideoFileKind& kind : video_file_kinds()) {
        EXPECT_TRUE(std::any_of(kFormatCases.begin(), kFormatCases.end(),
                                [&](const FormatCase& c) { return c.file == kind.extension; }))
            << kind.extension;
    }
}

// [SECTION] The demuxers taken

// Why a demuxer of this FFmpeg is left out: what it reads is no moving
// picture of the one file it is given.
enum class LeftOut {
    Sound,           // sound only (music trackers and synthesiser scripts too)
    Subtitles,       // subtitles and captions
    OtherFiles,      // playlists, manifests, lists and descriptions: other files or the network
    TextAsPictures,  // text shown as pictures: any text file would be taken for a video
    NoHeader,        // pictures or packets of a size and kind its caller must tell
    OnePicture,      // formats of one still picture
};

const struct {
    LeftOut why;
    std::vector<const char*> demuxers;
} kLeftOut[] = {
    {LeftOut::Sound,
     {"aa", "aac", "aax", "ac3", "ace", "acm", "act", "adp", "ads", "adx", "aea", "afc", "aiff", "aix", "alp", "amr",
      "amrnb", "amrwb", "apc", "ape", "apm", "aptx", "aptx_hd", "argo_asf", "argo_cvg", "ast", "au", "avr", "binka",
      "bit", "bfstm", "brstm", "boa", "caf", "codec2", "codec2raw", "daud", "dcstr", "derf", "dfpwm", "dsf", "dss",
      "dts", "dtshd", "ea_cdata", "eac3", "epaf", "flac", "fsb", "fwse", "g722", "g723_1", "g726", "g726le", "g729",
      "genh", "gsm", "hca", "hcom", "ilbc", "ircam", "iss", "kvag", "loas", "mca", "mlp", "mmf", "mp3", "mpc", "mpc8",
      "msf", "mtaf", "musx", "nistsphere", "nsp", "oma", "alaw", "mulaw", "vidc", "f64be", "f64le", "f32be", "f32le",
      "s32be", "s32le", "s24be", "s24le", "s16be", "s16le", "s8", "u32be", "u32le", "u24be", "u24le", "u16be",
      "u16le", "u8", "pp_bnk", "pvf", "qcp", "redspark", "rsd", "rso", "s337m", "sbc", "sbg", "scd", "sds", "sdx",
      "shn", "sln", "sol", "sox", "spdif", "svag", "svs", "tak", "truehd", "tta", "vag", "voc", "vpk", "vqf", "w64",
      "wav", "wsaud", "wsd", "wve", "wv", "xa", "xvag", "xwma", "3dostr", "libgme", "libopenmpt"}},
    {LeftOut::Subtitles,
     {"aqtitle", "ass", "dvbsub", "dvbtxt", "jacosub", "lrc", "mcc", "microdvd", "mpl2", "mpsub", "pjs", "realtext",
      "sami", "scc", "srt", "stl", "subviewer", "subviewer1", "sup", "tedcaptions", "vobsub", "vplayer", "webvtt"}},
    {LeftOut::OtherFiles,
     {"concat", "dash", "hls", "imf", "image2", "rtp", "rtsp", "sap", "sdp", "webm_dash_manifest", "svg_pipe"}},
    {LeftOut::TextAsPictures, {"adf", "bin", "idf", "tty", "xbin", "ffmetadata"}},
    {LeftOut::NoHeader, {"rawvideo", "v210", "v210x", "bitpacked", "image2pipe", "data", "mpegtsraw"}},
    {LeftOut::OnePicture, {"alias_pix", "brender_pix", "frm", "ico", "msp", "txd"}},
};

bool taken(const char* demuxer) {
    const std::span<const char* const> names = av::video_demuxers();
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return av_match_list(demuxer, name, ',') > 0; });
}

// The program's list and this FFmpeg's demuxers agree: each name on it is a
// demuxer here, and each demuxer here is either taken or left out for a
// reason. A demuxer a newer FFmpeg brings fails here until it is placed.
TEST(DemuxersTaken, EveryDemuxerOfThisFfmpegIsTakenOrLeftOutForAReason) {
    for (const char* name : av::video_demuxers()) EXPECT_NE(av_find_input_format(name), nullptr) << name;
    std::vector<std::string> unplaced;
    std::vector<std::string> both;
    void* at = nullptr;
    while (const AVInputFormat* demuxer = av_demuxer_iterate(&at)) {
        bool left_out = false;
        for (const auto& group : kLeftOut) {
            for (const char* name : group.demuxers) left_out = left_out || std::string_view(name) == demuxer->name;
        }
        if (!left_out && !taken(demuxer->name)) unplaced.emplace_back(demuxer->name);
        if (left_out && taken(demuxer->name)) both.emplace_back(demuxer->name);
    }
    EXPECT_TRUE(unplaced.empty()) << "neither taken nor left out: " << fmt::format("{}", fmt::join(unplaced, ", "));
    EXPECT_TRUE(both.empty()) << "taken and left out: " << fmt::format("{}", fmt::join(both, ", "));
}

// Every format this FFmpeg writes moving pictures in, written with its own
// video codec and read back by ffprobe: whatever ffprobe reads as more than
// one picture, the probe reads too. Formats that ffmpeg won't write from
// these pictures in any of the shapes tried are told, not tested.
struct WrittenFormat {
    std::string muxer;
    fs::path path;
    bool written = false;
    std::string read_as;  // ffprobe's name of the demuxer
    int pictures = 0;     // as ffprobe counts them
};

WrittenFormat write_and_read_back(const std::string& muxer, const fs::path& folder) {
    // The usual small picture; a television's, for formats made for it (DV,
    // GXF, D-10); a square of a power of two, for RoQ. AV1 at its fastest.
    const std::vector<std::vector<std::string>> shapes = {
        {"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=10:duration=1"},
        {"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:duration=1", "-pix_fmt", "yuv420p"},
        {"-f", "lavfi", "-i", "testsrc2=size=128x128:rate=30:duration=1"},
    };
    WrittenFormat format{muxer, folder / fmt::format("moving.{}", muxer), false, "", 0};
    for (const std::vector<std::string>& shape : shapes) {
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y"};
        command.insert(command.end(), shape.begin(), shape.end());
        command.insert(command.end(), {"-cpu-used", "8", "-f", muxer, format.path.native()});
        if (testing::run_command(command).exit_code == 0 && fs::exists(format.path)) {
            format.written = true;
            break;
        }
    }
    if (!format.written) return format;
    const nlohmann::json probe = testing::ffprobe(format.path);
    const nlohmann::json* video = testing::stream_of_type(probe, "video");
    if (video == nullptr) return format;
    format.read_as = probe["format"].value("format_name", "");
    format.pictures = std::atoi(video->value("nb_read_frames", std::string("0")).c_str());
    return format;
}

TEST(DemuxersTaken, EveryFormatFfmpegWritesAsMovingPicturesIsProbed) {
    set_up_ffmpeg_log();
    const testing::TempDir folder;
    std::vector<std::string> muxers;
    void* at = nullptr;
    while (const AVOutputFormat* muxer = av_muxer_iterate(&at)) {
        if (muxer->video_codec != AV_CODEC_ID_NONE && (muxer->flags & AVFMT_NOFILE) == 0) muxers.emplace_back(muxer->name);
    }
    // Written and read back a few at a time: each ffmpeg takes a moment to start.
    std::vector<WrittenFormat> formats(muxers.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&] {
            for (std::size_t n = next++; n < muxers.size(); n = next++) formats[n] = write_and_read_back(muxers[n], folder.path());
        });
    }
    for (std::thread& worker : workers) worker.join();

    std::vector<std::string> unwritten;
    std::vector<std::string> refused;
    int moving = 0;
    for (const WrittenFormat& format : formats) {
        if (!format.written) unwritten.push_back(format.muxer);
        if (format.pictures < 2) continue;
        ++moving;
        const Result<VideoInfo> info = probe_video(format.path);
        if (!info) refused.push_back(fmt::format("{} (read as {}): {}", format.muxer, format.read_as, info.error()));
    }
    EXPECT_TRUE(refused.empty()) << fmt::format("{}", fmt::join(refused, "\n"));
    // Most of them are written here: a broken ffmpeg call would pass the test by writing none.
    EXPECT_GE(moving, 40) << "not written here: " << fmt::format("{}", fmt::join(unwritten, ", "));
    std::cout << "formats not written here: " << fmt::format("{}", fmt::join(unwritten, ", ")) << "\n";
}

// Pictures back to back in one file, as IP cameras save Motion JPEG: a
// video when it holds more than one, a still picture otherwise, whatever
// the file is named.
TEST(DemuxersTaken, PicturesBackToBackAreAVideoOnlyWhenMoreThanOne) {
    set_up_ffmpeg_log();
    const testing::TempDir folder;
    const std::vector<std::string> jpeg = {"-c:v", "mjpeg", "-f", "image2pipe"};
    const fs::path stills = ffmpeg_file(folder.path(), "camera.mjpeg",
                                        with({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "3"}, jpeg));
    const fs::path photo = ffmpeg_file(folder.path(), "photo",
                                       with({"-f", "lavfi", "-i", "testsrc2=size=320x240", "-frames:v", "1"}, jpeg));
    EXPECT_EQ(sniff_format(stills), FileFormat::Media);
    EXPECT_EQ(sniff_format(photo), FileFormat::Other);
    const Result<VideoInfo> moving = probe_video(stills);
    ASSERT_TRUE(moving) << moving.error();
    EXPECT_EQ(moving->width, 320);
    EXPECT_NEAR(moving->duration, 3 / 25.0, 0.005);
    fs::copy_file(photo, folder / "photo.mp4");
    const Result<VideoInfo> still = probe_video(folder / "photo.mp4");
    ASSERT_FALSE(still) << still->duration << " s";
    EXPECT_EQ(still.error(), "This is a still picture, not a video.");
}

// Text files that name other files or places: read as what they say, they
// would give a copy of something else than the file the user chose.
struct PointerCase {
    const char* name;
    const char* text;
};

void PrintTo(const PointerCase& c, std::ostream* out) { *out << c.name; }

class PointingFile : public testing::MediaTest, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(PointingFile, IsNoVideoEvenNamedMp4) {
    const PointerCase& c = GetParam();
    const fs::path d = testing::shared_folder().path();
    // The real videos they point to, beside them.
    if (!fs::exists(d / "pointed.mp4")) ffmpeg_file(d, "pointed.mp4", with(kPicture, {"-c:v", "libx264"}));
    if (!fs::exists(d / "pointed.ts")) ffmpeg_file(d, "pointed.ts", {"-i", (d / "pointed.mp4").native(), "-c", "copy"});
    const fs::path path = d / fmt::format("{}.mp4", c.name);
    testing::write_file(path, c.text);

    const Result<VideoInfo> info = probe_video(path);
    ASSERT_FALSE(info) << "probed as " << info->width << "x" << info->height << ", " << info->duration << " s";
    EXPECT_EQ(info.error(), "This file can’t be read as a video.");
    EXPECT_FALSE(av::Reader::open(path));
    EXPECT_FALSE(open_frame_reader(path, 320));
    EXPECT_FALSE(poster_frame(path, 0.5, 320));
    EXPECT_EQ(sniff_format(path), FileFormat::Other);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PointingFile,
    ::testing::Values(
        PointerCase{"dash_manifest",
                    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" mediaPresentationDuration=\"PT1S\" "
                    "minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n"
                    " <Period><AdaptationSet mimeType=\"video/mp4\">\n"
                    "  <Representation id=\"1\" bandwidth=\"100000\" width=\"320\" height=\"240\" codecs=\"avc1.64000d\">\n"
                    "   <BaseURL>pointed.mp4</BaseURL>\n"
                    "  </Representation>\n"
                    " </AdaptationSet></Period>\n"
                    "</MPD>\n"},
        PointerCase{"hls_playlist",
                    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                    "#EXTINF:1.0,\npointed.ts\n#EXT-X-ENDLIST\n"},
        PointerCase{"concat_list", "ffconcat version 1.0\nfile pointed.mp4\nfile pointed.mp4\n"},
        PointerCase{"session_description",
                    "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=camera\nc=IN IP4 127.0.0.1\nt=0 0\n"
                    "m=video 5004 RTP/AVP 96\na=rtpmap:96 H264/90000\n"}),
    [](const ::testing::TestParamInfo<PointerCase>& p) { return std::string(p.param.name); });

// What a file's first bytes say, whatever its name: a file that isn't in a
// container the program reads is told from one that is, or from one that
// can't be read at all.
// Matroska and WebM state no stream's rate: the sound's is measured from its
// packets, and the picture's is what the file spends beside it.
TEST_F(ProbeFormats, TheSoundRateOfAMatroskaIsMeasuredFromItsPackets) {
    const fs::path d = testing::shared_folder().path();
    const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:d=20", "-f",
                                              "lavfi", "-i", "anoisesrc=d=20:a=0.3"};
    const struct {
        const char* name;
        std::vector<std::string> make;
        double rate;
    } cases[] = {
        {"sound.mkv", with(picture, {"-c:v", "libx265", "-x265-params", "log-level=error", "-b:v", "100k", "-c:a",
                                     "aac", "-b:a", "64k"}),
         64'000},
        {"sound.webm", with(picture, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "100k", "-c:a", "libopus", "-b:a", "48k"}),
         48'000},
    };
    for (const auto& c : cases) {
        const fs::path path = ffmpeg_file(d, c.name, c.make);
        const Result<VideoInfo> info = probe_video(path);
        ASSERT_TRUE(info) << c.name << ": " << info.error();
        ASSERT_TRUE(info->has_audio) << c.name;
        EXPECT_NEAR(info->audio_bitrate, c.rate, c.rate * 0.15) << c.name;
        const double whole = static_cast<double>(info->file_bytes) * 8 / info->duration;
        EXPECT_NEAR(info->video_bitrate, whole - info->audio_bitrate, 1) << c.name;
    }
}

// A lean HEVC Matroska that fits a custom 1 MB as it is, too lean for any
// copy that looks okay within it: no copy is planned for it, and its verdict
// says so, unless lower quality is allowed.
TEST_F(ProbeFormats, ALeanHevcMatroskaThatFitsGetsAVerdictNotAWorseCopy) {
    // 140 s of 320 × 180 at 10 fps with 32 kbit/s of sound: 28.8 kbit/s of
    // picture at the normal floor and the sound need more than 1 MB holds,
    // 14.4 at the low floor less.
    const fs::path path = ffmpeg_file(
        testing::shared_folder().path(), "lean.mkv",
        {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:d=140", "-f", "lavfi", "-i", "anoisesrc=d=140:a=0.3",
         "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-b:v", "18k", "-c:a", "aac",
         "-b:a", "32k", "-ac", "1"});
    const Result<VideoInfo> info = probe_video(path);
    ASSERT_TRUE(info) << info.error();
    ASSERT_LE(info->file_bytes, 1'000'000u);
    ASSERT_FALSE(info->plays_everywhere);
    EXPECT_NEAR(info->audio_bitrate, 32'000, 5'000);

    const Destination one = Destination::custom(1);
    const PlanResult plan = plan_copy(*info, one, std::nullopt, false, 1.0);
    ASSERT_TRUE(plan.is_too_long()) << plan_summary(plan.plan);
    EXPECT_EQ(plan.too_long.title, "Too long for a copy in 1 MB");
    EXPECT_EQ(plan.too_long.message,
              fmt::format("The original fits in 1 MB as it is, but a copy that looks okay would need more: {} of "
                          "it fits.",
                          clock_text(plan.too_long.fits_seconds)));
    EXPECT_GE(plan.too_long.fits_seconds, 60);
    EXPECT_LT(plan.too_long.fits_seconds, info->duration);
    EXPECT_TRUE(plan.too_long.low_quality_fits);

    const PlanResult low = plan_copy(*info, one, std::nullopt, true, 1.0);
    ASSERT_TRUE(low.is_ready()) << low.too_long.message;
    EXPECT_TRUE(low.plan.low_quality);
    EXPECT_LE(low.plan.audio_bitrate, info->audio_bitrate);
    const double density = static_cast<double>(low.plan.video_bitrate) / (low.plan.width * low.plan.height * low.plan.fps);
    EXPECT_GE(density, 0.025 - 1e-6);

    // What fits of it gets a copy that looks okay.
    const PlanResult kept = plan_copy(*info, one, TrimRange{0, plan.too_long.fits_seconds}, false, 1.0);
    ASSERT_TRUE(kept.is_ready()) << kept.too_long.message;
    EXPECT_FALSE(kept.plan.low_quality);
}

TEST_F(ProbeFormats, FirstBytesTellAContainerFromOtherFiles) {
    const fs::path d = testing::shared_folder().path();
    const struct {
        const char* name;
        std::function<fs::path()> make;
        FileFormat format;
    } cases[] = {
        {"video named as a text",
         [&] { return ffmpeg_file(d, "clip.txt", with(kPicture, {"-c:v", "libx264", "-f", "mp4"})); },
         FileFormat::Media},
        {"Ogg Theora without a name",
         [&] { return ffmpeg_file(d, "lecture", with(kPicture, {"-c:v", "libtheora", "-f", "ogg"})); },
         FileFormat::Media},
        // Sound in a container of videos: the probe says it has no picture.
        {"sound in Ogg",
         [&] {
             return ffmpeg_file(d, "song.oga",
                                {"-f", "lavfi", "-i", "sine", "-t", "1", "-c:a", "libvorbis", "-f", "ogg"});
         },
         FileFormat::Media},
        {"sound in MP3", [&] { return ffmpeg_file(d, "song.mp3", {"-f", "lavfi", "-i", "sine", "-t", "1"}); },
         FileFormat::Other},
        {"sound in WAV", [&] { return ffmpeg_file(d, "song.wav", {"-f", "lavfi", "-i", "sine", "-t", "1"}); },
         FileFormat::Other},
        {"picture", [&] { return ffmpeg_file(d, "picture.png", {"-f", "lavfi", "-i", "testsrc", "-frames:v", "1"}); },
         FileFormat::Other},
        {"text",
         [&] {
             testing::write_file(d / "notes.txt", "these are words, not pictures\n");
             return d / "notes.txt";
         },
         FileFormat::Other},
        {"empty",
         [&] {
             testing::write_file(d / "empty", "");
             return d / "empty";
         },
         FileFormat::Other},
        {"missing", [&] { return d / "missing.txt"; }, FileFormat::Unreadable},
        {"folder",
         [&] {
             fs::create_directories(d / "a folder");
             return d / "a folder";
         },
         FileFormat::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_format(c.make()), c.format) << c.name;
}

// Paths that are neither a file nor a folder. Opening a FIFO for reading
// waits for a writer for good, and a device never ends.
struct SpecialCase {
    const char* name;
    std::function<void(const fs::path&)> make;
};

void PrintTo(const SpecialCase& c, std::ostream* out) { *out << c.name; }

class SpecialFile : public testing::MediaTest, public ::testing::WithParamInterface<SpecialCase> {};

TEST_P(SpecialFile, IsRefusedAtOnceWithoutBeingOpened) {
    const SpecialCase& c = GetParam();
    const testing::TempDir folder;
    const fs::path path = folder / fmt::format("{}.mp4", c.name);
    c.make(path);

    std::promise<Result<VideoInfo>> promise;
    std::future<Result<VideoInfo>> probed = promise.get_future();
    std::thread prober([&] {
        promise.set_value(probe_video(path));
    });
    // The deadline only bounds a probe that hangs; a refusal comes at once.
    const bool answered = probed.wait_for(testing::kHangGuard) == std::future_status::ready;
    if (!answered && fs::is_fifo(path)) {
        // Let the probe that waits in its open go.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    prober.join();
    ASSERT_TRUE(answered) << "the probe waited in the open of a " << c.name;
    const Result<VideoInfo> info = probed.get();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "This file can’t be read as a video.");

    EXPECT_FALSE(av::Reader::open(path));
    EXPECT_FALSE(open_frame_reader(path, 320));
    EXPECT_FALSE(poster_frame(path, 0.5, 320));
    EXPECT_EQ(sniff_format(path), FileFormat::Other);
    if (fs::is_fifo(path)) {
        // Nobody holds it open for reading: a writer finds no reader.
        errno = 0;
        EXPECT_LT(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
        EXPECT_EQ(errno, ENXIO);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SpecialFile,
    ::testing::Values(SpecialCase{"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
                      SpecialCase{"socket",
                                  [](const fs::path& p) {
                                      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                                      ASSERT_GE(s, 0);
                                      sockaddr_un address{};
                                      address.sun_family = AF_UNIX;
                                      ASSERT_LT(p.native().size(), sizeof address.sun_path);
                                      std::memcpy(address.sun_path, p.c_str(), p.native().size());
                                      ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                                      ::close(s);  // the socket's name stays
                                  }},
                      SpecialCase{"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }}),
    [](const ::testing::TestParamInfo<SpecialCase>& p) { return std::string(p.param.name); });

// [SECTION] Bounded reading

// How a read is stopped while it runs: told to from outside, or its clock
// passing its allowance. Either check flips from within the read, at its
// third ask, so the read is always under way when it is told.
struct StopCase {
    const char* name;
    bool cancel;                   // else the clock runs out
    std::string failure;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StoppedRead : public testing::MediaTest, public ::testing::WithParamInterface<StopCase> {};

// The damaged stream keeps FFmpeg's analysis decoding huge pictures for a
// long while: told to stop, the read ends at its next check, and the
// answer is the stop, not the facts it got so far.
TEST_P(StoppedRead, EndsAtItsNextCheckWithTheStopsAnswer) {
    const StopCase& c = GetParam();
    const fs::path path = testing::huge_picture_stream(testing::shared_folder().path());
    int asks = 0;
    int asks_after_told = 0;
    const auto ask = [&] {
        if (++asks <= 3) return false;
        ++asks_after_told;
        return true;
    };
    ReadBounds bounds;
    if (c.cancel) {
        bounds.cancelled = ask;
    } else {
        bounds.cancelled = [] { return false; };
        bounds.clock = [&] { return ask() ? std::chrono::nanoseconds(bounds.allowance) + std::chrono::seconds(1)
                                          : std::chrono::nanoseconds(0); };
    }
    const Result<VideoInfo> info = probe_video(path, bounds);
    ASSERT_FALSE(info) << "the read went on to the end";
    EXPECT_EQ(info.error(), c.failure);
    EXPECT_EQ(info.failure().cancelled, c.cancel);
    EXPECT_LE(asks_after_told, 8) << "the read went on after it was told";
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedRead,
                         ::testing::Values(StopCase{"cancelled", true, "Cancelled"},
                                           StopCase{"out_of_time", false, kReadTooLong}),
                         [](const ::testing::TestParamInfo<StopCase>& p) { return std::string(p.param.name); });

// A raw stream states no length: it is measured by reading every packet,
// which takes long in a file of many gigabytes. Each ask of the read's clock
// here is a millisecond of its processor time; the allowance is a small part
// of what the whole read asks for, and more than what it asks before the
// measuring begins.
fs::path long_raw_stream() {
    return ffmpeg_file(testing::shared_folder().path(), "long.264",
                       {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=60", "-c:v", "libx264",
                        "-preset", "ultrafast", "-g", "30", "-f", "h264"});
}

ReadBounds counted_bounds(std::shared_ptr<std::int64_t> asks, std::chrono::milliseconds allowance) {
    ReadBounds bounds;
    bounds.clock = [asks] { return std::chrono::milliseconds(++*asks); };
    bounds.allowance = allowance;
    return bounds;
}

TEST_F(StoppedRead, AGoodRawStreamIsMeasuredHoweverLongItTakesAndCanBeStopped) {
    const fs::path path = long_raw_stream();
    // What the read asks of its clock in all, and before it measures.
    auto asks = std::make_shared<std::int64_t>(0);
    std::int64_t before_measuring = -1;
    ReadBounds counting = counted_bounds(asks, std::chrono::hours(1));
    counting.measuring = [&](double) {
        if (before_measuring < 0) before_measuring = *asks;
    };
    ASSERT_TRUE(probe_video(path, counting));
    const std::chrono::milliseconds allowance(1000);
    ASSERT_LT(before_measuring, allowance.count());
    ASSERT_GT(*asks, 3 * allowance.count());

    // Read whole, never called damaged, the card told how far it is.
    std::vector<double> told;
    ReadBounds bounds = counted_bounds(std::make_shared<std::int64_t>(0), allowance);
    bounds.measuring = [&](double fraction) { told.push_back(fraction); };
    const Result<VideoInfo> info = probe_video(path, bounds);
    ASSERT_TRUE(info) << info.error();
    EXPECT_NEAR(info->duration, 60, 0.1);
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_GE(told.back(), 0.95);

    // Stopped half way (its card removed): the answer is the cancel, at once.
    bool removed = false;
    int told_after = 0;
    ReadBounds stopping;
    stopping.cancelled = [&] { return removed; };
    stopping.measuring = [&](double fraction) {
        if (removed) ++told_after;
        if (fraction >= 0.5) removed = true;
    };
    const Result<VideoInfo> stopped = probe_video(path, stopping);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.failure().cancelled);
    EXPECT_EQ(told_after, 0);
}

// A card's facts and poster are read on the probe's own thread: no decoder
// or picture filter starts threads of its own (many files are read side by
// side, each on one thread). FFmpeg's threads take their starter's name, so
// the threads of that name are counted at every check of the read.
TEST_F(StoppedRead, FactsAndPostersAreDecodedOnTheReadingThreadAlone) {
    const fs::path path = ffmpeg_file(testing::shared_folder().path(), "threads.mp4",
                                      {"-f", "lavfi", "-t", "2", "-i", "testsrc=size=640x360:rate=30", "-f", "lavfi",
                                       "-t", "2", "-i", "sine", "-c:v", "libx264", "-c:a", "aac"});
    int most = 0;
    bool read = false;
    bool pictured = false;
    std::thread reading([&] {
        pthread_setname_np(pthread_self(), "bounded-read");
        ReadBounds bounds;
        bounds.cancelled = [&] {
            most = std::max(most, testing::threads_named("bounded-read"));
            return false;
        };
        read = probe_video(path, bounds).ok();
        pictured = poster_frame(path, 0.5, 320, bounds).has_value();
    });
    reading.join();
    EXPECT_TRUE(read);
    EXPECT_TRUE(pictured);
    EXPECT_EQ(most, 1);
}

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
        // Named as people know them, whatever code the container gives.
        {AV_CODEC_ID_PRORES, MKTAG('a', 'p', 'c', 'n'), "ProRes"},
        {AV_CODEC_ID_PRORES, 0, "ProRes"},
        {AV_CODEC_ID_DVVIDEO, MKTAG('d', 'v', 's', 'd'), "DV"},
        {AV_CODEC_ID_DNXHD, MKTAG('A', 'V', 'd', 'n'), "DNxHD"},
        {AV_CODEC_ID_MSMPEG4V3, MKTAG('D', 'I', 'V', '3'), "Microsoft MPEG-4"},
        {AV_CODEC_ID_RAWVIDEO, MKTAG('Y', '8', ' ', ' '), "Uncompressed"},
        {AV_CODEC_ID_WMV2, MKTAG('W', 'M', 'V', '2'), "WMV"},
        // The rest by the media library's name, what it adds cut off.
        {AV_CODEC_ID_H263P, 0, "H.263+"},
        {AV_CODEC_ID_QTRLE, MKTAG('r', 'l', 'e', ' '), "QuickTime Animation"},
        {AV_CODEC_ID_PNG, MKTAG('p', 'n', 'g', ' '), "PNG"},
        {AV_CODEC_ID_THEORA, 0, "Theora"},
        // A format the library has no name for: its code, when that is text.
        {AV_CODEC_ID_NONE, MKTAG('X', 'Y', 'Z', ' '), "XYZ"},
        {AV_CODEC_ID_NONE, MKTAG('Y', '8', 0x01, ' '), "an unknown format"},
        {AV_CODEC_ID_NONE, 0, "an unknown format"},
    };
    for (const auto& c : cases) {
        av::MediaType type;
        av::set_codec(type, c.codec);
        type.codec_tag = c.tag;
        EXPECT_EQ(codec_display_name(type), c.name);
    }
}

// Formats that cameras and editing programs write, probed from real files:
// each card names the format as people know it, never by a container's
// four-character code.
struct NamedFormat {
    const char* file;
    std::vector<std::string> encode;  // after the picture input
    const char* name;
};

void PrintTo(const NamedFormat& c, std::ostream* out) { *out << c.file; }

class FormatName : public testing::MediaTest, public ::testing::WithParamInterface<NamedFormat> {};

TEST_P(FormatName, IsTheOnePeopleKnow) {
    const NamedFormat& c = GetParam();
    const fs::path path = ffmpeg_file(testing::shared_folder().path(), c.file,
                                      with({"-f", "lavfi", "-t", "1", "-i", "testsrc=size=720x480:rate=30000/1001"},
                                           c.encode));
    const Result<VideoInfo> info = probe_video(path);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->codec_name, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FormatName,
    ::testing::Values(NamedFormat{"dv.mov", {"-c:v", "dvvideo", "-pix_fmt", "yuv411p"}, "DV"},
                      NamedFormat{"dv.avi", {"-c:v", "dvvideo", "-pix_fmt", "yuv411p"}, "DV"},
                      NamedFormat{"prores.mov", {"-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"}, "ProRes"},
                      NamedFormat{"huffyuv.avi", {"-c:v", "huffyuv", "-pix_fmt", "yuv422p"}, "HuffYUV"},
                      NamedFormat{"div3.avi", {"-c:v", "msmpeg4"}, "Microsoft MPEG-4"},
                      NamedFormat{"animation.mov", {"-c:v", "qtrle"}, "QuickTime Animation"},
                      NamedFormat{"ffv1.mkv", {"-c:v", "ffv1"}, "FFV1"},
                      NamedFormat{"raw.avi", {"-c:v", "rawvideo", "-pix_fmt", "yuv420p"}, "Uncompressed"},
                      NamedFormat{"animation.gif", {"-c:v", "gif"}, "GIF"},
                      NamedFormat{"lecture.ogv", {"-c:v", "libtheora"}, "Theora"},
                      NamedFormat{"old.rm", {"-c:v", "rv20"}, "RealVideo 2.0"}),
    [](const ::testing::TestParamInfo<NamedFormat>& p) {
        std::string name = p.param.file;
        for (char& ch : name) ch = ch == '.' ? '_' : ch;
        return name;
    });

TEST(ProbeTexts, WhatCannotBeDecoded) {
    av::MediaType type;
    type.codec = av::CodecId::Hevc;
    EXPECT_EQ(unreadable_codec_text(type), "This video is HEVC (H.265), and this PC has no decoder for it.");
    type.codec = av::CodecId::Av1;
    EXPECT_EQ(unreadable_codec_text(type), "This video is AV1, and this PC has no decoder for it.");
    type.codec = av::CodecId::Vp9;
    EXPECT_EQ(unreadable_codec_text(type), "This video is VP9, and this PC has no decoder for it.");
    type.codec = av::CodecId::Mpeg2;
    EXPECT_EQ(unreadable_codec_text(type), "This video’s format (MPEG-2) can’t be read on this PC.");
}

// How the failure to open a file is told, whoever runs the tests: the
// conversion tests see the refusal itself where the system gives one.
TEST(ProbeTexts, WhyAFileCouldNotBeOpened) {
    const std::string not_allowed = "Tamsel isn’t allowed to read this file.";
    const std::string unreadable = "This file can’t be read as a video.";
    const struct {
        int code;
        std::string text;
    } cases[] = {
        {AVERROR(EACCES), not_allowed},
        {AVERROR(EPERM), not_allowed},
        {AVERROR(ENAMETOOLONG),
         "The path to this file is too long to open. Move the file to a folder with a shorter path."},
        {AVERROR(ENOENT), "This file doesn’t exist."},
        {AVERROR(ENOTDIR), "This file doesn’t exist."},
        {AVERROR(EISDIR), unreadable},
        {AVERROR_INVALIDDATA, unreadable},
        {0, unreadable},
    };
    for (const auto& c : cases) EXPECT_EQ(unreadable_file_text(av::ffmpeg_error(c.code)), c.text) << c.code;
}

}  // namespace
}  // namespace tamsel
