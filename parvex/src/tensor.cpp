/*
 * Implements the strided read-only view and the owning row-major tensor. A view is only a pointer,
 * a shape and element strides, so slice, index_axis, permuted and insert_axis adjust those three
 * and never touch the elements. to_vector, to_tensor and pad_end walk the strides to build
 * contiguous row-major copies. from_strides validates a caller-given layout before any element is
 * read. resize_bilinear computes sample taps once per axis, then builds interpolated rows
 * horizontally and blends pairs of them vertically, plane by plane.
 */
#include "tensor.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>
#include <utility>

namespace parvex {

using tillbrook::fail;

// An empty shape gives 1, so a scalar has one element; any zero-sized axis gives 0.
std::size_t element_count(const Shape& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
}

namespace {

// Built from the last axis outward: shape [2, 3, 4] gives strides [12, 4, 1].
Strides row_major_strides(const Shape& shape) {
    Strides strides(shape.size());
    std::ptrdiff_t step = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = step;
        step *= std::ptrdiff_t(shape[k]);
    }
    return strides;
}

// Calls fn(offset) for every element of the view in row-major index order.
template <class Fn>
void for_each_offset(const Shape& shape, const Strides& strides, Fn&& fn) {
    const std::size_t n = element_count(shape);
    if (n == 0) return;
    const std::size_t rank = shape.size();
    if (rank == 0) {
        fn(std::ptrdiff_t{0});
        return;
    }
    std::vector<std::size_t> index(rank, 0);
    std::ptrdiff_t offset = 0;
    const std::size_t last = rank - 1;
    const std::size_t inner = shape[last];
    const std::ptrdiff_t inner_stride = strides[last];
    // When n is 0 the function has already returned, so inner is nonzero here and each pass emits
    // one full last-axis row.
    for (std::size_t done = 0; done < n; done += inner) {
        std::ptrdiff_t o = offset;
        for (std::size_t i = 0; i < inner; ++i, o += inner_stride) fn(o);
        // Advance the outer index like an odometer.
        for (std::size_t k = last; k-- > 0;) {
            offset += strides[k];
            if (++index[k] < shape[k]) break;
            // On wrap-around, subtracting the axis's whole extent returns offset to the start of
            // that axis before the carry moves to the next outer axis.
            offset -= strides[k] * std::ptrdiff_t(shape[k]);
            index[k] = 0;
        }
    }
}

}  // namespace

// strides_ is computed from the member shape_, not the moved-from parameter; this relies on shape_
// being declared before strides_.
TensorView::TensorView(const float* data, Shape shape)
    : data_(data), shape_(std::move(shape)), strides_(row_major_strides(shape_)) {}

Result<TensorView> TensorView::from_strides(std::span<const float> storage, Shape shape, Strides strides) {
    if (strides.size() != shape.size()) return fail("strides do not match shape");
    TensorView v;
    v.shape_ = std::move(shape);
    v.strides_ = std::move(strides);
    v.data_ = storage.data();
    // An empty view is accepted with any strides, because no offset is ever read.
    if (parvex::element_count(v.shape_) == 0) return v;
    // The extreme offsets reachable; the view starts at offset 0 of the storage.
    std::ptrdiff_t lo = 0, hi = 0;
    for (std::size_t k = 0; k < v.shape_.size(); ++k) {
        // reach is stride × (size − 1), the farthest step along the axis. With shape [2, 3] and
        // strides [3, 1], hi = 3 + 2 = 5, so storage needs at least 6 elements. A negative stride
        // on an axis longer than 1 makes lo negative and fails, since the view begins at
        // storage[0].
        const std::ptrdiff_t reach = v.strides_[k] * std::ptrdiff_t(v.shape_[k] - 1);
        (reach < 0 ? lo : hi) += reach;
    }
    if (lo < 0 || std::size_t(hi) >= storage.size()) return fail("storage too short");
    // No overlap: sorted by |stride|, each stride must step over everything the smaller ones span.
    std::vector<std::size_t> axes;
    for (std::size_t k = 0; k < v.shape_.size(); ++k) {
        // Size-1 axes are only ever indexed at 0, so their strides cannot cause overlap and are
        // skipped.
        if (v.shape_[k] > 1) axes.push_back(k);
    }
    std::sort(axes.begin(), axes.end(),
              [&](std::size_t a, std::size_t b) { return std::abs(v.strides_[a]) < std::abs(v.strides_[b]); });
    std::ptrdiff_t span = 0;
    for (std::size_t k : axes) {
        const std::ptrdiff_t s = std::abs(v.strides_[k]);
        // Example: shape [3, 2] with strides [1, 1]. After axis 0, span = 2; axis 1 has stride 1 ≤
        // 2, so indices [2, 0] and [1, 1] would both reach offset 2.
        if (s <= span) return fail("strides would make elements overlap");
        span += s * std::ptrdiff_t(v.shape_[k] - 1);
    }
    return v;
}

