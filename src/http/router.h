#pragma once
// The route table: method and path pattern to handler. A pattern is a path whose segments are
// literal or ":name" (one captured segment, non-empty, percent-decoded, valid UTF-8).

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace tillbrook::http {

using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

class Router {
public:
    // Routes are tried in the order they were added.
    void add(std::string method, std::string pattern, Handler handler);

    // The handler's reply; 404 with an empty body for a path of no route, 405 with an empty body
    // for a known path with another method, 400 for a captured segment that is not UTF-8.
    // HEAD is served by the GET route (the session drops the body).
    boost::asio::awaitable<Reply> dispatch(Request& request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// True when `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tillbrook::http
