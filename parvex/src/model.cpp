/*
 * Wraps an ONNX Runtime session behind Model. load copies the model bytes, builds a session in the
 * shared process environment and records the declared inputs and outputs. run wraps the caller's
 * tensors as ORT values, runs the session and copies each float output into an owned Tensor. When
 * profiling is asked for, run builds a second, short-lived session from the kept bytes with
 * profiling enabled, runs on it instead, and turns the profile file ORT writes into a text report
 * before deleting the file. Every ORT call goes through ort::check, and each raw ORT handle is
 * handed to an OrtPtr right after creation, so early returns release it.
 */
#include "model.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "ort/api.h"
#include "ort/environment.h"

namespace parvex {

using tillbrook::fail;
using tillbrook::Status;
namespace ort = tillbrook::ort;

// State behind a Model. Nothing here changes after load, so const runs only read it.
struct Model::Impl {
    std::vector<std::uint8_t> bytes;  // kept to build a profiling session on demand
    std::shared_ptr<OrtEnv> env;      // declared before the session: released after it
    ort::OrtPtr<OrtSession> session;
    // CPU memory description that run passes when it wraps caller buffers as input tensors.
    ort::OrtPtr<OrtMemoryInfo> cpu;
    std::vector<NodeInfo> inputs;
    std::vector<NodeInfo> outputs;
};

namespace {

// A session over `bytes`; with a profile prefix, one that records per-operator timings.
Result<ort::OrtPtr<OrtSession>> create_session(OrtEnv* env, std::span<const std::uint8_t> bytes,
                                               const std::string* profile_prefix) {
    const OrtApi& api = ort::api();
    OrtSessionOptions* raw_options = nullptr;
    if (auto s = ort::check(api.CreateSessionOptions(&raw_options), ""); !s) return std::move(s).error();
    // Options are owned by an OrtPtr as soon as they exist, so every later failure path releases
    // them.
    ort::OrtPtr<OrtSessionOptions> options(raw_options);
    // Profiling is a session option, which is why a profiled run needs a whole session and not
    // just a flag on one run.
    if (profile_prefix) {
        if (auto s = ort::check(api.EnableProfiling(options.get(), profile_prefix->c_str()), ""); !s) {
            return std::move(s).error();
        }
    }
    OrtSession* raw_session = nullptr;
    if (auto s = ort::check(api.CreateSessionFromArray(env, bytes.data(), bytes.size(), options.get(), &raw_session), "");
        !s) {
        return std::move(s).error();
    }
    return ort::OrtPtr<OrtSession>(raw_session);
}

// The declared shape of a node; absent for non-tensor nodes and for tensors declared without
// dimensions (ONNX Runtime reports a missing shape as rank 0).
Result<std::optional<std::vector<Dim>>> declared_shape(const OrtTypeInfo* type_info) {
    const OrtApi& api = ort::api();
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    // CastTypeInfoToTensorInfo yields null for non-tensor types such as sequences and maps, and
    // that maps to an absent shape.
    if (auto s = ort::check(api.CastTypeInfoToTensorInfo(type_info, &tensor), ""); !s) return std::move(s).error();
    if (!tensor) return std::optional<std::vector<Dim>>();
    size_t rank = 0;
    if (auto s = ort::check(api.GetDimensionsCount(tensor, &rank), ""); !s) return std::move(s).error();
    if (rank == 0) return std::optional<std::vector<Dim>>();
    std::vector<int64_t> sizes(rank);
    std::vector<const char*> names(rank, nullptr);
    if (auto s = ort::check(api.GetDimensions(tensor, sizes.data(), rank), ""); !s) return std::move(s).error();
    if (auto s = ort::check(api.GetSymbolicDimensions(tensor, names.data(), rank), ""); !s) {
        return std::move(s).error();
    }
    std::vector<Dim> dims;
    // Example: sizes [-1, 1, 48, -1] with symbolic names ["batch", "", "", ""] give
    // symbolic("batch"), fixed(1), fixed(48) and an empty Dim. A negative size is dynamic and
    // falls back to its name, or to nothing when the name is null or empty.
    for (size_t k = 0; k < rank; ++k) {
        if (sizes[k] >= 0) {
            dims.push_back(Dim::fixed(sizes[k]));
        } else if (names[k] && *names[k]) {
            dims.push_back(Dim::symbolic(names[k]));
        } else {
            dims.push_back(Dim{});
        }
    }
    return std::optional<std::vector<Dim>>(std::move(dims));
}

// Lists a session's inputs or its outputs by index, in declaration order, with their names and
// declared shapes. The first ORT error aborts the whole listing.
Result<std::vector<NodeInfo>> list_nodes(OrtSession* session, bool inputs) {
    const OrtApi& api = ort::api();
    OrtAllocator* allocator = nullptr;
    if (auto s = ort::check(api.GetAllocatorWithDefaultOptions(&allocator), ""); !s) return std::move(s).error();
    size_t count = 0;
    auto counted = inputs ? api.SessionGetInputCount(session, &count) : api.SessionGetOutputCount(session, &count);
    if (auto s = ort::check(counted, ""); !s) return std::move(s).error();
    std::vector<NodeInfo> nodes;
    for (size_t i = 0; i < count; ++i) {
        char* raw_name = nullptr;
        auto named = inputs ? api.SessionGetInputName(session, i, allocator, &raw_name)
                            : api.SessionGetOutputName(session, i, allocator, &raw_name);
        if (auto s = ort::check(named, ""); !s) return std::move(s).error();
        // The name is copied into the NodeInfo below while this holder still owns the allocator's
        // string.
        ort::AllocatedText name(allocator, raw_name);
        OrtTypeInfo* raw_type = nullptr;
        auto typed = inputs ? api.SessionGetInputTypeInfo(session, i, &raw_type)
                            : api.SessionGetOutputTypeInfo(session, i, &raw_type);
        if (auto s = ort::check(typed, ""); !s) return std::move(s).error();
        // The type info is owned here and only borrowed by declared_shape, so it is released at
        // the end of each iteration.
        ort::OrtPtr<OrtTypeInfo> type(raw_type);
        auto shape = declared_shape(type.get());
        if (!shape) return std::move(shape).error();
        nodes.push_back(NodeInfo{std::string(name.view()), std::move(shape).value()});
    }
    return nodes;
}

// Copies a float output into a new Tensor so the result outlives the OrtValue, which run releases
// before it returns. Non-tensors, other element types and negative dimensions are rejected.
Result<Tensor> read_float_tensor(const OrtValue* value) {
    const OrtApi& api = ort::api();
    int is_tensor = 0;
    if (auto s = ort::check(api.IsTensor(value, &is_tensor), ""); !s) return std::move(s).error();
    if (!is_tensor) return fail("model output is not a tensor");
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    if (auto s = ort::check(api.GetTensorTypeAndShape(value, &raw_info), ""); !s) return std::move(s).error();
    ort::OrtPtr<OrtTensorTypeAndShapeInfo> info(raw_info);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (auto s = ort::check(api.GetTensorElementType(info.get(), &type), ""); !s) return std::move(s).error();
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail("model output is not a float tensor");
    size_t rank = 0;
    if (auto s = ort::check(api.GetDimensionsCount(info.get(), &rank), ""); !s) return std::move(s).error();
    std::vector<int64_t> dims(rank);
    if (auto s = ort::check(api.GetDimensions(info.get(), dims.data(), rank), ""); !s) return std::move(s).error();
    Shape shape;
    for (int64_t d : dims) {
        if (d < 0) return fail("model output has a negative dimension");
        shape.push_back(std::size_t(d));
    }
    const std::size_t n = element_count(shape);
    std::vector<float> data(n);
    // A tensor with a zero dimension has no elements, so its data pointer is never fetched and the
    // Tensor is built over an empty vector.
    if (n > 0) {
        void* raw = nullptr;
        // GetTensorMutableData takes a non-const value, but the data is only read here.
        if (auto s = ort::check(api.GetTensorMutableData(const_cast<OrtValue*>(value), &raw), ""); !s) {
            return std::move(s).error();
        }
        const float* src = static_cast<const float*>(raw);
        std::copy(src, src + n, data.begin());
    }
    return Tensor::from_data(std::move(shape), std::move(data));
}

// ONNX Runtime writes its profile as a JSON array with one event object per line. Sums the
// kernel time of each node and lists the nodes slowest first.
std::string summarise_profile(std::istream& in) {
    // Finds the value of "key" in a one-line JSON object by text search: a quoted string up to the
    // next quote, or else a run of digits and dots. For {"cat" : "Node", "dur" :1234} the key
    // "dur" gives "1234" and "cat" gives "Node". A missing key or colon gives an empty string.
    auto field = [](const std::string& line, const std::string& key) -> std::string {
        const std::string quoted = "\"" + key + "\"";
        auto pos = line.find(quoted);
        if (pos == std::string::npos) return {};
        pos = line.find(':', pos + quoted.size());
        if (pos == std::string::npos) return {};
        ++pos;
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos < line.size() && line[pos] == '"') {
            const auto end = line.find('"', pos + 1);
            return end == std::string::npos ? std::string() : line.substr(pos + 1, end - pos - 1);
        }
        auto end = pos;
        while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.')) ++end;
        return line.substr(pos, end - pos);
    };
    struct Entry {
        std::string op;
        long long micros = 0;
    };
    // Keyed by node name, so all kernel events of a node add up in one entry. After the stable
    // sort below, nodes with equal times stay in alphabetical order.
    std::map<std::string, Entry> nodes;
    long long total = 0;
    std::string line;
    const std::string suffix = "_kernel_time";
    while (std::getline(in, line)) {
        // Only per-node events whose name ends in "_kernel_time" are counted. The suffix is
        // stripped so the bare node name is the key, and a name made only of the suffix is
        // skipped.
        if (field(line, "cat") != "Node") continue;
        std::string name = field(line, "name");
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        name.resize(name.size() - suffix.size());
        const std::string dur = field(line, "dur");
        // stoll reads the leading integer, so a duration written as "12.5" counts as 12. A missing
        // duration counts as zero.
        const long long micros = dur.empty() ? 0 : std::stoll(dur);
        Entry& e = nodes[name];
        // The operator type is taken from the node's latest event.
        e.op = field(line, "op_name");
        e.micros += micros;
        // The total is the sum of all counted kernel times, which equals the sum of the listed
        // nodes.
        total += micros;
    }
    std::vector<std::pair<std::string, Entry>> sorted(nodes.begin(), nodes.end());
    // Sorts by descending time. Because the sort is stable, equal times keep their name order from
    // the map.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.micros > b.second.micros; });
    std::ostringstream out;
    for (const auto& [name, e] : sorted) out << e.op << ' ' << name << ": " << e.micros << "µs\n";
    out << "total: " << total << "µs\n";
    return out.str();
}

// A file prefix no other profiled run uses: process, thread and clock tick (ONNX Runtime adds
// the date and time).
std::string profile_prefix() {
    // Steady-clock ticks and a hash of the thread id keep concurrent profiled runs in one process
    // apart; the pid keeps processes apart.
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto thread = std::hash<std::thread::id>()(std::this_thread::get_id());
    const std::string name = "parvex-profile-" + std::to_string(::getpid()) + "-" + std::to_string(thread) + "-" +
                             std::to_string(tick);
    return (std::filesystem::temp_directory_path() / name).string();
}

}  // namespace

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

