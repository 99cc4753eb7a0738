#pragma once
// The two protocol sessions behind serve_connection; included only by the session sources.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/router.h"

namespace tillbrook::http {

// `buffer` holds bytes already read from the socket (the start of the first request).
boost::asio::awaitable<void> run_http1(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                       const Router& router);

// `received` holds bytes already read, beginning with the client preface.
boost::asio::awaitable<void> run_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                       const Router& router);

}  // namespace tillbrook::http
