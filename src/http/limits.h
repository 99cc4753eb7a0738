#pragma once
// The server's limits, in one place. Sizes are in bytes.

#include <chrono>
#include <cstddef>

namespace tillbrook::http {

// Buffered request bodies (JSON routes) and multipart bodies, counted over the whole body.
inline constexpr std::size_t kBufferedBodyLimit = 2 * 1024 * 1024;

// The raw-body upload holds the whole body in memory; bounded so that one client cannot
// exhaust the memory of the process.
inline constexpr std::size_t kRawBodyLimit = 256 * 1024 * 1024;

// Size of the chunks a streamed body is handed out in.
inline constexpr std::size_t kBodyChunkSize = 64 * 1024;

// Request head (request line and header fields) of HTTP/1.1; for HTTP/2 the decoded header
// fields of one request.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// Header block of one multipart part.
inline constexpr std::size_t kPartHeaderLimit = 8 * 1024;

// After a reply, the unread rest of a request body is read and dropped up to this size so that
// the connection can be kept; a longer rest closes the connection instead.
inline constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;

// Pause after an accept error that is not about one connection (e.g. out of descriptors).
inline constexpr std::chrono::seconds kAcceptBackoff{1};

// HTTP/2: streams one client may open at once, and the receive windows we advertise.
inline constexpr unsigned kMaxConcurrentStreams = 100;
inline constexpr int kStreamWindow = 1024 * 1024;
inline constexpr int kConnectionWindow = 16 * 1024 * 1024;

// Threads of the blocking pool (whole-file reads).
inline constexpr std::size_t kBlockingThreads = 4;

// Free memory goes back to the system once no recognition or upload has finished for
// kIdleTrimDelay (http/idle_trim.h); checked every kIdleTrimPoll.
inline constexpr std::chrono::milliseconds kIdleTrimDelay{1000};
inline constexpr std::chrono::milliseconds kIdleTrimPoll{250};

}  // namespace tillbrook::http
