// HTTP/2 request headers are bounded after HPACK decoding: a small header block that names one
// 4 KiB dynamic-table entry thousands of times is answered 431 without reaching the handler with
// hundreds of MiB of fields, and the connection goes on serving its other streams.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/limits.h"
#include "http/router.h"
#include "http/session.h"

namespace tillbrook::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string out;
    const std::size_t n = payload.size();
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
    return out + payload;
}

constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kContinuation = 9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// GET / with :scheme http, :path / from the static table, :authority added to the dynamic table.
const std::string kGetPrefix = std::string("\x82\x86\x84\x41\x09localhost", 14);

// The same request plus "x-a: <4000 bytes>" added to the dynamic table (index 62), then that
// entry named once per byte for the rest of a 16 KiB HEADERS frame and eight full CONTINUATIONs:
// about 150 KB on the wire, about 590 MB of decoded fields.
std::string expanding_request(std::uint32_t stream) {
    std::string block = kGetPrefix;
    block += std::string("\x40\x03x-a\x7f", 6);
    const std::size_t extra = 4000 - 127;
    block += static_cast<char>((extra & 0x7f) | 0x80);
    block += static_cast<char>(extra >> 7);
    block += std::string(4000, 'v');
    block += std::string(16384 - block.size(), '\xbe');
    std::string out = frame(kHeaders, 0, stream, block);
    for (int k = 0; k < 8; ++k) {
        out += frame(kContinuation, k == 7 ? kEndHeaders : 0, stream, std::string(16384, '\xbe'));
    }
    return out;
}

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

Frame read_frame(tcp::socket& socket) {
    std::array<std::uint8_t, 9> head{};
    asio::read(socket, asio::buffer(head));
    Frame f;
    const std::size_t n = (std::size_t(head[0]) << 16) | (std::size_t(head[1]) << 8) | head[2];
    f.type = head[3];
    f.flags = head[4];
    f.stream = ((std::uint32_t(head[5]) << 24) | (std::uint32_t(head[6]) << 16) | (std::uint32_t(head[7]) << 8) |
                head[8]) & 0x7fffffffu;
    f.payload.resize(n);
    asio::read(socket, asio::buffer(f.payload));
    return f;
}

TEST(Http2HeaderLimit, ExpandingHeaderBlockIsRefusedAndTheConnectionGoesOn) {
    std::size_t largest_header_total = 0;
    int handled = 0;
    Router router;
    router.add("GET", "/", [&](Request& request) -> asio::awaitable<Reply> {
        std::size_t total = 0;
        for (const Header& h : request.headers) total += h.name.size() + h.value.size();
        largest_header_total = std::max(largest_header_total, total);
        ++handled;
        co_return text_reply(200, "ok");
    });

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::co_spawn(io, serve_connection(acceptor.accept(), router), asio::detached);
    std::thread server([&io] { io.run(); });

    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    asio::write(client, asio::buffer(preface + frame(kSettings, 0, 0, "") + expanding_request(1) +
                                     frame(kHeaders, kEndHeaders | kEndStream, 3, kGetPrefix)));

    std::optional<Frame> reply_of_1;  // HEADERS ending stream 1
    std::string body_of_3;
    bool ended_3 = false;
    std::string connection_fault;
    while (!(reply_of_1 && ended_3) && connection_fault.empty()) {
        Frame f;
        try {
            f = read_frame(client);
        } catch (const boost::system::system_error& e) {
            connection_fault = e.what();
            break;
        }
        if (f.type == 7) connection_fault = "GOAWAY: the connection was given up";
        if (f.stream == 1 && f.type == kHeaders && (f.flags & kEndStream)) reply_of_1 = f;
        if (f.type == kData && f.stream == 3) body_of_3 += f.payload;
        if (f.stream == 3 && (f.flags & kEndStream)) ended_3 = true;
    }
    client.close();
    server.join();

    ASSERT_EQ(connection_fault, "");
    ASSERT_TRUE(reply_of_1.has_value());
    // A header-only reply that is not 200 (static table entry 8, 0x88): the 431.
    ASSERT_FALSE(reply_of_1->payload.empty());
    EXPECT_NE(static_cast<std::uint8_t>(reply_of_1->payload[0]), 0x88);
    EXPECT_EQ(body_of_3, "ok");
    EXPECT_EQ(handled, 1);
    EXPECT_LE(largest_header_total, kHeaderLimit);
}

}  // namespace
}  // namespace tillbrook::http
