#pragma once
// Strict Base64: the standard alphabet of RFC 4648, canonical "=" padding required, no other
// characters (no white space, no line breaks, no data-URL prefix), no non-zero trailing bits.

#include <cstdint>
#include <string_view>
#include <vector>

#include "result.h"

namespace tillbrook {

// Failure texts, with bytes as decimal values and offsets counted from 0 in `text`:
//   "Invalid byte 32, offset 4."            a character outside the alphabet (or misplaced "=")
//   "Encoded text cannot have a 6-bit remainder."   length leaves one symbol over
//   "Invalid last symbol 66, offset 2."     the last symbol carries non-zero leftover bits
//   "Invalid padding"                       missing or extra padding
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Canonical padded encoding (for tests and tools).
std::string encode_base64(const std::vector<std::uint8_t>& bytes);

}  // namespace tillbrook
