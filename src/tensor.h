#pragma once
// A dense n-dimensional array of 32-bit floats in row-major order; shape[0] is outermost.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

namespace tillbrook {

struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;

    static std::size_t element_count(const std::vector<std::int64_t>& shape) {
        return std::accumulate(shape.begin(), shape.end(), std::size_t{1},
                               [](std::size_t n, std::int64_t d) { return n * std::size_t(d); });
    }
    static Tensor zeros(std::vector<std::int64_t> shape, float fill = 0.0f) {
        std::size_t n = element_count(shape);
        return Tensor{std::move(shape), std::vector<float>(n, fill)};
    }
    std::size_t rank() const { return shape.size(); }
};

}  // namespace tillbrook
