// HTTP/2 over cleartext with prior knowledge, on nghttp2. One session per connection; the
// reader, the writer and the stream handlers all run on a strand of their own, so the nghttp2
// session is never touched from two threads. Request bodies are flow-controlled: the
// window is given back only as the handler takes chunks.

#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "http/limits.h"
#include "http/sessions_internal.h"

namespace tillbrook::http {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// A wake-up flag for one waiting coroutine on the same strand.
class Signal {
public:
    // A timer set to never expire serves as the wait object: notify sets the flag and cancels,
    // waking a suspended waiter; a flag set before wait makes it return at once, so no notify is
    // lost. Several notifies before one wait collapse into one wake-up.
    explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}
    void notify() {
        pending_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        if (!pending_) {
            timer_.expires_at(asio::steady_timer::time_point::max());
            co_await timer_.async_wait(as_tuple(use_awaitable));
        }
        pending_ = false;
    }

private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDeleter {
    void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
struct OptionDeleter {
    void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

// Shared between the nghttp2 callbacks, which fill it, and the stream's handler through Http2Body;
// the shared_ptr keeps it alive after on_stream_close erases it from streams_.
struct Stream {
    explicit Stream(std::int32_t id, const asio::any_io_executor& executor) : id(id), data_ready(executor) {}
    std::int32_t id;
    Request request;
    std::optional<std::uint64_t> content_length;
    std::deque<std::string> chunks;  // received, not yet taken by the handler
    bool request_ended = false;      // END_STREAM received
    bool closed = false;             // the stream is gone (reset or finished)
    bool draining = false;           // the handler is done: further body bytes are dropped
    std::size_t dropped = 0;
    std::size_t header_bytes = 0;    // decoded request header fields so far
    bool headers_too_large = false;  // past kHeaderLimit: answered 431 without the handler
    Signal data_ready;
    Reply reply;
    // Offset into reply.body of the next byte read_reply hands to nghttp2.
    std::size_t reply_sent = 0;
};

class Http2Session;

class Http2Body final : public BodyReader {
public:
    Http2Body(Http2Session& session, std::shared_ptr<Stream> stream) : session_(session), stream_(std::move(stream)) {}
    asio::awaitable<Result<std::optional<std::string>>> next() override;
    std::optional<std::uint64_t> declared_length() const override { return stream_->content_length; }

private:
    Http2Session& session_;
    std::shared_ptr<Stream> stream_;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
    // `strand` serialises everything of this connection: reader, writer and stream handlers.
    Http2Session(tcp::socket socket, const Router& router, asio::any_io_executor strand)
        : socket_(std::move(socket)), router_(router), strand_(std::move(strand)), write_wanted_(strand_) {}

    // Registers the callbacks with `this` as user data, turns off automatic window updates, queues
    // the SETTINGS frame and sets the connection window; false if any nghttp2 object cannot be
    // created.
    bool start() {
        nghttp2_session_callbacks* raw_callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return false;
        std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &on_stream_close);

        nghttp2_option* raw_option = nullptr;
        if (nghttp2_option_new(&raw_option) != 0) return false;
        std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
        // Without this, nghttp2 would credit the window as data arrives, and a slow handler could
        // have an unbounded queue of chunks.
        nghttp2_option_set_no_auto_window_update(option.get(), 1);

        nghttp2_session* raw = nullptr;
        if (nghttp2_session_server_new2(&raw, callbacks.get(), this, option.get()) != 0) return false;
        session_.reset(raw);

        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        };
        if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
        // Sets the connection window to kConnectionWindow outright rather than adding to it.
        nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        return true;
    }

    // Bytes already taken from the socket before this session are fed first; `self` keeps the
    // session alive while the coroutine is suspended.
    asio::awaitable<void> read_loop(std::string received) {
        auto self = shared_from_this();
        if (!feed(received)) {
            close();
            co_return;
        }
        // nghttp2 runs the callbacks synchronously inside each feed, on this strand.
        std::array<std::uint8_t, 16 * 1024> buffer;
        while (!closed_) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
            if (ec) break;
            if (!feed({reinterpret_cast<const char*>(buffer.data()), n})) break;
        }
        close();
    }

