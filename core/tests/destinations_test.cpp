/*
 * Tests how a Destination is printed as a key and a label and parsed back, which texts
 * parse_destination accepts, and the limits row that destination_spec returns for each
 * destination. A key is a lower-case kind name, and some kinds take an argument after a colon. For
 * a custom size the argument is its megabytes, written with at most one decimal. For smaller it is
 * a codec. Smaller has no row in the table, and tier and codec keys have their own print and parse
 * helpers.
 */
#include "destinations.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

// One destination with the key and label it must print; the key must also parse back to this same
// destination.
struct KeyCase {
    Destination destination;
    const char* key;
    const char* label;
};

TEST(Destinations, KeysAndLabelsRoundTrip) {
    const KeyCase cases[] = {
        {Destination::discord(DiscordTier::Free), "discord", "Discord"},
        {Destination::discord(DiscordTier::NitroBasic), "discord-basic", "Discord Nitro Basic"},
        {Destination::discord(DiscordTier::Nitro), "discord-nitro", "Discord Nitro"},
        {Destination::email(), "email", "Email"},
        {Destination::whatsapp(), "whatsapp", "WhatsApp"},
        {Destination::custom(25), "custom:25", "25 MB"},
        {Destination::custom(2.5), "custom:2.5", "2.5 MB"},
        {Destination::custom(4000), "custom:4000", "4000 MB"},
        {Destination::smaller(Codec::Hevc), "smaller:hevc", "Smaller, same quality"},
        {Destination::smaller(Codec::H264), "smaller:h264", "Smaller (H.264)"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(destination_key(c.destination), c.key);
        EXPECT_EQ(destination_label(c.destination), c.label);
        // Round trip: each printed key must parse to an equal destination, so the printer and the
        // parser must change together.
        EXPECT_EQ(parse_destination(c.key), c.destination);
    }
}

// 2.56 is written as 2.6 in both key and label, so neither shows more than one decimal; a whole
// size such as 25 shows none.
TEST(Destinations, CustomSizesAreWrittenWithOneDecimal) {
    const Destination custom = Destination::custom(2.56);
    EXPECT_EQ(destination_key(custom), "custom:2.6");
    EXPECT_EQ(destination_label(custom), "2.6 MB");
}

struct ParseCase {
    const char* text;
    std::optional<Destination> expected;
};

// A custom size must be a finite number from 1 to 4000 MB inclusive. A leading plus and an
// exponent are accepted. Spaces, a second colon, an empty value or a sign other than plus are
// refused. For the fixed kinds, text after a colon is ignored, but the kind name must match
// exactly in lower case. For smaller, any codec text other than exact lower-case h264 falls back
// to HEVC, and so does a missing codec.
TEST(Destinations, ParsesEveryKeyFormAndRejectsBadOnes) {
    const ParseCase cases[] = {
        {"custom:1", Destination::custom(1)},
        {"custom:4000", Destination::custom(4000)},
        {"custom:7.5", Destination::custom(7.5)},
        {"custom:+25", Destination::custom(25)},
        {"custom:2.5e1", Destination::custom(25)},
        {"custom:0.99", std::nullopt},
        {"custom:4000.5", std::nullopt},
        {"custom:", std::nullopt},
        {"custom", std::nullopt},
        {"custom:abc", std::nullopt},
        {"custom:inf", std::nullopt},
        {"custom:nan", std::nullopt},
        {"custom:-5", std::nullopt},
        {"custom: 25", std::nullopt},
        {"custom:25:1", std::nullopt},
        {"email:xyz", Destination::email()},
        {"discord:anything", Destination::discord(DiscordTier::Free)},
        {"discord-nitro:x", Destination::discord(DiscordTier::Nitro)},
        {"whatsapp:", Destination::whatsapp()},
        {"Discord", std::nullopt},
        {"EMAIL", std::nullopt},
        {"discord-free", std::nullopt},
        {"", std::nullopt},
        {":discord", std::nullopt},
        {"smaller", Destination::smaller(Codec::Hevc)},
        {"smaller:", Destination::smaller(Codec::Hevc)},
        {"smaller:hevc", Destination::smaller(Codec::Hevc)},
        {"smaller:H264", Destination::smaller(Codec::Hevc)},
        {"smaller:xyz", Destination::smaller(Codec::Hevc)},
        {"smaller:h264", Destination::smaller(Codec::H264)},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_destination(c.text), c.expected);
    }
}

// Expected contents of one table row; links is how many reference links the row lists.
struct RowCase {
    Destination destination;
    const char* key;
    const char* name;
    std::optional<std::string_view> tier_name;
    std::uint64_t max_bytes;
    std::uint32_t max_short_side;
    std::optional<double> max_fps;
    size_t links;
};

