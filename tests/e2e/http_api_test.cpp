// The JSON routes of the real binary: every rejection of request reading with its exact status
// and text, the echo on standard output, and the envelope of a read request.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "../support/clients.h"
#include "../support/process.h"
#include "../support/shared_server.h"
#include "../support/recognition.h"
#include "base64.h"
#include "image/jpeg.h"

namespace tillbrook::testing {
namespace {

// Both recognition routes. Every table in this file runs against each of them, so the two routes
// must read requests in the same way.
constexpr const char* kAgricultural = "/api/recognition/agricultural";
constexpr const char* kMeter = "/api/recognition/meter";

// Builds an 8x8 three-channel picture with all 192 bytes set to 128, encodes it at quality 90 and
// returns it as base64. value() assumes the encoding succeeded.
std::string small_jpeg_base64() {
    Picture picture{8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 128)};
    return encode_base64(encode_jpeg(picture, 90).value());
}

// The tests of this suite share one server started without models, through SharedServerTest.
class Api : public SharedServerTest<Api> {
protected:
    // Runs once before the suite's tests. A fatal failure here is left for the tests to meet.
    static void SetUpTestSuite() {
        start_without_models("api");
    }

    // Writes the body to its own file under the suite's scratch directory, then posts that file
    // with the given client and content type. The static counter is shared by every call, so each
    // body gets a new name (body-0, body-1, …) and no earlier file is overwritten.
    HttpReply post(Client client, const std::string& path, const std::string& body,
                   std::string content_type = "application/json") {
        static int counter = 0;
        return post_body(client, *dir_ / ("body-" + std::to_string(counter++)), path, body, content_type);
    }
};

TEST_F(Api, RejectionsWithStatusAndText) {
    // A body that is 30 characters long and that both routes read. The cases that use it fail only
    // on their content type.
    const std::string valid = R"({"image":"aGk=","timestamp":1})";
    // Prefix of every 400 text, which covers JSON syntax errors. The 422 texts that cover mapping
    // onto fields start with the next prefix.
    const std::string parse = "Failed to parse the request body as JSON: ";
    const std::string map = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string name, content_type, body;
        int status;
        std::string text;
    };
    // Columns count from 1. In "trailing", the 30 characters of valid end at column 30, so the x
    // is at column 31. 2097153 is 2 MiB (2097152) plus one byte. Blanks alone would be a syntax
    // error, so its 413 shows that the size is checked before parsing. 2147483648 is 2^31, one
    // above the largest i32, and its ten digits end at column 28 + 10 = 38.
    const Case cases[] = {
        {"no content type", "", valid, 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", "text/plain", valid, 415, "Expected request with `Content-Type: application/json`"},
        {"form content type", "application/x-www-form-urlencoded", valid, 415,
         "Expected request with `Content-Type: application/json`"},
        {"2 MiB + 1", "application/json", std::string(2097153, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"syntax", "application/json", "{", 400, parse + "EOF while parsing an object at line 1 column 1"},
        {"trailing", "application/json", valid + "x", 400, parse + "trailing characters at line 1 column 31"},
        {"missing timestamp", "application/json", R"({"image":"aGk="})", 422,
         map + "missing field `timestamp` at line 1 column 16"},
        {"duplicate title", "application/json", R"({"title":"a","title":"b"})", 422,
         map + "duplicate field `title` at line 1 column 20"},
        {"i32 overflow", "application/json", R"({"image":"aGk=","timestamp":2147483648})", 422,
         map + "timestamp: invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
        {"fraction", "application/json", R"({"image":"aGk=","timestamp":1.5})", 422,
         map + "timestamp: invalid type: floating point `1.5`, expected i32 at line 1 column 31"},
    };
    // Two clients × two routes × ten cases make 40 requests, each checked for status, text and
    // content type.
    for (Client client : {Client::Curl1, Client::Curl2}) {
        for (const char* path : {kAgricultural, kMeter}) {
            for (const Case& c : cases) {
                HttpReply reply = post(client, path, c.body, c.content_type);
                // Label that names the client, route and case in every failure message.
                const std::string what = std::string(client_name(client)) + " " + path + " " + c.name;
                EXPECT_EQ(reply.status, c.status) << what << reply.client_error;
                EXPECT_EQ(reply.body, c.text) << what;
                EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << what;
            }
        }
    }
    // nghttp too, for one rejection of each status.
    EXPECT_EQ(post(Client::Nghttp, kMeter, valid, "text/plain").status, 415);
    // 2097153 blanks sent as application/json, the default content type of post.
    EXPECT_EQ(post(Client::Nghttp, kMeter, std::string(2097153, ' ')).status, 413);
    // Only the text is checked here. An array cut short names "a list" where the object case says
    // "an object".
    EXPECT_EQ(post(Client::Nghttp, kMeter, "[").body, parse + "EOF while parsing a list at line 1 column 1");
    // An empty object lacks the required fields, so it is rejected at mapping with 422.
    EXPECT_EQ(post(Client::Nghttp, kMeter, "{}").status, 422);
}

// A request that was read is answered 200 with the envelope, whatever happens after reading.
TEST_F(Api, ReadRequestsGetTheEnvelopeAndTheEcho) {
    // The same small JPEG is used in every case, so the cases differ only in how the request is
    // written.
    const std::string jpeg = small_jpeg_base64();
    // Exactly 2 MiB: padded with blanks after the object.
    std::string exactly_limit = R"({"title":"exact","image":")" + jpeg + R"(","timestamp":5})";
    // Pads the body with trailing blanks to exactly 2097152 bytes, one byte below the 413 case.
    // This assumes the object itself is shorter than that.
    exactly_limit.resize(2097152, ' ');
    struct Case {
        std::string name, content_type, body;
        std::string message;  // expected message, "*" for "whatever the model says"
        std::string echo;     // expected echo lines
    };
    // Each echo has four lines in the order title, timestamp, device_code, license_key. A missing
    // or null field prints None, and quotes and tabs keep their escapes. The unknown "foo" is
    // ignored, and -2147483648 is the smallest i32. The last two cases pass reading but fail
    // afterwards: one has a line break at offset 3 of the base64 text, and the other decodes to
    // bytes that are not a JPEG.
    const Case cases[] = {
        {"charset parameter", "application/json; charset=utf-8",
         R"({"title":"番茄\"x\"","image":")" + jpeg + R"(","timestamp":-2147483648,"foo":1})", "*",
         "Some(\"番茄\\\"x\\\"\")\n-2147483648\nNone\nNone\n"},
        {"plus json", "application/vnd.example+json",
         R"({"title":null,"image":")" + jpeg + R"(","timestamp":7,"device_code":"d","license_key":"k\tk"})", "*",
         "None\n7\nSome(\"d\")\nSome(\"k\\tk\")\n"},
        {"exactly the limit", "application/json", exactly_limit, "*", "Some(\"exact\")\n5\nNone\nNone\n"},
        {"line break in image", "application/json", R"({"image":"aGk\naGk=","timestamp":8})",
         "Invalid byte 10, offset 3.", "None\n8\nNone\nNone\n"},
        {"png in image", "application/json", R"({"image":"iVBORw0KGgoAAAANSUhEUg==","timestamp":9})",
         "Not a JPEG file: starts with 0x89 0x50", "None\n9\nNone\nNone\n"},
    };
    // Every case goes to both routes over curl with HTTP/1.1.
    for (const char* path : {kAgricultural, kMeter}) {
        for (const Case& c : cases) {
            // Length of standard output before the request, so only the echo of this request is
            // compared afterwards.
            const std::size_t before = server_->stdout_text().size();
            HttpReply reply = post(Client::Curl1, path, c.body, c.content_type);
            const std::string what = std::string(path) + " " + c.name;
            // ASSERT, so a non-200 reply stops the case before its body is parsed as the envelope.
            ASSERT_EQ(reply.status, 200) << what << reply.body;
            EXPECT_EQ(reply.content_type, "application/json") << what;
            // Keys in order, compact.
            EXPECT_TRUE(reply.body.starts_with("{\"result_code\":")) << reply.body;
            // Offsets of the keys in the raw text. The chained comparison below checks the key
            // order, which parsing into an object would lose.
            const auto message_at = reply.body.find(",\"message\":");
            const auto time_at = reply.body.find(",\"servertime\":");
            const auto data_at = reply.body.find(",\"data\":{\"en_name\":");
            const auto cn_at = reply.body.find(",\"cn_name\":");
            EXPECT_TRUE(message_at < time_at && time_at < data_at && data_at < cn_at) << reply.body;
            // as_object() throws if the reply is not a JSON object.
            auto value = boost::json::parse(reply.body).as_object();
            // Current time in whole seconds since the epoch, the unit servertime is compared in.
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            // servertime must be within 30 seconds of the test's clock.
            EXPECT_NEAR(static_cast<double>(value["servertime"].as_int64()), static_cast<double>(now), 30.0);
            const std::string message(value["message"].as_string());
            // A case with a fixed message must come back as the failure envelope: result_code -1
            // and empty names.
            if (c.message != "*") {
                EXPECT_EQ(value["result_code"].as_int64(), -1) << what;
                EXPECT_EQ(message, c.message) << what;
                EXPECT_EQ(value["data"].as_object()["en_name"].as_string(), "") << what;
                EXPECT_EQ(value["data"].as_object()["cn_name"].as_string(), "") << what;
            } else if (value["result_code"].as_int64() == 0) {
                EXPECT_EQ(message, "成功");
            }
            // find() == 0 means the new output starts with exactly the expected echo lines.
            EXPECT_EQ(server_->stdout_text().substr(before).find(c.echo), 0u)
                << what << ": " << server_->stdout_text().substr(before);
        }
    }
}

// Nothing is echoed for rejected requests.
TEST_F(Api, RejectedRequestsAreNotEchoed) {
    // Only output written after this point is checked.
    const std::size_t before = server_->stdout_text().size();
    // Lacks "image", so it is rejected with 422.
    post(Client::Curl1, kAgricultural, R"({"title":"nope","timestamp":1})");
    // Rejected with 415 for its content type, although the body also lacks "timestamp".
    post(Client::Curl1, kMeter, R"({"title":"nope","image":"aGk="})", "text/plain");
    // Neither rejected request may add anything to standard output.
    EXPECT_EQ(server_->stdout_text().substr(before), "");
}

}  // namespace
}  // namespace tillbrook::testing
