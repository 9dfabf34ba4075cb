#include "planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tamsel {
namespace {

const Destination kDiscord = Destination::discord(DiscordTier::Free);

VideoInfo full_hd(double seconds, double fps = 30) {
    VideoInfo video;
    video.codec_name = "H.264";
    video.duration = seconds;
    video.fps = fps;
    video.file_bytes = 153'600'000;
    video.video_bitrate = 8'000'000;
    video.audio_bitrate = 160'000;
    video.width = 1920;
    video.height = 1080;
    video.channels = 2;
    video.sample_rate = 48'000;
    video.has_audio = true;
    return video;
}

const Plan& ready_plan(const PlanResult& result) {
    EXPECT_TRUE(result.is_ready()) << result.too_long.message;
    return result.plan;
}

TEST(Planner, OneMinuteFullHdForDiscordPlans720p) {
    const Plan plan = ready_plan(plan_copy(full_hd(60), kDiscord, std::nullopt, false, 1.0));
    EXPECT_EQ(plan.limit, 20'000'000u);
    EXPECT_EQ(plan.target, 19'168'000);
    EXPECT_EQ(plan.width, 1280);
    EXPECT_EQ(plan.height, 720);
    EXPECT_EQ(plan.fps, 30);
    EXPECT_EQ(plan.audio_bitrate, 128'000);
    // The whole V0; the source's 8 Mbit/s would allow up to 4,088,889.
    EXPECT_EQ(plan.video_bitrate, 2'389'397u);
    EXPECT_EQ(plan.estimated_bytes, 19'168'000u);
    EXPECT_EQ(plan.sample_rate, 48'000);
    EXPECT_EQ(plan.channels, 2);
    EXPECT_EQ(plan.codec, Codec::H264);
    EXPECT_EQ(plan.duration, 60);
    EXPECT_FALSE(plan.low_quality);
    EXPECT_FALSE(plan.already_fits);
    EXPECT_FALSE(plan.hdr_to_sdr);
    EXPECT_FALSE(plan.keep_hdr);
}

TEST(Planner, SixtyFpsSourceTriesThirtyBeforeASmallerPicture) {
    const Plan at30 = ready_plan(plan_copy(full_hd(60, 30), kDiscord, std::nullopt, false, 1.0));
    const Plan at60 = ready_plan(plan_copy(full_hd(60, 60), kDiscord, std::nullopt, false, 1.0));
    EXPECT_EQ(at60.width, at30.width);
    EXPECT_EQ(at60.height, at30.height);
    EXPECT_EQ(at60.fps, 30);
    EXPECT_EQ(at60.video_bitrate, at30.video_bitrate);
    EXPECT_EQ(at60.estimated_bytes, at30.estimated_bytes);
}

TEST(Planner, TenMinutesIsTooLongAndSaysHowMuchFits) {
    const PlanResult result = plan_copy(full_hd(600), kDiscord, std::nullopt, false, 1.0);
    ASSERT_TRUE(result.is_too_long());
    EXPECT_EQ(result.too_long.title, "Too long for 20 MB");
    EXPECT_EQ(result.too_long.fits_seconds, 342.0);
    EXPECT_EQ(result.too_long.message, "At the lowest quality that still looks okay, 5:42 of it fits in 20 MB.");
    EXPECT_TRUE(result.too_long.low_quality_fits);
    EXPECT_DOUBLE_EQ(how_long_fits(full_hd(600), *destination_spec(kDiscord), true), 874.7);
}

TEST(Planner, TenMinutesFitsAtLowQualityWhenAllowed) {
    const Plan plan = ready_plan(plan_copy(full_hd(600), kDiscord, std::nullopt, true, 1.0));
    EXPECT_EQ(plan.width, 426);
    EXPECT_EQ(plan.height, 240);
    EXPECT_EQ(plan.fps, 30);
    EXPECT_TRUE(plan.low_quality);
    EXPECT_EQ(plan.audio_bitrate, 96'000);
    EXPECT_EQ(plan.video_bitrate, 155'739u);
}

TEST(Planner, TooLongEvenAtLowQualitySaysSo) {
    // Twenty minutes need more than 874.7 s.
    const PlanResult result = plan_copy(full_hd(1200), kDiscord, std::nullopt, true, 1.0);
    ASSERT_TRUE(result.is_too_long());
    EXPECT_EQ(result.too_long.fits_seconds, 874.7);
    EXPECT_FALSE(result.too_long.low_quality_fits);  // already allowed
    EXPECT_EQ(result.too_long.message, "At the lowest quality that still looks okay, 14:34 of it fits in 20 MB.");

    const PlanResult without_low = plan_copy(full_hd(1200), kDiscord, std::nullopt, false, 1.0);
    ASSERT_TRUE(without_low.is_too_long());
    EXPECT_FALSE(without_low.too_long.low_quality_fits);  // 874.7 s < 1200 s
}

TEST(Planner, NotEvenASecondFits) {
    VideoInfo banner = full_hd(60);
    banner.width = 36'000;
    banner.height = 360;
    const PlanResult result = plan_copy(banner, Destination::custom(1), std::nullopt, false, 1.0);
    ASSERT_TRUE(result.is_too_long());
    EXPECT_LT(result.too_long.fits_seconds, 1);
    EXPECT_EQ(result.too_long.title, "Too long for 1 MB");
    EXPECT_EQ(result.too_long.message, "Not even a second of it fits in 1 MB.");
}

TEST(Planner, SilentVideoGivesTheWholeRateToThePicture) {
    VideoInfo silent = full_hd(60);
    silent.has_audio = false;
    silent.audio_bitrate = 0;
    silent.video_bitrate = 0;
    const Plan plan = ready_plan(plan_copy(silent, kDiscord, std::nullopt, false, 1.0));
    EXPECT_EQ(plan.audio_bitrate, 0);
    EXPECT_EQ(plan.width, 1280);
    EXPECT_EQ(plan.video_bitrate, 2'517'397u);  // all of 19,168,000 × 8 × 0.985 ÷ 60
    EXPECT_EQ(plan.estimated_bytes, 19'168'000u);
}

TEST(Planner, RichSoundDropsWhenOnlyThatLetsTheSmallestPictureFit) {
    // A 3518 × 360 picture at 30 fps needs 1,899,720 bit/s; 75 s in 20 MB
    // leave 2,013,918 bit/s: too little with 128 kbit/s sound, enough with 96.
    VideoInfo wide = full_hd(75);
    wide.width = 3518;
    wide.height = 360;
    wide.video_bitrate = 0;
    const Plan plan = ready_plan(plan_copy(wide, kDiscord, std::nullopt, false, 1.0));
    EXPECT_EQ(plan.width, 3518);
    EXPECT_EQ(plan.height, 360);
    EXPECT_EQ(plan.audio_bitrate, 96'000);
    EXPECT_EQ(plan.video_bitrate, 1'917'917u);
}

TEST(Planner, PlanDurationFollowsTheTrimAndIsAtLeastATenth) {
    EXPECT_EQ(ready_plan(plan_copy(full_hd(0), kDiscord, std::nullopt, false, 1.0)).duration, 0.1);
    EXPECT_EQ(planned_duration(full_hd(60), TrimRange{10, 10}), 0.1);
    EXPECT_EQ(planned_duration(full_hd(60), TrimRange{20, 10}), 0.1);
    EXPECT_EQ(planned_duration(full_hd(std::nan("")), std::nullopt), 0.1);
    EXPECT_EQ(ready_plan(plan_copy(full_hd(600), kDiscord, TrimRange{100, 130}, false, 1.0)).duration, 30);
}

TEST(Planner, AlreadyFitsOnlyForAWholeSourceWithinTheLimit) {
    VideoInfo small = full_hd(60);
    small.file_bytes = 15'000'000;
    EXPECT_TRUE(ready_plan(plan_copy(small, Destination::email(), std::nullopt, false, 1.0)).already_fits);
    EXPECT_FALSE(ready_plan(plan_copy(small, Destination::email(), TrimRange{0, 30}, false, 1.0)).already_fits);
    small.file_bytes = 0;
    EXPECT_FALSE(ready_plan(plan_copy(small, Destination::email(), std::nullopt, false, 1.0)).already_fits);
    small.file_bytes = 18'000'001;
    EXPECT_FALSE(ready_plan(plan_copy(small, Destination::email(), std::nullopt, false, 1.0)).already_fits);
}

// A 25-minute lecture of slides at 320 × 240 and 10 fps with thin sound: its
// file spends some 69 kbit/s, half of what the planner's smallest copy that
// still looks okay needs (38.4 kbit/s of picture and 96 of sound).
VideoInfo lecture(std::uint64_t file_bytes = 13'000'000) {
    VideoInfo video;
    video.codec_name = "H.264";
    video.duration = 1500;
    video.fps = 10;
    video.file_bytes = file_bytes;
    video.audio_bitrate = 32'000;
    video.video_bitrate = static_cast<double>(file_bytes) * 8 / 1500 - 32'000;
    video.width = 320;
    video.height = 240;
    video.channels = 1;
    video.sample_rate = 22'050;
    video.has_audio = true;
    return video;
}

// A 9 KB clip of a few seconds whose rates the file doesn't tell.
VideoInfo tiny_clip() {
    VideoInfo video;
    video.duration = 4.7;
    video.fps = 30;
    video.file_bytes = 9'000;
    video.width = 320;
    video.height = 240;
    video.has_audio = true;
    return video;
}

// A minute of phone video, 1080p, whose file (15 MB) leaves room under the
// e-mail limit; its rates are not in the file.
VideoInfo phone_clip() {
    VideoInfo video = full_hd(60);
    video.file_bytes = 15'000'000;
    video.video_bitrate = 0;
    video.audio_bitrate = 0;
    return video;
}

// Ten minutes of 1080p in 15 MB: a copy that still looks okay at normal
// quality is larger than the file, one at low quality is not.
VideoInfo lean_talk() {
    VideoInfo video = full_hd(600);
    video.file_bytes = 15'000'000;
    video.video_bitrate = 0;
    video.audio_bitrate = 0;
    return video;
}

// Files that fit their limit as they are, as people send them.
VideoInfo lean(VideoInfo video, const char* codec, bool plays_everywhere) {
    video.codec_name = codec;
    video.plays_everywhere = plays_everywhere;
    return video;
}

// A 25-minute lecture of 9.7 MB in an MP4 that plays everywhere.
VideoInfo mp4_lecture() { return lean(lecture(9'700'000), "H.264", true); }

// Five minutes of 640 × 360 HEVC in Matroska, 5.8 MB, whose rates the file
// doesn't tell: its sound's is measured from its packets, its picture's is
// the rest.
VideoInfo hevc_mkv() {
    VideoInfo video;
    video.codec_name = "HEVC";
    video.duration = 300;
    video.fps = 30;
    video.file_bytes = 5'800'000;
    video.audio_bitrate = 48'000;
    video.video_bitrate = 5'800'000.0 * 8 / 300 - 48'000;
    video.width = 640;
    video.height = 360;
    video.has_audio = true;
    return video;
}

// Two minutes of a 1080p screen recording in VP9 and Opus, 3.3 MB.
VideoInfo vp9_webm() {
    VideoInfo video = full_hd(120);
    video.codec_name = "VP9";
    video.file_bytes = 3'300'000;
    video.video_bitrate = 0;
    video.audio_bitrate = 0;
    return video;
}

// A 132 KB H.264 clip of eight seconds, 480 × 270, with thin sound.
VideoInfo tiny_mp4() {
    VideoInfo video;
    video.codec_name = "H.264";
    video.plays_everywhere = true;
    video.duration = 8;
    video.fps = 30;
    video.file_bytes = 132'000;
    video.audio_bitrate = 32'000;
    video.video_bitrate = 132'000.0 * 8 / 8 - 32'000;
    video.width = 480;
    video.height = 270;
    video.channels = 1;
    video.sample_rate = 44'100;
    video.has_audio = true;
    return video;
}

// Bits per pixel per frame that a plan gives its picture.
double density(const Plan& plan) {
    return static_cast<double>(plan.video_bitrate) / (static_cast<double>(plan.width) * plan.height * plan.fps);
}

// The floors, less the bit a rate may lose when it is rounded down.
constexpr double kNormalFloor = 0.05 - 1e-6;
constexpr double kLowFloor = 0.025 - 1e-6;

// Of a video whose kept part is within the destination's limit, the planner
// plans a copy (an MP4 that plays everywhere) wherever a copy that looks okay
// fits the limit, never "needs no copy". The copy is held to the original's
// bytes for the part where a copy that still looks okay fits in them;
// otherwise it gets the limit's budget, whatever the original plays on. No
// copy is leaner than the normal floor unless low quality is allowed and no
// copy at the normal floor fits (then no leaner than the low one), the
// retry's included. A copy is called low quality only where that is allowed
// and no copy at the normal floor fits the bytes it is held to, and stays so
// on a retry.
TEST(Planner, AVideoThatAlreadyFitsAlwaysGetsItsCopy) {
    enum class Budget { Own, Limit };
    const struct Case {
        const char* name;
        VideoInfo video;
        Destination destination;
        std::optional<TrimRange> trim;
        bool low;
        double factor;
        Budget budget;
        bool low_copy = false;
    } cases[] = {
        {"phone clip with bits to spare, for email", phone_clip(), Destination::email(), std::nullopt, false, 1.0,
         Budget::Own},
        {"phone clip for Discord", phone_clip(), kDiscord, std::nullopt, false, 1.0, Budget::Own},
        {"phone clip for WhatsApp", phone_clip(), Destination::whatsapp(), std::nullopt, false, 1.0, Budget::Own},
        {"half the phone clip for email", phone_clip(), Destination::email(), TrimRange{10, 40}, false, 1.0,
         Budget::Own},
        {"phone clip for email, second pass", phone_clip(), Destination::email(), std::nullopt, false, 0.9,
         Budget::Own},
        {"phone clip for Discord, low quality allowed", phone_clip(), kDiscord, std::nullopt, true, 1.0, Budget::Own},
        {"HEVC Matroska for email", hevc_mkv(), Destination::email(), std::nullopt, false, 1.0, Budget::Limit},
        {"HEVC Matroska for Discord", hevc_mkv(), kDiscord, std::nullopt, false, 1.0, Budget::Limit},
        {"ten seconds of the HEVC Matroska", hevc_mkv(), Destination::email(), TrimRange{10, 20}, false, 1.0,
         Budget::Limit},
        {"HEVC Matroska for email, second pass", hevc_mkv(), Destination::email(), std::nullopt, false, 0.9,
         Budget::Limit},
        {"VP9 screen recording for Discord", vp9_webm(), kDiscord, std::nullopt, false, 1.0, Budget::Limit},
        {"half the VP9 screen recording", vp9_webm(), kDiscord, TrimRange{0, 60}, false, 1.0, Budget::Limit},
        {"9 KB clip of no known format", tiny_clip(), kDiscord, std::nullopt, false, 1.0, Budget::Limit},
        {"half the 9 KB clip", tiny_clip(), kDiscord, TrimRange{1, 3.35}, false, 1.0, Budget::Limit},
        {"9 KB clip for 1 MB, low quality allowed", tiny_clip(), Destination::custom(1), std::nullopt, true, 1.0,
         Budget::Limit},
        // Originals that play everywhere but are leaner than any copy that
        // looks okay get a copy at the floor, larger than themselves.
        {"132 KB MP4 for Discord", tiny_mp4(), kDiscord, std::nullopt, false, 1.0, Budget::Limit},
        {"two seconds of the 132 KB MP4", tiny_mp4(), kDiscord, TrimRange{3, 5}, false, 1.0, Budget::Limit},
        {"MP4 lecture for Discord", mp4_lecture(), kDiscord, std::nullopt, false, 1.0, Budget::Limit},
        {"MP4 lecture for email", mp4_lecture(), Destination::email(), std::nullopt, false, 1.0, Budget::Limit},
        {"MP4 lecture for 15 MB, low quality allowed", mp4_lecture(), Destination::custom(15), std::nullopt, true,
         1.0, Budget::Limit},
        {"ten minutes of the MP4 lecture", mp4_lecture(), kDiscord, TrimRange{300, 900}, false, 1.0, Budget::Limit},
        {"MP4 lecture, second pass", mp4_lecture(), kDiscord, std::nullopt, false, 0.9, Budget::Limit},
        {"MP4 lecture, second pass, low quality allowed", mp4_lecture(), kDiscord, std::nullopt, true, 0.9,
         Budget::Limit},
        {"lecture of no known format for 4000 MB", lecture(), Destination::custom(4000), std::nullopt, false, 1.0,
         Budget::Limit},
        // Its thin sound kept thin, a copy that looks okay fits its bytes.
        {"lecture of exactly 20 MB", lecture(20'000'000), kDiscord, std::nullopt, false, 1.0, Budget::Own},
        {"lean talk for Discord, low quality allowed", lean_talk(), kDiscord, std::nullopt, true, 1.0, Budget::Own,
         true},
        {"lean talk for Discord, low quality allowed, second pass", lean_talk(), kDiscord, std::nullopt, true, 0.9,
         Budget::Own, true},
        // A part of a file over the limit that is itself within it.
        {"ten seconds of a 40 MB MP4 lecture", lean(lecture(40'000'000), "H.264", true), kDiscord,
         TrimRange{0, 10}, false, 1.0, Budget::Own},
    };
    for (const Case& c : cases) {
        const PlanResult result = plan_copy(c.video, c.destination, c.trim, c.low, c.factor);
        ASSERT_TRUE(result.is_ready()) << c.name << ": " << result.too_long.message;
        const Plan& plan = result.plan;
        const double kept = c.trim ? (c.trim->end - c.trim->start) / c.video.duration : 1.0;
        const double own = kept * static_cast<double>(c.video.file_bytes);
        const std::uint64_t limit = destination_spec(c.destination)->max_bytes;
        EXPECT_EQ(plan.limit, limit) << c.name;
        EXPECT_EQ(plan.already_fits, !c.trim && c.video.file_bytes <= limit) << c.name;
        EXPECT_LE(plan.estimated_bytes, static_cast<std::uint64_t>(*plan.target)) << c.name;
        EXPECT_LE(static_cast<double>(*plan.target), static_cast<double>(limit) * 0.96 * c.factor) << c.name;
        if (c.budget == Budget::Own) {
            EXPECT_LE(static_cast<double>(plan.estimated_bytes), own * c.factor) << c.name;
            EXPECT_EQ(plan.own_bytes, static_cast<std::uint64_t>(own)) << c.name;
        } else {
            EXPECT_FALSE(plan.own_bytes) << c.name;
        }
        EXPECT_EQ(plan.width % 2 + plan.height % 2, 0) << c.name;
        EXPECT_EQ(plan.low_quality, c.low_copy) << c.name;
        EXPECT_GE(density(plan), c.low_copy ? kLowFloor : kNormalFloor) << c.name;
        EXPECT_LE(density(plan), 0.2 + 1e-9) << c.name;
    }
}

// Ten minutes of 640 × 360 HEVC in Matroska, 9.7 MB, with thin sound: it fits
// a custom 10 MB as it is, but a copy that looks okay at 360p would need
// more, whatever its sound gets.
VideoInfo lean_hevc_mkv(double sound) {
    VideoInfo video;
    video.codec_name = "HEVC";
    video.duration = 600;
    video.fps = 30;
    video.file_bytes = 9'700'000;
    video.width = 640;
    video.height = 360;
    video.has_audio = true;
    video.audio_bitrate = sound;
    video.video_bitrate = 9'700'000.0 * 8 / 600 - sound;
    return video;
}

// Where no copy that looks okay fits the limit, a file that fits as it is
// gets the too-long card's verdict, in words true of it, instead of a copy far
// worse than itself; with low quality allowed, the copy is planned at the low
// floor when that fits, and the verdict stands when it doesn't.
TEST(Planner, AFileThatFitsButNoOkayCopyDoesIsToldSo) {
    const Destination ten = Destination::custom(10);
    const PlanResult plan = plan_copy(lean_hevc_mkv(32'000), ten, std::nullopt, false, 1.0);
    ASSERT_TRUE(plan.is_too_long()) << plan.plan.width << " × " << plan.plan.height << " at " << density(plan.plan);
    EXPECT_EQ(plan.too_long.title, "Too long for a copy in 10 MB");
    // 9,568,000 bytes over 345,600 bit/s of picture and 31,360 of sound, a
    // little less than the original's 32,000.
    EXPECT_EQ(plan.too_long.fits_seconds, 200.0);
    EXPECT_EQ(plan.too_long.message,
              "The original fits in 10 MB as it is, but a copy that looks okay would need more: 3:20 of it fits.");
    EXPECT_TRUE(plan.too_long.low_quality_fits);

    // Allowed lower quality, it gets a 240p copy at the low floor, its sound
    // held to the original's.
    const Plan low = ready_plan(plan_copy(lean_hevc_mkv(32'000), ten, std::nullopt, true, 1.0));
    EXPECT_TRUE(low.low_quality);
    EXPECT_EQ(low.height, 240);
    EXPECT_EQ(low.audio_bitrate, 31'360);
    EXPECT_GE(density(low), kLowFloor);
    EXPECT_LE(low.estimated_bytes, static_cast<std::uint64_t>(*low.target));

    // Keeping what fits gives a copy that looks okay.
    const Plan kept = ready_plan(plan_copy(lean_hevc_mkv(32'000), ten, TrimRange{0, 200.0}, false, 1.0));
    EXPECT_FALSE(kept.low_quality);
    EXPECT_EQ(kept.height, 360);
    EXPECT_GE(density(kept), kNormalFloor);

    // With rich sound not even the low floor fits the whole: the verdict
    // stands, with low quality allowed too, and says how much of it fits.
    const PlanResult rich = plan_copy(lean_hevc_mkv(128'000), ten, std::nullopt, false, 1.0);
    ASSERT_TRUE(rich.is_too_long());
    EXPECT_FALSE(rich.too_long.low_quality_fits);
    const PlanResult rich_low = plan_copy(lean_hevc_mkv(128'000), ten, std::nullopt, true, 1.0);
    ASSERT_TRUE(rich_low.is_too_long());
    EXPECT_EQ(rich_low.too_long.message,
              "The original fits in 10 MB as it is, but a copy that looks okay would need more: 7:16 of it fits.");

    // The lean talk of ten minutes, for Discord, as it was.
    const PlanResult talk = plan_copy(lean_talk(), kDiscord, std::nullopt, false, 1.0);
    ASSERT_TRUE(talk.is_too_long());
    EXPECT_EQ(talk.too_long.title, "Too long for a copy in 20 MB");
}

// Over a spread of files that fit as they are and do not play everywhere, a
// plan is a copy at or over its floor, or a verdict; never a copy below it.
TEST(Planner, NoCopyOfAFileThatFitsIsPlannedBelowItsFloor) {
    const Destination destinations[] = {Destination::custom(1), Destination::custom(10), kDiscord,
                                        Destination::email(), Destination::whatsapp()};
    for (const Destination& destination : destinations) {
        const double limit = static_cast<double>(destination_spec(destination)->max_bytes);
        for (double seconds : {5.0, 60.0, 600.0, 3600.0}) {
            for (double sound : {0.0, 24'000.0, 160'000.0}) {
                for (bool low : {false, true}) {
                    VideoInfo video = lean_hevc_mkv(sound);
                    video.duration = seconds;
                    video.file_bytes = static_cast<std::uint64_t>(limit * 0.97);
                    video.video_bitrate = std::max(static_cast<double>(video.file_bytes) * 8 / seconds - sound, 0.0);
                    const PlanResult result = plan_copy(video, destination, std::nullopt, low, 1.0);
                    if (result.is_too_long()) continue;
                    const Plan& plan = result.plan;
                    const std::string name =
                        fmt::format("{} s, sound {}, low {}, {}", seconds, sound, low, destination_key(destination));
                    EXPECT_GE(density(plan), plan.low_quality ? kLowFloor : kNormalFloor) << name;
                    EXPECT_TRUE(low || !plan.low_quality) << name;
                    if (sound > 0) {
                        EXPECT_LE(plan.audio_bitrate, sound) << name;
                    }
                }
            }
        }
    }
}

// The files as they were reported, each with the copy it now gets.
TEST(Planner, TheReportedFilesThatFitGetTheirCopies) {
    // The HEVC file becomes a 640 × 360 H.264 copy within 18 MB, whole and
    // trimmed to ten seconds, larger than the original's share: the point of
    // the copy is that it plays.
    const Plan whole = ready_plan(plan_copy(hevc_mkv(), Destination::email(), std::nullopt, false, 1.0));
    EXPECT_EQ(whole.width, 640);
    EXPECT_EQ(whole.height, 360);
    EXPECT_EQ(whole.codec, Codec::H264);
    EXPECT_LT(whole.estimated_bytes, 18'000'000u);
    const Plan part = ready_plan(plan_copy(hevc_mkv(), Destination::email(), TrimRange{10, 20}, false, 1.0));
    EXPECT_EQ(part.duration, 10);
    EXPECT_EQ(part.width, 640);
    EXPECT_LT(part.estimated_bytes, 18'000'000u);

    // The MP4 lecture keeps its picture and rate; it spends less than a copy
    // that looks okay needs, so its copy gets the floor's rate within the
    // limit, 38.4 kbit/s of picture and a little less than the original's
    // 32 of sound: 13.3 MB, larger than the original, not the limit's 19 MB.
    const Plan lecture_copy = ready_plan(plan_copy(mp4_lecture(), kDiscord, std::nullopt, false, 1.0));
    EXPECT_EQ(lecture_copy.width, 320);
    EXPECT_EQ(lecture_copy.height, 240);
    EXPECT_EQ(lecture_copy.fps, 10);
    EXPECT_EQ(lecture_copy.video_bitrate, 38'400u);
    EXPECT_EQ(lecture_copy.audio_bitrate, 31'360);
    EXPECT_EQ(lecture_copy.estimated_bytes, 13'279'187u);
    EXPECT_FALSE(lecture_copy.own_bytes);
    EXPECT_FALSE(lecture_copy.low_quality);
    EXPECT_TRUE(lecture_copy.already_fits);
}

// The file's limit decides, not the copy's: one byte over and the lecture is
// too long for Discord, as before.
TEST(Planner, AFileJustOverTheLimitIsPlannedAgainstTheLimit) {
    const PlanResult over = plan_copy(lecture(20'000'001), kDiscord, std::nullopt, false, 1.0);
    ASSERT_TRUE(over.is_too_long());
    EXPECT_EQ(over.too_long.message, "At the lowest quality that still looks okay, 18:43 of it fits in 20 MB.");
    // Without a size, nothing is known to fit.
    EXPECT_TRUE(plan_copy(lecture(0), kDiscord, std::nullopt, false, 1.0).is_too_long());
    // A minute of the 1080p sample is too big to fit, and is planned as ever.
    const Plan plan = ready_plan(plan_copy(full_hd(60), kDiscord, std::nullopt, false, 1.0));
    EXPECT_EQ(plan.estimated_bytes, 19'168'000u);
}

// Where the file leaves room, the copy is planned within the file's size: the
// phone clip keeps 720p but gets the rate its 15 MB allow, not the 17.2 MB the
// limit would.
TEST(Planner, ACopyOfAFileThatFitsIsPlannedWithinTheFilesSize) {
    const Plan plan = ready_plan(plan_copy(phone_clip(), Destination::email(), std::nullopt, false, 1.0));
    EXPECT_EQ(plan.width, 1280);
    EXPECT_EQ(plan.height, 720);
    EXPECT_EQ(plan.target, 15'000'000);
    EXPECT_EQ(plan.audio_bitrate, 96'000);
    EXPECT_EQ(plan.video_bitrate, 1'874'000u);  // 15,000,000 × 8 × 0.985 ÷ 60 − 96,000
    EXPECT_EQ(plan.estimated_bytes, 15'000'000u);
    EXPECT_TRUE(plan.already_fits);
}

// A minute of 640 × 360 at 30 fps in an MP4 that plays everywhere, its
// bytes just enough for a copy at the floor with its 96 kbit/s sound.
VideoInfo floor_mp4() {
    VideoInfo video;
    video.codec_name = "H.264";
    video.plays_everywhere = true;
    video.duration = 60;
    video.fps = 30;
    video.video_bitrate = 345'600;
    video.audio_bitrate = 96'000;
    video.file_bytes = 3'362'842;  // 441,600 bit/s for a minute, less the estimate's margin
    video.width = 640;
    video.height = 360;
    video.has_audio = true;
    return video;
}

// No attempt, first or retry, is planned below the floor unless the user
// allowed lower quality: a retry that can't keep to the floor within the
// bytes it is held to is a verdict, which the copy takes as "make it again
// as it was, held to its rate".
TEST(Planner, NoAttemptIsPlannedBelowTheFloorUnlessAllowed) {
    const Plan first = ready_plan(plan_copy(floor_mp4(), kDiscord, std::nullopt, false, 1.0));
    EXPECT_EQ(first.own_bytes, 3'362'842u);
    EXPECT_EQ(first.height, 360);
    EXPECT_GE(density(first), kNormalFloor);
    // Its retry after a copy that came out 5 % over the original's bytes.
    const PlanResult retry = plan_copy(floor_mp4(), kDiscord, std::nullopt, false, 0.91);
    EXPECT_TRUE(retry.is_too_long()) << density(retry.plan) << " bits per pixel";

    VideoInfo floor_mkv = floor_mp4();
    floor_mkv.codec_name = "HEVC";
    floor_mkv.plays_everywhere = false;
    const VideoInfo videos[] = {floor_mp4(), floor_mkv, mp4_lecture(), tiny_mp4(), lean_talk(), phone_clip(),
                                hevc_mkv(), lecture(), full_hd(60)};
    const Destination destinations[] = {kDiscord, Destination::email(), Destination::custom(10),
                                        Destination::custom(1)};
    for (const VideoInfo& video : videos) {
        for (const Destination& destination : destinations) {
            for (const double factor : {1.0, 0.97, 0.91, 0.8, 0.6}) {
                for (const bool low : {false, true}) {
                    const PlanResult result = plan_copy(video, destination, std::nullopt, low, factor);
                    if (!result.is_ready()) continue;
                    const std::string name = fmt::format("{} {} × {}, {} bytes, {}, × {}, low {}", video.codec_name,
                                                         video.width, video.height, video.file_bytes,
                                                         destination_key(destination), factor, low);
                    EXPECT_TRUE(low || !result.plan.low_quality) << name;
                    EXPECT_GE(density(result.plan), result.plan.low_quality ? kLowFloor : kNormalFloor) << name;
                }
            }
        }
    }
}

// Ten minutes of lean HEVC in Matroska for a custom 10 MB, three of them
// kept: a 640 × 360 copy that looks okay fits the limit, though not the
// original's bytes for the part. Allowing lower quality changes nothing
// then; it counts only where no plan at the normal floor fits, and only
// such a plan is called low quality.
TEST(Planner, AllowingLowerQualityNeverLowersAPlanThatFits) {
    const Destination ten = Destination::custom(10);
    const TrimRange three_minutes{120, 300};
    const Plan normal = ready_plan(plan_copy(lean_hevc_mkv(32'000), ten, three_minutes, false, 1.0));
    const Plan allowed = ready_plan(plan_copy(lean_hevc_mkv(32'000), ten, three_minutes, true, 1.0));
    EXPECT_EQ(std::tie(allowed.width, allowed.height), std::tie(normal.width, normal.height));
    EXPECT_EQ(allowed.height, 360);
    EXPECT_EQ(allowed.estimated_bytes, normal.estimated_bytes);
    EXPECT_GT(allowed.estimated_bytes, 8'000'000u);
    EXPECT_FALSE(allowed.low_quality);

    const VideoInfo videos[] = {lean_hevc_mkv(32'000), lean_hevc_mkv(128'000), mp4_lecture(), lean_talk(),
                                phone_clip(), hevc_mkv(), tiny_mp4(), full_hd(600), full_hd(60), lecture()};
    const Destination destinations[] = {kDiscord, Destination::email(), Destination::whatsapp(), ten,
                                        Destination::custom(1)};
    for (const VideoInfo& video : videos) {
        for (const Destination& destination : destinations) {
            for (const std::optional<TrimRange> trim :
                 {std::optional<TrimRange>(), std::optional<TrimRange>(TrimRange{0, video.duration / 3}),
                  std::optional<TrimRange>(TrimRange{video.duration / 2, video.duration})}) {
                for (const double factor : {1.0, 0.9}) {
                    const std::string name =
                        fmt::format("{} {} × {}, {} s, {} bytes, {}, kept {}, × {}", video.codec_name, video.width,
                                    video.height, video.duration, video.file_bytes, destination_key(destination),
                                    trim ? trim->end - trim->start : video.duration, factor);
                    const PlanResult without = plan_copy(video, destination, trim, false, factor);
                    const PlanResult with = plan_copy(video, destination, trim, true, factor);
                    if (with.is_ready() && with.plan.low_quality) {
                        EXPECT_TRUE(without.is_too_long()) << name;
                        continue;
                    }
                    ASSERT_EQ(with.kind, without.kind) << name;
                    if (!without.is_ready()) continue;
                    EXPECT_EQ(std::tie(with.plan.width, with.plan.height, with.plan.fps, with.plan.video_bitrate,
                                       with.plan.audio_bitrate, with.plan.target, with.plan.own_bytes),
                              std::tie(without.plan.width, without.plan.height, without.plan.fps,
                                       without.plan.video_bitrate, without.plan.audio_bitrate, without.plan.target,
                                       without.plan.own_bytes))
                        << name;
                }
            }
        }
    }
}

// A copy's sound held to the original's is given a little less than the
// original's rate (the AAC encoder runs up to a hundredth over what it is
// given), at a sample rate at which the encoder can keep to it; the usual
// rates stay as they are, at 48 kHz.
TEST(Planner, ASoundHeldToTheOriginalsRateGetsASampleRateThatKeepsIt) {
    const struct {
        double original;
        std::int32_t channels;
        std::int32_t sound;
        std::int32_t sample_rate;
    } cases[] = {
        {8'131, 1, 7'968, 8'000},     {254, 1, 248, 8'000},         {8'300, 1, 8'134, 12'000},
        {10'000, 1, 9'800, 16'000},   {16'000, 1, 15'680, 32'000},  {12'000, 2, 11'760, 8'000},
        {14'000, 2, 13'720, 16'000},  {24'000, 2, 23'520, 32'000},  {48'000, 2, 47'040, 48'000},
        {96'000, 2, 96'000, 48'000},  {112'000, 2, 96'000, 48'000}, {160'000, 2, 96'000, 48'000},
    };
    for (const auto& c : cases) {
        // Ten seconds of 64 × 64 in a file far under every limit.
        VideoInfo video;
        video.codec_name = "H.264";
        video.plays_everywhere = true;
        video.duration = 10;
        video.width = 64;
        video.height = 64;
        video.has_audio = true;
        video.audio_bitrate = c.original;
        video.channels = c.channels;
        video.video_bitrate = 50'000;
        video.file_bytes = static_cast<std::uint64_t>((c.original + 50'000) * 10 / 8);
        const Plan plan = ready_plan(plan_copy(video, kDiscord, std::nullopt, false, 1.0));
        EXPECT_EQ(plan.audio_bitrate, c.sound) << c.original;
        EXPECT_EQ(plan.sample_rate, c.sample_rate) << c.original;
        EXPECT_EQ(plan.channels, c.channels) << c.original;
    }
}

TEST(Planner, EmailAndWhatsAppCapTheFrameRateAt30) {
    for (const Destination& destination : {Destination::email(), Destination::whatsapp()}) {
        const Plan plan = ready_plan(plan_copy(full_hd(20, 50), destination, std::nullopt, false, 1.0));
        EXPECT_EQ(plan.fps, 30) << destination_key(destination);
    }
    EXPECT_EQ(ready_plan(plan_copy(full_hd(20, 50), Destination::discord(DiscordTier::Nitro), std::nullopt, false, 1.0))
                  .fps,
              50);
    EXPECT_EQ(ready_plan(plan_copy(full_hd(20, 120), Destination::discord(DiscordTier::Nitro), std::nullopt, false, 1.0))
                  .fps,
              60);
    EXPECT_EQ(ready_plan(plan_copy(full_hd(20, 0), Destination::discord(DiscordTier::Nitro), std::nullopt, false, 1.0))
                  .fps,
              30);
}

TEST(Planner, LargestCustomSizeKeepsUhdAndSixtyFps) {
    VideoInfo uhd = full_hd(60, 60);
    uhd.width = 3840;
    uhd.height = 2160;
    uhd.video_bitrate = 0;
    uhd.file_bytes = 1'000'000'000;  // a camera's file, larger than the copy
    const Plan plan = ready_plan(plan_copy(uhd, Destination::custom(4000), std::nullopt, false, 1.0));
    EXPECT_EQ(plan.limit, 4'000'000'000u);
    EXPECT_EQ(plan.width, 3840);
    EXPECT_EQ(plan.height, 2160);
    EXPECT_EQ(plan.fps, 60);
    EXPECT_EQ(plan.video_bitrate, 99'532'800u);  // capped at 0.2 bits per pixel per frame
}

TEST(Planner, ShrinkFactorLowersTheTarget) {
    const Plan plan = ready_plan(plan_copy(full_hd(60), kDiscord, std::nullopt, false, 0.9));
    EXPECT_EQ(plan.target, 17'248'000);
    EXPECT_LT(plan.estimated_bytes, 17'248'001u);
}

TEST(Planner, HdrSourcesBecomeStandardRangeForLimits) {
    VideoInfo hdr = full_hd(30);
    hdr.hdr = true;
    const Plan plan = ready_plan(plan_copy(hdr, kDiscord, std::nullopt, false, 1.0));
    EXPECT_TRUE(plan.hdr_to_sdr);
    EXPECT_FALSE(plan.keep_hdr);
}

TEST(Planner, MonoSourcesStayMono) {
    VideoInfo mono = full_hd(30);
    mono.channels = 1;
    EXPECT_EQ(ready_plan(plan_copy(mono, kDiscord, std::nullopt, false, 1.0)).channels, 1);
    mono.channels = 0;
    EXPECT_EQ(ready_plan(plan_copy(mono, kDiscord, std::nullopt, false, 1.0)).channels, 1);
    mono.channels = 6;
    EXPECT_EQ(ready_plan(plan_copy(mono, kDiscord, std::nullopt, false, 1.0)).channels, 2);
}

TEST(Planner, SmallerHevcOfALeanSourceIsAlreadyCompact) {
    VideoInfo lean = full_hd(60);
    lean.video_bitrate = 2'000'000;  // r0 = 4,665,600 is not below it
    const PlanResult result = plan_copy(lean, Destination::smaller(Codec::Hevc), std::nullopt, false, 1.0);
    EXPECT_TRUE(result.is_already_compact());
    EXPECT_EQ(result.plan.codec, Codec::Hevc);
    EXPECT_FALSE(result.plan.limit);
    EXPECT_FALSE(result.plan.target);
}

TEST(Planner, SmallerOfARichSourceIsReady) {
    VideoInfo rich = full_hd(60);
    rich.video_bitrate = 20'000'000;
    rich.file_bytes = 151'200'000;
    const PlanResult hevc = plan_copy(rich, Destination::smaller(Codec::Hevc), std::nullopt, false, 1.0);
    ASSERT_TRUE(hevc.is_ready());
    EXPECT_EQ(hevc.plan.video_bitrate, 4'665'600u);
    EXPECT_EQ(hevc.plan.audio_bitrate, 128'000);
    EXPECT_EQ(hevc.plan.fps, 30);
    EXPECT_EQ(hevc.plan.width, 1920);

    const PlanResult h264 = plan_copy(rich, Destination::smaller(Codec::H264), std::nullopt, false, 0.5);
    ASSERT_TRUE(h264.is_ready());
    EXPECT_EQ(h264.plan.video_bitrate, 3'421'440u);  // 6,842,880 × 0.5
    EXPECT_EQ(h264.plan.codec, Codec::H264);
}

TEST(Planner, SmallerKeepsSixtyFpsAndHdrOnlyWithHevc) {
    VideoInfo hdr = full_hd(10, 60);
    hdr.hdr = true;
    hdr.video_bitrate = 0;
    hdr.file_bytes = 0;
    hdr.audio_bitrate = 96'000;
    const PlanResult hevc = plan_copy(hdr, Destination::smaller(Codec::Hevc), std::nullopt, false, 1.0);
    ASSERT_TRUE(hevc.is_ready());
    EXPECT_EQ(hevc.plan.fps, 60);
    EXPECT_TRUE(hevc.plan.keep_hdr);
    EXPECT_FALSE(hevc.plan.hdr_to_sdr);
    EXPECT_EQ(hevc.plan.audio_bitrate, 96'000);
    const PlanResult h264 = plan_copy(hdr, Destination::smaller(Codec::H264), std::nullopt, false, 1.0);
    EXPECT_TRUE(h264.plan.hdr_to_sdr);
    EXPECT_FALSE(h264.plan.keep_hdr);
}

TEST(Planner, SmallerIsAlreadyCompactWhenTheCopyWouldNotBeClearlySmaller) {
    VideoInfo tiny = full_hd(60);
    tiny.video_bitrate = 0;  // unknown, so the file size decides
    tiny.file_bytes = 40'000'000;
    EXPECT_TRUE(plan_copy(tiny, Destination::smaller(Codec::Hevc), std::nullopt, false, 1.0).is_already_compact());
    // Half the video is half the file.
    EXPECT_TRUE(
        plan_copy(tiny, Destination::smaller(Codec::Hevc), TrimRange{0, 30}, false, 1.0).is_already_compact());
    tiny.file_bytes = 80'000'000;
    EXPECT_TRUE(plan_copy(tiny, Destination::smaller(Codec::Hevc), std::nullopt, false, 1.0).is_ready());
}

TEST(Planner, SizeLadder) {
    const struct {
        std::int32_t width, height;
        std::uint32_t cap;
        bool low;
        std::vector<std::int32_t> ladder;
    } cases[] = {
        {1000, 563, 1080, false, {563, 540, 480, 360}},
        {640, 300, 1080, false, {300}},
        {1920, 1080, 360, true, {360, 240}},
        {1920, 1080, 1080, false, {1080, 720, 540, 480, 360}},
        {3840, 2160, 2160, false, {2160, 1440, 1080, 720, 540, 480, 360}},
        {1080, 1920, 720, false, {720, 540, 480, 360}},
        {640, 300, 360, true, {300, 240}},
        {320, 200, 360, true, {200}},
        {1, 1, 1080, false, {1}},
    };
    for (const auto& c : cases) {
        VideoInfo video;
        video.width = c.width;
        video.height = c.height;
        EXPECT_EQ(size_ladder(video, c.cap, c.low), c.ladder) << c.width << "x" << c.height << " cap " << c.cap;
    }
}

TEST(Planner, PictureSidesAreEvenAndAtLeastTwo) {
    const struct {
        std::int32_t width, height;
        double side;
        std::int32_t out_width, out_height;
    } cases[] = {
        {1920, 1080, 720, 1280, 720}, {1920, 1080, 240, 426, 240}, {1, 1, 360, 2, 2},   {3, 3, 360, 4, 4},
        {1001, 563, 360, 640, 360},   {17, 4001, 360, 18, 4002},  {1080, 1920, 720, 720, 1280},
        {2, 1, 240, 2, 2},            {1280, 720, 2160, 1280, 720},
    };
    for (const auto& c : cases) {
        VideoInfo video;
        video.width = c.width;
        video.height = c.height;
        const PictureSize size = picture_size(video, c.side);
        EXPECT_EQ(size.width, c.out_width) << c.width << "x" << c.height << " at " << c.side;
        EXPECT_EQ(size.height, c.out_height) << c.width << "x" << c.height << " at " << c.side;
    }
}

TEST(Planner, EveryPlannedPictureIsEven) {
    for (std::int32_t width : {1, 2, 3, 17, 333, 1001, 1921, 4097}) {
        for (std::int32_t height : {1, 5, 99, 241, 363, 1081, 2161}) {
            VideoInfo video = full_hd(30);
            video.width = width;
            video.height = height;
            for (bool low : {false, true}) {
                const PlanResult result = plan_copy(video, kDiscord, std::nullopt, low, 1.0);
                if (result.is_too_long()) continue;
                EXPECT_EQ(result.plan.width % 2, 0) << width << "x" << height;
                EXPECT_EQ(result.plan.height % 2, 0) << width << "x" << height;
                EXPECT_GE(result.plan.width, 2);
                EXPECT_GE(result.plan.height, 2);
            }
        }
    }
}

TEST(Planner, TinySourcePlansTwoByTwo) {
    VideoInfo dot = full_hd(10);
    dot.width = 1;
    dot.height = 1;
    const Plan plan = ready_plan(plan_copy(dot, kDiscord, std::nullopt, false, 1.0));
    EXPECT_EQ(plan.width, 2);
    EXPECT_EQ(plan.height, 2);
}

}  // namespace
}  // namespace tamsel
