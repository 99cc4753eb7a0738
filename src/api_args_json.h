#pragma once
// Reading the JSON body of a recognition request as ApiArgs, with fault descriptions worded
// and positioned like serde_json's, so that clients see the same texts as from other services.

#include <string>
#include <string_view>
#include <variant>

#include "api_messages.h"

namespace tillbrook {

// Why a body could not be read as ApiArgs. `syntax` separates text that is not JSON (400) from
// JSON of the wrong shape (422). `text` is the description with the field path in front when the
// fault lies inside a field, and " at line L column C" behind, e.g.
// "timestamp: invalid type: floating point `1.5`, expected i32 at line 1 column 40".
struct JsonFailure {
    bool syntax = false;
    std::string text;
};

// Reads a JSON object (or an array of the five values in declaration order) as ApiArgs, in one
// pass: the first fault in the text is the one reported.
std::variant<ApiArgs, JsonFailure> parse_api_args(std::string_view body);

}  // namespace tillbrook
