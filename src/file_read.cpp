/*
 * Reads a whole file, either on the calling thread or from a coroutine through the blocking pool.
 * read_whole_file spawns read_on_pool on http::blocking_pool(), which calls the blocking reader,
 * and co_spawn hands the result back to the awaiting coroutine. The blocking reader opens the
 * file, stats it and reads 64 KiB chunks until end of file; FdCloser closes the descriptor on
 * every return path.
 */
#include "file_read.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/runtime.h"

namespace tillbrook {
namespace {

// Pairs the strerror text with the raw number, so code 13 reads as its message followed by " (os
// error 13)".
Error os_error(int code) { return fail(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"); }

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Wrapped in an optional because the spawn machinery needs a default-constructible result.
boost::asio::awaitable<std::optional<Result<std::vector<std::uint8_t>>>> read_on_pool(std::string path) {
    co_return read_whole_file_blocking(path);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_whole_file_blocking(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_error(errno);
    // A directory can be opened read-only, so it is turned away here with EISDIR instead of at the
    // first read.
    if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
    std::vector<std::uint8_t> bytes;
    // The size is only a capacity hint; the loop reads to end of file, so a file reporting size 0
    // or growing while read still comes back whole.
    bytes.reserve(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried; any other error discards the bytes read so far.
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_whole_file(std::string path) {
    // The read runs as a coroutine of the pool; its result is delivered back on our executor.
    auto result = co_await boost::asio::co_spawn(http::blocking_pool(), read_on_pool(std::move(path)),
                                                 boost::asio::use_awaitable);
    // The optional is always filled when control reaches here, because read_on_pool co_returns a
    // value on every path and exceptions propagate through co_await.
    co_return std::move(*result);
}

}  // namespace tillbrook
