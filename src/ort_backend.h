#pragma once
// The ONNX Runtime session of the YOLOv8 image model, with what the pipeline needs to know about
// the model: input geometry and element type, batch, execution provider and task.
//
// A backend is built for one request, run once or more by that request and dropped; nothing is
// cached. It owns its session exclusively and holds a share of the process-wide ONNX Runtime
// environment (src/ort/environment.h). Not for concurrent use by several threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "element_type.h"
#include "result.h"
#include "tensor.h"
#include "yolo_task.h"

namespace tillbrook {

// The execution provider: Cpu, or Cuda / Trt (TensorRT) on a GPU device.
struct OrtEP {
    enum class Kind { Cpu, Cuda, Trt };
    Kind kind = Kind::Cpu;
    std::uint32_t device_id = 0;  // not used by Cpu

    static OrtEP cpu() { return {Kind::Cpu, 0}; }
    static OrtEP cuda(std::uint32_t device) { return {Kind::Cuda, device}; }
    static OrtEP trt(std::uint32_t device) { return {Kind::Trt, device}; }
    friend bool operator==(const OrtEP&, const OrtEP&) = default;
};

// "Cpu", "Cuda(0)", "Trt(1)".
std::string to_string(const OrtEP& ep);

// Batch sizes: `opt` is the batch the model runs with (and the optimal batch of a TensorRT
// profile); `min` and `max` bound the TensorRT profile.
struct BatchRange {
    std::uint32_t opt = 1;
    std::uint32_t min = 1;
    std::uint32_t max = 32;
};

struct OrtBackendConfig {
    std::string model_path;
    std::optional<std::uint32_t> height;  // used only when the model's height is dynamic
    std::optional<std::uint32_t> width;   // used only when the model's width is dynamic
    OrtEP ep;                             // the provider asked for; the backend may settle lower
    BatchRange batch;
    bool fp16 = false;                    // TensorRT half-precision engines
    std::optional<YOLOTask> task;         // overrides the model metadata
};

// The pixel size of an input, from the model or, where dynamic, from the configuration.
struct InputSize {
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    friend bool operator==(const InputSize&, const InputSize&) = default;
};

// The model's inputs, in the model's input order (parallel lists, as read from the session).
struct OrtInputs {
    std::vector<std::vector<std::int32_t>> shapes;  // -1 for a dynamic dimension
    std::vector<ElementType> dtypes;
    std::vector<std::string> input_names;
    std::vector<InputSize> sizes;  // after build: exactly one entry, the size of the first input
};

class OrtBackend {
public:
    // Opens the model once to read its inputs, resolves batch and size, chooses the provider
    // (TensorRT, else CUDA, else CPU, by what the library offers; the fallback notices go to
    // `console`), opens the model again with it and resolves the task. Every failure releases
    // whatever was created.
    static Result<OrtBackend> build(const OrtBackendConfig& config, const ConsoleSink& console = standard_output());

    OrtBackend(OrtBackend&&) noexcept;
    OrtBackend& operator=(OrtBackend&&) noexcept;
    ~OrtBackend();

    std::uint32_t height() const { return inputs_.sizes.front().height; }
    std::uint32_t width() const { return inputs_.sizes.front().width; }
    std::uint32_t batch() const { return batch_.opt; }
    const BatchRange& batch_range() const { return batch_; }
    YOLOTask task() const { return task_; }
    const OrtEP& ep() const { return ep_; }
    ElementType dtype() const { return inputs_.dtypes.front(); }
    const OrtInputs& inputs() const { return inputs_; }
    bool is_batch_dynamic() const { return inputs_.shapes.front()[0] == -1; }
    bool is_height_dynamic() const { return inputs_.shapes.front()[2] == -1; }
    bool is_width_dynamic() const { return inputs_.shapes.front()[3] == -1; }

    // The value of a custom metadata key; nothing when the model has no metadata, the lookup
    // fails or the key is missing.
    std::optional<std::string> fetch_from_metadata(const std::string& key) const;

    // Dimensions of every output, in output order, -1 where dynamic. A fresh list on every call.
    std::vector<std::vector<std::int32_t>> output_shapes() const;

    // Class names from the "names" metadata, in the order written; nothing without the key.
    std::optional<std::vector<std::string>> names() const;
    // Keypoint count from the "kpt_shape" metadata; nothing without the key (or a readable pair).
    std::optional<std::uint32_t> nk() const;
    // Class count from the names, else from the output shapes by task; nothing when the model
    // cannot tell. Fails when the outputs lack the dimensions the task's rule reads.
    Result<std::optional<std::uint32_t>> nc() const;
    // Mask-coefficient count of a segmentation model (dimension 1 of the second output); nothing
    // for the other tasks. Fails when a segmentation model lacks that dimension.
    Result<std::optional<std::uint32_t>> nm() const;

    // Feeds `input` (consumed; [batch, channels, height, width]) to the first model input and
    // returns every output as single-precision floats, in output order. Float32 and Float16
    // models; with `profile`, one timing line per step goes to `console`.
    Result<std::vector<Tensor>> run(Tensor input, bool profile, const ConsoleSink& console = standard_output()) const;

    struct Session;  // the ONNX Runtime side, private to the implementation

private:
    OrtBackend(std::unique_ptr<Session> session, OrtInputs inputs, OrtEP ep, BatchRange batch, YOLOTask task);

    std::unique_ptr<Session> session_;
    OrtInputs inputs_;
    OrtEP ep_;
    BatchRange batch_;
    YOLOTask task_ = YOLOTask::Classify;
};

// The execution provider a build settles on and the options it is appended with.
struct ProviderChoice {
    OrtEP ep;
    std::vector<std::pair<std::string, std::string>> options;  // TensorRT or CUDA key/value options
};

// Chooses by the requested provider and what the library offers (`available`, ONNX Runtime's
// provider names): TensorRT, else CUDA, else CPU, writing a notice to `console` for each provider
// that is not there. TensorRT refuses a Float16 model unless `fp16` is set.
Result<ProviderChoice> choose_provider(const OrtBackendConfig& config, const OrtInputs& inputs, const BatchRange& batch,
                                       const std::vector<std::string>& available,
                                       const ConsoleSink& console = standard_output());

// One TensorRT profile shape list: "<name>:<batch>x3x<height>x<width>" per input, in input
// order, joined by ",". For an input named data, batch 1, 640 by 640: "data:1x3x640x640".
std::string trt_profile_shapes(const std::vector<std::string>& input_names, std::uint32_t batch, InputSize size);

}  // namespace tillbrook
