#pragma once
// The log target of ONNX Runtime's own messages and of the loader: the spdlog logger "ort".

#include <memory>

#include <spdlog/logger.h>

namespace tillbrook::ort {

inline constexpr const char* log_target = "ort";

// The registered logger named "ort". When nobody has registered it yet (the service registers the
// targets its log filter names), it is registered as a copy of the default logger, sinks and level.
// Thread-safe.
std::shared_ptr<spdlog::logger> logger();

}  // namespace tillbrook::ort
