/*
 * Routes requests by method and path. Routes are kept in insertion order as a method and pattern
 * segments, where a segment starting with ':' captures the percent-decoded path segment. dispatch
 * parses the target, tries routes in order and calls the handler of the first one whose path and
 * method both match. It answers 400 for an unparsable target or invalid UTF-8 in a capture, 405
 * when only the method differs and 404 otherwise. HEAD is matched against GET routes.
 */
#include "http/router.h"

#include <optional>

#include <boost/url/parse.hpp>

namespace tillbrook::http {
namespace {

// Example: "/a/:id" gives {"a", ":id"}, "/" gives no segments and "/a/" gives {"a", ""}, with a
// trailing empty segment.
std::vector<std::string> split_pattern(std::string_view pattern) {
    std::vector<std::string> segments;
    if (pattern.starts_with('/')) pattern.remove_prefix(1);
    if (pattern.empty()) return segments;
    for (;;) {
        auto slash = pattern.find('/');
        segments.emplace_back(pattern.substr(0, slash));
        if (slash == std::string_view::npos) break;
        pattern.remove_prefix(slash + 1);
    }
    return segments;
}

enum class Match { No, Yes, BadParam };

// Compares the encoded path segments with a route; fills `params` on a match.
Match match(const std::vector<std::string>& route, const boost::urls::segments_encoded_view& path,
            std::vector<std::pair<std::string, std::string>>& params, std::string& bad_key) {
    // The segment counts must be equal, so patterns have no wildcards or optional segments.
    if (route.size() != path.size()) return Match::No;
    // Cleared on every attempt, so captures from a route that failed part way through do not carry
    // over.
    params.clear();
    auto it = path.begin();
    for (const std::string& want : route) {
        boost::urls::pct_string_view got = *it++;
        if (want.starts_with(':')) {
            // An empty segment never fills a capture, so "/a/" does not match "/a/:id".
            if (got.empty()) return Match::No;
            std::string decoded = got.decode();
            if (!is_valid_utf8(decoded)) {
                bad_key = want.substr(1);
                return Match::BadParam;
            }
            params.emplace_back(want.substr(1), std::move(decoded));
        } else if (got != want) {
            // Literal segments compare with the encoded text, as sent.
            return Match::No;
        }
    }
    return Match::Yes;
}

}  // namespace

// Rejects stray continuation bytes, truncated sequences, overlong forms, surrogates and code
// points above 0x10FFFF. Example: C3 A9 gives cp (0x03 << 6) | 0x29 = 0xE9, which is at least the
// 0x80 minimum and passes; C0 80 gives 0, which is below the minimum and fails.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra;
        std::uint32_t min;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // n - i counts the lead byte too, so this fails unless all extra continuation bytes are
        // present; it also avoids computing i + extra.
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

void Router::add(std::string method, std::string pattern, Handler handler) {
    routes_.push_back(Route{std::move(method), split_pattern(pattern), std::move(handler)});
}

boost::asio::awaitable<Reply> Router::dispatch(Request& request) const {
    auto url = boost::urls::parse_origin_form(request.target);
    // An unparsable target gets 400 with no body. The query never takes part in matching, since
    // only path segments are compared.
    if (!url) co_return Reply{400, {}, {}};
    const auto path = url->encoded_segments();
    std::string_view method = request.method;
    // Only the comparison uses GET; request.method still reads "HEAD" for the handler.
    if (method == "HEAD") method = "GET";

    bool path_known = false;
    std::vector<std::pair<std::string, std::string>> params;
    for (const Route& route : routes_) {
        std::string bad_key;
        switch (match(route.segments, path, params, bad_key)) {
            case Match::No:
                continue;
            case Match::BadParam:
                // A bad capture on a route for another method only marks the path as known, so a
                // later route may still match. The 400 is sent only when the route's method
                // matches.
                if (route.method != method) {
                    path_known = true;
                    continue;
                }
                co_return text_reply(400, "Invalid URL: Invalid UTF-8 in `" + bad_key + "`");
            case Match::Yes:
                break;
        }
        path_known = true;
        if (route.method != method) continue;
        // Captures reach the request only for the route that is chosen.
        request.params = std::move(params);
        co_return co_await route.handler(request);
    }
    // 405 when some route has this path under another method; no Allow header is set here.
    co_return Reply{path_known ? 405u : 404u, {}, {}};
}

}  // namespace tillbrook::http
