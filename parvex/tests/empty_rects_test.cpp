/*
 * Tests the pieces used to find large empty rectangles on a page. separator_score weights a
 * rectangle's area by its elongation, and overlap_ratio compares two rectangles against their
 * common bounding box. MaxEmptyRects is a queue: pushing a region with its obstacles and score,
 * then repeatedly calling next, yields maximal empty pieces in order of highest score, splitting
 * around obstacles and dropping pieces that are too small. FilterRectIter wraps the queue and
 * skips results that overlap an earlier one too much.
 */
#include "layout_analysis/empty_rects.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace parvex {
namespace {

std::vector<Rect> drain(MaxEmptyRects& rects) {
    std::vector<Rect> out;
    while (auto r = rects.next()) out.push_back(*r);
    return out;
}

TEST(SeparatorScore, WeighsThinShapesMore) {
    struct Case {
        Rect rect;
        float score;
    };
    // Each score is the square root of the area times a weight that grows with elongation: 0.5 for
    // shapes up to 1:7, 1.5 at 8:1 and 1:31, and 6 at 1:64.
    const Case cases[] = {
        {{0, 0, 10, 10}, std::sqrt(100.0f * 0.5f)},      // square
        {{0, 0, 10, 70}, std::sqrt(700.0f * 0.5f)},      // 1:7
        {{0, 0, 80, 10}, std::sqrt(800.0f * 1.5f)},      // 8:1, a = 3
        {{0, 0, 10, 310}, std::sqrt(3100.0f * 1.5f)},    // 1:31
        {{0, 0, 2, 128}, std::sqrt(256.0f * 6.0f)},      // 1:64, weight = a = 6
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(separator_score(c.rect), c.score);
}

TEST(OverlapRatio, UsesTheCommonBoundingBoxAndUnclampedFactors) {
    struct Case {
        Rect a, b;
        float ratio;
    };
    // The ratio is the product of the overlaps on each axis over the common box's area:
    // {0,0,10,10} against {5,0,15,10} gives 5 x 10 = 50 over 15 x 10 = 150. Gaps count as negative
    // overlaps, so two gaps multiply to +100 over 900 and one gap gives -100 over 300.
    const Case cases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0f},
        {{0, 0, 100, 100}, {0, 0, 100, 50}, 0.5f},
        {{0, 0, 10, 10}, {5, 0, 15, 10}, 50.0f / 150.0f},
        {{0, 0, 10, 10}, {20, 20, 30, 30}, 100.0f / 900.0f},  // apart on both axes: positive
        {{0, 0, 10, 10}, {20, 0, 30, 10}, -100.0f / 300.0f},  // apart on one axis: negative
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(overlap_ratio(c.a, c.b), c.ratio);
}

TEST(MaxEmptyRects, SplitsAroundTheMiddleObstacle) {
    MaxEmptyRects rects(1, 1);
    const Rect page{0, 0, 100, 100};
    // A pushed entry holds the obstacles, the region searched and its score.
    rects.push({{{40, 40, 60, 60}}, page, separator_score(page)});
    std::vector<Rect> found = drain(rects);
    const std::vector<Rect> expected = {
        {0, 0, 100, 40}, {0, 0, 40, 100}, {0, 60, 100, 100}, {60, 0, 100, 100}};
    EXPECT_TRUE(std::is_permutation(found.begin(), found.end(), expected.begin(), expected.end()));
    EXPECT_EQ(found.size(), expected.size());
}

TEST(MaxEmptyRects, DropsPiecesBelowTheMinimumSizeAndTouchingObstacles) {
    // Pieces narrower or shorter than 10 are dropped.
    MaxEmptyRects rects(10, 10);
    const Rect page{0, 0, 100, 100};
    // The side strips beside the first obstacle are 5 wide; the second (the pivot, index 1)
    // leaves only the region above it, which holds the first.
    rects.push({{{5, 40, 95, 60}, {0, 90, 100, 100}}, page, separator_score(page)});
    const std::vector<Rect> found = drain(rects);
    const std::vector<Rect> expected = {{0, 0, 100, 40}, {0, 60, 100, 90}};
    EXPECT_TRUE(std::is_permutation(found.begin(), found.end(), expected.begin(), expected.end()))
        << found.size();
}

TEST(MaxEmptyRects, HighestScoreFirst) {
    MaxEmptyRects rects(0, 0);
    rects.push({{}, {0, 0, 10, 10}, 1.0f});
    rects.push({{}, {0, 0, 20, 20}, 3.0f});
    rects.push({{}, {0, 0, 30, 30}, 2.0f});
    // Results come out by descending score, not in push order.
    EXPECT_EQ(drain(rects), (std::vector<Rect>{{0, 0, 20, 20}, {0, 0, 30, 30}, {0, 0, 10, 10}}));
}

TEST(FilterRectIter, RejectsOverlapOfHalfOrMoreWithAnEarlierResult) {
    MaxEmptyRects rects(0, 0);
    rects.push({{}, {0, 0, 100, 100}, 3.0f});
    rects.push({{}, {0, 0, 100, 50}, 2.0f});  // ratio exactly 0.5
    rects.push({{}, {0, 0, 100, 49}, 1.0f});  // ratio 0.49
    // The filter takes ownership of the queue; a ratio of exactly 0.5 against an earlier result is
    // rejected, while 0.49 passes.
    FilterRectIter filtered(std::move(rects));
    std::vector<Rect> found;
    while (auto r = filtered.next()) found.push_back(*r);
    EXPECT_EQ(found, (std::vector<Rect>{{0, 0, 100, 100}, {0, 0, 100, 49}}));
}

}  // namespace
}  // namespace parvex
