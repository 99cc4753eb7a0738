#pragma once
// Tensor element types of model inputs and outputs, named as in messages and printed summaries.
// Types outside this list (complex numbers, 8-bit and 4-bit floats, ...) are not supported.

#include <string_view>

namespace tillbrook {

enum class ElementType { Float32, Uint8, Int8, Uint16, Int16, Int32, Int64, String, Bool, Float16, Float64, Uint32,
                         Uint64, Bfloat16 };

constexpr std::string_view element_type_name(ElementType type) {
    switch (type) {
        case ElementType::Float32: return "Float32";
        case ElementType::Uint8: return "Uint8";
        case ElementType::Int8: return "Int8";
        case ElementType::Uint16: return "Uint16";
        case ElementType::Int16: return "Int16";
        case ElementType::Int32: return "Int32";
        case ElementType::Int64: return "Int64";
        case ElementType::String: return "String";
        case ElementType::Bool: return "Bool";
        case ElementType::Float16: return "Float16";
        case ElementType::Float64: return "Float64";
        case ElementType::Uint32: return "Uint32";
        case ElementType::Uint64: return "Uint64";
        case ElementType::Bfloat16: return "Bfloat16";
    }
    return "Float32";
}

}  // namespace tillbrook
