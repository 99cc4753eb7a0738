/*
 * Builds a YOLO inference backend on ONNX Runtime and runs it. `OrtBackend::build` opens the model
 * twice: first with default options, only to read its input names, element types and shapes and
 * settle the batch size, height and width; then, after `choose_provider` has picked TensorRT, CUDA
 * or CPU from what the library offers, with that provider appended, and this second session is the
 * one kept. The task comes from the configuration or else the model's `task` metadata, while
 * class, keypoint and mask counts are derived on demand from metadata and output shapes. `run`
 * wraps the caller's data as the model's first input, converting to half precision for a Float16
 * model, requests every output and copies each back as float32.
 */
#include "ort_backend.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "duration_text.h"
#include "float16.h"
#include "model_metadata.h"
#include "ort/api.h"
#include "ort/environment.h"
#include "ort/log.h"
#include "ort/onnx_types.h"
#include "ort/session.h"
#include "string_literal.h"

namespace tillbrook {

using ort::api;
using ort::check;
using ort::OrtPtr;
using ort::TensorDescription;

namespace {

// Names exactly as `GetAvailableProviders` reports them; `choose_provider` compares against that
// list by equality.
constexpr const char* trt_provider_name = "TensorrtExecutionProvider";
constexpr const char* cuda_provider_name = "CUDAExecutionProvider";

// Each dimension is cast to 32 bits as it stands, so a dynamic axis stays -1, e.g. {-1, 3, 640,
// 640} keeps the same four values.
std::vector<std::int32_t> narrow_dims(const std::vector<std::int64_t>& dims) {
    std::vector<std::int32_t> out;
    out.reserve(dims.size());
    for (std::int64_t d : dims) out.push_back(static_cast<std::int32_t>(d));
    return out;
}

// Checked before `CreateSession` so a missing model fails with a message naming the path; an error
// from `exists` itself is reported the same way as a missing file.
Status file_exists(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return fail(fmt::format("File `{}` does not exist", string_literal(path)));
    return success();
}

// Used for both the probe and the final session, so both fail alike on a missing file and both get
// an owner for the handle at once.
Result<OrtPtr<OrtSession>> open_session(OrtEnv* env, const std::string& path, const OrtSessionOptions* options) {
    if (Status exists = file_exists(path); !exists) return std::move(exists).error();
    OrtSession* session = nullptr;
    Status status = check(api().CreateSession(env, path.c_str(), options, &session),
                          "Failed to create ONNX Runtime session: ");
    if (!status) return std::move(status).error();
    return OrtPtr<OrtSession>(session);
}

}  // namespace

// Falls back one step at a time, with a console line at each step: TensorRT requested but not
// offered becomes CUDA on the same device, and CUDA not offered becomes CPU. For example, Trt(0)
// with only CPU and CUDA offered prints the TensorRT line and returns Cuda(0) with options
// {device_id: "0"}.
Result<ProviderChoice> choose_provider(const OrtBackendConfig& config, const OrtInputs& inputs, const BatchRange& batch,
                                       const std::vector<std::string>& available, const ConsoleSink& console) {
    auto offered = [&](const char* name) {
        return std::find(available.begin(), available.end(), name) != available.end();
    };
    OrtEP wanted = config.ep;
    if (wanted.kind == OrtEP::Kind::Trt) {
        if (offered(trt_provider_name)) {
            // Rejected only when TensorRT is really used: a Float16 first input without `--fp16`
            // fails here, while the CUDA and CPU paths accept it. `dtypes` is non-empty because
            // `build` has already rejected a model without inputs.
            if (!config.fp16 && inputs.dtypes.front() == ElementType::Float16) {
                return fail(fmt::format("Dtype mismatch! Expected: Float32, got: {}. You should use `--fp16`",
                                        element_type_name(inputs.dtypes.front())));
            }
            // Only the first input's size is used, for every named input's profile, once each for
            // the min, max and opt batch sizes; e.g. input `images`, batch.min 1, height 640 and
            // width 480 give min shapes "images:1x3x640x480".
            const InputSize size = inputs.sizes.front();
            return ProviderChoice{
                wanted,
                {{"device_id", std::to_string(wanted.device_id)},
                 {"trt_fp16_enable", config.fp16 ? "1" : "0"},
                 {"trt_timing_cache_enable", "1"},
                 {"trt_profile_min_shapes", trt_profile_shapes(inputs.input_names, batch.min, size)},
                 {"trt_profile_max_shapes", trt_profile_shapes(inputs.input_names, batch.max, size)},
                 {"trt_profile_opt_shapes", trt_profile_shapes(inputs.input_names, batch.opt, size)}}};
        }
        console("> TensorRT is not available! Try using CUDA...\n");
        // The device id is kept, so a TensorRT request that cannot be met tries CUDA on the same
        // device.
        wanted = OrtEP::cuda(wanted.device_id);
    }
    if (wanted.kind == OrtEP::Kind::Cuda) {
        if (offered(cuda_provider_name)) return ProviderChoice{wanted, {{"device_id", std::to_string(wanted.device_id)}}};
        console("> CUDA is not available! Using CPU.\n");
    }
    // Plain CPU requests and the last fallback both end here with no provider options.
    return ProviderChoice{OrtEP::cpu(), {}};
}

namespace {

// Splits key/value options into the two arrays ONNX Runtime's Update*ProviderOptions take.
struct OptionArrays {
    // The arrays point into the strings of the options passed in, so those options must outlive
    // this object and every Update call that reads it.
    std::vector<const char*> keys, values;
    explicit OptionArrays(const std::vector<std::pair<std::string, std::string>>& options) {
        for (const auto& [k, v] : options) {
            keys.push_back(k.c_str());
            values.push_back(v.c_str());
        }
    }
};

// The options object is owned right after creation and released on every return; the empty
// prefixes leave ONNX Runtime's message alone as the text `apply_provider` puts into its warning.
Status append_trt(OrtSessionOptions* options, const ProviderChoice& choice) {
    const OrtApi& ort = api();
    OrtTensorRTProviderOptionsV2* raw = nullptr;
    Status status = check(ort.CreateTensorRTProviderOptions(&raw), "");
    if (!status) return status;
    OrtPtr<OrtTensorRTProviderOptionsV2> trt(raw);
    OptionArrays arrays(choice.options);
    status = check(ort.UpdateTensorRTProviderOptions(trt.get(), arrays.keys.data(), arrays.values.data(),
                                                     arrays.keys.size()),
                   "");
    if (!status) return status;
    return check(ort.SessionOptionsAppendExecutionProvider_TensorRT_V2(options, trt.get()), "");
}

// The same three steps as `append_trt`, through the CUDA calls.
Status append_cuda(OrtSessionOptions* options, const ProviderChoice& choice) {
    const OrtApi& ort = api();
    OrtCUDAProviderOptionsV2* raw = nullptr;
    Status status = check(ort.CreateCUDAProviderOptions(&raw), "");
    if (!status) return status;
    OrtPtr<OrtCUDAProviderOptionsV2> cuda(raw);
    OptionArrays arrays(choice.options);
    status = check(ort.UpdateCUDAProviderOptions(cuda.get(), arrays.keys.data(), arrays.values.data(),
                                                 arrays.keys.size()),
                   "");
    if (!status) return status;
    return check(ort.SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda.get()), "");
}

// Applies the choice to fresh session options. A provider that cannot be appended is only
// warned about: the session then runs on ONNX Runtime's CPU provider.
void apply_provider(OrtSessionOptions* options, const ProviderChoice& choice) {
    Status applied = success();
    switch (choice.ep.kind) {
        case OrtEP::Kind::Trt: applied = append_trt(options, choice); break;
        case OrtEP::Kind::Cuda: applied = append_cuda(options, choice); break;
        // For the CPU choice the only change to the options is turning off the CPU memory arena.
        case OrtEP::Kind::Cpu: applied = check(api().DisableCpuMemArena(options), ""); break;
    }
    // A failure does not fail `build`: the session is still created with these options, and the
    // built backend's `ep` still names the chosen provider.
    if (!applied) {
        ort::logger()->warn("Failed to register execution provider {}: {}", to_string(choice.ep),
                            applied.error().message);
    }
}

// Each failure discards ONNX Runtime's message in favour of advice to pass `--task`; a recognised
// word is mapped by `task_from_word`, and any other value fails with the value quoted.
Result<YOLOTask> task_from_metadata(const OrtSession* session) {
    auto metadata = ort::model_metadata(session);
    if (!metadata) return fail("No metadata found. Try making it explicit by `--task`");
    auto value = ort::lookup_custom_metadata(metadata->get(), "task");
    if (!value) return fail("Can not get custom value. Try making it explicit by `--task`");
    if (!*value) return fail("No correspoing value of `task` found in metadata. Make it explicit by `--task`");
    if (auto task = task_from_word(**value)) return *task;
    return fail(fmt::format("not yet implemented: {} is not supported for now!", string_literal(**value)));
}

using Clock = std::chrono::steady_clock;

void profile_line(const ConsoleSink& console, bool profile, const char* label, Clock::time_point since) {
    // Prints the time elapsed since `since` only when `profile` is set; callers read the start
    // time either way.
    if (profile) console(fmt::format("{}: {}\n", label, duration_text(Clock::now() - since)));
}

}  // namespace

