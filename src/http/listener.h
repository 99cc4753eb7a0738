#pragma once
// Binding the listening socket and the accept loop.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"
#include "result.h"

namespace tillbrook::http {

// Resolves `address` ("host:port"), binds and listens on the first resolved address that binds.
// Fails with the last bind error, or "could not resolve to any address".
Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& io, const std::string& address);

// "address:port" of a bound listener.
Result<std::string> local_address(const boost::asio::ip::tcp::acceptor& acceptor);

// Accepts connections forever, each served by a task of its own on `io`. Errors of
// one incoming connection are skipped at once; any other accept error pauses kAcceptBackoff.
boost::asio::awaitable<void> accept_loop(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                                         const Router& router);

}  // namespace tillbrook::http
