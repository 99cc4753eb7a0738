#pragma once
// A text written as a double-quoted string literal, the way messages quote paths and metadata
// values: backslash, double quote, tab, carriage return, line feed and NUL escaped as \\ \" \t \r
// \n \0, other control characters as \u{hex}; everything else, non-ASCII included, unchanged.
// For m.onnx: "m.onnx" (with the quotes).

#include <string>
#include <string_view>

namespace tillbrook {

std::string string_literal(std::string_view text);

}  // namespace tillbrook
