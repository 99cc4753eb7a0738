#pragma once
// The tiny OCR models of fixtures/make_ocr_test_models.py, generated once per test program
// into the build tree, and the ONNX Runtime library the models run on.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"

namespace parvex::testing {

inline std::filesystem::path ocr_test_models_dir() {
    static const std::filesystem::path dir = [] {
        // An explicitly set ONNX Runtime wins; otherwise the one the build uses.
        setenv("ORT_DYLIB_PATH", TILLBROOK_SOURCE_DIR "/third_party/onnxruntime/lib/libonnxruntime.so", 0);
        const std::filesystem::path out = std::filesystem::path(TILLBROOK_BINARY_DIR) / "parvex-test-models";
        const std::string command = std::string("/usr/bin/python3 ") + TILLBROOK_SOURCE_DIR +
                                    "/parvex/tests/fixtures/make_ocr_test_models.py " + out.string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }();
    return dir;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A test model by file name; a missing or unloadable model fails the test.
inline Model load_test_model(const std::string& name) {
    const auto bytes = read_bytes(ocr_test_models_dir() / name);
    Result<Model> model = Model::load(std::span<const std::uint8_t>(bytes));
    if (!model) ADD_FAILURE() << name << ": " << model.error().message;
    return std::move(model).value();
}

}  // namespace parvex::testing
