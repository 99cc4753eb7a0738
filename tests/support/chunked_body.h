#pragma once
// A request body made of given chunks for unit tests, optionally failing after them like a
// dropped connection.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"

namespace tillbrook::testing {

class ChunkedBody final : public http::BodyReader {
public:
    // `failure`: the error text the reader returns once the chunks are used up; none: a clean end.
    explicit ChunkedBody(std::vector<std::string> chunks, std::optional<std::string> failure = std::nullopt)
        : chunks_(chunks.begin(), chunks.end()), failure_(std::move(failure)) {}
    boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (chunks_.empty()) {
            if (failure_) co_return fail(*failure_);
            co_return std::optional<std::string>();
        }
        std::string chunk = std::move(chunks_.front());
        chunks_.pop_front();
        co_return std::optional<std::string>(std::move(chunk));
    }
    std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }

private:
    std::deque<std::string> chunks_;
    std::optional<std::string> failure_;
};

}  // namespace tillbrook::testing
