/*
 * Tests the ONNX Runtime backend wrapper from build to run: reading input geometry, element type
 * and task from a model and its metadata, refusing bad configs with exact messages, falling back
 * between execution providers, and converting data around inference. The OrtBackendTest fixture
 * builds each backend with a console callback that appends into `console_`, so tests compare
 * printed notices and profile lines as plain text. Models are named by file and resolved through
 * `test_model`. Tests that make several backends clear `console_` per case so each comparison sees
 * only that case's output. The last test shares one runtime environment across threads.
 */
#include "ort_backend.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/test_models.h"
#include "float16.h"
#include "ort/environment.h"

namespace tillbrook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tillbrook::testing::test_model;

class OrtBackendTest : public ::testing::Test {
protected:
    // Runs once before the first test of this suite, so whatever setup `use_fetched_onnxruntime`
    // performs precedes every build below.
    static void SetUpTestSuite() { tillbrook::testing::use_fetched_onnxruntime(); }

    // Builds with the console captured in `console_`.
    Result<OrtBackend> build(OrtBackendConfig config) {
        // Each piece of text the build prints is appended, so notices from several builds pile up
        // until a test clears `console_`.
        return OrtBackend::build(config, [this](std::string_view text) { console_ += text; });
    }
    // For cases expected to succeed: a failed build throws its message, which gtest reports as a
    // test failure instead of a silent empty backend.
    OrtBackend built(OrtBackendConfig config) {
        auto backend = build(std::move(config));
        // Ends the test with the build's failure text.
        if (!backend) throw std::runtime_error(backend.error().message);
        return std::move(backend).value();
    }
    // Keeps every other field at its default; used directly for paths that are not fixture models.
    static OrtBackendConfig at_path(const std::string& path) {
        OrtBackendConfig c;
        c.model_path = path;
        return c;
    }
    // Resolves a fixture model name to its path through `test_model`.
    static OrtBackendConfig config(const std::string& model) { return at_path(test_model(model)); }

    // A fresh fixture is made for each test, so this starts empty in every test.
    std::string console_;
};

// Expectations marked dynamic mean the model leaves that dimension open and the configured value
// is used instead.
TEST_F(OrtBackendTest, ReadsGeometryTypeAndTaskOfTheModel) {
    struct Case {
        std::string model;
        OrtBackendConfig config;
        std::uint32_t batch, height, width;
        ElementType dtype;
        YOLOTask task;
        bool batch_dynamic, height_dynamic, width_dynamic;
    };
    // Starts from the model's default config and applies `adjust` to it, so each case changes only
    // the fields it names.
    auto with = [](std::string model, auto&& adjust) {
        OrtBackendConfig c = config(model);
        adjust(c);
        return c;
    };
    // Trace for the first case: the model fixes 1x4x6, so the configured 640 x 320 is ignored and
    // height 4, width 6 come out. For dynamic-bhw every dimension is open, so batch.opt 2 and 480
    // x 640 are taken from the config.
    const Case cases[] = {
        // Fixed sizes win over the configured ones; the task comes from the metadata.
        {"fixed-f32.onnx", with("fixed-f32.onnx", [](auto& c) { c.height = 640; c.width = 320; }), 1, 4, 6,
         ElementType::Float32, YOLOTask::Detect, false, false, false},
        // A configured task overrides the metadata.
        {"fixed-f32.onnx", with("fixed-f32.onnx", [](auto& c) { c.task = YOLOTask::Classify; }), 1, 4, 6,
         ElementType::Float32, YOLOTask::Classify, false, false, false},
        {"dynamic-bhw.onnx",
         with("dynamic-bhw.onnx", [](auto& c) { c.height = 480; c.width = 640; c.batch.opt = 2; c.task = YOLOTask::Pose; }),
         2, 480, 640, ElementType::Float32, YOLOTask::Pose, true, true, true},
        {"dynamic-batch.onnx", with("dynamic-batch.onnx", [](auto& c) { c.batch.opt = 3; }), 3, 8, 8,
         ElementType::Float32, YOLOTask::Segment, true, false, false},
        {"fixed-f16.onnx", config("fixed-f16.onnx"), 1, 2, 2, ElementType::Float16, YOLOTask::Classify, false, false,
         false},
        {"two-inputs.onnx", config("two-inputs.onnx"), 1, 8, 8, ElementType::Float32, YOLOTask::Pose, false, false,
         false},
        {"int64-input.onnx", config("int64-input.onnx"), 1, 2, 2, ElementType::Int64, YOLOTask::Classify, false, false,
         false},
        // Without a task in the metadata, the configured one is enough.
        {"no-metadata.onnx", with("no-metadata.onnx", [](auto& c) { c.task = YOLOTask::Detect; }), 1, 2, 2,
         ElementType::Float32, YOLOTask::Detect, false, false, false},
    };
    for (const Case& c : cases) {
        // Failures inside the loop are labelled with the model file.
        SCOPED_TRACE(c.model);
        OrtBackend backend = built(c.config);
        EXPECT_EQ(backend.batch(), c.batch);
        EXPECT_EQ(backend.height(), c.height);
        EXPECT_EQ(backend.width(), c.width);
        EXPECT_EQ(backend.dtype(), c.dtype);
        EXPECT_EQ(backend.task(), c.task);
        // No case sets `ep`, so the default config asks for CPU and gets it.
        EXPECT_EQ(backend.ep(), OrtEP::cpu());
        EXPECT_EQ(backend.is_batch_dynamic(), c.batch_dynamic);
        EXPECT_EQ(backend.is_height_dynamic(), c.height_dynamic);
        EXPECT_EQ(backend.is_width_dynamic(), c.width_dynamic);
        // Even the two-input model reports a single resolved size.
        ASSERT_EQ(backend.inputs().sizes.size(), 1u);
        EXPECT_EQ(backend.inputs().sizes[0], (InputSize{c.height, c.width}));
    }
    // None of these builds needs a provider fallback, so nothing is printed.
    EXPECT_EQ(console_, "");
}

