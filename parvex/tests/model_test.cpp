/*
 * Tests Model over ONNX files: loading from bytes, listing inputs and outputs with fixed, symbolic
 * or unnamed dimensions, and running with inputs matched by name and outputs returned in the
 * requested order. It also covers optional per-operator profiling and errors returned as Result
 * values. The OCR model files are checked too, by reading recognition output with a greedy CTC
 * decoder over kAlphabet and feeding lines padded the way the engine batches them.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detection_fixtures.h"

namespace parvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::fixture_model;
using testing::ocr_model;

std::vector<Dim> dims(std::initializer_list<Dim> d) { return d; }

TEST(Model, ListsInputsAndOutputsWithTheirDeclaredShapes) {
    const Model m = fixture_model("two-in-two-out.onnx");
    ASSERT_EQ(m.inputs().size(), 2u);
    EXPECT_EQ(m.inputs()[0].name, "a");
    EXPECT_EQ(m.inputs()[0].shape, dims({Dim::fixed(2), Dim::symbolic("n")}));
    EXPECT_EQ(m.inputs()[1].name, "b");
    EXPECT_EQ(m.inputs()[1].shape, dims({Dim::fixed(2), Dim{}}));  // neither size nor name
    ASSERT_EQ(m.outputs().size(), 2u);
    EXPECT_EQ(m.outputs()[0].name, "sum");
    EXPECT_EQ(m.outputs()[1].name, "product");

    EXPECT_FALSE(fixture_model("det-no-shape.onnx").inputs()[0].shape.has_value());
    EXPECT_TRUE(fixture_model("det-no-inputs.onnx").inputs().empty());
}

TEST(Model, RunsNamedInputsAndReturnsTheRequestedOutputsInOrder) {
    const Model m = fixture_model("two-in-two-out.onnx");
    const Tensor a = Tensor::from_data({2, 3}, {1, 2, 3, 4, 5, 6}).value();
    const Tensor b_transposed = Tensor::from_data({3, 2}, {10, 40, 20, 50, 30, 60}).value();
    const TensorView b = b_transposed.view().permuted({1, 0}).value();  // strided: [[10, 20, 30], [40, 50, 60]]
    // The inputs are listed out of declared order, and run matches them to a and b by name.
    const std::vector<NamedInput> inputs{{"b", b}, {"a", a.view()}};
    // Outputs come back in this order, so outputs[0] is the product.
    const std::vector<std::string> wanted{"product", "sum"};
    Result<RunOutput> run = m.run(inputs, wanted);
    ASSERT_TRUE(run.ok()) << run.error().message;
    ASSERT_EQ(run->outputs.size(), 2u);
    EXPECT_EQ(run->outputs[0].shape(), (Shape{2, 3}));
    // 1*10, 2*20, ..., 6*60: b's strided view is read in its permuted order.
    EXPECT_THAT(run->outputs[0].data(), ElementsAre(10, 40, 90, 160, 250, 360));
    EXPECT_THAT(run->outputs[1].data(), ElementsAre(11, 22, 33, 44, 55, 66));
    // Without profiling in RunOptions, no report is produced.
    EXPECT_FALSE(run->profile_report.has_value());

    // Symbolic sizes take any value.
    const Tensor wide({2, 5}, 1.0f);
    // One [2, 5] tensor feeds both inputs: n takes the value 5, and b's unnamed second dimension
    // accepts 5 as well.
    const std::vector<NamedInput> wide_inputs{{"a", wide.view()}, {"b", wide.view()}};
    Result<RunOutput> wide_run = m.run(wide_inputs, std::vector<std::string>{"sum"});
    ASSERT_TRUE(wide_run.ok()) << wide_run.error().message;
    EXPECT_EQ(wide_run->outputs[0].shape(), (Shape{2, 5}));
}

TEST(Model, ProfiledRunsReportTheTimeOfEachOperator) {
    const Model m = fixture_model("two-in-two-out.onnx");
    const Tensor a({2, 3}, 1.0f);
    const std::vector<NamedInput> inputs{{"a", a.view()}, {"b", a.view()}};
    Result<RunOutput> run = m.run(inputs, std::vector<std::string>{"sum", "product"}, RunOptions{.profile = true});
    ASSERT_TRUE(run.ok()) << run.error().message;
    ASSERT_TRUE(run->profile_report.has_value());
    EXPECT_THAT(*run->profile_report, HasSubstr("Add "));
    EXPECT_THAT(*run->profile_report, HasSubstr("Mul "));
    EXPECT_THAT(*run->profile_report, HasSubstr("total: "));
    // All-ones a added to itself gives 2 everywhere, and sum is the first requested output.
    EXPECT_THAT(run->outputs[0].data(), ElementsAre(2, 2, 2, 2, 2, 2));
}

TEST(Model, FailuresAreValues) {
    const Model m = fixture_model("two-in-two-out.onnx");
    const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'o', 'n', 'n', 'x'};
    EXPECT_FALSE(Model::load(std::span<const std::uint8_t>(garbage)).ok());

    const Tensor a({2, 3}, 1.0f);
    const Tensor wrong_rank({6}, 1.0f);
    const std::vector<std::string> sum{"sum"};
    // In turn: an input name the model does not declare, a rank-1 tensor where rank 2 is declared,
    // and an output name that does not exist.
    EXPECT_FALSE(m.run(std::vector<NamedInput>{{"a", a.view()}, {"c", a.view()}}, sum).ok());
    EXPECT_FALSE(m.run(std::vector<NamedInput>{{"a", a.view()}, {"b", wrong_rank.view()}}, sum).ok());
    EXPECT_FALSE(m.run(std::vector<NamedInput>{{"a", a.view()}, {"b", a.view()}}, std::vector<std::string>{"x"}).ok());

    // The model runs, but its integer output is reported as an error instead of being read as
    // floats.
    Result<RunOutput> ints = fixture_model("int-output.onnx").run_first(Tensor({2}, 1.0f));
    ASSERT_FALSE(ints.ok());
    EXPECT_EQ(ints.error().message, "model output is not a float tensor");
}

// The OCR model files of scripts/make_ocr_models.py.

TEST(OcrModelFiles, DeclareTheShapesTheEngineNeeds) {
    const Model detection = ocr_model("text-detection.onnx");
    ASSERT_EQ(detection.inputs().size(), 1u);
    // One fixed-size single-channel page in, and a score map of the same shape out.
    const auto page = dims({Dim::fixed(1), Dim::fixed(1), Dim::fixed(600), Dim::fixed(800)});
    EXPECT_EQ(detection.inputs()[0].shape, page);
    EXPECT_EQ(detection.outputs()[0].shape, page);

    const Model recognition = ocr_model("text-recognition.onnx");
    ASSERT_EQ(recognition.inputs().size(), 1u);
    EXPECT_EQ(recognition.inputs()[0].shape,
              dims({Dim::symbolic("batch"), Dim::fixed(1), Dim::fixed(48), Dim::symbolic("width")}));
    // Output is [steps, batch, classes]; the 98 classes are blank 0, the 96 alphabet characters
    // and class 97 for any other character.
    EXPECT_EQ(recognition.outputs()[0].shape, dims({Dim::symbolic("steps"), Dim::symbolic("batch"), Dim::fixed(98)}));
}

TEST(OcrModelFiles, DetectionFindsNoTextOnABlankPage) {
    const Model detection = ocr_model("text-detection.onnx");
    Result<RunOutput> run = detection.run_first(Tensor({1, 1, 600, 800}, 0.5f));
    ASSERT_TRUE(run.ok()) << run.error().message;
    const Tensor& scores = run->outputs[0];
    EXPECT_EQ(scores.shape(), (Shape{1, 1, 600, 800}));
    // A uniform grey page scores at most 0.2 everywhere.
    EXPECT_TRUE(std::all_of(scores.data().begin(), scores.data().end(), [](float s) { return s >= 0 && s <= 0.2f; }));
}

// Class k >= 1 of the recognition output is alphabet[k - 1]; 97 is "any other character".
const std::string kAlphabet = [] {
    // Space and the ten digits take indices 0 to 10.
    std::string a = " 0123456789";
    // Adds the 32 printable ASCII punctuation characters at indices 11 to 42.
    for (int c = 0x21; c <= 0x7E; ++c) {
        if (!std::isalnum(c)) a += char(c);
    }
    // Index 43, so class 44 decodes to 'E'. The capitals then take 44 to 69 and lower case 70 to
    // 95, 96 characters in all.
    a += "E";
    for (char c = 'A'; c <= 'Z'; ++c) a += c;
    for (char c = 'a'; c <= 'z'; ++c) a += c;
    return a;
}();

// Greedy CTC reading of line k of an output [T, n, C].
std::string read_greedy(const Tensor& out, std::size_t k) {
    std::string text;
    std::size_t previous = 0;
    // Each step takes the highest class, and ties go to the lower index because of the strict
    // comparison. A class is emitted only when it differs from the previous step and is not blank
    // 0, so repeats collapse unless a blank separates them. Classes above 96 print as '?'.
    for (std::size_t t = 0; t < out.size(0); ++t) {
        std::size_t best = 0;
        for (std::size_t c = 1; c < out.size(2); ++c) {
            if (out.at({t, k, c}) > out.at({t, k, best})) best = c;
        }
        if (best != previous && best != 0) text += best <= kAlphabet.size() ? kAlphabet[best - 1] : '?';
        previous = best;
    }
    return text;
}

// Lines scaled to height 48 and padded with black to `width`, as the engine batches them.
Tensor line_batch(const std::vector<Tensor>& lines, std::size_t width) {
    // -0.5 fills everything right of each line's scaled width.
    Tensor batch({lines.size(), 1, 48, width}, -0.5f);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::size_t w = lines[k].size(2), h = lines[k].size(1);
        // Keeps the aspect ratio at height 48, clamped to 10..width; a 30 by 300 line becomes 480
        // wide.
        const std::size_t scaled = std::clamp<std::size_t>(std::size_t(float(w) / float(h) * 48.0f), 10, width);
        const Tensor line = resize_bilinear(lines[k], 48, scaled).value();
        for (std::size_t y = 0; y < 48; ++y) {
            for (std::size_t x = 0; x < scaled; ++x) batch.at({k, 0, y, x}) = line.at({0, y, x});
        }
    }
    return batch;
}

TEST(OcrModelFiles, RecognitionReadsRenderedLinesAtAnyBatchWidth) {
    EXPECT_EQ(kAlphabet.size(), 96u);
    const Model recognition = ocr_model("text-recognition.onnx");
    const std::vector<std::string> names{"line-digits", "line-greeting", "line-inverted"};
    std::vector<Tensor> lines;
    std::vector<std::string> texts;
    for (const auto& name : names) {
        lines.push_back(testing::read_page(name));
        texts.push_back(testing::read_text(name));
    }
    std::size_t longest = 0;
    for (const auto& l : lines) longest = std::max(longest, std::size_t(float(l.size(2)) / float(l.size(1)) * 48.0f));

    // One line per batch at its natural width, far too wide, and all three together.
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::size_t scaled = std::size_t(float(lines[k].size(2)) / float(lines[k].size(1)) * 48.0f);
        // Rounds up past the next multiple of 50, so a 480-wide line gets 500; then the oversized
        // 2450.
        for (std::size_t width : {scaled / 50 * 50 + 50, std::size_t(2450)}) {
            SCOPED_TRACE(names[k] + " at width " + std::to_string(width));
            Result<RunOutput> run = recognition.run_first(line_batch({lines[k]}, width));
            ASSERT_TRUE(run.ok()) << run.error().message;
            // The model emits (width + 3) / 8 steps, e.g. 62 for width 500.
            EXPECT_EQ(run->outputs[0].shape(), (Shape{(width + 3) / 8, 1, 98}));
            EXPECT_EQ(read_greedy(run->outputs[0], 0), texts[k]);
        }
    }
    const std::size_t width = longest / 50 * 50 + 50;
    Result<RunOutput> together = recognition.run_first(line_batch(lines, width));
    ASSERT_TRUE(together.ok()) << together.error().message;
    for (std::size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(read_greedy(together->outputs[0], k), texts[k]) << k;
}

TEST(OcrModelFiles, CharactersOutsideTheAlphabetReadAsTheOtherClass) {
    const Model recognition = ocr_model("text-recognition.onnx");
    const Tensor line = testing::read_page("line-degrees");  // "25 °C"
    Result<RunOutput> run = recognition.run_first(line_batch({line}, 200));
    ASSERT_TRUE(run.ok()) << run.error().message;
    // The degree sign reads as class 97, printed '?'; the space before it may or may not be read.
    EXPECT_THAT(read_greedy(run->outputs[0], 0), ::testing::MatchesRegex("25 ?\\?C"));
}

TEST(OcrModelFiles, RecognitionOutputsFiniteLogProbabilitiesEvenForBlankInput) {
    const Model recognition = ocr_model("text-recognition.onnx");
    for (float value : {-0.5f, 0.5f}) {
        Result<RunOutput> run = recognition.run_first(Tensor({2, 1, 48, 100}, value));
        ASSERT_TRUE(run.ok()) << run.error().message;
        const Tensor& out = run->outputs[0];
        // A width of 100 gives (100 + 3) / 8 = 12 steps for each of the 2 lines.
        ASSERT_EQ(out.shape(), (Shape{12, 2, 98}));
        // Holds for both an all-black and an all-white input.
        EXPECT_TRUE(std::all_of(out.data().begin(), out.data().end(), [](float v) { return std::isfinite(v) && v <= 0; }));
        EXPECT_EQ(read_greedy(out, 0), "") << value;
        // The alphabet's second "E" never wins: every step gives it the floor.
        for (std::size_t t = 0; t < out.size(0); ++t) EXPECT_LT(out.at({t, 0, 44}), -60.0f);
    }
}

}  // namespace
}  // namespace parvex