    // Collects nghttp2's output into `out` until it has nothing more or 64 KiB, writes that, and
    // loops; with nothing to send it waits on write_wanted_. It exits once the session wants
    // neither read nor write, or on any error, and it is the loop that shuts the socket.
    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        std::string out;
        while (!closed_) {
            for (;;) {
                const std::uint8_t* data = nullptr;
                // The returned pointer is valid only until the next call, so the bytes are copied
                // into `out` at once.
                const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
                if (n < 0) {
                    close();
                    break;
                }
                if (n == 0) break;
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
                // Batches of 64 KiB bound the buffer and let the reader and handlers on the strand
                // run between writes.
                if (out.size() >= 64 * 1024) break;
            }
            if (!out.empty()) {
                auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), as_tuple(use_awaitable));
                out.clear();
                if (ec) break;
                // Loops without waiting, since a reply body may still have frames to produce.
                continue;
            }
            if (closed_) break;
            if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())) break;
            co_await write_wanted_.wait();
        }
        close();
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    // Takes one received chunk for the handler of `stream`, giving its window back.
    void consumed(Stream& stream, std::size_t bytes) {
        if (closed_) return;
        // A closed stream has no window of its own left, so only the connection window is
        // credited.
        if (stream.closed) {
            nghttp2_session_consume_connection(session_.get(), bytes);
        } else {
            nghttp2_session_consume(session_.get(), stream.id, bytes);
        }
        // Wakes the writer so the WINDOW_UPDATE frames go out.
        write_wanted_.notify();
    }

    bool closed() const { return closed_; }

    // Credits the window for discarded bytes; once more than kDrainLimit have been dropped while
    // the client is still sending, the stream is reset with NO_ERROR, and request_ended makes that
    // happen once only.
    void drop(Stream& stream, std::size_t bytes) {
        nghttp2_session_consume(session_.get(), stream.id, bytes);
        stream.dropped += bytes;
        if (stream.dropped > kDrainLimit && !stream.request_ended) {
            nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
            stream.request_ended = true;
        }
    }

private:
    // A negative result is a fatal session error. The writer is always woken, since processing can
    // queue frames such as a SETTINGS acknowledgement or a reply.
    bool feed(std::string_view bytes) {
        const ssize_t n = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                   bytes.size());
        write_wanted_.notify();
        return n >= 0;
    }

    // Idempotent. Marks every stream closed and wakes its handler so Http2Body::next fails, wakes
    // the writer so it exits, and cancels the socket so a pending read completes.
    void close() {
        if (closed_) return;
        closed_ = true;
        for (auto& [id, stream] : streams_) {
            stream->closed = true;
            stream->data_ready.notify();
        }
        streams_.clear();
        write_wanted_.notify();
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }

    // The body reader lives in this coroutine frame, so request.body is valid only while the
    // request is dispatched.
    asio::awaitable<void> handle(std::shared_ptr<Stream> stream) {
        auto self = shared_from_this();
        Http2Body body(*this, stream);
        stream->request.body = &body;
        Reply reply;
        try {
            reply = co_await router_.dispatch(stream->request);
        } catch (const std::exception& e) {
            reply = text_reply(500, e.what());
        }
        // With the connection or the stream gone, no reply is sent.
        if (closed_ || stream->closed) co_return;
        // The rest of an unread body is dropped (its window given back) so that the client can
        // finish sending and read the reply; past kDrainLimit the stream is reset instead.
        stream->draining = true;
        for (const std::string& chunk : stream->chunks) drop(*stream, chunk.size());
        stream->chunks.clear();
        respond(*stream, std::move(reply));
        write_wanted_.notify();
    }

    // HEAD or an empty body sends the headers alone, ending the stream; otherwise read_reply
    // streams the body from stream.reply. The reply is stored in the Stream so the body outlives
    // this call, and the provider refers to the Stream by raw pointer.
    void respond(Stream& stream, Reply reply) {
        const bool head_only = stream.request.method == "HEAD";
        const std::string status = std::to_string(reply.status);
        const std::string length = std::to_string(reply.body.size());
        std::vector<nghttp2_nv> headers;
        auto add = [&](std::string_view name, std::string_view value) {
            headers.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                                         name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        add(":status", status);
        if (!reply.content_type.empty()) add("content-type", reply.content_type);
        add("content-length", length);
        stream.reply = std::move(reply);
        if (head_only || stream.reply.body.empty()) {
            nghttp2_submit_response(session_.get(), stream.id, headers.data(), headers.size(), nullptr);
        } else {
            nghttp2_data_provider provider{};
            provider.source.ptr = &stream;
            provider.read_callback = &read_reply;
            nghttp2_submit_response(session_.get(), stream.id, headers.data(), headers.size(), &provider);
        }
    }

    static Http2Session& self_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    std::shared_ptr<Stream> find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    // Copies up to `length` bytes from the current offset and sets EOF on the last piece. A
    // 40000-byte body asked for in 16384-byte pieces goes out as 16384, 16384, then 7232 with EOF.
    static ssize_t read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(length, stream.reply.body.size() - stream.reply_sent);
        std::memcpy(buf, stream.reply.body.data() + stream.reply_sent, n);
        stream.reply_sent += n;
        if (stream.reply_sent == stream.reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = self_of(user_data);
        // Only a request's header block opens a Stream; trailers and other HEADERS frames create
        // none.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        self.streams_[frame->hd.stream_id] = std::make_shared<Stream>(frame->hd.stream_id, self.strand_);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        auto& self = self_of(user_data);
        // Fields of trailer blocks are ignored.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = self.find(frame->hd.stream_id);
        if (!stream) return 0;
        // Bounded after decoding: one HPACK byte can name a 4 KiB field of the dynamic table, so a
        // small header block could otherwise expand to hundreds of MiB. Past the limit the fields
        // are no longer kept (the block is still decoded, keeping the HPACK state in step).
        stream->header_bytes += namelen + valuelen;
        if (stream->header_bytes > kHeaderLimit) stream->headers_too_large = true;
        if (stream->headers_too_large) return 0;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        // Of the pseudo-headers only :method and :path are kept; regular fields, content-length
        // included, go into the header list.
        if (n == ":method") {
            stream->request.method = v;
        } else if (n == ":path") {
            stream->request.target = v;
        } else if (!n.starts_with(':')) {
            if (n == "content-length") {
                std::uint64_t declared = 0;
                // A value that does not parse leaves content_length unset, though the field is
                // still stored.
                if (std::from_chars(v.data(), v.data() + v.size(), declared).ec == std::errc{}) {
                    stream->content_length = declared;
                }
            }
            stream->request.headers.push_back(Header{std::string(n), std::string(v)});
        }
        return 0;
    }

    // Runs once a whole frame has been received. A request's HEADERS either gets a 431 at once,
    // with draining set so its body is dropped, or spawns the handler on the strand; any other
    // HEADERS only wakes the body reader. END_STREAM on HEADERS or DATA marks the body complete.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& self = self_of(user_data);
        auto stream = self.find(frame->hd.stream_id);
        if (!stream) return 0;
        const bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (frame->hd.type == NGHTTP2_HEADERS) {
            if (ended) stream->request_ended = true;
            if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && stream->headers_too_large) {
                stream->draining = true;
                self.respond(*stream, Reply{431, {}, {}});
                self.write_wanted_.notify();
            } else if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                asio::co_spawn(self.strand_, self.handle(stream), asio::detached);
            } else {
                stream->data_ready.notify();
            }
        } else if (frame->hd.type == NGHTTP2_DATA && ended) {
            stream->request_ended = true;
            stream->data_ready.notify();
        }
        return 0;
    }

    // Data for an unknown stream credits the connection window so the connection does not stall.
    // Otherwise chunks are queued with their window held back until the handler takes them, which
    // bounds each stream's queue by kStreamWindow.
    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t len, void* user_data) {
        auto& self = self_of(user_data);
        auto stream = self.find(id);
        if (!stream) {
            nghttp2_session_consume_connection(session, len);
            return 0;
        }
        if (stream->draining) {
            self.drop(*stream, len);
            return 0;
        }
        stream->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
        stream->data_ready.notify();
        return 0;
    }

    // Queued chunks no one will read have their connection window given back, since the stream's
    // own window is gone; the handler is woken so next() sees the close.
    static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user_data) {
        auto& self = self_of(user_data);
        auto stream = self.find(id);
        if (!stream) return 0;
        stream->closed = true;
        std::size_t unread = 0;
        for (const auto& chunk : stream->chunks) unread += chunk.size();
        stream->chunks.clear();
        if (unread) nghttp2_session_consume_connection(session, unread);
        stream->data_ready.notify();
        self.streams_.erase(id);
        return 0;
    }

    tcp::socket socket_;
    const Router& router_;
    asio::any_io_executor strand_;
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    Signal write_wanted_;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    bool closed_ = false;
};

