/*
 * Turns unordered word rectangles into text lines in reading order. find_text_lines asks
 * find_block_separators for large empty rectangles between the words, found by a MaxEmptyRects
 * search filtered by FilterRectIter, and turns each into a vertical and a horizontal segment
 * through its centre. group_into_lines chains words left to right without crossing a vertical
 * segment. The lines are then gathered into paragraphs top to bottom without crossing a horizontal
 * one. find_block_separators itself calls group_into_lines without separators to measure word
 * spacing.
 */
#include "layout_analysis.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "layout_analysis/empty_rects.h"

namespace parvex {

namespace {

// Cap on the number of separators taken from the search.
constexpr std::size_t kMaxSeparators = 80;
// Words may overlap horizontally by this much and still be chained.
constexpr float kMaxChainOverlap = 5.0f;
// Facing edges of chained words must share at least this much height.
constexpr float kMinSharedHeight = 5.0f;
// Spacing used when no two words chain into a line.
constexpr std::uint32_t kDefaultSpacing = 10;

// Float to 32-bit integer: saturating, NaN gives 0.
std::int32_t saturate(float v) {
    if (std::isnan(v)) return 0;
    // float(INT32_MAX) rounds up to 2^31, so that value is caught by the >= test and the final
    // cast only sees values inside the range.
    if (v <= static_cast<float>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<float>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}
std::int32_t trunc_i32(float v) { return saturate(std::trunc(v)); }

float range_overlap(float a0, float a1, float b0, float b1) {
    // Disjoint ranges give 0 rather than a negative length.
    return std::max(std::min(a1, b1) - std::max(a0, b0), 0.0f);
}

float middle_y(const RectF& box) { return (box.top + box.bottom) * 0.5f; }

// From the first word's left middle to the last word's right middle.
LineSegment line_axis(const TextLine& line) {
    const RectF first = word_box(line.front());
    const RectF last = word_box(line.back());
    return {{first.left, middle_y(first)}, {last.right, middle_y(last)}};
}

PointF midpoint(const LineSegment& s) {
    return {(s.start.x + s.end.x) * 0.5f, (s.start.y + s.end.y) * 0.5f};
}

bool crosses_any(const LineSegment& path, std::span<const LineSegment> lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LineSegment& s) { return segments_intersect(path, s); });
}

// Whether `next` may follow `last` on a line.
bool chains(const RotatedRect& last, const RotatedRect& next, std::span<const LineSegment> separators) {
    // The negated comparisons also reject NaN values.
    if (!(next.centre.x > last.centre.x)) return false;
    const auto lc = corners_by_x(last);
    const auto nc = corners_by_x(next);
    // From the middle x of last's right corner pair to the middle x of next's left pair; negative
    // means the words overlap.
    const float gap = (nc[0].x + nc[1].x) * 0.5f - (lc[2].x + lc[3].x) * 0.5f;
    if (!(gap >= -kMaxChainOverlap)) return false;
    // Vertical overlap of last's right edge with next's left edge. Example: axis-aligned last x
    // 0..10, y 0..10 and next x 12..20, y 3..13 give gap 2 and shared 7, so they chain.
    const float shared = range_overlap(std::min(lc[2].y, lc[3].y), std::max(lc[2].y, lc[3].y),
                                       std::min(nc[0].y, nc[1].y), std::max(nc[0].y, nc[1].y));
    if (!(shared >= kMinSharedHeight)) return false;
    return !crosses_any({last.centre, next.centre}, separators);
}

std::int32_t round_i32(float v) { return saturate(std::round(v)); }

}  // namespace

RectF word_box(const RotatedRect& word) { return word.bounding_rect(); }

Rect integral_box(const RectF& box) {
    // Example: (1.7, 2.2, 5.1, 6.0) becomes (1, 2, 6, 6).
    return {trunc_i32(box.left), trunc_i32(box.top), saturate(std::ceil(box.right)),
            saturate(std::ceil(box.bottom))};
}

std::array<PointF, 4> corners_by_x(const RotatedRect& word) {
    auto c = word.corners();
    std::stable_sort(c.begin(), c.end(), [](const PointF& a, const PointF& b) {
        // std::strong_order gives floats a total order, NaN included; stability keeps the
        // corners() order for equal x.
        return std::strong_order(a.x, b.x) < 0;
    });
    return c;
}