// Every custom size shares key custom and name Custom size. Its byte cap is the megabytes times
// 1,000,000, rounded, so 7.5 gives 7,500,000 and 4000 gives 4,000,000,000. Custom rows have no
// tier name and no frame-rate cap; email and WhatsApp cap the rate at 30.
TEST(Destinations, TableHoldsEachDestinationsLimits) {
    const RowCase cases[] = {
        {Destination::discord(DiscordTier::Free), "discord", "Discord", "Free", 20'000'000, 1080, std::nullopt, 2},
        {Destination::discord(DiscordTier::NitroBasic), "discord-basic", "Discord", "Nitro Basic", 50'000'000, 1080,
         std::nullopt, 2},
        {Destination::discord(DiscordTier::Nitro), "discord-nitro", "Discord", "Nitro", 1'000'000'000, 2160,
         std::nullopt, 2},
        {Destination::email(), "email", "Email", std::nullopt, 18'000'000, 1080, 30.0, 3},
        {Destination::whatsapp(), "whatsapp", "WhatsApp", std::nullopt, 64'000'000, 720, 30.0, 1},
        {Destination::custom(7.5), "custom", "Custom size", std::nullopt, 7'500'000, 2160, std::nullopt, 0},
        {Destination::custom(4000), "custom", "Custom size", std::nullopt, 4'000'000'000, 2160, std::nullopt, 0},
        // 1,000,004.5 bytes: the half goes up.
        {Destination::custom(1.0000045), "custom", "Custom size", std::nullopt, 1'000'005, 2160, std::nullopt, 0},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(destination_key(c.destination));
        const std::optional<DestinationSpec> row = destination_spec(c.destination);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->key, c.key);
        EXPECT_EQ(row->name, c.name);
        EXPECT_EQ(row->tier_name, c.tier_name);
        EXPECT_EQ(row->max_bytes, c.max_bytes);
        EXPECT_EQ(row->max_short_side, c.max_short_side);
        EXPECT_EQ(row->max_fps, c.max_fps);
        EXPECT_EQ(row->links.size(), c.links);
        // Only custom rows have an empty help text; every other row here must have one.
        EXPECT_EQ(row->help.empty(), c.destination.kind == Destination::Kind::Custom);
        // Every listed link must use the https scheme.
        for (std::string_view link : row->links) EXPECT_TRUE(link.starts_with("https://")) << link;
    }
}

// Each help text quotes the same limit as its row, for example 20 MB for the free tier against
// max_bytes of 20,000,000, so a change to the table means a change to the text.
TEST(Destinations, HelpTextsStateTheTablesLimits) {
    EXPECT_EQ(destination_spec(Destination::discord(DiscordTier::Free))->help,
              "Discord takes files up to 20 MB without Nitro (since August 2026). The copy is an MP4 that plays right "
              "in the chat.");
    EXPECT_EQ(destination_spec(Destination::discord(DiscordTier::NitroBasic))->help,
              "Nitro Basic takes files up to 50 MB.");
    EXPECT_EQ(destination_spec(Destination::discord(DiscordTier::Nitro))->help,
              "Nitro takes files up to 1 GB (since October 2026).");
    EXPECT_TRUE(destination_spec(Destination::email())->help.starts_with("An 18 MB file fits the 25 MB limit of Gmail, "));
    EXPECT_TRUE(destination_spec(Destination::email())->help.ends_with(
        " and Yahoo Mail: email makes attachments about a third bigger on the way."));
    EXPECT_TRUE(destination_spec(Destination::whatsapp())->help.starts_with("WhatsApp sends videos at up to 720p"));
}

// destination_spec returns an empty optional for smaller with either codec, so callers must check
// it before use.
TEST(Destinations, SmallerHasNoRow) {
    EXPECT_FALSE(destination_spec(Destination::smaller(Codec::Hevc)));
    EXPECT_FALSE(destination_spec(Destination::smaller(Codec::H264)));
}

// Tier keys round-trip through parse_tier_key. Parsing is by key, not by display name, so Free is
// refused, and parse_codec_key likewise refuses the display form H.264.
TEST(Destinations, TierAndCodecKeys) {
    for (DiscordTier tier : {DiscordTier::Free, DiscordTier::NitroBasic, DiscordTier::Nitro}) {
        EXPECT_EQ(parse_tier_key(tier_key(tier)), tier);
    }
    EXPECT_EQ(tier_name(DiscordTier::NitroBasic), "Nitro Basic");
    EXPECT_EQ(parse_tier_key("Free"), std::nullopt);
    EXPECT_EQ(parse_codec_key("hevc"), Codec::Hevc);
    EXPECT_EQ(parse_codec_key("h264"), Codec::H264);
    EXPECT_EQ(parse_codec_key("H.264"), std::nullopt);
    EXPECT_EQ(codec_display(Codec::H264), "H.264");
    EXPECT_EQ(codec_display(Codec::Hevc), "HEVC");
}

}  // namespace
}  // namespace tamsel
