#include "float16.h"

#include <bit>

namespace tillbrook {

// GCC's _Float16 converts with the rounding of the current mode (nearest-even by default), in
// hardware with F16C and in its run-time library otherwise.
static_assert(sizeof(_Float16) == sizeof(std::uint16_t));

std::uint16_t to_float16(float value) { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value)); }

float from_float16(std::uint16_t bits) { return static_cast<float>(std::bit_cast<_Float16>(bits)); }

std::vector<std::uint16_t> to_float16(std::span<const float> values) {
    std::vector<std::uint16_t> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = to_float16(values[i]);
    return out;
}

std::vector<float> from_float16(std::span<const std::uint16_t> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = from_float16(values[i]);
    return out;
}

}  // namespace tillbrook
