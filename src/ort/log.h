#pragma once
// The log target of ONNX Runtime's own messages and of the loader: the spdlog logger "ort".

#include <memory>

#include <spdlog/logger.h>

namespace tillbrook::ort {

inline constexpr const char* log_target = "ort";

// The registered logger named "ort". When nobody has registered it yet, it is registered as a copy
// of the default logger's sinks, with the level the registry holds for its name. Thread-safe.
std::shared_ptr<spdlog::logger> logger();

}  // namespace tillbrook::ort
