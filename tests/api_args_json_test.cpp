/*
 * Tests parse_api_args, which returns either ApiArgs or a JsonFailure holding a message and a
 * syntax flag. The parameterised suite checks the exact message for each bad body, including the
 * path of the failing field and the line and column where reading stopped. The second test covers
 * accepted input: the object and array forms, null optionals, unknown keys, both i32 bounds and
 * string escapes.
 */
#include "api_args_json.h"

#include <gtest/gtest.h>

#include <string>

namespace tillbrook {
namespace {

struct MappingCase {
    std::string body;
    // The message text is compared whole, so any change in wording or position breaks these cases.
    bool syntax;  // true: 400 "not JSON"; false: 422 "wrong shape"
    std::string text;
};

class JsonFailures : public ::testing::TestWithParam<MappingCase> {};

TEST_P(JsonFailures, NameTheFaultWithPathAndPosition) {
    const MappingCase& c = GetParam();
    auto parsed = parse_api_args(c.body);
    // Asserting first keeps std::get from throwing when parsing unexpectedly succeeds.
    ASSERT_TRUE(std::holds_alternative<JsonFailure>(parsed)) << c.body;
    const JsonFailure& failure = std::get<JsonFailure>(parsed);
    EXPECT_EQ(failure.text, c.text) << c.body;
    EXPECT_EQ(failure.syntax, c.syntax) << c.body;
}

// Positions count from 1 and point at the last character read. For example, the duplicate title in
// the third case ends at column 20, on the closing quote of the second "title" key. A missing
// field is reported at the object's closing brace. Each type or range error is prefixed by its
// field name, or by [index] in the array form. A timestamp must be an integer within i32, so 1e3
// fails and shows as 1000.0. "{} x" counts as a shape failure, because the missing field is found
// before the trailing text.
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

// Unknown keys and their nested values are skipped, null title leaves it absent, and -2147483648
// is the i32 lower bound, accepted. Non-ASCII text is kept as it is.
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

    // The array form is positional: title, image, timestamp, device_code, license_key. Exactly
    // five elements are required, and null gives an absent optional.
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

}  // namespace
}  // namespace tillbrook
