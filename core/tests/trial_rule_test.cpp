#include "trial_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tamsel {
namespace {

VideoInfo full_hd(double seconds, double fps = 30, double video_bitrate = 8'000'000) {
    VideoInfo video;
    video.codec_name = "H.264";
    video.duration = seconds;
    video.fps = fps;
    video.video_bitrate = video_bitrate;
    video.file_bytes = static_cast<std::uint64_t>((video_bitrate + 160'000) * seconds / 8);
    video.audio_bitrate = 160'000;
    video.width = 1920;
    video.height = 1080;
    video.channels = 2;
    video.sample_rate = 48'000;
    video.has_audio = true;
    return video;
}

// [SECTION] Which plans are measured

struct ReasonCase {
    const char* name;
    VideoInfo video;
    Destination destination;
    bool allow_low;
    TrialReason reason;
};

class TrialReasons : public testing::TestWithParam<ReasonCase> {};

TEST_P(TrialReasons, FollowTheDensityPlan) {
    const ReasonCase& c = GetParam();
    const PlanResult density = plan_copy(c.video, c.destination, std::nullopt, c.allow_low, 1.0);
    EXPECT_EQ(trial_reason(c.video, c.destination, density), c.reason)
        << fmt::format("{}: {} × {} at {} fps, {} bit/s", c.name, density.plan.width, density.plan.height,
                       density.plan.fps, density.plan.video_bitrate);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, TrialReasons,
    testing::Values(
        // The whole picture at the whole frame rate, at more than twice the
        // floor's bits per pixel: nothing to decide, nothing tried.
        ReasonCase{"far", full_hd(10), Destination::custom(50), false, TrialReason::None},
        ReasonCase{"smaller", full_hd(10), Destination::smaller(Codec::H264), false, TrialReason::None},
        ReasonCase{"compact", full_hd(10, 30, 1'500'000), Destination::smaller(Codec::H264), false,
                   TrialReason::None},
        // 40 s for 1 MB: too long at normal quality; with lower quality
        // allowed, a lower-quality plan.
        ReasonCase{"verdict", full_hd(40), Destination::custom(1), false, TrialReason::Verdict},
        ReasonCase{"lower quality", full_hd(40), Destination::custom(1), true, TrialReason::LowQuality},
        // A minute for Discord: 720p, a step below the source's picture.
        ReasonCase{"smaller picture", full_hd(60), Destination::discord(DiscordTier::Free), false,
                   TrialReason::NearStep},
        // 30 s for Discord: the whole picture, at 0.08 bits per pixel.
        ReasonCase{"near the floor", full_hd(30), Destination::discord(DiscordTier::Free), false,
                   TrialReason::NearStep},
        // 60 fps for Discord: the whole picture at 30 fps.
        ReasonCase{"lower frame rate", full_hd(20, 60), Destination::discord(DiscordTier::Free), false,
                   TrialReason::NearStep}),
    [](const testing::TestParamInfo<ReasonCase>& param) {
        std::string name = param.param.name;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

// [SECTION] What is tried

TEST(TrialPoints, ThePlansOwnFirstThenTheWholePictureAtLowerRatesThenTheStepsBetween) {
    // The code-editor recording: 40 s, no sound.
    VideoInfo video = full_hd(40);
    video.has_audio = false;
    video.audio_bitrate = 0;
    const Destination destination = Destination::custom(1);
    const PlanResult density = plan_copy(video, destination, std::nullopt, true, 1.0);
    ASSERT_TRUE(density.is_ready());
    ASSERT_EQ(density.plan.height, 360);
    const std::vector<TrialPoint> points = trial_points(video, destination, density.plan);
    std::vector<std::string> seen;
    for (const TrialPoint& p : points) seen.push_back(fmt::format("{}x{}@{}", p.width, p.height, p.fps));
    EXPECT_EQ(seen, (std::vector<std::string>{"640x360@30", "1920x1080@30", "1920x1080@15", "1920x1080@10",
                                              "1920x1080@5", "1280x720@30", "960x540@30", "854x480@30"}));
}

TEST(TrialPoints, NoneAboveTheDestinationsPictureOrTheSourcesFrameRate) {
    // A 4K 24 fps source for WhatsApp, whose picture is capped.
    VideoInfo video = full_hd(60, 24);
    video.width = 3840;
    video.height = 2160;
    const Destination destination = Destination::whatsapp();
    const std::optional<DestinationSpec> row = destination_spec(destination);
    ASSERT_TRUE(row);
    const PlanResult density = plan_copy(video, destination, std::nullopt, false, 1.0);
    ASSERT_TRUE(density.is_ready());
    const std::vector<TrialPoint> points = trial_points(video, destination, density.plan);
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(points[0].width, density.plan.width);
    for (const TrialPoint& p : points) {
        if (row->max_short_side > 0) {
            EXPECT_LE(std::min(p.width, p.height), static_cast<int>(row->max_short_side));
        }
        EXPECT_LE(p.fps, 24.0);
    }
}

// [SECTION] What the measures choose

struct ChoiceCase {
    const char* name;
    std::vector<TrialScore> scores;  // the plan's first
    double floor;
    std::optional<std::size_t> chosen;
};

class TrialChoices : public testing::TestWithParam<ChoiceCase> {};

TEST_P(TrialChoices, BestAboveTheFloor) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(choose_trial(c.scores, c.floor), c.chosen) << c.name;
}

// A 40 s code-editor recording for 1 MB, as its trials measured it at the
// source's size: still text, typed now and then.
const std::vector<TrialScore> kEditor = {
    {{640, 360, 30}, 22.42, 0.8702},   {{1920, 1080, 30}, 26.70, 0.9329}, {{1920, 1080, 15}, 26.97, 0.9348},
    {{1920, 1080, 10}, 28.20, 0.9524}, {{1920, 1080, 5}, 27.53, 0.9444},  {{1280, 720, 30}, 25.32, 0.9249},
    {{1280, 720, 10}, 25.41, 0.9319},  {{960, 540, 30}, 24.04, 0.9074},   {{960, 540, 10}, 24.00, 0.9118},
};
// A fast camera pan: held pictures lose far more than fewer pixels do (as
// the drawn pan of the trials' tests measures, 0.82 at a third of its frame
// rate against 0.93 at half its picture; these figures are shaped after it).
const std::vector<TrialScore> kPan = {
    {{854, 480, 30}, 30.10, 0.9120},  {{1920, 1080, 30}, 29.40, 0.9050}, {{1920, 1080, 15}, 24.20, 0.8100},
    {{1920, 1080, 10}, 22.90, 0.7600}, {{1920, 1080, 5}, 21.30, 0.7000}, {{1280, 720, 30}, 30.40, 0.9180},
    {{1280, 720, 10}, 23.10, 0.7700},
};
// A spreadsheet for 1 MB: nothing reaches the normal floor.
const std::vector<TrialScore> kSheet = {
    {{640, 360, 30}, 19.26, 0.5957},
    {{1920, 1080, 30}, 22.38, 0.7392},
    {{1920, 1080, 10}, 22.93, 0.7583},
    {{1280, 720, 10}, 21.90, 0.7527},
};

INSTANTIATE_TEST_SUITE_P(
    Measures, TrialChoices,
    testing::Values(
        // The whole picture at 10 fps, over every smaller picture at 30.
        ChoiceCase{"screen", kEditor, kTrialFloorSsim, 3},
        // 720p at the whole frame rate; no lower frame rate.
        ChoiceCase{"pan", kPan, kTrialFloorSsim, 5},
        ChoiceCase{"nothing reaches the floor", kSheet, kTrialFloorSsim, std::nullopt},
        ChoiceCase{"the lower floor", kSheet, kTrialLowFloorSsim, 2},
        ChoiceCase{"no measures", {}, kTrialFloorSsim, std::nullopt},
        // Equal SSIM: the higher PSNR; equal both: the earlier.
        ChoiceCase{"tie on SSIM", {{{640, 360, 30}, 30, 0.95}, {{1280, 720, 30}, 31, 0.95}}, 0.9, 1},
        ChoiceCase{"tie on both", {{{640, 360, 30}, 30, 0.95}, {{1280, 720, 30}, 30, 0.95}}, 0.9, 0}),
    [](const testing::TestParamInfo<ChoiceCase>& param) {
        std::string name = param.param.name;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

// [SECTION] Which points each round tries

struct RoundsCase {
    const char* name;
    std::vector<TrialPoint> points;  // trial_points's, in its order
    std::vector<TrialScore> scores;  // what each would measure
    std::vector<std::string> rounds;
};

std::string point_text(const TrialPoint& p) { return fmt::format("{}x{}@{}", p.width, p.height, p.fps); }

class TrialRounds : public testing::TestWithParam<RoundsCase> {};

TEST_P(TrialRounds, StopADirectionOnceItLosesTwice) {
    const RoundsCase& c = GetParam();
    std::vector<TrialScore> measured;
    std::vector<std::string> rounds;
    for (int round = 0; round < 10; ++round) {
        const std::vector<TrialPoint> next = next_trial_points(c.points, measured);
        if (next.empty()) break;
        std::string text;
        for (const TrialPoint& p : next) {
            text += (text.empty() ? "" : " ") + point_text(p);
            const auto found = std::find_if(c.scores.begin(), c.scores.end(), [&](const TrialScore& s) {
                return point_text(s.point) == point_text(p);
            });
            ASSERT_NE(found, c.scores.end()) << point_text(p);
            measured.push_back(*found);
        }
        rounds.push_back(text);
    }
    EXPECT_EQ(rounds, c.rounds);
}

const std::vector<TrialPoint> kEditorPoints = {{640, 360, 30},  {1920, 1080, 30}, {1920, 1080, 15},
                                               {1920, 1080, 10}, {1920, 1080, 5},  {1280, 720, 30},
                                               {960, 540, 30},   {854, 480, 30}};
// The terminal for 10 MB: the plan at 720p, no step between it and 1080p.
const std::vector<TrialPoint> kTerminalPoints = {
    {1280, 720, 30}, {1920, 1080, 30}, {1920, 1080, 15}, {1920, 1080, 10}, {1920, 1080, 5}};

INSTANTIATE_TEST_SUITE_P(
    Recordings, TrialRounds,
    testing::Values(
        // The editor: lower frame rates keep winning down to 10 fps and
        // 5 fps is still tried; smaller pictures lose twice (720p, 540p)
        // and 480p is not tried.
        RoundsCase{"editor",
                   kEditorPoints,
                   {{{640, 360, 30}, 22.36, 0.8668},
                    {{1920, 1080, 30}, 25.75, 0.9203},
                    {{1920, 1080, 15}, 26.67, 0.9338},
                    {{1920, 1080, 10}, 27.62, 0.9464},
                    {{1920, 1080, 5}, 27.85, 0.9533},
                    {{1280, 720, 30}, 24.07, 0.8983},
                    {{960, 540, 30}, 23.44, 0.8878},
                    {{854, 480, 30}, 22.99, 0.8813}},
                   {"640x360@30 1920x1080@30 1920x1080@15 1280x720@30", "1920x1080@10 960x540@30",
                    "1920x1080@5"}},
        // The terminal: 15 fps and 10 fps lose to 30; 5 fps is not tried.
        RoundsCase{"terminal",
                   kTerminalPoints,
                   {{{1280, 720, 30}, 28.92, 0.9564},
                    {{1920, 1080, 30}, 44.90, 0.9987},
                    {{1920, 1080, 15}, 31.96, 0.9827},
                    {{1920, 1080, 10}, 29.78, 0.9719},
                    {{1920, 1080, 5}, 25.26, 0.9212}},
                   {"1280x720@30 1920x1080@30 1920x1080@15", "1920x1080@10"}},
        // A loss then a win: the direction goes on from the better point.
        RoundsCase{"a loss then a win",
                   kTerminalPoints,
                   {{{1280, 720, 30}, 28, 0.95},
                    {{1920, 1080, 30}, 30, 0.96},
                    {{1920, 1080, 15}, 29, 0.955},
                    {{1920, 1080, 10}, 31, 0.97},
                    {{1920, 1080, 5}, 30, 0.965}},
                   {"1280x720@30 1920x1080@30 1920x1080@15", "1920x1080@10", "1920x1080@5"}},
        // The plan already the whole picture at the whole rate, nothing else.
        RoundsCase{"one point", {{1920, 1080, 30}}, {{{1920, 1080, 30}, 40, 0.99}}, {"1920x1080@30"}},
        RoundsCase{"no points", {}, {}, {}}),
    [](const testing::TestParamInfo<RoundsCase>& param) {
        std::string name = param.param.name;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

TEST(TrialFloor, LowerWhereLowerQualityIsAllowed) {
    EXPECT_EQ(trial_floor(false), kTrialFloorSsim);
    EXPECT_EQ(trial_floor(true), kTrialLowFloorSsim);
    EXPECT_LT(kTrialLowFloorSsim, kTrialFloorSsim);
}

}  // namespace
}  // namespace tamsel
