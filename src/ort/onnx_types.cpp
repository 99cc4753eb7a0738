/*
 * Translates between ONNX Runtime's tensor element codes and the program's `ElementType` in both
 * directions, and gives names for messages. `element_type_of` alone decides which codes are
 * supported, and both `element_type_name` and the first step of `element_type_label` go through
 * it, so a code added there becomes both supported and named. `onnx_element_type` is its inverse
 * and lists the same fourteen pairs; a supported type missing from it would map back to the
 * undefined code.
 */
#include "ort/onnx_types.h"

#include <fmt/format.h>

namespace tillbrook::ort {

// Only the fourteen codes below are accepted; every other code, including UNDEFINED, the complex
// types and the 8-bit and 4-bit types, yields nothing, which `describe` in the session helpers
// turns into an "unsupported element type" failure naming the input or output.
std::optional<ElementType> element_type_of(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::Float32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return ElementType::Uint8;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return ElementType::Int8;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return ElementType::Uint16;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return ElementType::Int16;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return ElementType::Int32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementType::Int64;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return ElementType::String;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return ElementType::Bool;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return ElementType::Float16;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return ElementType::Float64;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return ElementType::Uint32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return ElementType::Uint64;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return ElementType::Bfloat16;
        default: return std::nullopt;
    }
}

// Every `ElementType` enumerator has a case and there is no default, so each supported type maps
// back to the same code `element_type_of` accepted, e.g. Float64 to DOUBLE and back.
ONNXTensorElementDataType onnx_element_type(ElementType type) {
    switch (type) {
        case ElementType::Float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
        case ElementType::Uint8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
        case ElementType::Int8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
        case ElementType::Uint16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16;
        case ElementType::Int16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16;
        case ElementType::Int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
        case ElementType::Int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
        case ElementType::String: return ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING;
        case ElementType::Bool: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
        case ElementType::Float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
        case ElementType::Float64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
        case ElementType::Uint32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
        case ElementType::Uint64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
        case ElementType::Bfloat16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
    }
    // Reached only for a value outside the listed enumerators, such as one produced by a cast.
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// The qualified call sends a supported code to the program's own name for the mapped
// `ElementType`, not back into this overload.
std::optional<std::string_view> element_type_name(ONNXTensorElementDataType type) {
    auto known = element_type_of(type);
    if (!known) return std::nullopt;
    return tillbrook::element_type_name(*known);
}

// Tries three tiers in turn: FLOAT gives the supported name "Float32", COMPLEX64 is unsupported
// but listed and gives "Complex64", and an unlisted code such as 999 gives "element type 999".
std::string element_type_label(ONNXTensorElementDataType type) {
    if (auto name = element_type_name(type)) return std::string(*name);
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: return "Undefined";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "Complex64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "Complex128";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN: return "Float8E4M3FN";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ: return "Float8E4M3FNUZ";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2: return "Float8E5M2";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ: return "Float8E5M2FNUZ";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4: return "Uint4";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4: return "Int4";
        // The raw code is printed as an integer so that even codes newer than this switch still
        // produce a readable message.
        default: return fmt::format("element type {}", static_cast<int>(type));
    }
}

}  // namespace tillbrook::ort
