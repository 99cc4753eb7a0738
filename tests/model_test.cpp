/*
 * Integration tests that build the YOLOv8 wrapper from command-line style options over generated
 * ONNX test models, using a fetched onnxruntime. ModelTest::build passes one sink to both the
 * backend and the wrapper, and the sink records each console write as its own entry. Tests can
 * therefore check both what is printed and how many writes it took. The cases cover the startup
 * summary, names and palette, missing counts, each task's results as text, segment masks,
 * profiling lines, run errors, and plotting with its file output.
 */
#include "model.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/test_models.h"

namespace tillbrook {
namespace {

using tillbrook::testing::test_model;

// Options as the command line would give them, for a generated test model.
Args options(const std::string& model_file, std::vector<std::string> extra = {}) {
    // The OCR models are required options too; classification never opens them.
    std::vector<std::string> argv{"tillbrook", "--model", test_model(model_file), "--dmodel", "unused-det.onnx",
                                  "--rmodel", "unused-rec.onnx"};
    // Extra options go after the required ones, and the program name stays first, as in a real
    // argv.
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto parsed = parse_arguments(argv);
    // A parse failure is reported with its message. A default Args is then returned rather than
    // letting std::get throw std::bad_variant_access.
    EXPECT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ParseStop>(parsed).err;
    return std::holds_alternative<Args>(parsed) ? std::get<Args>(parsed) : Args{};
}

// One-channel picture of uniform value 90; the size is computed in std::size_t.
Picture grey(std::uint32_t w, std::uint32_t h) { return Picture{w, h, 1, std::vector<std::uint8_t>(std::size_t(w) * h, 90)}; }

class ModelTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so every build below uses the fetched runtime.
    static void SetUpTestSuite() { tillbrook::testing::use_fetched_onnxruntime(); }

    // Builds backend and wrapper with the console written into `console_` (one entry a write).
    Result<YOLOv8> build(const Args& args) {
        // Backend and wrapper share this sink, so console_ holds their writes in the order they
        // happened.
        auto sink = [this](std::string_view text) { console_.emplace_back(text); };
        Result<OrtBackend> backend = OrtBackend::build(backend_config(args), sink);
        // A backend failure is returned as it stands, and the wrapper is never built.
        if (!backend) return std::move(backend).error();
        return YOLOv8::build(args, std::move(backend).value(), sink);
    }
    std::string console() const {
        std::string all;
        for (const std::string& text : console_) all += text;
        return all;
    }

