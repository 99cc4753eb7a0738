#include "float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tillbrook {
namespace {

// The shortest round-trip digits of |value| (no leading or trailing zeros) and the decimal
// exponent of the first digit: value = 0.d1d2d3... x 10^(exponent + 1).
struct Digits {
    std::string digits;
    int exponent = 0;
};

Digits shortest_digits(float value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                   std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a float in scientific form
    std::string text(buffer, end);
    std::size_t e = text.find('e');
    Digits out;
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] != '.') out.digits += text[i];
    }
    out.exponent = std::atoi(text.c_str() + e + 1);
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    return out;
}

std::string non_finite(float value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

// Fixed notation of the digits; `min_fraction` is the least number of digits after the point
// (0 drops the point for whole values).
std::string fixed_text(bool negative, const Digits& d, int min_fraction) {
    std::string out = negative ? "-" : "";
    int int_digits = d.exponent + 1;
    std::string integer, fraction;
    if (int_digits <= 0) {
        integer = "0";
        fraction = std::string(std::size_t(-int_digits), '0') + d.digits;
    } else if (std::size_t(int_digits) >= d.digits.size()) {
        integer = d.digits + std::string(std::size_t(int_digits) - d.digits.size(), '0');
    } else {
        integer = d.digits.substr(0, std::size_t(int_digits));
        fraction = d.digits.substr(std::size_t(int_digits));
    }
    if (fraction.size() < std::size_t(min_fraction)) fraction.append(std::size_t(min_fraction) - fraction.size(), '0');
    out += integer;
    if (!fraction.empty()) {
        out += '.';
        out += fraction;
    }
    return out;
}

}  // namespace

std::string float_debug_text(float value) {
    if (!std::isfinite(value)) return non_finite(value);
    bool negative = std::signbit(value);
    if (value == 0.0f) return negative ? "-0.0" : "0.0";
    float magnitude = std::fabs(value);
    Digits d = shortest_digits(value);
    if (magnitude < 1e-4f || magnitude >= 1e16f) {
        std::string out = negative ? "-" : "";
        out += d.digits.substr(0, 1);
        if (d.digits.size() > 1) {
            out += '.';
            out.append(d.digits, 1);
        }
        out += 'e';
        out += std::to_string(d.exponent);
        return out;
    }
    return fixed_text(negative, d, 1);
}

std::string float_display_text(float value) {
    if (!std::isfinite(value)) return non_finite(value);
    bool negative = std::signbit(value);
    if (value == 0.0f) return negative ? "-0" : "0";
    return fixed_text(negative, shortest_digits(value), 0);
}

}  // namespace tillbrook
