// The library is loaded once per process, so every case runs in a fresh child process.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ort/api.h"
#include "ort/environment.h"
#include "ort_backend.h"

namespace tillbrook {
namespace {

// In the child: loads with ORT_DYLIB_PATH = `path`, then checks that every later entry point
// reports the same failure; exits 3 with the message on stderr, 4 when anything differs.
[[noreturn]] void load_and_report(const char* path) {
    ::setenv("ORT_DYLIB_PATH", path, 1);
    auto first = ort::load_api();
    if (first) std::_Exit(4);
    // The outcome is remembered: a corrected setting does not help any more.
    ::setenv("ORT_DYLIB_PATH", TILLBROOK_SOURCE_DIR "/third_party/onnxruntime/lib/libonnxruntime.so", 1);
    auto again = ort::load_api();
    auto environment = ort::acquire_environment();
    OrtBackendConfig config;
    config.model_path = "unused.onnx";
    auto backend = OrtBackend::build(config, [](std::string_view) {});
    if (again || environment || backend) std::_Exit(4);
    const std::string& message = first.error().message;
    if (again.error().message != message || environment.error().message != message ||
        backend.error().message != message) {
        std::_Exit(4);
    }
    std::fprintf(stderr, "%s\n", message.c_str());
    std::_Exit(3);
}

class OrtLoaderDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OrtLoaderDeathTest, MissingLibraryFailsNamingThePath) {
    EXPECT_EXIT(load_and_report("/nonexistent/libonnxruntime.so"), ::testing::ExitedWithCode(3),
                "^Failed to load ONNX Runtime library `/nonexistent/libonnxruntime.so`: ");
}

TEST_F(OrtLoaderDeathTest, EmptySettingMeansTheDefaultName) {
    // No libonnxruntime.so beside the test executable nor on the loader's search path.
    EXPECT_EXIT(load_and_report(""), ::testing::ExitedWithCode(3),
                "^Failed to load ONNX Runtime library `libonnxruntime.so`: ");
}

TEST_F(OrtLoaderDeathTest, OlderOrUnreadableOrTablelessLibraryIsRefused) {
    const struct {
        const char* version;
        const char* message;
    } cases[] = {
        {"1.15.0", "has version 1.15.0, but 1.16 or later is required"},
        {"1.9.2", "has version 1.9.2, but 1.16 or later is required"},
        {"banana", "has an unreadable version \"banana\""},
        {"1.16.0", "\\(version 1.16.0\\) does not offer C API version 15"},
    };
    for (const auto& c : cases) {
        ::setenv("TILLBROOK_FAKE_ORT_VERSION", c.version, 1);
        EXPECT_EXIT(load_and_report(TILLBROOK_FAKE_ORT_LIBRARY), ::testing::ExitedWithCode(3),
                    std::string("^ONNX Runtime library `") + TILLBROOK_FAKE_ORT_LIBRARY + "` " + c.message)
            << c.version;
    }
    ::unsetenv("TILLBROOK_FAKE_ORT_VERSION");
}

TEST_F(OrtLoaderDeathTest, RelativePathIsFoundBesideTheExecutable) {
    // The stand-in library is built into the directory of this test executable.
    EXPECT_EXIT(load_and_report("libfake_onnxruntime.so"), ::testing::ExitedWithCode(3),
                "^ONNX Runtime library `/.*/libfake_onnxruntime.so` has version 1.15.0");
}

}  // namespace
}  // namespace tillbrook
