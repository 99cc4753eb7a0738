/*
 * Tests OcrEngine. create rejects unusable models, and prepare_input turns a greyscale, RGB or
 * RGBA image into one grey channel shifted by -0.5. detect_words finds word rectangles, and
 * get_text runs detection then recognition and joins the readable lines with line feeds. Pages are
 * built already prepared, black at -0.5 with bright blocks, and read with tiny models from
 * load_test_model.
 */
#include "ocr_engine.h"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "ocr_test_models.h"

namespace parvex {
namespace {

using testing::load_test_model;

OcrEngine engine_of(const char* detector, const char* recognizer) {
    OcrEngineParams params;
    // A null name leaves that model unset, so tests can reach the engine's missing-model errors.
    if (detector) params.detector_model = load_test_model(detector);
    if (recognizer) params.recognizer_model = load_test_model(recognizer);
    Result<OcrEngine> engine = OcrEngine::create(std::move(params));
    if (!engine) ADD_FAILURE() << engine.error().message;
    return std::move(engine).value();
}

TEST(PrepareInput, WeighsColourChannelsAndShiftsByMinusHalf) {
    const OcrEngine engine = engine_of(nullptr, nullptr);
    struct Case {
        const char* what;
        Shape shape;
        std::vector<float> pixels;
        float expected;
    };
    // R, G and B get the weights 0.299, 0.587 and 0.114, then the -0.5 shift; a fourth channel is
    // ignored and a single channel is only shifted.
    const Case cases[] = {
        {"black RGB", {3, 1, 1}, {0.0f, 0.0f, 0.0f}, -0.5f},
        {"white RGB", {3, 1, 1}, {1.0f, 1.0f, 1.0f}, 0.5f},
        {"RGB", {3, 1, 1}, {0.2f, 0.6f, 0.9f}, 0.299f * 0.2f + 0.587f * 0.6f + 0.114f * 0.9f - 0.5f},
        {"RGBA ignores alpha", {4, 1, 1}, {0.2f, 0.6f, 0.9f, 0.3f}, 0.299f * 0.2f + 0.587f * 0.6f + 0.114f * 0.9f - 0.5f},
        {"grey is not weighted", {1, 1, 1}, {0.7f}, 0.7f - 0.5f},
    };
    for (const Case& c : cases) {
        Result<Tensor> input = Tensor::from_data(c.shape, c.pixels);
        ASSERT_TRUE(input.ok());
        Result<Tensor> prepared = engine.prepare_input(input->view());
        ASSERT_TRUE(prepared.ok()) << c.what;
        EXPECT_EQ(prepared->shape(), (Shape{1, 1, 1})) << c.what;
        EXPECT_EQ(prepared->data()[0], c.expected) << c.what;  // exact: same operations, same order
    }
}

TEST(PrepareInput, KeepsPixelPositionsAndRejectsTwoChannels) {
    const OcrEngine engine = engine_of(nullptr, nullptr);
    // A 2 x 3 grey ramp.
    Result<Tensor> grey = Tensor::from_data({1, 2, 3}, {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
    Result<Tensor> prepared = engine.prepare_input(grey->view());
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(prepared->shape(), (Shape{1, 2, 3}));
    // The ramp's last pixel, 0.5, becomes 0.0; its second pixel, 0.1, becomes -0.4.
    EXPECT_FLOAT_EQ(prepared->at({0, 1, 2}), 0.0f);
    EXPECT_FLOAT_EQ(prepared->at({0, 0, 1}), -0.4f);

    const Tensor two({2, 4, 4}, 0.5f);
    // Two channels match none of the accepted layouts.
    Result<Tensor> rejected = engine.prepare_input(two.view());
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error().message, "expected greyscale, RGB or RGBA input image");
}

TEST(OcrEngine, ReportsConstructionErrorsOfItsModels) {
    OcrEngineParams params;
    // A model with no inputs is rejected at creation, not at the first run.
    params.detector_model = load_test_model("rec-no-inputs.onnx");
    Result<OcrEngine> engine = OcrEngine::create(std::move(params));
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().message, "model has no inputs");

    OcrEngineParams rec_params;
    rec_params.recognizer_model = load_test_model("rec-no-input-shape.onnx");
    Result<OcrEngine> rec_engine = OcrEngine::create(std::move(rec_params));
    ASSERT_FALSE(rec_engine.ok());
    EXPECT_EQ(rec_engine.error().message, "recognition model does not specify input shape");
}

// A prepared 64 x 96 page: black, with blocks at the given rows (top, bottom, value).
Tensor page_with_blocks(const std::vector<std::array<float, 3>>& blocks) {
    // The background is black, and each block covers columns 20 to 59 from row top to row bottom -
    // 1.
    Tensor page({1, 64, 96}, -0.5f);
    for (const auto& [top, bottom, value] : blocks)
        for (auto y = static_cast<std::size_t>(top); y < static_cast<std::size_t>(bottom); ++y)
            for (std::size_t x = 20; x < 60; ++x) page.at({0, y, x}) = value;
    return page;
}

TEST(OcrEngine, MissingModelsFailInPipelineOrder) {
    const Tensor page = page_with_blocks({{10, 20, 0.5f}});
    struct Case {
        const char* detector;
        const char* recognizer;
        const char* message;
    };
    // The missing detector is reported even though a recogniser is loaded.
    const Case cases[] = {
        {nullptr, "rec-stripes.onnx", "Detection model not loaded"},
        {"det-identity.onnx", nullptr, "Recognition model not loaded"},
        {"det-symbolic.onnx", nullptr, "failed to get model dims"},  // detection fails first
    };
    for (const Case& c : cases) {
        const OcrEngine engine = engine_of(c.detector, c.recognizer);
        Result<std::string> text = engine.get_text(page.view());
        ASSERT_FALSE(text.ok()) << c.message;
        EXPECT_EQ(text.error().message, c.message);
    }
    // Without a recogniser the engine still detects.
    Result<std::vector<RotatedRect>> words = engine_of("det-identity.onnx", nullptr).detect_words(page.view());
    ASSERT_TRUE(words.ok());
    // The single block becomes one word.
    EXPECT_EQ(words->size(), 1u);
}

TEST(OcrEngine, JoinsReadableLinesWithLineFeeds) {
    const OcrEngine engine = engine_of("det-identity.onnx", "rec-stripes.onnx");
    struct Case {
        const char* what;
        std::vector<std::array<float, 3>> blocks;
        std::string text;
    };
    // An empty page gives an empty string, not an error.
    const Case cases[] = {
        {"no text", {}, ""},
        {"one line", {{10, 20, 0.5f}}, "A"},
        // The grey block counts as text for detection but reads as blanks only.
        {"unreadable line in between", {{5, 15, 0.5f}, {27, 37, -0.2f}, {49, 59, 0.5f}}, "A\nA"},
    };
    for (const Case& c : cases) {
        const Tensor page = page_with_blocks(c.blocks);
        // Detection finds all three blocks here, so the missing middle line is dropped at
        // recognition, leaving no empty line between the two A's.
        if (std::string(c.what) == "unreadable line in between") {
            Result<std::vector<RotatedRect>> words = engine.detect_words(page.view());
            ASSERT_TRUE(words.ok());
            EXPECT_EQ(words->size(), 3u);
        }
        Result<std::string> text = engine.get_text(page.view());
        ASSERT_TRUE(text.ok()) << c.what << ": " << text.error().message;
        EXPECT_EQ(*text, c.text) << c.what;
    }
}

TEST(OcrEngine, DebugOutputPrintsRecognitionProgress) {
    std::ostringstream debug;
    OcrEngineParams params;
    params.detector_model = load_test_model("det-identity.onnx");
    params.recognizer_model = load_test_model("rec-stripes.onnx");
    params.debug_output = true;
    params.debug_stream = &debug;
    Result<OcrEngine> engine = OcrEngine::create(std::move(params));
    ASSERT_TRUE(engine.ok());
    const Tensor page = page_with_blocks({{10, 20, 0.5f}});
    Result<std::string> text = engine->get_text(page.view());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "A");
    // The block's border pixels span 39 x 9, the word 45 x 15 after expansion: scaled to 150 at
    // height 50, one batch of width 200. The detection timing report comes first.
    EXPECT_NE(debug.str().find("Processing group of 1 lines of width 200\n"), std::string::npos) << debug.str();
    // The progress line is not at the start of the stream, because the detection timing report is
    // written first.
    EXPECT_GT(debug.str().find("Processing group"), 0u) << debug.str();
}

}  // namespace
}  // namespace parvex
