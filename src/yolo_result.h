#pragma once
// What one model run found in one image, for each of the four YOLOv8 tasks. Plain values:
// every record owns its lists and buffers and refers to nothing else.
//
// Coordinates are pixels of the source image (not of the model input), origin top-left,
// x to the right, y downwards.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor.h"

namespace tillbrook {

// A colour as (red, green, blue) bytes; the palette of a model holds one per class name.
using Rgb = std::array<std::uint8_t, 3>;

// One keypoint. A keypoint whose score fell below the keypoint threshold is stored as (0, 0, 0).
struct Point2 {
    float x = 0.0f;
    float y = 0.0f;
    float confidence = 0.0f;

    friend bool operator==(const Point2&, const Point2&) = default;
};

// One detection. `width` and `height` are not shortened when `xmin`/`ymin` were clamped into
// the image, so right() may pass the right image edge.
struct Bbox {
    float xmin = 0.0f;
    float ymin = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    std::uint64_t id = 0;  // class index: into the model's names and palette
    float confidence = 0.0f;

    float right() const { return xmin + width; }
    float bottom() const { return ymin + height; }
    float area() const { return width * height; }

    friend bool operator==(const Bbox&, const Bbox&) = default;
};

// Intersection over union as suppression uses it: the intersection sides get +1 (pixel-inclusive
// edges) while the areas do not, so two identical 10 x 10 boxes score 121 / 79, more than 1.
float overlap(const Bbox& a, const Bbox& b);

// (index, score): index into the logical row-major order of an embedding's scores.
using RankedScore = std::pair<std::uint64_t, float>;

// The class scores of one image exactly as the model produced them (no normalisation).
// For a [batch, classes] classifier output it is the one-dimensional row of that image.
struct Embedding {
    Tensor scores;

    // At most k (index, score) pairs, highest score first; equal scores keep ascending index
    // order. A NaN score ranks below every number (NaN last), so the order is total.
    std::vector<RankedScore> topk(std::size_t k) const;
};

// The results of one image. A list member is either absent or non-empty.
// Classify fills `probs`; detect fills `bboxes`; pose adds `keypoints` (one list of nk points
// per box, same order); segment adds `masks` (one per box, same order). `bboxes` is ordered by
// descending confidence.
struct YOLOResult {
    std::optional<Embedding> probs;
    std::optional<std::vector<Bbox>> bboxes;
    std::optional<std::vector<std::vector<Point2>>> keypoints;
    // Each mask: source width x height bytes, rows from the top; 0 outside the object and
    // outside the mask's own box, larger for a stronger response.
    std::optional<std::vector<std::vector<std::uint8_t>>> masks;
};

// Console renderings, e.g. "Bbox { xmin: 540.0, ymin: 310.0, width: 200.0, height: 100.0, id: 0,
// confidence: 0.9 }"; absent members read "None", present ones "Some(...)"; YOLOResult shows
// topk(5) of its probs and only the count of its masks.
std::string to_text(const Point2& point);
std::string to_text(const Bbox& box);
std::string to_text(const YOLOResult& result);
// "[" records joined by ", " "]", the dump printed after every classification.
std::string to_text(const std::vector<YOLOResult>& results);

}  // namespace tillbrook
