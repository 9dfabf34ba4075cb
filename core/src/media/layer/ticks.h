#pragma once
// The media layer's time: every time and length that crosses the layer is a
// count of 100-ns ticks, times counted from the source's start. Ticks are a
// type of their own, so that seconds never pass for ticks nor ticks for
// seconds; seconds become ticks and ticks seconds here and nowhere else.
// FFmpeg's own time bases are rescaled to ticks inside the layer
// (ffmpeg_handles.h).

#include <compare>
#include <cstdint>

#include "numbers.h"

namespace tamsel::av {

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

// A time or a length in 100 ns. Made from a count only on purpose
// (Ticks{n}); `value` is the count, for the code that hands it to FFmpeg
// or does sums no operator here covers.
struct Ticks {
    std::int64_t value = 0;

    constexpr Ticks() = default;
    constexpr explicit Ticks(std::int64_t count) : value(count) {}

    friend constexpr bool operator==(Ticks, Ticks) = default;
    friend constexpr auto operator<=>(Ticks, Ticks) = default;

    constexpr Ticks operator-() const { return Ticks{-value}; }
    friend constexpr Ticks operator+(Ticks a, Ticks b) { return Ticks{a.value + b.value}; }
    friend constexpr Ticks operator-(Ticks a, Ticks b) { return Ticks{a.value - b.value}; }
    constexpr Ticks& operator+=(Ticks other) {
        value += other.value;
        return *this;
    }
    constexpr Ticks& operator-=(Ticks other) {
        value -= other.value;
        return *this;
    }
    friend constexpr Ticks operator*(Ticks a, std::int64_t n) { return Ticks{a.value * n}; }
    friend constexpr Ticks operator*(std::int64_t n, Ticks a) { return Ticks{n * a.value}; }
    friend constexpr Ticks operator/(Ticks a, std::int64_t n) { return Ticks{a.value / n}; }
};

// Seconds as ticks: rounded halves away from zero, saturated, NaN as 0.
inline Ticks to_ticks(double seconds) { return Ticks{round_to<std::int64_t>(seconds * kTicksPerSecond)}; }

inline double to_seconds(Ticks ticks) { return static_cast<double>(ticks.value) / kTicksPerSecond; }

}  // namespace tamsel::av
