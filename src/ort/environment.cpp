#include "ort/environment.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "ort/log.h"

namespace tillbrook::ort {
namespace {

constexpr const char* log_identifier = "YOLOv8";

// The process-wide environment guard: the live environment, if any, and the lock under which it
// is created, shared and released.
struct SharedEnvironment {
    std::mutex lock;
    OrtEnv* env = nullptr;  // owned by the shares below; released when `users` drops to zero
    long users = 0;
};

SharedEnvironment& shared_environment() {
    static SharedEnvironment instance;
    return instance;
}

spdlog::level::level_enum level_of(OrtLoggingLevel severity) {
    switch (severity) {
        case ORT_LOGGING_LEVEL_VERBOSE: return spdlog::level::trace;
        case ORT_LOGGING_LEVEL_INFO: return spdlog::level::debug;
        case ORT_LOGGING_LEVEL_WARNING: return spdlog::level::warn;
        case ORT_LOGGING_LEVEL_ERROR: return spdlog::level::err;
        case ORT_LOGGING_LEVEL_FATAL: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

// Called by ONNX Runtime on its own threads; must not throw.
void forward_to_log(void* /*param*/, OrtLoggingLevel severity, const char* category, const char* logid,
                    const char* code_location, const char* message) noexcept {
    try {
        auto log = logger();
        auto level = level_of(severity);
        if (!log->should_log(level)) return;
        log->log(level, "[{} {}] {}: {}", logid ? logid : "", category ? category : "",
                 code_location ? code_location : "", message ? message : "");
    } catch (...) {
        // A log line that cannot be written is dropped.
    }
}

void release_share(OrtEnv*) {
    SharedEnvironment& shared = shared_environment();
    std::lock_guard guard(shared.lock);
    if (--shared.users == 0) {
        OrtPtr<OrtEnv> last(shared.env);
        shared.env = nullptr;
    }
}

}  // namespace

Result<std::shared_ptr<OrtEnv>> acquire_environment() {
    auto table = load_api();
    if (!table) return std::move(table).error();
    SharedEnvironment& shared = shared_environment();
    std::lock_guard guard(shared.lock);
    if (!shared.env) {
        OrtEnv* created = nullptr;
        Status status = check((*table)->CreateEnvWithCustomLogger(forward_to_log, nullptr, ORT_LOGGING_LEVEL_VERBOSE,
                                                                  log_identifier, &created),
                              "Failed to create ONNX Runtime environment: ");
        if (!status) return std::move(status).error();
        shared.env = created;
    }
    ++shared.users;
    return std::shared_ptr<OrtEnv>(shared.env, release_share);
}

}  // namespace tillbrook::ort
