/*
 * Looks at the first bytes of an accepted connection to choose the protocol, then hands the
 * socket, the bytes already read and the router to that protocol's session. The HTTP/1.1 session
 * receives the unconsumed buffer itself, while the HTTP/2 session gets a string copy of the
 * preface bytes.
 */
#include "http/session.h"

#include <algorithm>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/sessions_internal.h"

namespace tillbrook::http {
namespace {
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const Router& router) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    boost::beast::flat_buffer buffer;
    // Read until the bytes either differ from the preface or hold all of it.
    for (;;) {
        const auto data = buffer.cdata();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        const std::size_t n = std::min(seen.size(), kClientPreface.size());
        // Any mismatch in the prefix seen so far means HTTP/1.1. An empty buffer matches
        // trivially, so the first pass always reads.
        if (seen.substr(0, n) != kClientPreface.substr(0, n)) break;
        if (seen.size() >= kClientPreface.size()) {
            co_await run_http2(std::move(socket), std::string(seen), router);
            co_return;
        }
        // A read error, including the peer closing, ends the coroutine before any protocol session
        // runs.
        auto [ec, got] = co_await socket.async_read_some(buffer.prepare(4096), as_tuple(use_awaitable));
        if (ec) co_return;
        buffer.commit(got);
    }
    co_await run_http1(std::move(socket), std::move(buffer), router);
}

}  // namespace tillbrook::http
