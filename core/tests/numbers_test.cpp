/*
 * Checks the number helpers against exact expected values: how round_to settles halves and clamps,
 * how saturate_cast maps NaN, infinite and out-of-range doubles into integer types, and which
 * texts read_decimal accepts.
 */
#include "numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamsel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Numbers, RoundingTakesHalvesAwayFromZero) {
    EXPECT_EQ(round_to<std::int64_t>(2.5), 3);
    EXPECT_EQ(round_to<std::int64_t>(-2.5), -3);
    // The largest double below one half must still round to zero, not up to one.
    EXPECT_EQ(round_to<std::int64_t>(0.49999999999999994), 0);
    EXPECT_EQ(round_to<std::int64_t>(1.5), 2);
}

TEST(Numbers, ConversionsSaturateAndTurnNaNIntoZero) {
    EXPECT_EQ(saturate_cast<std::int32_t>(kNaN), 0);
    EXPECT_EQ(saturate_cast<std::uint64_t>(kNaN), 0u);
    EXPECT_EQ(saturate_cast<std::int32_t>(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturate_cast<std::int32_t>(-1e12), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturate_cast<std::uint64_t>(-5.0), 0u);
    EXPECT_EQ(saturate_cast<std::uint64_t>(kInf), std::numeric_limits<std::uint64_t>::max());
    // 9.3e18 lies just past the int64 maximum of about 9.22e18, so it clamps.
    EXPECT_EQ(saturate_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    // Unlike round_to, saturate_cast drops the fraction toward zero: 2.9 gives 2, -2.9 gives -2.
    EXPECT_EQ(saturate_cast<std::int64_t>(2.9), 2);
    EXPECT_EQ(saturate_cast<std::int64_t>(-2.9), -2);
    // round_to clamps as well: 300 rounds to 300, then saturates to 255.
    EXPECT_EQ(round_to<std::uint8_t>(300.0), 255);
}

struct DecimalCase {
    const char* text;
    std::optional<double> expected;  // NaN stands for "reads as NaN"
};

TEST(Numbers, ReadsDecimalNumbersInTheirUsualForms) {
    // Too large an exponent reads as infinity and too small as zero; spaces, hex, commas and
    // trailing text are refused.
    const DecimalCase cases[] = {
        {"25", 25.0},         {"2.5", 2.5},        {"+4000", 4000.0},  {"-1", -1.0},       {".5", 0.5},
        {"5.", 5.0},          {"1e3", 1000.0},     {"1E-2", 0.01},     {"2.5e+1", 25.0},   {"inf", kInf},
        {"-Infinity", -kInf}, {"NaN", kNaN},       {"1e400", kInf},    {"-1e400", -kInf},  {"1e-400", 0.0},
        {"0.000000000000000000000000000000000000000000000000000000000000000000001e-300", 0.0},
        {"", std::nullopt},   {"abc", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"0x10", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt}, {"+", std::nullopt},
        {"1,5", std::nullopt}, {"--1", std::nullopt}, {"infx", std::nullopt},
    };
    for (const DecimalCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<double> read = read_decimal(c.text);
        // ASSERT ends the test on a mismatch, so the dereferences below only run when both sides
        // hold a value.
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (!read) continue;
        // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
        if (std::isnan(*c.expected)) {
            EXPECT_TRUE(std::isnan(*read));
        } else {
            EXPECT_EQ(*read, *c.expected);
        }
    }
}

}  // namespace
}  // namespace tamsel
