/*
 * Turns a prepared [C, H, W] image into word rectangles. TextDetector holds the model and its
 * declared first-input shape; detect_text_pixels pads the image at the bottom and right or resizes
 * it to the model's fixed size, runs the model once, checks for a [1, 1, in_h, in_w] output and
 * maps that back to the image's size. find_word_rects thresholds the map into a framed mask,
 * traces outer contours, simplifies each one and fits a minimum-area rectangle, expanding it and
 * keeping those large enough. detect_words chains the two with the detector's own threshold and
 * minimum area.
 */
#include "detection.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

namespace parvex {

using tillbrook::fail;

namespace {

// Formats a shape such as "[1, 1, 640, 640]" for error messages.
std::string shape_text(const Shape& shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) s += ", ";
        s += std::to_string(shape[k]);
    }
    return s + "]";
}

}  // namespace

Result<TextDetector> TextDetector::from_model(Model model) {
    if (model.inputs().empty()) return fail("model has no inputs");
    const auto& shape = model.inputs().front().shape;
    // Only a declared shape is needed here; its rank and fixed sides are checked on each
    // detection.
    if (!shape) return fail("model does not specify expected input shape");
    std::vector<Dim> dims = *shape;
    return TextDetector(std::move(model), std::move(dims));
}

Result<Tensor> TextDetector::detect_text_pixels(const TensorView& image, bool debug) const {
    // Timings go to standard output when no report stream is given.
    return detect_text_pixels(image, debug, std::cout);
}

Result<Tensor> TextDetector::detect_text_pixels(const TensorView& image, bool debug, std::ostream& report) const {
    if (image.rank() != 3) return fail("expected an image of shape [C, H, W]");
    // Adds a leading batch axis, giving [1, C, H, W].
    auto batched = image.insert_axis(0);
    if (!batched) return std::move(batched).error();

    if (input_shape_.size() != 4 || !input_shape_[2].is_fixed() || !input_shape_[3].is_fixed()) {
        return fail("failed to get model dims");
    }
    const std::int64_t in_h = *input_shape_[2].size();
    const std::int64_t in_w = *input_shape_[3].size();
    constexpr std::int64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
    // Sides must be positive and fit int32 before they are used as sizes.
    if (in_h <= 0 || in_w <= 0 || in_h > kMaxSide || in_w > kMaxSide) return fail("failed to get model dims");

    const std::int64_t height = std::int64_t(image.size(1));
    const std::int64_t width = std::int64_t(image.size(2));
    // A 480-high image under a 640-high model gets pad_bottom 160; an image taller than the model
    // gets 0 and is shrunk by the resize below instead.
    const std::int64_t pad_bottom = std::max<std::int64_t>(in_h - height, 0);
    const std::int64_t pad_right = std::max<std::int64_t>(in_w - width, 0);

    // Small pictures sit in the top-left corner of a model-sized page instead of being enlarged.
    // A picture that needs neither padding nor resizing is fed as it is (copied only if strided).
    Tensor padded;
    TensorView page = *batched;
    if (pad_bottom > 0 || pad_right > 0) {
        const std::array<std::size_t, 4> after{0, 0, std::size_t(pad_bottom), std::size_t(pad_right)};
        auto p = pad_end(*batched, after, -0.5f);
        if (!p) return std::move(p).error();
        padded = std::move(p).value();
        page = padded.view();
    }
    Tensor resized;
    TensorView input = page;
    // Padding only enlarges, so this runs only when some side exceeds the model's: a 480x1000
    // image for a 640x640 model is padded to 640x1000, then resized to 640x640.
    if (page.size(2) != std::size_t(in_h) || page.size(3) != std::size_t(in_w)) {
        auto r = resize_bilinear(page, std::size_t(in_h), std::size_t(in_w));
        if (!r) return std::move(r).error();
        resized = std::move(r).value();
        input = resized.view();
    }

    auto run = model_.run_first(input, RunOptions{.profile = debug});
    if (!run) return std::move(run).error();
    // A report exists only when profiling was requested and produced one.
    if (run->profile_report) report << *run->profile_report;
    if (run->outputs.empty()) return fail("detection model produced no output");
    Tensor& output = run->outputs.front();
    const Shape expected{1, 1, std::size_t(in_h), std::size_t(in_w)};
    if (output.shape() != expected) {
        return fail("detection model output has shape " + shape_text(output.shape()) + ", expected " +
                    shape_text(expected));
    }
    // An exact fit means no padding and no resizing, so the model's map already matches the image.
    if (height == in_h && width == in_w) {
        return std::move(output).reshaped({std::size_t(height), std::size_t(width)});
    }

    // Drops the padded rows and columns; a side with no padding keeps its full length. In the
    // 480x1000 example rows 0..480 and all 640 columns remain, then resizing restores 480x1000.
    auto rows = output.view().slice(2, 0, std::size_t(in_h - pad_bottom));
    if (!rows) return std::move(rows).error();
    auto region = rows->slice(3, 0, std::size_t(in_w - pad_right));
    if (!region) return std::move(region).error();
    auto scores = resize_bilinear(*region, std::size_t(height), std::size_t(width));
    if (!scores) return std::move(scores).error();
    return std::move(scores).value().reshaped({std::size_t(height), std::size_t(width)});
}