// Reinterprets the bytes as unsigned and forwards them to the other overload.
Result<Model> Model::load(std::span<const std::byte> bytes) {
    return load(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Builds the Impl step by step. Any failure returns the error, and the partly built Impl is
// destroyed with it.
Result<Model> Model::load(std::span<const std::uint8_t> bytes) {
    auto env = ort::acquire_environment();
    if (!env) return std::move(env).error();
    auto impl = std::make_unique<Impl>();
    // The bytes are copied so that a profiling session can be built from them later, whatever
    // happens to the caller's buffer.
    impl->bytes.assign(bytes.begin(), bytes.end());
    impl->env = std::move(env).value();
    auto session = create_session(impl->env.get(), impl->bytes, nullptr);
    if (!session) return std::move(session).error();
    impl->session = std::move(session).value();
    OrtMemoryInfo* raw_cpu = nullptr;
    // Arena-allocator CPU memory info, used only to describe where caller-owned input buffers
    // live.
    if (auto s = ort::check(ort::api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_cpu), ""); !s) {
        return std::move(s).error();
    }
    impl->cpu.reset(raw_cpu);
    // Inputs and outputs are read once here; inputs() and outputs() return these cached lists.
    auto inputs = list_nodes(impl->session.get(), true);
    if (!inputs) return std::move(inputs).error();
    impl->inputs = std::move(inputs).value();
    auto outputs = list_nodes(impl->session.get(), false);
    if (!outputs) return std::move(outputs).error();
    impl->outputs = std::move(outputs).value();
    return Model(std::move(impl));
}

const std::vector<NodeInfo>& Model::inputs() const { return impl_->inputs; }
const std::vector<NodeInfo>& Model::outputs() const { return impl_->outputs; }

// Requested outputs come back in the order of output_names. Each input is matched to the model by
// its name, not by its position.
Result<RunOutput> Model::run(std::span<const NamedInput> inputs, std::span<const std::string> output_names,
                             RunOptions options) const {
    const OrtApi& api = ort::api();
    // ONNX Runtime reads inputs from contiguous memory: strided views are copied first.
    std::vector<std::vector<float>> copies;
    // The OrtValues below wrap the data without owning it. Both the caller's tensors and the
    // copies, which last to the end of this function, therefore stay alive until Run has returned.
    std::vector<ort::OrtPtr<OrtValue>> values;
    std::vector<std::vector<int64_t>> dims;
    std::vector<const char*> input_names;
    copies.reserve(inputs.size());
    for (const auto& in : inputs) {
        const float* data = in.tensor.data();
        if (!in.tensor.is_contiguous()) {
            copies.push_back(in.tensor.to_vector());
            data = copies.back().data();
        }
        // dims holds each input's shape as int64 for ORT, one entry per input.
        auto& d = dims.emplace_back(in.tensor.shape().begin(), in.tensor.shape().end());
        OrtValue* raw = nullptr;
        static const float empty = 0.0f;  // a valid address for tensors without elements
        float* mutable_data = const_cast<float*>(data ? data : &empty);  // ONNX Runtime only reads inputs
        // The byte length is the element count times sizeof(float): a [1, 1, 48, 320] input has
        // 15360 elements.
        if (auto s = ort::check(api.CreateTensorWithDataAsOrtValue(
                                    impl_->cpu.get(), mutable_data, in.tensor.element_count() * sizeof(float),
                                    d.data(), d.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw),
                                "");
            !s) {
            return std::move(s).error();
        }
        values.emplace_back(raw);
        input_names.push_back(in.name.c_str());
    }
    std::vector<const OrtValue*> input_values;
    for (const auto& v : values) input_values.push_back(v.get());
    std::vector<const char*> out_names;
    for (const auto& n : output_names) out_names.push_back(n.c_str());
    std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);

    // profiling stays empty unless profiling is asked for. When it is, profiling owns the extra
    // session until run returns.
    ort::OrtPtr<OrtSession> profiling;
    std::string prefix;
    OrtSession* session = impl_->session.get();
    if (options.profile) {
        prefix = profile_prefix();
        auto s = create_session(impl_->env.get(), impl_->bytes, &prefix);
        if (!s) return std::move(s).error();
        profiling = std::move(s).value();
        session = profiling.get();
    }
    // A Run failure is kept in ran instead of being returned at once, so a profiling session's
    // report is still collected and its file removed.
    Status ran = ort::check(api.Run(session, nullptr, input_names.data(), input_values.data(), input_values.size(),
                                    out_names.data(), out_names.size(), raw_outputs.data()),
                            "");
    std::vector<ort::OrtPtr<OrtValue>> owned_outputs;
    // From here on, output values allocated by Run are owned, so every later return releases them,
    // failures included. Slots that Run left null stay null.
    for (OrtValue* v : raw_outputs) owned_outputs.emplace_back(v);

    RunOutput result;
    // The report is attached only when both the allocator lookup and SessionEndProfiling succeed.
    // SessionEndProfiling returns the path of the file ORT wrote.
    if (profiling) {
        OrtAllocator* allocator = nullptr;
        char* raw_file = nullptr;
        if (ort::check(api.GetAllocatorWithDefaultOptions(&allocator), "") &&
            ort::check(api.SessionEndProfiling(profiling.get(), allocator, &raw_file), "")) {
            ort::AllocatedText file(allocator, raw_file);
            const std::string path(file.view());
            std::ifstream in(path);
            result.profile_report = summarise_profile(in);
            std::error_code ignored;
            // Errors from removing the file are ignored, since the report has already been read.
            std::filesystem::remove(path, ignored);
        }
    }
    if (!ran) return std::move(ran).error();
    for (const auto& v : owned_outputs) {
        // A null slot after a successful Run is reported as a failure instead of being skipped, so
        // outputs keep their positions.
        if (!v) return fail("model produced no output");
        auto t = read_float_tensor(v.get());
        if (!t) return std::move(t).error();
        result.outputs.push_back(std::move(t).value());
    }
    return result;
}

// Uses the first declared input and output names. The output name is copied into a local string so
// the span passed to run points at storage that lives through the call.
Result<RunOutput> Model::run_first(const TensorView& input, RunOptions options) const {
    if (impl_->inputs.empty()) return fail("model has no inputs");
    if (impl_->outputs.empty()) return fail("model has no outputs");
    const NamedInput in{impl_->inputs.front().name, input};
    const std::string out = impl_->outputs.front().name;
    return run(std::span<const NamedInput>(&in, 1), std::span<const std::string>(&out, 1), options);
}

}  // namespace parvex
