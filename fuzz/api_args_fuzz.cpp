// The JSON request reader: any body is either ApiArgs or one failure; the echo and the reply
// envelope built from what was read stay well-formed.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <boost/json/parse.hpp>

#include "api_args_json.h"
#include "api_messages.h"
#include "http/router.h"

using namespace tillbrook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_api_args(body);
    if (auto* args = std::get_if<ApiArgs>(&parsed)) {
        (void)format_echo(*args);
    } else {
        const JsonFailure& failure = std::get<JsonFailure>(parsed);
        if (failure.text.empty()) std::abort();
    }
    (void)debug_escape(body);

    // The envelope of any UTF-8 message is JSON that reads back to the same message.
    if (http::is_valid_utf8(body)) {
        ApiReturn reply;
        reply.result_code = RESULT_FAILED;
        reply.message = std::string(body);
        reply.data.en_name = std::string(body);
        const std::string text = serialize_api_return(reply);
        boost::system::error_code ec;
        const boost::json::value back = boost::json::parse(text, ec);
        if (ec) std::abort();
        if (back.at("message").as_string() != body || back.at("data").at("en_name").as_string() != body) std::abort();
    }
    return 0;
}
