/*
 * Drives stream_to_file over a scripted ChunkedBody inside a one-thread io_context and returns
 * either a string value or an UploadFailure. The first test shows the split: a body that fails
 * while being received gives status 500 with the receive error as its text, and going over the
 * size limit gives 413. Content that is received in full but is not a JPEG returns a plain string,
 * not a failure. The second test checks cn_name_for against fifteen exact names and shows that any
 * other spelling maps to an empty string.
 */
#include "handlers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/chunked_body.h"

namespace tillbrook {
namespace {

// failure, when given, is passed to ChunkedBody with the chunks; limit is the largest body size in
// bytes that stream_to_file accepts.
std::variant<std::string, UploadFailure> upload(std::vector<std::string> chunks, std::optional<std::string> failure,
                                                std::size_t limit) {
    boost::asio::io_context io;
    testing::ChunkedBody body(std::move(chunks), std::move(failure));
    auto future = boost::asio::co_spawn(io, stream_to_file("name.jpg", body, limit), boost::asio::use_future);
    io.run();
    return future.get();
}

TEST(StreamToFile, OnlyReceivingFailsDecodingFailuresAreText) {
    // The receive error wins even though the first chunk has already arrived.
    auto dropped = upload({"\xff\xd8", "partial"}, "error reading a body from connection: partial message", 1000);
    ASSERT_TRUE(std::holds_alternative<UploadFailure>(dropped));
    EXPECT_EQ(std::get<UploadFailure>(dropped).status, 500u);
    EXPECT_EQ(std::get<UploadFailure>(dropped).text, "error reading a body from connection: partial message");

    // Two 10-byte chunks make 20 bytes, which is more than the limit of 15, so the upload stops
    // with 413.
    auto too_long = upload({"0123456789", "0123456789"}, std::nullopt, 15);
    ASSERT_TRUE(std::holds_alternative<UploadFailure>(too_long));
    EXPECT_EQ(std::get<UploadFailure>(too_long).status, 413u);
    EXPECT_EQ(std::get<UploadFailure>(too_long).text, "Request body is larger than the upload limit of 15 bytes");

    // The body is within the limit and fully received, so the rejection comes back as a string
    // naming its first two bytes.
    auto png = upload({"\x89PNG", "\r\n\x1a\n"}, std::nullopt, 1000);
    ASSERT_TRUE(std::holds_alternative<std::string>(png));
    EXPECT_EQ(std::get<std::string>(png), "Not a JPEG file: starts with 0x89 0x50");
}

TEST(CnNames, FifteenRowsComparedByteForByte) {
    struct Case {
        std::string_view en, cn;
    };
    // Matching is exact: a lowercase first letter, a trailing space, or a space in place of the
    // underscore all give an empty string, as does an unlisted name.
    const Case cases[] = {
        {"Bean", "豌豆"},       {"Bitter_Gourd", "苦瓜"}, {"Bottle_Gourd", "葫芦"}, {"Brinjal", "茄子"},
        {"Broccoli", "西兰花"}, {"Cabbage", "卷心菜"},    {"Capsicum", "辣椒"},     {"Carrot", "胡萝卜"},
        {"Cauliflower", "花椰菜"}, {"Cucumber", "黄瓜"},  {"Papaya", "木瓜"},       {"Potato", "土豆"},
        {"Pumpkin", "南瓜"},    {"Radish", "萝卜"},       {"Tomato", "番茄"},
        {"tomato", ""},         {"Tomato ", ""},          {"Bitter Gourd", ""},     {"Onion", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cn_name_for(c.en), c.cn) << c.en;
}

}  // namespace
}  // namespace tillbrook
