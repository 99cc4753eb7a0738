#pragma once
// The structured logger: spdlog loggers named by target ("tillbrook", "ort", ...), filtered by a
// directive list "target=level,..." (a bare "level" sets the level of every other target).
// Lines go to standard output as "<UTC time> <LEVEL> <target>: <message>".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace tillbrook::http {

// The filter used when the environment gives none or an invalid one.
inline constexpr std::string_view kDefaultLogDirective = "example_stream_to_file=debug";
// The environment variable holding the directives.
inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

struct LogDirective {
    std::optional<std::string> target;  // none: applies to every target
    spdlog::level::level_enum level;
};

// Parses "target=level,level,..."; no value for an invalid list. Levels: trace, debug, info,
// warn, error, off (case-insensitive). An empty item is skipped.
std::optional<std::vector<LogDirective>> parse_log_directives(std::string_view text);

// The level of `target` under `directives`: the directive with the longest target that equals
// `target` or is a "::"-separated prefix of it, else the bare level, else off.
spdlog::level::level_enum level_for(const std::vector<LogDirective>& directives, std::string_view target);

// Installs the filter read from kLogFilterVariable and the standard-output sink (colour unless
// NO_COLOR is set and non-empty). Call once, before any logger is used.
void install_logging();

// The logger of `target`, registered with its filtered level on first use. Thread-safe.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace tillbrook::http