// The final session and what was read from it; declared first so that the environment share
// outlives the session.
struct OrtBackend::Session {
    std::shared_ptr<OrtEnv> env;
    OrtPtr<OrtSession> session;
    std::vector<TensorDescription> inputs;
    std::vector<TensorDescription> outputs;
};

// Used in the provider warning; e.g. a CUDA choice on device 1 reads "Cuda(1)".
std::string to_string(const OrtEP& ep) {
    switch (ep.kind) {
        case OrtEP::Kind::Cpu: return "Cpu";
        case OrtEP::Kind::Cuda: return fmt::format("Cuda({})", ep.device_id);
        case OrtEP::Kind::Trt: return fmt::format("Trt({})", ep.device_id);
    }
    return "Cpu";
}

// One comma-separated entry per input name, all with the same batch and 3 channels, height before
// width; e.g. names `a` and `b`, batch 4 and 640x640 give "a:4x3x640x640,b:4x3x640x640", and no
// names give an empty string.
std::string trt_profile_shapes(const std::vector<std::string>& input_names, std::uint32_t batch, InputSize size) {
    std::string list;
    for (const std::string& name : input_names) {
        if (!list.empty()) list += ',';
        list += fmt::format("{}:{}x3x{}x{}", name, batch, size.height, size.width);
    }
    return list;
}

