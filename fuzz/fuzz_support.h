#pragma once
// Shared pieces of the fuzz targets: running a coroutine to its end on a private io_context
// and a byte reader that turns fuzz input into choices.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/message.h"
#include "../tests/support/chunked_body.h"

namespace tillbrook::fuzz {

// Runs `task` to completion on a fresh single-threaded io_context and returns its value.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); }, boost::asio::detached);
    io.run();
    if (!out) std::abort();  // the coroutine threw or never finished: a finding
    return std::move(*out);
}

// Consumes fuzz input from the front: small choices first, the rest as payload.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
    std::string_view take(std::size_t n) {
        n = n < size_ ? n : size_;
        std::string_view out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }
    std::string_view rest() { return take(size_); }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Splits `text` into non-empty chunks whose lengths come from `choices` (1..256 bytes each).
inline std::vector<std::string> split_chunks(std::string_view text, Bytes& choices) {
    std::vector<std::string> chunks;
    while (!text.empty()) {
        std::size_t n = std::size_t(choices.byte()) + 1;
        if (n > text.size()) n = text.size();
        chunks.emplace_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return chunks;
}

}  // namespace tillbrook::fuzz
