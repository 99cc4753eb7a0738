// HTTP/1.1 with Boost.Beast: keep-alive, pipelined requests answered in order (one request is
// read, handled and answered before the next is parsed), bodies streamed to the handler.

#include <array>
#include <exception>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "http/limits.h"
#include "http/sessions_internal.h"

namespace tillbrook::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of the request in `parser`, read from the socket chunk by chunk.
class Http1Body final : public BodyReader {
public:
    // When the client sent "Expect: 100-continue", the interim reply is held back until the
    // handler first asks for body bytes, so a handler that never reads the body never makes the
    // client send it.
    Http1Body(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, bool expects_continue)
        : socket_(socket), buffer_(buffer), parser_(parser), continue_pending_(expects_continue) {}

    // Each call yields one non-empty chunk of at most kBodyChunkSize bytes, an empty optional once
    // the parser has the whole body, or a failure; the 100 Continue is written just before the
    // first socket read.
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        while (!parser_.is_done()) {
            if (continue_pending_) {
                // The client waits for our go-ahead before it sends the body.
                continue_pending_ = false;
                continue_sent_ = true;
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), as_tuple(use_awaitable));
                if (ec) co_return fail("error writing to connection: " + ec.message());
            }
            // A buffer_body parser writes body bytes straight into the memory given by data/size
            // and lowers size by what it filled, so the chunk is allocated at full size here and
            // shrunk after the read.
            std::string chunk(kBodyChunkSize, '\0');
            parser_.get().body().data = chunk.data();
            parser_.get().body().size = chunk.size();
            auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, as_tuple(use_awaitable));
            // need_buffer only means the supplied chunk is full and the parser wants another; for
            // a full chunk it is the normal outcome.
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                // Recorded so that drain gives up on this connection instead of reading on from an
                // unknown position.
                failed_ = true;
                co_return fail("error reading a body from connection: " + ec.message());
            }
            // Bytes filled are the capacity minus what is left; for example, if size fell by 300,
            // the chunk becomes 300 bytes. A read that consumed only framing fills nothing, and
            // the loop reads again rather than return an empty chunk.
            chunk.resize(kBodyChunkSize - parser_.get().body().size);
            if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
        }
        co_return std::optional<std::string>();
    }

    // Present only when the request carried Content-Length; a chunked body reports no length.
    std::optional<std::uint64_t> declared_length() const override {
        if (auto length = parser_.content_length()) return *length;
        return std::nullopt;
    }

    // True when the client still waits for "100 Continue", i.e. has sent none of the body.
    bool body_withheld() const { return continue_pending_; }
    bool failed() const { return failed_; }

private:
    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool continue_pending_;
    bool continue_sent_ = false;
    bool failed_ = false;
};

// Reads and drops the unread rest of the body; true when the connection can be kept.
asio::awaitable<bool> drain(Http1Body& body, Parser& parser) {
    // The body's bytes must all be consumed before the next request can be parsed, so any doubt
    // about the stream ends the connection.
    if (body.failed()) co_return false;
    // The client was never told to send the body, so it is not read here; the connection is closed
    // instead.
    if (body.body_withheld()) co_return false;
    // A declared body past kDrainLimit is not read at all.
    if (auto declared = parser.content_length(); declared && *declared > kDrainLimit) co_return false;
    std::size_t dropped = 0;
    while (!parser.is_done()) {
        auto chunk = co_await body.next();
        if (!chunk || !chunk.value()) co_return false;
        dropped += chunk.value()->size();
        // Chunked bodies have no declared length, so the running count caps them too.
        if (dropped > kDrainLimit) co_return false;
    }
    co_return true;
}

// A Connection header is added only where the choice differs from the version's default: close for
// HTTP/1.1, keep-alive for HTTP/1.0. Content-Length is the body size even for HEAD, whose body is
// not written.
std::string response_head(const Reply& reply, unsigned version, bool keep_alive) {
    const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status));
    std::string head;
    head.reserve(128);
    head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(reply.status);
    head += ' ';
    head += reason;
    head += "\r\n";
    if (!reply.content_type.empty()) {
        head += "Content-Type: ";
        head += reply.content_type;
        head += "\r\n";
    }
    head += "Content-Length: ";
    head += std::to_string(reply.body.size());
    head += "\r\n";
    if (!keep_alive && version >= 11) head += "Connection: close\r\n";
    if (keep_alive && version < 11) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

// Any std::exception from a handler becomes a 500 text reply carrying its message, so the request
// is still answered and the connection loop goes on.
asio::awaitable<Reply> dispatch_guarded(const Router& router, Request& request) {
    try {
        co_return co_await router.dispatch(request);
    } catch (const std::exception& e) {
        co_return text_reply(500, e.what());
    }
}

}  // namespace

// `buffer` is the parser's read buffer from the start, so bytes it already holds are parsed before
// the socket is read.
asio::awaitable<void> run_http1(tcp::socket socket, beast::flat_buffer buffer, const Router& router) {
    try {
        for (;;) {
            Parser parser;
            // Without this, Beast's default body limit would reject large uploads before any route
            // sees them.
            parser.body_limit(boost::none);  // limits belong to the routes
            parser.header_limit(kHeaderLimit);
            auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, as_tuple(use_awaitable));
            if (ec) {
                // A peer that went away or a cancelled read ends the loop silently; any other
                // header error, such as malformed input or a head past kHeaderLimit, gets a 400
                // with Connection: close first.
                if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                    ec != asio::error::operation_aborted) {
                    bhttp::response<bhttp::empty_body> bad{bhttp::status::bad_request, 11};
                    bad.keep_alive(false);
                    bad.prepare_payload();
                    co_await bhttp::async_write(socket, bad, as_tuple(use_awaitable));
                }
                break;
            }
            const auto& head = parser.get();
            Request request;
            request.method = std::string(head.method_string());
            request.target = std::string(head.target());
            request.headers.reserve(8);
            // Copied into owned strings, so the Request holds no views into the parser's header
            // storage.
            for (const auto& field : head) {
                request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
            }
            const bool head_only = head.method() == bhttp::verb::head;
            const bool wants_keep_alive = head.keep_alive();
            const unsigned version = head.version();
            // Expect is honoured only for HTTP/1.1, and its value is compared without regard to
            // case.
            const bool expects_continue =
                version >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue");

            Http1Body body(socket, buffer, parser, expects_continue);
            // The body reader lives in this frame; the pointer is valid only while the request is
            // dispatched.
            request.body = &body;
            Reply reply = co_await dispatch_guarded(router, request);

            // Draining is tried only when the client wants keep-alive and the handler left body
            // unread; the result decides the Connection header written next.
            const bool keep = wants_keep_alive && (parser.is_done() || co_await drain(body, parser));

            // The head is written by hand: it is the whole per-reply cost of the hot path.
            std::string head_text = response_head(reply, version, keep);
            // Head and body go out in one gather write; for HEAD the body buffer is empty.
            std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text),
                                                      asio::buffer(head_only ? std::string_view() : reply.body)};
            auto [wec, written] = co_await asio::async_write(socket, buffers, as_tuple(use_awaitable));
            if (wec || !keep) break;
        }
    } catch (const std::exception&) {
        // A fault ends this connection only.
    }
    // Errors are ignored, as the socket may already be broken.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace tillbrook::http