OrtBackend::OrtBackend(std::unique_ptr<Session> session, OrtInputs inputs, OrtEP ep, BatchRange batch, YOLOTask task)
    : session_(std::move(session)), inputs_(std::move(inputs)), ep_(ep), batch_(batch), task_(task) {}
OrtBackend::OrtBackend(OrtBackend&&) noexcept = default;
OrtBackend& OrtBackend::operator=(OrtBackend&&) noexcept = default;
OrtBackend::~OrtBackend() = default;

Result<OrtBackend> OrtBackend::build(const OrtBackendConfig& config, const ConsoleSink& console) {
    // The environment share is taken first and held until the backend is dropped, so both sessions
    // below use the same environment.
    auto env = ort::acquire_environment();
    if (!env) return std::move(env).error();

    // Probe: the model without any provider, only to read its inputs.
    OrtInputs inputs;
    {
        auto options = ort::default_session_options();
        if (!options) return std::move(options).error();
        auto probe = open_session(env->get(), config.model_path, options->get());
        if (!probe) return std::move(probe).error();
        auto described = ort::describe_inputs(probe->get());
        if (!described) return std::move(described).error();
        // Each field is pushed in the same loop, so the three vectors stay index-aligned with the
        // model's input order; the name is moved last, after its other fields are read.
        for (TensorDescription& d : *described) {
            inputs.shapes.push_back(narrow_dims(d.dims));
            inputs.dtypes.push_back(d.type);
            inputs.input_names.push_back(std::move(d.name));
        }
    }
    // Checked after the probe's scope has closed, so its session is already released; everything
    // below looks at the first input only.
    if (inputs.shapes.empty()) return fail("The model has no inputs");
    const std::vector<std::int32_t>& first = inputs.shapes.front();
    // Indices 0, 2 and 3 are read below, so at least four dimensions are required; a longer shape
    // passes this check.
    if (first.size() < 4) {
        return fail(fmt::format("The model input `{}` has {} dimensions; expected 4 (batch, channels, height, width)",
                                inputs.input_names.front(), first.size()));
    }

    BatchRange batch = config.batch;
    // A fixed batch axis must equal the configured opt batch, e.g. a model with batch 1 run with
    // `--batch 8` fails suggesting `--batch 1`; a dynamic axis (-1) keeps the configured min, opt
    // and max.
    if (first[0] != -1) {
        const auto fixed = static_cast<std::uint32_t>(first[0]);
        if (fixed != batch.opt) {
            return fail(fmt::format("Expected batch size: {}, got {}. Try using `--batch {}`.", first[0], batch.opt,
                                    first[0]));
        }
        batch.opt = fixed;
    }

    InputSize size;
    // A fixed axis wins over the option, which is read only when the axis is dynamic, e.g. {-1, 3,
    // -1, -1} with `--height 640` and `--width 480` yields height 640 and width 480.
    if (first[2] != -1) {
        size.height = static_cast<std::uint32_t>(first[2]);
    } else if (config.height) {
        size.height = *config.height;
    } else {
        return fail("Failed to get model height. Make it explicit with `--height`");
    }
    if (first[3] != -1) {
        size.width = static_cast<std::uint32_t>(first[3]);
    } else if (config.width) {
        size.width = *config.width;
    } else {
        return fail("Failed to get model width. Make it explicit with `--width`");
    }
    inputs.sizes.push_back(size);

    // The provider list comes from the loaded library itself, so it reflects what that build of
    // ONNX Runtime offers on this machine.
    auto available = ort::available_providers();
    if (!available) return std::move(available).error();
    auto choice = choose_provider(config, inputs, batch, *available, console);
    if (!choice) return std::move(choice).error();

    auto options = ort::default_session_options();
    if (!options) return std::move(options).error();
    apply_provider(options->get(), *choice);
    // The kept session is opened again from the same path; its inputs and outputs are described
    // from it, while `inputs` keeps the probe's view used for the checks above.
    auto session = open_session(env->get(), config.model_path, options->get());
    if (!session) return std::move(session).error();
    auto session_inputs = ort::describe_inputs(session->get());
    if (!session_inputs) return std::move(session_inputs).error();
    auto session_outputs = ort::describe_outputs(session->get());
    if (!session_outputs) return std::move(session_outputs).error();

    // Classify is only an initial value: an explicit `--task` wins, and otherwise the metadata
    // must name a task or `build` fails.
    YOLOTask task = YOLOTask::Classify;
    if (config.task) {
        task = *config.task;
    } else {
        auto from_metadata = task_from_metadata(session->get());
        if (!from_metadata) return std::move(from_metadata).error();
        task = *from_metadata;
    }

    // Reached only when every step succeeded; on any earlier return the session and environment
    // share are released by their owners.
    auto state = std::make_unique<Session>(Session{std::move(env).value(), std::move(session).value(),
                                                   std::move(session_inputs).value(),
                                                   std::move(session_outputs).value()});
    return OrtBackend(std::move(state), std::move(inputs), choice->ep, batch, task);
}

