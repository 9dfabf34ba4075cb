#pragma once
// Where a copy goes: the Destination value, the fixed table of each
// destination's limits and help, its key text (settings.json, automation
// scripts) and its short display label (cards, file names, self-test).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsel {

// When the destinations' limits were last confirmed, and how far below each
// limit a copy aims, in percent.
inline constexpr std::string_view kLimitsCheckedOn = "2026-11-15";
inline constexpr int kLimitHeadroomPercent = 4;

enum class Codec : std::uint8_t { H264, Hevc };

std::string_view codec_display(Codec codec);  // "H.264", "HEVC"
std::string_view codec_key(Codec codec);      // "h264", "hevc"
std::optional<Codec> parse_codec_key(std::string_view key);

enum class DiscordTier : std::uint8_t { Free, NitroBasic, Nitro };

std::string_view tier_key(DiscordTier tier);   // "free", "basic", "nitro"
std::string_view tier_name(DiscordTier tier);  // "Free", "Nitro Basic", "Nitro"
std::optional<DiscordTier> parse_tier_key(std::string_view key);

// A small value copied freely. Build it with the named constructors, which
// keep the fields a kind does not use at fixed values so that == compares
// only what matters.
struct Destination {
    enum class Kind : std::uint8_t { Discord, Email, WhatsApp, Custom, Smaller };

    Kind kind = Kind::Discord;
    DiscordTier tier = DiscordTier::Free;  // Discord only
    Codec codec = Codec::H264;             // Smaller only
    double megabytes = 0;                  // Custom only: 1 to 4000, 1 MB = 1,000,000 bytes

    static Destination discord(DiscordTier tier) { return {Kind::Discord, tier, Codec::H264, 0}; }
    static Destination email() { return {Kind::Email, DiscordTier::Free, Codec::H264, 0}; }
    static Destination whatsapp() { return {Kind::WhatsApp, DiscordTier::Free, Codec::H264, 0}; }
    static Destination custom(double megabytes) { return {Kind::Custom, DiscordTier::Free, Codec::H264, megabytes}; }
    static Destination smaller(Codec codec) { return {Kind::Smaller, DiscordTier::Free, codec, 0}; }

    bool operator==(const Destination&) const = default;
};

inline constexpr double kCustomMegabytesMin = 1;
inline constexpr double kCustomMegabytesMax = 4000;

// One row of the destination table.
struct DestinationSpec {
    std::string_view key;
    std::string_view name;
    std::optional<std::string_view> tier_name;
    std::string_view help;
    std::span<const std::string_view> links;
    std::uint64_t max_bytes = 0;
    std::uint32_t max_short_side = 0;
    std::optional<double> max_fps;  // absent: the planner's general cap of 60
};

// The row of any destination but Smaller, which has none (it is planned by
// picture quality, not by a limit).
std::optional<DestinationSpec> destination_spec(const Destination& destination);

// The key text: "discord", "discord-basic", "discord-nitro", "email",
// "whatsapp", "custom:{megabytes}", "smaller:hevc", "smaller:h264".
std::string destination_key(const Destination& destination);

// Reads a key text back; nothing when it names no destination.
std::optional<Destination> parse_destination(std::string_view key);

// The short display name: "Discord", "Discord Nitro Basic", "25 MB",
// "Smaller, same quality" …
std::string destination_label(const Destination& destination);

// What the see-through parts of a picture (an animated GIF's or PNG's, a
// VP9 video's with alpha) are laid over in a copy, which keeps no
// transparency: the colour a copy is usually seen on where it goes.
enum class Backdrop : std::uint8_t { Black, White };

// White for email, whose messages are white pages; black elsewhere, where
// copies play in a player (Discord, WhatsApp, any other).
Backdrop usual_backdrop(const Destination& destination);

}  // namespace tamsel
