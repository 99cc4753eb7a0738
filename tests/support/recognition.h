#pragma once
// JSON recognition requests for end-to-end tests: post a body with a real client and read the
// ApiReturn reply.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "clients.h"

namespace tillbrook::testing {

// Writes `body` to `file` and posts it to `path` as `content_type`.
inline HttpReply post_body(Client client, const std::filesystem::path& file, const std::string& path,
                           const std::string& body, const std::string& content_type = "application/json") {
    write_file(file, body);
    return http_call(client, {.method = "POST", .path = path, .headers = {{"Content-Type", content_type}},
                              .body_file = file, .extra_args = {}});
}

struct ApiReply {
    std::int64_t result_code = 1;  // not 0, so a reply that could not be read never looks like success
    std::string message, en_name, cn_name;
};

// Posts `request` to `path` over HTTP/1.1 (the request is written to `file`) and reads the reply's
// envelope; a reply that is not the envelope is a test failure.
inline ApiReply post_recognition(const std::filesystem::path& file, const std::string& path,
                                 const boost::json::object& request) {
    const HttpReply http = post_body(Client::Curl1, file, path, boost::json::serialize(request));
    EXPECT_EQ(http.client_error, "");
    ApiReply reply;
    boost::system::error_code ec;
    const boost::json::value json = boost::json::parse(http.body, ec);
    if (ec || !json.is_object()) {
        ADD_FAILURE() << "not a JSON reply: " << http.body;
        return reply;
    }
    const auto& o = json.as_object();
    reply.result_code = o.at("result_code").as_int64();
    reply.message = std::string(o.at("message").as_string());
    reply.en_name = std::string(o.at("data").at("en_name").as_string());
    reply.cn_name = std::string(o.at("data").at("cn_name").as_string());
    return reply;
}

}  // namespace tillbrook::testing