std::vector<TextLine> group_into_lines(std::span<const RotatedRect> words,
                                       std::span<const LineSegment> separators) {
    std::vector<RotatedRect> remaining(words.begin(), words.end());
    // Stable, so words with the same truncated left edge keep their input order.
    std::stable_sort(remaining.begin(), remaining.end(), [](const RotatedRect& a, const RotatedRect& b) {
        return trunc_i32(word_box(a).left) < trunc_i32(word_box(b).left);
    });

    std::vector<TextLine> lines;
    while (!remaining.empty()) {
        // The leftmost remaining word starts each line, and each word ends up in exactly one line.
        TextLine line{remaining.front()};
        remaining.erase(remaining.begin());
        for (;;) {
            const RotatedRect& last = line.back();
            std::size_t best = remaining.size();
            std::int32_t best_x = 0;
            for (std::size_t i = 0; i < remaining.size(); ++i) {
                if (!chains(last, remaining[i], separators)) continue;
                const std::int32_t x = trunc_i32(remaining[i].centre.x);
                // Of the words that may follow, the smallest truncated centre x wins; on ties the
                // earliest in sorted order.
                if (best == remaining.size() || x < best_x) {
                    best = i;
                    best_x = x;
                }
            }
            if (best == remaining.size()) break;
            line.push_back(remaining[best]);
            remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<Rect> find_block_separators(std::span<const RotatedRect> words) {
    if (words.empty()) return {};

    RectF union_box = word_box(words.front());
    for (const RotatedRect& w : words) {
        const RectF b = word_box(w);
        union_box = {std::min(union_box.left, b.left), std::min(union_box.top, b.top),
                     std::max(union_box.right, b.right), std::max(union_box.bottom, b.bottom)};
    }
    const Rect page = integral_box(union_box);

    std::vector<std::int32_t> spacings;
    // Gaps between chained words, negative ones counted as 0, give the typical spacing.
    for (const TextLine& line : group_into_lines(words, {})) {
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            const float gap = word_box(line[i + 1]).left - word_box(line[i]).right;
            spacings.push_back(round_i32(std::max(gap, 0.0f)));
        }
    }
    std::sort(spacings.begin(), spacings.end());
    const std::uint32_t median_spacing =
        spacings.empty() ? kDefaultSpacing : static_cast<std::uint32_t>(std::max(spacings[spacings.size() / 2], 0));
    const std::uint32_t reference_height =
        static_cast<std::uint32_t>(std::max(round_i32(words[words.size() / 2].height), 0));

    std::vector<Rect> obstacles;
    obstacles.reserve(words.size());
    for (const RotatedRect& w : words) obstacles.push_back(integral_box(word_box(w)));
    // Sorted by integer centre x, then y; the search splits each region at its middle obstacle, so
    // the first split is at the median word by x.
    std::stable_sort(obstacles.begin(), obstacles.end(), [](const Rect& a, const Rect& b) {
        const std::int64_t ax = (std::int64_t(a.left) + a.right) / 2, ay = (std::int64_t(a.top) + a.bottom) / 2;
        const std::int64_t bx = (std::int64_t(b.left) + b.right) / 2, by = (std::int64_t(b.top) + b.bottom) / 2;
        return ax != bx ? ax < bx : ay < by;
    });

    // Separators must be three spacings wide and three word heights tall: spacing 4 and height 12
    // require 12 by 36.
    MaxEmptyRects search(3 * median_spacing, 3 * reference_height);
    // A page without area seeds no partition, so no separators come back.
    if (page.right - page.left > 0 && page.bottom - page.top > 0)
        search.push({std::move(obstacles), page, separator_score(page)});
    FilterRectIter filtered(std::move(search));

    std::vector<Rect> separators;
    while (separators.size() < kMaxSeparators) {
        std::optional<Rect> r = filtered.next();
        if (!r) break;
        separators.push_back(*r);
    }
    return separators;
}

std::vector<TextLine> find_text_lines(std::span<const RotatedRect> words) {
    std::vector<LineSegment> vertical;
    std::vector<LineSegment> horizontal;
    for (const Rect& r : find_block_separators(words)) {
        // Integer centre of the separator, then converted to float.
        const float cx = static_cast<float>((std::int64_t(r.left) + r.right) / 2);
        const float cy = static_cast<float>((std::int64_t(r.top) + r.bottom) / 2);
        vertical.push_back({{cx, static_cast<float>(r.top)}, {cx, static_cast<float>(r.bottom)}});
        horizontal.push_back({{static_cast<float>(r.left), cy}, {static_cast<float>(r.right), cy}});
    }

    std::vector<TextLine> lines = group_into_lines(words, vertical);
    // Lines ordered by the truncated y of their axis midpoints.
    std::stable_sort(lines.begin(), lines.end(), [](const TextLine& a, const TextLine& b) {
        return trunc_i32(midpoint(line_axis(a)).y) < trunc_i32(midpoint(line_axis(b)).y);
    });

    // Paragraphs: a line joins the one above it when their axes overlap horizontally and no
    // block separator lies between them.
    std::vector<TextLine> ordered;
    ordered.reserve(lines.size());
    while (!lines.empty()) {
        // Each paragraph starts with the topmost remaining line.
        ordered.push_back(std::move(lines.front()));
        lines.erase(lines.begin());
        LineSegment previous = line_axis(ordered.back());
        for (std::size_t i = 0; i < lines.size();) {
            const LineSegment axis = line_axis(lines[i]);
            // Overlap of the two axes' x ranges; ranges that only touch (overlap 0) do not join.
            const float overlap = std::min(std::max(previous.start.x, previous.end.x), std::max(axis.start.x, axis.end.x)) -
                                  std::max(std::min(previous.start.x, previous.end.x), std::min(axis.start.x, axis.end.x));
            if (overlap > 0.0f && !crosses_any({midpoint(previous), midpoint(axis)}, horizontal)) {
                ordered.push_back(std::move(lines[i]));
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                // Later candidates are compared with the line just joined, so a paragraph follows
                // its own column down; skipped lines wait, in y order, for a later paragraph.
                previous = axis;
            } else {
                ++i;
            }
        }
    }
    return ordered;
}

}  // namespace parvex
