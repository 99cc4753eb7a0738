/*
 * Converts a [C, H, W] image of 0..1 samples into a single-channel [1, H, W] grey tensor shifted
 * down by half, reading the input through its strides.
 */
#include "preprocess.h"

namespace parvex {

namespace {
constexpr float kBlackLevel = -0.5f;
}

Result<Tensor> prepare_image(const TensorView& image) {
    if (image.rank() != 3) return tillbrook::fail("expected greyscale, RGB or RGBA input image");
    const std::size_t channels = image.size(0);
    if (channels != 1 && channels != 3 && channels != 4)
        return tillbrook::fail("expected greyscale, RGB or RGBA input image");
    const std::size_t height = image.size(1);
    const std::size_t width = image.size(2);
    Tensor out({1, height, width});
    const std::span<float> dst = out.data();
    const float* src = image.data();
    const std::ptrdiff_t cs = image.strides()[0], ys = image.strides()[1], xs = image.strides()[2];
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            // p points at the pixel's first channel, and each later channel is cs floats further
            // on, so any memory layout of the input works.
            const float* p = src + static_cast<std::ptrdiff_t>(y) * ys + static_cast<std::ptrdiff_t>(x) * xs;
            float grey;
            if (channels == 1) {
                grey = 1.0f * p[0];
            } else {
                grey = 0.0f;
                grey += 0.299f * p[0];
                grey += 0.587f * p[cs];
                grey += 0.114f * p[2 * cs];
            }
            // The shift maps 0..1 to -0.5..+0.5: white (1, 1, 1) sums to 1.0 and becomes 0.5.
            dst[y * width + x] = grey + kBlackLevel;
        }
    }
    return out;
}

}  // namespace parvex
