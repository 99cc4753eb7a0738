// The floor of a meter reading: only the ONNX Runtime calls the meter route makes, timed on the
// same pictures. Per picture: read both model files and create their sessions from the bytes,
// run detection once, run the same recognition batches the engine would. The inputs of each run
// are built with parvex outside the timed region, so the figure is what ONNX Runtime alone costs.
//
//   ocr_meters_floor DMODEL RMODEL PICTURE.ppm...   ->  one line per picture: "<name> <ms>"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "layout_analysis.h"
#include "preprocess.h"
#include "recognition.h"
#include "detection.h"
#include "tensor.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A binary PPM (P6, maxval 255) as [3, H, W] samples / 255, first row and column black as the
// route's mask leaves them.
parvex::Tensor read_ppm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    std::size_t w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    std::vector<unsigned char> rgb(w * h * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    parvex::Tensor out({3, h, w});
    for (std::size_t y = 1; y < h; ++y)
        for (std::size_t x = 1; x < w; ++x)
            for (std::size_t c = 0; c < 3; ++c) out.at({c, y, x}) = rgb[(y * w + x) * 3 + c] / 255.0f;
    return out;
}

Ort::Value as_value(const parvex::Tensor& t) {
    static const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<std::int64_t> shape(t.shape().begin(), t.shape().end());
    auto data = t.data();
    return Ort::Value::CreateTensor<float>(cpu, const_cast<float*>(data.data()), data.size(), shape.data(), shape.size());
}

parvex::Tensor as_tensor(Ort::Value& v) {
    const auto info = v.GetTensorTypeAndShapeInfo();
    const auto dims = info.GetShape();
    const float* data = v.GetTensorData<float>();
    parvex::Shape shape(dims.begin(), dims.end());
    return parvex::Tensor::from_data(shape, std::vector<float>(data, data + info.GetElementCount())).value();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: ocr_meters_floor DMODEL RMODEL PICTURE.ppm...\n";
        return 2;
    }
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "floor");
    for (int i = 3; i < argc; ++i) {
        // Untimed: the picture as the engine prepares it, and the padded detection page.
        const parvex::Tensor picture = read_ppm(argv[i]);
        const parvex::Tensor prepared = parvex::prepare_image(picture.view()).value();
        const std::size_t h = prepared.size(1), w = prepared.size(2);
        constexpr std::size_t kPageH = 600, kPageW = 800;
        const std::size_t pad_bottom = h < kPageH ? kPageH - h : 0, pad_right = w < kPageW ? kPageW - w : 0;
        const auto batched = prepared.view().insert_axis(0).value();
        const std::size_t pad[4] = {0, 0, pad_bottom, pad_right};
        const parvex::Tensor page =
            parvex::resize_bilinear(parvex::pad_end(batched, pad, -0.5f).value().view(), kPageH, kPageW).value();

        double timed_ms = 0.0;
        auto t0 = Clock::now();
        const std::vector<char> dbytes = read_bytes(argv[1]);
        const std::vector<char> rbytes = read_bytes(argv[2]);
        Ort::SessionOptions options;
        Ort::Session detector(env, dbytes.data(), dbytes.size(), options);
        Ort::Session recognizer(env, rbytes.data(), rbytes.size(), options);
        Ort::AllocatorWithDefaultOptions allocator;
        const std::string din = detector.GetInputNameAllocated(0, allocator).get();
        const std::string dout = detector.GetOutputNameAllocated(0, allocator).get();
        const std::string rin = recognizer.GetInputNameAllocated(0, allocator).get();
        const std::string rout = recognizer.GetOutputNameAllocated(0, allocator).get();
        const char* din_c = din.c_str();
        const char* dout_c = dout.c_str();
        Ort::Value page_value = as_value(page);
        auto det = detector.Run(Ort::RunOptions{nullptr}, &din_c, &page_value, 1, &dout_c, 1);
        timed_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

        // Untimed: the score map back at picture size, words, lines and the recognition batches.
        const parvex::Tensor map = as_tensor(det[0]);
        const auto region = map.view().slice(2, 0, kPageH - pad_bottom).value().slice(3, 0, kPageW - pad_right).value();
        const parvex::Tensor scores = parvex::resize_bilinear(region, h, w).value();
        const parvex::TensorView scores2d(scores.data().data(), parvex::Shape{h, w});
        const auto words = parvex::find_word_rects(scores2d).value();
        const auto lines = parvex::find_text_lines(words);
        std::vector<parvex::TextRecLine> rec_lines;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            parvex::RectF box = lines[k].front().bounding_rect();
            for (const auto& word : lines[k]) {
                const auto b = word.bounding_rect();
                box = {std::min(box.left, b.left), std::min(box.top, b.top), std::max(box.right, b.right),
                       std::max(box.bottom, b.bottom)};
            }
            rec_lines.push_back({parvex::line_polygon(lines[k]), k, parvex::scaled_line_width(parvex::integral_box(box), 48)});
        }
        const parvex::Rect page_rect{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
        for (const auto& batch : parvex::plan_batches(rec_lines)) {
            const parvex::Tensor input =
                parvex::prepare_text_line_batch(prepared.view(), batch.lines, page_rect, 48, batch.width).value();
            Ort::Value value = as_value(input);
            const char* rin_c = rin.c_str();
            const char* rout_c = rout.c_str();
            auto t1 = Clock::now();
            auto out = recognizer.Run(Ort::RunOptions{nullptr}, &rin_c, &value, 1, &rout_c, 1);
            timed_ms += std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        }
        std::printf("%s %.3f\n", argv[i], timed_ms);
        std::fflush(stdout);
    }
    return 0;
}
