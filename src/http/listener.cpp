/*
 * Binds the server's listening socket and runs its accept loop. bind_listener splits "host:port",
 * resolves both parts numerically and returns the first resolved endpoint that opens, binds and
 * listens. local_address reports the endpoint that was actually bound. accept_loop then waits for
 * connections forever and starts a detached serve_connection task for each one. os_error_text and
 * concerns_one_connection shape how failures are reported and whether the loop pauses.
 */
#include "http/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/limits.h"
#include "http/logging.h"
#include "http/session.h"

namespace tillbrook::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The text of an OS error as the service prints it, e.g. "Address already in use (os error 98)".
std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    }
    return ec.message();
}

// These errors come from a single incoming connection that failed before accept completed, so
// retrying at once is harmless; anything else may recur immediately and would spin the loop.
bool concerns_one_connection(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

}  // namespace

Result<tcp::acceptor> bind_listener(asio::io_context& io, const std::string& address) {
    // Splitting at the last colon keeps colons in the host part, so "::1:8080" gives host "::1"
    // and port "8080".
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail("invalid socket address");
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    // The numeric flags mean no name lookup is done; a host such as "localhost" fails with the
    // resolver's error instead of being looked up.
    auto results = resolver.resolve(address.substr(0, colon), address.substr(colon + 1),
                                    tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (ec) return fail(os_error_text(ec));
    std::optional<std::string> last_error;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(io);
        const tcp::endpoint endpoint = entry.endpoint();
        // The || chain stops at the first failing step, leaving its error in ec; the acceptor of a
        // failed endpoint is closed when it goes out of scope before the next try.
        if (acceptor.open(endpoint.protocol(), ec) || acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
            acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
            // Only the most recent failure is kept, so the reported error belongs to the last
            // endpoint tried.
            last_error = os_error_text(ec);
            continue;
        }
        return acceptor;
    }
    if (last_error) return fail(*last_error);
    return fail("could not resolve to any address");
}

Result<std::string> local_address(const tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    const tcp::endpoint endpoint = acceptor.local_endpoint(ec);
    if (ec) return fail(os_error_text(ec));
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor& acceptor, const Router& router) {
    asio::steady_timer backoff(io);
    for (;;) {
        // as_tuple returns errors as values instead of throwing, so a failed accept cannot end the
        // coroutine.
        auto [ec, socket] = co_await acceptor.async_accept(io, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (concerns_one_connection(ec)) continue;
            logger("tillbrook")->error("accept error: {}", os_error_text(ec));
            // One timer is reused for every pause; the loop retries after it whether or not the
            // wait itself failed.
            backoff.expires_after(kAcceptBackoff);
            co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        // A failure to disable Nagle's algorithm is ignored; the connection is still served.
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        // Detached, so the loop does not wait for the connection; the router is passed by
        // reference and must outlive every connection task.
        asio::co_spawn(executor, serve_connection(std::move(socket), router), asio::detached);
    }
}

}  // namespace tillbrook::http
