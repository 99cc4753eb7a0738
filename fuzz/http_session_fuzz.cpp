// Raw bytes into a served connection: a loopback TCP pair, the server side run by
// serve_connection (HTTP/1.1, or HTTP/2 after the client preface) with a router of stub
// handlers that read bodies the ways the real handlers do. The connection must end by itself
// once the client stops sending, without fault or leak.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api_messages.h"
#include "fuzz_support.h"
#include "http/limits.h"
#include "http/multipart.h"
#include "http/router.h"
#include "http/session.h"

using namespace tillbrook;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

boost::asio::awaitable<http::Reply> page(http::Request&) { co_return http::text_reply(200, std::string(700, 'p')); }

// Like accept_form: parts one by one, each part's data read whole.
boost::asio::awaitable<http::Reply> form(http::Request& request) {
    auto boundary = http::multipart_boundary(request.header("content-type"));
    if (!boundary) co_return http::text_reply(400, "no boundary");
    http::MultipartReader reader(*request.body, *boundary, http::kBufferedBodyLimit);
    std::string sizes;
    for (;;) {
        auto part = co_await reader.next_part();
        if (!part || !part.value()) break;
        std::size_t n = 0;
        for (;;) {
            auto chunk = co_await reader.next_chunk();
            if (!chunk) co_return http::text_reply(500, chunk.error().message);
            if (!chunk.value()) break;
            n += chunk.value()->size();
        }
        sizes += std::to_string(n) + "\n";
    }
    co_return http::text_reply(200, sizes);
}

// Like save_request_body: the raw body read whole.
boost::asio::awaitable<http::Reply> raw(http::Request& request) {
    auto body = co_await http::read_body(*request.body, http::kRawBodyLimit);
    if (!body) co_return http::text_reply(500, body.error().message);
    co_return http::text_reply(200, std::string(request.param("file_name")) + std::to_string(body.value().size()));
}

// The JSON routes' request reading, then the echo as the reply.
boost::asio::awaitable<http::Reply> json(http::Request& request) {
    auto args = co_await read_api_args(request);
    if (auto* reply = std::get_if<http::Reply>(&args)) co_return std::move(*reply);
    co_return api_reply(RESULT_OK, format_echo(std::get<ApiArgs>(args)), {});
}

// Answers without reading the body: the session drains or drops it.
boost::asio::awaitable<http::Reply> ignore_body(http::Request&) { co_return http::text_reply(200, "ignored"); }

const http::Router& routes() {
    static const http::Router router = [] {
        http::Router r;
        r.add("GET", "/", page);
        r.add("POST", "/", form);
        r.add("POST", "/file/:file_name", raw);
        r.add("POST", "/api/recognition/agricultural", json);
        r.add("POST", "/api/recognition/meter", ignore_body);
        return r;
    }();
    return router;
}

struct Loopback {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

// Sends everything, then half-closes; the replies are read concurrently (so that neither side
// blocks on a full socket buffer) until the server closes.
asio::awaitable<void> send_all(tcp::socket& socket, std::string bytes) {
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> read_all(tcp::socket& socket) {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Loopback loop;
    tcp::socket client_side(loop.io);
    client_side.connect(loop.acceptor.local_endpoint());
    tcp::socket server_side = loop.acceptor.accept();
    asio::co_spawn(loop.io, http::serve_connection(std::move(server_side), routes()), asio::detached);
    asio::co_spawn(loop.io, send_all(client_side, std::string(reinterpret_cast<const char*>(data), size)),
                   asio::detached);
    asio::co_spawn(loop.io, read_all(client_side), asio::detached);
    loop.io.run();
    loop.io.restart();
    return 0;
}
