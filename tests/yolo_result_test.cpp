/*
 * Unit tests for the YOLO result helpers: ranking of embedding scores by topk, box overlap, the
 * two float text forms, and the console text of each record. Each test builds small values inline
 * and compares them against hand-worked expectations.
 */
#include "yolo_result.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "float_text.h"

namespace tillbrook {
namespace {

// Wraps the scores in a one-dimensional tensor of shape {n}, so that each score's index in topk is
// its position in the vector.
Embedding embedding(std::vector<float> scores) {
    std::int64_t n = std::int64_t(scores.size());
    return Embedding{Tensor{{n}, std::move(scores)}};
}

TEST(Topk, RanksHighestFirstAndKeepsIndexOrderAmongEqualScores) {
    struct Case {
        std::vector<float> scores;
        std::size_t k;
        std::vector<RankedScore> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A k larger than the score count returns every score, and an empty tensor gives an empty
    // list. Equal scores, as with the two 0.7 values, come out in ascending index order.
    const Case cases[] = {
        {{0.2f, 0.7f, 0.7f, 0.1f}, 2, {{1, 0.7f}, {2, 0.7f}}},
        {{0.1f, 0.3f, 0.2f}, 5, {{1, 0.3f}, {2, 0.2f}, {0, 0.1f}}},
        {{}, 5, {}},
        {{0.5f, 0.5f, 0.5f}, 5, {{0, 0.5f}, {1, 0.5f}, {2, 0.5f}}},
        {{-1.0f, 0.0f, 2.0f, 1.0f, 3.0f, -2.0f}, 5, {{4, 3.0f}, {2, 2.0f}, {3, 1.0f}, {1, 0.0f}, {0, -1.0f}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(embedding(c.scores).topk(c.k), c.expected);
    }
    // NaN ranks last, whatever its position; NaNs keep their index order among themselves.
    auto ranked = embedding({nan, 0.1f, nan, 0.9f}).topk(4);
    ASSERT_EQ(ranked.size(), 4u);
    EXPECT_EQ(ranked[0], RankedScore(3, 0.9f));
    EXPECT_EQ(ranked[1], RankedScore(1, 0.1f));
    EXPECT_EQ(ranked[2].first, 0u);
    EXPECT_EQ(ranked[3].first, 2u);
    EXPECT_TRUE(std::isnan(ranked[2].second));
}

// A 2x2 tensor is ranked as if flattened row by row. The 0.4 at row 0, column 1 becomes index 1,
// and the 0.3 at row 1, column 0 becomes index 2.
TEST(Topk, IndexesHigherRankScoresInRowMajorOrder) {
    Embedding e{Tensor{{2, 2}, {0.1f, 0.4f, 0.3f, 0.2f}}};
    EXPECT_EQ(e.topk(2), (std::vector<RankedScore>{{1, 0.4f}, {2, 0.3f}}));
}

TEST(Overlap, AddsOneToTheIntersectionSidesButNotToTheAreas) {
    struct Case {
        Bbox a, b;
        float expected;
    };
    // Worked values follow the pattern of inclusive pixel sides. Two identical 10x10 boxes
    // intersect in 11*11=121, and the union is 100+100-121=79. A 5-pixel shift gives 6*11=66 over
    // 200-66=134. Identical 3x3 boxes give 16 over 9+9-16=2, so the ratio can exceed 1.
    const Case cases[] = {
        {{0, 0, 10, 10, 0, 1}, {0, 0, 10, 10, 1, 1}, 121.0f / 79.0f},
        // Touching along the edge x = 10: one shared pixel column of 11 rows.
        {{0, 0, 10, 10, 0, 1}, {10, 0, 10, 10, 0, 1}, 11.0f / 189.0f},
        {{0, 0, 10, 10, 0, 1}, {20, 20, 10, 10, 0, 1}, 0.0f},
        {{0, 0, 3, 3, 0, 1}, {0, 0, 3, 3, 0, 1}, 16.0f / 2.0f},
        {{0, 0, 10, 10, 0, 1}, {5, 0, 10, 10, 0, 1}, 66.0f / 134.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(overlap(c.a, c.b), c.expected);
    }
}

TEST(FloatText, ShortestRoundTripForms) {
    struct Case {
        float value;
        const char* debug;
        const char* display;
    };
    // The debug form keeps ".0" on whole numbers and switches to exponent notation for small and
    // large magnitudes, such as 1e-5 and 1e16. The display form writes plain decimals without a
    // trailing ".0". Both use the shortest digits that read back to the same float, so the float
    // sum 0.1f+0.2f prints as 0.3.
    const Case cases[] = {
        {1.0f, "1.0", "1"},
        {0.7f, "0.7", "0.7"},
        {0.3f, "0.3", "0.3"},
        {0.55f, "0.55", "0.55"},
        {0.45f, "0.45", "0.45"},
        {1e-5f, "1e-5", "0.00001"},
        {1e-4f, "0.0001", "0.0001"},
        {1.5e-7f, "1.5e-7", "0.00000015"},
        {0.0f, "0.0", "0"},
        {-0.0f, "-0.0", "-0"},
        {540.0f, "540.0", "540"},
        {-2.5f, "-2.5", "-2.5"},
        {1e16f, "1e16", "10000000000000000"},
        {1.5e17f, "1.5e17", "150000000000000000"},
        {9999999.0f, "9999999.0", "9999999"},
        {0.1f + 0.2f, "0.3", "0.3"},
        {0.97300005f, "0.97300005", "0.97300005"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
        {std::numeric_limits<float>::infinity(), "inf", "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf", "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(float_debug_text(c.value), c.debug) << c.debug;
        EXPECT_EQ(float_display_text(c.value), c.display) << c.display;
    }
}

TEST(RecordText, RendersEveryRecordInConsoleForm) {
    EXPECT_EQ(to_text(Point2{1.0f, 0.5f, 0.0f}), "Point2 { x: 1.0, y: 0.5, confidence: 0.0 }");
    EXPECT_EQ(to_text(Bbox{540, 310, 200, 100, 3, 0.9f}),
              "Bbox { xmin: 540.0, ymin: 310.0, width: 200.0, height: 100.0, id: 3, confidence: 0.9 }");

    // Probs shows the top five ranked scores, so three scores appear in full, highest first.
    YOLOResult classified{embedding({0.1f, 0.7f, 1e-5f}), {}, {}, {}};
    EXPECT_EQ(to_text(classified),
              "YOLOResult { Probs(top5): Some([(1, 0.7), (0, 0.1), (2, 1e-5)]), Bboxes: None, "
              "Keypoints: None, Masks: None }");

    Bbox box{0, 0, 2, 2, 0, 1.0f};
    // Masks are rendered only as their count, here three empty masks.
    YOLOResult segmented{{}, std::vector<Bbox>{box, box, box}, {}, std::vector<std::vector<std::uint8_t>>(3)};
    EXPECT_EQ(to_text(segmented),
              "YOLOResult { Probs(top5): None, Bboxes: Some([" + to_text(box) + ", " + to_text(box) + ", " +
                  to_text(box) + "]), Keypoints: None, Masks: Some(3) }");

    YOLOResult posed{{}, std::vector<Bbox>{box},
                     std::vector<std::vector<Point2>>{{{1, 2, 0.5f}, {0, 0, 0}}}, {}};
    EXPECT_EQ(to_text(posed),
              "YOLOResult { Probs(top5): None, Bboxes: Some([" + to_text(box) +
                  "]), Keypoints: Some([[Point2 { x: 1.0, y: 2.0, confidence: 0.5 }, "
                  "Point2 { x: 0.0, y: 0.0, confidence: 0.0 }]]), Masks: None }");

    // A list of results renders as bracketed, comma-separated records, and an empty list renders
    // as "[]".
    EXPECT_EQ(to_text(std::vector<YOLOResult>{}), "[]");
    EXPECT_EQ(to_text(std::vector<YOLOResult>{YOLOResult{}, YOLOResult{}}),
              "[YOLOResult { Probs(top5): None, Bboxes: None, Keypoints: None, Masks: None }, "
              "YOLOResult { Probs(top5): None, Bboxes: None, Keypoints: None, Masks: None }]");
}

}  // namespace
}  // namespace tillbrook
