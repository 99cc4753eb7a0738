#pragma once
// JPEG decoding and encoding with libjpeg-turbo.

#include <cstdint>
#include <span>
#include <vector>

#include "image/picture.h"
#include "result.h"

namespace tillbrook {

// Decoded pixel buffers larger than this are refused before decoding.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

// Decodes `bytes` as JPEG (no format detection): a grey picture (1 channel) for a greyscale
// JPEG, RGB (3 channels) for every other. Failure text: the decoder's description, e.g.
// "Not a JPEG file: starts with 0x89 0x50", "Memory limit exceeded" past kMaxDecodedBytes, or
// "Progressive JPEG image has more than 500 scans".
Result<Picture> decode_jpeg(std::span<const std::uint8_t> bytes);

// Encodes a grey, RGB or RGBA picture; `quality` 1..100. 4:2:0 chroma for colour pictures.
Result<std::vector<std::uint8_t>> encode_jpeg(const Picture& picture, int quality);

}  // namespace tillbrook
