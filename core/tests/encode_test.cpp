/*
 * Tests three encoder helpers: the order in which encode attempts are tried, parsing an adapter
 * index from an optional C string, and converting seconds to whole ticks with rounding and
 * clamping.
 */
#include "media/encode.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tamsel {
namespace {

// In each attempt the first field is the device flag and the second is ten-bit. With both
// available, dropping ten-bit is tried before dropping the device. A feature that is not available
// never appears in any attempt.
TEST(EncodeAttempts, DeviceBeforeNoneAndTenBitBeforeEight) {
    using A = EncodeAttempt;
    const struct {
        bool ten_bit, device;
        std::vector<EncodeAttempt> attempts;
    } cases[] = {
        {true, true, {A{true, true}, A{true, false}, A{false, true}, A{false, false}}},
        {false, true, {A{true, false}, A{false, false}}},
        {true, false, {A{false, true}, A{false, false}}},
        {false, false, {A{false, false}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_attempts(c.ten_bit, c.device), c.attempts) << c.ten_bit << c.device;
    }
}

// Only unsigned decimal digits with at most one leading plus that fit in 32 bits are accepted.
// Null, empty, a lone plus, a trailing space and 4294967296 (one past the 32-bit maximum) all give
// nothing.
TEST(EncodeAttempts, AdapterIndexIsDigitsWithAnOptionalPlus) {
    const struct {
        const char* value;
        std::optional<std::uint32_t> index;
    } cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},     {"0", 0u},           {"+1", 1u},
        {"12", 12u},             {"abc", std::nullopt},  {"-1", std::nullopt}, {"1 ", std::nullopt},
        {"+", std::nullopt},     {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"++1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_adapter_index(c.value), c.index) << (c.value ? c.value : "(unset)");
    }
}

// 1/30 s gives 333,333, so a tick is 100 ns. 2.5e-7 s is 2.5 ticks and rounds up to 3. NaN maps to
// 0, and a huge value clamps at the int64 maximum.
TEST(EncodeAttempts, TicksRoundAndSaturate) {
    EXPECT_EQ(to_ticks(1.0 / 30), 333'333);
    EXPECT_EQ(to_ticks(2.5e-7), 3);
    EXPECT_EQ(to_ticks(std::nan("")), 0);
    EXPECT_EQ(to_ticks(1e30), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tamsel
