/*
 * Implements the overlap measure used by suppression, the top-k ranking of classification scores,
 * and the console text of results. The text renderers are built from two local helpers: one joins
 * lists, the other writes optionals as Some(...) or None. Floats are written through
 * float_debug_text. For a whole result, only the top five scores and the mask count are shown.
 */
#include "yolo_result.h"

#include <algorithm>
#include <cmath>

#include "float_text.h"

namespace tillbrook {

float overlap(const Bbox& a, const Bbox& b) {
    // The +1 makes edges pixel-inclusive, and max(..., 0) gives 0 for boxes that are apart.
    // Example: two identical boxes at 0 with width 10 give iw = 10 - 0 + 1 = 11. The intersection
    // is 121, the union is 100 + 100 - 121 = 79, and the result is 1.53.
    float iw = std::max(std::min(a.right(), b.right()) - std::max(a.xmin, b.xmin) + 1.0f, 0.0f);
    float ih = std::max(std::min(a.bottom(), b.bottom()) - std::max(a.ymin, b.ymin) + 1.0f, 0.0f);
    float intersection = iw * ih;
    return intersection / (a.area() + b.area() - intersection);
}

std::vector<RankedScore> Embedding::topk(std::size_t k) const {
    std::vector<RankedScore> ranked;
    ranked.reserve(scores.data.size());
    // Indices are pushed in ascending order, so the stable sort keeps equal scores in that order.
    for (std::size_t i = 0; i < scores.data.size(); ++i) ranked.emplace_back(i, scores.data[i]);
    // Strict weak order: numbers descending, every NaN equivalent to every other and after all.
    std::stable_sort(ranked.begin(), ranked.end(), [](const RankedScore& a, const RankedScore& b) {
        // A NaN never comes before anything, and every number comes before a NaN. A plain > would
        // break the strict weak order that stable_sort requires.
        if (std::isnan(a.second)) return false;
        if (std::isnan(b.second)) return true;
        return a.second > b.second;
    });
    // With fewer than k scores, all of them are returned; k = 0 gives an empty list.
    if (ranked.size() > k) ranked.resize(k);
    return ranked;
}

namespace {

template <class T, class Render>
std::string list_text(const std::vector<T>& items, Render render) {
    // An empty list renders as "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += render(items[i]);
    }
    return out + "]";
}

template <class T, class Render>
std::string optional_text(const std::optional<T>& value, Render render) {
    return value ? "Some(" + render(*value) + ")" : "None";
}

}  // namespace

std::string to_text(const Point2& p) {
    return "Point2 { x: " + float_debug_text(p.x) + ", y: " + float_debug_text(p.y) +
           ", confidence: " + float_debug_text(p.confidence) + " }";
}

std::string to_text(const Bbox& b) {
    return "Bbox { xmin: " + float_debug_text(b.xmin) + ", ymin: " + float_debug_text(b.ymin) +
           ", width: " + float_debug_text(b.width) + ", height: " + float_debug_text(b.height) +
           ", id: " + std::to_string(b.id) + ", confidence: " + float_debug_text(b.confidence) + " }";
}

std::string to_text(const YOLOResult& r) {
    auto pair_text = [](const RankedScore& p) {
        std::string out = "(";
        out += std::to_string(p.first);
        out += ", ";
        out += float_debug_text(p.second);
        out += ')';
        return out;
    };
    std::optional<std::vector<RankedScore>> top5;
    // The ranking is computed only when probs exist, so absent probs print None.
    if (r.probs) top5 = r.probs->topk(5);
    auto box_text = [](const Bbox& b) { return to_text(b); };
    auto points_text = [](const std::vector<Point2>& points) {
        return list_text(points, [](const Point2& p) { return to_text(p); });
    };
    std::optional<std::size_t> mask_count;
    // Masks are rendered only as their count, not their bytes.
    if (r.masks) mask_count = r.masks->size();
    return "YOLOResult { Probs(top5): " +
           optional_text(top5, [&](const auto& v) { return list_text(v, pair_text); }) +
           ", Bboxes: " + optional_text(r.bboxes, [&](const auto& v) { return list_text(v, box_text); }) +
           ", Keypoints: " +
           optional_text(r.keypoints, [&](const auto& v) { return list_text(v, points_text); }) +
           ", Masks: " + optional_text(mask_count, [](std::size_t n) { return std::to_string(n); }) + " }";
}

std::string to_text(const std::vector<YOLOResult>& results) {
    return list_text(results, [](const YOLOResult& r) { return to_text(r); });
}

}  // namespace tillbrook
