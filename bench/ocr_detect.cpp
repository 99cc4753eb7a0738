// Text detection on rendered pages: the detection model's run against our own code around it
// (padding/resizing the picture to the model and the score map back, mask, contours and
// rectangles, layout), each step timed on its own.
//
//   build/bench/ocr_detect_bench [repetitions]
//
// Prints the median wall and CPU time of each part over the repetitions. Pages come from
// parvex/tests/fixtures/make_detection_fixtures.py, the model from generated/ocr.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "detection.h"
#include "layout_analysis.h"
#include "model.h"

namespace {

using namespace parvex;

// One measurement of a step, in milliseconds of steady-clock wall time and process CPU time.
struct Timing {
    double wall_ms;
    double cpu_ms;
};

// Process CPU time summed over all threads, converted to milliseconds.
double cpu_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Both clocks bracket only fn(); fn hands its results out through captured references.
template <class Fn>
Timing time_once(Fn&& fn) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = cpu_now_ms();
    fn();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
            cpu_now_ms() - cpu};
}

// For an even count this picks the upper middle value without averaging, e.g. {1, 2, 3, 4} gives
// 3. Wall and CPU medians are taken separately, so the pair may come from different runs.
Timing median(std::vector<Timing> t) {
    auto mid = [&](auto member) {
        std::vector<double> v;
        for (const auto& x : t) v.push_back(x.*member);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {mid(&Timing::wall_ms), mid(&Timing::cpu_ms)};
}

// A file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The header is read as magic, width, height and maxval, and in.get() consumes the single
// whitespace before the pixels. Each pixel is read as one byte and mapped to [-0.5, 0.5]: 0 gives
// -0.5 and 255 gives 0.5. The result has shape [1, h, w].
Tensor read_pgm(const std::filesystem::path& path) {
    const auto bytes = read_file(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string magic;
    std::size_t w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    Tensor image({1, h, w});
    for (float& v : image.data()) v = float(std::uint8_t(in.get())) / 255.0f - 0.5f;
    return image;
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "ocr_detect_bench: %s\n", message.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // At least one repetition: "0" or non-numeric text becomes 1.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    setenv("ORT_DYLIB_PATH", TILLBROOK_SOURCE_DIR "/third_party/onnxruntime/lib/libonnxruntime.so", 0);
    const std::filesystem::path pages = std::filesystem::path(TILLBROOK_BINARY_DIR) / "parvex-detection-fixtures";
    // The pages are rendered by a shell command on every run, before the model is loaded; a
    // nonzero exit status stops the program.
    const std::string render = "/usr/bin/python3 " TILLBROOK_SOURCE_DIR
                               "/parvex/tests/fixtures/make_detection_fixtures.py " + pages.string();
    if (std::system(render.c_str()) != 0) die("rendering the pages failed");

    // The bytes are read once and loaded twice, giving the bare timed model and the detector
    // separate models; the detector takes its model by move.
    const auto bytes = read_file(std::filesystem::path(TILLBROOK_OCR_MODELS_DIR) / "text-detection.onnx");
    auto bare = Model::load(std::span<const std::uint8_t>(bytes));
    if (!bare) die(bare.error().message);
    auto for_detector = Model::load(std::span<const std::uint8_t>(bytes));
    if (!for_detector) die(for_detector.error().message);
    auto detector = TextDetector::from_model(std::move(for_detector).value());
    if (!detector) die(detector.error().message);

    std::printf("%d repetitions; median wall / CPU milliseconds\n", repetitions);
    std::printf("%-16s %16s %16s %16s %16s %16s %8s\n", "page", "model run", "resize in+out", "mask+rects",
                "layout", "ours, total", "ours %");
    for (const std::string name : {"page-800x600", "page-1600x1200", "page-4000x3000"}) {
        // The largest is the 1600 x 1200 page enlarged: a phone camera's picture size.
        const Tensor image = name == "page-4000x3000"
                                 ? resize_bilinear(read_pgm(pages / "page-1600x1200.pgm"), 3000, 4000).value()
                                 : read_pgm(pages / (name + ".pgm"));
        const std::size_t h = image.size(1), w = image.size(2);
        // Pads up to at least 600 × 800. For example, h = 500 and w = 1000 give pad_bottom = 100
        // and pad_right = 0.
        const std::size_t pad_bottom = h < 600 ? 600 - h : 0, pad_right = w < 800 ? 800 - w : 0;
        std::vector<Timing> pre_runs, model_runs, post_runs, extract_runs, layout_runs;
        std::size_t words = 0, lines = 0;
        // Rounds -2 and -1 are timed but then discarded at the continue below.
        for (int i = -2; i < repetitions; ++i) {  // two warm-up rounds
            // The steps of TextDetector::detect_text_pixels, timed one by one.
            Tensor input;
            // A batch axis makes the image [1, 1, h, w]. Padding uses -0.5, which is what a byte
            // of 0 maps to in read_pgm; the result is then resized to 600 × 800. With the example
            // above, 600 × 1000 is shrunk to 600 × 800.
            const Timing pre = time_once([&] {
                const TensorView batched = image.view().insert_axis(0).value();
                if (pad_bottom > 0 || pad_right > 0) {
                    const std::array<std::size_t, 4> after{0, 0, pad_bottom, pad_right};
                    input = resize_bilinear(pad_end(batched, after, -0.5f).value(), 600, 800).value();
                } else {
                    input = resize_bilinear(batched, 600, 800).value();
                }
            });
            Tensor output;
            const Timing model = time_once([&] {
                auto run = bare->run_first(input);
                if (!run) die(run.error().message);
                output = std::move(run->outputs.front());
            });
            Tensor scores;
            // Crops away the rows and columns that came from padding, resizes the score map back
            // to h × w and drops it to two axes; with pad_bottom = 100, only rows 0 to 499 are
            // kept.
            const Timing post = time_once([&] {
                const TensorView region =
                    output.view().slice(2, 0, 600 - pad_bottom).value().slice(3, 0, 800 - pad_right).value();
                scores = resize_bilinear(region, h, w).value().reshaped({h, w}).value();
            });
            std::vector<RotatedRect> rects;
            const Timing extract = time_once([&] { rects = find_word_rects(scores).value(); });
            std::vector<TextLine> found;
            const Timing layout = time_once([&] { found = find_text_lines(rects); });
            if (i < 0) continue;
            pre_runs.push_back(pre);
            model_runs.push_back(model);
            post_runs.push_back(post);
            extract_runs.push_back(extract);
            layout_runs.push_back(layout);
            // The counts come from the last measured round and are compared with the detector
            // below.
            words = rects.size();
            lines = found.size();
        }
        // The detector itself gives the same rectangles.
        if (detector->detect_words(image, false).value().size() != words) die("detector disagrees");
        const Timing m = median(model_runs), e = median(extract_runs), l = median(layout_runs);
        const Timing pre = median(pre_runs), post = median(post_runs);
        // These are sums of per-step medians, not medians of per-round sums.
        const Timing rest{pre.wall_ms + post.wall_ms, pre.cpu_ms + post.cpu_ms};
        const Timing ours{rest.wall_ms + e.wall_ms + l.wall_ms, rest.cpu_ms + e.cpu_ms + l.cpu_ms};
        auto cell = [](const Timing& t) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%7.2f / %6.2f", t.wall_ms, t.cpu_ms);
            return std::string(buf);
        };
        // The percentage is our CPU time relative to the model run's CPU time, not to the total;
        // for example, 5 ms against 50 ms prints 10.0%.
        std::printf("%-16s %16s %16s %16s %16s %16s %7.1f%%\n", name.c_str(), cell(m).c_str(), cell(rest).c_str(),
                    cell(e).c_str(), cell(l).c_str(), cell(ours).c_str(), 100.0 * ours.cpu_ms / m.cpu_ms);
        std::printf("%-16s %zu words, %zu lines\n", "", words, lines);
    }
}
