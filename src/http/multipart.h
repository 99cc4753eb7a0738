#pragma once
// A streaming multipart/form-data reader (RFC 7578 over RFC 2046 framing). Parts are handed out
// one after another; a part's data is a stream of chunks, so no part is held whole unless the
// caller collects it. The byte limit counts the whole body, across all parts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "result.h"

namespace tillbrook::http {

// The boundary of a "multipart/form-data; boundary=..." content type (quoted or not); no value
// for any other media type or a missing or empty boundary.
std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type);

// The Content-Disposition parameters of one part. `filename` is present (possibly empty) when
// the header carries a filename parameter.
struct PartHead {
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

// Parses the parameters of a Content-Disposition value such as
// `form-data; name="file"; filename="a b.jpg"` (values quoted with \-escapes, or bare tokens).
PartHead parse_content_disposition(std::string_view value);

class MultipartReader {
public:
    // `body` must outlive the reader.
    MultipartReader(BodyReader& body, std::string boundary, std::size_t limit);

    // The next part, after skipping whatever is left of the current one; no value after the
    // closing delimiter. A failure (malformed framing, limit reached, transport error) ends the
    // reading.
    boost::asio::awaitable<Result<std::optional<PartHead>>> next_part();

    // The next chunk of the current part's data; no value at the end of the part. A failure
    // ends the reading.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();

private:
    enum class State { Preamble, AfterDelimiter, Data, Done, Failed };

    // Appends the next body chunk to the buffer; false at the end of the body.
    boost::asio::awaitable<Result<bool>> fill();
    boost::asio::awaitable<Status> skip_to_first_delimiter();
    boost::asio::awaitable<Result<std::optional<PartHead>>> read_head();
    Error failed(std::string text);

    BodyReader& body_;
    std::string delimiter_;  // "\r\n--" boundary
    std::size_t limit_;
    std::size_t received_ = 0;
    std::string buffer_;
    State state_ = State::Preamble;
};

}  // namespace tillbrook::http
