// The meter route end to end: the real binary with the real OCR models, pictures rendered with
// known text, requests posted with curl.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "../support/process.h"
#include "../support/recognition.h"

namespace tillbrook {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::Server;

// Detection and recognition models that scripts/setup builds, as the first test's assertion says.
const fs::path kOcrModels = TILLBROOK_OCR_MODELS_DIR;
const fs::path kRenderer = fs::path(TILLBROOK_SOURCE_DIR) / "tests/fixtures/render_meter.py";

// Renders a picture with tests/fixtures/render_meter.py; returns its JPEG bytes.
std::vector<std::uint8_t> render(const fs::path& dir, const std::string& name, const std::vector<std::string>& options) {
    // The script writes the picture to dir/name, and the case's options follow the output path.
    std::vector<std::string> argv = {"/usr/bin/python3", kRenderer.string(), (dir / name).string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto result = run(argv);
    // EXPECT, not ASSERT, so a failed render is reported and the file is still read.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string bytes = testing::read_file(dir / name);
    return {bytes.begin(), bytes.end()};
}

// Every call writes to the same body.json, so each post overwrites the previous body. license_key
// is sent as JSON null.
testing::ApiReply post_meter(const fs::path& dir, const std::vector<std::uint8_t>& jpeg) {
    return testing::post_recognition(dir / "body.json", "/api/recognition/meter",
                                     {{"title", "meter"}, {"image", encode_base64(jpeg)}, {"timestamp", 1},
                                      {"device_code", "dev-1"}, {"license_key", nullptr}});
}

// The real binary reading meters with the detection model at `dmodel`.
std::unique_ptr<Server> start_server(const fs::path& dmodel) {
    testing::ServerOptions options;
    options.args = {"--model", "unused.onnx", "--dmodel", dmodel.string(), "--rmodel",
                    (kOcrModels / "text-recognition.onnx").string()};
    return Server::start(options);
}

TEST(MeterRoute, ReadsRenderedMeters) {
    // Stops early with setup advice when the OCR models were not built.
    ASSERT_TRUE(fs::exists(kOcrModels / "text-detection.onnx")) << "run scripts/setup to build the OCR models";
    const fs::path dir = testing::scratch_dir("meter");
    auto server = start_server(kOcrModels / "text-detection.onnx");
    ASSERT_TRUE(server->ready()) << server->stderr_text();

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string text;
    };
    // Lines of text are expected joined with "\n". A picture with no text and a one-pixel-wide
    // picture must still succeed, with empty text.
    const Case cases[] = {
        {"one-line.jpg", {"--line", "12345"}, "12345"},
        {"two-lines.jpg", {"--line", "2048", "--line", "731"}, "2048\n731"},
        {"light-on-dark.jpg", {"--line", "90817", "--light-on-dark"}, "90817"},
        // Large digits: their word rectangles must keep the glyphs' tops ("7" must not read "/" or "1").
        {"tall.jpg", {"--line", "7737", "--height", "80"}, "7737"},
        {"tall-light-on-dark.jpg", {"--line", "77380", "--height", "100", "--light-on-dark"}, "77380"},
        {"grey.jpg", {"--line", "46203", "--grey"}, "46203"},
        {"small-mono.jpg", {"--line", "0072", "--height", "30", "--font",
                            "/usr/share/fonts/truetype/liberation/LiberationMono-Bold.ttf"}, "0072"},
        {"no-text.jpg", {}, ""},
        {"one-pixel-wide.jpg", {"--size", "1x64"}, ""},  // masked to black: nothing to read
    };
    for (const Case& c : cases) {
        const testing::ApiReply reply = post_meter(dir, render(dir, c.name, c.options));
        // Success is expected for every case, including the ones with nothing to read.
        EXPECT_EQ(reply.result_code, 0) << c.name << ": " << reply.message;
        EXPECT_EQ(reply.message, "成功") << c.name;
        // The meter route puts the same text into both name fields.
        EXPECT_EQ(reply.en_name, c.text) << c.name;
        EXPECT_EQ(reply.cn_name, c.text) << c.name;
    }
}

TEST(MeterRoute, AMissingDetectionModelIsReportedWithTheSystemText) {
    const fs::path dir = testing::scratch_dir("meter-missing");
    // The server starts with a missing detection model. The error appears only when a request is
    // handled, carrying the system's text for the failed open.
    auto server = start_server(dir / "no-such-model.onnx");
    ASSERT_TRUE(server->ready()) << server->stderr_text();
    const testing::ApiReply reply = post_meter(dir, render(dir, "one-line.jpg", {"--line", "12345"}));
    EXPECT_EQ(reply.result_code, -1);
    EXPECT_EQ(reply.message, "No such file or directory (os error 2)");
    EXPECT_EQ(reply.en_name, "");
    EXPECT_EQ(reply.cn_name, "");
}

TEST(MeterRoute, AFileThatIsNotAModelFailsAtLoading) {
    const fs::path dir = testing::scratch_dir("meter-bad-model");
    testing::write_file(dir / "garbage.onnx", "this is not an ONNX model");
    // A file that exists but is not a model. Only a non-empty message is required, since the exact
    // text comes from the loader.
    auto server = start_server(dir / "garbage.onnx");
    ASSERT_TRUE(server->ready()) << server->stderr_text();
    const testing::ApiReply reply = post_meter(dir, render(dir, "one-line.jpg", {"--line", "12345"}));
    EXPECT_EQ(reply.result_code, -1);
    EXPECT_FALSE(reply.message.empty());
    EXPECT_EQ(reply.en_name, "");
}

}  // namespace
}  // namespace tillbrook