Result<std::vector<RotatedRect>> TextDetector::detect_words(const TensorView& image, bool debug) const {
    auto scores = detect_text_pixels(image, debug);
    if (!scores) return std::move(scores).error();
    return find_word_rects(*scores, text_probability_threshold_, min_box_area_);
}

Result<std::vector<RotatedRect>> find_word_rects(const TensorView& scores, float threshold, float min_box_area) {
    if (scores.rank() != 2) return fail("expected a score map of shape [H, W]");
    // Each side is kept two below the int32 maximum, so h and w, and each plus 2, fit int32.
    constexpr std::size_t kMaxSide = std::size_t(std::numeric_limits<std::int32_t>::max()) - 2;
    if (scores.size(0) > kMaxSide || scores.size(1) > kMaxSide) return fail("score map too large");
    // The mask is written straight into the framed copy that border tracing works on.
    const std::int32_t h = std::int32_t(scores.size(0)), w = std::int32_t(scores.size(1));
    FramedMask mask(w, h);
    // Strides are in elements; reading through them lets sliced views be thresholded without a
    // copy.
    const std::ptrdiff_t sy = scores.strides()[0], sx = scores.strides()[1];
    for (std::int32_t y = 0; y < h; ++y) {
        const float* row = scores.data() + std::ptrdiff_t(y) * sy;
        std::int32_t* out = mask.row(y);
        // Writes 1 for text and 0 otherwise; a NaN score compares false and counts as background.
        for (std::int32_t x = 0; x < w; ++x) out[x] = row[std::ptrdiff_t(x) * sx] > threshold;
    }
    const auto contours = find_outer_contours(std::move(mask));
    std::vector<RotatedRect> words;
    // Reused for every contour so its storage is allocated once.
    PolygonF points;
    for (const Polygon& contour : contours) {
        points.clear();
        for (const Point& p : contour) points.push_back({float(p.x), float(p.y)});
        const PolygonF simplified = simplify_polygon(points, kContourTolerance);
        auto rect = min_area_rect(simplified);
        // Contours for which min_area_rect gives no rectangle are skipped.
        if (!rect) continue;
        rect->width += 2.0f * kWordExpansion;
        rect->height += 2.0f * kWordExpansion;
        // Area is tested after expansion: a rectangle fitted as 4 by 6 becomes 10 by 12, area 120,
        // and is kept under the default minimum of 100.
        if (rect->width * rect->height >= min_box_area) words.push_back(*rect);
    }
    return words;
}

}  // namespace parvex
