#pragma once
// Search for large empty rectangles among word boxes: the column and block separators of a
// page. Rectangles are integer (left, top, right, bottom) in pixels; width = right - left.

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "geometry.h"

namespace parvex {

// Priority of an empty rectangle of width w and height h (both positive): long thin gaps
// come first. With a = |log2(h / w)|, weight is 0.5 below an aspect of 1:8, 1.5 up to 1:32
// and a beyond; score = sqrt(w * h * weight).
float separator_score(const Rect& r);

// Overlap of two rectangles measured against their common bounding box. The factors of the
// numerator are deliberately not clamped: two rectangles apart on both axes get a positive
// ratio (two negative factors), apart on one axis a negative one.
float overlap_ratio(const Rect& a, const Rect& b);

// A region still to be searched, with the obstacles that overlap it.
struct Partition {
    std::vector<Rect> obstacles;
    Rect boundary;
    float score = 0.0f;
};

// Yields maximal empty rectangles of at least `min_width` x `min_height`, highest score first,
// by splitting partitions around their middle obstacle.
class MaxEmptyRects {
public:
    MaxEmptyRects(std::uint32_t min_width, std::uint32_t min_height);

    void push(Partition partition);
    std::optional<Rect> next();

private:
    struct ByScore {
        bool operator()(const Partition& a, const Partition& b) const;
    };
    std::priority_queue<Partition, std::vector<Partition>, ByScore> queue_;
    std::uint32_t min_width_;
    std::uint32_t min_height_;
};

// Drops rectangles overlapping an already yielded one by `kMaxOverlap` or more.
class FilterRectIter {
public:
    static constexpr float kMaxOverlap = 0.5f;

    explicit FilterRectIter(MaxEmptyRects rects) : rects_(std::move(rects)) {}
    std::optional<Rect> next();

private:
    MaxEmptyRects rects_;
    std::vector<Rect> yielded_;
};

}  // namespace parvex
