/*
 * Checks that duration_text picks the largest of ns, µs, ms and s whose value is at least one, and
 * prints the exact fraction without trailing zeros. 1,000,001 ns gives "1.000001ms", zero gives
 * "0ns", and nothing rounds up into the next unit.
 */
#include "duration_text.h"

#include <gtest/gtest.h>

namespace tillbrook {
namespace {

using std::chrono::nanoseconds;

TEST(DurationText, LargestUnitWithExactFraction) {
    const struct {
        long long ns;
        const char* text;
    } cases[] = {
        {12'500'000, "12.5ms"},
        {850'000, "850\u00b5s"},
        {1'000'000, "1ms"},
        {2'500'000'000, "2.5s"},
        {1'500'000'000, "1.5s"},
        {999, "999ns"},
        {1'000'000'005, "1.000000005s"},
        {0, "0ns"},
        {1'000, "1\u00b5s"},
        {1'001, "1.001\u00b5s"},
        {999'999, "999.999\u00b5s"},
        {1'000'001, "1.000001ms"},
        {999'999'999, "999.999999ms"},       // no rounding up into the next unit
        {61'000'000'000, "61s"},             // seconds never turn into minutes
        {3'120'000'000, "3.12s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(nanoseconds(c.ns)), c.text) << c.ns << " ns";
}

}  // namespace
}  // namespace tillbrook
