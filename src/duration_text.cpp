#include "duration_text.h"

#include <fmt/format.h>

namespace tillbrook {
namespace {

// `whole` units, then the fraction `rest` (< unit_ns) written with
// as many digits as the unit has below it, trailing zeros removed.
std::string with_fraction(long long whole, long long rest, int digits, const char* suffix) {
    std::string text = fmt::format("{}", whole);
    if (rest != 0) {
        std::string fraction = fmt::format("{:0{}}", rest, digits);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += '.';
        text += fraction;
    }
    text += suffix;
    return text;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
    long long ns = duration.count();
    if (ns < 0) ns = 0;  // timing lines never measure backwards; a clock step shows as zero
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
    return fmt::format("{}ns", ns);
}

}  // namespace tillbrook
