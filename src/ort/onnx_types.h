#pragma once
// ONNX Runtime's tensor element type codes, mapped to and from the program's own `ElementType`.

#include <optional>
#include <string>
#include <string_view>

#include <onnxruntime_c_api.h>

#include "element_type.h"

namespace tillbrook::ort {

// Nothing for the types the program does not support (undefined, complex, 8-bit floats, ...).
std::optional<ElementType> element_type_of(ONNXTensorElementDataType type);

// ONNX Runtime's code for a supported type.
ONNXTensorElementDataType onnx_element_type(ElementType type);

// "Float32", "Uint8", ... for the supported types; nothing for the others.
std::optional<std::string_view> element_type_name(ONNXTensorElementDataType type);

// A name for any element type code, for messages: the supported names above, else ONNX's own
// ("Complex64", "Float8E4M3FN", ...), else "element type <code>".
std::string element_type_label(ONNXTensorElementDataType type);

}  // namespace tillbrook::ort
