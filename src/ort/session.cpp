/*
 * Reads what an open ONNX Runtime session exposes (its inputs and outputs, the model's custom
 * metadata) and the providers the library offers, turning each C API status into a `Result`
 * through `check`. `describe_all` fetches the default allocator once and hands it to `describe`
 * for every index, which gathers name, element type and dimensions for one input or output and
 * stops at the first failing call. Each handle or text the library returns is given an owner
 * (`OrtPtr`, `AllocatedText`) right after the call that produced it, so every early return
 * releases what was obtained so far. All functions go through `api()` and so need `load_api` to
 * have succeeded.
 */
#include "ort/session.h"

#include <fmt/format.h>

#include "ort/onnx_types.h"

namespace tillbrook::ort {
namespace {

// Describes input or output `index` of `session`.
Result<TensorDescription> describe(const OrtSession* session, bool input, std::size_t index, OrtAllocator* allocator) {
    const OrtApi& ort = api();
    const char* kind = input ? "input" : "output";
    char* raw_name = nullptr;
    // The name is allocated with the caller's allocator so `AllocatedText` can free it with the
    // same one; it is wrapped before the next call so a later failure still frees it.
    Status status = check(input ? ort.SessionGetInputName(session, index, allocator, &raw_name)
                                : ort.SessionGetOutputName(session, index, allocator, &raw_name),
                          input ? "Failed to get input name: " : "Failed to get output name: ");
    if (!status) return std::move(status).error();
    AllocatedText name(allocator, raw_name);

    OrtTypeInfo* raw_info = nullptr;
    status = check(input ? ort.SessionGetInputTypeInfo(session, index, &raw_info)
                         : ort.SessionGetOutputTypeInfo(session, index, &raw_info),
                   "Failed to get type info: ");
    if (!status) return std::move(status).error();
    // `info` owns the tensor info that the cast below borrows, so it must stay alive until the
    // dimensions have been read.
    OrtPtr<OrtTypeInfo> info(raw_info);

    const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // borrowed from `info`
    status = check(ort.CastTypeInfoToTensorInfo(info.get(), &tensor), "Failed to cast type info to tensor info: ");
    if (!status) return std::move(status).error();
    // A successful cast that leaves the pointer null is treated as a non-tensor value; the name is
    // already known here, so the message can carry it.
    if (!tensor) return fail(fmt::format("Model {} `{}` is not a tensor", kind, name.view()));

    ONNXTensorElementDataType onnx_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    status = check(ort.GetTensorElementType(tensor, &onnx_type), "Failed to get tensor element type: ");
    if (!status) return std::move(status).error();
    // An unsupported code is reported by its ONNX label, e.g. a COMPLEX64 input `x` fails with
    // "Model input `x` has the unsupported element type Complex64".
    std::optional<ElementType> type = element_type_of(onnx_type);
    if (!type) {
        return fail(fmt::format("Model {} `{}` has the unsupported element type {}", kind, name.view(),
                                element_type_label(onnx_type)));
    }

    std::size_t rank = 0;
    status = check(ort.GetDimensionsCount(tensor, &rank), "Failed to get dimensions count: ");
    if (!status) return std::move(status).error();
    // The count comes first so the vector is sized exactly for the `rank` entries GetDimensions
    // writes, e.g. a rank-4 input with a dynamic batch reads as {-1, 3, 640, 640}.
    std::vector<std::int64_t> dims(rank);
    status = check(ort.GetDimensions(tensor, dims.data(), rank), "Failed to get dimensions: ");
    if (!status) return std::move(status).error();
    // The name is copied into a std::string here because `name` frees the library's text when the
    // function returns.
    return TensorDescription{std::string(name.view()), *type, std::move(dims)};
}

Result<std::vector<TensorDescription>> describe_all(const OrtSession* session, bool input) {
    const OrtApi& ort = api();
    OrtAllocator* allocator = nullptr;  // the default allocator is owned by the library
    Status status = check(ort.GetAllocatorWithDefaultOptions(&allocator), "Failed to get default allocator: ");
    if (!status) return std::move(status).error();
    std::size_t count = 0;
    // Both directions share one prefix, so this message does not say whether the input or output
    // count failed.
    status = check(input ? ort.SessionGetInputCount(session, &count) : ort.SessionGetOutputCount(session, &count),
                   "Failed to get input or output count: ");
    if (!status) return std::move(status).error();
    std::vector<TensorDescription> all;
    // Stops at the first index that fails; the caller never receives a partial list.
    for (std::size_t i = 0; i < count; ++i) {
        auto one = describe(session, input, i, allocator);
        if (!one) return std::move(one).error();
        all.push_back(std::move(one).value());
    }
    return all;
}

}  // namespace

Result<OrtPtr<OrtSessionOptions>> default_session_options() {
    OrtSessionOptions* options = nullptr;
    Status status = check(api().CreateSessionOptions(&options), "Failed to create ONNX Runtime session options: ");
    if (!status) return std::move(status).error();
    return OrtPtr<OrtSessionOptions>(options);
}

Result<std::vector<std::string>> available_providers() {
    char** names = nullptr;
    int count = 0;
    Status status = check(api().GetAvailableProviders(&names, &count), "Failed to get available providers: ");
    if (!status) return std::move(status).error();
    // The names are copied out before the library's array is released just below.
    std::vector<std::string> out(names, names + count);
    // The release's own status is owned only so that it is freed; a failed release does not fail
    // the call.
    OrtPtr<OrtStatus> ignored(api().ReleaseAvailableProviders(names, count));
    return out;
}

Result<OrtPtr<OrtModelMetadata>> model_metadata(const OrtSession* session) {
    OrtModelMetadata* raw = nullptr;
    // An empty prefix makes the failure text ONNX Runtime's message alone; `task_from_metadata`
    // replaces it with its own advice anyway.
    Status status = check(api().SessionGetModelMetadata(session, &raw), "");
    if (!status) return std::move(status).error();
    return OrtPtr<OrtModelMetadata>(raw);
}

Result<std::optional<std::string>> lookup_custom_metadata(const OrtModelMetadata* metadata, const std::string& key) {
    OrtAllocator* allocator = nullptr;
    Status status = check(api().GetAllocatorWithDefaultOptions(&allocator), "");
    if (!status) return std::move(status).error();
    char* raw = nullptr;
    status = check(api().ModelMetadataLookupCustomMetadataMap(metadata, allocator, key.c_str(), &raw), "");
    if (!status) return std::move(status).error();
    // A missing key is a success with a null value, which becomes an empty optional; only a failed
    // status is an error.
    if (!raw) return std::optional<std::string>();
    // The value is copied into a std::string before `value` frees the library's copy at the end of
    // the scope.
    AllocatedText value(allocator, raw);
    return std::optional<std::string>(std::string(value.view()));
}

// Inputs and outputs share `describe_all`; only the flag differs.
Result<std::vector<TensorDescription>> describe_inputs(const OrtSession* session) {
    return describe_all(session, true);
}

Result<std::vector<TensorDescription>> describe_outputs(const OrtSession* session) {
    return describe_all(session, false);
}

}  // namespace tillbrook::ort