std::size_t TensorView::element_count() const { return parvex::element_count(shape_); }

// Strides of size-1 axes are ignored because they are always multiplied by index 0.
bool TensorView::is_contiguous() const {
    const Strides expected = row_major_strides(shape_);
    for (std::size_t k = 0; k < shape_.size(); ++k) {
        if (shape_[k] > 1 && strides_[k] != expected[k]) return false;
    }
    return true;
}

float TensorView::at(std::span<const std::size_t> index) const {
    assert(index.size() == shape_.size());
    std::ptrdiff_t offset = 0;
    for (std::size_t k = 0; k < index.size(); ++k) {
        assert(index[k] < shape_[k]);
        offset += std::ptrdiff_t(index[k]) * strides_[k];
    }
    return data_[offset];
}

float TensorView::at(std::initializer_list<std::size_t> index) const {
    return at(std::span<const std::size_t>(index.begin(), index.size()));
}

Result<TensorView> TensorView::slice(std::size_t axis, std::size_t start, std::size_t end) const {
    if (axis >= rank()) return fail("slice axis out of range");
    if (start > end || end > shape_[axis]) return fail("slice range out of bounds");
    TensorView v = *this;
    // For an empty range, start may equal the axis size; data_ is then left where it is.
    if (end > start) v.data_ += std::ptrdiff_t(start) * strides_[axis];
    v.shape_[axis] = end - start;
    return v;
}

Result<TensorView> TensorView::index_axis(std::size_t axis, std::size_t i) const {
    if (axis >= rank()) return fail("index axis out of range");
    if (i >= shape_[axis]) return fail("index out of bounds");
    TensorView v = *this;
    v.data_ += std::ptrdiff_t(i) * strides_[axis];
    v.shape_.erase(v.shape_.begin() + std::ptrdiff_t(axis));
    v.strides_.erase(v.strides_.begin() + std::ptrdiff_t(axis));
    return v;
}

// Shape and stride move together, so an element keeps its storage offset under the permuted index.
// A repeated or out-of-range entry fails.
Result<TensorView> TensorView::permuted(std::span<const std::size_t> order) const {
    if (order.size() != rank()) return fail("permutation does not match rank");
    std::vector<bool> seen(rank(), false);
    TensorView v = *this;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k] >= rank() || seen[order[k]]) return fail("invalid permutation");
        seen[order[k]] = true;
        v.shape_[k] = shape_[order[k]];
        v.strides_[k] = strides_[order[k]];
    }
    return v;
}

Result<TensorView> TensorView::permuted(std::initializer_list<std::size_t> order) const {
    return permuted(std::span<const std::size_t>(order.begin(), order.size()));
}

Result<TensorView> TensorView::insert_axis(std::size_t axis) const {
    if (axis > rank()) return fail("axis out of range");
    TensorView v = *this;
    // The new axis is only ever indexed at 0, so its stride does not affect addressing. It matches
    // the row-major stride: inserting at axis 1 of [3, 4] gives strides [4, 4, 1]. The max with 1
    // keeps the stride nonzero beside an empty axis.
    const std::ptrdiff_t stride =
        axis < rank() ? strides_[axis] * std::ptrdiff_t(std::max<std::size_t>(shape_[axis], 1)) : 1;
    v.shape_.insert(v.shape_.begin() + std::ptrdiff_t(axis), 1);
    v.strides_.insert(v.strides_.begin() + std::ptrdiff_t(axis), stride);
    return v;
}

