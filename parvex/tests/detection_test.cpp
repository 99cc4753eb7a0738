/*
 * Tests TextDetector and find_word_rects on tiny fixture models and on the real detection model. A
 * detector is built from a loaded model, and some unusable models only fail once detection runs.
 * Pictures are checked to be padded or resized to the model's input and the scores mapped back to
 * the picture's own size. Score maps are turned into expanded rotated word rectangles, small ones
 * dropped. The real model must cover every rendered line of each test page with one rectangle.
 */
#include "detection.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detection_fixtures.h"

namespace parvex {
namespace {

using ::testing::HasSubstr;
using testing::fixture_model;

// Builds a detector from a named fixture model; a refusal is recorded as a test failure with its
// message.
TextDetector detector(const std::string& model) {
    Result<TextDetector> d = TextDetector::from_model(fixture_model(model));
    EXPECT_TRUE(d.ok()) << d.error().message;
    return std::move(d).value();
}

// A black picture [1, h, w] (-0.5) with the given pixels white (+0.5).
Tensor picture(std::size_t h, std::size_t w, std::function<bool(std::size_t, std::size_t)> white) {
    // Filled with -0.5, black in the same scale that read_page produces.
    Tensor t({1, h, w}, -0.5f);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            if (white(y, x)) t.at({0, y, x}) = 0.5f;
        }
    }
    return t;
}

TEST(TextDetector, ModelsWithoutInputOrShapeAreRefused) {
    struct Case {
        std::string model, message;
    };
    // The error messages must match these texts exactly.
    for (const Case& c : std::vector<Case>{{"det-no-inputs.onnx", "model has no inputs"},
                                           {"det-no-shape.onnx", "model does not specify expected input shape"}}) {
        Result<TextDetector> d = TextDetector::from_model(fixture_model(c.model));
        ASSERT_FALSE(d.ok()) << c.model;
        EXPECT_EQ(d.error().message, c.message);
    }
}

TEST(TextDetector, UnusableModelDimensionsAndOutputsAreErrors) {
    const Tensor image({1, 16, 24}, 0.0f);
    struct Case {
        std::string model, message;
    };
    // Symbolic and rank-3 input dimensions fail the same way; an output of half the input height
    // is reported with both shapes.
    for (const Case& c : std::vector<Case>{
             {"det-symbolic.onnx", "failed to get model dims"},
             {"det-rank3.onnx", "failed to get model dims"},
             {"det-half-output.onnx", "detection model output has shape [1, 1, 8, 24], expected [1, 1, 16, 24]"},
         }) {
        // The detector is built without error for these models, so each failure only shows when
        // detection runs.
        Result<Tensor> scores = detector(c.model).detect_text_pixels(image, false);
        ASSERT_FALSE(scores.ok()) << c.model;
        EXPECT_EQ(scores.error().message, c.message);
    }
    // An image without the leading channel dimension is rejected.
    const Result<Tensor> flat = detector("det-dilate-16x24.onnx").detect_text_pixels(Tensor({16, 24}), false);
    EXPECT_FALSE(flat.ok());
}

