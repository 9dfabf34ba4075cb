/*
 * Turns byte sizes, limits, counts, times and the facts of a plan or video into the short texts
 * shown to the user, and reads a typed time back into seconds. Sizes are decimal: a megabyte is
 * 1,000,000 bytes. The functions build on one another: `clock_text` underlies the tenths,
 * hundredths and length texts, `size_text` and `fps_text` feed the summaries, and `number_text`
 * gives `limit_text` its megabytes. Both escapers share one per-character step for control
 * characters.
 */
#include "texts.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "numbers.h"
#include "utf8.h"

namespace tamsel {
namespace {

// Clamps to INT64_MAX, so a vast unsigned byte count reaches `size_text` as the largest signed
// value rather than wrapping to a negative one.
std::int64_t to_int64(std::uint64_t n) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(INT64_MAX)));
}

}  // namespace

// Worked cases: 400 bytes gives 0.4 KB, which rounds to 0 and is raised to "1 KB" (zero or
// negative sizes show as 1 KB too); 1,500,000 gives "1.5 MB"; 250,400,000 gives "250 MB";
// 2,345,000,000 gives "2.3 GB".
std::string size_text(std::int64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1'000'000.0;
    if (mb >= 1000) return fmt::format("{:.1f} GB", mb / 1000);
    if (mb >= 100) return fmt::format("{} MB", round_to<std::int64_t>(mb));
    if (mb >= 1) return fmt::format("{:.1f} MB", mb);
    return fmt::format("{} KB", std::max<std::int64_t>(round_to<std::int64_t>(static_cast<double>(bytes) / 1000.0), 1));
}

// Only whole gigabytes are told in GB: 8,000,000,000 gives "8 GB", but 1,500,000,000 gives "1500
// MB". 10,500,000 gives "10.5 MB".
std::string limit_text(std::int64_t bytes) {
    constexpr std::int64_t kGigabyte = 1'000'000'000;
    if (bytes >= kGigabyte && bytes % kGigabyte == 0) return fmt::format("{} GB", bytes / kGigabyte);
    return fmt::format("{} MB", number_text(static_cast<double>(bytes) / 1'000'000.0));
}

// Whole values lose their decimals and others keep one: 25 gives "25", 7.5 gives "7.5".
std::string number_text(double x) {
    // Adding 0.0 turns −0 into 0.
    if (x == round_half_away(x)) return fmt::format("{:.0f}", x + 0.0);
    return fmt::format("{:.1f}", x);
}

// Rounds to hundredths before choosing the form. 23.976 becomes 23.98 and gives "23.98 fps".
// 25.001 becomes 25 and gives "25 fps".
std::string fps_text(double fps) {
    const double r = round_half_away(fps * 100) / 100;
    if (r == std::floor(r)) return fmt::format("{:.0f} fps", r + 0.0);
    return fmt::format("{:.2f} fps", r);
}

