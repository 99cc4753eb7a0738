#pragma once
// The ONNX Runtime C API, loaded with dlopen at run time (no link-time dependency).
//
// The library is loaded at most once per process and stays loaded until the process ends; the
// outcome of that one attempt, success or failure, is what every later call of `load_api` sees.
// Only functions that exist in C API version 15 (ONNX Runtime 1.16) may be called through the
// table, because that is the version requested from the library.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <onnxruntime_c_api.h>

#include "result.h"

namespace tillbrook::ort {

// The C API version requested from the library, and the oldest library minor version (1.x) that
// is accepted; a newer one works, with a warning in the log.
inline constexpr std::uint32_t requested_api_version = 15;
inline constexpr int oldest_minor_version = 16;

// Loads the library named by "ORT_DYLIB_PATH" (when set and not empty) or "libonnxruntime.so".
// A relative path is used from the directory of the running executable when the file exists
// there, else handed to the dynamic loader unchanged. Thread-safe; the first call decides.
Result<const OrtApi*> load_api();

// The table of an already loaded library. Only valid after `load_api` succeeded; every owner of
// an ONNX Runtime handle can rely on that, since it needed the table to get the handle.
const OrtApi& api();

// Turns a returned status into a result: success for null, else fail(prefix + ONNX Runtime's
// message). Takes ownership of the status and releases it.
Status check(OrtStatus* status, std::string_view prefix);

// Releases one kind of ONNX Runtime handle through the loaded table.
template <class T>
struct OrtDeleter;

#define TILLBROOK_ORT_DELETER(Type, release)                       \
    template <>                                                    \
    struct OrtDeleter<Type> {                                      \
        void operator()(Type* p) const noexcept { api().release(p); } \
    }

TILLBROOK_ORT_DELETER(OrtStatus, ReleaseStatus);
TILLBROOK_ORT_DELETER(OrtSession, ReleaseSession);
TILLBROOK_ORT_DELETER(OrtSessionOptions, ReleaseSessionOptions);
TILLBROOK_ORT_DELETER(OrtValue, ReleaseValue);
TILLBROOK_ORT_DELETER(OrtMemoryInfo, ReleaseMemoryInfo);
TILLBROOK_ORT_DELETER(OrtTypeInfo, ReleaseTypeInfo);
TILLBROOK_ORT_DELETER(OrtTensorTypeAndShapeInfo, ReleaseTensorTypeAndShapeInfo);
TILLBROOK_ORT_DELETER(OrtModelMetadata, ReleaseModelMetadata);
TILLBROOK_ORT_DELETER(OrtRunOptions, ReleaseRunOptions);
TILLBROOK_ORT_DELETER(OrtTensorRTProviderOptionsV2, ReleaseTensorRTProviderOptions);
TILLBROOK_ORT_DELETER(OrtCUDAProviderOptionsV2, ReleaseCUDAProviderOptions);
TILLBROOK_ORT_DELETER(OrtEnv, ReleaseEnv);

#undef TILLBROOK_ORT_DELETER

// The one owner of an ONNX Runtime handle: released on every path, failures included.
template <class T>
using OrtPtr = std::unique_ptr<T, OrtDeleter<T>>;

// A text allocated by an ONNX Runtime allocator (names, metadata values), freed with it.
class AllocatedText {
public:
    AllocatedText(OrtAllocator* allocator, char* text) : allocator_(allocator), text_(text) {}
    AllocatedText(AllocatedText&& other) noexcept
        : allocator_(other.allocator_), text_(std::exchange(other.text_, nullptr)) {}
    AllocatedText& operator=(AllocatedText&&) = delete;
    ~AllocatedText();

    std::string_view view() const { return text_ ? std::string_view(text_) : std::string_view(); }

private:
    OrtAllocator* allocator_;  // borrowed; the default allocator lives as long as the library
    char* text_;
};

}  // namespace tillbrook::ort
