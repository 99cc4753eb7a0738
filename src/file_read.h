#pragma once
// Whole-file reads off the runtime's worker threads.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.h"

namespace tillbrook {

// Reads the file at `path` whole on the process-wide blocking pool; the calling coroutine waits
// without holding its worker thread and resumes on its own executor. Failure text: the OS error,
// e.g. "No such file or directory (os error 2)".
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_whole_file(std::string path);

// The same read, blocking the calling thread.
Result<std::vector<std::uint8_t>> read_whole_file_blocking(const std::string& path);

}  // namespace tillbrook
