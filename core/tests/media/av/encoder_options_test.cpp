/*
 * Pins down the settings the program chooses for each video encoder. The first test opens real
 * x264 and x265 encoders for each kind of pass, then checks the rates, threads, pixel format and
 * options read back from the opened run. The second calls the x264 and x265 option builders
 * directly, so options equal to an encoder's defaults are seen as well. The third calls the NVENC
 * and VA-API builders, which need no hardware. Each test walks a table of cases, and
 * with_analysis_named turns the per-run analysis path into "{analysis}" so the tables can be
 * written once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/av/av.h"
#include "media/av/encoder_setup.h"
#include "test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tamsel {
namespace {

namespace fs = std::filesystem;

using Options = std::vector<std::pair<std::string, std::string>>;

// The settings of a 256 × 256 stream at 30 fps and 1 Mbit/s; 90 pictures
// (3 s) unless a case says otherwise.
av::VideoStreamSettings settings_of(bool hevc, av::EncoderPass pass, const fs::path& analysis) {
    // Every field the tests rely on is set here. For example, gop 60 is what run.gop is expected
    // to equal, and 1'000'000 is the bit rate every run must report.
    av::VideoStreamSettings settings;
    settings.input.raw = av::RawFormat::NV12;
    settings.hevc = hevc;
    settings.width = 256;
    settings.height = 256;
    settings.frame_rate = {30, 1};
    settings.bit_rate = 1'000'000;
    settings.gop = 60;
    settings.frames = 90;
    settings.pass = pass;
    settings.analysis = analysis;
    return settings;
}

// The analysis file's name in an option stands as "{analysis}".
Options with_analysis_named(Options options, const fs::path& analysis) {
    // Works on its own copy, since options is taken by value, and rewrites each value in place.
    for (auto& [name, value] : options) {
        // Each search starts again from the beginning of the value, so every occurrence is
        // replaced; for example "log-level=error:pass=1:stats=<path>" becomes
        // "log-level=error:pass=1:stats={analysis}".
        for (std::size_t at; (at = value.find(analysis.native())) != std::string::npos;) {
            value.replace(at, analysis.native().size(), "{analysis}");
        }
    }
    return options;
}

// Writes one "name=value" line per option, so a failed comparison prints the whole list as it was
// read.
std::string shown(const Options& options) {
    std::string all;
    for (const auto& [name, value] : options) all += name + "=" + value + "\n";
    return all;
}

// The settings x264 and x265 are opened with, read back from each encoder as
// it was opened, for every kind of pass the program runs and the others
// benchmarks try: a change to any option, the rate cap, the pass or the
// picture format is seen here. An option read back at its default is not
// listed (x264's "medium", its fast first pass), and x264's analysis file
// goes by its first name. A final pass is opened on the analysis file its
// own analysis pass wrote.
TEST(EncoderOptions, SoftwareEncodersAreOpenedWithTheOptionsOfTheirPass) {
    // hardware_concurrency may return 0 when the count is unknown, so at least one core is
    // counted.
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    // The expected x264 thread count is one and a half times the cores, kept between 1 and 6. For
    // example, 1 core gives 1 (3/2 truncates), 2 give 3, and 4 or more give 6.
    const int x264_threads = static_cast<int>(std::clamp(cores * 3 / 2, 1u, 6u));
    av::X264TwoPassSettings bench;  // other settings a benchmark tries: no cap, x264's own tolerance
    // With these settings, both passes expect only preset "slow", profile and passlogfile. They
    // expect no psy-rd or x264-params entry, and a cap, buffer and occupancy of 0.
    bench.final_preset = "slow";
    bench.psy_rd = true;
    bench.tolerance_by_length = false;
    struct Case {
        const char* name;
        bool hevc;
        av::EncoderPass pass;
        std::uint64_t frames;
        bool ten_bit;
        bool held_to_rate;
        const char* preset;  // "": the program's own
        std::optional<av::X264TwoPassSettings> x264;
        AVPixelFormat format;
        int threads;
        // The expected rate cap, buffer size and initial buffer occupancy of the run; all three
        // are 0 where no cap is set, as in the bench cases.
        std::int64_t max_rate, buffer, occupancy;
        // The expected options as read back, with the analysis path written as "{analysis}".
        Options options;
    };
    using P = av::EncoderPass;
    // With the program's own settings, x264's two passes expect a cap of twice the 1'000'000 rate,
    // a buffer of 4'000'000 and occupancy 2'000'000. A single pass, or a final pass held to its
    // rate, is capped at the rate itself. x265 expects threads 0, a cap and buffer equal to the
    // rate, and an empty buffer at start. ratetol is 0.100 for 90 pictures (3 s) but 1.000 for
    // 2700 (90 s).
    const Case cases[] = {
        {"x264, one pass of unknown length", false, P::Single, 0, false, false, "", std::nullopt, AV_PIX_FMT_NV12,
         x264_threads, 1'000'000, 2'000'000, 1'000'000,
         {{"preset", "veryfast"}, {"profile", "high"}, {"rc-lookahead", "10"}}},
        {"x264, one pass at a preset of the bench's", false, P::Single, 90, false, false, "ultrafast",
         std::nullopt, AV_PIX_FMT_NV12, x264_threads, 1'000'000, 2'000'000, 1'000'000,
         {{"preset", "ultrafast"}, {"profile", "high"}, {"rc-lookahead", "10"}}},
        {"x264, analysis pass", false, P::Analysis, 90, false, false, "", std::nullopt, AV_PIX_FMT_NV12,
         x264_threads, 2'000'000, 4'000'000, 2'000'000,
         {{"profile", "high"}, {"passlogfile", "{analysis}"}, {"psy-rd", "0:0"},
          {"x264-params", "me=hex:subme=5"}}},
        {"x264, final pass", false, P::Final, 90, false, false, "", std::nullopt, AV_PIX_FMT_NV12, x264_threads,
         2'000'000, 4'000'000, 2'000'000,
         {{"profile", "high"}, {"passlogfile", "{analysis}"}, {"psy-rd", "0:0"},
          {"x264-params", "ratetol=0.100:ref=5:subme=8"}}},
        {"x264, final pass of a minute and a half", false, P::Final, 2700, false, false, "", std::nullopt,
         AV_PIX_FMT_NV12, x264_threads, 2'000'000, 4'000'000, 2'000'000,
         {{"profile", "high"}, {"passlogfile", "{analysis}"}, {"psy-rd", "0:0"},
          {"x264-params", "ratetol=1.000:ref=5:subme=8"}}},
        {"x264, final pass held to its rate", false, P::Final, 90, false, true, "", std::nullopt, AV_PIX_FMT_NV12,
         x264_threads, 1'000'000, 2'000'000, 1'000'000,
         {{"profile", "high"}, {"passlogfile", "{analysis}"}, {"psy-rd", "0:0"},
          {"x264-params", "ratetol=0.100:ref=5:subme=8"}}},
        {"x264, analysis pass of the bench's settings", false, P::Analysis, 90, false, false, "", bench,
         AV_PIX_FMT_NV12, x264_threads, 0, 0, 0, {{"preset", "slow"}, {"profile", "high"}, {"passlogfile", "{analysis}"}}},
        {"x264, final pass of the bench's settings", false, P::Final, 90, false, false, "", bench, AV_PIX_FMT_NV12,
         x264_threads, 0, 0, 0, {{"preset", "slow"}, {"profile", "high"}, {"passlogfile", "{analysis}"}}},
        {"x265, one pass of unknown length", true, P::Single, 0, false, false, "", std::nullopt, AV_PIX_FMT_YUV420P,
         0, 1'000'000, 1'000'000, 0,
         {{"preset", "superfast"}, {"profile", "main"}, {"x265-params", "log-level=error"}}},
        {"x265, one pass at a preset of the bench's", true, P::Single, 90, false, false, "ultrafast", std::nullopt,
         AV_PIX_FMT_YUV420P, 0, 1'000'000, 1'000'000, 0,
         {{"preset", "ultrafast"}, {"profile", "main"}, {"x265-params", "log-level=error"}}},
        {"x265, analysis pass in 10 bits", true, P::Analysis, 90, true, false, "", std::nullopt,
         AV_PIX_FMT_YUV420P10LE, 0, 1'000'000, 1'000'000, 0,
         {{"preset", "faster"}, {"profile", "main10"},
          {"x265-params", "log-level=error:pass=1:stats={analysis}"}}},
        {"x265, final pass", true, P::Final, 90, false, false, "", std::nullopt, AV_PIX_FMT_YUV420P, 0, 1'000'000,
         1'000'000, 0,
         {{"preset", "faster"}, {"profile", "main"}, {"x265-params", "log-level=error:pass=2:stats={analysis}"}}},
    };
    // Each case gets its own temporary folder, so an analysis file written by one case is never
    // read by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir dir;
        const fs::path analysis = dir / "analysis";
        av::VideoStreamSettings settings = settings_of(c.hevc, c.pass, analysis);
        settings.frames = c.frames;
        settings.ten_bit = c.ten_bit;
        settings.held_to_rate = c.held_to_rate;
        settings.preset = c.preset;
        settings.x264 = c.x264;
        // The analysis encoder copies the final settings with only the pass changed, so it uses
        // the same analysis path the final pass opens.
        if (c.pass == av::EncoderPass::Final) {
            // The final pass reads what an analysis pass wrote.
            av::VideoStreamSettings first = settings;
            first.pass = av::EncoderPass::Analysis;
            Result<av::VideoEncoder, av::Error> analysing = av::open_video_encoder(first, nullptr, true);
            ASSERT_TRUE(analysing) << analysing.failure().text;
            // ASSERT ends the case if the analysis encoder cannot open or encode a picture,
            // because checking the final pass would then rest on an analysis that was never
            // written.
            ASSERT_TRUE(av::encode_test_picture(*analysing));
        }
        const Result<av::VideoEncoder, av::Error> opened = av::open_video_encoder(settings, nullptr, true);
        ASSERT_TRUE(opened) << opened.failure().text;
        const av::EncoderRun& run = opened->run;
        EXPECT_EQ(run.encoder, c.hevc ? "libx265" : "libx264");
        EXPECT_EQ(opened->display_name, c.hevc ? "x265" : "x264");
        EXPECT_EQ(run.pass, c.pass);
        // x264 receives its analysis or final pass as codec flags. x265 never does, because its
        // pass travels inside x265-params.
        EXPECT_EQ(run.pass_in_flags, !c.hevc && c.pass != av::EncoderPass::Single);
        // For software encoders the context's format and the software format are the same: NV12
        // for x264, and planar 4:2:0 for x265, in 10-bit little-endian when asked.
        EXPECT_EQ(opened->context->pix_fmt, c.format);
        EXPECT_EQ(opened->software_format, c.format);
        // The bit rate is the settings' 1'000'000 in every case; only the cap, buffer and
        // occupancy vary.
        EXPECT_EQ(run.bit_rate, 1'000'000);
        EXPECT_EQ(run.max_rate, c.max_rate);
        EXPECT_EQ(run.buffer_size, c.buffer);
        EXPECT_EQ(run.initial_occupancy, c.occupancy);
        EXPECT_EQ(run.gop, 60);
        EXPECT_EQ(run.threads, c.threads);
        // Paths are replaced before comparing, because each case's temporary folder differs from
        // run to run.
        const Options options = with_analysis_named(run.options, analysis);
        EXPECT_EQ(options, c.options) << shown(options);
    }
}

// Every option x264 and x265 are given, those that equal the encoder's own
// default included (x264's "medium" and fast first pass, which an encoder
// read back does not list): the preset of each pass, the analysis file, and
// x265's pass among its own parameters.
TEST(EncoderOptions, SoftwareEncodersAreToldEveryOptionOfTheirPass) {
    using P = av::EncoderPass;
    // A fixed path is enough here: the builders only write it into options, and no encoder is
    // opened.
    const fs::path analysis = "/copies/.analysis";
    struct Case {
        const char* name;
        // The builder a case calls, av::x264_options or av::x265_options, both taking the stream
        // settings.
        av::EncoderOptions (*options_of)(const av::VideoStreamSettings&);
        bool hevc;
        P pass;
        std::uint64_t frames;
        bool ten_bit;
        AVPixelFormat format;
        int pass_flags;
        Options options;
        Options x265_params;
    };
    // Unlike the read-back options, x264's analysis and final passes both list preset "medium",
    // the stats path and fastfirstpass 1. They differ only in x264-params and in the pass flag,
    // PASS1 or PASS2. x265 keeps pass and stats in its own parameters and has pass flags 0.
    const Case cases[] = {
        {"x264, one pass of unknown length", av::x264_options, false, P::Single, 0, false, AV_PIX_FMT_NV12, 0,
         {{"preset", "veryfast"}, {"profile", "high"}, {"rc-lookahead", "10"}}, {}},
        {"x264, analysis pass", av::x264_options, false, P::Analysis, 90, false, AV_PIX_FMT_NV12,
         AV_CODEC_FLAG_PASS1,
         {{"preset", "medium"}, {"profile", "high"}, {"stats", analysis}, {"fastfirstpass", "1"}, {"psy-rd", "0:0"},
          {"x264-params", "me=hex:subme=5"}},
         {}},
        {"x264, final pass", av::x264_options, false, P::Final, 90, false, AV_PIX_FMT_NV12, AV_CODEC_FLAG_PASS2,
         {{"preset", "medium"}, {"profile", "high"}, {"stats", analysis}, {"fastfirstpass", "1"}, {"psy-rd", "0:0"},
          {"x264-params", "ratetol=0.100:ref=5:subme=8"}},
         {}},
        {"x265, one pass of unknown length", av::x265_options, true, P::Single, 0, false, AV_PIX_FMT_YUV420P, 0,
         {{"preset", "superfast"}, {"profile", "main"}}, {{"log-level", "error"}}},
        {"x265, analysis pass in 10 bits", av::x265_options, true, P::Analysis, 90, true, AV_PIX_FMT_YUV420P10LE, 0,
         {{"preset", "faster"}, {"profile", "main10"}}, {{"log-level", "error"}, {"pass", "1"}, {"stats", analysis}}},
        {"x265, final pass", av::x265_options, true, P::Final, 90, false, AV_PIX_FMT_YUV420P, 0,
         {{"preset", "faster"}, {"profile", "main"}}, {{"log-level", "error"}, {"pass", "2"}, {"stats", analysis}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        av::VideoStreamSettings settings = settings_of(c.hevc, c.pass, analysis);
        settings.frames = c.frames;
        settings.ten_bit = c.ten_bit;
        // The builder runs without opening an encoder. The pixel format is settled, but the
        // software format stays NONE and the profile stays UNKNOWN in every software case.
        const av::EncoderOptions options = c.options_of(settings);
        EXPECT_EQ(options.pixel_format, c.format);
        EXPECT_EQ(options.software_format, AV_PIX_FMT_NONE);
        EXPECT_EQ(options.profile, FF_PROFILE_UNKNOWN);
        EXPECT_EQ(options.pass_flags, c.pass_flags);
        EXPECT_EQ(options.options, c.options) << shown(options.options);
        EXPECT_EQ(options.x265_params, c.x265_params) << shown(options.x265_params);
    }
}

// The hardware encoders' options, which can be read without their hardware:
// held to the planned rate with a buffer of one second of it, in NV12 or (HEVC
// Main 10 alone) P010, uploaded to VA-API surfaces from that format. They
// make one pass, whatever the settings say of presets and passes.
TEST(EncoderOptions, HardwareEncodersAreHeldToThePlannedRateInTheirProfile) {
    // software_format is the format frames are uploaded from for VA-API, and NONE for NVENC.
    // profile is a number for VA-API, while NVENC names its profile among its options.
    struct Case {
        const char* name;
        av::EncoderOptions (*options_of)(const av::VideoStreamSettings&);
        bool hevc;
        bool ten_bit;
        AVPixelFormat format;
        AVPixelFormat software_format;
        int profile;
        Options options;
    };
    // H.264 stays 8-bit NV12 even when 10 bits are asked. Only HEVC moves to P010, as NVENC's
    // input or as VA-API's upload format, with the Main 10 profile.
    const Case cases[] = {
        {"NVENC H.264", av::nvenc_options, false, false, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE, FF_PROFILE_UNKNOWN,
         {{"rc", "cbr"}, {"profile", "high"}}},
        {"NVENC H.264 asked for 10 bits", av::nvenc_options, false, true, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE,
         FF_PROFILE_UNKNOWN, {{"rc", "cbr"}, {"profile", "high"}}},
        {"NVENC HEVC", av::nvenc_options, true, false, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE, FF_PROFILE_UNKNOWN,
         {{"rc", "cbr"}, {"profile", "main"}}},
        {"NVENC HEVC Main 10", av::nvenc_options, true, true, AV_PIX_FMT_P010LE, AV_PIX_FMT_NONE,
         FF_PROFILE_UNKNOWN, {{"rc", "cbr"}, {"profile", "main10"}}},
        {"VA-API H.264", av::vaapi_options, false, false, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12, FF_PROFILE_H264_HIGH,
         {{"rc_mode", "CBR"}}},
        {"VA-API H.264 asked for 10 bits", av::vaapi_options, false, true, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12,
         FF_PROFILE_H264_HIGH, {{"rc_mode", "CBR"}}},
        {"VA-API HEVC", av::vaapi_options, true, false, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12, FF_PROFILE_HEVC_MAIN,
         {{"rc_mode", "CBR"}}},
        {"VA-API HEVC Main 10", av::vaapi_options, true, true, AV_PIX_FMT_VAAPI, AV_PIX_FMT_P010LE,
         FF_PROFILE_HEVC_MAIN_10, {{"rc_mode", "CBR"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A single pass needs no analysis file, so the path is left empty.
        av::VideoStreamSettings settings = settings_of(c.hevc, av::EncoderPass::Single, {});
        settings.ten_bit = c.ten_bit;
        // A second set of settings asks for a final pass, an analysis file, a slow preset and a
        // rate hold. Both sets must give the same options, since the hardware encoders make one
        // pass.
        av::VideoStreamSettings two_passes = settings;
        two_passes.pass = av::EncoderPass::Final;
        two_passes.analysis = "/nowhere/analysis";
        two_passes.preset = "slow";
        two_passes.held_to_rate = true;
        for (const av::VideoStreamSettings& each : {settings, two_passes}) {
            const av::EncoderOptions options = c.options_of(each);
            EXPECT_EQ(options.pixel_format, c.format);
            EXPECT_EQ(options.software_format, c.software_format);
            EXPECT_EQ(options.profile, c.profile);
            EXPECT_EQ(options.pass_flags, 0);
            // The cap equals the 1'000'000 rate, and the buffer holds one second of it, 1'000'000,
            // starting empty (occupancy 0).
            EXPECT_EQ(options.max_rate, 1'000'000);
            EXPECT_EQ(options.buffer_size, 1'000'000);
            EXPECT_EQ(options.initial_occupancy, 0);
            // Neither hardware builder sets a thread count or any x265 parameters.
            EXPECT_EQ(options.threads, 0);
            EXPECT_EQ(options.options, c.options) << shown(options.options);
            EXPECT_TRUE(options.x265_params.empty());
        }
    }
}

}  // namespace
}  // namespace tamsel
