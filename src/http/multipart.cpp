/*
 * Reads a multipart body incrementally as a state machine: Preamble, then AfterDelimiter, then
 * Data, back to AfterDelimiter for each further part, and Done at the closing "--"; Failed is
 * sticky. fill appends body chunks to buffer_ and counts them against the limit. The other steps
 * search buffer_ for the delimiter and consume what they recognise. When no delimiter is found,
 * part data is handed out while keeping a tail that could be the start of one. next_part drains
 * any unread data of the current part through next_chunk before it parses the next head.
 */
#include "http/multipart.h"

#include <boost/algorithm/string/predicate.hpp>

#include "http/limits.h"

namespace tillbrook::http {
namespace {

// Trims only spaces and tabs, the blanks allowed inside header lines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits "a; k=v; k2="x;y"" into the first item and the parameters, honouring quotes.
struct Parameter {
    std::string name;
    std::string value;
};

// Example: `form-data; name="f"; filename="a\"b"` gives first "form-data" and parameters name=f
// and filename=a"b. A parameter without '=' gets an empty value, empty names are dropped, and
// duplicates are kept in order.
std::vector<Parameter> parameters_of(std::string_view text, std::string* first) {
    std::vector<Parameter> out;
    std::size_t i = 0;
    auto skip_ws = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    const std::size_t semi = text.find(';');
    if (first) *first = std::string(trim(text.substr(0, semi)));
    if (semi == std::string_view::npos) return out;
    i = semi + 1;
    while (i < text.size()) {
        skip_ws();
        std::size_t name_start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
        std::string name(trim(text.substr(name_start, i - name_start)));
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            skip_ws();
            if (i < text.size() && text[i] == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') {
                    // A backslash takes the next character literally; a backslash at the very end
                    // is kept as is.
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    value += text[i++];
                }
                // An unterminated quote takes the rest of the text as the value; text between a
                // closing quote and the next ';' is discarded.
                if (i < text.size()) ++i;  // closing quote
                while (i < text.size() && text[i] != ';') ++i;
            } else {
                const std::size_t start = i;
                while (i < text.size() && text[i] != ';') ++i;
                value = std::string(trim(text.substr(start, i - start)));
            }
        }
        if (i < text.size() && text[i] == ';') ++i;
        if (!name.empty()) out.push_back(Parameter{std::move(name), std::move(value)});
    }
    return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type) {
    if (!content_type) return std::nullopt;
    std::string media;
    const auto params = parameters_of(*content_type, &media);
    // The media type is compared case-insensitively after trimming, so " Multipart/Form-Data ;
    // boundary=x" is accepted.
    if (!boost::algorithm::iequals(media, "multipart/form-data")) return std::nullopt;
    for (const Parameter& p : params) {
        if (boost::algorithm::iequals(p.name, "boundary")) {
            // Only the first boundary parameter counts; an empty one, quoted or not, rejects the
            // content type.
            if (p.value.empty()) return std::nullopt;
            return p.value;
        }
    }
    return std::nullopt;
}

PartHead parse_content_disposition(std::string_view value) {
    PartHead head;
    // Later name or filename parameters overwrite earlier ones; content_type is left unset here.
    for (Parameter& p : parameters_of(value, nullptr)) {
        if (boost::algorithm::iequals(p.name, "name")) {
            head.name = std::move(p.value);
        } else if (boost::algorithm::iequals(p.name, "filename")) {
            head.filename = std::move(p.value);
        }
    }
    return head;
}

// received_ counts only bytes taken from the body, so the seeded CRLF does not count toward the
// limit, while framing and preamble bytes do.
MultipartReader::MultipartReader(BodyReader& body, std::string boundary, std::size_t limit)
    : body_(body), delimiter_("\r\n--" + boundary), limit_(limit), buffer_("\r\n") {}
// The buffer starts with CRLF so that a delimiter at the very start of the body is found like
// every later one.

Error MultipartReader::failed(std::string text) {
    // Once the state is Failed, next_part and next_chunk refuse further reading.
    state_ = State::Failed;
    return fail(std::move(text));
}

boost::asio::awaitable<Result<bool>> MultipartReader::fill() {
    Result<std::optional<std::string>> chunk = co_await body_.next();
    if (!chunk) co_return failed(chunk.error().message);
    if (!chunk.value()) co_return false;
    const std::string& bytes = *chunk.value();
    // Written as a remaining-room check so the sum cannot overflow; received_ never exceeds
    // limit_.
    if (bytes.size() > limit_ - received_) co_return failed(std::string(kLengthLimitExceeded));
    received_ += bytes.size();
    buffer_ += bytes;
    co_return true;
}

boost::asio::awaitable<Status> MultipartReader::skip_to_first_delimiter() {
    for (;;) {
        const auto pos = buffer_.find(delimiter_);
        if (pos != std::string::npos) {
            // Consumes the preamble and the delimiter; what follows is either "--" or padding and
            // CRLF, both handled by read_head.
            buffer_.erase(0, pos + delimiter_.size());
            state_ = State::AfterDelimiter;
            co_return success();
        }
        // Keep a tail that may be the start of a delimiter split across chunks.
        if (buffer_.size() >= delimiter_.size()) buffer_.erase(0, buffer_.size() - (delimiter_.size() - 1));
        auto more = co_await fill();
        if (!more) co_return std::move(more).error();
        if (!more.value()) co_return failed("incomplete multipart stream: no boundary");
    }
}

