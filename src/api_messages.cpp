/*
 * Turns a request to the JSON recognition routes into ApiArgs and builds the routes' replies.
 * read_api_args checks the media type, buffers the body and hands it to parse_api_args, then maps
 * each way of failing to a status and a plain-text message. format_echo and echo_request print the
 * arguments, with each text passed through debug_escape. decode_request_image turns the image
 * field into a Picture, and api_reply stamps the server time and serialises the envelope. The
 * helpers in the anonymous namespace serve only is_json_content_type and debug_escape.
 */
#include "api_messages.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "api_args_json.h"
#include "base64.h"
#include "http/limits.h"
#include "image/jpeg.h"

namespace tillbrook {
namespace {

namespace json = boost::json;

// These four characters are the white space trimmed from both ends of the media type.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Rust's char::is_printable is a long table; these are the non-printing characters a request
// is likely to hold: controls, format characters, combining marks, separators, private use.
bool needs_unicode_escape(std::uint32_t cp) {
    // C0 and C1 control characters, DEL (0x7F) included.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
    if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E || cp == 0xFEFF) return true;
    // Separators other than the ASCII space: no-break and ideographic spaces and the like.
    if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000) {
        return true;
    }
    if (cp >= 0xE000 && cp <= 0xF8FF) return true;  // private use
    if (cp >= 0x300 && cp <= 0x36F) return true;
    if (cp >= 0x200B && cp <= 0x200F) return true;
    if (cp >= 0x2028 && cp <= 0x202E) return true;
    if (cp >= 0x2060 && cp <= 0x206F) return true;
    if (cp >= 0xFE00 && cp <= 0xFE0F) return true;
    if (cp >= 0xFFF0 && cp <= 0xFFFB) return true;
    if (cp >= 0xD800 && cp <= 0xDFFF) return true;
    // This matches any code point whose low 16 bits are FFFE or FFFF, e.g. 0xFFFF and 0x1FFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return true;
    if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;
    return false;
}


}  // namespace

// A missing header counts as not JSON. Parameters after the first ';' are dropped and the rest
// trimmed. For ' Application/Problem+JSON ; charset=utf-8' that leaves type 'Application' and
// subtype 'Problem+JSON', which pass by the case-insensitive comparisons.
bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string_view media = content_type->substr(0, content_type->find(';'));
    while (!media.empty() && is_whitespace(media.back())) media.remove_suffix(1);
    while (!media.empty() && is_whitespace(media.front())) media.remove_prefix(1);
    const auto slash = media.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = media.substr(0, slash);
    const std::string_view subtype = media.substr(slash + 1);
    if (!boost::algorithm::iequals(type, "application")) return false;
    // The size test demands at least one character before '+json', so a subtype of '+json' alone
    // (size 5) is refused.
    return boost::algorithm::iequals(subtype, "json") ||
           (subtype.size() > 5 && boost::algorithm::iends_with(subtype, "+json"));
}

boost::asio::awaitable<std::variant<ApiArgs, http::Reply>> read_api_args(http::Request& request) {
    // The media type is checked before anything is read, so a wrong type gets 415 without the body
    // being buffered.
    if (!is_json_content_type(request.header("content-type"))) {
        co_return http::text_reply(415, "Expected request with `Content-Type: application/json`");
    }
    Result<std::string> body = co_await http::read_body(*request.body, http::kBufferedBodyLimit);
    if (!body) {
        const std::string& text = body.error().message;
        // Only the limit's own message maps to 413; any other failure to read the body is 400.
        const unsigned status = text == http::kLengthLimitExceeded ? 413 : 400;
        co_return http::text_reply(status, "Failed to buffer the request body: " + text);
    }
    auto parsed = parse_api_args(body.value());
    if (auto* failure = std::get_if<JsonFailure>(&parsed)) {
        if (failure->syntax) {
            co_return http::text_reply(400, "Failed to parse the request body as JSON: " + failure->text);
        }
        co_return http::text_reply(422, "Failed to deserialize the JSON body into the target type: " + failure->text);
    }
    co_return std::get<ApiArgs>(std::move(parsed));
}

std::string debug_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0 && i + 3 < text.size()) {
            cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < text.size()) {
            cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < text.size()) {
            cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
            len = 2;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (needs_unicode_escape(cp)) {
                    out += fmt::format("\\u{{{:x}}}", cp);
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    return out;
}

// The image is left out of the echo. With title a"b, timestamp 5 and the other two absent, the
// text is Some("a\"b"), 5, None and None, one per line, with a newline after the last as well.
std::string format_echo(const ApiArgs& args) {
    auto optional = [](const std::optional<std::string>& value) {
        return value ? "Some(\"" + debug_escape(*value) + "\")" : std::string("None");
    };
    return optional(args.title) + "\n" + std::to_string(args.timestamp) + "\n" + optional(args.device_code) + "\n" +
           optional(args.license_key) + "\n";
}

void echo_request(const ApiArgs& args) {
    const std::string text = format_echo(args);
    // One locked write of all four lines, so that concurrent echoes never interleave.
    flockfile(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // The flush happens while the lock is still held, so the whole echo leaves the buffer before
    // another thread's lines can follow.
    std::fflush(stdout);
    funlockfile(stdout);
}

Result<Picture> decode_request_image(std::string_view image) {
    // A Base64 failure is returned as it is, and the JPEG decoder is never reached.
    Result<std::vector<std::uint8_t>> bytes = decode_base64(image);
    if (!bytes) return std::move(bytes).error();
    return decode_jpeg(bytes.value());
}

std::int32_t server_time_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A value that does not fit an i32 is reported as 0 rather than wrapped.
    if (seconds < 0 || seconds > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(seconds);
}

std::string serialize_api_return(const ApiReturn& reply) {
    // boost::json::serialize escapes only what JSON requires and writes UTF-8 as it is.
    auto str = [](std::string_view s) { return json::serialize(json::string(s)); };
    // str adds the quotes, so the format places every value bare; doubled braces are literal. With
    // code 0 and message 成功 the text begins {"result_code":0,"message":"成功","servertime":
    return fmt::format(R"({{"result_code":{},"message":{},"servertime":{},"data":{{"en_name":{},"cn_name":{}}}}})",
                       reply.result_code, str(reply.message), reply.servertime, str(reply.data.en_name),
                       str(reply.data.cn_name));
}

http::Reply api_reply(std::int32_t result_code, std::string message, ApiReturnData data) {
    // The server time is read when the reply is built, not when the request arrived.
    ApiReturn reply{result_code, std::move(message), server_time_now(), std::move(data)};
    return http::Reply{200, "application/json", serialize_api_return(reply)};
}

}  // namespace tillbrook
