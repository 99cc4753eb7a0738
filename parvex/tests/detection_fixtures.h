#pragma once
// The fixtures of fixtures/make_detection_fixtures.py (tiny models, rendered pages and lines),
// generated once per test program into the build tree, and the real OCR model files.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry.h"
#include "model.h"
#include "tensor.h"

namespace parvex::testing {

inline std::filesystem::path detection_fixtures_dir() {
    static const std::filesystem::path dir = [] {
        // An explicitly set ONNX Runtime wins; otherwise the one the build uses.
        setenv("ORT_DYLIB_PATH", TILLBROOK_SOURCE_DIR "/third_party/onnxruntime/lib/libonnxruntime.so", 0);
        const std::filesystem::path out = std::filesystem::path(TILLBROOK_BINARY_DIR) / "parvex-detection-fixtures";
        const std::filesystem::path script =
            std::filesystem::path(TILLBROOK_SOURCE_DIR) / "parvex/tests/fixtures/make_detection_fixtures.py";
        // The script writes its stamp last: a stamp newer than the script means a complete set.
        std::error_code ec;
        const auto stamp = std::filesystem::last_write_time(out / "complete.stamp", ec);
        if (ec || stamp < std::filesystem::last_write_time(script)) {
            const std::string command = "/usr/bin/python3 " + script.string() + " " + out.string();
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
        return out;
    }();
    return dir;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Result<Model> load_model(const std::filesystem::path& path) {
    const auto bytes = read_file(path);
    return Model::load(std::span<const std::uint8_t>(bytes));
}

// A fixture model by file name; failing to load it fails the test.
inline Model fixture_model(const std::string& name) {
    Result<Model> model = load_model(detection_fixtures_dir() / name);
    if (!model) ADD_FAILURE() << name << ": " << model.error().message;
    return std::move(model).value();
}

// One of the OCR model files made by scripts/make_ocr_models.py.
inline Model ocr_model(const std::string& name) {
    detection_fixtures_dir();  // points ONNX Runtime at the build's library
    Result<Model> model = load_model(std::filesystem::path(TILLBROOK_OCR_MODELS_DIR) / name);
    if (!model) ADD_FAILURE() << name << ": " << model.error().message;
    return std::move(model).value();
}

// A rendered 8-bit PGM as a prepared image [1, H, W]: -0.5 black to +0.5 white.
inline Tensor read_page(const std::string& name) {
    const auto bytes = read_file(detection_fixtures_dir() / (name + ".pgm"));
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string magic;
    std::size_t width = 0, height = 0, max = 0;
    in >> magic >> width >> height >> max;
    in.get();
    EXPECT_EQ(magic, "P5");
    Tensor image({1, height, width});
    for (float& v : image.data()) v = float(std::uint8_t(in.get())) / 255.0f - 0.5f;
    EXPECT_TRUE(in) << name << " is truncated";
    return image;
}

// The ink box of every rendered line of a page (right and bottom exclusive).
inline std::vector<Rect> read_line_boxes(const std::string& name) {
    const auto bytes = read_file(detection_fixtures_dir() / (name + ".boxes"));
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::vector<Rect> boxes;
    Rect r;
    while (in >> r.left >> r.top >> r.right >> r.bottom) boxes.push_back(r);
    return boxes;
}

inline std::string read_text(const std::string& name) {
    const auto bytes = read_file(detection_fixtures_dir() / (name + ".txt"));
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace parvex::testing
