/*
 * Separable image resizing. taps_for precomputes, for each output row or column, a normalised run
 * of filter weights over the source. resize_samples applies the vertical taps into a float buffer,
 * then the horizontal taps into the output sample type through a store function that either rounds
 * and clamps or passes values through. Both resize overloads share that path and differ only in
 * sample type and store. to_rgba8 expands one to four channel pictures to RGBA bytes, scaling
 * 16-bit samples down.
 */
#include "image/resample.h"

#include <algorithm>
#include <cmath>

namespace tillbrook {
namespace {

// Linear interpolation kernel with support 1.
float triangle(float x) {
    x = std::fabs(x);
    return x < 1.0f ? 1.0f - x : 0.0f;
}

// Cubic convolution with B = 0, C = 0.5.
float catmull_rom(float x) {
    // Equals 1 at 0 and 0 at 1 and 2, e.g. x=0.5 gives 0.5625.
    x = std::fabs(x);
    if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
    // Negative lobe between 1 and 2, e.g. x=1.5 gives -0.0625.
    if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
    return 0.0f;
}

// The weights of one output position over the source pixels [first, first + weights.size()).
struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target, Filter filter) {
    const float support = filter == Filter::Triangle ? 1.0f : 2.0f;
    const auto kernel = filter == Filter::Triangle ? triangle : catmull_rom;
    const float ratio = float(source) / float(target);
    // When shrinking, the kernel is stretched by the ratio so every source pixel contributes. When
    // enlarging, scale stays 1.
    const float scale = std::max(ratio, 1.0f);
    const float reach = support * scale;
    std::vector<Taps> all(target);
    for (std::uint32_t out = 0; out < target; ++out) {
        // Maps the output pixel centre into source coordinates. E.g. 100 to 50 with Triangle:
        // ratio 2 and reach 2, so output 0 centres at 1.0 and covers source 0..2 with weights
        // 0.75, 0.75, 0.25, normalised to about 0.43, 0.43, 0.14.
        const float centre = (float(out) + 0.5f) * ratio;
        // left is clamped into the source and right to at least left+1, so every output gets one
        // tap or more. This needs source nonzero, which resize_samples ensures.
        const auto left = std::uint32_t(std::clamp(std::floor(centre - reach), 0.0f, float(source - 1)));
        const auto right = std::uint32_t(std::clamp(std::ceil(centre + reach), float(left + 1), float(source)));
        Taps& t = all[out];
        t.first = left;
        float sum = 0.0f;
        for (std::uint32_t i = left; i < right; ++i) {
            float w = kernel((float(i) + 0.5f - centre) / scale);
            t.weights.push_back(w);
            sum += w;
        }
        // Normalising makes the weights sum to 1, so flat areas keep their value. A zero sum is
        // left unscaled.
        if (sum != 0.0f) {
            for (float& w : t.weights) w /= sum;
        }
    }
    return all;
}

// Horizontal pass over rows of `w0` float pixels. `Fixed` channels (1 to 4) let the compiler keep
// the accumulators in registers; 0 means `channels` read at run time.
template <std::uint32_t Fixed, class Sample, class Store>
void horizontal_pass(const float* in, Sample* out, std::uint32_t w0, std::uint32_t w1, std::uint32_t h1,
                     const std::vector<Taps>& taps, Store store, std::uint32_t channels = Fixed) {
    // Fixed 0 selects the run-time channel path, which reuses one acc vector for the whole call.
    const std::uint32_t c = Fixed ? Fixed : channels;
    std::vector<float> acc(c);
    for (std::uint32_t y = 0; y < h1; ++y) {
        // Input rows are the h1 rows from the vertical pass, still w0 pixels wide.
        const float* row = in + std::size_t(y) * w0 * c;
        Sample* dst = out + std::size_t(y) * w1 * c;
        for (std::uint32_t x = 0; x < w1; ++x) {
            const Taps& t = taps[x];
            const float* px = row + std::size_t(t.first) * c;
            if constexpr (Fixed != 0) {
                float sum[Fixed] = {};
                for (std::size_t k = 0; k < t.weights.size(); ++k, px += Fixed) {
                    for (std::uint32_t ch = 0; ch < Fixed; ++ch) sum[ch] += t.weights[k] * px[ch];
                }
                for (std::uint32_t ch = 0; ch < Fixed; ++ch) dst[std::size_t(x) * Fixed + ch] = store(sum[ch]);
            } else {
                std::fill(acc.begin(), acc.end(), 0.0f);
                for (std::size_t k = 0; k < t.weights.size(); ++k, px += c) {
                    for (std::uint32_t ch = 0; ch < c; ++ch) acc[ch] += t.weights[k] * px[ch];
                }
                for (std::uint32_t ch = 0; ch < c; ++ch) dst[std::size_t(x) * c + ch] = store(acc[ch]);
            }
        }
    }
}

// Vertical pass into floats, then horizontal pass into the output sample type.
template <class Sample, class Store>
std::vector<Sample> resize_samples(const Sample* in, std::uint32_t w0, std::uint32_t h0, std::uint32_t channels,
                                   std::uint32_t w1, std::uint32_t h1, Filter filter, Store store) {
    // Zero output size or channels gives an empty buffer. An empty source gives an all-zero output
    // of the requested size.
    if (w1 == 0 || h1 == 0 || channels == 0) return {};
    if (w0 == 0 || h0 == 0) return std::vector<Sample>(std::size_t(w1) * h1 * channels, Sample{});
    const std::size_t row0 = std::size_t(w0) * channels;
    // The intermediate is w0 wide and h1 tall. Its value-initialised zeros start every accumulated
    // sum.
    std::vector<float> columns(row0 * h1);
    const std::vector<Taps> vertical = taps_for(h0, h1, filter);
    for (std::uint32_t y = 0; y < h1; ++y) {
        const Taps& t = vertical[y];
        float* dst = &columns[y * row0];
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            // k is size_t, so the row offset is computed in size_t even though t.first is 32-bit.
            const Sample* src = in + (t.first + k) * row0;
            const float w = t.weights[k];
            for (std::size_t i = 0; i < row0; ++i) dst[i] += w * float(src[i]);
        }
    }
    std::vector<Sample> out(std::size_t(w1) * h1 * channels);
    const std::vector<Taps> horizontal = taps_for(w0, w1, filter);
    // Channel counts 1 to 4 get fixed-size accumulators; any other count uses the run-time path.
    switch (channels) {
        case 1: horizontal_pass<1>(columns.data(), out.data(), w0, w1, h1, horizontal, store); break;
        case 2: horizontal_pass<2>(columns.data(), out.data(), w0, w1, h1, horizontal, store); break;
        case 3: horizontal_pass<3>(columns.data(), out.data(), w0, w1, h1, horizontal, store); break;
        case 4: horizontal_pass<4>(columns.data(), out.data(), w0, w1, h1, horizontal, store); break;
        default: horizontal_pass<0>(columns.data(), out.data(), w0, w1, h1, horizontal, store, channels); break;
    }
    return out;
}