TEST_F(OrtBackendTest, DescribesEveryInput) {
    OrtBackend backend = built(config("two-inputs.onnx"));
    // Names come out in the model's input order.
    EXPECT_THAT(backend.inputs().input_names, ElementsAre("images", "extra"));
    EXPECT_THAT(backend.inputs().dtypes, ElementsAre(ElementType::Float32, ElementType::Float32));
    EXPECT_THAT(backend.inputs().shapes,
                ElementsAre(ElementsAre(1, 3, 8, 8), ElementsAre(1, 3, 8, 8)));

    // Shapes keep the model's declared dimensions: the open ones stay -1 even though height 5 and
    // width 7 are configured, while `sizes` holds the resolved values.
    OrtBackendConfig dynamic = config("dynamic-bhw.onnx");
    dynamic.height = 5;
    dynamic.width = 7;
    dynamic.task = YOLOTask::Detect;
    EXPECT_THAT(built(dynamic).inputs().shapes, ElementsAre(ElementsAre(-1, 3, -1, -1)));
}

TEST_F(OrtBackendTest, RefusesWithExactMessages) {
    // Written under the build directory so the path exists but holds text that is no ONNX model.
    const std::string garbage = std::string(TILLBROOK_BINARY_DIR) + "/ort-backend-test-garbage.onnx";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before any build reads it.
    std::ofstream(garbage) << "this is not an ONNX model";
    auto with = [](std::string model, auto&& adjust) {
        OrtBackendConfig c = config(model);
        adjust(c);
        return c;
    };
    // `prefix_only` marks messages whose tail is the runtime's own detail. Each case changes one
    // thing: a batch of 4 against a fixed batch of 1, only one of the two open spatial sizes
    // given, a missing or unknown task, a wrong rank or element type, or a bad path. The path
    // messages show the path quoted with its quotes and backslashes escaped.
    const struct {
        OrtBackendConfig config;
        std::string message;
        bool prefix_only;
    } cases[] = {
        {with("fixed-f32.onnx", [](auto& c) { c.batch.opt = 4; }),
         "Expected batch size: 1, got 4. Try using `--batch 1`.", false},
        {with("dynamic-bhw.onnx", [](auto& c) { c.width = 640; }),
         "Failed to get model height. Make it explicit with `--height`", false},
        {with("dynamic-bhw.onnx", [](auto& c) { c.height = 640; }),
         "Failed to get model width. Make it explicit with `--width`", false},
        {config("task-unknown.onnx"), R"(not yet implemented: "ab\"c\\d" is not supported for now!)", false},
        {config("no-task.onnx"), "No correspoing value of `task` found in metadata. Make it explicit by `--task`",
         false},
        {config("no-metadata.onnx"), "No correspoing value of `task` found in metadata. Make it explicit by `--task`",
         false},
        {config("rank3-input.onnx"),
         "The model input `images` has 3 dimensions; expected 4 (batch, channels, height, width)", false},
        {config("float8-input.onnx"),
         "Model input `images` has the unsupported element type Float8E4M3FN", false},
        {at_path("/nonexistent/m.onnx"), R"(File `"/nonexistent/m.onnx"` does not exist)",
         false},
        {at_path("dir \"q\"\\m.onnx"), R"(File `"dir \"q\"\\m.onnx"` does not exist)", false},
        {at_path(garbage), "Failed to create ONNX Runtime session: ", true},
    };
    for (const auto& c : cases) {
        auto backend = build(c.config);
        // `ASSERT_FALSE` ends the test here on an unexpected success, which leaves the garbage
        // file in place.
        ASSERT_FALSE(backend.ok()) << c.config.model_path;
        if (c.prefix_only) {
            EXPECT_THAT(backend.error().message, StartsWith(c.message));
            // Something must follow the prefix, so an empty runtime detail fails the check.
            EXPECT_GT(backend.error().message.size(), c.message.size());
        } else {
            EXPECT_EQ(backend.error().message, c.message);
        }
    }
    std::filesystem::remove(garbage);
}

TEST_F(OrtBackendTest, FallsBackToCpuWithNoticesOnACpuOnlyRuntime) {
    const struct {
        std::string model;
        OrtEP ep;
        bool fp16;
        std::string notices;
    } cases[] = {
        {"fixed-f32.onnx", OrtEP::trt(0), false,
         "> TensorRT is not available! Try using CUDA...\n> CUDA is not available! Using CPU.\n"},
        {"fixed-f32.onnx", OrtEP::cuda(1), false, "> CUDA is not available! Using CPU.\n"},
        {"fixed-f32.onnx", OrtEP::cpu(), false, ""},
        // Without TensorRT a half-precision model needs no `--fp16`.
        {"fixed-f16.onnx", OrtEP::trt(2), false,
         "> TensorRT is not available! Try using CUDA...\n> CUDA is not available! Using CPU.\n"},
    };
    for (const auto& c : cases) {
        // Cleared per case so each case is compared only with its own notices.
        console_.clear();
        OrtBackendConfig cfg = config(c.model);
        cfg.ep = c.ep;
        cfg.fp16 = c.fp16;
        // Asking for TensorRT prints two notices, one per provider tried, before settling on CPU;
        // asking for CUDA prints only the CUDA notice.
        OrtBackend backend = built(cfg);
        EXPECT_EQ(console_, c.notices) << to_string(c.ep);
        // With only CPU offered, every request ends on CPU.
        EXPECT_EQ(backend.ep(), OrtEP::cpu());
    }
}

// The provider choice by what a library offers, including runtimes with TensorRT or CUDA.
TEST(ChooseProvider, PrefersTensorRtThenCudaThenCpu) {
    using Options = std::vector<std::pair<std::string, std::string>>;
    // Provider names as the library lists them; `choose_provider` takes this list instead of
    // querying the runtime, so GPU paths can be tested without a GPU.
    const std::vector<std::string> cpu_only{"CPUExecutionProvider"};
    const std::vector<std::string> with_cuda{"CUDAExecutionProvider", "CPUExecutionProvider"};
    const std::vector<std::string> with_trt{"TensorrtExecutionProvider", "CUDAExecutionProvider",
                                            "CPUExecutionProvider"};
    // The batch dimension is open (-1) and one resolved size of 480 x 640 is given.
    OrtInputs two_inputs;
    two_inputs.input_names = {"images", "extra"};
    two_inputs.dtypes = {ElementType::Float32, ElementType::Float32};
    two_inputs.shapes = {{-1, 3, 480, 640}, {-1, 3, 480, 640}};
    two_inputs.sizes = {{480, 640}};
    OrtInputs half = two_inputs;
    half.dtypes = {ElementType::Float16, ElementType::Float16};
    // Read from the expected options: the profile shapes use batch 1 as minimum, 16 as maximum and
    // 4 as optimum.
    const BatchRange batch{4, 1, 16};
    // Each TensorRT profile value has one `name:NxCxHxW` entry per input, comma-joined in input
    // order, with the batch taken from `batch`.
    const Options trt_options{{"device_id", "2"},
                              {"trt_fp16_enable", "0"},
                              {"trt_timing_cache_enable", "1"},
                              {"trt_profile_min_shapes", "images:1x3x480x640,extra:1x3x480x640"},
                              {"trt_profile_max_shapes", "images:16x3x480x640,extra:16x3x480x640"},
                              {"trt_profile_opt_shapes", "images:4x3x480x640,extra:4x3x480x640"}};
    Options trt_fp16_options = trt_options;
    // Index 1 is `trt_fp16_enable`; only that value differs with `--fp16`.
    trt_fp16_options[1].second = "1";
    const char* no_trt = "> TensorRT is not available! Try using CUDA...\n";
    const char* no_cuda = "> CUDA is not available! Using CPU.\n";

    // A half-precision model needs `fp16` only when TensorRT is chosen: falling back to CUDA
    // accepts it without the flag. An explicit CUDA or CPU request is honoured even when TensorRT
    // is offered.
    const struct {
        const char* name;
        OrtEP asked;
        bool fp16;
        const OrtInputs& inputs;
        const std::vector<std::string>& available;
        OrtEP chosen;
        Options options;
        std::string notices;
    } cases[] = {
        {"trt offered", OrtEP::trt(2), false, two_inputs, with_trt, OrtEP::trt(2), trt_options, ""},
        {"trt fp16 model with --fp16", OrtEP::trt(2), true, half, with_trt, OrtEP::trt(2), trt_fp16_options, ""},
        {"trt missing, cuda offered", OrtEP::trt(2), false, two_inputs, with_cuda, OrtEP::cuda(2), {{"device_id", "2"}},
         no_trt},
        {"trt fp16 model on cuda", OrtEP::trt(1), false, half, with_cuda, OrtEP::cuda(1), {{"device_id", "1"}}, no_trt},
        {"neither", OrtEP::trt(0), false, two_inputs, cpu_only, OrtEP::cpu(), {}, std::string(no_trt) + no_cuda},
        {"cuda offered", OrtEP::cuda(3), false, two_inputs, with_trt, OrtEP::cuda(3), {{"device_id", "3"}}, ""},
        {"cuda missing", OrtEP::cuda(0), false, two_inputs, cpu_only, OrtEP::cpu(), {}, no_cuda},
        {"cpu asked", OrtEP::cpu(), false, two_inputs, with_trt, OrtEP::cpu(), {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrtBackendConfig config;
        config.ep = c.asked;
        config.fp16 = c.fp16;
        std::string console;
        // The console callback gets the fallback notices; the result carries the chosen provider
        // and its option pairs.
        auto choice = choose_provider(config, c.inputs, batch, c.available, [&](std::string_view t) { console += t; });
        ASSERT_TRUE(choice.ok()) << choice.error().message;
        EXPECT_EQ(choice->ep, c.chosen);
        EXPECT_EQ(choice->options, c.options);
        EXPECT_EQ(console, c.notices);
    }

    // TensorRT offered, half-precision inputs and `fp16` left false: the choice fails instead of
    // falling back.
    OrtBackendConfig trt_without_fp16;
    trt_without_fp16.ep = OrtEP::trt(0);
    auto refused = choose_provider(trt_without_fp16, half, batch, with_trt, [](std::string_view) {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Dtype mismatch! Expected: Float32, got: Float16. You should use `--fp16`");
}

TEST(OrtEP, TextForm) {
    EXPECT_EQ(to_string(OrtEP::cpu()), "Cpu");
    EXPECT_EQ(to_string(OrtEP::cuda(0)), "Cuda(0)");
    EXPECT_EQ(to_string(OrtEP::trt(1)), "Trt(1)");
}

// The channel count is 3 in both cases, independent of the arguments.
TEST(TrtProfileShapes, OneEntryPerInputInOrder) {
    EXPECT_EQ(trt_profile_shapes({"data"}, 1, {640, 640}), "data:1x3x640x640");
    EXPECT_EQ(trt_profile_shapes({"images", "extra"}, 32, {480, 640}), "images:32x3x480x640,extra:32x3x480x640");
}

TEST_F(OrtBackendTest, ReadsMetadataAndCounts) {
    using Count = std::optional<std::uint32_t>;
    using Names = std::optional<std::vector<std::string>>;
    // An empty brace means `std::nullopt`: the value is absent, not zero.
    const struct {
        std::string model;
        std::optional<YOLOTask> task;
        Names names;
        Count nk, nc, nm;
    } cases[] = {
        {"fixed-f32.onnx", {}, Names({"apple", "pear"}), 17, 2, {}},
        {"classify.onnx", {}, Names({"apple", "banana", "cherry", "durian", "elderberry"}), {}, 5, {}},
        {"detect.onnx", {}, Names({"cat", "dog"}), {}, 2, {}},
        {"detect-no-names.onnx", {}, {}, {}, 2, {}},
        {"detect-dynamic-channels.onnx", {}, {}, {}, {}, {}},
        {"pose.onnx", {}, {}, 2, 1, {}},
        {"pose-no-kpt-shape.onnx", {}, {}, {}, {}, {}},
        {"segment.onnx", {}, {}, {}, 2, 2},
        // The count rule follows the resolved task: classification reads dimension 1 as is.
        {"no-metadata.onnx", YOLOTask::Classify, {}, {}, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        OrtBackendConfig cfg = config(c.model);
        cfg.task = c.task;
        OrtBackend backend = built(cfg);
        EXPECT_EQ(backend.names(), c.names);
        EXPECT_EQ(backend.nk(), c.nk);
        // `nc` and `nm` return a success holding an optional, so an unknown count is still `ok()`
        // and only a rule that cannot be applied is an error.
        auto nc = backend.nc();
        ASSERT_TRUE(nc.ok()) << nc.error().message;
        EXPECT_EQ(*nc, c.nc);
        auto nm = backend.nm();
        ASSERT_TRUE(nm.ok()) << nm.error().message;
        EXPECT_EQ(*nm, c.nm);
    }

    OrtBackend fixed = built(config("fixed-f32.onnx"));
    // Metadata values are returned as stored; an absent key gives `std::nullopt`.
    EXPECT_EQ(fixed.fetch_from_metadata("author"), "tillbrook tests");
    EXPECT_EQ(fixed.fetch_from_metadata("version"), "8.0.1");
    EXPECT_EQ(fixed.fetch_from_metadata("license"), std::nullopt);
    OrtBackend segment = built(config("segment.onnx"));
    // One shape per model output, in output order.
    EXPECT_THAT(segment.output_shapes(), ElementsAre(ElementsAre(1, 8, 2), ElementsAre(1, 2, 4, 4)));
}

TEST_F(OrtBackendTest, CountsNeedTheOutputsTheirRuleReads) {
    // A segmentation model with a single output cannot give the mask or class counts.
    OrtBackendConfig cfg = config("detect-no-names.onnx");
    // Forcing the segmentation task on a model with one output makes both counts read an output
    // that is not there.
    cfg.task = YOLOTask::Segment;
    OrtBackend backend = built(cfg);
    EXPECT_EQ(backend.nc().error().message,
              "Failed to get num_classes: the model has no second output with at least 2 dimensions");
    EXPECT_EQ(backend.nm().error().message,
              "Failed to get num_masks: the model has no second output with at least 2 dimensions");
}

// Profile lines: "<label>: <duration text>\n".
std::vector<std::string> profile_labels(const std::string& console) {
    // A line is a bracketed label, a colon and a space, a decimal number and one of four unit
    // suffixes, ending in a newline.
    static const std::regex line(R"((\[ORT [^\]]+\]): [0-9]+(\.[0-9]+)?(s|ms|\xc2\xb5s|ns)\n)");
    std::vector<std::string> labels;
    std::string rest = console;
    std::smatch m;
    // `match_continuous` makes each match start at the front of `rest`, so the lines must follow
    // one another with no text between them.
    while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
        labels.push_back(m[1]);
        rest = m.suffix();
    }
    // Anything left over is console text that is not a profile line.
    EXPECT_EQ(rest, "") << "unexpected console text";
    return labels;
}

// Element i holds i * step - 3, so with step 0.25 the 72 values of 1x3x4x6 go from -3 up to 14.75,
// covering negatives, zero and fractions.
Tensor ramp(std::vector<std::int64_t> shape, float step) {
    Tensor t = Tensor::zeros(std::move(shape));
    for (std::size_t i = 0; i < t.data.size(); ++i) t.data[i] = float(i) * step - 3.0f;
    return t;
}

TEST_F(OrtBackendTest, RunsASinglePrecisionModel) {
    OrtBackend backend = built(config("fixed-f32.onnx"));
    Tensor input = ramp({1, 3, 4, 6}, 0.25f);
    // Kept aside so the expectations use the original ramp whatever `run` does with `input`.
    const std::vector<float> values = input.data;

    auto outputs = backend.run(input, false, [this](std::string_view t) { console_ += t; });
    ASSERT_TRUE(outputs.ok()) << outputs.error().message;
    // Profiling was off for this run, so nothing may be printed.
    EXPECT_EQ(console_, "");
    ASSERT_EQ(outputs->size(), 2u);
    std::vector<float> linear;
    // The model's first output is 2x + 1 of its input; the second returns the input unchanged.
    for (float v : values) linear.push_back(2.0f * v + 1.0f);
    EXPECT_THAT((*outputs)[0].shape, ElementsAre(1, 3, 4, 6));
    EXPECT_EQ((*outputs)[0].data, linear);
    EXPECT_THAT((*outputs)[1].shape, ElementsAre(1, 3, 4, 6));
    EXPECT_EQ((*outputs)[1].data, values);

    // The backend stays usable, and profiling prints one line per step.
    auto again = backend.run(input, true, [this](std::string_view t) { console_ += t; });
    ASSERT_TRUE(again.ok()) << again.error().message;
    // One host-to-device copy and one inference, then one device-to-host copy per output, two
    // here.
    EXPECT_THAT(profile_labels(console_), ElementsAre("[ORT H2D]", "[ORT Inference]", "[ORT D2H]", "[ORT D2H]"));
}

TEST_F(OrtBackendTest, RunsAHalfPrecisionModelOnBinary16Roundings) {
    OrtBackend backend = built(config("fixed-f16.onnx"));
    const float inf = std::numeric_limits<float>::infinity();
    // Ties to even (2049, 2051), beyond the range (1e10, 65520), tiny values and a plain fraction.
    const std::vector<float> values{0.1f, 2049.0f, 2051.0f, 1e10f, -65520.0f, 1e-8f,
                                    -0.0f, 0.5f, 3.0f, 65504.0f, -2.0f, 7.125f};
    Tensor input{{1, 3, 2, 2}, values};

    auto outputs = backend.run(input, true, [this](std::string_view t) { console_ += t; });
    ASSERT_TRUE(outputs.ok()) << outputs.error().message;
    ASSERT_EQ(outputs->size(), 2u);
    const std::vector<float> copied{0.0999755859375f, 2048.0f, 2052.0f, inf, -inf, 0.0f,
                                    -0.0f, 0.5f, 3.0f, 65504.0f, -2.0f, 7.125f};
    // The second output echoes the input after its round trip through half precision.
    EXPECT_EQ((*outputs)[1].data, copied);
    std::vector<float> linear;
    // The first output is computed in half precision, so each 2h + 1 is rounded through float16
    // before comparing.
    for (float h : copied) linear.push_back(from_float16(to_float16(2.0f * h + 1.0f)));
    EXPECT_EQ((*outputs)[0].data, linear);
    EXPECT_THAT((*outputs)[0].shape, ElementsAre(1, 3, 2, 2));
    // Half-precision input adds a conversion before the copy to the device and one after each
    // output's copy back.
    EXPECT_THAT(profile_labels(console_),
                ElementsAre("[ORT f32->f16]", "[ORT H2D]", "[ORT Inference]", "[ORT D2H]", "[ORT f16->f32]",
                            "[ORT D2H]", "[ORT f16->f32]"));

    Tensor nan_input = Tensor::zeros({1, 3, 2, 2});
    nan_input.data[0] = std::numeric_limits<float>::quiet_NaN();
    auto nan_outputs = backend.run(nan_input, false, [](std::string_view) {});
    ASSERT_TRUE(nan_outputs.ok());
    // NaN must stay NaN through the conversion; `isnan` is used because NaN never compares equal.
    EXPECT_TRUE(std::isnan((*nan_outputs)[1].data[0]));
}

TEST_F(OrtBackendTest, RunFailsWithExactMessages) {
    const struct {
        std::string model;
        Tensor input;
        std::string message;
        bool prefix_only;
        // The list pins how far each run got before failing.
        std::vector<std::string> printed;  // profile lines of the steps before the failed one
    } cases[] = {
        {"f16-in-f32-out.onnx", Tensor::zeros({1, 3, 2, 2}), "Data type mismatch: was Float32, tried to convert to Float16",
         false, {"[ORT f32->f16]", "[ORT H2D]", "[ORT Inference]"}},
        {"int64-input.onnx", Tensor::zeros({1, 3, 2, 2}), "not yet implemented", false, {}},
        {"fixed-f32.onnx", Tensor::zeros({1, 3, 5, 6}), "Failed to run inference on model: ", true, {"[ORT H2D]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // Cleared so each case sees only its own profile lines.
        console_.clear();
        OrtBackend backend = built(config(c.model));
        auto outputs = backend.run(c.input, true, [this](std::string_view t) { console_ += t; });
        ASSERT_FALSE(outputs.ok());
        if (c.prefix_only) {
            EXPECT_THAT(outputs.error().message, StartsWith(c.message));
            EXPECT_GT(outputs.error().message.size(), c.message.size());
        } else {
            EXPECT_EQ(outputs.error().message, c.message);
        }
        EXPECT_EQ(profile_labels(console_), c.printed);
    }
}

TEST_F(OrtBackendTest, ModelWithoutOutputsRunsToAnEmptyList) {
    OrtBackend backend = built(config("no-outputs.onnx"));
    EXPECT_TRUE(backend.output_shapes().empty());
    // A run with no outputs succeeds with an empty list rather than failing.
    auto outputs = backend.run(Tensor::zeros({1, 3, 2, 2}), false, [](std::string_view) {});
    ASSERT_TRUE(outputs.ok()) << outputs.error().message;
    EXPECT_TRUE(outputs->empty());
}

TEST_F(OrtBackendTest, BackendsAliveTogetherShareOneEnvironment) {
    // Held for the whole test, so the environment stays alive while the backend and the second
    // handle are made; both handles point to one object.
    auto first = ort::acquire_environment();
    ASSERT_TRUE(first.ok()) << first.error().message;
    OrtBackend backend = built(config("classify.onnx"));
    auto second = ort::acquire_environment();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first->get(), second->get());

    // Concurrent builds and runs on several threads, sharing and releasing the environment.
    std::vector<std::string> failures(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // `t` is captured by value so each thread keeps its own index; everything else is shared
        // by reference.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                // Each round builds and drops a backend, so environment use is taken and released
                // repeatedly while other threads hold it.
                auto b = OrtBackend::build(config("classify.onnx"), [](std::string_view) {});
                if (!b) {
                    failures[t] = b.error().message;
                    return;
                }
                auto out = b->run(Tensor::zeros({1, 3, 16, 16}), false, [](std::string_view) {});
                // The classification model's scores for an all-zero 16 x 16 input; any other
                // output counts as a failure.
                if (!out || out->at(0).data != std::vector<float>{0.05f, 0.6f, 0.1f, 0.2f, 0.05f}) {
                    failures[t] = out ? "wrong scores" : out.error().message;
                    return;
                }
            }
        });
    }
    // All threads must finish before `failures` is read.
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace tillbrook
