#include "ort/log.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace tillbrook::ort {

std::shared_ptr<spdlog::logger> logger() {
    if (auto existing = spdlog::get(log_target)) return existing;
    // Serialises our own registration; someone else registering the name first is fine too.
    static std::mutex registration;
    std::lock_guard lock(registration);
    if (auto existing = spdlog::get(log_target)) return existing;
    auto created = spdlog::default_logger()->clone(log_target);
    try {
        // Keeps the default logger's level: the service's filter has set it for unnamed targets.
        spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
        if (auto existing = spdlog::get(log_target)) return existing;
    }
    return created;
}

}  // namespace tillbrook::ort
