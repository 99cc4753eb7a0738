// The upload routes of the real binary: the form target (multipart) and the raw-body route.
// Classification answers depend on the model; the assertions compare the form's answer with the
// raw-body answers for the same files instead of fixing them.

#include <gtest/gtest.h>

#include <random>

#include "../support/clients.h"
#include "../support/process.h"
#include "../support/shared_server.h"
#include "../support/recognition.h"
#include "image/jpeg.h"

namespace tillbrook::testing {
namespace {

// Text of every multipart failure in this file, both the 500 cases and the size limit.
constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";

// The size_t cast keeps width*height*channels from overflowing 32 bits. mt19937 seeded with 7
// gives the same noise on every run. Noise barely compresses, which is what makes the large
// picture bigger than 2 MiB. Without noise, the pattern is i*13 % 251.
std::string jpeg_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t channels, bool noise, int quality) {
    Picture picture{width, height, channels, std::vector<std::uint8_t>(std::size_t(width) * height * channels)};
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
        picture.pixels[i] = noise ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i * 13 % 251);
    }
    auto bytes = encode_jpeg(picture, quality).value();
    return std::string(bytes.begin(), bytes.end());
}

// The tests of this suite share one server started without models, plus fixture files written
// once.
class Upload : public SharedServerTest<Upload> {
protected:
    static void SetUpTestSuite() {
        start_without_models("upload");
        if (HasFatalFailure()) return;
        write_file(*dir_ / "a.jpg", jpeg_bytes(32, 24, 3, false, 90));
        write_file(*dir_ / "b.jpg", jpeg_bytes(20, 20, 1, false, 90));
        // 1400 × 1000 × 3 is 4.2 million noisy samples at quality 100. The assertion makes sure
        // the file really exceeds the 2 MiB limit.
        const std::string big = jpeg_bytes(1400, 1000, 3, true, 100);  // noise: about 3 MB
        ASSERT_GT(big.size(), 2u * 1024 * 1024);
        write_file(*dir_ / "big.jpg", big);
        // The length is given as 16 because the literal contains NUL bytes, which would end a
        // plain C-string conversion early.
        write_file(*dir_ / "x.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    }
    static HttpReply raw(Client client, const std::string& path, const std::string& file) {
        // Posts the file's bytes as the request body to the given path.
        return http_call(client, {.method = "POST", .path = path, .body_file = *dir_ / file});
    }
    static HttpReply form(Client client, std::vector<std::string> fields) {
        std::vector<std::string> args;
        // Each field becomes one curl -F argument. "name=@path" attaches a file, and "name=value"
        // sends a text field.
        for (const std::string& f : fields) args.insert(args.end(), {"-F", f});
        return http_call(client, {.method = "POST", .path = "/", .extra_args = args});
    }
    // A hand-made multipart body, sent as is.
    static HttpReply multipart(const std::string& body, const std::string& boundary = "BoUnDaRy") {
        // Each hand-made body gets its own file name from this counter, which is separate from the
        // other suites' counters.
        static int counter = 0;
        return post_body(Client::Curl1, *dir_ / ("multipart-" + std::to_string(counter++)), "/", body,
                         "multipart/form-data; boundary=" + boundary);
    }
};

TEST_F(Upload, FormWithTwoFilesAnswersBothInOrder) {
    // The raw-body answers are the reference, so the expected form answer does not depend on a
    // model.
    const HttpReply a = raw(Client::Curl1, "/file/a.jpg", "a.jpg");
    const HttpReply b = raw(Client::Curl1, "/file/b.jpg", "b.jpg");
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    for (Client client : {Client::Curl1, Client::Curl2}) {
        HttpReply both = form(client, {"file=@" + (*dir_ / "a.jpg").string(), "file=@" + (*dir_ / "b.jpg").string()});
        EXPECT_EQ(both.status, 200) << client_name(client);
        EXPECT_EQ(both.content_type, "text/plain; charset=utf-8");
        // The form's answer is the two raw answers joined in the order the files were sent.
        EXPECT_EQ(both.body, a.body + b.body) << client_name(client);
    }
    // Any field name counts when the part has a file name; text fields are skipped.
    HttpReply renamed = form(Client::Curl1, {"note=hello", "other=@" + (*dir_ / "b.jpg").string()});
    EXPECT_EQ(renamed.body, b.body);
}

TEST_F(Upload, FormEdgeCases) {
    // A file part with an empty file name and empty content: the CRLF after the blank line belongs
    // to the closing delimiter.
    const std::string empty_file_part =
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n\r\n--BoUnDaRy--\r\n";
    HttpReply empty = multipart(empty_file_part);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "Not a JPEG file: the data is empty");

    // A form with only a text field answers 200 with an empty body.
    HttpReply text_only = form(Client::Curl1, {"note=just text"});
    EXPECT_EQ(text_only.status, 200);
    EXPECT_EQ(text_only.body, "");

    // Broken framing between parts: what was gathered is the answer.
    const HttpReply png = raw(Client::Curl1, "/file/x.png", "x.png");
    // The second part's headers never end, so only the first part is answered, and that answer
    // equals the raw answer for the same PNG bytes.
    HttpReply cut = multipart(
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.png\"\r\n\r\n" +
        read_file(*dir_ / "x.png") + "\r\n--BoUnDaRy\r\nContent-Disposition: form-data; name=\"g\"");
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, png.body);

