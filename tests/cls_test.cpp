/*
 * Tests classify_picture and the cls entry on small fixture models running on the CPU. The reply
 * text ranks class names with their scores, the console receives a model summary and then a result
 * dump, and failures pass through with their messages. The fixture gathers console output into
 * console_ through a callback and clears it before each call. The last test stores a command line
 * with keep_process_arguments before calling cls, which prints to standard output instead.
 */
#include "cls.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "fixtures/test_models.h"
#include "model.h"

namespace tillbrook {
namespace {

using tillbrook::testing::test_model;

// The model under test goes in --model; any extra options follow the required ones.
std::vector<std::string> command_line(const std::string& model_path, std::vector<std::string> extra = {}) {
    // The OCR models are required options too; classification never opens them.
    std::vector<std::string> argv{"tillbrook", "--model", model_path, "--dmodel", "unused-det.onnx",
                                  "--rmodel", "unused-rec.onnx"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Builds Args through the real parser so the defaults match the binary's; a refused line records a
// failure and yields default Args.
Args options(const std::string& model_path, std::vector<std::string> extra = {}) {
    auto parsed = parse_arguments(command_line(model_path, std::move(extra)));
    EXPECT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ParseStop>(parsed).err;
    return std::holds_alternative<Args>(parsed) ? std::get<Args>(parsed) : Args{};
}

// A uniform grey RGB image; w * h * 3 is computed in size_t so that the product does not wrap in
// 32 bits.
Picture rgb(std::uint32_t w, std::uint32_t h) {
    return Picture{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3, 120)};
}

class ClsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tillbrook::testing::use_fetched_onnxruntime(); }

    // The lambda appends every piece of console text, so console_ holds exactly what this one call
    // printed.
    Result<std::string> classify(const Args& args, Picture picture) {
        console_.clear();
        return classify_picture(args, std::move(picture), [this](std::string_view text) { console_ += text; });
    }

    std::string console_;
};

// Scores are printed highest first as the raw probability with two decimals and a percent sign,
// one line per class shown.
TEST_F(ClsTest, RepliesWithTheRankedClassNames) {
    struct Case {
        const char* model;
        const char* reply;
    };
    const Case cases[] = {
        {"classify.onnx", "banana 0.60%\ndurian 0.20%\ncherry 0.10%\napple 0.05%\nelderberry 0.05%\n"},
        // Three classes give three lines; 0.973 is written as 0.97, not multiplied by 100.
        {"classify-3.onnx", "banana 0.97%\napple 0.02%\ncherry 0.01%\n"},
        // Without names every class is "Unknown", also the ids the single name does not reach.
        {"classify-no-names.onnx", "Unknown 0.40%\nUnknown 0.30%\nUnknown 0.20%\nUnknown 0.10%\n"},
        // Not a classifier: no lines and no error.
        {"detect.onnx", ""},
    };
    for (const Case& c : cases) {
        Result<std::string> reply = classify(options(test_model(c.model)), rgb(50, 40));
        ASSERT_TRUE(reply.ok()) << c.model << ": " << reply.error().message;
        EXPECT_EQ(*reply, c.reply) << c.model;
    }
}

// The summary reports the batch and the 16 by 16 input read from the model, along with the default
// thresholds. The dump keeps three decimals of each probability, where the reply shows two.
TEST_F(ClsTest, PrintsTheSummaryThenTheResultDump) {
    Result<std::string> reply = classify(options(test_model("classify-3.onnx")), rgb(8, 8));
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(console_,
              "\nSummary:\n> Task: Classify\n> EP: Cpu \n> Dtype: Float32\n"
              "> Batch: 1 (Const), Height: 16 (Const), Width: 16 (Const)\n"
              "> nc: 3 nk: 0, nm: 0, conf: 0.3, kconf: 0.55, iou: 0.45\n\n"
              "[YOLOResult { Probs(top5): Some([(1, 0.973), (0, 0.02), (2, 0.007)]), Bboxes: None, "
              "Keypoints: None, Masks: None }]\n");
}

// A missing file fails with a message containing its path. A pose model without a keypoint shape
// fails with the --nk hint even though --nc is given. The console stays empty in both cases.
TEST_F(ClsTest, PassesFailuresOnUnchanged) {
    // TILLBROOK_BINARY_DIR is a compile-time macro; nothing with this name is created, so opening
    // the model fails.
    const std::string missing = std::string(TILLBROOK_BINARY_DIR) + "/no-such-model.onnx";
    Result<std::string> no_file = classify(options(missing), rgb(8, 8));
    ASSERT_FALSE(no_file.ok());
    EXPECT_NE(no_file.error().message.find(missing), std::string::npos) << no_file.error().message;

    Result<std::string> no_count = classify(options(test_model("pose-no-kpt-shape.onnx"), {"--nc", "1"}), rgb(8, 8));
    ASSERT_FALSE(no_count.ok());
    EXPECT_EQ(no_count.error().message, "Failed to get num_keypoints, make it explicit with `--nk`");
    EXPECT_EQ(console_, "") << "nothing is printed for a failed construction";
}

// The service entry reads the process's own command line; it is kept once per process.
TEST_F(ClsTest, ClassifiesWithTheProcessCommandLine) {
    // The pointers point into argv, which stays alive until the end of this test.
    std::vector<std::string> argv = command_line(test_model("classifier-224.onnx"));
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    keep_process_arguments(int(pointers.size()), pointers.data());

    ::testing::internal::CaptureStdout();
    Result<std::string> reply = cls(rgb(640, 480));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_NE(printed.find("> Batch: 1 (Const), Height: 224 (Const), Width: 224 (Const)\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[YOLOResult { Probs(top5): Some([("), std::string::npos) << printed;

    // A flat grey picture has no expected ranking, so each line is only checked to name one of
    // these classes.
    const std::vector<std::string> produce{"apple", "banana", "carrot", "cucumber", "eggplant",
                                           "garlic", "grape", "lemon", "onion", "orange",
                                           "peach", "pear", "pepper", "potato", "tomato"};
    std::istringstream lines(*reply);
    std::string name, score;
    // Starts above any possible score so the first line passes; after that, scores must not rise
    // down the list.
    double previous = 2.0;
    int count = 0;
    while (lines >> name >> score) {
        ++count;
        EXPECT_NE(std::find(produce.begin(), produce.end(), name), produce.end()) << name;
        ASSERT_EQ(score.size(), 5u) << score;  // "0.dd%": a softmax score with two decimals
        EXPECT_EQ(score.back(), '%');
        const double value = std::stod(score);
        EXPECT_LE(value, previous);
        previous = value;
    }
    // Five lines are expected from this model, and the reply ends with a line feed.
    EXPECT_EQ(count, 5) << *reply;
    EXPECT_EQ(reply->back(), '\n');
}

}  // namespace
}  // namespace tillbrook
