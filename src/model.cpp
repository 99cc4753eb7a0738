/*
 * Wraps a YOLOv8 model around an ONNX Runtime backend for one request. backend_config turns the
 * options into a backend configuration. YOLOv8::build then reads the class, keypoint and mask
 * counts from the model, falling back to the options. It also picks the names and a random palette
 * and prints the summary. run chains preprocessing, inference, decoding and optional plotting, and
 * times each stage when profiling. classify_picture strings these together in the order they need
 * (backend, then wrapper, then run) and turns the top-ranked probabilities into reply text.
 */
#include "model.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "duration_text.h"
#include "float_text.h"
#include "plot.h"
#include "postprocess.h"
#include "preprocess.h"

namespace tillbrook {
namespace {

using Clock = std::chrono::steady_clock;

// The count from the model when it has one, else the option, else the failure text.
Result<std::uint32_t> count_from(std::optional<std::uint32_t> model, std::optional<std::uint32_t> option,
                                 const char* failure) {
    // The model's own count wins over the option: a model reporting 80 with `--nc 10` gives 80.
    if (model) return *model;
    if (option) return *option;
    return fail(failure);
}

void time_line(const ConsoleSink& console, const char* label, Clock::time_point since) {
    // Steady clock differences are converted to whole nanoseconds before formatting.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since);
    console(std::string(label) + ": " + duration_text(elapsed) + "\n");
}

}  // namespace

OrtBackendConfig backend_config(const Args& args) {
    OrtBackendConfig config;
    config.model_path = args.model;
    config.height = args.height;
    config.width = args.width;
    // TensorRT takes precedence when both `trt` and `cuda` are set; the CPU choice ignores
    // `device_id`.
    config.ep = args.trt ? OrtEP::trt(args.device_id) : args.cuda ? OrtEP::cuda(args.device_id) : OrtEP::cpu();
    config.batch = BatchRange{args.batch, args.batch_min, args.batch_max};
    config.fp16 = args.fp16;
    config.task = args.task;
    return config;
}

Result<YOLOv8> YOLOv8::build(const Args& args, OrtBackend backend, ConsoleSink console) {
    const YOLOTask task = backend.task();
    // The outer Result carries a failure to read the model, which is returned as is. An empty
    // optional inside only means the model does not know, and the option is used instead.
    Result<std::optional<std::uint32_t>> model_nc = backend.nc();
    if (!model_nc) return std::move(model_nc).error();
    Result<std::uint32_t> nc = count_from(*model_nc, args.nc, "Failed to get num_classes, make it explicit with `--nc`");
    if (!nc) return std::move(nc).error();
    std::uint32_t nk = 0, nm = 0;
    // nk and nm stay 0 for every task other than Segment and Pose, so a Detect summary prints "nk:
    // 0, nm: 0".
    if (task == YOLOTask::Segment) {
        Result<std::optional<std::uint32_t>> model_nm = backend.nm();
        if (!model_nm) return std::move(model_nm).error();
        Result<std::uint32_t> counted = count_from(*model_nm, args.nm, "Failed to get num_masks, make it explicit with `--nm`");
        if (!counted) return std::move(counted).error();
        nm = *counted;
    } else if (task == YOLOTask::Pose) {
        // The backend's keypoint count is a plain optional here, so unlike nc and nm there is no
        // read failure to propagate.
        Result<std::uint32_t> counted =
            count_from(backend.nk(), args.nk, "Failed to get num_keypoints, make it explicit with `--nk`");
        if (!counted) return std::move(counted).error();
        nk = *counted;
    }

    // The backend is moved into the wrapper first, so every later read goes through model.backend_
    // and never the moved-from parameter.
    YOLOv8 model(std::move(backend));
    // Without names metadata the list holds the single "Unknown", so the palette below gets
    // exactly one colour.
    model.names_ = model.backend_.names().value_or(std::vector<std::string>{unknown_class_name});
    // A fresh generator per wrapper, seeded by the OS: colours differ from one build to the next.
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<int> byte(0, 255);
    model.palette_.reserve(model.names_.size());
    for (std::size_t i = 0; i < model.names_.size(); ++i) {
        // Three draws per class in red, green, blue order give that class its colour.
        const auto red = std::uint8_t(byte(generator));
        const auto green = std::uint8_t(byte(generator));
        const auto blue = std::uint8_t(byte(generator));
        model.palette_.push_back(Rgb{red, green, blue});
    }
    model.nc_ = *nc;
    model.nk_ = nk;
    model.nm_ = nm;
    model.height_ = model.backend_.height();
    model.width_ = model.backend_.width();
    model.batch_ = model.backend_.batch();
    model.conf_ = args.conf;
    model.kconf_ = args.kconf;
    model.iou_ = args.iou;
    model.profile_ = args.profile;
    model.plot_ = args.plot;
    model.task_ = task;
    model.console_ = std::move(console);
    // Printed last because summary() reads the fields set above.
    model.console_(model.summary());
    return model;
}

std::string YOLOv8::summary() const {
    auto marker = [](bool dynamic) { return dynamic ? "Dynamic" : "Const"; };
    std::string author_version;
    const std::optional<std::string> author = backend_.fetch_from_metadata("author");
    const std::optional<std::string> version = backend_.fetch_from_metadata("version");
    // Author and version are shown only when both are present in the metadata.
    if (author && version) author_version = " (" + *author + " " + *version + ")";
    const OrtEP& ep = backend_.ep();
    std::string text = "\nSummary:\n> Task: ";
    text += task_name(task_);
    text += author_version;
    text += "\n> EP: " + to_string(ep) + " ";
    if (ep.kind != OrtEP::Kind::Cpu) text += "(May still fall back to CPU)";
    text += "\n> Dtype: ";
    text += element_type_name(backend_.dtype());
    text += "\n> Batch: " + std::to_string(batch_) + " (" + marker(backend_.is_batch_dynamic()) +
            "), Height: " + std::to_string(height_) + " (" + marker(backend_.is_height_dynamic()) +
            "), Width: " + std::to_string(width_) + " (" + marker(backend_.is_width_dynamic()) + ")\n> nc: " +
            std::to_string(nc_) + " nk: " + std::to_string(nk_) + ", nm: " + std::to_string(nm_) +
            ", conf: " + float_display_text(conf_) + ", kconf: " + float_display_text(kconf_) +
            ", iou: " + float_display_text(iou_) + "\n\n";
    return text;
}

const std::string& YOLOv8::class_name(std::uint64_t id) const {
    static const std::string unknown = unknown_class_name;
    // Ids at or past the number of names map to a function-local static, so the returned reference
    // stays valid after the call.
    return id < names_.size() ? names_[id] : unknown;
}

Result<std::vector<YOLOResult>> YOLOv8::run(std::span<const Picture> images) const {
    // The start time is reset before each stage so each printed timing covers one stage only.
    Clock::time_point start = Clock::now();
    Tensor input = build_input_batch(images, height_, width_, task_);
    if (profile_) time_line(console_, "[Model Preprocess]", start);

    start = Clock::now();
    Result<std::vector<Tensor>> outputs = backend_.run(std::move(input), profile_, console_);
    if (!outputs) return std::move(outputs).error();
    if (profile_) time_line(console_, "[Model Inference]", start);

    start = Clock::now();
    const DecodeSettings settings{task_, width_, height_, nc_, nk_, nm_, conf_, kconf_, iou_};
    Result<std::vector<YOLOResult>> results = decode_outputs(*outputs, images, settings);
    // A decode failure is returned before the postprocess timing, so no timing line appears for a
    // failed stage.
    if (!results) return results;
    if (profile_) time_line(console_, "[Model Postprocess]", start);

    if (plot_) {
        // A drawing failure fails the whole run even though the results were already decoded.
        Status drawn = draw_results(images, *results, PlotStyle{names_, palette_, kconf_});
        if (!drawn) return std::move(drawn).error();
    }
    return results;
}

std::string ranked_classes_text(const YOLOv8& model, std::span<const YOLOResult> results) {
    std::string text;
    for (const YOLOResult& result : results) {
        // Results without probs are skipped, so the text is empty for every result of a
        // non-classification model.
        if (!result.probs) continue;
        for (const auto& [id, score] : result.probs->topk(5)) {
            char percent[64];
            // NaN gets fixed text instead of whatever spelling the C library prints for it.
            if (std::isnan(score)) {
                std::snprintf(percent, sizeof percent, " NaN%%\n");
            } else {
                std::snprintf(percent, sizeof percent, " %.2f%%\n", double(score));
            }
            text += model.class_name(id);
            text += percent;
        }
    }
    return text;
}

Result<std::string> classify_picture(const Args& args, Picture picture, const ConsoleSink& console) {
    std::vector<Picture> images;  // not an initializer list, which would copy the pixels
    images.push_back(std::move(picture));
    // A new backend and wrapper are built on every call; nothing is kept between requests.
    Result<OrtBackend> backend = OrtBackend::build(backend_config(args), console);
    if (!backend) return std::move(backend).error();
    Result<YOLOv8> model = YOLOv8::build(args, std::move(backend).value(), console);
    if (!model) return std::move(model).error();
    Result<std::vector<YOLOResult>> results = model->run(images);
    if (!results) return std::move(results).error();
    // The full result dump goes to the console only; the caller receives the ranked text.
    console(to_text(*results) + "\n");
    return ranked_classes_text(*model, *results);
}

}  // namespace tillbrook
