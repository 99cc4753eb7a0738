#pragma once
// Layout analysis: unordered word rectangles -> text lines in reading order. Geometry only,
// no pixel is read. Pixels, origin top-left, x to the right, y downwards.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry.h"

namespace parvex {

// The words of one line, left to right; never empty.
using TextLine = std::vector<RotatedRect>;

// Lines in reading order: paragraph by paragraph, each paragraph top to bottom, words chained
// left to right without crossing a column or block separator. Empty input, empty result.
std::vector<TextLine> find_text_lines(std::span<const RotatedRect> words);

// Chains words left to right into lines, in the order the lines were started (by left edge).
// A chain never crosses one of `separators`.
std::vector<TextLine> group_into_lines(std::span<const RotatedRect> words,
                                       std::span<const LineSegment> separators);

// Up to 80 large empty rectangles between the words, best first: column and block gaps.
std::vector<Rect> find_block_separators(std::span<const RotatedRect> words);

// Helpers shared with recognition.

// Float bounding box (left, top, right, bottom) of a word's corners.
RectF word_box(const RotatedRect& word);
// Left and top truncated, right and bottom rounded up, saturating at the 32-bit range.
Rect integral_box(const RectF& box);
// A word's corners sorted by x (stable): [0..1] its left pair, [2..3] its right pair.
std::array<PointF, 4> corners_by_x(const RotatedRect& word);

}  // namespace parvex
