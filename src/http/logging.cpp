/*
 * Reads log filter directives from the environment, falling back to a built-in default, and builds
 * spdlog loggers that share one standard-output sink with a UTC line format. Parsed directives go
 * into g_directives under g_logging_mutex. level_for turns them into a level for any target name.
 * install_logging sets the default logger and registers each named target. logger() clones the
 * default logger for targets it has not seen yet. Because logger() clones the default logger and
 * reads g_directives, install_logging must run first.
 */
#include "http/logging.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include <boost/algorithm/string/predicate.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace tillbrook::http {
namespace {

// The active directives, set once by install_logging.
std::mutex g_logging_mutex;
// Read by logger() for every new target; always accessed under g_logging_mutex.
std::vector<LogDirective> g_directives;

// Only these six words are accepted, so a value such as "warning" or "critical" makes the whole
// directive list invalid; "error" maps to spdlog's err.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    using spdlog::level::level_enum;
    static constexpr std::pair<std::string_view, level_enum> kLevels[] = {
        {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
        {"warn", level_enum::warn},   {"error", level_enum::err},   {"off", level_enum::off},
    };
    for (const auto& [name, level] : kLevels) {
        if (boost::algorithm::iequals(word, name)) return level;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A target may contain ':', so "a::b" is accepted; a space or '=' inside it makes the whole list
// invalid.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
    }
    return true;
}

// The level names of the line format, upper case like other structured loggers print them.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
        // The table is indexed by spdlog's level order trace..off (0 to 6), with critical also
        // printed as "ERROR"; every name is five characters wide so messages line up.
        const auto name = kNames[static_cast<int>(msg.level)];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

}  // namespace

// Example: "info, tillbrook::http=debug,,ort" gives a bare info, tillbrook::http at debug, skips
// the empty item and sets ort to trace. A single bad item rejects the whole list rather than
// dropping that item.
std::optional<std::vector<LogDirective>> parse_log_directives(std::string_view text) {
    std::vector<LogDirective> directives;
    for (;;) {
        // For the last item find returns npos, and substr(0, npos) takes the rest of the text.
        const auto comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(item);
                if (level) {
                    directives.push_back(LogDirective{std::nullopt, *level});
                } else if (valid_target(item)) {
                    // A bare target enables everything for it.
                    directives.push_back(LogDirective{std::string(item), spdlog::level::trace});
                } else {
                    return std::nullopt;
                }
            } else {
                // Blanks around '=' are trimmed, so "ort = warn" is accepted.
                const auto target = trim(item.substr(0, eq));
                const auto level = parse_level(trim(item.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                directives.push_back(LogDirective{std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return directives;
}

// Example: with "info,tillbrook=warn,tillbrook::http=debug", target "tillbrook::http::session"
// matches both targets and the longer one gives debug. "tillbrookx" matches neither, because no
// "::" follows the prefix, and falls back to info.
spdlog::level::level_enum level_for(const std::vector<LogDirective>& directives, std::string_view target) {
    std::optional<spdlog::level::level_enum> bare;
    std::size_t best_length = 0;
    std::optional<spdlog::level::level_enum> best;
    for (const LogDirective& d : directives) {
        if (!d.target) {
            bare = d.level;
            continue;
        }
        const std::string& t = *d.target;
        const bool matches = target == t || (target.starts_with(t) && target.substr(t.size()).starts_with("::"));
        // With >=, a later directive for the same target overrides an earlier one; for bare levels
        // the last one also wins.
        if (matches && t.size() >= best_length) {
            best_length = t.size();
            best = d.level;
        }
    }
    if (best) return *best;
    // Without a bare level, unmatched targets are off and print nothing.
    return bare.value_or(spdlog::level::off);
}

void install_logging() {
    std::vector<LogDirective> directives;
    const char* env = std::getenv(kLogFilterVariable);
    std::optional<std::vector<LogDirective>> parsed;
    if (env) parsed = parse_log_directives(env);
    // An invalid variable falls back to the default silently. A variable that is set but empty
    // parses as an empty list, which turns every target off. The default is dereferenced on the
    // assumption that it always parses.
    directives = parsed ? std::move(*parsed) : *parse_log_directives(kDefaultLogDirective);

    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    const char* no_color = std::getenv("NO_COLOR");
    // Colour is forced even when standard output is not a terminal; only a non-empty NO_COLOR
    // disables it.
    sink->set_color_mode(no_color && *no_color ? spdlog::color_mode::never : spdlog::color_mode::always);

    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<UpperLevelFlag>('*');
    // %^ and %$ mark the coloured range around the custom '*' level flag; %f is microseconds.
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));

    std::lock_guard lock(g_logging_mutex);
    g_directives = directives;
    // The empty name matches no target directive, because valid_target rejects empty targets, so
    // the default logger gets only the bare level.
    auto fallback = std::make_shared<spdlog::logger>("", sink);
    fallback->set_level(level_for(g_directives, ""));
    spdlog::set_default_logger(fallback);
    // Targets named in the filter are registered now, so that code which looks its logger up
    // by name (or clones the default one) finds the filtered level.
    for (const LogDirective& d : g_directives) {
        // Names that are already registered, including duplicate directives for one target, are
        // skipped; such loggers keep the level they had.
        if (d.target && !spdlog::get(*d.target)) {
            auto named = std::make_shared<spdlog::logger>(*d.target, sink);
            named->set_level(level_for(g_directives, *d.target));
            spdlog::register_logger(named);
        }
    }
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    // Looking up first without the lock keeps repeat lookups cheap; the second lookup under the
    // lock stops two callers from both creating the logger.
    if (auto existing = spdlog::get(target)) return existing;
    std::lock_guard lock(g_logging_mutex);
    if (auto existing = spdlog::get(target)) return existing;
    // The clone shares the default logger's sink and formatter, so it keeps the same output and
    // format.
    auto created = spdlog::default_logger()->clone(target);
    created->set_level(level_for(g_directives, target));
    // Registration outside this mutex could take the name between the check and this call; in that
    // case the logger that won is returned.
    try {
        spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
        if (auto existing = spdlog::get(target)) return existing;
    }
    return created;
}

}  // namespace tillbrook::http