// The fixture model (16 x 24) marks the 3 x 3 neighbourhood of every white pixel with 1 and
// adds 0.001 * its own column, so each score tells where in the model's input it came from.
TEST(TextDetector, PicturesArePaddedOrShrunkToTheModelAndMappedBack) {
    const TextDetector d = detector("det-dilate-16x24.onnx");
    // Tags each score with its column, so column 7 adds 0.007 and a shifted column would show up
    // in the comparison.
    auto ramp = [](std::size_t x) { return 0.001f * float(x); };
    struct Case {
        std::string name;
        Tensor image;
        std::function<float(std::size_t y, std::size_t x)> expected;
    };
    // Padding at the bottom and right keeps every pixel's column, so the ramp matches the
    // picture's own x; in the tall case only the vertical axis is resized.
    const std::vector<Case> cases = {
        {"the model's size: neither padded nor resized",
         picture(16, 24, [](auto y, auto x) { return y == 5 && x == 7; }),
         [&](auto y, auto x) { return (y >= 4 && y <= 6 && x >= 6 && x <= 8 ? 1.0f : 0.0f) + ramp(x); }},
        {"smaller both ways: black padding at the bottom and right, cut off again",
         picture(10, 12, [](auto y, auto x) { return y == 2 && x == 3; }),
         [&](auto y, auto x) { return (y >= 1 && y <= 3 && x >= 2 && x <= 4 ? 1.0f : 0.0f) + ramp(x); }},
        {"taller and narrower: padded on the right, shrunk and re-stretched vertically",
         picture(32, 20, [](auto, auto x) { return x == 10; }),
         [&](auto, auto x) { return (x >= 9 && x <= 11 ? 1.0f : 0.0f) + ramp(x); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Tensor> scores = d.detect_text_pixels(c.image, false);
        ASSERT_TRUE(scores.ok()) << scores.error().message;
        // The scores drop the channel dimension and come back at the picture's own height and
        // width, not the model's 16 x 24.
        const std::size_t h = c.image.size(1), w = c.image.size(2);
        ASSERT_EQ(scores->shape(), (Shape{h, w}));
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                // Every pixel is compared, including those beside the region, where only the ramp
                // remains.
                ASSERT_NEAR(scores->at({y, x}), c.expected(y, x), 1e-6f) << "at y " << y << ", x " << x;
            }
        }
    }

    // Wider and shorter: padded at the bottom, shrunk horizontally, stretched back; white row 3
    // stays text and rows two away stay background.
    Result<Tensor> wide = d.detect_text_pixels(picture(8, 48, [](auto y, auto) { return y == 3; }), false);
    ASSERT_TRUE(wide.ok()) << wide.error().message;
    ASSERT_EQ(wide->shape(), (Shape{8, 48}));
    for (std::size_t x = 0; x < 48; ++x) {
        // Only bounds are checked here rather than exact values, since a resize takes part on this
        // axis.
        EXPECT_GT(wide->at({3, x}), 0.9f) << x;
        EXPECT_LT(wide->at({0, x}), 0.1f) << x;
        EXPECT_LT(wide->at({6, x}), 0.1f) << x;
    }
}

TEST(TextDetector, DebugRunsReportOperatorTimings) {
    const TextDetector d = detector("det-dilate-16x24.onnx");
    std::ostringstream report;
    // With debug on, operator timings go to the given stream; the fixture model contains a MaxPool
    // operator, and a run with debug off writes nothing.
    Result<Tensor> scores = d.detect_text_pixels(Tensor({1, 16, 24}, -0.5f), true, report);
    ASSERT_TRUE(scores.ok()) << scores.error().message;
    EXPECT_THAT(report.str(), HasSubstr("MaxPool"));
    std::ostringstream quiet;
    ASSERT_TRUE(d.detect_text_pixels(Tensor({1, 16, 24}, -0.5f), false, quiet).ok());
    EXPECT_EQ(quiet.str(), "");
}

// Score maps from rows of '#' (0.9), '=' (exactly the threshold) and '.' (0).
Tensor scores(std::initializer_list<std::string> rows) {
    // The width comes from the first row, so all rows must be as long as it.
    const std::size_t h = rows.size(), w = rows.begin()->size();
    Tensor t({h, w});
    std::size_t y = 0;
    for (const auto& row : rows) {
        // '=' gives 0.2, the threshold itself, which the cases show counts as background.
        for (std::size_t x = 0; x < w; ++x) t.at({y, x}) = row[x] == '#' ? 0.9f : row[x] == '=' ? 0.2f : 0.0f;
        ++y;
    }
    return t;
}

