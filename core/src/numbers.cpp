/*
 * Reads decimal text as a double in the stricter form numbers.h describes. The sign and the words
 * inf, infinity and nan are handled by hand. The rest is checked character by character before
 * std::from_chars parses it. Results out of the double range are mapped to ±infinity or ±0 from
 * the power of ten of their first significant digit.
 */
#include "numbers.h"

#include <charconv>
#include <string>

namespace tamsel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    // lower_word must already be lower case; only ASCII A–Z in text is folded.
    if (text.size() != lower_word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// The power of ten of the first significant digit of a number that the
// reader found out of range: above 0 it overflowed, else it underflowed.
long long leading_power(std::string_view digits_and_exponent) {
    long long exponent = 0;
    size_t e = digits_and_exponent.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view tail = digits_and_exponent.substr(e + 1);
        bool minus = !tail.empty() && tail[0] == '-';
        if (!tail.empty() && (tail[0] == '-' || tail[0] == '+')) tail.remove_prefix(1);
        // The digits were checked by read_decimal before this is reached, so every character here
        // is 0–9.
        for (char c : tail) {
            exponent = exponent * 10 + (c - '0');
            if (exponent > 1'000'000'000) break;  // far beyond any double
        }
        if (minus) exponent = -exponent;
    }
    std::string_view mantissa = digits_and_exponent.substr(0, e);
    size_t dot = mantissa.find('.');
    long long integer_digits = static_cast<long long>(dot == std::string_view::npos ? mantissa.size() : dot);
    long long position = 0;  // index among the digits, the dot left out
    for (char c : mantissa) {
        if (c == '.') continue;
        if (c != '0') break;
        ++position;
    }
    // Example "0.00123e5": integer_digits 1, three leading zeros, exponent 5, so 1 − 3 − 1 + 5 =
    // 2, the power of 123's first digit.
    return integer_digits - position - 1 + exponent;
}

}  // namespace

std::optional<double> read_decimal(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    // A NaN drops the sign that was read.
    if (equals_ignoring_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

    size_t i = 0;
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Rejects text with no digits before an exponent, such as ".", "" or "e5".
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    // Anything left over, such as a blank or a second sign, makes the text unreadable.
    if (i != s.size()) return std::nullopt;

    double value = 0;
    // s has no sign here, so a second sign never reaches the parser and the sign is applied
    // afterwards.
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // "1e400" gives 400, so infinity; "-1e-400" gives −400, so −0.0, keeping the sign.
        return leading_power(s) > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
    }
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return sign * value;
}

}  // namespace tamsel
