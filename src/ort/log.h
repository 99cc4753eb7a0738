#pragma once
// The log target of ONNX Runtime's own messages and of the loader: the spdlog logger "ort".

#include <memory>

#include <spdlog/logger.h>

namespace tillbrook::ort {

inline constexpr const char* log_target = "ort";

// The registered logger named "ort"; registered as a copy of the default logger's sinks and level
// when nobody has registered it yet. Thread-safe.
std::shared_ptr<spdlog::logger> logger();

}  // namespace tillbrook::ort
