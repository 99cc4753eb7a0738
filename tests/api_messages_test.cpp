#include "api_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace tillbrook {
namespace {

struct MappingCase {
    std::string body;
    bool syntax;  // true: 400 "not JSON"; false: 422 "wrong shape"
    std::string text;
};

class JsonFailures : public ::testing::TestWithParam<MappingCase> {};

TEST_P(JsonFailures, NameTheFaultWithPathAndPosition) {
    const MappingCase& c = GetParam();
    auto parsed = parse_api_args(c.body);
    ASSERT_TRUE(std::holds_alternative<JsonFailure>(parsed)) << c.body;
    const JsonFailure& failure = std::get<JsonFailure>(parsed);
    EXPECT_EQ(failure.text, c.text) << c.body;
    EXPECT_EQ(failure.syntax, c.syntax) << c.body;
}

INSTANTIATE_TEST_SUITE_P(
    Mapping, JsonFailures,
    ::testing::Values(
        MappingCase{R"({"timestamp":123456})", false, "missing field `image` at line 1 column 20"},
        MappingCase{R"({"image":"aGk="})", false, "missing field `timestamp` at line 1 column 16"},
        MappingCase{R"({"title":"a","title":"b","image":"x","timestamp":1})", false,
                    "duplicate field `title` at line 1 column 20"},
        MappingCase{R"({"title":"a", "image":"x", "timestamp":1, "image" : "y"})", false,
                    "duplicate field `image` at line 1 column 50"},
        MappingCase{R"({"title":"abc","image":"aGk=","timestamp":1.5})", false,
                    "timestamp: invalid type: floating point `1.5`, expected i32 at line 1 column 45"},
        MappingCase{R"({"image":"x","timestamp":1e3})", false,
                    "timestamp: invalid type: floating point `1000.0`, expected i32 at line 1 column 28"},
        MappingCase{R"({"image":"x","timestamp":2147483648})", false,
                    "timestamp: invalid value: integer `2147483648`, expected i32 at line 1 column 35"},
        MappingCase{R"({"image":"x","timestamp":-2147483649})", false,
                    "timestamp: invalid value: integer `-2147483649`, expected i32 at line 1 column 36"},
        MappingCase{R"({"image":"x","timestamp":"7"})", false,
                    "timestamp: invalid type: string \"7\", expected i32 at line 1 column 28"},
        MappingCase{R"({"image":"x","timestamp":null})", false,
                    "timestamp: invalid type: null, expected i32 at line 1 column 29"},
        MappingCase{R"({"image":"x","timestamp":[1]})", false,
                    "timestamp: invalid type: sequence, expected i32 at line 1 column 25"},
        MappingCase{R"({"image":5,"timestamp":1})", false,
                    "image: invalid type: integer `5`, expected a string at line 1 column 10"},
        MappingCase{R"({"title":true,"image":"x","timestamp":1})", false,
                    "title: invalid type: boolean `true`, expected a string at line 1 column 13"},
        MappingCase{R"({"image":"x","timestamp":1,"device_code":{}})", false,
                    "device_code: invalid type: map, expected a string at line 1 column 41"},
        MappingCase{"[null,\"x\"]", false,
                    "invalid length 2, expected struct ApiArgs with 5 elements at line 1 column 10"},
        MappingCase{"[null,\"x\",\"1\",null,null]", false,
                    "[2]: invalid type: string \"1\", expected i32 at line 1 column 13"},
        MappingCase{"5", false, "invalid type: integer `5`, expected struct ApiArgs at line 1 column 1"},
        MappingCase{"{\n\"image\":\"x\",\n\"timestamp\":1.25}", false,
                    "timestamp: invalid type: floating point `1.25`, expected i32 at line 3 column 16"},
        // Text that is not JSON.
        MappingCase{R"({} x)", false, "missing field `image` at line 1 column 2"},
        MappingCase{R"({"image":"x","timestamp":1}})", true, "trailing characters at line 1 column 28"},
        MappingCase{R"({"title":)", true, "title: EOF while parsing a value at line 1 column 9"},
        MappingCase{R"({"image":"x")", true, "EOF while parsing an object at line 1 column 12"},
        MappingCase{R"({"image":"x)", true, "image: EOF while parsing a string at line 1 column 11"},
        MappingCase{"", true, "EOF while parsing a value at line 1 column 0"},
        MappingCase{R"({"image" "x"})", true, "expected `:` at line 1 column 10"},
        MappingCase{R"({"image":"x" "timestamp":1})", true, "expected `,` or `}` at line 1 column 14"},
        MappingCase{R"({"image":"x",})", true, "trailing comma at line 1 column 14"},
        MappingCase{R"({image:1})", true, "key must be a string at line 1 column 2"},
        MappingCase{R"({"title":tru})", true, "title: expected ident at line 1 column 13"},
        MappingCase{R"({"image":"x","timestamp":1,"extra":[1 2]})", true,
                    "extra: expected `,` or `]` at line 1 column 39"},
        MappingCase{"{\"title\":\"a\nb\"}", true,
                    "title: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        MappingCase{"[null,\"x\",1,null,null,5]", true, "trailing characters at line 1 column 23"}));

TEST(ApiArgsReading, AcceptsBothFormsNullsExtrasAndTheI32Range) {
    auto parsed = parse_api_args(
        R"({"foo":{"a":[1,2]},"title":null,"image":"aGk=","timestamp":-2147483648,"device_code":"d","license_key":"键"})");
    ASSERT_TRUE(std::holds_alternative<ApiArgs>(parsed)) << std::get<JsonFailure>(parsed).text;
    const ApiArgs& args = std::get<ApiArgs>(parsed);
    EXPECT_FALSE(args.title.has_value());
    EXPECT_EQ(args.image, "aGk=");
    EXPECT_EQ(args.timestamp, -2147483648);
    EXPECT_EQ(args.device_code, "d");
    EXPECT_EQ(args.license_key, "键");

    auto array = parse_api_args(R"(["t","aGk=",2147483647,null,"k"])");
    ASSERT_TRUE(std::holds_alternative<ApiArgs>(array)) << std::get<JsonFailure>(array).text;
    EXPECT_EQ(std::get<ApiArgs>(array).title, "t");
    EXPECT_EQ(std::get<ApiArgs>(array).timestamp, 2147483647);
    EXPECT_FALSE(std::get<ApiArgs>(array).device_code.has_value());
    EXPECT_EQ(std::get<ApiArgs>(array).license_key, "k");

    auto escaped = parse_api_args(R"({"image":"a\u0062\n","timestamp":0})");
    ASSERT_TRUE(std::holds_alternative<ApiArgs>(escaped));
    EXPECT_EQ(std::get<ApiArgs>(escaped).image, "ab\n");
}

TEST(ContentType, JsonAndPlusJsonWithParametersOnly) {
    struct Case {
        std::optional<std::string_view> value;
        bool json;
    };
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
    EXPECT_LE(now, before + 1);
}

TEST(RequestImage, Base64ThenJpegFailuresPassThrough) {
    auto bad_base64 = decode_request_image("aGk=\n");
    ASSERT_FALSE(bad_base64.ok());
    EXPECT_EQ(bad_base64.error().message, "Invalid byte 10, offset 4.");
    // Valid Base64 of a PNG signature: the bytes are always decoded as JPEG.
    auto png = decode_request_image("iVBORw0KGgo=");
    ASSERT_FALSE(png.ok());
    EXPECT_NE(png.error().message.find("JPEG"), std::string::npos) << png.error().message;
}

}  // namespace
}  // namespace tillbrook
