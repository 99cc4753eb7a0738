#include "ort/element_type.h"

namespace tillbrook::ort {

std::optional<std::string_view> element_type_name(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "Float32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "Uint8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "Int8";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "Uint16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "Int16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "Int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "Int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "Float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "Float64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "Uint32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "Uint64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "Bfloat16";
        default: return std::nullopt;
    }
}

}  // namespace tillbrook::ort
