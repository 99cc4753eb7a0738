/*
 * Implements the accessors of Request and read_body. Header lookup walks the headers in order and
 * compares names case-insensitively; parameter lookup compares names exactly. read_body gathers
 * the body's chunks into one string and stops at the byte limit.
 */
#include "http/message.h"

#include <boost/algorithm/string/predicate.hpp>

namespace tillbrook::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (boost::algorithm::iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    // A missing parameter and a captured empty value both come back as an empty view.
    return {};
}

boost::asio::awaitable<Result<std::string>> read_body(BodyReader& body, std::size_t limit) {
    // A too-large announced length fails before any byte is read, leaving the body unread.
    if (auto declared = body.declared_length(); declared && *declared > limit) {
        co_return fail(std::string(kLengthLimitExceeded));
    }
    std::string bytes;
    for (;;) {
        Result<std::optional<std::string>> chunk = co_await body.next();
        if (!chunk) co_return std::move(chunk).error();
        if (!chunk.value()) break;
        // Comparing against the remaining room avoids overflow, since bytes.size() never exceeds
        // limit. Example: limit 10, 8 bytes held and a 3-byte chunk gives 3 > 2, which fails.
        if (chunk.value()->size() > limit - bytes.size()) co_return fail(std::string(kLengthLimitExceeded));
        bytes += *chunk.value();
    }
    co_return bytes;
}

}  // namespace tillbrook::http
