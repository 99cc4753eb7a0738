/*
 * Tests the recognition stage. Each text line gets an outline polygon and a width scaled to the
 * model's line height, and lines are batched by a width rounded up past a multiple of 50. The
 * pixels inside each outline are copied into a padded batch, and decoded CTC steps are mapped back
 * to characters with image rectangles. TextRecognizer ties these together, takes its height from
 * the model and returns one optional RecognizedLine per input line, empty when nothing is read.
 */
#include "recognition.h"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "ocr_test_models.h"

namespace parvex {
namespace {

using testing::load_test_model;

RotatedRect word(float left, float top, float right, float bottom) {
    return RotatedRect{{(left + right) * 0.5f, (top + bottom) * 0.5f}, {0.0f, 1.0f}, right - left, bottom - top};
}

Polygon rect_outline(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
    return {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
}

// Builds a decoder result by hand, so recognized_line is tested without running a model.
LineRecResult decoded(Polygon outline, std::uint32_t scaled_width, std::int32_t batch_width, std::size_t output_length,
                      std::vector<CtcStep> steps) {
    LineRecResult result;
    result.source_line.outline = std::move(outline);
    result.source_line.scaled_width = scaled_width;
    result.steps = std::move(steps);
    result.batch_width = batch_width;
    result.output_length = output_length;
    return result;
}

TEST(LineWidths, ScaleToTheLineHeightWithClampsAndBatchSteps) {
    struct Case {
        Rect box;
        std::uint32_t scaled, batch;
    };
    // At height 50, 100 by 20 scales to 250, in a batch of 300, and 19 by 20 gives 47.5, truncated
    // to 47. Scaled widths are clamped to 10..2400, and the batch width is the scaled width
    // rounded down to a multiple of 50, plus 50.
    const Case cases[] = {
        {{0, 0, 100, 20}, 250, 300},
        {{0, 0, 50, 50}, 50, 100},
        {{0, 0, 4, 50}, 10, 50},       // clamped up
        {{0, 0, 2000, 20}, 2400, 2450},  // clamped down
        {{10, 10, 29, 30}, 47, 50},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scaled_line_width(c.box, 50), c.scaled);
        EXPECT_EQ(batch_width_for(scaled_line_width(c.box, 50)), c.batch);
    }
}

TEST(PlanBatches, GroupsByBatchWidthInBatchesOfAtMostTwenty) {
    std::vector<TextRecLine> lines;
    // 45 lines of scaled width 120 (batch 150) and one of 60 (batch 100).
    for (std::size_t i = 0; i < 45; ++i) lines.push_back({{}, i, 120});
    lines.push_back({{}, 45, 60});
    const auto batches = plan_batches(lines);
    // The narrower batch comes first; the 45 wide lines split 20, 20, 5 and keep their order.
    ASSERT_EQ(batches.size(), 4u);
    EXPECT_EQ(batches[0].width, 100u);
    EXPECT_EQ(batches[0].lines.size(), 1u);
    const std::size_t sizes[] = {20, 20, 5};
    std::size_t next_index = 0;
    for (std::size_t b = 1; b < 4; ++b) {
        EXPECT_EQ(batches[b].width, 150u);
        ASSERT_EQ(batches[b].lines.size(), sizes[b - 1]);
        for (const TextRecLine& line : batches[b].lines) EXPECT_EQ(line.line_index, next_index++);
    }
}

TEST(LinePolygon, TopCornersLeftToRightThenBottomCornersBack) {
    const std::vector<RotatedRect> words = {word(0, 10, 40, 30), word(50, 12.5f, 90.7f, 32)};
    // Coordinates are truncated to integers, so 12.5 becomes 12 and 90.7 becomes 90.
    EXPECT_EQ(line_polygon(words), (Polygon{{0, 10}, {40, 10}, {50, 12}, {90, 12}, {90, 32}, {50, 32}, {40, 30}, {0, 30}}));
}

TEST(RecognizedLine, MapsStepsToCharactersAndColumns) {
    struct Case {
        const char* what;
        Polygon outline;
        std::uint32_t scaled_width;
        std::int32_t batch_width;
        std::size_t output_length;
        std::vector<CtcStep> steps;
        std::optional<RecognizedLine> expected;
    };
    // A step is 4 batch columns in each case, e.g. 300 / 75. A character starts at step * 4,
    // scaled by outline width over scaled width, and runs to the next character or the outline's
    // right edge. In case 2, step 3 gives 12 * 100 / 250 = 4.8 past x = 10, truncated to 14. Step
    // 30 in case 3 lands at 120, beyond the 100 scaled columns, so it is dropped. Class k reads as
    // alphabet[k - 1], with 44 and 49 both 'E' and 97 as '?'.
    const Case cases[] = {
        {"steps 3 and 9, downsample 4", rect_outline(0, 0, 300, 50), 300, 300, 75, {{2, 3}, {3, 9}},
         RecognizedLine{{U'0', {12, 0, 36, 50}}, {U'1', {36, 0, 300, 50}}}},
        {"scaled to image columns", rect_outline(10, 5, 110, 25), 250, 300, 75, {{45, 3}},
         RecognizedLine{{U'A', {14, 5, 110, 25}}}},
        {"steps in the padding are lost", rect_outline(0, 0, 100, 50), 100, 150, 38, {{2, 10}, {3, 30}},
         RecognizedLine{{U'0', {40, 0, 100, 50}}}},
        {"nothing left", rect_outline(0, 0, 100, 50), 100, 150, 38, {{2, 25}}, std::nullopt},
        {"no steps", rect_outline(0, 0, 100, 50), 100, 150, 38, {}, std::nullopt},
        {"alphabet edges and beyond", rect_outline(0, 0, 400, 50), 400, 400, 100,
         {{1, 0}, {44, 10}, {49, 20}, {96, 30}, {97, 40}},
         RecognizedLine{{U' ', {0, 0, 40, 50}}, {U'E', {40, 0, 80, 50}}, {U'E', {80, 0, 120, 50}},
                        {U'z', {120, 0, 160, 50}}, {U'?', {160, 0, 400, 50}}}},
    };
    for (const Case& c : cases) {
        const LineRecResult result = decoded(c.outline, c.scaled_width, c.batch_width, c.output_length, c.steps);
        EXPECT_EQ(recognized_line(result), c.expected) << c.what;
    }
}

TEST(RecognizedLine, CutsSlantedOutlinesAtTheCharacterColumns) {
    // A parallelogram rising 10 px over 100 columns.
    const Polygon outline = {{0, 10}, {100, 0}, {100, 20}, {0, 30}};
    // Steps 5 and 15 start characters at x = 20 and 60. Between 20 and 60 the top edge falls from
    // 8 to 4 and the bottom from 28 to 24, so the bounding rectangle is {20, 4, 60, 28}.
    const LineRecResult result = decoded(outline, 100, 100, 25, {{2, 5}, {3, 15}});
    const auto line = recognized_line(result);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(line->size(), 2u);
    EXPECT_EQ((*line)[0].rect, (Rect{20, 4, 60, 28}));
    EXPECT_EQ((*line)[1].rect, (Rect{60, 0, 100, 24}));
}

TEST(PrepareTextLine, CopiesThePixelsInsideTheOutlineAndThePage) {
    // Image value at (x, y) = 0.1 * x + 0.01 * y.
    Tensor image({1, 3, 4});
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 4; ++x) image.at({0, y, x}) = 0.1f * float(x) + 0.01f * float(y);
    const Rect page{0, 0, 4, 3};
    struct Case {
        const char* what;
        Polygon outline;
        std::vector<float> expected;  // [2, width]
    };
    // Rows start at the outline's top, and any pixel outside the page or the outline is -0.5.
    const Case cases[] = {
        {"inside", rect_outline(1, 1, 4, 3), {0.11f, 0.21f, 0.31f, 0.12f, 0.22f, 0.32f}},
        {"left of the page", rect_outline(-2, 0, 1, 2), {-0.5f, -0.5f, 0.0f, -0.5f, -0.5f, 0.01f}},
        // Wider than the page: x = 1 lies in the page but its offset in the line (4) does not,
        // so it is left out as well.
        {"wider than the page", rect_outline(-3, 0, 2, 2),
         {-0.5f, -0.5f, -0.5f, 0.0f, -0.5f, -0.5f, -0.5f, -0.5f, 0.01f, -0.5f}},
        {"triangle", {{0, 0}, {4, 0}, {0, 2}}, {0.0f, 0.1f, 0.2f, -0.5f, 0.01f, -0.5f, -0.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        // Two rows per case, so the width is half the number of expected values.
        const auto width = static_cast<std::uint32_t>(c.expected.size() / 2);
        Result<Tensor> line = prepare_text_line(image.view(), page, c.outline, width, 2);
        ASSERT_TRUE(line.ok()) << c.what;
        EXPECT_EQ(line->shape(), (Shape{2, width})) << c.what;
        const std::vector<float> got(line->data().begin(), line->data().end());
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6) << c.what << " " << i;
    }
}

TEST(PrepareTextLineBatch, PadsEachLineToTheBatchWidth) {
    const Tensor image({1, 10, 10}, 0.5f);
    const std::vector<TextRecLine> lines = {{rect_outline(0, 0, 4, 2), 0, 4}, {rect_outline(0, 0, 6, 2), 1, 6}};
    // Line height 2 and batch width 50; each scaled width equals the outline width, so pixels copy
    // one to one.
    Result<Tensor> batch = prepare_text_line_batch(image.view(), lines, {0, 0, 10, 10}, 2, 50);
    ASSERT_TRUE(batch.ok());
    ASSERT_EQ(batch->shape(), (Shape{2, 1, 2, 50}));
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t y = 0; y < 2; ++y)
            for (std::size_t x = 0; x < 50; ++x)
                EXPECT_EQ(batch->at({k, 0, y, x}), x < lines[k].scaled_width ? 0.5f : -0.5f) << k << y << x;
}

TEST(TextRecognizer, RejectsModelsItCannotFeed) {
    struct Case {
        const char* model;
        const char* message;
    };
    const Case cases[] = {
        {"rec-no-inputs.onnx", "recognition model has no inputs"},
        {"rec-no-input-shape.onnx", "recognition model does not specify input shape"},
    };
    for (const Case& c : cases) {
        Result<TextRecognizer> rec = TextRecognizer::from_model(load_test_model(c.model));
        ASSERT_FALSE(rec.ok()) << c.model;
        EXPECT_EQ(rec.error().message, c.message);
    }
}

TEST(TextRecognizer, TakesTheLineHeightFromTheModelOrFifty) {
    // rec-stripes gives 50 and rec-stripes-h32 gives 32.
    EXPECT_EQ(TextRecognizer::from_model(load_test_model("rec-stripes.onnx"))->recognition_height(), 50u);
    EXPECT_EQ(TextRecognizer::from_model(load_test_model("rec-stripes-h32.onnx"))->recognition_height(), 32u);
}

// Three 50 x 20 lines (scaled to 125, batch width 150); the first and last are white.
struct ThreeLines {
    Tensor image{{1, 100, 100}, -0.5f};
    std::vector<TextLine> lines = {{word(20, 10, 70, 30)}, {word(20, 40, 70, 60)}, {word(20, 70, 70, 90)}};
    ThreeLines() {
        // Rows 10..29 and 70..89 turn white, and the middle line stays black.
        for (std::size_t y : {10u, 70u})
            for (std::size_t dy = 0; dy < 20; ++dy)
                for (std::size_t x = 20; x < 70; ++x) image.at({0, y + dy, x}) = 0.5f;
    }
};

TEST(TextRecognizer, ReadsEachLineInOrderAndPrintsOneProgressLinePerBatch) {
    for (const char* model : {"rec-stripes.onnx", "rec-stripes-h32.onnx"}) {
        Result<TextRecognizer> rec = TextRecognizer::from_model(load_test_model(model));
        ASSERT_TRUE(rec.ok());
        const ThreeLines fixture;
        std::ostringstream progress;
        // With progress enabled and a stream given, each batch prints one line; all three lines
        // share one batch.
        const auto read = rec->recognize_text_lines(fixture.image.view(), fixture.lines,
                                                    {true, CtcSearch::greedy(), &progress});
        ASSERT_TRUE(read.ok()) << read.error().message;
        const char32_t ch = std::string(model) == "rec-stripes.onnx" ? U'A' : U'0';
        // The black middle line reads nothing and becomes nullopt, so results stay at their lines'
        // positions.
        const std::vector<std::optional<RecognizedLine>> expected = {
            RecognizedLine{{ch, {20, 10, 70, 30}}}, std::nullopt, RecognizedLine{{ch, {20, 70, 70, 90}}}};
        EXPECT_EQ(*read, expected) << model;
        const std::string width = model == std::string("rec-stripes.onnx") ? "150" : "100";  // 32 px high: 80
        EXPECT_EQ(progress.str(), "Processing group of 3 lines of width " + width + "\n") << model;
    }
}

TEST(TextRecognizer, FailsTheWholeCallOnAnEmptyLineOrABrokenModelOutput) {
    const ThreeLines fixture;
    Result<TextRecognizer> rec = TextRecognizer::from_model(load_test_model("rec-stripes.onnx"));
    ASSERT_TRUE(rec.ok());
    std::vector<TextLine> with_empty = fixture.lines;
    // An empty line fails the whole call instead of yielding nullopt.
    with_empty.insert(with_empty.begin() + 1, TextLine{});
    const auto empty = rec->recognize_text_lines(fixture.image.view(), with_empty, {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "line has no words");

    Result<TextRecognizer> broken = TextRecognizer::from_model(load_test_model("rec-rank2.onnx"));
    ASSERT_TRUE(broken.ok());
    // The rank-2 model loads, but the recognition call itself fails.
    const auto failed = broken->recognize_text_lines(fixture.image.view(), fixture.lines, {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "recognition failed");
}

TEST(TextRecognizer, BeamSearchReadsTheSameAsGreedyOnClearLines) {
    const ThreeLines fixture;
    Result<TextRecognizer> rec = TextRecognizer::from_model(load_test_model("rec-stripes.onnx"));
    ASSERT_TRUE(rec.ok());
    const auto greedy = rec->recognize_text_lines(fixture.image.view(), fixture.lines, {});
    const auto beam = rec->recognize_text_lines(fixture.image.view(), fixture.lines, {false, CtcSearch::beam(3)});
    ASSERT_TRUE(greedy.ok());
    ASSERT_TRUE(beam.ok());
    EXPECT_EQ(*greedy, *beam);
}

}  // namespace
}  // namespace parvex