std::vector<float> TensorView::to_vector() const {
    std::vector<float> out;
    out.reserve(element_count());
    // A contiguous view holds its elements in row-major order starting at data_, so one block copy
    // is enough.
    if (is_contiguous()) {
        out.assign(data_, data_ + element_count());
        return out;
    }
    for_each_offset(shape_, strides_, [&](std::ptrdiff_t o) { out.push_back(data_[o]); });
    return out;
}

// from_data cannot fail here, because to_vector yields exactly element_count(shape_) values.
Tensor TensorView::to_tensor() const { return Tensor::from_data(shape_, to_vector()).value(); }

Tensor::Tensor(Shape shape, float fill) : shape_(std::move(shape)), data_(parvex::element_count(shape_), fill) {}

Result<Tensor> Tensor::from_data(Shape shape, std::vector<float> data) {
    if (parvex::element_count(shape) != data.size()) return fail("data length does not match shape");
    Tensor t;
    t.shape_ = std::move(shape);
    t.data_ = std::move(data);
    return t;
}

// Row-major offset by Horner's scheme: index {1, 2} in shape [3, 4] gives (0·3 + 1)·4 + 2 = 6.
float& Tensor::at(std::initializer_list<std::size_t> index) {
    assert(index.size() == shape_.size());
    std::size_t offset = 0;
    std::size_t k = 0;
    for (std::size_t i : index) {
        assert(i < shape_[k]);
        offset = offset * shape_[k++] + i;
    }
    return data_[offset];
}

// The const overload goes through the non-const one and returns the element by value.
float Tensor::at(std::initializer_list<std::size_t> index) const { return const_cast<Tensor*>(this)->at(index); }

// Consumes the tensor. If the element counts differ, from_data fails and the moved data is
// destroyed with it.
Result<Tensor> Tensor::reshaped(Shape shape) && {
    return Tensor::from_data(std::move(shape), std::move(data_));
}

Result<Tensor> pad_end(const TensorView& input, std::span<const std::size_t> after, float value) {
    if (after.size() != input.rank()) return fail("padding does not match rank");
    Shape out_shape = input.shape();
    for (std::size_t k = 0; k < out_shape.size(); ++k) out_shape[k] += after[k];
    Tensor out(out_shape, value);
    // An empty input yields an output filled entirely with `value`.
    if (input.element_count() == 0) return out;
    // Copy row by row (the last axis) into the top-left corner of the output.
    const std::size_t rank = input.rank();
    if (rank == 0) {
        out.data()[0] = input.at(std::span<const std::size_t>{});
        return out;
    }
    const Strides out_strides = row_major_strides(out_shape);
    const std::size_t inner = input.size(rank - 1);
    const std::ptrdiff_t in_inner_stride = input.strides()[rank - 1];
    std::vector<std::size_t> index(rank, 0);
    float* dst_base = out.data().data();
    // inner is nonzero because the element count is nonzero here.
    const std::size_t rows = input.element_count() / inner;
    for (std::size_t r = 0; r < rows; ++r) {
        std::ptrdiff_t src = 0, dst = 0;
        // Offsets are rebuilt from the outer index for every row. The output uses its own wider
        // strides, so for input [2, 3] padded by {1, 2}, row 1 lands at output offset 5.
        for (std::size_t k = 0; k + 1 < rank; ++k) {
            src += std::ptrdiff_t(index[k]) * input.strides()[k];
            dst += std::ptrdiff_t(index[k]) * out_strides[k];
        }
        const float* s = input.data() + src;
        float* d = dst_base + dst;
        for (std::size_t i = 0; i < inner; ++i) d[i] = s[std::ptrdiff_t(i) * in_inner_stride];
        // Advances the outer index like an odometer.
        for (std::size_t k = rank - 1; k-- > 0;) {
            if (++index[k] < input.size(k)) break;
            index[k] = 0;
        }
    }
    return out;
}

