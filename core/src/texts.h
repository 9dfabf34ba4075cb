#pragma once
// Every size, limit, frame rate, length, remaining time and count the
// program shows is written here, so that every part of it speaks alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "destinations.h"
#include "planner.h"
#include "video_info.h"

namespace tamsel {

std::string size_text(std::int64_t bytes);   // "19.2 MB", "154 MB", "1.2 GB", "850 KB"
std::string limit_text(std::int64_t bytes);  // "20 MB", "2.5 MB", "1 GB"
std::string number_text(double x);           // "25", "2.5"
std::string fps_text(double fps);            // "30 fps", "29.97 fps"
std::string clock_text(double seconds);      // "1:05", "1:00:00"
std::string time_text_tenths(double seconds);  // "1:15.3"
std::string time_text_hundredths(double seconds);  // "0:04.37"
// How long a video lasts: clock_text, but to the hundredth below a second,
// where that would read "0:00" ("0:00.40").
std::string length_text(double seconds);
std::string time_left_text(double seconds);  // "About 2 minutes left"
std::optional<double> parse_time(std::string_view text);  // "90", "1:30", "1:02:03.5"; decimals in the seconds only
std::string count_text(std::uint64_t n, std::string_view noun);  // "1 video", "3 videos"
std::string plural_of(std::string_view noun);  // "copy" → "copies"

// "About 19.2 MB · 1280 × 720 · 30 fps · H.264"
std::string plan_summary(const Plan& plan);
std::vector<std::string> plan_notes(const Plan& plan, const std::optional<TrimRange>& trim);
// The line under a finished copy: "under the 20 MB for Discord · was 154 MB".
std::string result_text(std::uint64_t copy_bytes, std::optional<std::uint64_t> limit, std::uint64_t source_bytes,
                        const Destination& destination);
// "1:05 · 1920 × 1080 · 29.97 fps · H.264 · 154 MB"
std::string video_summary(const VideoInfo& info);
// Why "Smaller" leaves a video as it is: "Already compact: a copy would be
// about 18.0 MB, barely smaller than 19.2 MB.", or, when the copy would be at
// least as big, that it would be no smaller.
std::string already_compact_text(std::uint64_t estimated_bytes, std::uint64_t source_bytes);
// What a copy for `destination` makes of a see-through picture: "Transparent
// parts come out white." (or black); nothing for an opaque one.
std::optional<std::string> backdrop_note(const VideoInfo& video, const Destination& destination);

// The text between double quotes, with quotes, backslashes and control
// characters escaped: "a\"b\n", "\u{1b}".
std::string debug_quoted(std::string_view text);
// The text with its control characters escaped as `debug_quoted` escapes them
// (quotes and backslashes stay): for log and console lines that hold text
// from outside, so that it can neither start a line of its own nor reach a
// terminal as a command.
std::string escape_control_characters(std::string_view text);

}  // namespace tamsel