boost::asio::awaitable<Result<std::optional<PartHead>>> MultipartReader::read_head() {
    // After a delimiter: "--" closes the body; otherwise optional blanks, CRLF, then headers.
    for (;;) {
        // At least two bytes are needed to decide; a single '-' falls through, and another fill is
        // made when no line end is buffered yet.
        if (buffer_.size() >= 2 && buffer_.compare(0, 2, "--") == 0) {
            state_ = State::Done;
            co_return std::optional<PartHead>();
        }
        const auto eol = buffer_.find("\r\n");
        if (eol != std::string::npos) {
            // Only blanks may stand between the boundary and its CRLF; anything else, such as a
            // longer boundary sharing this prefix, is rejected.
            if (!trim(std::string_view(buffer_).substr(0, eol)).empty()) co_return failed("malformed multipart delimiter");
            buffer_.erase(0, eol + 2);
            break;
        }
        // The same size bound applies while waiting for the line end after a delimiter, so a
        // stream of blanks cannot grow the buffer without limit.
        if (buffer_.size() > kPartHeaderLimit) co_return failed("malformed multipart delimiter");
        auto more = co_await fill();
        if (!more) co_return std::move(more).error();
        if (!more.value()) co_return failed("incomplete multipart stream");
    }
    std::size_t end = std::string::npos;
    for (;;) {
        // A part without headers starts directly with the blank line, giving end 0; otherwise end
        // includes the CRLF of the last header line, so every line ends with CRLF.
        if (buffer_.starts_with("\r\n")) {
            end = 0;
        } else {
            const auto pos = buffer_.find("\r\n\r\n");
            if (pos != std::string::npos) end = pos + 2;
        }
        if (end != std::string::npos) break;
        // The check covers the whole buffer, which can exceed the header limit by up to one chunk
        // before the read fails.
        if (buffer_.size() > kPartHeaderLimit) co_return failed("multipart headers too large");
        auto more = co_await fill();
        if (!more) co_return std::move(more).error();
        if (!more.value()) co_return failed("incomplete multipart headers");
    }
    PartHead head;
    // The view points into buffer_, so buffer_ must not change until the loop ends; it is trimmed
    // only afterwards.
    std::string_view headers(buffer_.data(), end);
    while (!headers.empty()) {
        const auto eol = headers.find("\r\n");
        const std::string_view line = headers.substr(0, eol);
        // Folded continuation lines are not supported: every line needs its own colon.
        headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) co_return failed("malformed multipart header");
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (boost::algorithm::iequals(name, "content-disposition")) {
            PartHead parsed = parse_content_disposition(value);
            // A repeated Content-Disposition replaces the earlier one completely, so a later one
            // without a filename clears the filename.
            head.name = std::move(parsed.name);
            head.filename = std::move(parsed.filename);
        } else if (boost::algorithm::iequals(name, "content-type")) {
            head.content_type = std::string(value);
        }
    }
    // Removes the headers plus the blank line's CRLF; with end 0 only that CRLF is removed.
    buffer_.erase(0, end + 2);
    state_ = State::Data;
    co_return std::optional<PartHead>(std::move(head));
}

// Loops until a head or the end: Preamble moves on to AfterDelimiter, and Data discards one chunk
// per pass until the part ends. Skipped bytes still count toward the limit.
boost::asio::awaitable<Result<std::optional<PartHead>>> MultipartReader::next_part() {
    for (;;) {
        switch (state_) {
            case State::Failed:
                co_return fail("multipart stream already failed");
            case State::Done:
                co_return std::optional<PartHead>();
            case State::Preamble: {
                Status found = co_await skip_to_first_delimiter();
                if (!found) co_return std::move(found).error();
                break;
            }
            case State::Data: {
                Result<std::optional<std::string>> chunk = co_await next_chunk();
                if (!chunk) co_return std::move(chunk).error();
                break;
            }
            case State::AfterDelimiter:
                // read_head leaves the state at Data for a new part or Done at the closing
                // delimiter.
                co_return co_await read_head();
        }
    }
}

boost::asio::awaitable<Result<std::optional<std::string>>> MultipartReader::next_chunk() {
    if (state_ == State::Failed) co_return fail("multipart stream already failed");
    // Before the first next_part, or after the current part has ended, there is no data, and no
    // body bytes are read.
    if (state_ != State::Data) co_return std::optional<std::string>();
    for (;;) {
        const auto pos = buffer_.find(delimiter_);
        if (pos != std::string::npos) {
            std::string data = buffer_.substr(0, pos);
            buffer_.erase(0, pos + delimiter_.size());
            state_ = State::AfterDelimiter;
            // A delimiter at the very start of the buffer ends the part with no value, so no empty
            // chunk is ever handed out.
            if (data.empty()) co_return std::optional<std::string>();
            co_return std::optional<std::string>(std::move(data));
        }
        // Same tail rule as in skip_to_first_delimiter. Example: with a 7-byte delimiter and 100
        // buffered bytes holding no delimiter, 94 bytes are returned and 6 are kept.
        const std::size_t keep = delimiter_.size() - 1;
        if (buffer_.size() > keep) {
            std::string data = buffer_.substr(0, buffer_.size() - keep);
            buffer_.erase(0, buffer_.size() - keep);
            co_return std::optional<std::string>(std::move(data));
        }
        auto more = co_await fill();
        if (!more) co_return std::move(more).error();
        // A body that ends inside a part's data fails; it is not treated as the end of the part.
        if (!more.value()) co_return failed("incomplete multipart stream");
    }
}

}  // namespace tillbrook::http
