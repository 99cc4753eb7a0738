#pragma once
// Serving one accepted connection. The first bytes pick the protocol: the HTTP/2 client preface
// (prior knowledge, h2c) selects HTTP/2, anything else HTTP/1.1. Both share the router.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.h"

namespace tillbrook::http {

// Serves the connection until the client closes it or a protocol error ends it. HTTP/1.1 runs as
// this one coroutine; HTTP/2 moves to coroutines on a strand of its own. Never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const Router& router);

}  // namespace tillbrook::http