    // One entry per sink call; tests clear it before the step whose output they check.
    std::vector<std::string> console_;
};

TEST_F(ModelTest, PrintsTheSummaryInOneWrite) {
    struct Case {
        const char* model;
        std::vector<std::string> extra;
        const char* summary;
    };
    // Without names metadata the task line has no parenthesised suffix. A dynamic batch prints as
    // "1 (Dynamic)". For Pose, --nm 9 still prints nm 0, because only segmentation has masks.
    // --kconf changes only the kconf field.
    const Case cases[] = {
        {"classify.onnx", {},
         "\nSummary:\n> Task: Classify (tillbrook tests 8.1.0)\n> EP: Cpu \n> Dtype: Float32\n"
         "> Batch: 1 (Const), Height: 16 (Const), Width: 16 (Const)\n"
         "> nc: 5 nk: 0, nm: 0, conf: 0.3, kconf: 0.55, iou: 0.45\n\n"},
        // Metadata wins over --nc; classification ignores --nk and --nm; whole thresholds lose the point.
        {"classify.onnx", {"--nc", "7", "--nk", "3", "--nm", "4", "--conf", "1", "--iou", "0.5"},
         "\nSummary:\n> Task: Classify (tillbrook tests 8.1.0)\n> EP: Cpu \n> Dtype: Float32\n"
         "> Batch: 1 (Const), Height: 16 (Const), Width: 16 (Const)\n"
         "> nc: 5 nk: 0, nm: 0, conf: 1, kconf: 0.55, iou: 0.5\n\n"},
        {"classify-no-names.onnx", {},
         "\nSummary:\n> Task: Classify\n> EP: Cpu \n> Dtype: Float32\n"
         "> Batch: 1 (Dynamic), Height: 16 (Const), Width: 16 (Const)\n"
         "> nc: 4 nk: 0, nm: 0, conf: 0.3, kconf: 0.55, iou: 0.45\n\n"},
        {"classifier-224.onnx", {},
         "\nSummary:\n> Task: Classify (tillbrook bench 1)\n> EP: Cpu \n> Dtype: Float32\n"
         "> Batch: 1 (Const), Height: 224 (Const), Width: 224 (Const)\n"
         "> nc: 15 nk: 0, nm: 0, conf: 0.3, kconf: 0.55, iou: 0.45\n\n"},
        {"pose-no-kpt-shape.onnx", {"--nk", "17", "--nc", "1", "--nm", "9"},
         "\nSummary:\n> Task: Pose\n> EP: Cpu \n> Dtype: Float32\n"
         "> Batch: 1 (Const), Height: 32 (Const), Width: 32 (Const)\n"
         "> nc: 1 nk: 17, nm: 0, conf: 0.3, kconf: 0.55, iou: 0.45\n\n"},
        {"segment.onnx", {"--kconf", "0.25"},
         "\nSummary:\n> Task: Segment\n> EP: Cpu \n> Dtype: Float32\n"
         "> Batch: 1 (Const), Height: 32 (Const), Width: 32 (Const)\n"
         "> nc: 2 nk: 0, nm: 2, conf: 0.3, kconf: 0.25, iou: 0.45\n\n"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so each comparison sees only that build's writes.
        console_.clear();
        Result<YOLOv8> model = build(options(c.model, c.extra));
        ASSERT_TRUE(model.ok()) << c.model << ": " << model.error().message;
        // Comparing with a one-element vector checks the text and also that the summary came in
        // exactly one write.
        EXPECT_EQ(console_, std::vector<std::string>{c.summary}) << c.model;
    }
}

TEST_F(ModelTest, TakesNamesAndOneColourPerName) {
    Result<YOLOv8> named = build(options("classify.onnx"));
    ASSERT_TRUE(named.ok()) << named.error().message;
    EXPECT_EQ(named->names(), (std::vector<std::string>{"apple", "banana", "cherry", "durian", "elderberry"}));
    EXPECT_EQ(named->palette().size(), 5u);
    EXPECT_EQ(named->class_name(4), "elderberry");
    // An index past the last name gives "Unknown" rather than failing.
    EXPECT_EQ(named->class_name(5), "Unknown");

    Result<YOLOv8> unnamed = build(options("classify-no-names.onnx"));
    ASSERT_TRUE(unnamed.ok()) << unnamed.error().message;
    // Without names the list is the single "Unknown" with one colour, while nc still comes from
    // the output shape: 4.
    EXPECT_EQ(unnamed->names(), std::vector<std::string>{"Unknown"});
    EXPECT_EQ(unnamed->palette().size(), 1u);
    EXPECT_EQ(unnamed->nc(), 4u);
}

TEST_F(ModelTest, FailsWhenACountIsMissing) {
    struct Case {
        const char* model;
        std::vector<std::string> extra;
        const char* message;
    };
    const Case cases[] = {
        // Without kpt_shape the class count cannot be derived either.
        {"pose-no-kpt-shape.onnx", {"--nk", "17"}, "Failed to get num_classes, make it explicit with `--nc`"},
        {"pose-no-kpt-shape.onnx", {"--nc", "1"}, "Failed to get num_keypoints, make it explicit with `--nk`"},
    };
    for (const Case& c : cases) {
        Result<YOLOv8> model = build(options(c.model, c.extra));
        ASSERT_FALSE(model.ok()) << c.model;
        EXPECT_EQ(model.error().message, c.message);
    }
    // With both counts given, the build succeeds and uses them as given, even though they differ
    // from the earlier 1 and 17.
    Result<YOLOv8> counted = build(options("pose-no-kpt-shape.onnx", {"--nc", "3", "--nk", "2"}));
    ASSERT_TRUE(counted.ok()) << counted.error().message;
    EXPECT_EQ(counted->nc(), 3u);
    EXPECT_EQ(counted->nk(), 2u);
}

TEST_F(ModelTest, RunsEveryTaskThroughThePipeline) {
    struct Case {
        const char* model;
        Picture picture;
        const char* results;
    };
    const Case cases[] = {
        {"classify.onnx", grey(40, 30),
         "[YOLOResult { Probs(top5): Some([(1, 0.6), (3, 0.2), (2, 0.1), (0, 0.05), (4, 0.05)]), Bboxes: None, "
         "Keypoints: None, Masks: None }]"},
        // 64 x 32 into 32 x 32: r = 0.5; the second box's top is clamped to the picture height.
        {"detect.onnx", grey(64, 32),
         "[YOLOResult { Probs(top5): None, Bboxes: Some([Bbox { xmin: 8.0, ymin: 8.0, width: 16.0, height: 16.0, "
         "id: 0, confidence: 0.9 }, Bbox { xmin: 34.0, ymin: 32.0, width: 12.0, height: 12.0, id: 1, "
         "confidence: 0.8 }]), Keypoints: None, Masks: None }]"},
        {"pose.onnx", grey(32, 32),
         "[YOLOResult { Probs(top5): None, Bboxes: Some([Bbox { xmin: 6.0, ymin: 6.0, width: 8.0, height: 8.0, "
         "id: 0, confidence: 0.9 }]), Keypoints: Some([[Point2 { x: 8.0, y: 9.0, confidence: 0.9 }, "
         "Point2 { x: 0.0, y: 0.0, confidence: 0.0 }]]), Masks: None }]"},
        {"segment.onnx", grey(32, 32),
         "[YOLOResult { Probs(top5): None, Bboxes: Some([Bbox { xmin: 4.0, ymin: 4.0, width: 8.0, height: 8.0, "
         "id: 0, confidence: 0.9 }, Bbox { xmin: 20.0, ymin: 20.0, width: 8.0, height: 8.0, id: 1, "
         "confidence: 0.7 }]), Keypoints: None, Masks: Some(2) }]"},
    };
    for (const Case& c : cases) {
        Result<YOLOv8> model = build(options(c.model));
        ASSERT_TRUE(model.ok()) << c.model << ": " << model.error().message;
        // Cleared after the build, so the summary is excluded and only the run's output is
        // checked.
        console_.clear();
        // std::span(&c.picture, 1) passes a batch of one picture.
        Result<std::vector<YOLOResult>> results = model->run(std::span(&c.picture, 1));
        ASSERT_TRUE(results.ok()) << c.model << ": " << results.error().message;
        // to_text renders the whole result vector, so boxes, order, keypoints and mask count are
        // all compared at once.
        EXPECT_EQ(to_text(*results), c.results);
        EXPECT_TRUE(console_.empty()) << "nothing is printed without --profile";
    }
}

TEST_F(ModelTest, SegmentMasksFollowThePrototypesInsideEachBox) {
    Result<YOLOv8> model = build(options("segment.onnx"));
    ASSERT_TRUE(model.ok()) << model.error().message;
    const Picture picture = grey(32, 32);
    Result<std::vector<YOLOResult>> results = model->run(std::span(&picture, 1));
    ASSERT_TRUE(results.ok() && results->at(0).masks) << (results.ok() ? "" : results.error().message);
    const auto& masks = *(*results)[0].masks;
    ASSERT_EQ(masks.size(), 2u);
    // First box spans 4..12 inclusive over the strong top-left quarter of its prototype.
    auto pixel = [&](std::size_t m, std::size_t x, std::size_t y) { return int(masks[m].at(y * 32 + x)); };
    EXPECT_EQ(pixel(0, 4, 4), 255);
    EXPECT_EQ(pixel(0, 12, 12), 255);
    // Column 13 lies just past the inclusive right edge at 12; the next check takes column 3, just
    // left of the edge at 4.
    EXPECT_EQ(pixel(0, 13, 12), 0);
    EXPECT_EQ(pixel(0, 3, 8), 0);
    // Second box spans 20..28 over the bottom-right quarter; the first mask is 0 there.
    EXPECT_EQ(pixel(1, 24, 24), 255);
    EXPECT_EQ(pixel(1, 28, 28), 255);
    EXPECT_EQ(pixel(1, 29, 28), 0);
    EXPECT_EQ(pixel(0, 24, 24), 0);
}

TEST_F(ModelTest, ProfilingPrintsTheThreeStageTimings) {
    Result<YOLOv8> model = build(options("classify.onnx", {"--profile"}));
    ASSERT_TRUE(model.ok()) << model.error().message;
    // Cleared so the summary is excluded. The ^ and $ anchors then match the start and end of the
    // run's own output.
    console_.clear();
    const Picture picture = grey(16, 16);
    ASSERT_TRUE(model->run(std::span(&picture, 1)).ok());
    // A number, an optional fraction, one of four units and a newline. "µs" is matched as its
    // literal UTF-8 bytes.
    const std::string duration = "[0-9]+(\\.[0-9]+)?(s|ms|µs|ns)\n";
    EXPECT_TRUE(std::regex_search(console(), std::regex("^\\[Model Preprocess\\]: " + duration)));
    // Inference must start a line and be followed directly by Postprocess, which must end the
    // output: three timings in this order.
    EXPECT_TRUE(std::regex_search(console(), std::regex("\n\\[Model Inference\\]: " + duration +
                                                        "\\[Model Postprocess\\]: " + duration + "$")))
        << console();
}

TEST_F(ModelTest, ReturnsRunFailuresAsErrors) {
    // The fixed batch of 1 refuses two pictures.
    Result<YOLOv8> classify = build(options("classify.onnx"));
    ASSERT_TRUE(classify.ok()) << classify.error().message;
    const Picture two[] = {grey(16, 16), grey(16, 16)};
    // The two-element array converts to a span of two pictures.
    Result<std::vector<YOLOResult>> refused = classify->run(two);
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 returns 0 only when the message starts with the prefix, whatever
    // detail the runtime appends.
    EXPECT_EQ(refused.error().message.rfind("Failed to run inference on model: ", 0), 0u) << refused.error().message;

    // 17 keypoints asked of a model whose output holds 2: the output is too short, not read past.
    Result<YOLOv8> pose = build(options("pose-no-kpt-shape.onnx", {"--nk", "17", "--nc", "1"}));
    ASSERT_TRUE(pose.ok()) << pose.error().message;
    const Picture one = grey(32, 32);
    Result<std::vector<YOLOResult>> short_output = pose->run(std::span(&one, 1));
    ASSERT_FALSE(short_output.ok());
    // The model gives 11 values per candidate. With nc 1 and nk 17 the reader needs 4 + 1 + 3 * 17
    // = 56, so it fails before reading.
    EXPECT_EQ(short_output.error().message, "Detection output has 11 values per candidate, 56 needed");
}

// Plotting reads the font from XDG_CONFIG_HOME and writes under "runs" in the working directory:
// this test runs in a scratch directory with an installed font.
TEST_F(ModelTest, PlotsAndSavesWhenAskedAndPassesPlotFailuresOn) {
    namespace fs = std::filesystem;
    // The process id in the name keeps concurrent test processes from sharing a directory.
    const fs::path scratch = fs::temp_directory_path() / ("model-plot-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "config" / "Ultralytics");
    fs::create_directories(scratch / "work");
    // Needs this font at this system path; it is installed under the name the plotting looks up.
    fs::copy_file("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                  scratch / "config" / "Ultralytics" / "Arial.ttf");
    const fs::path old_cwd = fs::current_path();
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    // The old value is copied before setenv, since the pointer from getenv may not stay valid
    // after the environment changes.
    const std::string saved_xdg = old_xdg ? old_xdg : "";
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    fs::current_path(scratch / "work");

    const Picture picture = grey(64, 32);
    // Same model built twice, with and without plotting, so the two runs' results can be compared.
    Result<YOLOv8> plain = build(options("detect.onnx"));
    Result<YOLOv8> plotting = build(options("detect.onnx", {"--plot"}));
    ASSERT_TRUE(plain.ok() && plotting.ok());
    Result<std::vector<YOLOResult>> expected = plain->run(std::span(&picture, 1));
    Result<std::vector<YOLOResult>> drawn = plotting->run(std::span(&picture, 1));
    ASSERT_TRUE(drawn.ok()) << drawn.error().message;
    EXPECT_EQ(to_text(*drawn), to_text(*expected));
    std::size_t saved = 0;
    // "runs" resolves against the scratch work directory. Exactly one .jpg is expected for one
    // picture.
    for (const auto& entry : fs::directory_iterator("runs")) saved += entry.path().extension() == ".jpg";
    EXPECT_EQ(saved, 1u);

    // Replacing the font with junk must make the next run return an error, rather than skip the
    // drawing.
    std::ofstream(scratch / "config" / "Ultralytics" / "Arial.ttf", std::ios::trunc) << "not a font";
    Result<std::vector<YOLOResult>> no_font = plotting->run(std::span(&picture, 1));
    EXPECT_FALSE(no_font.ok());

    // Working directory and environment are restored before the scratch tree is removed. The
    // variable is unset again if it was absent at the start.
    fs::current_path(old_cwd);
    if (old_xdg) {
        ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace tillbrook
