/*
 * Fills an integer polygon row by row. Each row is sampled along its centre line, the edge
 * crossings are sorted, and the pixels between each pair of crossings are visited.
 */
#include "polygon_fill.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace parvex {

void fill_polygon(std::span<const Point> polygon, const std::function<void(Point)>& visit) {
    // Fewer than three vertices enclose no area, so nothing is visited.
    if (polygon.size() < 3) return;
    std::int32_t min_x = polygon[0].x, max_x = polygon[0].x, min_y = polygon[0].y, max_y = polygon[0].y;
    for (const Point& p : polygon) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    std::vector<double> crossings;
    for (std::int64_t y = min_y; y < max_y; ++y) {
        // Vertices lie on integer rows, so the sampling row y + 0.5 never passes through one.
        const double sample = static_cast<double>(y) + 0.5;
        crossings.clear();
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            const Point a = polygon[i];
            const Point b = polygon[(i + 1) % polygon.size()];
            // Half-open test: an edge counts only when its two ends lie on opposite sides of the
            // sample line, so horizontal edges never count.
            if ((a.y < sample) == (b.y < sample)) continue;
            crossings.push_back(a.x + (sample - a.y) * static_cast<double>(b.x - a.x) / static_cast<double>(b.y - a.y));
        }
        std::sort(crossings.begin(), crossings.end());
        for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
            // Pixels whose centre lies strictly between the two crossings.
            const std::int64_t first = std::max<std::int64_t>(std::llround(std::floor(crossings[i] - 0.5)) + 1, min_x);
            const std::int64_t last = std::min<std::int64_t>(std::llround(std::ceil(crossings[i + 1] - 0.5)) - 1, max_x - 1);
            for (std::int64_t x = first; x <= last; ++x)
                visit(Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
        }
    }
}

}  // namespace parvex
