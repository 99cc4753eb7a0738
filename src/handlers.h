#pragma once
// The five route handlers. Each is a function from a request to a reply; none touches a socket.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace tillbrook {

// GET "/": the upload form page (642 bytes), text/html.
boost::asio::awaitable<http::Reply> show_form(http::Request& request);
// POST "/": every part with a file name is read whole, decoded and classified, in order.
boost::asio::awaitable<http::Reply> accept_form(http::Request& request);
// POST "/file/:file_name": the raw body is one file, read whole, decoded and classified.
boost::asio::awaitable<http::Reply> save_request_body(http::Request& request);
// POST "/api/recognition/agricultural": produce classification in the JSON envelope.
boost::asio::awaitable<http::Reply> agricultural_api(http::Request& request);
// POST "/api/recognition/meter": meter reading in the JSON envelope.
boost::asio::awaitable<http::Reply> meter_api(http::Request& request);

// The form page served by show_form.
std::string_view form_page();

// The Chinese display name of an English class name; empty when the name is not in the table.
std::string_view cn_name_for(std::string_view en_name);

// A failure to receive an upload's bytes: the status (500, or 413 past the raw-body limit) and
// the text.
struct UploadFailure {
    unsigned status;
    std::string text;
};

// Reads `body` whole (at most `limit` bytes), decodes it as JPEG and classifies it. Decoding and
// classification failures are part of the success text; only receiving can fail. `name` takes
// no part in the result.
boost::asio::awaitable<std::variant<std::string, UploadFailure>> stream_to_file(std::string_view name,
                                                                                http::BodyReader& body,
                                                                                std::size_t limit);

}  // namespace tillbrook
