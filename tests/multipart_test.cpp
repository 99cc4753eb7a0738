/*
 * Tests MultipartReader over bodies that the test source ChunkedBody feeds in given chunks.
 * read_all drives the reader through next_part and next_chunk to the end, recording file parts
 * with their data, field names, and how reading stopped. run_reader runs that coroutine on its own
 * io_context and waits for the outcome. The tests check that parts come out the same however the
 * body is cut, that failures before a part and inside a part are told apart, and how boundary and
 * Content-Disposition parameters are parsed.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/chunked_body.h"

namespace tillbrook::http {
namespace {

// What a reader made of a body: the parts with a file name and their data, then how it ended.
struct Outcome {
    std::vector<std::pair<std::string, std::string>> files;  // file name, data
    std::vector<std::string> fields;                         // names of parts without a file name
    // End: next_part reported no more parts. FailedBetween: next_part returned an error.
    // FailedInside: next_chunk returned an error.
    enum { End, FailedBetween, FailedInside } ending = End;
};

boost::asio::awaitable<Outcome> read_all(BodyReader& body, std::string boundary, std::size_t limit) {
    MultipartReader reader(body, std::move(boundary), limit);
    Outcome outcome;
    for (;;) {
        // Three results are possible: an error, an empty value once the closing delimiter is read,
        // or the head of the next part.
        auto part = co_await reader.next_part();
        if (!part) {
            outcome.ending = Outcome::FailedBetween;
            co_return outcome;
        }
        if (!part.value()) co_return outcome;
        // A field's data is left unread. The following next_part call must skip it, or "note"
        // would break the later file parts.
        if (!part.value()->filename) {
            outcome.fields.push_back(part.value()->name.value_or(""));
            continue;
        }
        std::string data;
        for (;;) {
            auto chunk = co_await reader.next_chunk();
            if (!chunk) {
                outcome.ending = Outcome::FailedInside;
                co_return outcome;
            }
            if (!chunk.value()) break;
            // Every chunk handed out must hold data; the end of a part is an empty optional, never
            // an empty string.
            EXPECT_FALSE(chunk.value()->empty());
            data += *chunk.value();
        }
        outcome.files.emplace_back(*part.value()->filename, data);
    }
}

// limit defaults to 1 MiB. With fail_at_end set, the body reports "connection reset" after its
// chunks instead of ending cleanly.
Outcome run_reader(std::vector<std::string> chunks, std::size_t limit = 1 << 20, bool fail_at_end = false) {
    boost::asio::io_context io;
    testing::ChunkedBody body(std::move(chunks),
                              fail_at_end ? std::optional<std::string>("connection reset") : std::nullopt);
    // Every test uses the boundary "XyZ". future.get returns the outcome once io.run has drained
    // the coroutine, or rethrows what it threw.
    auto future = boost::asio::co_spawn(io, read_all(body, "XyZ", limit), boost::asio::use_future);
    io.run();
    return future.get();
}

// Cuts `body` at random places (a fixed seed per round) into 1..n chunks.
std::vector<std::string> random_split(const std::string& body, std::mt19937& rng) {
    std::vector<std::string> chunks;
    std::size_t at = 0;
    while (at < body.size()) {
        // Pieces are 1 to size/3 bytes, at least 1, so a 30-byte body gets pieces of 1..10. The
        // last piece is cut to what remains.
        std::uniform_int_distribution<std::size_t> size(1, std::max<std::size_t>(1, body.size() / 3));
        const std::size_t n = std::min(size(rng), body.size() - at);
        chunks.push_back(body.substr(at, n));
        at += n;
    }
    return chunks;
}

// Covers a preamble and an epilogue to skip, and "--Xy" inside data that is not a delimiter. It
// also has a lowercase header name, an unquoted name, a filename with an escaped quote and a
// semicolon, and a part with no data. The CRLF before each delimiter belongs to the delimiter, so
// "a.jpg" keeps only its own trailing CRLF.
const std::string kTwoFilesAndAField =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
    "Content-Type: image/jpeg\r\n"
    "\r\n"
    "first\r\n--Xy not a delimiter\r\n"
    "\r\n--XyZ\r\n"
    "content-disposition: form-data; name=note\r\n"
    "\r\n"
    "just text\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"other\"; filename=\"q\\\"uo;te.jpg\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=file; filename=b.jpg\r\n"
    "\r\n"
    "second\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(Multipart, PartsInOrderWhateverTheChunking) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a.jpg", "first\r\n--Xy not a delimiter\r\n"},
        {"q\"uo;te.jpg", ""},
        {"b.jpg", "second"},
    };
    // A fixed seed makes the 200 splits repeat exactly from run to run.
    std::mt19937 rng(20261216);
    Outcome whole = run_reader({kTwoFilesAndAField});
    EXPECT_EQ(whole.files, expected);
    EXPECT_EQ(whole.fields, std::vector<std::string>{"note"});
    EXPECT_EQ(whole.ending, Outcome::End);
    for (int round = 0; round < 200; ++round) {
        Outcome split = run_reader(random_split(kTwoFilesAndAField, rng));
        ASSERT_EQ(split.files, expected) << "round " << round;
        ASSERT_EQ(split.ending, Outcome::End) << "round " << round;
    }
    // One byte at a time: every delimiter straddles chunks.
    std::vector<std::string> bytes;
    // One byte per chunk, built from the same body.
    for (char c : kTwoFilesAndAField) bytes.emplace_back(1, c);
    EXPECT_EQ(run_reader(bytes).files, expected);
}

TEST(Multipart, FailuresSplitBetweenAndInsideParts) {
    const std::string one_part =
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n0123456789\r\n--XyZ--\r\n";
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::size_t limit;
        bool fail_at_end;
        decltype(Outcome::ending) ending;
        std::size_t files;
    };
    // Everything up to the start of the part's data: delimiter, header and blank line.
    const std::string head = one_part.substr(0, one_part.find("0123"));
    // Dropping the trailing "--\r\n" (4 bytes) and adding CRLF leaves a body ending just after a
    // delimiter that opens a second part.
    const std::string first_of_two = one_part.substr(0, one_part.size() - 4) + "\r\n";  // "...--XyZ\r\n"
    // head + 5 admits the headers and five data bytes, so the limit trips inside the data.
    // first_of_two + 5 trips while reading the second part's headers, after one file has
    // completed. A limit equal to the body size still succeeds, so exactly that many bytes are
    // allowed.
    const Case cases[] = {
        {"no delimiter at all", {"garbage only"}, 1 << 20, false, Outcome::FailedBetween, 0},
        {"body ends inside part data", {head + "01234"}, 1 << 20, false, Outcome::FailedInside, 0},
        {"connection drops inside part", {head + "0123"}, 1 << 20, true, Outcome::FailedInside, 0},
        {"limit reached inside part", {head, "0123456789\r\n--XyZ--\r\n"}, head.size() + 5, false,
         Outcome::FailedInside, 0},
        {"limit reached between parts", {first_of_two, "Content-Disposition: form-data; filename=b\r\n\r\nxx"},
         first_of_two.size() + 5, false, Outcome::FailedBetween, 1},
        {"body ends in the headers", {"--XyZ\r\nContent-Disposition: form-data"}, 1 << 20, false,
         Outcome::FailedBetween, 0},
        {"header line without colon", {"--XyZ\r\nbroken\r\n\r\ndata\r\n--XyZ--"}, 1 << 20, false,
         Outcome::FailedBetween, 0},
        {"whole limit exactly", {one_part}, one_part.size(), false, Outcome::End, 1},
    };
    for (const Case& c : cases) {
        Outcome outcome = run_reader(c.chunks, c.limit, c.fail_at_end);
        EXPECT_EQ(outcome.ending, c.ending) << c.name;
        EXPECT_EQ(outcome.files.size(), c.files) << c.name;
    }
}

TEST(Multipart, BoundaryAndDispositionParameters) {
    // The media type is matched case-insensitively. A quoted value keeps its spaces and
    // semicolons, and the boundary is found after other parameters. A missing or empty boundary,
    // another multipart subtype, a non-multipart type or no header gives nullopt.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
    EXPECT_EQ(multipart_boundary("multipart/form-data; charset=utf-8; boundary=----x"), "----x");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
    EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
    EXPECT_EQ(multipart_boundary("application/json"), std::nullopt);
    EXPECT_EQ(multipart_boundary(std::nullopt), std::nullopt);

    PartHead head = parse_content_disposition("form-data; name=\"file\"; filename=\"\"");
    EXPECT_EQ(head.name, "file");
    EXPECT_EQ(head.filename, "");  // present and empty: still a file part
    head = parse_content_disposition("form-data; name=text");
    EXPECT_EQ(head.name, "text");
    EXPECT_FALSE(head.filename.has_value());
    // Parameter names match case-insensitively and in any order, and a quoted UTF-8 value keeps
    // its space.
    head = parse_content_disposition("form-data; FILENAME=\"中文 名.jpg\"; name=x");
    EXPECT_EQ(head.filename, "中文 名.jpg");
}

}  // namespace
}  // namespace tillbrook::http
