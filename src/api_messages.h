#pragma once
// The JSON request and reply of the two recognition routes, and the steps they share: reading
// the request, the four-line echo, decoding the picture and building the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "image/picture.h"
#include "result.h"

namespace tillbrook {

struct ApiArgs {
    std::optional<std::string> title;
    std::string image;  // Base64 of a JPEG file
    std::int32_t timestamp = 0;
    std::optional<std::string> device_code;
    std::optional<std::string> license_key;
};

struct ApiReturnData {
    std::string en_name;
    std::string cn_name;
};

struct ApiReturn {
    std::int32_t result_code = 0;
    std::string message;
    std::int32_t servertime = 0;
    ApiReturnData data;
};

inline constexpr std::int32_t RESULT_OK = 0;
inline constexpr std::int32_t RESULT_FAILED = -1;
inline constexpr std::string_view SUCCESS_MESSAGE = "成功";

// True for application/json and application/<anything>+json, parameters allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The whole reading of a JSON route's request: the ApiArgs, or the rejection reply (415, 413,
// 400 or 422 with its plain-text body).
boost::asio::awaitable<std::variant<ApiArgs, http::Reply>> read_api_args(http::Request& request);

// A text as Rust's debug formatting writes it inside double quotes: \" \\ \t \r \n \0 escaped,
// other control and invisible characters as \u{hex}, everything else as it is.
std::string debug_escape(std::string_view text);

// The four echo lines of a request: title, timestamp, device_code, license_key; an absent
// value as None, a present one as Some("...").
std::string format_echo(const ApiArgs& args);

// Writes format_echo to standard output in one locked write.
void echo_request(const ApiArgs& args);

// Base64 then JPEG; the failure text is the decoder's.
Result<Picture> decode_request_image(std::string_view image);

// Whole seconds since the Unix epoch; 0 before the epoch or past 2147483647.
std::int32_t server_time_now();

// Compact JSON, keys in declaration order, non-ASCII written as it is.
std::string serialize_api_return(const ApiReturn& reply);

// Status 200, application/json, the serialised envelope.
http::Reply api_reply(std::int32_t result_code, std::string message, ApiReturnData data);

}  // namespace tillbrook