// Rounds a 16-bit sample to 8 bits as v*255/65535 with half added. E.g. 32768 gives 128 and 65535
// gives 255, and the product fits in 32 bits.
std::uint8_t scale16(std::uint16_t v) { return std::uint8_t((std::uint32_t(v) * 255 + 32767) / 65535); }

template <class Sample, class To8>
std::vector<std::uint8_t> rgba_from(const Sample* in, std::size_t pixels, std::uint32_t channels, To8 to8) {
    std::vector<std::uint8_t> out(pixels * 4);
    for (std::size_t p = 0; p < pixels; ++p) {
        const Sample* s = in + p * channels;
        std::uint8_t* d = &out[p * 4];
        switch (channels) {
            // Grey is replicated into RGB, and a missing alpha becomes opaque 255.
            case 1: d[0] = d[1] = d[2] = to8(s[0]); d[3] = 255; break;
            case 2: d[0] = d[1] = d[2] = to8(s[0]); d[3] = to8(s[1]); break;
            case 3: d[0] = to8(s[0]); d[1] = to8(s[1]); d[2] = to8(s[2]); d[3] = 255; break;
            // Four or more channels use the first four. The stride is still channels, so any extra
            // channels are skipped.
            default: d[0] = to8(s[0]); d[1] = to8(s[1]); d[2] = to8(s[2]); d[3] = to8(s[3]); break;
        }
    }
    return out;
}

}  // namespace

Picture resize(const Picture& image, std::uint32_t width, std::uint32_t height, Filter filter) {
    // Rounded to nearest (halves up), clamped; NaN cannot arise from 8-bit sources but gives 0.
    auto store = [](float v) -> std::uint8_t {
        if (!(v > 0.0f)) return 0;
        if (v >= 255.0f) return 255;
        // Adding 0.5 before truncation rounds to nearest, e.g. 127.5 becomes 128.
        return std::uint8_t(v + 0.5f);
    };
    return Picture{width, height, image.channels,
                   resize_samples(image.pixels.data(), image.width, image.height, image.channels, width, height,
                                  filter, store)};
}

FloatImage resize(const FloatImage& image, std::uint32_t width, std::uint32_t height, Filter filter) {
    // Float output is neither rounded nor clamped, so Catmull-Rom overshoot below or above the
    // input range survives.
    auto store = [](float v) { return v; };
    return FloatImage{width, height, image.channels,
                      resize_samples(image.samples.data(), image.width, image.height, image.channels, width,
                                     height, filter, store)};
}

std::vector<std::uint8_t> to_rgba8(const Picture& image) {
    // Zero channels return empty. Otherwise rgba_from would take the four-channel branch while
    // stepping by a stride of 0.
    if (image.channels == 0) return {};
    return rgba_from(image.pixels.data(), std::size_t(image.width) * image.height, image.channels,
                     [](std::uint8_t v) { return v; });
}

std::vector<std::uint8_t> to_rgba8(const Picture16& image) {
    if (image.channels == 0) return {};
    return rgba_from(image.samples.data(), std::size_t(image.width) * image.height, image.channels, scale16);
}

}  // namespace tillbrook
