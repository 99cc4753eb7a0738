#pragma once
// The process-wide ONNX Runtime environment.
//
// ONNX Runtime permits one environment per process. Everything that needs one while it is alive
// (image-model backends, OCR models) shares the same one through `acquire_environment`; it is
// created by the first user, with the log identifier "YOLOv8", severity VERBOSE and ONNX Runtime's
// messages going to the "ort" logger, and released with the last user. Creation, sharing and
// release happen under one process-wide lock.

#include <memory>

#include "ort/api.h"
#include "result.h"

namespace tillbrook::ort {

// One user's share of the process-wide environment; the environment is released when the last
// share is dropped. Loads the library first when needed (its failure text is passed on).
// Failure: "Failed to create ONNX Runtime environment: " + ONNX Runtime's message.
Result<std::shared_ptr<OrtEnv>> acquire_environment();

}  // namespace tillbrook::ort
