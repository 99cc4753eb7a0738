#pragma once
// IEEE 754 binary16 values as their 16-bit patterns, the storage of ONNX Runtime's Float16.
// Narrowing rounds to nearest, ties to even; values beyond the range become infinities and
// not-a-number stays not-a-number. Widening is exact.

#include <cstdint>
#include <span>
#include <vector>

namespace tillbrook {

std::uint16_t to_float16(float value);
float from_float16(std::uint16_t bits);

std::vector<std::uint16_t> to_float16(std::span<const float> values);
std::vector<float> from_float16(std::span<const std::uint16_t> values);

}  // namespace tillbrook
