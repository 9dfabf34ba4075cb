/*
 * Maps each Destination to its fixed limits, its key text and its display label, and reads key
 * texts back. The Discord, email and WhatsApp rows are namespace-scope constants that
 * destination_spec returns by copy. The Custom row is built from the requested megabytes, and
 * Smaller has no row. destination_key writes the same head texts that parse_destination reads, so
 * keys round-trip for every kind but Custom, whose number passes through number_text and
 * read_decimal.
 */
#include "destinations.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "numbers.h"
#include "texts.h"

namespace tamsel {
namespace {

// The rows' links spans point into these arrays, which live for the whole program, so a
// DestinationSpec copied out of destination_spec never refers to freed storage.
constexpr std::array<std::string_view, 2> kDiscordFreeLinks = {
    "https://support.discord.com/hc/en-us/articles/25444343291031-File-Attachments-FAQ",
    "https://x.com/discord",
};
constexpr std::array<std::string_view, 2> kDiscordBasicLinks = {
    "https://support.discord.com/hc/en-us/articles/25444343291031-File-Attachments-FAQ",
    "https://www.theverge.com/discord",
};
constexpr std::array<std::string_view, 2> kDiscordNitroLinks = {
    "https://discord.com/blog",
    "https://x.com/discord",
};
constexpr std::array<std::string_view, 3> kEmailLinks = {
    "https://support.google.com/mail/answer/6584",
    "https://support.microsoft.com/en-us/outlook",
    "https://help.yahoo.com/kb/mail",
};
constexpr std::array<std::string_view, 1> kWhatsAppLinks = {
    "https://faq.whatsapp.com/",
};

// Fields in order are key, name, tier name, help, links, byte limit, shorter picture side in
// pixels and frame-rate cap. The Discord rows leave the cap empty, so the planner's general one
// applies.
const DestinationSpec kDiscordFree{
    "discord", "Discord", "Free",
    "Discord takes files up to 20 MB without Nitro (since August 2026). The copy is an MP4 that plays right in the chat.",
    kDiscordFreeLinks, 20'000'000, 1080, std::nullopt};
const DestinationSpec kDiscordBasic{
    "discord-basic", "Discord", "Nitro Basic",
    "Nitro Basic takes files up to 50 MB.",
    kDiscordBasicLinks, 50'000'000, 1080, std::nullopt};
const DestinationSpec kDiscordNitro{
    "discord-nitro", "Discord", "Nitro",
    "Nitro takes files up to 1 GB (since October 2026).",
    kDiscordNitroLinks, 1'000'000'000, 2160, std::nullopt};
// The byte limit sits below the 25 MB mail limit named in the help, with room for growth in
// transit: 18 MB grown by a third is 24 MB.
const DestinationSpec kEmail{
    "email", "Email", std::nullopt,
    "An 18 MB file fits the 25 MB limit of Gmail, Outlook.com and Yahoo Mail: email makes attachments about a third "
    "bigger on the way.",
    kEmailLinks, 18'000'000, 1080, 30.0};
const DestinationSpec kWhatsApp{
    "whatsapp", "WhatsApp", std::nullopt,
    "WhatsApp sends videos at up to 720p, and up to 64 MB even on slow connections, so a copy this size has little "
    "left to squeeze. Attached as a document, WhatsApp sends any file up to 2 GB exactly as it is.",
    kWhatsAppLinks, 64'000'000, 720, 30.0};

}  // namespace

std::string_view codec_display(Codec codec) { return codec == Codec::Hevc ? "HEVC" : "H.264"; }
std::string_view codec_key(Codec codec) { return codec == Codec::Hevc ? "hevc" : "h264"; }

std::optional<Codec> parse_codec_key(std::string_view key) {
    if (key == "h264") return Codec::H264;
    if (key == "hevc") return Codec::Hevc;
    return std::nullopt;
}

std::string_view tier_key(DiscordTier tier) {
    switch (tier) {
        case DiscordTier::Free: return "free";
        case DiscordTier::NitroBasic: return "basic";
        case DiscordTier::Nitro: return "nitro";
    }
    // Reached only when the value is outside the three enumerators; it falls back to the free
    // tier, as the other switches here fall back to a default.
    return "free";
}

std::string_view tier_name(DiscordTier tier) {
    switch (tier) {
        case DiscordTier::Free: return "Free";
        case DiscordTier::NitroBasic: return "Nitro Basic";
        case DiscordTier::Nitro: return "Nitro";
    }
    return "Free";
}

std::optional<DiscordTier> parse_tier_key(std::string_view key) {
    // Compares against tier_key, so the key texts are spelled in one place and "basic" reads back
    // as NitroBasic.
    for (DiscordTier tier : {DiscordTier::Free, DiscordTier::NitroBasic, DiscordTier::Nitro}) {
        if (key == tier_key(tier)) return tier;
    }
    return std::nullopt;
}

std::optional<DestinationSpec> destination_spec(const Destination& destination) {
    using Kind = Destination::Kind;
    switch (destination.kind) {
        case Kind::Discord:
            switch (destination.tier) {
                case DiscordTier::Free: return kDiscordFree;
                case DiscordTier::NitroBasic: return kDiscordBasic;
                case DiscordTier::Nitro: return kDiscordNitro;
            }
            return kDiscordFree;
        case Kind::Email: return kEmail;
        case Kind::WhatsApp: return kWhatsApp;
        // A custom 25.5 MB gives a byte limit of 25,500,000, with no help, no links, a 2160
        // shorter side and no frame-rate cap.
        case Kind::Custom:
            // Saturating at the largest signed 64-bit value, as byte counts are
            // signed elsewhere; no size from 1 to 4000 MB comes near it.
            return DestinationSpec{"custom", "Custom size", std::nullopt, "", {},
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(
                                       round_to<std::int64_t>(destination.megabytes * 1'000'000.0), 0)),
                                   2160, std::nullopt};
        // Smaller is planned by picture quality and has no row, so callers must handle the empty
        // result.
        case Kind::Smaller: return std::nullopt;
    }
    return std::nullopt;
}

std::string destination_key(const Destination& destination) {
    using Kind = Destination::Kind;
    switch (destination.kind) {
        case Kind::Discord:
            // The free tier keeps the bare "discord" key. The paid tiers append their tier_key,
            // giving "discord-basic" and "discord-nitro", the heads parse_destination accepts.
            if (destination.tier == DiscordTier::Free) return "discord";
            return fmt::format("discord-{}", tier_key(destination.tier));
        case Kind::Email: return "email";
        case Kind::WhatsApp: return "whatsapp";
        case Kind::Custom: return "custom:" + number_text(destination.megabytes);
        case Kind::Smaller: return fmt::format("smaller:{}", codec_key(destination.codec));
    }
    return "discord";
}

std::optional<Destination> parse_destination(std::string_view key) {
    // Splits at the first colon: "custom:25" gives head "custom" and tail "25". With no colon,
    // substr with npos keeps the whole key as the head and there is no tail.
    const size_t colon = key.find(':');
    const std::string_view head = key.substr(0, colon);
    const std::optional<std::string_view> tail =
        colon == std::string_view::npos ? std::nullopt : std::optional(key.substr(colon + 1));

    if (head == "discord") return Destination::discord(DiscordTier::Free);
    if (head == "discord-basic") return Destination::discord(DiscordTier::NitroBasic);
    if (head == "discord-nitro") return Destination::discord(DiscordTier::Nitro);
    if (head == "email") return Destination::email();
    if (head == "whatsapp") return Destination::whatsapp();
    if (head == "custom") {
        // A bare "custom" carries no size and names no destination.
        if (!tail) return std::nullopt;
        const std::optional<double> megabytes = read_decimal(*tail);
        // NaN fails both comparisons.
        if (!megabytes || !(*megabytes >= kCustomMegabytesMin && *megabytes <= kCustomMegabytesMax)) {
            return std::nullopt;
        }
        return Destination::custom(*megabytes);
    }
    if (head == "smaller") {
        // Any tail other than exactly "h264", a missing one included, gives HEVC, so "smaller"
        // alone means the HEVC destination.
        return Destination::smaller(tail == std::string_view("h264") ? Codec::H264 : Codec::Hevc);
    }
    return std::nullopt;
}

Backdrop usual_backdrop(const Destination& destination) {
    return destination.kind == Destination::Kind::Email ? Backdrop::White : Backdrop::Black;
}

std::string destination_label(const Destination& destination) {
    using Kind = Destination::Kind;
    switch (destination.kind) {
        case Kind::Discord:
            if (destination.tier == DiscordTier::Free) return "Discord";
            return fmt::format("Discord {}", tier_name(destination.tier));
        case Kind::Email: return "Email";
        case Kind::WhatsApp: return "WhatsApp";
        case Kind::Custom: return fmt::format("{} MB", number_text(destination.megabytes));
        case Kind::Smaller:
            return destination.codec == Codec::Hevc ? "Smaller, same quality" : "Smaller (H.264)";
    }
    return "Discord";
}

}  // namespace tamsel
