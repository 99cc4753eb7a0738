#pragma once
// The request and reply types the handlers see. They carry no socket and no protocol state:
// the HTTP/1.1 and HTTP/2 sessions fill a Request and write the Reply they get back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.h"

namespace tillbrook::http {

// The body of a request as a stream of chunks. Owned by the session; valid while the handler
// runs. Not thread-safe: one reader at a time.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // The next chunk (never empty), or no value at the end of the body. A failure is a
    // transport error (client went away, malformed framing) with its text.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
    // The length the client announced (Content-Length), when it did.
    virtual std::optional<std::uint64_t> declared_length() const = 0;
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and query, percent-encoded
    std::vector<Header> headers;
    std::vector<std::pair<std::string, std::string>> params;  // captured path segments, decoded
    BodyReader* body = nullptr;

    // The first header of that name (case-insensitive), or no value.
    std::optional<std::string_view> header(std::string_view name) const;
    // The captured path segment `name`; empty when the route has none.
    std::string_view param(std::string_view name) const;
};

struct Reply {
    unsigned status = 200;
    std::string content_type;  // no Content-Type header when empty
    std::string body;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

inline Reply text_reply(unsigned status, std::string text) {
    return Reply{status, std::string(kTextPlain), std::move(text)};
}

// The failure text of read_body when the body is longer than its limit.
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

// Reads the whole body, at most `limit` bytes. Fails with kLengthLimitExceeded when the body
// (or its announced length) is longer, otherwise with the transport's text.
boost::asio::awaitable<Result<std::string>> read_body(BodyReader& body, std::size_t limit);

}  // namespace tillbrook::http
