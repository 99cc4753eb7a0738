/*
 * Tests the geometry helpers. RotatedRect derives its corners and bounding box from a centre, an
 * up axis, a width and a height, and Rect treats its right and bottom edges as outside.
 * find_outer_contours traces the boundary pixels of each outermost 8-connected region in scan
 * order, ignoring holes and anything inside them. The simplification, convex hull, minimum-area
 * rectangle and segment intersection checks pin down tie-breaking and boundary cases: tolerances,
 * repeated or collinear points, and touching or collinear segments.
 */
#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parvex {

// Lets gtest print points in failure messages; it is found through argument-dependent lookup
// because it sits in namespace parvex.
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
void PrintTo(const PointF& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A mask from rows of '#' (foreground) and '.' (background).
struct Mask {
    // Row-major, with 1 for foreground and 0 for background.
    std::vector<std::int32_t> cells;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

Mask mask(std::initializer_list<std::string> rows) {
    Mask m;
    for (const auto& row : rows) {
        // Set from each row in turn, so every row must have the same length.
        m.width = std::int32_t(row.size());
        for (char c : row) m.cells.push_back(c == '#' ? 1 : 0);
        ++m.height;
    }
    return m;
}

std::vector<Polygon> contours_of(const Mask& m) { return find_outer_contours(m.cells, m.width, m.height); }

TEST(RotatedRect, CornersRunFromTheTopLeftAroundAndSpanTheBoundingBox) {
    const RotatedRect flat{{10, 20}, {0, 1}, 4, 2};
    // Centre (10, 20) with width 4 along x and height 2 along y gives x from 8 to 12 and y from 19
    // to 21. The corners run top-left, top-right, bottom-right, bottom-left.
    EXPECT_THAT(flat.corners(), ElementsAre(PointF{8, 19}, PointF{12, 19}, PointF{12, 21}, PointF{8, 21}));
    EXPECT_EQ(flat.bounding_rect(), (RectF{8, 19, 12, 21}));

    // Up axis along x: the width now runs vertically.
    const RotatedRect turned{{10, 20}, {1, 0}, 4, 2};
    // With up along x, the width of 4 spans y from 18 to 22 and the height of 2 spans x from 9 to
    // 11.
    EXPECT_THAT(turned.corners(), ElementsAre(PointF{9, 22}, PointF{9, 18}, PointF{11, 18}, PointF{11, 22}));
    EXPECT_EQ(turned.bounding_rect(), (RectF{9, 18, 11, 22}));
}

TEST(Rect, ContainsPixelsFromLeftTopToOneBeforeRightBottom) {
    const Rect r{2, 3, 5, 7};
    EXPECT_EQ(r.width(), 3);
    EXPECT_EQ(r.height(), 4);
    EXPECT_TRUE(r.contains({2, 3}));
    EXPECT_TRUE(r.contains({4, 6}));
    EXPECT_FALSE(r.contains({5, 6}));
    EXPECT_FALSE(r.contains({4, 7}));
    EXPECT_FALSE(r.contains({1, 3}));
}

TEST(FindOuterContours, TracesEachOutermostRegionOnce) {
    struct Case {
        std::string name;
        Mask mask;
        std::vector<Polygon> expected;
    };
    // Contours list boundary pixels; a lone pixel gives a one-point contour, and diagonal contact
    // joins pixels into one region.
    const std::vector<Case> cases = {
        {"empty mask", mask({"...", "..."}), {}},
        {"single pixel", mask({"...", ".#.", "..."}), {{{1, 1}}}},
        {"block, traced down its left side first",
         mask({".....", ".###.", ".###.", ".###.", "....."}),
         {{{1, 1}, {1, 2}, {1, 3}, {2, 3}, {3, 3}, {3, 2}, {3, 1}, {2, 1}}}},
        {"region touching the image edges", mask({"##", "##"}), {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}}},
        {"diagonal neighbours are one region", mask({"#.", ".#"}), {{{0, 0}, {1, 1}}}},
        {"regions in the order their first pixel is met",
         mask({"......#", ".#.....", "......."}), {{{6, 0}}, {{1, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(contours_of(c.mask), c.expected);
    }
}

TEST(FindOuterContours, RegionsInsideHolesAndTheHolesYieldNothing) {
    // A ring with a blob in its hole, and a blob beside the ring on the blob's row.
    const Mask m = mask({
        "..........",
        ".#####....",
        ".#...#....",
        ".#.#.#..#.",
        ".#...#....",
        ".#####....",
        "..........",
    });
    const auto contours = contours_of(m);
    ASSERT_EQ(contours.size(), 2u);
    // The 5 x 5 ring has 16 boundary pixels. The blob at (8, 3) comes second because the scan
    // meets row 1 before row 3, and the blob in the hole is skipped.
    EXPECT_EQ(contours[0].front(), (Point{1, 1}));
    EXPECT_EQ(contours[0].size(), 16u);
    EXPECT_EQ(contours[1], (Polygon{{8, 3}}));

    // A ring inside a ring's hole, holding a blob of its own: only the outer ring.
    const Mask nested = mask({
        "#########",
        "#.......#",
        "#.#####.#",
        "#.#...#.#",
        "#.#.#.#.#",
        "#.#...#.#",
        "#.#####.#",
        "#.......#",
        "#########",
    });
    const auto outer = contours_of(nested);
    ASSERT_EQ(outer.size(), 1u);
    // The 9 x 9 ring's border has 4 x 8 = 32 pixels, and nothing inside its hole is traced.
    EXPECT_EQ(outer[0].size(), 32u);
}

std::vector<PointF> square_outline(float side) {
    // A closed ring without repeating its start: side 10 gives 40 points, with corners at (0, 0),
    // (10, 0), (10, 10) and (0, 10).
    std::vector<PointF> points;
    for (float x = 0; x < side; ++x) points.push_back({x, 0});
    for (float y = 0; y < side; ++y) points.push_back({side, y});
    for (float x = side; x > 0; --x) points.push_back({x, side});
    for (float y = side; y > 0; --y) points.push_back({0, y});
    return points;
}

TEST(Simplify, KeepsOnlyPointsStrictlyBeyondTheTolerance) {
    // Every edge point lies on a chord between corners, at distance 0, so only the four corners
    // stay.
    EXPECT_THAT(simplify_polygon(square_outline(10), 2.0f),
                ElementsAre(PointF{0, 0}, PointF{10, 0}, PointF{10, 10}, PointF{0, 10}));

    struct Case {
        std::string name;
        std::vector<PointF> line;
        std::vector<PointF> expected;
    };
    // (13, 1) is 1 from the chord's line but sqrt(10), about 3.16, from the segment's end (10, 0),
    // so it is kept. (2, 5) and (4, 5) are both 5 from the chord, and the later one wins.
    const std::vector<Case> cases = {
        {"exactly at the tolerance: dropped", {{0, 0}, {5, 2}, {10, 0}}, {{0, 0}, {10, 0}}},
        {"beyond it: kept", {{0, 0}, {5, 2.01f}, {10, 0}}, {{0, 0}, {5, 2.01f}, {10, 0}}},
        {"distance to the chord segment, not its line", {{0, 0}, {13, 1}, {10, 0}}, {{0, 0}, {13, 1}, {10, 0}}},
        {"of equally distant points the last one", {{0, 0}, {2, 5}, {4, 5}, {6, 0}}, {{0, 0}, {4, 5}, {6, 0}}},
        {"two points", {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(simplify_polyline(c.line, 2.0f), c.expected);
    }

    // Closing the ring measures from the first point itself: a short two-pixel contour survives.
    EXPECT_THAT(simplify_polygon(std::vector<PointF>{{0, 0}, {3, 0}}, 2.0f), ElementsAre(PointF{0, 0}, PointF{3, 0}));
    // (1, 1) is about 1.41 from the first point, within the tolerance, so only the first point
    // remains; (3, 0) in the case above is 3 away and stays.
    EXPECT_THAT(simplify_polygon(std::vector<PointF>{{0, 0}, {1, 1}}, 2.0f), ElementsAre(PointF{0, 0}));
    EXPECT_TRUE(simplify_polygon({}, 2.0f).empty());
}

TEST(ConvexHull, DropsInteriorRepeatedAndCollinearPoints) {
    const std::vector<PointF> points = {{0, 0}, {2, 0}, {4, 0}, {4, 4}, {2, 2}, {0, 4}, {0, 2}, {4, 4}};
    const auto hull = convex_hull(points);
    // (2, 0) and (0, 2) are collinear with hull edges, (2, 2) is interior and the second (4, 4) is
    // a repeat; the hull starts at (0, 0).
    EXPECT_THAT(hull, UnorderedElementsAre(PointF{0, 0}, PointF{4, 0}, PointF{4, 4}, PointF{0, 4}));
    EXPECT_EQ(hull.front(), (PointF{0, 0}));
    EXPECT_TRUE(convex_hull({}).empty());
}

TEST(MinAreaRect, StartsFromTheAxisAlignedBoxAndTakesOnlyStrictlySmallerOnes) {
    // Every edge of an upright rectangle ties with the box: the box stays, up axis (0, 1).
    auto upright = min_area_rect(std::vector<PointF>{{0, 0}, {9, 0}, {9, 3}, {0, 3}, {4, 1}});
    ASSERT_TRUE(upright);
    // The 9 x 3 box centred at (4.5, 1.5) wins because no edge direction gives a strictly smaller
    // area.
    EXPECT_EQ(*upright, (RotatedRect{{4.5f, 1.5f}, {0, 1}, 9, 3}));

    // A square standing on a corner: half the area of its box.
    auto diamond = min_area_rect(std::vector<PointF>{{0, 5}, {5, 0}, {10, 5}, {5, 10}});
    ASSERT_TRUE(diamond);
    // Diagonals of 10 give sides of sqrt(50) and an area of 50, against 100 for the axis-aligned
    // box.
    EXPECT_NEAR(diamond->area(), 50.0f, 1e-3f);
    EXPECT_NEAR(diamond->centre.x, 5.0f, 1e-4f);
    EXPECT_NEAR(diamond->centre.y, 5.0f, 1e-4f);
    // A 45-degree tilt puts the up axis at x = ±sqrt(0.5); the sign is not fixed.
    EXPECT_NEAR(std::abs(diamond->up.x), std::sqrt(0.5f), 1e-5f);
    const auto box = diamond->bounding_rect();
    EXPECT_NEAR(box.left, 0.0f, 1e-3f);
    EXPECT_NEAR(box.bottom, 10.0f, 1e-3f);

    // A diagonal run of pixels: zero height along its own direction.
    auto diagonal = min_area_rect(std::vector<PointF>{{0, 0}, {1, 1}, {2, 2}, {3, 3}});
    ASSERT_TRUE(diagonal);
    // From (0, 0) to (3, 3) is sqrt(9 + 9) = sqrt(18).
    EXPECT_NEAR(diagonal->width, std::sqrt(18.0f), 1e-5f);
    EXPECT_NEAR(diagonal->height, 0.0f, 1e-5f);

    // A single point gives a zero-size rectangle with up axis (0, 1); no points give no rectangle.
    EXPECT_EQ(*min_area_rect(std::vector<PointF>{{7, 2}}), (RotatedRect{{7, 2}, {0, 1}, 0, 0}));
    EXPECT_FALSE(min_area_rect({}));
}

TEST(SegmentsIntersect, CrossingAndTouchingSegmentsMeetParallelOnesNever) {
    struct Case {
        std::string name;
        LineSegment a, b;
        bool expected;
    };
    // Sharing an end point counts as meeting; collinear overlapping segments are treated like
    // parallel ones and never meet.
    const std::vector<Case> cases = {
        {"crossing", {{0, 0}, {10, 10}}, {{0, 10}, {10, 0}}, true},
        {"touching at an end", {{0, 0}, {5, 5}}, {{5, 5}, {10, 0}}, true},
        {"apart", {{0, 0}, {4, 4}}, {{6, 0}, {10, -4}}, false},
        {"lines would cross beyond the ends", {{0, 0}, {1, 1}}, {{0, 10}, {10, 0}}, false},
        {"parallel", {{0, 0}, {10, 0}}, {{0, 1}, {10, 1}}, false},
        {"collinear and overlapping", {{0, 0}, {10, 0}}, {{5, 0}, {15, 0}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segments_intersect(c.a, c.b), c.expected) << c.name;
        // The result must not depend on argument order.
        EXPECT_EQ(segments_intersect(c.b, c.a), c.expected) << c.name << " (swapped)";
    }
}

}  // namespace
}  // namespace parvex
