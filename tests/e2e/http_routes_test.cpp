// The route table, the form page and the connection behaviour of the real binary, through
// curl (HTTP/1.1 and h2c) and nghttp.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "handlers.h"
#include "../support/clients.h"
#include "../support/process.h"
#include "../support/shared_server.h"

namespace tillbrook::testing {
namespace {

// The tests of this suite share one server started without models.
class Routes : public SharedServerTest<Routes> {
protected:
    static void SetUpTestSuite() {
        start_without_models("routes");
        // Stops if the server did not start, rather than writing into the suite's directory
        // anyway.
        if (HasFatalFailure()) return;
        // The body for every case with a body. Its text is not a JPEG.
        write_file(*dir_ / "plain.bin", "not a picture");
    }
};

TEST_F(Routes, TableAnswersAlikeOverEveryClient) {
    struct Case {
        std::string method, path;
        bool body;
        int status;
        std::string reply;  // "*" for "not checked here"
    };
    // Known paths with the wrong method get 405, and unknown paths get 404, as do "/file/" with an
    // empty name and a longer path under a route. %FF%FE decodes to bytes that are not UTF-8 and
    // gets 400. %20 decodes to a space, so that request reaches the JPEG decoder, whose message
    // reports the first two bytes of plain.bin.
    const Case cases[] = {
        {"GET", "/", false, 200, std::string(form_page())},
        {"PUT", "/", true, 405, ""},
        {"DELETE", "/", false, 405, ""},
        {"GET", "/api/recognition/meter", false, 405, ""},
        {"GET", "/api/recognition/agricultural", false, 405, ""},
        {"POST", "/api/recognition/other", true, 404, ""},
        {"POST", "/api/recognition/meter/extra", true, 404, ""},
        {"POST", "/file/", true, 404, ""},
        {"GET", "/favicon.ico", false, 404, ""},
        {"POST", "/file/%FF%FE.jpg", true, 400, "Invalid URL: Invalid UTF-8 in `file_name`"},
        {"POST", "/file/a%20b.jpg", true, 200, "Not a JPEG file: starts with 0x6e 0x6f"},
    };
    // Every case is sent over all three clients and must get the same status and body from each.
    for (Client client : {Client::Curl1, Client::Curl2, Client::Nghttp}) {
        for (const Case& c : cases) {
            HttpCall call{.method = c.method, .path = c.path};
            // Cases with a body send plain.bin.
            if (c.body) call.body_file = *dir_ / "plain.bin";
            HttpReply reply = http_call(client, call);
            const std::string what = std::string(client_name(client)) + " " + c.method + " " + c.path;
            EXPECT_EQ(reply.status, c.status) << what << reply.client_error;
            EXPECT_EQ(reply.body, c.reply) << what;
        }
    }
}

// Fixes the exact bytes of the page, including its leading and trailing indentation.
TEST_F(Routes, FormPageByteForByte) {
    EXPECT_EQ(form_page().size(), 642u);
    EXPECT_TRUE(form_page().starts_with("\n        <!doctype html>\n"));
    EXPECT_TRUE(form_page().ends_with("</html>\n        "));
    EXPECT_NE(form_page().find("\n\n                    <div>\n"), std::string::npos);  // line 15 is empty
    for (Client client : {Client::Curl1, Client::Curl2, Client::Nghttp}) {
        // A default HttpCall, compared below with the form page.
        HttpReply reply = http_call(client, {});
        EXPECT_EQ(reply.status, 200) << client_name(client);
        EXPECT_EQ(reply.content_type, "text/html; charset=utf-8") << client_name(client);
        EXPECT_EQ(reply.body, form_page()) << client_name(client);
    }
}

// Raw socket: several requests written at once on one connection are answered in order.
TEST_F(Routes, PipelinedRequestsAnsweredInOrderOnOneConnection) {
    // A plain TCP socket to the server's port on loopback, with no HTTP client in between.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Four requests in one write. The second carries a three-byte body that must be consumed so
    // the PUT is read as the next request. The last one asks for Connection: close, so the server
    // ends the connection and the read loop ends.
    const std::string requests =
        "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /file/%FF HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
        "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
        "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    std::string received;
    char buffer[4096];
    // Reads until end of stream (0) or an error (-1).
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // Offsets of each reply's status line. Increasing offsets mean the replies came back in the
    // order of the requests.
    const auto first = received.find("HTTP/1.1 404");
    const auto second = received.find("HTTP/1.1 400");
    const auto third = received.find("HTTP/1.1 405");
    const auto fourth = received.find("HTTP/1.1 200");
    ASSERT_NE(first, std::string::npos) << received;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_LT(third, fourth);
    EXPECT_NE(fourth, std::string::npos) << received;
    // The final reply, to GET /, ends the stream with the form page as its body.
    EXPECT_TRUE(received.ends_with(std::string(form_page()))) << received;
}

// nghttp fetches several URLs as streams of one connection.
TEST_F(Routes, SeveralStreamsOnOneHttp2Connection) {
    const std::string url = base_url();
    // -n discards the bodies and -v prints the frames, which the loop below reads.
    CommandResult result = run({"nghttp", "-v", "-n", url + "/", url + "/nowhere", url + "/api/recognition/meter"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    int connections = 0;
    std::istringstream lines(result.out);
    std::vector<std::string> statuses;
    for (std::string line; std::getline(lines, line);) {
        // Each "Connected" line in the log marks one connection, and exactly one is expected.
        if (line.find("Connected") != std::string::npos) ++connections;
        const auto at = line.find(") :status: ");
        // 11 is the length of ") :status: ", so what remains is the status code.
        if (at != std::string::npos) statuses.push_back(line.substr(at + 11));
    }
    EXPECT_EQ(connections, 1);
    // Sorted, because the three streams may finish in any order.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "404", "405"}));
}

}  // namespace
}  // namespace tillbrook::testing
