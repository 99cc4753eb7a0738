/*
 * Builds the model's input batch: each picture is resized and written as three float planes in
 * 0..1 into its own slot of a tensor that starts filled with input_padding. For the aspect-keeping
 * tasks, placement_scale and round_to_u32 choose the resized size. Postprocessing recomputes the
 * same scale to map boxes back, so any change to placement_scale moves the boxes too. A picture
 * that fails the size check is skipped, and its slot stays fully padded.
 */
#include "preprocess.h"

#include <cmath>
#include <limits>

#include "image/resample.h"

namespace tillbrook {

float placement_scale(std::uint32_t w0, std::uint32_t h0, std::uint32_t width, std::uint32_t height) {
    const float rw = float(width) / float(w0);
    const float rh = float(height) / float(h0);
    // A zero w0 with a zero width gives 0 / 0 = NaN, so the other ratio is used. A zero w0 with a
    // non-zero width gives +inf, which min() passes over. Example: 0 x 480 into 640 x 640 gives rw
    // = inf, rh = 1.333, so the scale is 1.333.
    if (std::isnan(rw)) return rh;
    if (std::isnan(rh)) return rw;
    // Example: 1280 x 720 into 640 x 640 gives rw = 0.5 and rh = 0.889. The scale is 0.5, so the
    // picture becomes 640 x 360 with padding below it.
    return std::min(rw, rh);
}

std::uint32_t round_to_u32(float value) {
    // The negated test also catches NaN, since every comparison with NaN is false.
    if (!(value > 0.0f)) return 0;
    const float rounded = std::round(value);
    // 4294967296 is 2^32, which a float holds exactly. Anything at or above it would overflow the
    // cast, so it saturates instead.
    if (rounded >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(rounded);
}

Tensor build_input_batch(std::span<const Picture> images, std::uint32_t height, std::uint32_t width, YOLOTask task) {
    // Only the resized area is overwritten later, so padding remains wherever no pixels land.
    Tensor batch = Tensor::zeros({std::int64_t(images.size()), 3, std::int64_t(height), std::int64_t(width)},
                                 input_padding);
    const std::size_t plane = std::size_t(height) * width;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Picture& source = images[i];
        // Guards the resize against reading past the pixel buffer.
        if (source.width == 0 || source.height == 0 || source.channels == 0 ||
            source.pixels.size() < std::size_t(source.width) * source.height * source.channels) {
            continue;
        }
        std::uint32_t w1 = width, h1 = height;
        Filter filter = Filter::Triangle;
        if (task != YOLOTask::Classify) {
            const float r = placement_scale(source.width, source.height, width, height);
            w1 = round_to_u32(float(source.width) * r);
            h1 = round_to_u32(float(source.height) * r);
            if (task == YOLOTask::Segment) filter = Filter::CatmullRom;
        }
        // A rounding up can never pass the slot, but a saturated size could: stay inside it.
        w1 = std::min(w1, width);
        h1 = std::min(h1, height);
        const Picture resized = resize(source, w1, h1, filter);
        const std::uint32_t c = resized.channels;
        // Grey (and grey + alpha) read as three equal colour channels; alpha is ignored.
        const std::uint32_t green = c >= 3 ? 1 : 0, blue = c >= 3 ? 2 : 0;
        // Slot i starts at i * 3 * plane, and its red, green and blue planes follow each other.
        float* red_plane = &batch.data[i * 3 * plane];
        for (std::uint32_t y = 0; y < h1; ++y) {
            const std::uint8_t* row = &resized.pixels[std::size_t(y) * w1 * c];
            for (std::uint32_t x = 0; x < w1; ++x) {
                const std::uint8_t* px = row + std::size_t(x) * c;
                // The destination stride is the slot width, while the source stride is w1. This
                // puts the picture in the slot's top-left corner.
                const std::size_t at = std::size_t(y) * width + x;
                red_plane[at] = float(px[0]) / 255.0f;
                red_plane[plane + at] = float(px[green]) / 255.0f;
                red_plane[2 * plane + at] = float(px[blue]) / 255.0f;
            }
        }
    }
    return batch;
}

}  // namespace tillbrook