// Negative values count as 0. The added 0.05 lets a time a twentieth short of a whole second show
// as that second: 59.96 gives "1:00". 3725 gives "1:02:05".
std::string clock_text(double seconds) {
    const auto t = saturate_cast<std::int64_t>(std::floor(std::max(seconds, 0.0) + 0.05));
    if (t < 3600) return fmt::format("{}:{:02}", t / 60, t % 60);
    return fmt::format("{}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
}

// Rounds to tenths first and hands `clock_text` only the whole seconds, so its added twentieth
// can't move them: 61.26 gives 613 tenths, then "1:01" and ".3".
std::string time_text_tenths(double seconds) {
    const auto tenths = round_to<std::int64_t>(std::max(seconds, 0.0) * 10);
    return fmt::format("{}.{}", clock_text(static_cast<double>(tenths / 10)), tenths % 10);
}

std::string time_text_hundredths(double seconds) {
    const auto hundredths = round_to<std::int64_t>(std::max(seconds, 0.0) * 100);
    return fmt::format("{}.{:02}", clock_text(static_cast<double>(hundredths / 100)), hundredths % 100);
}

// At 0.95 and above the clock form is used, because `clock_text`'s added twentieth then reaches a
// whole second. Below that, 0.5 gives "0:00.50".
std::string length_text(double seconds) {
    if (seconds >= 0.95) return clock_text(seconds);
    // A length is never told as none: anything at all is at least a hundredth.
    return time_text_hundredths(std::max(seconds, 0.01));
}

// Minutes are rounded, so 200 seconds gives "About 3 minutes left".
std::string time_left_text(double seconds) {
    if (seconds < 10) return "A few seconds left";
    if (seconds < 60) return "Less than a minute left";
    const auto minutes = round_to<std::int64_t>(seconds / 60);
    if (minutes == 1) return "About a minute left";
    return fmt::format("About {} minutes left", minutes);
}

// Splits at every colon, and the last part is the seconds. Each part multiplies what came before
// by 60: "1:30" gives 90, and "1:02:03.5" gives 3723.5.
std::optional<double> parse_time(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    std::vector<std::string_view> parts;
    size_t from = 0;
    while (true) {
        const size_t colon = trimmed.find(':', from);
        parts.push_back(trimmed.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    // Anything past hours:minutes:seconds is refused, so "1:2:3:4" gives nothing.
    if (parts.size() > 3) return std::nullopt;

    double value = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string_view written = trim_unicode_space(parts[i]);
        // Only the seconds may have decimals: hours and minutes are whole.
        if (i + 1 < parts.size() && written.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
        const std::optional<double> part = read_decimal(written);
        if (!part || !std::isfinite(*part) || *part < 0) return std::nullopt;
        // Only the first part may be 60 or more: "90" alone is read as 90, but "1:60" is refused.
        if (i > 0 && !(*part < 60)) return std::nullopt;
        value = value * 60 + *part;
    }
    // Each part may be in range and the whole not (a vast number of hours).
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// For example, "1 file", "3 files", and "0 copies" for the noun "copy".
std::string count_text(std::uint64_t n, std::string_view noun) {
    if (n == 1) return fmt::format("1 {}", noun);
    return fmt::format("{} {}", n, plural_of(noun));
}

// A consonant before a final 'y' gives "ies": "copy" becomes "copies", while "day" becomes "days".
// Every other noun just gets an "s".
std::string plural_of(std::string_view noun) {
    constexpr std::string_view kVowels = "aeiou";
    if (noun.size() >= 2 && noun.back() == 'y' && kVowels.find(noun[noun.size() - 2]) == std::string_view::npos) {
        return fmt::format("{}ies", noun.substr(0, noun.size() - 1));
    }
    return fmt::format("{}s", noun);
}

std::string plan_summary(const Plan& plan) {
    return fmt::format("About {} · {} × {} · {} · {}", size_text(to_int64(plan.estimated_bytes)), plan.width,
                       plan.height, fps_text(plan.fps), codec_display(plan.codec));
}

// With a trim from 10 to 85 seconds, the first note reads "Keeps 0:10–1:25 (1:15).". The other
// notes follow in a fixed order, each only when its flag is set.
std::vector<std::string> plan_notes(const Plan& plan, const std::optional<TrimRange>& trim) {
    std::vector<std::string> notes;
    if (trim) {
        notes.push_back(fmt::format("Keeps {}–{} ({}).", clock_text(trim->start), clock_text(trim->end),
                                    clock_text(trim->end - trim->start)));
    }
    if (plan.already_fits) notes.emplace_back("It already fits; the copy is an MP4 that plays everywhere.");
    if (plan.hdr_to_sdr) notes.emplace_back("HDR becomes standard range, so colours look right on every screen.");
    if (plan.keep_hdr) notes.emplace_back("Keeps HDR.");
    if (plan.low_quality) notes.emplace_back("Low quality, so the whole video fits.");
    return notes;
}

std::string already_compact_text(std::uint64_t estimated_bytes, std::uint64_t source_bytes) {
    const std::string copy = size_text(to_int64(estimated_bytes));
    const std::string source = size_text(to_int64(source_bytes));
    // An estimate at or above the original's size gets the "no smaller" wording; a smaller one
    // gets "barely smaller".
    if (estimated_bytes >= source_bytes) {
        return fmt::format("Already compact: a copy would be about {}, no smaller than the original’s {}.", copy, source);
    }
    return fmt::format("Already compact: a copy would be about {}, barely smaller than {}.", copy, source);
}

std::string result_text(std::uint64_t copy_bytes, std::optional<std::uint64_t> limit, std::uint64_t source_bytes,
                        const Destination& destination) {
    const std::string was = size_text(to_int64(source_bytes));
    if (limit) {
        const std::string l = limit_text(to_int64(*limit));
        std::string under;
        switch (destination.kind) {
            case Destination::Kind::Discord: {
                const std::string tier =
                    destination.tier == DiscordTier::Free ? "" : fmt::format(" {}", tier_name(destination.tier));
                under = fmt::format("under the {} for Discord{}", l, tier);
                break;
            }
            case Destination::Kind::Email: under = fmt::format("under the {} for email", l); break;
            case Destination::Kind::WhatsApp: under = fmt::format("under the {} for WhatsApp", l); break;
            case Destination::Kind::Custom:
            case Destination::Kind::Smaller: under = fmt::format("under {}", l); break;
        }
        return fmt::format("{} · was {}", under, was);
    }
    // A source of zero bytes skips the percentage, which avoids dividing by zero. A 30 MB copy of
    // a 100 MB file gives "70 % smaller". A saving that rounds below 1 %, or a copy that is
    // larger, falls back to "was …".
    if (source_bytes >= 1) {
        const auto percent = round_to<std::int64_t>(
            (1.0 - static_cast<double>(copy_bytes) / static_cast<double>(source_bytes)) * 100);
        if (percent >= 1) return fmt::format("{} % smaller than {}", percent, was);
    }
    return fmt::format("was {}", was);
}

std::string video_summary(const VideoInfo& info) {
    std::vector<std::string> parts;
    parts.push_back(clock_text(info.duration));
    parts.push_back(fmt::format("{} × {}", info.width, info.height));
    parts.push_back(fps_text(info.fps));
    // The codec, "HDR" and "no sound" parts appear only when they apply; the others always do.
    if (!info.codec_name.empty()) parts.push_back(info.codec_name);
    if (info.hdr) parts.emplace_back("HDR");
    if (!info.has_audio) parts.emplace_back("no sound");
    parts.push_back(size_text(to_int64(info.file_bytes)));
    return fmt::format("{}", fmt::join(parts, " · "));
}

namespace {

// One character of `text`, a control character escaped.
void append_escaped_control(std::string& out, char c) {
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", byte);
            } else {
                out += c;
            }
    }
}

}  // namespace

// Quotes and backslashes are escaped as well, so the quoted text is unambiguous: a"b gives "a\"b".
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: append_escaped_control(out, c);
        }
    }
    out += '"';
    return out;
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unlike `debug_quoted`, this leaves quotes and backslashes as they are.
    for (const char c : text) append_escaped_control(out, c);
    return out;
}

std::optional<std::string> backdrop_note(const VideoInfo& video, const Destination& destination) {
    if (!video.transparent) return std::nullopt;
    // Only a transparent video gets a note. Any backdrop other than White is told as black.
    return usual_backdrop(destination) == Backdrop::White ? "Transparent parts come out white."
                                                          : "Transparent parts come out black.";
}

}  // namespace tamsel
