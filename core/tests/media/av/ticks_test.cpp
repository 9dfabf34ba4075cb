#include "media/av/ticks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamsel::av {
namespace {

TEST(Ticks, SecondsRoundHalvesAwayFromZeroAndSaturate) {
    constexpr Ticks kMax = std::numeric_limits<Ticks>::max();
    constexpr Ticks kMin = std::numeric_limits<Ticks>::min();
    const struct {
        double seconds;
        Ticks ticks;
    } cases[] = {
        {0, 0},
        {1, 10'000'000},
        {1.0 / 30, 333'333},
        {1001.0 / 30'000, 333'667},
        {2.5e-7, 3},
        {-2.5e-7, -3},
        {-1.0 / 30, -333'333},
        {std::nan(""), 0},
        {1e30, kMax},
        {-1e30, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
    };
    for (const auto& c : cases) EXPECT_EQ(to_ticks(c.seconds), c.ticks) << c.seconds;
}

TEST(Ticks, WholeTicksComeBackFromSeconds) {
    for (const Ticks ticks : {Ticks{0}, Ticks{1}, Ticks{-1}, Ticks{333'333}, kTicksPerSecond * 3600 * 24,
                              Ticks{1} << 52}) {
        EXPECT_EQ(to_ticks(to_seconds(ticks)), ticks) << ticks;
    }
    EXPECT_DOUBLE_EQ(to_seconds(kTicksPerSecond / 2), 0.5);
    EXPECT_DOUBLE_EQ(to_seconds(-15'000'000), -1.5);
}

}  // namespace
}  // namespace tamsel::av
