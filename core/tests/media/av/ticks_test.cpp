/*
 * Checks Ticks, a count of 10,000,000 to the second. At compile time it proves that seconds and
 * ticks never convert into each other implicitly. At run time, to_ticks rounds halves away from
 * zero, sends NaN to zero and clamps out-of-range values to the int64 limits. Whole ticks also
 * come back unchanged through seconds.
 */
#include "media/layer/ticks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>

namespace tamsel::av {

// gtest finds PrintTo by argument-dependent lookup, so it sits in Ticks' namespace to show
// failures as a tick count.
void PrintTo(Ticks ticks, std::ostream* out) { *out << ticks.value << " ticks"; }

namespace {

// Seconds never pass for ticks nor ticks for seconds: each mix-up fails to
// compile.
template <class T>
concept TakenAsSeconds = requires(T t) { to_ticks(t); };
// Each concept holds only when the call compiles, so the negative static_asserts prove that every
// mix-up is rejected.
template <class T>
concept TakenAsTicks = requires(T t) { to_seconds(t); };
static_assert(!TakenAsSeconds<Ticks>);
static_assert(!TakenAsTicks<double>);
static_assert(!TakenAsTicks<std::int64_t>);
static_assert(!std::is_convertible_v<double, Ticks>);
static_assert(!std::is_convertible_v<std::int64_t, Ticks>);
static_assert(!std::is_convertible_v<Ticks, double>);
static_assert(!std::is_convertible_v<Ticks, std::int64_t>);
static_assert(TakenAsSeconds<double> && TakenAsTicks<Ticks>);

TEST(Ticks, SecondsRoundHalvesAwayFromZeroAndSaturate) {
    constexpr Ticks kMax{std::numeric_limits<std::int64_t>::max()};
    constexpr Ticks kMin{std::numeric_limits<std::int64_t>::min()};
    const struct {
        double seconds;
        Ticks ticks;
    } cases[] = {
        {0, Ticks{0}},
        {1, Ticks{10'000'000}},
        {1.0 / 30, Ticks{333'333}},
        {1001.0 / 30'000, Ticks{333'667}},
        {2.5e-7, Ticks{3}},
        {-2.5e-7, Ticks{-3}},
        {-1.0 / 30, Ticks{-333'333}},
        {std::nan(""), Ticks{0}},
        {1e30, kMax},
        {-1e30, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(to_ticks(c.seconds), c.ticks) << c.seconds;
}

TEST(Ticks, WholeTicksComeBackFromSeconds) {
    for (const Ticks ticks : {Ticks{0}, Ticks{1}, Ticks{-1}, Ticks{333'333}, Ticks{kTicksPerSecond * 3600 * 24},
                              Ticks{std::int64_t{1} << 52}}) {
        EXPECT_EQ(to_ticks(to_seconds(ticks)), ticks) << ticks.value;
    }
    EXPECT_DOUBLE_EQ(to_seconds(Ticks{kTicksPerSecond / 2}), 0.5);
    EXPECT_DOUBLE_EQ(to_seconds(Ticks{-15'000'000}), -1.5);
}

}  // namespace
}  // namespace tamsel::av
