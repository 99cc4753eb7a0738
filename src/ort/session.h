#pragma once
// Session-level helpers over the loaded ONNX Runtime table: options, input and output
// descriptions, available providers and the model's custom metadata. Failure texts carry
// ONNX Runtime's message after the prefix named at each function.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "element_type.h"
#include "ort/api.h"
#include "result.h"

namespace tillbrook::ort {

// One input or output of a session as ONNX Runtime describes it.
struct TensorDescription {
    std::string name;
    ElementType type = ElementType::Float32;
    std::vector<std::int64_t> dims;  // -1 where dynamic
};

// Default options: no provider, no optimisation level, no thread counts.
// "Failed to create ONNX Runtime session options: ".
Result<OrtPtr<OrtSessionOptions>> default_session_options();

// Every input (or output), in the session's order. Prefixes: "Failed to get input or output
// count: ", "Failed to get input name: " / "Failed to get output name: ", "Failed to get type
// info: ", "Failed to cast type info to tensor info: ", "Failed to get tensor element type: ",
// "Failed to get dimensions count: ", "Failed to get dimensions: ". A value that is not a tensor,
// or a tensor of an element type outside `ElementType`, fails with a message naming it.
Result<std::vector<TensorDescription>> describe_inputs(const OrtSession* session);
Result<std::vector<TensorDescription>> describe_outputs(const OrtSession* session);

// The names of the execution providers the loaded library offers ("CPUExecutionProvider", ...).
Result<std::vector<std::string>> available_providers();

// The model's metadata; fails (ONNX Runtime's message) when the session has none to give.
Result<OrtPtr<OrtModelMetadata>> model_metadata(const OrtSession* session);

// A custom metadata value: nothing when the key is missing; fails when the lookup itself fails.
Result<std::optional<std::string>> lookup_custom_metadata(const OrtModelMetadata* metadata, const std::string& key);

}  // namespace tillbrook::ort
