#include "ort/api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "ort/log.h"

namespace tillbrook::ort {
namespace {

namespace fs = std::filesystem;

constexpr const char* default_library = "libonnxruntime.so";

// The table of the loaded library, set once by the successful load; never reset, because the
// library is never unloaded.
std::atomic<const OrtApi*> loaded_table{nullptr};

std::string library_path_setting() {
    const char* value = std::getenv("ORT_DYLIB_PATH");
    return value && *value ? std::string(value) : std::string(default_library);
}

// A relative path is looked up beside the running executable first.
std::string resolve_library_path(const std::string& configured) {
    fs::path path(configured);
    if (path.is_absolute()) return configured;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return configured;
    fs::path beside = exe.parent_path() / path;
    if (fs::exists(beside, ec)) return beside.string();
    return configured;
}

// The minor version of a "1.x[.y]" version string, or nothing when it cannot be read.
std::optional<int> minor_version(const char* text) {
    if (!text) return std::nullopt;
    std::string_view v(text);
    auto first_dot = v.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    v.remove_prefix(first_dot + 1);
    int minor = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), minor);
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    return minor;
}

Result<const OrtApi*> load_once() {
    const std::string path = resolve_library_path(library_path_setting());
    // Never closed: the library stays loaded until the process ends.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(fmt::format("Failed to load ONNX Runtime library `{}`: {}", path,
                                why ? why : "unknown error"));
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    if (!get_api_base) {
        return fail(fmt::format("Failed to load ONNX Runtime library `{}`: no symbol OrtGetApiBase", path));
    }
    const OrtApiBase* base = get_api_base();
    if (!base) return fail(fmt::format("ONNX Runtime library `{}` returned no API base", path));

    const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
    std::optional<int> minor = minor_version(version);
    if (!minor) {
        return fail(fmt::format("ONNX Runtime library `{}` has an unreadable version \"{}\"", path,
                                version ? version : ""));
    }
    if (*minor < oldest_minor_version) {
        return fail(fmt::format("ONNX Runtime library `{}` has version {}, but 1.{} or later is required",
                                path, version, oldest_minor_version));
    }
    if (*minor > oldest_minor_version) {
        logger()->warn("ONNX Runtime library `{}` has version {}, newer than the 1.{} this program was written for",
                       path, version, oldest_minor_version);
    }
    const OrtApi* table = base->GetApi ? base->GetApi(requested_api_version) : nullptr;
    if (!table) {
        return fail(fmt::format("ONNX Runtime library `{}` (version {}) does not offer C API version {}", path,
                                version, requested_api_version));
    }
    loaded_table.store(table, std::memory_order_release);
    return table;
}

}  // namespace

Result<const OrtApi*> load_api() {
    // The first caller loads; all others, concurrent or later, get the same outcome.
    static const Result<const OrtApi*> outcome = load_once();
    return outcome;
}

const OrtApi& api() { return *loaded_table.load(std::memory_order_acquire); }

Status check(OrtStatus* status, std::string_view prefix) {
    if (!status) return success();
    OrtPtr<OrtStatus> owned(status);
    const char* message = api().GetErrorMessage(status);
    return fail(fmt::format("{}{}", prefix, message ? message : ""));
}

AllocatedText::~AllocatedText() {
    if (text_) {
        // Freeing a name cannot usefully fail; a status would only report a wrong allocator.
        OrtPtr<OrtStatus> ignored(api().AllocatorFree(allocator_, text_));
    }
}

}  // namespace tillbrook::ort
