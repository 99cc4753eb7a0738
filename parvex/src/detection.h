#pragma once
// Text detection: the detection model's per-pixel text scores, and the word rectangles
// extracted from them.

#include <iosfwd>
#include <vector>

#include "geometry.h"
#include "model.h"
#include "result.h"
#include "tensor.h"

namespace parvex {

// A pixel is text when its score is strictly greater than this.
inline constexpr float kTextProbabilityThreshold = 0.2f;
// Smallest area (square pixels, after expansion) of a word rectangle that is kept.
inline constexpr float kMinBoxArea = 100.0f;
// Every word rectangle grows by this many pixels on each side: the detector's text regions
// stop short of the ink's edge.
inline constexpr float kWordExpansion = 3.0f;
// Douglas-Peucker tolerance for word outlines, in pixels.
inline constexpr float kContourTolerance = 2.0f;

class TextDetector {
public:
    // Takes the model and the shape its first input declares. Fails with "model has no inputs"
    // or "model does not specify expected input shape"; the model is released on failure.
    static Result<TextDetector> from_model(Model model);

    // Score [H, W] that each pixel of `image` ([C, H, W], the prepared image) belongs to a word.
    // The picture is padded (with -0.5, at the bottom and right) up to the model's fixed input
    // size, or shrunk where larger; the model runs once, and its map, cut back to the picture's
    // region, is resized to the picture. With `debug`, ONNX Runtime's per-operator timings of
    // the run are written to `report`.
    Result<Tensor> detect_text_pixels(const TensorView& image, bool debug) const;
    Result<Tensor> detect_text_pixels(const TensorView& image, bool debug, std::ostream& report) const;

    // The word rectangles of `image`: detect_text_pixels, then find_word_rects.
    Result<std::vector<RotatedRect>> detect_words(const TensorView& image, bool debug) const;

    const std::vector<Dim>& input_shape() const { return input_shape_; }
    float min_box_area() const { return min_box_area_; }
    float text_probability_threshold() const { return text_probability_threshold_; }

private:
    TextDetector(Model model, std::vector<Dim> input_shape)
        : model_(std::move(model)), input_shape_(std::move(input_shape)) {}

    Model model_;
    std::vector<Dim> input_shape_;
    float min_box_area_ = kMinBoxArea;
    float text_probability_threshold_ = kTextProbabilityThreshold;
};

// Word rectangles of a score map [H, W]: the outer borders of the outermost text regions, each
// simplified, enclosed in its minimum-area rectangle, expanded by kWordExpansion a side and kept
// when its area is at least `min_box_area`. In the order the regions are met scanning rows from
// the top. Fails only when `scores` is not two-dimensional.
Result<std::vector<RotatedRect>> find_word_rects(const TensorView& scores, float threshold = kTextProbabilityThreshold,
                                                 float min_box_area = kMinBoxArea);

}  // namespace parvex
