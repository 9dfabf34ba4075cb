#pragma once
// The program's rules for turning numbers into whole numbers and reading
// numbers from text. Every place that rounds or converts uses these.
//
//  - Rounding is to the nearest whole number, halves away from zero.
//  - A conversion of a floating-point value to a whole number saturates at the
//    target type's range and turns NaN into 0.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tamsel {

// Nearest whole number, halves away from zero (2.5 → 3, −2.5 → −3).
inline double round_half_away(double x) { return std::round(x); }
// The same in single precision, for lengths in points and pixels.
inline float round_half_away(float x) { return std::round(x); }

// Truncates toward zero into T, saturating; NaN gives 0.
template <std::integral T>
T saturate_cast(double x) {
    if (std::isnan(x)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (x <= lo) return std::numeric_limits<T>::min();
    // hi may round up to 2^N, which no T holds: compare with >=.
    if (x >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(x);
}

// Rounds halves away from zero, then converts as saturate_cast does.
template <std::integral T>
T round_to(double x) {
    return saturate_cast<T>(round_half_away(x));
}

// Reads a decimal floating-point number in the usual text form: an optional
// sign, digits with an optional fraction, an optional exponent; the words
// "inf", "infinity" and "nan" (any letter case) are read too. No blanks, no
// hexadecimal. Values beyond the double range read as ±infinity or ±0.
std::optional<double> read_decimal(std::string_view text);

}  // namespace tamsel
