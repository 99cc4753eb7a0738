// A short version of the load and fault runs of tests/load/run.py against the real binary:
// mixed routes from concurrent clients without a failed or crossed reply and with RSS back near
// its level after a warm-up, a slow and an idle client, disconnects mid-body and mid-reply,
// 2 MiB + 1 bodies, a decompression-bomb JPEG, a progressive JPEG of 20000 scans, HTTP/2 resets
// mid-body and the descriptor limit with recovery. `make test-load` runs the full-length version.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/process.h"

namespace tillbrook::testing {
namespace {

TEST(LoadSmoke, EveryFaultIsAnsweredAndTheServiceRecovers) {
    const std::string models = TILLBROOK_TEST_MODELS_DIR;
    const std::string ocr = TILLBROOK_OCR_MODELS_DIR;
    const auto scratch = scratch_dir("load-smoke");
    std::vector<std::string> command = {
        "/usr/bin/python3", std::string(TILLBROOK_SOURCE_DIR) + "/tests/load/run.py", "--smoke", "--synthetic",
        "--binary", TILLBROOK_EXECUTABLE, "--model", models + "/classifier-224.onnx", "--dmodel",
        ocr + "/text-detection.onnx", "--rmodel", ocr + "/text-recognition.onnx", "--scratch", scratch.string()};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Built like the binary, with a sanitizer: its allocator keeps freed blocks on purpose (ASan's
    // quarantine holds up to 256 MiB), so RSS there says nothing about the service's own memory.
    command.insert(command.end(), {"--rss-tolerance", "4096"});
#endif
    const CommandResult result = run(command);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("0 failed checks"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace tillbrook::testing