// Queued chunks come first, even after END_STREAM or a close, and each taken chunk gives its
// window back. An empty optional means END_STREAM with nothing queued; a close before that is a
// failure.
asio::awaitable<Result<std::optional<std::string>>> Http2Body::next() {
    for (;;) {
        if (!stream_->chunks.empty()) {
            std::string chunk = std::move(stream_->chunks.front());
            stream_->chunks.pop_front();
            session_.consumed(*stream_, chunk.size());
            co_return std::optional<std::string>(std::move(chunk));
        }
        if (stream_->request_ended) co_return std::optional<std::string>();
        if (stream_->closed || session_.closed()) co_return fail("error reading a body from connection: stream closed");
        co_await stream_->data_ready.wait();
    }
}

}  // namespace

// `received` holds bytes already read from the socket and goes to read_loop. Both loops hold
// shared_from_this, so the session lives while either runs; if start fails, the session and its
// socket are destroyed here.
asio::awaitable<void> run_http2(tcp::socket socket, std::string received, const Router& router) {
    asio::any_io_executor strand = asio::make_strand(socket.get_executor());
    // The descriptor moves to a socket bound to the strand, so its completions land there directly.
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) co_return;
    tcp::socket stranded(strand);
    // release detaches the descriptor from the original socket, and assign adopts it into the
    // stranded one.
    stranded.assign(protocol, socket.release(ec), ec);
    if (ec) co_return;
    auto session = std::make_shared<Http2Session>(std::move(stranded), router, strand);
    if (!session->start()) co_return;
    asio::co_spawn(strand, session->write_loop(), asio::detached);
    asio::co_spawn(strand, session->read_loop(std::move(received)), asio::detached);
}

}  // namespace tillbrook::http
