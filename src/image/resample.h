#pragma once
// Separable resampling of interleaved images with the triangle (bilinear) and Catmull-Rom
// (bicubic) filters, and reading pixels as 8-bit RGBA.
//
// Sample positions: output pixel x covers the source interval [x * s, (x + 1) * s) with
// s = source width / output width, and samples at its centre. When shrinking (s > 1) the kernel
// is widened by s so that every source pixel contributes (area averaging, no aliasing).
// Source pixels beyond the edges are not read: the weights of the pixels inside are renormalised.

#include <cstdint>
#include <vector>

#include "image/picture.h"

namespace tillbrook {

enum class Filter { Triangle, CatmullRom };

// A float image, `channels` interleaved per pixel, rows from the top (used for mask responses).
struct FloatImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 1;
    std::vector<float> samples;  // width * height * channels values
};

// A 16-bit image, `channels` interleaved per pixel (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA).
struct Picture16 {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint16_t> samples;
};

// Resizes to exactly width x height (either may be 0, giving an empty image) with the same
// channel layout. 8-bit results are rounded to nearest and clamped to 0..255; float results are
// not clamped (Catmull-Rom over- and undershoots near edges).
Picture resize(const Picture& image, std::uint32_t width, std::uint32_t height, Filter filter);
FloatImage resize(const FloatImage& image, std::uint32_t width, std::uint32_t height, Filter filter);

// Every pixel as 8-bit RGBA, 4 bytes a pixel: grey is copied to red, green and blue; a missing
// alpha is 255; 16-bit samples are scaled to 0..255 (rounded).
std::vector<std::uint8_t> to_rgba8(const Picture& image);
std::vector<std::uint8_t> to_rgba8(const Picture16& image);

}  // namespace tillbrook
