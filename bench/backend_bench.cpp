// The cost of one image-model request in the backend: `OrtBackend::build` + `run` on a
// classifier-sized model, against a minimal program that makes only the same ONNX Runtime calls
// (environment, probe session, final session with the CPU arena off, one run). Both run
// alternately in one process; medians and their ratio are printed.
//
//   bench/backend_bench [MODEL] [ROUNDS]
//   MODEL defaults to the generated test-models/classifier-224.onnx ([1, 3, 224, 224] -> [1, 15]).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ort/api.h"
#include "ort_backend.h"

namespace {

using Clock = std::chrono::steady_clock;
using tillbrook::ort::OrtPtr;

// A non-null status is the C API's error object; the process exits at the first failure, so no
// sample is ever taken from a request that did not finish.
void die_on(OrtStatus* status) {
    if (status) {
        std::fprintf(stderr, "ONNX Runtime: %s\n", tillbrook::ort::api().GetErrorMessage(status));
        std::exit(1);
    }
}

// Registered as the environment's logger at the verbose level, so ONNX Runtime still emits every
// message but none of them is printed.
void ignore_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// The same ONNX Runtime calls as one backend build and run, without anything around them.
float minimal_request(const std::string& model, std::vector<float>& input) {
    // main has already called load_api before either request reaches here.
    const OrtApi& ort = tillbrook::ort::api();
    OrtEnv* env = nullptr;
    die_on(ort.CreateEnvWithCustomLogger(ignore_log, nullptr, ORT_LOGGING_LEVEL_VERBOSE, "YOLOv8", &env));
    OrtPtr<OrtEnv> env_owner(env);
    OrtAllocator* allocator = nullptr;
    die_on(ort.GetAllocatorWithDefaultOptions(&allocator));

    std::string input_name;
    {
        // The probe session uses default options and serves only to read the first input name; the
        // block destroys it and its options before the final session is created.
        OrtSessionOptions* options = nullptr;
        die_on(ort.CreateSessionOptions(&options));
        OrtPtr<OrtSessionOptions> options_owner(options);
        OrtSession* probe = nullptr;
        die_on(ort.CreateSession(env, model.c_str(), options, &probe));
        OrtPtr<OrtSession> probe_owner(probe);
        char* name = nullptr;
        die_on(ort.SessionGetInputName(probe, 0, allocator, &name));
        input_name = name;
        // The name is freed through the same allocator that allocated it, after its text has been
        // copied into input_name.
        die_on(ort.AllocatorFree(allocator, name));
    }

    OrtSessionOptions* options = nullptr;
    die_on(ort.CreateSessionOptions(&options));
    OrtPtr<OrtSessionOptions> options_owner(options);
    // The final session differs from the probe only in having the CPU memory arena disabled.
    die_on(ort.DisableCpuMemArena(options));
    OrtSession* session = nullptr;
    die_on(ort.CreateSession(env, model.c_str(), options, &session));
    OrtPtr<OrtSession> session_owner(session);
    char* output_name_raw = nullptr;
    die_on(ort.SessionGetOutputName(session, 0, allocator, &output_name_raw));
    std::string output_name = output_name_raw;
    die_on(ort.AllocatorFree(allocator, output_name_raw));

    OrtMemoryInfo* memory = nullptr;
    // Describes CPU memory for the tensor below, which wraps input's own buffer; this is why input
    // is taken by non-const reference and must outlive the run.
    die_on(ort.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
    OrtPtr<OrtMemoryInfo> memory_owner(memory);
    // 1 × 3 × 224 × 224 = 150528 floats, the size main gives the input vector.
    const std::int64_t shape[] = {1, 3, 224, 224};
    OrtValue* tensor = nullptr;
    // The byte count is 150528 × 4 = 602112.
    die_on(ort.CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * sizeof(float), shape, 4,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &tensor));
    OrtPtr<OrtValue> tensor_owner(tensor);
    const char* in_names[] = {input_name.c_str()};
    const char* out_names[] = {output_name.c_str()};
    OrtValue* output = nullptr;
    // Run takes an array of const OrtValue pointers; feed is that array with one element.
    const OrtValue* feed = tensor;
    die_on(ort.Run(session, nullptr, in_names, &feed, 1, out_names, 1, &output));
    OrtPtr<OrtValue> output_owner(output);
    float* data = nullptr;
    die_on(ort.GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
    // 15 matches the [1, 15] output of the default model; the first score is returned so the
    // caller can fold it into the checksum.
    std::vector<float> copy(data, data + 15);
    return copy[0];
}

// The backend is built from a config that sets only the model path, and both callbacks discard
// their text; any error is printed and ends the process.
float backend_request(const std::string& model, const std::vector<float>& input) {
    tillbrook::OrtBackendConfig config;
    config.model_path = model;
    auto backend = tillbrook::OrtBackend::build(config, [](std::string_view) {});
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().message.c_str());
        std::exit(1);
    }
    auto outputs = backend->run(tillbrook::Tensor{{1, 3, 224, 224}, input}, false, [](std::string_view) {});
    if (!outputs) {
        std::fprintf(stderr, "%s\n", outputs.error().message.c_str());
        std::exit(1);
    }
    return outputs->front().data[0];
}

