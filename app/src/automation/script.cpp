// The script's text as the runner reads it: its lines, each line's command
// word and words, and the numbers, times and clip requests in those words.
// Pure functions of the text; the runner and the commands act on what they
// give.

#include "automation/script.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "folders.h"
#include "numbers.h"
#include "texts.h"
#include "utf8.h"

namespace tamsel {

// Walks the text one line feed at a time. Example: "a\r\n  # c\n  b" gives "a" and "b", since the
// comment line and the empty line are left out. Text with no line feed at all is one line, and
// empty text gives an empty deque.
std::deque<std::string> script_lines(std::string_view text) {
    std::deque<std::string> lines;
    std::size_t from = 0;
    // Uses "<=" so that the piece after the last line feed, or the whole of a text with no feed,
    // is still looked at; the break below ends the loop.
    while (from <= text.size()) {
        const std::size_t feed = text.find('\n', from);
        std::string_view line = text.substr(from, feed == std::string_view::npos ? std::string_view::npos : feed - from);
        // The carriage return is removed only when a line feed follows it, so a final line with no
        // feed keeps it through this step.
        if (!line.empty() && line.back() == '\r' && feed != std::string_view::npos) line.remove_suffix(1);
        line = trim_unicode_space(line);
        // The "#" is tested after trimming, so an indented comment line is left out too.
        if (!line.empty() && line.front() != '#') lines.emplace_back(line);
        if (feed == std::string_view::npos) break;
        from = feed + 1;
    }
    return lines;
}

// The command word ends at the first ASCII blank only: a tab or other Unicode space does not end
// it, although the rest is split at any Unicode space. Example: "wait  1.5" gives word "wait",
// rest "1.5" and words {"1.5"}. A line with no blank has an empty rest and no words.
ScriptLine split_script_line(std::string_view line) {
    ScriptLine parts;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
        parts.word = std::string(line);
        return parts;
    }
    parts.word = std::string(line.substr(0, blank));
    parts.rest = std::string(trim_unicode_space(line.substr(blank + 1)));
    const std::vector<std::string_view> words = split_unicode_space(parts.rest);
    // The views point into parts.rest, so they are copied into strings; the returned ScriptLine
    // must not hold views into its own string.
    parts.words.assign(words.begin(), words.end());
    return parts;
}

// Example: "1.5" gives 1500 ms, and "abc" gives 1000 ms.
std::uint64_t wait_milliseconds(std::string_view rest) {
    const std::optional<double> seconds = read_decimal(rest);
    if (!seconds) return 1000;
    return saturate_cast<std::uint64_t>(*seconds * 1000);
}

// A blank goes before every word but the first, even after an empty word. Example: "a", "", "b"
// gives "a  b". An empty range gives "".
std::string join_words(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
    std::string text;
    for (auto word = begin; word != end; ++word) {
        if (!text.empty() || word != begin) text += ' ';
        text += *word;
    }
    return text;
}

// Example: {"my", "clip.mp4", "10", "20"} with n = 2 gives ("my clip.mp4", {"10", "20"}). When
// there are n words or fewer, the name is empty and every word is returned as a number. The name's
// words are rejoined with single blanks.
std::pair<std::string, std::vector<std::string>> split_name_and_numbers(const std::vector<std::string>& words,
                                                                        std::size_t n) {
    if (words.size() <= n) return {std::string(), words};
    const auto split = words.end() - static_cast<std::ptrdiff_t>(n);
    return {join_words(words.begin(), split), std::vector<std::string>(split, words.end())};
}

// Example: " a, ,b ," with ',' gives {"a", "b"}. Empty text gives no pieces.
std::vector<std::string> split_trimmed(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        const std::string_view piece =
            trim_unicode_space(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (!piece.empty()) pieces.emplace_back(piece);
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    return pieces;
}

// Words that parse_time rejects are skipped without notice, so the result may be shorter than
// `words` and its positions need not match.
std::vector<double> parse_times(const std::vector<std::string>& words) {
    std::vector<double> times;
    for (const std::string& word : words) {
        if (const std::optional<double> time = parse_time(word)) times.push_back(*time);
    }
    return times;
}

// The value is built in 64 bits and checked after each digit, so it is refused before it could
// wrap. "4294967295" is read, "4294967296" is refused, and "+" alone, "-1" and "" give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Pieces that aren't such numbers are dropped rather than failing the whole text. Example with
// 'x': "640x360" gives {640, 360}, "1280x" gives {1280}, and "x720" gives {720}.
std::vector<std::uint32_t> u32_pieces(std::string_view text, char separator) {
    std::vector<std::uint32_t> numbers;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        if (const auto number =
                parse_u32(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from))) {
            numbers.push_back(*number);
        }
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    return numbers;
}

// The path is every word up to and including the first word that is_video_file accepts, so a path
// may hold blanks. Two words must follow it: seconds and size. Example: {"out", "clip.mp4", "6",
// "640x360", "fps", "24", "silent"} gives path "out clip.mp4", 6 s, 640×360, 24 fps, 8'000'000
// bit/s, no sound, not portrait.
std::optional<GenerateRequest> parse_generate(const std::vector<std::string>& words) {
    const auto video = std::find_if(words.begin(), words.end(), [](const std::string& word) { return is_video_file(word); });
    // The difference is at least 3 when the video word and two more words are present.
    if (video == words.end() || words.end() - video < 3) return std::nullopt;
    GenerateRequest request;
    request.path = join_words(words.begin(), video + 1);
    const std::vector<std::string> after(video + 1, words.end());

    // Unreadable seconds fall back to 4.
    request.spec.seconds = read_decimal(after[0]).value_or(4.0);
    // The first two numbers become width and height, and any more are ignored. "640" alone gives
    // 640×720, and "abc" gives 1280×720.
    const std::vector<std::uint32_t> sides = u32_pieces(after[1], 'x');
    request.spec.width = sides.empty() ? 1280 : sides[0];
    request.spec.height = sides.size() >= 2 ? sides[1] : 720;

    // "fps 25", "mbps 2": the word after the first such word gives the value.
    const auto value_after = [&after](std::string_view name) -> std::optional<double> {
        const auto found = std::find(after.begin(), after.end(), name);
        if (found == after.end() || found + 1 == after.end()) return std::nullopt;
        return read_decimal(*(found + 1));
    };
    const std::optional<double> fps = value_after("fps");
    request.spec.fps = fps ? saturate_cast<std::uint32_t>(*fps) : 30;
    const std::optional<double> mbps = value_after("mbps");
    // Example: "mbps 2.5" gives 2'500'000 bit/s.
    request.spec.bit_rate = mbps ? saturate_cast<std::uint32_t>(*mbps * 1'000'000) : 8'000'000;
    request.spec.sound = std::find(after.begin(), after.end(), "silent") == after.end();
    request.spec.portrait = std::find(after.begin(), after.end(), "portrait") != after.end();

    // Refused before anything is allocated: what no test clip needs and the
    // writer could not hold.
    const bool too_big = request.spec.width > 8192 || request.spec.height > 8192 || request.spec.fps > 240 ||
                         !std::isfinite(request.spec.seconds) || request.spec.seconds < 0 ||
                         request.spec.seconds > 3600;
    if (too_big) return std::nullopt;
    return request;
}

}  // namespace tamsel
