#pragma once
// A decoded picture: 8-bit samples, `channels` interleaved per pixel (1 grey, 3 RGB, 4 RGBA),
// rows from the top, no padding between rows.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tillbrook {

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> pixels;  // width * height * channels bytes

    std::size_t row_bytes() const { return std::size_t(width) * channels; }
};

}  // namespace tillbrook
