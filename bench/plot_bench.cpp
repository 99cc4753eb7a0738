// Plotting speed on full-HD pictures: a detection result with 50 boxes and a segmentation
// result with 10 masks, drawn alone (draw_result) and drawn and saved (draw_results, which also
// reads the font and writes the JPEG under runs/).
//
// Run: cmake --build <build> --target plot_bench && <build>/bench/plot_bench
// It works in a scratch directory under /tmp, with the font installed in its own
// configuration home (Debian's Liberation Sans as Arial.ttf).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "font.h"
#include "plot.h"

namespace tillbrook {
namespace {

namespace fs = std::filesystem;

// A full-HD frame that every benchmark draws on.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// There are eight names and eight colours, and boxes take class i % 8, so every class id has both.
const std::vector<std::string> kNames = {"apple", "banana", "cherry", "durian", "eggplant", "fig", "grape", "kiwi"};
const std::vector<Rgb> kPalette = {{230, 25, 75}, {60, 180, 75}, {255, 225, 25}, {0, 130, 200},
                                   {245, 130, 48}, {145, 30, 180}, {70, 240, 240}, {240, 50, 230}};

// Fixed seed 7, so every run draws on the same 1920 × 1080 × 3 = 6220800 random bytes.
Picture photo() {
    Picture p{kWidth, kHeight, 3, std::vector<std::uint8_t>(std::size_t(kWidth) * kHeight * 3)};
    std::mt19937 random(7);
    for (auto& byte : p.pixels) byte = std::uint8_t(random());
    return p;
}

// Fixed seed 11. Corners stop 300 pixels before the frame edge and sides are at most 300, so every
// box fits: 1620 + 300 = 1920.
std::vector<Bbox> boxes(int count) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> x(0, kWidth - 300), y(0, kHeight - 300), side(40, 300), score(0.3f, 1.0f);
    std::vector<Bbox> out;
    for (int i = 0; i < count; ++i) out.push_back({x(random), y(random), side(random), side(random), std::uint64_t(i % 8), score(random)});
    return out;
}

YOLOResult detection() {
    YOLOResult r;
    r.bboxes = boxes(50);
    return r;
}

// Each mask covers the whole frame, with 180 inside its box and 0 elsewhere; the loops also stop
// at the frame edge.
YOLOResult segmentation() {
    YOLOResult r;
    r.bboxes = boxes(10);
    std::vector<std::vector<std::uint8_t>> masks;
    for (const Bbox& b : *r.bboxes) {
        std::vector<std::uint8_t> mask(std::size_t(kWidth) * kHeight, 0);
        for (std::uint32_t yy = std::uint32_t(b.ymin); yy < std::uint32_t(b.ymin + b.height) && yy < kHeight; ++yy)
            for (std::uint32_t xx = std::uint32_t(b.xmin); xx < std::uint32_t(b.xmin + b.width) && xx < kWidth; ++xx)
                mask[std::size_t(yy) * kWidth + xx] = 180;
        masks.push_back(std::move(mask));
    }
    r.masks = std::move(masks);
    return r;
}

const PlotStyle kStyle{kNames, kPalette, 0.55f};

// The picture, result and font are prepared outside the loop, so only draw_result is timed;
// DoNotOptimize keeps the drawing from being optimised away.
void draw_only(benchmark::State& state, YOLOResult (*make)()) {
    const Picture image = photo();
    const YOLOResult result = make();
    auto font = find_or_fetch_font();
    if (!font) {
        state.SkipWithError(font.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto drawn = draw_result(image, result, kStyle, *font);
        benchmark::DoNotOptimize(drawn);
    }
}

// draw_results writes into runs/ under the current directory, which main has moved to the scratch
// directory; that output is removed once timing ends.
void draw_and_save(benchmark::State& state, YOLOResult (*make)()) {
    const std::vector<Picture> images{photo()};
    const std::vector<YOLOResult> results{make()};
    for (auto _ : state) {
        Status status = draw_results(images, results, kStyle);
        if (!status) state.SkipWithError(status.error().message.c_str());
    }
    std::error_code ignored;
    fs::remove_all("runs", ignored);
}

// Four benchmarks are registered in all, combining each path with each result and reporting in
// milliseconds.
BENCHMARK_CAPTURE(draw_only, detect_50_boxes, detection)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw_only, segment_10_masks, segmentation)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw_and_save, detect_50_boxes, detection)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw_and_save, segment_10_masks, segmentation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tillbrook

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const fs::path font = "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf";
    if (!fs::exists(font)) {
        std::fprintf(stderr, "missing %s (Debian package fonts-liberation)\n", font.c_str());
        return 1;
    }
    std::string pattern = (fs::temp_directory_path() / "plot_bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it is given the string's writable buffer.
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path scratch = pattern;
    fs::create_directories(scratch / "config" / "Ultralytics");
    fs::copy_file(font, scratch / "config" / "Ultralytics" / "Arial.ttf");
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    const fs::path previous = fs::current_path();
    // Runs inside the scratch directory; the previous directory is restored before the scratch
    // directory is deleted.
    fs::current_path(scratch);

    // Initialize removes the benchmark library's own flags from argc and argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    fs::current_path(previous);
    fs::remove_all(scratch);
    return 0;
}