TEST(FindWordRects, ExpandsRegionsAndDropsSmallOnes) {
    struct Case {
        std::string name;
        Tensor map;
        std::vector<RotatedRect> expected;
    };
    // A blob's size is measured between pixel centres and then grows by 6 on each side: 9 x 3
    // becomes 15 x 9. A single pixel grows from 0 x 0 to 6 x 6, so the minimum area lies somewhere
    // between 36 and 135. The 12 x 8 ring measures 11 x 7 between centres and becomes 17 x 13.
    const std::vector<Case> cases = {
        {"a 10 x 4 blob: 9 x 3 between pixel centres, 15 x 9 = 135 after expansion, kept",
         scores({"............", ".##########.", ".##########.", ".##########.", ".##########.", "............"}),
         {{{5.5f, 2.5f}, {0, 1}, 15, 9}}},
        {"a single pixel: 6 x 6 = 36 after expansion, dropped", scores({"...", ".#.", "..."}), {}},
        {"a score of exactly the threshold is background",
         scores({"............", ".==========.", ".==========.", ".==========.", ".==========.", "............"}), {}},
        {"all background", scores({"....", "...."}), {}},
        {"a ring gives its outer border; a blob in its hole nothing",
         scores({"############", "#..........#", "#..........#", "#...####...#", "#...####...#", "#..........#",
                 "#..........#", "############"}),
         {{{5.5f, 3.5f}, {0, 1}, 17, 13}}},
        {"regions in the order of their first pixel, top to bottom",
         scores({"..........##########", "..........##########", "..........##########", "..........##########",
                 "....................", "##########..........", "##########..........", "##########..........",
                 "##########.........."}),
         {{{14.5f, 1.5f}, {0, 1}, 15, 9}, {{4.5f, 6.5f}, {0, 1}, 15, 9}}},
        // Simplification keeps a 10 x 3 region's corners within 2 pixels of its diagonal, so it
        // collapses to that diagonal: 9.2 x 0, 15.2 x 6 after expansion, dropped.
        {"a thin region collapses onto its diagonal and is dropped",
         scores({"............", ".##########.", ".##########.", ".##########.", "............"}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<std::vector<RotatedRect>> words = find_word_rects(c.map);
        ASSERT_TRUE(words.ok()) << words.error().message;
        // RotatedRect equality compares the centre, the up axis, the width and the height, in the
        // order of the expected initialisers.
        EXPECT_EQ(*words, c.expected);
    }
    // A score map must be two-dimensional; a [1, 4, 4] tensor is an error.
    EXPECT_FALSE(find_word_rects(Tensor({1, 4, 4})).ok());
}

TEST(FindWordRects, SlantedRegionsGetRotatedRectangles) {
    // A band two pixels thick rising one row every four columns.
    Tensor map({20, 44});
    for (std::size_t x = 0; x < 40; ++x) {
        // Columns 2 to 41 and rows 15 falling to 6: one row up per four columns, a slope of 0.25,
        // whose angle has a sine near 0.243.
        for (std::size_t t = 0; t < 2; ++t) map.at({15 - x / 4 + t, x + 2}) = 0.9f;
    }
    Result<std::vector<RotatedRect>> words = find_word_rects(map);
    ASSERT_TRUE(words.ok());
    ASSERT_EQ(words->size(), 1u);
    const RotatedRect& r = words->front();
    EXPECT_NEAR(std::abs(r.up.x), 0.24f, 0.03f);  // the band rises by a quarter
    EXPECT_GT(r.width, 40.0f);
    EXPECT_LT(r.height, 11.0f);
    // A rotated rectangle covering under 60% of its axis-aligned box shows the fit really is
    // tilted.
    EXPECT_LT(r.area(), 0.6f * (r.bounding_rect().width() * r.bounding_rect().height()));
}

// The real detection model on rendered pages: every line's ink box lies within some word
// rectangle's bounding box, up to a model pixel and a half.
TEST(TextDetector, RealModelFindsEveryRenderedLine) {
    Result<TextDetector> d = TextDetector::from_model(testing::ocr_model("text-detection.onnx"));
    ASSERT_TRUE(d.ok()) << d.error().message;
    for (const std::string page : {"page-800x600", "page-1600x1200", "page-400x300"}) {
        SCOPED_TRACE(page);
        const Tensor image = testing::read_page(page);
        const auto lines = testing::read_line_boxes(page);
        ASSERT_FALSE(lines.empty());
        // Pages of 600 or 300 rows get a scale of 1; the 1200-row page gets 2, so its tolerance is
        // 3 pixels.
        const float scale = std::max(1.0f, float(image.size(1)) / 600.0f);
        const float tolerance = 1.5f * scale;
        Result<std::vector<RotatedRect>> words = d->detect_words(image, false);
        ASSERT_TRUE(words.ok()) << words.error().message;
        for (const Rect& line : lines) {
            const bool covered = std::any_of(words->begin(), words->end(), [&](const RotatedRect& w) {
                const RectF b = w.bounding_rect();
                // Line boxes exclude their right and bottom edges, so the last ink pixel is at
                // right - 1 and bottom - 1.
                return b.left <= float(line.left) + tolerance && b.top <= float(line.top) + tolerance &&
                       b.right >= float(line.right - 1) - tolerance && b.bottom >= float(line.bottom - 1) - tolerance;
            });
            EXPECT_TRUE(covered) << "line " << line.left << " " << line.top << " " << line.right << " "
                                 << line.bottom;
        }
        // Besides covering every line, the detector must find exactly one rectangle per rendered
        // line.
        EXPECT_EQ(words->size(), lines.size());
    }
}

}  // namespace
}  // namespace parvex