// A missing metadata block, a failed lookup and a missing key all become nothing, so callers
// cannot tell them apart.
std::optional<std::string> OrtBackend::fetch_from_metadata(const std::string& key) const {
    auto metadata = ort::model_metadata(session_->session.get());
    if (!metadata) return std::nullopt;
    auto value = ort::lookup_custom_metadata(metadata->get(), key);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// Dimensions as the final session declares them, with -1 for dynamic axes, not the shapes a run
// actually produces.
std::vector<std::vector<std::int32_t>> OrtBackend::output_shapes() const {
    std::vector<std::vector<std::int32_t>> shapes;
    for (const TensorDescription& output : session_->outputs) shapes.push_back(narrow_dims(output.dims));
    return shapes;
}

std::optional<std::vector<std::string>> OrtBackend::names() const {
    // Reads the metadata afresh on each call; the `names` value is parsed by `class_names_from`.
    std::optional<std::string> value = fetch_from_metadata("names");
    if (!value) return std::nullopt;
    return class_names_from(*value);
}

std::optional<std::uint32_t> OrtBackend::nk() const {
    // The keypoint count comes from the `kpt_shape` metadata value, parsed by
    // `keypoint_count_from`; missing metadata gives nothing.
    std::optional<std::string> value = fetch_from_metadata("kpt_shape");
    if (!value) return std::nullopt;
    return keypoint_count_from(*value);
}

// Passes the class-name count, keypoint count and output shapes to `class_count`, which decides by
// task; a missing name list is passed as no count rather than zero.
Result<std::optional<std::uint32_t>> OrtBackend::nc() const {
    std::optional<std::vector<std::string>> class_names = names();
    std::optional<std::size_t> name_count;
    if (class_names) name_count = class_names->size();
    return class_count(task_, name_count, nk(), output_shapes());
}

// The mask count depends only on the task and the declared output shapes, not on metadata.
Result<std::optional<std::uint32_t>> OrtBackend::nm() const { return mask_count(task_, output_shapes()); }

namespace {

// Copies the data of one output tensor after checking its element type.
template <class Element>
Result<std::pair<std::vector<std::int64_t>, std::vector<Element>>> read_output(const OrtValue* value,
                                                                               ElementType expected) {
    // Checks the element type before touching the data, e.g. a Float16 output read as Float32
    // fails with "Data type mismatch: was Float16, tried to convert to Float32".
    const OrtApi& ort = api();
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    Status status = check(ort.GetTensorTypeAndShape(value, &raw_info), "Failed to get output tensor type and shape: ");
    if (!status) return std::move(status).error();
    OrtPtr<OrtTensorTypeAndShapeInfo> info(raw_info);
    ONNXTensorElementDataType onnx_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    status = check(ort.GetTensorElementType(info.get(), &onnx_type), "Failed to get tensor element type: ");
    if (!status) return std::move(status).error();
    if (onnx_type != ort::onnx_element_type(expected)) {
        return fail(fmt::format("Data type mismatch: was {}, tried to convert to {}",
                                ort::element_type_label(onnx_type), element_type_name(expected)));
    }
    std::size_t rank = 0;
    status = check(ort.GetDimensionsCount(info.get(), &rank), "Failed to get dimensions count: ");
    if (!status) return std::move(status).error();
    std::vector<std::int64_t> shape(rank);
    status = check(ort.GetDimensions(info.get(), shape.data(), rank), "Failed to get dimensions: ");
    if (!status) return std::move(status).error();
    std::size_t count = 0;
    status = check(ort.GetTensorShapeElementCount(info.get(), &count), "Failed to get element count: ");
    if (!status) return std::move(status).error();
    void* data = nullptr;
    // The data pointer is fetched only for a non-empty tensor; with zero elements it stays null
    // and the copy below yields an empty vector.
    if (count > 0) {
        // The cast is needed because the C API offers only the mutable accessor; the data is only
        // read from here.
        status = check(ort.GetTensorMutableData(const_cast<OrtValue*>(value), &data), "Failed to get tensor data: ");
        if (!status) return std::move(status).error();
    }
    const auto* elements = static_cast<const Element*>(data);
    return std::pair{std::move(shape), std::vector<Element>(elements, elements + count)};
}

}  // namespace

Result<std::vector<Tensor>> OrtBackend::run(Tensor input, bool profile, const ConsoleSink& console) const {
    // Only Float32 and Float16 inputs are handled; any other type fails before anything is
    // converted or allocated.
    const ElementType type = dtype();
    if (type != ElementType::Float32 && type != ElementType::Float16) return fail("not yet implemented");
    const bool half = type == ElementType::Float16;
    const OrtApi& ort = api();

    std::vector<std::uint16_t> halves;
    if (half) {
        auto started = Clock::now();
        halves = to_float16(input.data);
        profile_line(console, profile, "[ORT f32->f16]", started);
    }

    auto started = Clock::now();
    OrtMemoryInfo* raw_memory = nullptr;
    // Describes the buffer as CPU memory so that the tensor wraps it in place.
    Status status = check(ort.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory),
                          "Failed to create CPU memory info: ");
    if (!status) return std::move(status).error();
    OrtPtr<OrtMemoryInfo> memory(raw_memory);
    // The tensor borrows the buffer (`input.data` or `halves`), which outlives the run below.
    void* buffer = half ? static_cast<void*>(halves.data()) : static_cast<void*>(input.data.data());
    // The element count is unchanged by the conversion, only the width: e.g. a 1x3x640x640 input
    // of 1228800 values takes 4915200 bytes as float and 2457600 as half.
    const std::size_t bytes = half ? halves.size() * sizeof(std::uint16_t) : input.data.size() * sizeof(float);
    OrtValue* raw_tensor = nullptr;
    // The tensor is labelled with the model's input type, so the buffer holds halves for Float16
    // and floats otherwise.
    status = check(ort.CreateTensorWithDataAsOrtValue(memory.get(), buffer, bytes, input.shape.data(),
                                                      input.shape.size(), ort::onnx_element_type(type), &raw_tensor),
                   "Failed to create tensor with data: ");
    if (!status) return std::move(status).error();
    OrtPtr<OrtValue> tensor(raw_tensor);
    profile_line(console, profile, "[ORT H2D]", started);

    started = Clock::now();
    // Only the model's first input is fed, by name.
    const char* input_name = inputs_.input_names.front().c_str();
    std::vector<const char*> output_names;
    // The names point into `session_->outputs`, which lives as long as the backend, so they stay
    // valid through `Run`.
    for (const TensorDescription& output : session_->outputs) output_names.push_back(output.name.c_str());
    std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
    const OrtValue* feed = tensor.get();
    // ONNX Runtime refuses a run that asks for no output; a model without outputs computes
    // nothing observable, so its run is an empty list.
    if (!output_names.empty()) {
        // No run options are given; all declared outputs are requested in order, so the results
        // line up with `session_->outputs`.
        status = check(ort.Run(session_->session.get(), nullptr, &input_name, &feed, 1, output_names.data(),
                               output_names.size(), raw_outputs.data()),
                       "Failed to run inference on model: ");
    }
    // Every returned value gets its owner first, so that no path below leaks one.
    std::vector<OrtPtr<OrtValue>> outputs;
    for (OrtValue* value : raw_outputs) outputs.emplace_back(value);
    if (!status) return std::move(status).error();
    profile_line(console, profile, "[ORT Inference]", started);

    std::vector<Tensor> results;
    for (const OrtPtr<OrtValue>& value : outputs) {
        started = Clock::now();
        // Float32 outputs are copied as they are; Float16 outputs are read as raw 16-bit values
        // and widened with `from_float16`, the copy and the widening timed separately.
        if (!half) {
            auto read = read_output<float>(value.get(), ElementType::Float32);
            if (!read) return std::move(read).error();
            results.push_back(Tensor{std::move(read->first), std::move(read->second)});
            profile_line(console, profile, "[ORT D2H]", started);
        } else {
            auto read = read_output<std::uint16_t>(value.get(), ElementType::Float16);
            if (!read) return std::move(read).error();
            profile_line(console, profile, "[ORT D2H]", started);
            started = Clock::now();
            results.push_back(Tensor{std::move(read->first), from_float16(read->second)});
            profile_line(console, profile, "[ORT f16->f32]", started);
        }
    }
    // One tensor per model output, in declaration order; empty when the model declares none.
    return results;
}

}  // namespace tillbrook
