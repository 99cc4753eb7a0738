// The multipart reader over a body cut into random chunks: it ends (parts, end or failure)
// without fault, never hands out more data than the body held, and the outcome does not depend
// on where the transport cut the body.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/limits.h"
#include "http/multipart.h"

using namespace tillbrook;

namespace {

struct Outcome {
    std::vector<std::optional<std::string>> filenames;
    std::vector<std::string> data;
    bool failed = false;
    bool operator==(const Outcome&) const = default;
};

boost::asio::awaitable<Outcome> read_all(std::vector<std::string> chunks, std::string boundary) {
    testing::ChunkedBody body(std::move(chunks));
    http::MultipartReader reader(body, std::move(boundary), http::kBufferedBodyLimit);
    Outcome outcome;
    for (;;) {
        auto part = co_await reader.next_part();
        if (!part) {
            outcome.failed = true;
            co_return outcome;
        }
        if (!part.value()) co_return outcome;
        outcome.filenames.push_back(part.value()->filename);
        std::string data;
        for (;;) {
            auto chunk = co_await reader.next_chunk();
            if (!chunk) {
                outcome.failed = true;
                outcome.data.push_back(std::move(data));
                co_return outcome;
            }
            if (!chunk.value()) break;
            if (chunk.value()->empty()) std::abort();  // chunks are never empty
            data += *chunk.value();
        }
        outcome.data.push_back(std::move(data));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes in(data, size);
    // A boundary of 1..16 bytes from the input, then a split pattern, then the body.
    const std::size_t boundary_length = in.byte() % 16 + 1;
    std::string boundary(in.take(boundary_length));
    if (boundary.empty()) return 0;
    const std::size_t pattern_length = in.byte() % 32;
    const std::string_view pattern = in.take(pattern_length);
    const std::string_view body = in.rest();

    (void)http::multipart_boundary(std::string_view(boundary));
    (void)http::parse_content_disposition(body.substr(0, 256));

    const Outcome whole = fuzz::run_sync(read_all({std::string(body)}, boundary));
    std::size_t total = 0;
    for (const std::string& d : whole.data) total += d.size();
    if (total > body.size()) std::abort();

    // Part headers are bounded (8 KiB) only while the reader waits for more bytes, so a longer
    // body may legitimately end differently when it arrives in small pieces.
    if (body.size() > 4096) return 0;
    fuzz::Bytes choices(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size());
    std::vector<std::string> chunks;
    std::string_view rest = body;
    while (!rest.empty()) {
        std::size_t n = choices.size() ? std::size_t(choices.byte()) % 64 + 1 : rest.size();
        if (n > rest.size()) n = rest.size();
        chunks.emplace_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    const Outcome split = fuzz::run_sync(read_all(std::move(chunks), boundary));
    if (!(split == whole)) std::abort();
    return 0;
}
