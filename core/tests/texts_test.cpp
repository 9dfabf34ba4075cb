/*
 * Checks each formatter and parser in texts.h against a table of inputs and the exact text
 * expected, and tags a failure with the input that caused it. The cases fix how numbers round and
 * which unit is chosen, how times are formatted and typed times are parsed, how words are
 * pluralised, and the summaries and notes built from a Plan, a VideoInfo and a Destination. The
 * summaries' expected strings use the same size and rate forms that size_text and fps_text
 * produce.
 */
#include "texts.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsel {
namespace {

template <class In>
struct Case {
    In in;
    const char* out;
};

TEST(Texts, SizeText) {
    // Units step by 1000. Below 100 a size keeps one decimal and from 100 on it is whole, so
    // 19,168,000 gives 19.2 MB and 153,600,000 gives 154 MB. The decimal is chosen before
    // rounding, so 99,960,000 gives 100.0 MB and 999,999 gives 1000 KB rather than moving up a
    // unit. Zero and negative sizes show 1 KB.
    const Case<std::int64_t> cases[] = {
        {19'168'000, "19.2 MB"},      {153'600'000, "154 MB"},   {1'234'567'890, "1.2 GB"}, {850'000, "850 KB"},
        {400, "1 KB"},                {0, "1 KB"},               {99'960'000, "100.0 MB"},  {999'960'000, "1000 MB"},
        {999'999, "1000 KB"},         {1'000'000, "1.0 MB"},     {100'000'000, "100 MB"},   {1'000'000'000, "1.0 GB"},
        {1'500, "2 KB"},              {-5'000, "1 KB"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_text(c.in), c.out) << c.in;
}

TEST(Texts, LimitText) {
    // Limits drop a decimal that would be zero (20 MB, 1 GB). 1.5 GB is written as 1500 MB, and
    // values just either side of 1 GB give 1000.0 MB.
    const Case<std::int64_t> cases[] = {
        {20'000'000, "20 MB"},       {2'500'000, "2.5 MB"},         {1'000'000'000, "1 GB"},
        {1'500'000'000, "1500 MB"},  {999'999'999, "1000.0 MB"},    {1'000'000'001, "1000.0 MB"},
        {3'000'000'000, "3 GB"},     {4'000'000'000, "4 GB"},       {7'500'000, "7.5 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(limit_text(c.in), c.out) << c.in;
}

TEST(Texts, NumberText) {
    const Case<double> cases[] = {{25, "25"}, {2.5, "2.5"}, {2.56, "2.6"}, {4000, "4000"}, {-0.0, "0"}, {0.04, "0.0"}};
    for (const auto& c : cases) EXPECT_EQ(number_text(c.in), c.out) << c.in;
}

TEST(Texts, FpsText) {
    // Rates keep two decimals unless they round to a whole number: 29.999 gives 30 fps, but 29.5
    // keeps 29.50.
    const Case<double> cases[] = {
        {30, "30 fps"},           {29.97, "29.97 fps"}, {30000.0 / 1001, "29.97 fps"}, {23.976, "23.98 fps"},
        {29.5, "29.50 fps"},      {29.999, "30 fps"},   {59.94, "59.94 fps"},          {0.125, "0.13 fps"},
    };
    for (const auto& c : cases) EXPECT_EQ(fps_text(c.in), c.out) << c.in;
}

TEST(Texts, ClockTextNeverShowsSixtySeconds) {
    // 59.94 gives 0:59 but 59.95 gives 1:00, so the minute carries rather than showing 0:60.
    // Negative times clamp to 0:00, and an hours part appears only from an hour on.
    const Case<double> cases[] = {
        {65.4, "1:05"},   {59.94, "0:59"},      {59.95, "1:00"},  {3599.96, "1:00:00"}, {3599.95, "1:00:00"},
        {0, "0:00"},      {-3, "0:00"},         {342.0, "5:42"},  {3725, "1:02:05"},    {36000, "10:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(clock_text(c.in), c.out) << c.in;
}

TEST(Texts, TimeTextWithTenths) {
    const Case<double> cases[] = {{75.25, "1:15.3"}, {3725.04, "1:02:05.0"}, {0, "0:00.0"}, {59.96, "1:00.0"}};
    for (const auto& c : cases) EXPECT_EQ(time_text_tenths(c.in), c.out) << c.in;
}

TEST(Texts, TimeTextWithHundredthsAndLengthsNeverNone) {
    const Case<double> hundredths[] = {{4.374, "0:04.37"}, {0.4, "0:00.40"}, {59.996, "1:00.00"}, {0, "0:00.00"}};
    for (const auto& c : hundredths) EXPECT_EQ(time_text_hundredths(c.in), c.out) << c.in;
    // From 0.95 s a length rounds to whole seconds, and 0.9 s shows hundredths. Any length above
    // zero shows at least 0:00.01, so it never reads as nothing.
    const Case<double> lengths[] = {{65.4, "1:05"}, {0.95, "0:01"}, {0.9, "0:00.90"}, {0.04, "0:00.04"},
                                    {0.001, "0:00.01"}};
    for (const auto& c : lengths) EXPECT_EQ(length_text(c.in), c.out) << c.in;
}

TEST(Texts, TimeLeftText) {
    // Minutes round to the nearest whole, half up: 80 s is about a minute, 90 s (1.5) about 2, and
    // 150 s (2.5) about 3.
    const Case<double> cases[] = {
        {5, "A few seconds left"},  {45, "Less than a minute left"}, {80, "About a minute left"},
        {90, "About 2 minutes left"}, {150, "About 3 minutes left"}, {9.99, "A few seconds left"},
        {60, "About a minute left"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_left_text(c.in), c.out) << c.in;
}

TEST(Texts, ParseTime) {
    // A time has up to three parts separated by colons. Only the last part may have decimals. When
    // there is a colon, the seconds must be below 60, but the leading part is unbounded (75:00 is
    // 4500 s). A leading plus is accepted; minus signs, exponents, words and empty parts are not.
    const struct {
        std::string text;
        std::optional<double> seconds;
    } cases[] = {
        {"90", 90.0},           {"1:30", 90.0},       {"1:02:03", 3723.0},  {"  0:12.5 ", 12.5},
        {"75:00", 4500.0},      {"0", 0.0},           {"0:00", 0.0},        {"1 : 30", 90.0},
        {"0:59.9", 59.9},       {"1:60", std::nullopt}, {"-5", std::nullopt}, {"1:2:3:4", std::nullopt},
        {"", std::nullopt},     {"a:10", std::nullopt}, {"0:-1", std::nullopt}, {"1:", std::nullopt},
        {":30", std::nullopt},  {"inf", std::nullopt}, {"1:nan", std::nullopt},
        // Decimals belong to the seconds alone: the hours and minutes are whole.
        {"1:30.25", 90.25},     {"1:02:03.5", 3723.5}, {"90.5", 90.5},     {"0:05.50:01", std::nullopt},
        {"1.5:00", std::nullopt}, {"1:02.5:03", std::nullopt}, {"0.5:00:00", std::nullopt},
        {"1e1:00", std::nullopt}, {"+1:00", 60.0},
        // White space as the custom size field takes it: any Unicode kind, at
        // either end and around each part.
        {"\u00A01:30\u3000", 90.0}, {"1\u2009:\u202F30", 90.0}, {"\u00A0", std::nullopt},
        // Hours or minutes each within range whose sum is not: no time.
        {"1" + std::string(307, '0') + ":00:00", std::nullopt}, {"1" + std::string(306, '0') + ":12:2", std::nullopt},
        {std::string(306, '6') + "0:00", std::nullopt},
    };
    // The long cases overflow a double once scaled: 10^307 or 10^306 hours times 3600, or a
    // 307-digit minute count times 60, each exceed about 1.8 × 10^308. They must give no time
    // rather than infinity.
    for (const auto& c : cases) EXPECT_EQ(parse_time(c.text), c.seconds) << '"' << c.text << '"';
}

TEST(Texts, CountsAndPlurals) {
    EXPECT_EQ(count_text(1, "video"), "1 video");
    EXPECT_EQ(count_text(3, "video"), "3 videos");
    EXPECT_EQ(count_text(0, "video"), "0 videos");
    EXPECT_EQ(count_text(2, "copy"), "2 copies");
    // A consonant followed by y becomes ies. A vowel followed by y, and a lone y, just take s. The
    // uppercase DAY gets a lowercase s.
    const Case<const char*> plurals[] = {
        {"copy", "copies"}, {"day", "days"}, {"video", "videos"}, {"y", "ys"},
        {"DAY", "DAYs"},    {"boy", "boys"}, {"city", "cities"},
    };
    for (const auto& c : plurals) EXPECT_EQ(plural_of(c.in), c.out) << c.in;
}

Plan example_plan() {
    Plan plan;
    plan.estimated_bytes = 19'168'000;
    plan.width = 1280;
    plan.height = 720;
    plan.fps = 30;
    plan.codec = Codec::H264;
    return plan;
}

TEST(Texts, PlanSummary) {
    EXPECT_EQ(plan_summary(example_plan()), "About 19.2 MB · 1280 × 720 · 30 fps · H.264");
    Plan hevc = example_plan();
    hevc.codec = Codec::Hevc;
    hevc.fps = 29.97;
    EXPECT_EQ(plan_summary(hevc), "About 19.2 MB · 1280 × 720 · 29.97 fps · HEVC");
}

TEST(Texts, PlanNotesComeInTheirOrder) {
    EXPECT_TRUE(plan_notes(example_plan(), std::nullopt).empty());
    Plan plan = example_plan();
    plan.already_fits = true;
    plan.hdr_to_sdr = true;
    plan.keep_hdr = true;
    plan.low_quality = true;
    const std::vector<std::string> expected = {
        "Keeps 0:12–0:47 (0:34).",
        "It already fits; the copy is an MP4 that plays everywhere.",
        "HDR becomes standard range, so colours look right on every screen.",
        "Keeps HDR.",
        "Low quality, so the whole video fits.",
    };
    // With no flags set and no trim there are no notes. The trim 12.5–47.25 shows its ends and its
    // 34.75 s length with the fractions dropped.
    EXPECT_EQ(plan_notes(plan, TrimRange{12.5, 47.25}), expected);
}

TEST(Texts, ResultText) {
    // With a limit, the text names it in limit_text's form along with the destination. A custom
    // size names no destination.
    EXPECT_EQ(result_text(19'000'000, 20'000'000, 153'600'000, Destination::discord(DiscordTier::Free)),
              "under the 20 MB for Discord · was 154 MB");
    EXPECT_EQ(result_text(49'000'000, 50'000'000, 153'600'000, Destination::discord(DiscordTier::NitroBasic)),
              "under the 50 MB for Discord Nitro Basic · was 154 MB");
    EXPECT_EQ(result_text(900'000'000, 1'000'000'000, 1'534'000'000, Destination::discord(DiscordTier::Nitro)),
              "under the 1 GB for Discord Nitro · was 1.5 GB");
    EXPECT_EQ(result_text(17'000'000, 18'000'000, 153'600'000, Destination::email()),
              "under the 18 MB for email · was 154 MB");
    EXPECT_EQ(result_text(60'000'000, 64'000'000, 153'600'000, Destination::whatsapp()),
              "under the 64 MB for WhatsApp · was 154 MB");
    EXPECT_EQ(result_text(24'000'000, 25'000'000, 153'600'000, Destination::custom(25)), "under 25 MB · was 154 MB");
    const Destination smaller = Destination::smaller(Codec::Hevc);
    // Without a limit the saving is a rounded percentage, 1 − 40/100 = 60 %. A saving that rounds
    // to 0, a larger copy, and a zero-byte original all fall back to the original's size; for zero
    // bytes that size shows as 1 KB.
    EXPECT_EQ(result_text(40'000'000, std::nullopt, 100'000'000, smaller), "60 % smaller than 100 MB");
    EXPECT_EQ(result_text(99'600'000, std::nullopt, 100'000'000, smaller), "was 100 MB");  // 0.4 % rounds to 0
    EXPECT_EQ(result_text(120'000'000, std::nullopt, 100'000'000, smaller), "was 100 MB");
    EXPECT_EQ(result_text(5'000, std::nullopt, 0, smaller), "was 1 KB");
}

TEST(Texts, AlreadyCompactSaysBarelySmallerOnlyWhenTheCopyIsSmaller) {
    const std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string> cases[] = {
        {{18'000'000, 19'200'000}, "Already compact: a copy would be about 18.0 MB, barely smaller than 19.2 MB."},
        {{321'999, 322'000}, "Already compact: a copy would be about 322 KB, barely smaller than 322 KB."},
        {{322'000, 322'000}, "Already compact: a copy would be about 322 KB, no smaller than the original’s 322 KB."},
        {{408'000, 322'000}, "Already compact: a copy would be about 408 KB, no smaller than the original’s 322 KB."},
    };
    // "Barely smaller" compares byte counts, not the shown text: 321,999 against 322,000 both read
    // 322 KB but still count as smaller.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(already_compact_text(bytes.first, bytes.second), text);
}

TEST(Texts, VideoSummary) {
    VideoInfo info;
    info.duration = 65.4;
    info.width = 1920;
    info.height = 1080;
    info.fps = 29.97;
    info.codec_name = "H.264";
    info.has_audio = true;
    info.file_bytes = 153'600'000;
    // The parts join with a middle dot. Codec, HDR and "no sound" appear only when they apply, and
    // an empty codec name drops its part.
    EXPECT_EQ(video_summary(info), "1:05 · 1920 × 1080 · 29.97 fps · H.264 · 154 MB");

    VideoInfo hdr;
    hdr.duration = 12;
    hdr.width = 2160;
    hdr.height = 3840;
    hdr.fps = 60;
    hdr.codec_name = "HEVC";
    hdr.hdr = true;
    hdr.has_audio = false;
    hdr.file_bytes = 48'300'000;
    EXPECT_EQ(video_summary(hdr), "0:12 · 2160 × 3840 · 60 fps · HEVC · HDR · no sound · 48.3 MB");

    hdr.codec_name.clear();
    EXPECT_EQ(video_summary(hdr), "0:12 · 2160 × 3840 · 60 fps · HDR · no sound · 48.3 MB");
}

TEST(Texts, DebugQuotedEscapesQuotesBackslashesAndControls) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"", "\"\""},
        {"plain é", "\"plain é\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string_view("\0", 1), "\"\\0\""},
        {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted);
}

}  // namespace
}  // namespace tamsel
