#pragma once
// Where a module writes the console lines the service prints (provider notices, timing lines):
// standard output in the service, a buffer in tests. Each call writes one complete text.

#include <functional>
#include <string_view>

namespace tillbrook {

using ConsoleSink = std::function<void(std::string_view text)>;

// Writes each text to standard output at once.
ConsoleSink standard_output();

}  // namespace tillbrook
