#pragma once
// The YOLOv8 model wrapper: one ONNX Runtime backend bound to the pipeline (preprocessing, the
// run, postprocessing and, when asked, plotting), with the class names, a colour palette and
// the thresholds. Built for one request and dropped with it; not for concurrent use.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "console.h"
#include "image/picture.h"
#include "ort_backend.h"
#include "result.h"
#include "yolo_result.h"
#include "yolo_task.h"

namespace tillbrook {

// The one name a model without "names" metadata gets, and the label of a class id beyond names.
inline constexpr const char* unknown_class_name = "Unknown";

class YOLOv8 {
public:
    // Takes the backend's geometry and task, the counts from the model metadata or else from the
    // options (failing with "Failed to get num_classes, make it explicit with `--nc`" and the
    // like), the names (or "Unknown"), a fresh palette from an OS-seeded generator and the
    // thresholds. Prints summary() to `console`.
    static Result<YOLOv8> build(const Args& args, OrtBackend backend, ConsoleSink console = standard_output());

    // One result per picture of `images`, in order. Prints the three stage timings when
    // profiling, and draws and saves the results when plotting.
    Result<std::vector<YOLOResult>> run(std::span<const Picture> images) const;

    // The model summary block, starting and ending with an empty line.
    std::string summary() const;

    // The name of class `id`, or "Unknown" when the names do not reach it.
    const std::string& class_name(std::uint64_t id) const;

    const OrtBackend& backend() const { return backend_; }
    const std::vector<std::string>& names() const { return names_; }
    const std::vector<Rgb>& palette() const { return palette_; }
    std::uint32_t nc() const { return nc_; }
    std::uint32_t nk() const { return nk_; }
    std::uint32_t nm() const { return nm_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t batch() const { return batch_; }
    float conf() const { return conf_; }
    float kconf() const { return kconf_; }
    float iou() const { return iou_; }
    bool profile() const { return profile_; }
    bool plot() const { return plot_; }
    YOLOTask task() const { return task_; }

private:
    explicit YOLOv8(OrtBackend backend) : backend_(std::move(backend)) {}

    OrtBackend backend_;
    std::vector<std::string> names_;
    std::vector<Rgb> palette_;  // one colour per name, same index
    std::uint32_t nc_ = 0;
    std::uint32_t nk_ = 0;
    std::uint32_t nm_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t batch_ = 0;
    float conf_ = 0.0f;
    float kconf_ = 0.0f;
    float iou_ = 0.0f;
    bool profile_ = false;
    bool plot_ = false;
    YOLOTask task_ = YOLOTask::Classify;
    ConsoleSink console_;
};

// The backend configuration the options ask for: TensorRT when `trt`, else CUDA when `cuda`,
// else the CPU, on `device_id`.
OrtBackendConfig backend_config(const Args& args);

// The whole classification of one picture with the model the options name: builds the backend
// and the wrapper (summary to `console`), runs, writes the result dump ("[...]\n") to `console`
// and returns ranked_classes_text(); empty for a model whose task is not Classify.
Result<std::string> classify_picture(const Args& args, Picture picture, const ConsoleSink& console);

// The reply of a classification: for each result with probs, its top five as
// "<name> <score with two decimals>%\n" (the raw score, not multiplied by 100).
std::string ranked_classes_text(const YOLOv8& model, std::span<const YOLOResult> results);

}  // namespace tillbrook