// CPU time of the whole process (all threads): less disturbed than wall time on a shared machine.
double process_cpu_ms() {
    // CLOCK_PROCESS_CPUTIME_ID counts the CPU time of every thread of the process; for example, 2
    // s and 500000000 ns give 2500 ms.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Takes the samples by value, so sorting leaves the caller's vectors in their order; an even count
// averages the two middle values, e.g. {1, 2, 3, 4} gives 2.5.
double median_ms(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string model = argc > 1 ? argv[1] : TILLBROOK_BINARY_DIR "/test-models/classifier-224.onnx";
    // atoi returns 0 for text that is not a number.
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
    if (!std::filesystem::exists(model)) {
        std::fprintf(stderr, "%s is missing: generate it with scripts/make_test_models.py %s/test-models\n",
                     model.c_str(), TILLBROOK_BINARY_DIR);
        return 1;
    }
    ::setenv("ORT_DYLIB_PATH", TILLBROOK_ORT_LIBRARY, 0);
    if (auto api = tillbrook::ort::load_api(); !api) {
        std::fprintf(stderr, "%s\n", api.error().message.c_str());
        return 1;
    }

    // A fixed pattern of values from 0 to 250/251: index 251 gives 0 again and index 252 gives
    // 1/251.
    std::vector<float> input(3 * 224 * 224);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = float(i % 251) / 251.0f;

    // Warm-up of both paths (page cache, lazy library initialisation).
    float checksum = backend_request(model, input) + minimal_request(model, input);
    std::vector<double> backend_ms, minimal_ms, backend_cpu_ms, minimal_cpu_ms;
    for (int r = 0; r < rounds; ++r) {
        // Alternating order so that neither side always runs on a cooler or warmer machine.
        for (int side = 0; side < 2; ++side) {
            // For even r, side 0 is the backend; for odd r it is the minimal path. For example, r
            // = 1 and side = 0 give (true == false), so the minimal request goes first.
            const bool backend_side = (side == 0) == (r % 2 == 0);
            // Each request gets a fresh copy, made before either clock starts, so the copy is not
            // counted.
            std::vector<float> copy = input;
            const double cpu_start = process_cpu_ms();
            auto start = Clock::now();
            // Adding every result to the checksum, which is printed, keeps the requests' outputs
            // in use.
            checksum += backend_side ? backend_request(model, copy) : minimal_request(model, copy);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            (backend_side ? backend_ms : minimal_ms).push_back(ms);
            (backend_side ? backend_cpu_ms : minimal_cpu_ms).push_back(process_cpu_ms() - cpu_start);
        }
    }
    const double backend = median_ms(backend_ms), minimal = median_ms(minimal_ms);
    const double backend_cpu = median_ms(backend_cpu_ms), minimal_cpu = median_ms(minimal_cpu_ms);
    std::printf("model: %s, rounds: %d (checksum %g)\n", model.c_str(), rounds, checksum);
    std::printf("                          wall median     CPU median\n");
    std::printf("OrtBackend build + run   %9.3f ms   %9.3f ms\n", backend, backend_cpu);
    std::printf("minimal ONNX Runtime     %9.3f ms   %9.3f ms\n", minimal, minimal_cpu);
    // A ratio above 1 means the backend costs more than the bare calls; for example, 12 ms / 10 ms
    // gives 1.2.
    std::printf("ratio backend / minimal  %9.3f      %9.3f\n", backend / minimal, backend_cpu / minimal_cpu);
    return 0;
}
