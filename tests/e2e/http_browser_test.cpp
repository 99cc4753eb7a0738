// The upload form in a real browser: headless Chromium driven by playwright-core
// (tests/browser/form.mjs) loads "/", submits two JPEG files and checks the reply.

#include <gtest/gtest.h>

#include "../support/clients.h"
#include "../support/process.h"
#include "image/jpeg.h"

namespace tillbrook::testing {
namespace {

// Needs node and the playwright-core package installed under tests/browser. The first assertion
// stops early with setup advice.
TEST(Browser, FormUploadsTwoFiles) {
    const std::filesystem::path browser_dir = std::filesystem::path(TILLBROOK_SOURCE_DIR) / "tests" / "browser";
    ASSERT_TRUE(std::filesystem::exists(browser_dir / "node_modules" / "playwright-core"))
        << "playwright-core is missing: run scripts/setup (npm ci in tests/browser)";

    // The model paths are not expected to exist. The server is still required to become ready and
    // serve the form.
    auto server = Server::start({.args = {"--model", "missing.onnx", "--dmodel", "d.onnx", "--rmodel", "r.onnx"}});
    ASSERT_TRUE(server->ready()) << server->stderr_text();

    const auto dir = scratch_dir("browser");
    // One colour and one grey JPEG, each 24x16 and filled with the value 90.
    for (auto [name, channels] : {std::pair{"first.jpg", 3u}, std::pair{"second.jpg", 1u}}) {
        Picture picture{24, 16, channels, std::vector<std::uint8_t>(24 * 16 * channels, 90)};
        auto bytes = encode_jpeg(picture, 90).value();
        write_file(dir / name, std::string(bytes.begin(), bytes.end()));
    }
    // The form's reply is the raw-body replies of the two files, back to back.
    std::string expected;
    // The expected reply comes from the raw-body route of the same server, so the test does not
    // fix any classification text.
    for (const char* name : {"first.jpg", "second.jpg"}) {
        HttpReply one = http_call(Client::Curl1, {.method = "POST", .path = std::string("/file/") + name,
                                                  .body_file = dir / name});
        ASSERT_EQ(one.status, 200) << one.body;
        expected += one.body;
    }
    // The script reads the expected reply from this file.
    write_file(dir / "expected.txt", expected);

    const std::filesystem::path screenshot = std::filesystem::path(TILLBROOK_BINARY_DIR) / "test-artifacts" / "form.png";
    std::filesystem::create_directories(screenshot.parent_path());
    // Removes any earlier screenshot, so the exists check below proves that this run wrote one.
    std::filesystem::remove(screenshot);
    // The script gets the base URL, the two files, the expected reply and the screenshot path, and
    // runs with tests/browser as its working directory.
    CommandResult node = run({"node", (browser_dir / "form.mjs").string(), base_url(), (dir / "first.jpg").string(),
                              (dir / "second.jpg").string(), (dir / "expected.txt").string(), screenshot.string()},
                             {}, {}, browser_dir);
    EXPECT_EQ(node.exit_code, 0) << node.out << node.err;
    EXPECT_TRUE(std::filesystem::exists(screenshot));
}

}  // namespace
}  // namespace tillbrook::testing
