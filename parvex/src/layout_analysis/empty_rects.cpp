/*
 * Searches for large empty rectangles among obstacle rectangles. MaxEmptyRects keeps a queue of
 * partitions, each a boundary, the obstacles overlapping it and a score; next() takes the top
 * partition, returns it once it holds no obstacles, and otherwise splits it around its middle
 * obstacle into four children. FilterRectIter wraps such a search and drops results overlapping an
 * earlier result too much. Starting partitions must be pushed before next() yields anything.
 */
#include "layout_analysis/empty_rects.h"

#include <algorithm>
#include <cmath>
#include <compare>

namespace parvex {

namespace {

// Products of rectangle sides are 32-bit integers; wrap instead of overflowing.
std::int32_t mul32(std::int32_t a, std::int32_t b) {
    // Unsigned multiplication wraps modulo 2^32.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

std::int32_t width_of(const Rect& r) { return r.right - r.left; }
std::int32_t height_of(const Rect& r) { return r.bottom - r.top; }

// Overlap with positive length on both axes; touching edges do not count.
bool overlaps(const Rect& a, const Rect& b) {
    return std::min(a.right, b.right) > std::max(a.left, b.left) &&
           std::min(a.bottom, b.bottom) > std::max(a.top, b.top);
}

}  // namespace

float separator_score(const Rect& r) {
    const std::int32_t w = width_of(r);
    const std::int32_t h = height_of(r);
    // aspect is |log2(h / w)|: ratios under 8 weigh 0.5, under 32 weigh 1.5, longer ones the
    // aspect itself, so long thin gaps outscore squares. Example: 10 by 400 gives aspect ≈ 5.32
    // and score ≈ 145.9; 20 by 20 gives 14.1.
    const float aspect = std::fabs(std::log2(static_cast<float>(h) / static_cast<float>(w)));
    const float weight = aspect < 3.0f ? 0.5f : aspect < 5.0f ? 1.5f : aspect;
    return std::sqrt(static_cast<float>(mul32(w, h)) * weight);
}

float overlap_ratio(const Rect& a, const Rect& b) {
    const std::int32_t inter = mul32(std::min(a.right, b.right) - std::max(a.left, b.left),
                                     std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    const std::int32_t hull = mul32(std::max(a.right, b.right) - std::min(a.left, b.left),
                                    std::max(a.bottom, b.bottom) - std::min(a.top, b.top));
    // Intersection area over the area of the box enclosing both.
    return static_cast<float>(inter) / static_cast<float>(hull);
}

bool MaxEmptyRects::ByScore::operator()(const Partition& a, const Partition& b) const {
    // Less-than on score by the total order of std::strong_order, which places NaN too.
    return std::strong_order(a.score, b.score) < 0;
}

MaxEmptyRects::MaxEmptyRects(std::uint32_t min_width, std::uint32_t min_height)
    : min_width_(min_width), min_height_(min_height) {}

void MaxEmptyRects::push(Partition partition) { queue_.push(std::move(partition)); }

std::optional<Rect> MaxEmptyRects::next() {
    while (!queue_.empty()) {
        Partition parent = queue_.top();
        queue_.pop();
        // Without obstacles the boundary is empty space and is the result.
        if (parent.obstacles.empty()) return parent.boundary;

        const Rect b = parent.boundary;
        // Each child keeps its parent's obstacle order, so the pivot stays the middle word by
        // centre x.
        const Rect pivot = parent.obstacles[parent.obstacles.size() / 2];
        // Example: boundary (0, 0, 100, 100), pivot (40, 30, 60, 50): above (0, 0, 100, 30), left
        // (0, 0, 40, 100), below (0, 50, 100, 100), right (60, 0, 100, 100); the children overlap
        // each other.
        const Rect children[4] = {
            {b.left, b.top, b.right, pivot.top},      // above
            {b.left, b.top, pivot.left, b.bottom},    // left
            {b.left, pivot.bottom, b.right, b.bottom},  // below
            {pivot.right, b.top, b.right, b.bottom},  // right
        };
        for (const Rect& child : children) {
            const std::int64_t w = std::max(width_of(child), 0);
            const std::int64_t h = std::max(height_of(child), 0);
            // A pivot reaching past the boundary gives a non-positive side, clamped to 0 and
            // dropped with the undersized children.
            if (w < min_width_ || h < min_height_ || w == 0 || h == 0) continue;
            Partition part{{}, child, separator_score(child)};
            // The pivot meets each child only along an edge, which overlaps() does not count, so
            // it never passes on.
            for (const Rect& obstacle : parent.obstacles)
                if (overlaps(obstacle, child)) part.obstacles.push_back(obstacle);
            queue_.push(std::move(part));
        }
    }
    return std::nullopt;
}

std::optional<Rect> FilterRectIter::next() {
    while (std::optional<Rect> r = rects_.next()) {
        bool rejected = false;
        for (const Rect& y : yielded_)
            if (overlap_ratio(*r, y) >= kMaxOverlap) rejected = true;
        if (rejected) continue;
        // Remembered so later results are compared with it.
        yielded_.push_back(*r);
        return r;
    }
    return std::nullopt;
}

}  // namespace parvex