namespace {

// Source sample positions and weights of one output axis under the half-pixel mapping.
struct Taps {
    std::vector<std::size_t> lo, hi;
    std::vector<float> w;  // weight of hi
};

// Example, downscaling 4 → 2: scale is 2, so u = 0 maps to x = 0.5 (taps 0 and 1, weight 0.5) and
// u = 1 maps to x = 2.5 (taps 2 and 3). Upscaling can produce x below 0, which the clamp pins to
// the first pixel. in_size must be nonzero, which resize_bilinear checks first.
Taps half_pixel_taps(std::size_t in_size, std::size_t out_size) {
    Taps t;
    t.lo.resize(out_size);
    t.hi.resize(out_size);
    t.w.resize(out_size);
    const float scale = float(in_size) / float(out_size);
    for (std::size_t u = 0; u < out_size; ++u) {
        float x = (float(u) + 0.5f) * scale - 0.5f;
        x = std::clamp(x, 0.0f, float(in_size - 1));
        const std::size_t lo = std::size_t(x);
        // At the last input pixel hi equals lo and w is 0, so no sample beyond the edge is read.
        const std::size_t hi = std::min(lo + 1, in_size - 1);
        t.lo[u] = lo;
        t.hi[u] = hi;
        t.w[u] = x - float(lo);
    }
    return t;
}

}  // namespace

Result<Tensor> resize_bilinear(const TensorView& input, std::size_t out_h, std::size_t out_w) {
    const std::size_t rank = input.rank();
    if (rank < 2) return fail("resize needs at least two dimensions");
    const std::size_t in_h = input.size(rank - 2), in_w = input.size(rank - 1);
    Shape out_shape = input.shape();
    out_shape[rank - 2] = out_h;
    out_shape[rank - 1] = out_w;
    // A zero output size returns before the input is checked, so even an empty input may resize to
    // nothing.
    if (out_h == 0 || out_w == 0) return Tensor(out_shape);
    if (in_h == 0 || in_w == 0) return fail("cannot resize an empty image");
    // Equal sizes make the half-pixel mapping the identity, so the elements are simply copied.
    if (in_h == out_h && in_w == out_w) return input.to_tensor();

    const Taps ty = half_pixel_taps(in_h, out_h);
    const Taps tx = half_pixel_taps(in_w, out_w);
    Tensor out(out_shape);
    // Each plane is one [in_h, in_w] image; the leading axes only select which plane.
    const std::size_t planes = input.element_count() / (in_h * in_w);
    const std::ptrdiff_t sy = input.strides()[rank - 2], sx = input.strides()[rank - 1];
    // Plane p of the input, by the outer index of its first element.
    std::vector<std::size_t> index(rank - 2, 0);
    float* dst = out.data().data();
    std::vector<float> row_lo(out_w), row_hi(out_w);
    for (std::size_t p = 0; p < planes; ++p) {
        std::ptrdiff_t base = 0;
        for (std::size_t k = 0; k + 2 < rank; ++k) base += std::ptrdiff_t(index[k]) * input.strides()[k];
        const float* src = input.data() + base;
        auto horizontal = [&](std::size_t y, std::vector<float>& row) {
            const float* r = src + std::ptrdiff_t(y) * sy;
            for (std::size_t u = 0; u < out_w; ++u) {
                const float a = r[std::ptrdiff_t(tx.lo[u]) * sx];
                const float b = r[std::ptrdiff_t(tx.hi[u]) * sx];
                row[u] = a + (b - a) * tx.w[u];
            }
        };
        // in_h serves as "no row cached", since it is never a valid row index. Neighbouring output
        // rows often share input rows; when the new lo equals the cached hi, the buffers are
        // swapped instead of recomputed.
        std::size_t have_lo = in_h, have_hi = in_h;  // input rows currently in row_lo / row_hi
        for (std::size_t v = 0; v < out_h; ++v) {
            const std::size_t ylo = ty.lo[v], yhi = ty.hi[v];
            if (have_lo != ylo) {
                if (have_hi == ylo) {
                    std::swap(row_lo, row_hi);
                    std::swap(have_lo, have_hi);
                } else {
                    horizontal(ylo, row_lo);
                    have_lo = ylo;
                }
            }
            if (have_hi != yhi) {
                horizontal(yhi, row_hi);
                have_hi = yhi;
            }
            const float wy = ty.w[v];
            // out is contiguous, so dst moves through rows and then planes in row-major order.
            for (std::size_t u = 0; u < out_w; ++u) dst[u] = row_lo[u] + (row_hi[u] - row_lo[u]) * wy;
            dst += out_w;
        }
        // Carries the outer plane index like an odometer to select the next plane.
        for (std::size_t k = rank - 2; k-- > 0;) {
            if (++index[k] < input.size(k)) break;
            index[k] = 0;
        }
    }
    return out;
}

}  // namespace parvex
