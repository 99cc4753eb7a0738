#pragma once
// Dense n-dimensional arrays of 32-bit floats for the OCR engine: an owning row-major
// `Tensor` and a read-only strided `TensorView`, plus the two resampling helpers the
// pipeline needs (constant padding at the ends, bilinear resize).
//
// Shapes list the outermost dimension first; images are channel-first ([C, H, W]).
// Strides count elements, not bytes.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

#include "result.h"

namespace parvex {

using tillbrook::Result;
using Shape = std::vector<std::size_t>;
using Strides = std::vector<std::ptrdiff_t>;

class Tensor;

// A read-only view of elements owned elsewhere; the owner must outlive the view.
// Views are cheap to copy; slicing, indexing and permuting make new views, never copies.
class TensorView {
public:
    TensorView() = default;
    // A contiguous row-major view of `element_count(shape)` elements at `data`.
    TensorView(const float* data, Shape shape);

    // A strided view into `storage`. Fails with "storage too short" when an element would lie
    // outside it, and with "strides would make elements overlap" when two indices would share
    // one element.
    static Result<TensorView> from_strides(std::span<const float> storage, Shape shape, Strides strides);

    const Shape& shape() const { return shape_; }
    const Strides& strides() const { return strides_; }
    std::size_t rank() const { return shape_.size(); }
    std::size_t size(std::size_t axis) const { return shape_[axis]; }
    std::size_t element_count() const;
    bool is_contiguous() const;
    // Address of element [0, 0, ...]; the other elements follow the strides.
    const float* data() const { return data_; }

    // Element at a full index; the index must be in range (checked only in debug builds).
    float at(std::initializer_list<std::size_t> index) const;
    float at(std::span<const std::size_t> index) const;

    // Elements start..end-1 along `axis`.
    Result<TensorView> slice(std::size_t axis, std::size_t start, std::size_t end) const;
    // The sub-view at position `i` of `axis`, which disappears from the shape.
    Result<TensorView> index_axis(std::size_t axis, std::size_t i) const;
    // Axis k of the result is axis order[k] of this view.
    Result<TensorView> permuted(std::span<const std::size_t> order) const;
    Result<TensorView> permuted(std::initializer_list<std::size_t> order) const;
    // A new axis of size 1 before position `axis` (0 adds a batch dimension).
    Result<TensorView> insert_axis(std::size_t axis) const;

    // Row-major copy of the viewed elements.
    Tensor to_tensor() const;
    std::vector<float> to_vector() const;

private:
    const float* data_ = nullptr;
    Shape shape_;
    Strides strides_;
};

// An owning, contiguous, row-major tensor.
class Tensor {
public:
    Tensor() = default;
    explicit Tensor(Shape shape, float fill = 0.0f);
    // Fails with "data length does not match shape" unless data holds exactly the shape's elements.
    static Result<Tensor> from_data(Shape shape, std::vector<float> data);

    const Shape& shape() const { return shape_; }
    std::size_t rank() const { return shape_.size(); }
    std::size_t size(std::size_t axis) const { return shape_[axis]; }
    std::size_t element_count() const { return data_.size(); }

    std::span<float> data() { return data_; }
    std::span<const float> data() const { return data_; }
    std::vector<float> take_data() && { return std::move(data_); }

    float& at(std::initializer_list<std::size_t> index);
    float at(std::initializer_list<std::size_t> index) const;

    TensorView view() const { return TensorView(data_.data(), shape_); }
    operator TensorView() const { return view(); }

    // The same elements under another shape with the same element count.
    Result<Tensor> reshaped(Shape shape) &&;

private:
    Shape shape_;
    std::vector<float> data_;
};

std::size_t element_count(const Shape& shape);

// Pads each axis k at its end by after[k] elements of `value`; `after` has one entry per axis.
Result<Tensor> pad_end(const TensorView& input, std::span<const std::size_t> after, float value);

// Bilinear resize of the last two axes (rank >= 2) to out_h x out_w, as ONNX Resize with
// mode "linear" and coordinate_transformation_mode "half_pixel": output coordinate u maps to
// input coordinate (u + 0.5) * in_size / out_size - 0.5, clamped to the input's edge.
Result<Tensor> resize_bilinear(const TensorView& input, std::size_t out_h, std::size_t out_w);

}  // namespace parvex
