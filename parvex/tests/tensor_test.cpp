/*
 * Tests tensor views and two operations built on them. View operations (slice, index_axis,
 * permuted, insert_axis and strided views over outside storage) are checked three ways: by shape,
 * by element order from to_vector, and by the contiguous copy from to_tensor. Requests outside the
 * shape must come back as failed Results. pad_end and resize_bilinear are checked against
 * hand-worked values, and resizing is also checked against ONNX Runtime running fixture models.
 * Most cases share the counting tensor, whose values encode their own index, so expected lists can
 * be worked out by hand.
 */
#include "tensor.h"

#include <array>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detection_fixtures.h"

namespace parvex {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;

// [2, 3, 4] holding 0..23: the value of [a, b, c] is 12a + 4b + c.
Tensor counting() {
    // iota fills 0..23 in row-major order, which matches the 2 * 3 * 4 = 24 elements from_data is
    // given, so value() expects success.
    std::vector<float> v(24);
    std::iota(v.begin(), v.end(), 0.0f);
    return Tensor::from_data({2, 3, 4}, v).value();
}

// Each expected list follows from 12a + 4b + c. For example, the last-axis slice [1, 3) keeps c =
// 1 and 2, giving 1, 2 for [0, 0], then 5, 6 for [0, 1], and so on.
TEST(TensorView, SlicesIndexesAndPermutationsPickTheRightElements) {
    const Tensor t = counting();
    const TensorView v = t.view();
    struct Case {
        std::string name;
        // The view is built inside the loop through this closure, so a failing case is reported
        // under its own SCOPED_TRACE name.
        std::function<Result<TensorView>()> make;
        Shape shape;
        std::vector<float> values;
    };
    // permuted({1, 2, 0}) makes new axis i the old axis perm[i]: shape [3, 4, 2], element [b, c,
    // a] = 12a + 4b + c, so it starts 0, 12, 1, 13. The last case permutes to [c, a, b] and keeps
    // c = 3, giving 3, 7, ..., 23.
    const std::vector<Case> cases = {
        {"slice of the last axis", [&] { return v.slice(2, 1, 3); }, {2, 3, 2},
         {1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}},
        {"slice of the middle axis", [&] { return v.slice(1, 2, 3); }, {2, 1, 4}, {8, 9, 10, 11, 20, 21, 22, 23}},
        {"empty slice", [&] { return v.slice(0, 1, 1); }, {0, 3, 4}, {}},
        {"index of the first axis", [&] { return v.index_axis(0, 1); }, {3, 4},
         {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
        {"index of the last axis", [&] { return v.index_axis(2, 3); }, {2, 3}, {3, 7, 11, 15, 19, 23}},
        {"permutation to channels last", [&] { return v.permuted({1, 2, 0}); }, {3, 4, 2},
         {0, 12, 1, 13, 2, 14, 3, 15, 4, 16, 5, 17, 6, 18, 7, 19, 8, 20, 9, 21, 10, 22, 11, 23}},
        {"batch axis in front", [&] { return v.insert_axis(0); }, {1, 2, 3, 4},
         std::vector<float>(t.data().begin(), t.data().end())},
        {"slice of a permuted view",
         [&] { return v.permuted({2, 0, 1}).value().slice(0, 3, 4); }, {1, 2, 3}, {3, 7, 11, 15, 19, 23}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<TensorView> view = c.make();
        ASSERT_TRUE(view.ok()) << view.error().message;
        EXPECT_EQ(view->shape(), c.shape);
        EXPECT_EQ(view->to_vector(), c.values);
        // The copy must be contiguous yet hold the same values, in the same order, as to_vector
        // read from the strided view.
        const Tensor copy = view->to_tensor();
        EXPECT_EQ(copy.shape(), c.shape);
        EXPECT_TRUE(copy.view().is_contiguous());
        EXPECT_THAT(copy.data(), ElementsAreArray(c.values));
    }
    // In the [c, a, b] view, index [3, 1, 2] is c = 3, a = 1, b = 2, so 12 + 8 + 3 = 23.
    EXPECT_EQ(v.permuted({2, 0, 1}).value().at({3, 1, 2}), 23.0f);
    // Its strides are not row-major for shape [4, 2, 3], so the view is not contiguous.
    EXPECT_FALSE(v.permuted({2, 0, 1}).value().is_contiguous());
}

TEST(TensorView, OutOfRangeRequestsFail) {
    const Tensor t = counting();
    const TensorView v = t.view();
    struct Case {
        std::string name;
        // Each Result is built when the case list is made; the loop only checks that every one
        // failed.
        Result<TensorView> view;
    };
    // Axis 1 has length 3, so end 4 is past it; index 2 on axis 0 (length 2) is past the end; axis
    // 3 and position 4 exceed rank 3.
    const std::vector<Case> cases = {
        {"slice past the end", v.slice(1, 2, 4)},
        {"slice ending before its start", v.slice(1, 2, 1)},
        {"slice of a missing axis", v.slice(3, 0, 1)},
        {"index past the end", v.index_axis(0, 2)},
        {"permutation repeating an axis", v.permuted({0, 0, 1})},
        {"permutation of the wrong length", v.permuted({0, 1})},
        {"axis beyond the rank", v.insert_axis(4)},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.view.ok()) << c.name;
    // Three values cannot fill a 2 x 2 tensor.
    EXPECT_FALSE(Tensor::from_data({2, 2}, {1, 2, 3}).ok());
    // Reshape keeps the element count: 6 elements cannot become 4 x 2 = 8, but 3 x 2 succeeds.
    EXPECT_FALSE(Tensor(Shape{2, 3}).reshaped({4, 2}).ok());
    EXPECT_EQ(Tensor(Shape{2, 3}, 1.5f).reshaped({3, 2}).value().shape(), (Shape{3, 2}));
}

// Interleaved RGB bytes [H, W, 3] are read channel-first through strides, as the meter picture is.
TEST(TensorView, StridedViewsOverForeignStorage) {
    // With strides {6, 3, 1}, channel k of pixel (h, w) sits at 6h + 3w + k, so the channel-first
    // permutation reads channel 0 as 1, 4, 7, 10.
    const std::vector<float> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2 x 2 pixels
    auto hwc = TensorView::from_strides(rgb, {2, 2, 3}, {6, 3, 1});
    ASSERT_TRUE(hwc.ok()) << hwc.error().message;
    EXPECT_EQ(hwc->permuted({2, 0, 1}).value().to_vector(), (std::vector<float>{1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12}));

    // The last element sits at offset 6 + 3 + 2 = 11, so 12 values are needed and 11 are too few.
    auto short_storage = TensorView::from_strides(std::span(rgb).first(11), {2, 2, 3}, {6, 3, 1});
    ASSERT_FALSE(short_storage.ok());
    EXPECT_EQ(short_storage.error().message, "storage too short");
    // Strides {3, 3, 1} put [0, 1, 0] and [1, 0, 0] both at offset 3.
    auto overlapping = TensorView::from_strides(rgb, {2, 2, 3}, {3, 3, 1});
    ASSERT_FALSE(overlapping.ok());
    EXPECT_EQ(overlapping.error().message, "strides would make elements overlap");
    // A two-axis shape with three strides is a rank mismatch.
    EXPECT_FALSE(TensorView::from_strides(rgb, {2, 2}, {6, 3, 1}).ok());
}

TEST(PadEnd, AddsTheValueAfterEachAxis) {
    const Tensor t = Tensor::from_data({2, 3}, {1, 2, 3, 4, 5, 6}).value();
    const std::array<std::size_t, 2> after{1, 2};
    // after{1, 2} adds one row and two columns: 2 x 3 becomes 3 x 5, each row ends with two pads,
    // and a full row of five pads follows.
    auto padded = pad_end(t, after, -0.5f);
    ASSERT_TRUE(padded.ok());
    EXPECT_EQ(padded->shape(), (Shape{3, 5}));
    EXPECT_THAT(padded->data(), ElementsAre(1, 2, 3, -0.5, -0.5, 4, 5, 6, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5));

    // A strided (transposed) input is read in its own index order.
    auto transposed = pad_end(t.view().permuted({1, 0}).value(), std::array<std::size_t, 2>{0, 1}, 0.0f);
    // The transposed view is 3 x 2 ([1, 4], [2, 5], [3, 6]), and one padded column makes it 3 x 3.
    ASSERT_TRUE(transposed.ok());
    EXPECT_EQ(transposed->shape(), (Shape{3, 3}));
    EXPECT_THAT(transposed->data(), ElementsAre(1, 4, 0, 2, 5, 0, 3, 6, 0));

    // Zero padding leaves the six elements as they are.
    EXPECT_EQ(pad_end(t, std::array<std::size_t, 2>{0, 0}, 9.0f).value().data().size(), 6u);
    // One padding amount for a rank-2 tensor fails.
    EXPECT_FALSE(pad_end(t, std::array<std::size_t, 1>{1}, 0.0f).ok());
}

// The upsampling case is the ONNX Resize reference (mode linear, half_pixel, scale 2).
TEST(ResizeBilinear, MatchesOnnxResizeWithHalfPixelCentres) {
    // Half-pixel centres map output x to (x + 0.5) / 2 - 0.5. x = 1 reads 0.25, between 1 and 2,
    // giving 1.25; x = 0 reads -0.25, clamped to the edge value 1.0.
    const Tensor up = Tensor::from_data({1, 1, 2, 2}, {1, 2, 3, 4}).value();
    auto upsampled = resize_bilinear(up, 4, 4);
    ASSERT_TRUE(upsampled.ok());
    EXPECT_EQ(upsampled->shape(), (Shape{1, 1, 4, 4}));
    EXPECT_THAT(upsampled->data(), Pointwise(FloatNear(1e-6f), std::vector<float>{
                                                                   1.0, 1.25, 1.75, 2.0,  //
                                                                   1.5, 1.75, 2.25, 2.5,  //
                                                                   2.5, 2.75, 3.25, 3.5,  //
                                                                   3.0, 3.25, 3.75, 4.0}));

    // Halving: each output sample sits between four inputs.
    const Tensor down = Tensor::from_data({1, 1, 2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}).value();
    // Halving 2 x 4 to 1 x 2 samples row 0.5 and columns 0.5 and 2.5: (1 + 2 + 5 + 6) / 4 = 3.5
    // and (3 + 4 + 7 + 8) / 4 = 5.5.
    auto downsampled = resize_bilinear(down, 1, 2);
    ASSERT_TRUE(downsampled.ok());
    EXPECT_THAT(downsampled->data(), Pointwise(FloatNear(1e-5f), std::vector<float>{3.5f, 5.5f}));

    // Same size is an exact copy, also of a strided view; only the last two axes change.
    const Tensor t = counting();
    // The [a, c, b] view has shape [2, 4, 3], so 4 x 3 is its own size; element 1 is [0, 0, 1],
    // which is counting value 4.
    auto same = resize_bilinear(t.view().permuted({0, 2, 1}).value(), 4, 3);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->data()[1], 4.0f);
    // On [2, 3, 4] the last two axes become 6 x 1 and the leading 2 stays. The one column samples
    // 1.5, halfway between c = 1 and c = 2. Rows 0 and 5 map to -0.25 and 2.25, both clamped to
    // the edge rows, giving 1.5 and 12 + 8 + 1.5 = 21.5.
    auto planes = resize_bilinear(t, 6, 1);
    ASSERT_TRUE(planes.ok());
    EXPECT_EQ(planes->shape(), (Shape{2, 6, 1}));
    EXPECT_FLOAT_EQ(planes->data()[0], 1.5f);   // centre of row 0 of plane 0
    EXPECT_FLOAT_EQ(planes->data()[11], 21.5f);  // centre of row 2 of plane 1

    // A rank-1 tensor and a zero-length axis are both rejected.
    EXPECT_FALSE(resize_bilinear(Tensor(Shape{4}), 2, 2).ok());
    EXPECT_FALSE(resize_bilinear(Tensor(Shape{1, 0, 3}), 2, 2).ok());
}

// Against ONNX Runtime's own Resize on irregular data, shrinking and enlarging each axis.
TEST(ResizeBilinear, AgreesWithOnnxRuntime) {
    // Each fixture model resizes to a fixed size, so the rows and cols passed to resize_bilinear
    // must match it.
    for (const auto& [model, rows, cols] : {std::tuple{"resize-9x4.onnx", 9u, 4u}, std::tuple{"resize-3x17.onnx", 3u, 17u}}) {
        const Model resize = testing::fixture_model(model);
        // The input sizes shrink, enlarge and keep each axis across the two models.
        for (const auto& [h, w] : {std::pair{6u, 8u}, std::pair{2u, 3u}, std::pair{9u, 4u}, std::pair{20u, 13u}}) {
            SCOPED_TRACE(std::string(model) + " from " + std::to_string(h) + " x " + std::to_string(w));
            Tensor input({1, 1, h, w});
            // (i * 37) % 11 - 5 gives integers from -5 to 5 in an irregular order, so a wrong
            // sample position shows up as a value mismatch.
            for (std::size_t i = 0; i < input.element_count(); ++i) input.data()[i] = float((i * 37) % 11) - 5.0f;
            Result<RunOutput> expected = resize.run_first(input);
            ASSERT_TRUE(expected.ok()) << expected.error().message;
            Result<Tensor> ours = resize_bilinear(input, rows, cols);
            ASSERT_TRUE(ours.ok());
            // The model's first output is compared element by element within 1e-5.
            EXPECT_THAT(ours->data(), Pointwise(FloatNear(1e-5f), expected->outputs[0].data()));
        }
    }
}

}  // namespace
}  // namespace parvex
