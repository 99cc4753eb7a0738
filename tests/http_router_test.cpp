/*
 * Runs Router::dispatch on hand-built requests inside a one-thread io_context and checks method
 * and path matching against a table of routes. Each handler echoes its own name and the decoded
 * file_name parameter, so a reply body shows both which route ran and what was captured. Two
 * further tests check is_valid_utf8 and the parsing and lookup of log-level directives.
 */
#include "http/logging.h"
#include "http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tillbrook::http {
namespace {

// Only method and target are set; every other Request field keeps its default.
Reply dispatch(const Router& router, std::string method, std::string target) {
    boost::asio::io_context io;
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    auto future = boost::asio::co_spawn(io, router.dispatch(request), boost::asio::use_future);
    io.run();
    return future.get();
}

Handler answering(std::string name) {
    return [name](Request& request) -> boost::asio::awaitable<Reply> {
        // Routes without a file_name segment give an empty parameter, as the "show_form|" bodies
        // show.
        co_return Reply{200, "", name + "|" + std::string(request.param("file_name"))};
    };
}

TEST(Router, TableMissesWrongMethodsAndCapturedSegments) {
    Router router;
    router.add("GET", "/", answering("show_form"));
    router.add("POST", "/", answering("accept_form"));
    router.add("POST", "/file/:file_name", answering("save"));
    router.add("POST", "/api/recognition/meter", answering("meter"));
    struct Case {
        std::string method, target;
        unsigned status;
        std::string body;
    };
    // HEAD is served by the GET route; a known path with another method gives 405 and an empty
    // body; the query string is ignored; a trailing slash or an extra segment gives 404.
    const Case cases[] = {
        {"GET", "/", 200, "show_form|"},
        {"HEAD", "/", 200, "show_form|"},
        {"POST", "/", 200, "accept_form|"},
        {"PUT", "/", 405, ""},
        {"GET", "/api/recognition/meter", 405, ""},
        {"POST", "/api/recognition/meter?x=1", 200, "meter|"},
        {"POST", "/api/recognition/meter/", 404, ""},
        {"POST", "/api/recognition/other", 404, ""},
        {"POST", "/api/recognition/meter/x", 404, ""},
        {"POST", "/file/", 404, ""},
        {"POST", "/file/a/b", 404, ""},
        {"POST", "/file/a%20b.jpg", 200, "save|a b.jpg"},
        {"POST", "/file/%E7%95%AA.jpg", 200, "save|番.jpg"},
        {"POST", "/file/a%2Fb", 200, "save|a/b"},
        {"POST", "/file/%FF.jpg", 400, "Invalid URL: Invalid UTF-8 in `file_name`"},
        {"GET", "/file/%FF.jpg", 405, ""},
        {"GET", "/nowhere", 404, ""},
    };
    for (const Case& c : cases) {
        Reply reply = dispatch(router, c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    }
}

TEST(Utf8, ValidityTable) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("a b.jpg"));
    EXPECT_TRUE(is_valid_utf8("番茄 \xf0\x9f\x8d\x85"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    // Each failing string breaks one rule: an overlong form, a surrogate, a truncated sequence, or
    // a code point past U+10FFFF.
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xe7\x95"));          // cut short
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

TEST(LogFilter, DirectivesAndLevels) {
    using spdlog::level::level_enum;
    // The default directive enables debug for the example target and leaves tillbrook off.
    auto fallback = parse_log_directives(kDefaultLogDirective);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(level_for(*fallback, "example_stream_to_file"), level_enum::debug);
    EXPECT_EQ(level_for(*fallback, "tillbrook"), level_enum::off);

    // The most specific matching target wins: tillbrook::other inherits tillbrook's debug, while
    // tillbrookish shares only letters, not a :: boundary, so it falls back to the bare warn.
    auto mixed = parse_log_directives("warn, tillbrook=debug,tillbrook::http=trace,ort=off");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(level_for(*mixed, "tillbrook"), level_enum::debug);
    EXPECT_EQ(level_for(*mixed, "tillbrook::http"), level_enum::trace);
    EXPECT_EQ(level_for(*mixed, "tillbrook::other"), level_enum::debug);
    EXPECT_EQ(level_for(*mixed, "tillbrookish"), level_enum::warn);
    EXPECT_EQ(level_for(*mixed, "ort"), level_enum::off);

    // A target named without a level is enabled at trace, and an empty string parses to a filter
    // that leaves tillbrook off.
    auto bare_target = parse_log_directives("tillbrook");
    ASSERT_TRUE(bare_target);
    EXPECT_EQ(level_for(*bare_target, "tillbrook"), level_enum::trace);
    ASSERT_TRUE(parse_log_directives(""));
    EXPECT_EQ(level_for(*parse_log_directives(""), "tillbrook"), level_enum::off);

    // Rejected: an unknown level name, a missing target, a target with a space, and a second "=".
    for (const char* invalid : {"tillbrook=loud", "=debug", "a b=info", "tillbrook=debug=x"}) {
        EXPECT_FALSE(parse_log_directives(invalid)) << invalid;
    }
}

}  // namespace
}  // namespace tillbrook::http
