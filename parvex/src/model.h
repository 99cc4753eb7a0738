#pragma once
// A neural-network model of the OCR engine, run by ONNX Runtime through the service's
// dynamically loaded library and its process-wide environment.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "result.h"
#include "tensor.h"

namespace parvex {

// One declared dimension of a node: a fixed size, a symbolic name, or nothing at all
// (a dimension the model leaves unnamed and unsized).
struct Dim {
    std::variant<std::monostate, std::int64_t, std::string> value;

    static Dim fixed(std::int64_t size) { return Dim{size}; }
    static Dim symbolic(std::string name) { return Dim{std::move(name)}; }

    bool is_fixed() const { return std::holds_alternative<std::int64_t>(value); }
    std::optional<std::int64_t> size() const {
        if (auto* n = std::get_if<std::int64_t>(&value)) return *n;
        return std::nullopt;
    }
    friend bool operator==(const Dim&, const Dim&) = default;
};

// A model input or output: its name (the node id) and its declared shape, absent when the
// model declares none.
struct NodeInfo {
    std::string name;
    std::optional<std::vector<Dim>> shape;
};

struct NamedInput {
    std::string name;
    TensorView tensor;
};

// Per-run settings.
struct RunOptions {
    // When set, the run also produces ONNX Runtime's per-operator timing report. ONNX Runtime
    // profiles whole sessions, so such a run builds a profiling session of its own (tens of
    // milliseconds more).
    bool profile = false;
};

struct RunOutput {
    std::vector<Tensor> outputs;  // in the order requested
    // ONNX Runtime's per-operator timings, one line per node ("OpType node_name: 1234µs"),
    // slowest first, then "total: ...µs"; present only when profiling was asked for.
    std::optional<std::string> profile_report;
};

// A loaded model; immutable, and safe to run from several threads at once.
class Model {
public:
    // Loads a model from the bytes of an ONNX file. Fails with ONNX Runtime's message when the
    // bytes are not a model it can run, or when ONNX Runtime cannot be loaded.
    static Result<Model> load(std::span<const std::byte> bytes);
    static Result<Model> load(std::span<const std::uint8_t> bytes);

    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

    // Inputs and outputs in declaration order.
    const std::vector<NodeInfo>& inputs() const;
    const std::vector<NodeInfo>& outputs() const;

    // Runs the model on float tensors given by input name and returns the named outputs, which
    // must be float tensors.
    Result<RunOutput> run(std::span<const NamedInput> inputs, std::span<const std::string> output_names,
                          RunOptions options = {}) const;

    // Runs the model with `input` as its first input and returns its first output.
    Result<RunOutput> run_first(const TensorView& input, RunOptions options = {}) const;

private:
    struct Impl;
    explicit Model(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace parvex
