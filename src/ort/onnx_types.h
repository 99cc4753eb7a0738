#pragma once
// Names of ONNX Runtime tensor element types as they appear in messages and printed summaries.

#include <optional>
#include <string_view>

#include <onnxruntime_c_api.h>

namespace tillbrook::ort {

// "Float32", "Uint8", "Int8", "Uint16", "Int16", "Int32", "Int64", "String", "Bool", "Float16",
// "Float64", "Uint32", "Uint64", "Bfloat16"; nothing for the types this program does not support
// (undefined, complex, 8-bit and 4-bit floats and integers, ...).
std::optional<std::string_view> element_type_name(ONNXTensorElementDataType type);

}  // namespace tillbrook::ort
