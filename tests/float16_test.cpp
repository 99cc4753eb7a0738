#include "float16.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tillbrook {
namespace {

TEST(Float16, NarrowsToNearestEvenAndKeepsSpecials) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        std::uint16_t bits;
    } cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {0.1f, 0x2e66},                // rounds down: 0.0999755859375
        {2049.0f, 0x6800},             // tie between 2048 and 2050: even mantissa, 2048
        {2051.0f, 0x6802},             // tie between 2050 and 2052: even mantissa, 2052
        {65504.0f, 0x7bff},            // largest finite
        {65519.0f, 0x7bff},            // still rounds down to the largest finite
        {65520.0f, 0x7c00},            // rounds up to infinity
        {1e10f, 0x7c00},
        {-1e10f, 0xfc00},
        {inf, 0x7c00},
        {-inf, 0xfc00},
        {5.960464477539063e-8f, 0x0001},  // smallest subnormal
        {2.9802322387695312e-8f, 0x0000}, // half of it: tie to even zero
        {1e-8f, 0x0000},
    };
    for (const auto& c : cases) EXPECT_EQ(to_float16(c.value), c.bits) << c.value;

    std::uint16_t nan_bits = to_float16(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan_bits & 0x7c00, 0x7c00);
    EXPECT_NE(nan_bits & 0x03ff, 0);
}

TEST(Float16, WidensExactly) {
    const struct {
        std::uint16_t bits;
        float value;
    } cases[] = {
        {0x3c00, 1.0f}, {0x2e66, 0.0999755859375f}, {0x7bff, 65504.0f}, {0x0001, 5.960464477539063e-8f},
        {0x7c00, std::numeric_limits<float>::infinity()}, {0xfc00, -std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) EXPECT_EQ(from_float16(c.bits), c.value) << c.bits;
    EXPECT_TRUE(std::isnan(from_float16(0x7e00)));

    // Every finite half survives a round trip through single precision.
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        if ((bits & 0x7c00) == 0x7c00) continue;
        ASSERT_EQ(to_float16(from_float16(std::uint16_t(bits))), bits);
    }
}

TEST(Float16, ConvertsWholeSpans) {
    std::vector<float> values{1.0f, 0.1f, 2049.0f};
    std::vector<std::uint16_t> halves = to_float16(values);
    EXPECT_EQ(halves, (std::vector<std::uint16_t>{0x3c00, 0x2e66, 0x6800}));
    EXPECT_EQ(from_float16(halves), (std::vector<float>{1.0f, 0.0999755859375f, 2048.0f}));
}

}  // namespace
}  // namespace tillbrook
