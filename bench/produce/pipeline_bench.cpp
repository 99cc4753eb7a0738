// The classification path of one produce request in process: JPEG decoding + the whole `cls`
// pipeline (options, backend build, wrapper with summary, preprocessing, run, postprocessing,
// result dump, reply text), against its floor, `OrtBackend::build` + `run` on a ready input.
// Both run alternately in one process, so that they see the same machine load; medians and
// their ratio are printed. HTTP, JSON and Base64 are left out (bench/produce/run.py covers them).
//
//   bench/produce_pipeline_bench JPEG [MODEL] [ROUNDS]
//   MODEL defaults to the generated test-models/classifier-224.onnx ([1, 3, 224, 224] -> [1, 15]).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli.h"
#include "image/jpeg.h"
#include "model.h"
#include "ort_backend.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

void floor_request(const tillbrook::Args& args) {
    auto backend = tillbrook::OrtBackend::build(tillbrook::backend_config(args), [](std::string_view) {});
    if (!backend) die(backend.error().message);
    std::vector<float> input(3 * 224 * 224, 0.5f);
    auto outputs = backend->run(tillbrook::Tensor{{1, 3, 224, 224}, std::move(input)}, false, [](std::string_view) {});
    if (!outputs) die(outputs.error().message);
}

void pipeline_request(const tillbrook::Args& args, const std::vector<std::uint8_t>& jpeg, std::string& console) {
    auto picture = tillbrook::decode_jpeg(jpeg);
    if (!picture) die(picture.error().message);
    auto reply = tillbrook::classify_picture(args, std::move(picture).value(),
                                             [&](std::string_view text) { console.assign(text); });
    if (!reply || reply->empty()) die(reply ? "empty reply" : reply.error().message);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: produce_pipeline_bench JPEG [MODEL] [ROUNDS]");
    const std::string model = argc > 2 ? argv[2] : TILLBROOK_BINARY_DIR "/test-models/classifier-224.onnx";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 30;
    if (!std::filesystem::exists(model)) die(model + " is missing: run scripts/make_test_models.py");
    std::ifstream file(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ::setenv("ORT_DYLIB_PATH", TILLBROOK_ORT_LIBRARY, 0);

    const std::vector<std::string> command{"tillbrook", "--model", model, "--dmodel", "unused", "--rmodel", "unused"};
    auto parsed = tillbrook::parse_arguments(command);
    const tillbrook::Args args = std::get<tillbrook::Args>(parsed);

    std::string console;
    floor_request(args);  // warm-up: library loading, page cache
    pipeline_request(args, jpeg, console);
    std::vector<double> floor_ms, pipeline_ms;
    for (int r = 0; r < rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            const bool floor_side = (side == 0) == (r % 2 == 0);  // alternate who goes first
            const auto start = Clock::now();
            floor_side ? floor_request(args) : pipeline_request(args, jpeg, console);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            (floor_side ? floor_ms : pipeline_ms).push_back(ms);
        }
    }
    const double floor = median(floor_ms), pipeline = median(pipeline_ms);
    std::printf("model: %s, picture: %s (%zu bytes), rounds: %d\n", model.c_str(), argv[1], jpeg.size(), rounds);
    std::printf("floor: OrtBackend build + run       median %8.3f ms\n", floor);
    std::printf("pipeline: JPEG decode + cls path    median %8.3f ms\n", pipeline);
    std::printf("ratio pipeline / floor                     %8.3f\n", pipeline / floor);
    std::printf("minima: floor %.3f ms, pipeline %.3f ms, ratio %.3f\n", *std::min_element(floor_ms.begin(), floor_ms.end()),
                *std::min_element(pipeline_ms.begin(), pipeline_ms.end()),
                *std::min_element(pipeline_ms.begin(), pipeline_ms.end()) / *std::min_element(floor_ms.begin(), floor_ms.end()));
    return 0;
}
