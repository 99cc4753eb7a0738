// The router on any request target: it answers 404, 405 or 400, or reaches a handler whose
// captured segment is valid UTF-8 and non-empty.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "http/router.h"

using namespace tillbrook;

namespace {

// Echoes the captured segment as the body, so a 200 reply shows exactly what the router extracted.
boost::asio::awaitable<http::Reply> captured(http::Request& request) {
    co_return http::Reply{200, {}, std::string(request.param("file_name"))};
}

// 201 marks a fixed route, so the switch can tell it apart from captured's 200.
boost::asio::awaitable<http::Reply> fixed(http::Request&) { co_return http::Reply{201, {}, {}}; }

const http::Router& routes() {
    static const http::Router router = [] {
        http::Router r;
        r.add("GET", "/", fixed);
        r.add("POST", "/", fixed);
        r.add("POST", "/file/:file_name", captured);
        r.add("POST", "/api/recognition/agricultural", fixed);
        r.add("POST", "/api/recognition/meter", fixed);
        return r;
    }();
    return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in(data, size);
    // HEAD and PUT are registered on no path, so they reach the router's answers for unmatched
    // methods.
    static const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT"};
    http::Request request;
    request.method = kMethods[in.byte() % 4];
    // The rest of the input becomes the target unchanged, including NUL bytes and invalid UTF-8.
    request.target = std::string(in.rest());
    const http::Reply reply = fuzz::run_sync(routes().dispatch(request));
    switch (reply.status) {
        case 200:
            if (reply.body.empty() || !http::is_valid_utf8(reply.body)) std::abort();
            break;
        case 201:
        case 400:
        case 404:
        case 405:
            break;
        // Any other status is a finding; an exception thrown out of dispatch makes run_sync abort.
        default:
            std::abort();
    }
    return 0;
}