    // Broken inside a part: 500 and the texts of earlier parts are dropped.
    HttpReply inside = multipart(
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.png\"\r\n\r\n" +
        read_file(*dir_ / "x.png") + "\r\n--BoUnDaRy\r\nContent-Disposition: form-data; filename=\"y\"\r\n\r\nno end");
    EXPECT_EQ(inside.status, 500);
    EXPECT_EQ(inside.body, kMultipartError);

    // A JSON content type on the form target has no boundary and is rejected with 400 before any
    // part is read.
    HttpReply json = http_call(Client::Curl1, {.method = "POST", .path = "/",
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body_file = *dir_ / "a.jpg"});
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(json.body, "Invalid `boundary` for `multipart/form-data` request");
}

TEST_F(Upload, BodyLimitAppliesToTheFormNotToTheRawRoute) {
    for (Client client : {Client::Curl1, Client::Curl2}) {
        // Through the form, the over-limit file ends in the multipart 500 and not in a 413.
        HttpReply big_form = form(client, {"file=@" + (*dir_ / "big.jpg").string()});
        EXPECT_EQ(big_form.status, 500) << client_name(client) << big_form.client_error;
        EXPECT_EQ(big_form.body, kMultipartError) << client_name(client);
        // The same file posted raw is not limited and is answered like any other upload.
        HttpReply big_raw = raw(client, "/file/big.jpg", "big.jpg");
        EXPECT_EQ(big_raw.status, 200) << client_name(client) << big_raw.client_error;
        EXPECT_NE(big_raw.body, kMultipartError);
    }
    HttpReply nghttp = raw(Client::Nghttp, "/file/big.jpg", "big.jpg");
    EXPECT_EQ(nghttp.status, 200) << nghttp.client_error;
}

TEST_F(Upload, RawBodyIsAlwaysDecodedAsJpeg) {
    for (Client client : {Client::Curl1, Client::Curl2, Client::Nghttp}) {
        // The file name's extension does not matter: PNG bytes are still handed to the JPEG
        // decoder.
        HttpReply png = raw(client, "/file/x.png", "x.png");
        EXPECT_EQ(png.status, 200) << client_name(client);
        EXPECT_EQ(png.body, "Not a JPEG file: starts with 0x89 0x50") << client_name(client);
        // The encoded space in the name does not change the answer, which must equal the one for
        // /file/a.jpg with the same bytes.
        HttpReply spaced = raw(client, "/file/a%20b.jpg", "a.jpg");
        EXPECT_EQ(spaced.status, 200) << client_name(client);
        EXPECT_EQ(spaced.body, raw(client, "/file/a.jpg", "a.jpg").body) << client_name(client);
    }
}

}  // namespace
}  // namespace tillbrook::testing
