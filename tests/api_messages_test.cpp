/*
 * Tests the reply-side helpers: recognising the request content type, echoing the request
 * arguments as four lines, serialising the JSON reply, reading server time, and passing image
 * decoding failures through. Expected strings are compared byte for byte, so they fix the exact
 * output formats.
 */
#include "api_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace tillbrook {
namespace {

TEST(ContentType, JsonAndPlusJsonWithParametersOnly) {
    struct Case {
        std::optional<std::string_view> value;
        bool json;
    };
    // The media type matches without regard to case, and parameters after ';' are ignored. A +json
    // suffix counts only with a non-empty prefix, and the type must be application.
    const Case cases[] = {
        {std::nullopt, false},
        {"text/plain", false},
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/vnd.example+json", true},
        {"application/+json", false},
        {"application/jsonp", false},
        {"text/json", false},
        {"multipart/form-data; boundary=x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value.value_or("(none)");
    }
}

TEST(Echo, FourLinesWithMarkersAndEscapes) {
    ApiArgs args;
    args.title = "A";
    args.timestamp = 7;
    // Optional strings print as Some("...") or None, the timestamp prints bare, and each of the
    // four lines ends in a line feed.
    EXPECT_EQ(format_echo(args), "Some(\"A\")\n7\nNone\nNone\n");

    args.title = std::nullopt;
    args.timestamp = -3;
    args.device_code = "";
    args.license_key = "键\"q\"";
    EXPECT_EQ(format_echo(args), "None\n-3\nSome(\"\")\nSome(\"键\\\"q\\\"\")\n");

    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain 中文 text", "plain 中文 text"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"t\tr\rn\n", "t\\tr\\rn\\n"},
        {std::string("nul\0x", 5), "nul\\0x"},
        {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
        {"e\xcc\x81", "e\\u{301}"},            // combining acute accent
        {"zw\xe2\x80\x8bsp", "zw\\u{200b}sp"},  // zero-width space
        {"emoji \xf0\x9f\x8d\x85", "emoji \xf0\x9f\x8d\x85"},
        {"\xe4\xb8\xad\xe3\x80\x80\xc2\xa0", "\xe4\xb8\xad\\u{3000}\\u{a0}"},  // ideographic and no-break space
    };
    for (const Case& c : cases) EXPECT_EQ(debug_escape(c.in), c.out) << c.in;
}

TEST(Reply, KeysInOrderCompactAndUtf8Raw) {
    ApiReturn reply{0, std::string(SUCCESS_MESSAGE), 1700000000, {"Tomato", "番茄"}};
    EXPECT_EQ(serialize_api_return(reply),
              R"({"result_code":0,"message":"成功","servertime":1700000000,"data":{"en_name":"Tomato","cn_name":"番茄"}})");
    ApiReturn failed{-1, "bad \"x\"\n\x01", 0, {}};
    EXPECT_EQ(serialize_api_return(failed),
              R"({"result_code":-1,"message":"bad \"x\"\n\u0001","servertime":0,"data":{"en_name":"","cn_name":""}})");

    http::Reply http = api_reply(RESULT_FAILED, "m", {});
    // The HTTP status is 200 even for a failure result code, because the outcome travels in
    // result_code.
    EXPECT_EQ(http.status, 200u);
    EXPECT_EQ(http.content_type, "application/json");
    EXPECT_NE(http.body.find("\"servertime\":"), std::string::npos);
}

TEST(ServerTime, WholeSecondsOfTheClock) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::int32_t now = server_time_now();
    EXPECT_GE(now, before);
    // One second of slack allows the clock to tick between the two reads.
    EXPECT_LE(now, before + 1);
}

TEST(RequestImage, Base64ThenJpegFailuresPassThrough) {
    auto bad_base64 = decode_request_image("aGk=\n");
    ASSERT_FALSE(bad_base64.ok());
    // The line feed at offset 4 is rejected by the Base64 decoder, and its message reaches the
    // caller unchanged.
    EXPECT_EQ(bad_base64.error().message, "Invalid byte 10, offset 4.");
    // Valid Base64 of a PNG signature: the bytes are always decoded as JPEG.
    auto png = decode_request_image("iVBORw0KGgo=");
    ASSERT_FALSE(png.ok());
    // Only the mention of JPEG is checked, not the decoder's full wording.
    EXPECT_NE(png.error().message.find("JPEG"), std::string::npos) << png.error().message;
}

}  // namespace
}  // namespace tillbrook
