// The real binary reads its command line only when a request needs a model: it starts and serves
// with any arguments, and the first such request ends it with the parser's status and text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/jpeg.h"
#include "image/picture.h"
#include "../support/process.h"

namespace tillbrook {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::run;
using testing::Server;

// Encodes an 8 x 8 grey picture as JPEG at quality 90 and writes it into dir, giving the server a
// picture to post.
fs::path small_jpeg(const fs::path& dir) {
    Picture grey{8, 8, 1, std::vector<std::uint8_t>(64, 128)};
    auto jpeg = encode_jpeg(grey, 90);
    EXPECT_TRUE(jpeg.ok()) << jpeg.error().message;
    const fs::path path = dir / "grey.jpg";
    testing::write_file(path, std::string(jpeg.value().begin(), jpeg.value().end()));
    return path;
}

// Each case starts the server with its own arguments. A GET of / must return 200 and leave it
// running. Posting the JPEG to /file/grey.jpg then makes it parse the command line and exit.
// Refusals end with 2 and put the parser text, the usage line and the help hint on stderr.
// --version ends with 0 and prints the version on stdout.
TEST(CommandLine, FirstRequestNeedingAModelEndsTheProcess) {
    const fs::path dir = testing::scratch_dir("command-line");
    const fs::path jpeg = small_jpeg(dir);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool on_stderr;
        std::string text;
    } cases[] = {
        {"no arguments", {}, 2, true,
         "the following required arguments were not provided:\n  --model <MODEL>\n  --dmodel <DMODEL>\n"
         "  --rmodel <RMODEL>\n"},
        {"value out of range", {"--model", "m.onnx", "--dmodel", "d.onnx", "--rmodel", "r.onnx", "--batch", "4294967296"},
         2, true, "--batch: invalid value '4294967296'"},
        {"version", {"--version"}, 0, false, "tillbrook 0.1.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = Server::start({.args = c.args});
        ASSERT_TRUE(server->ready()) << server->stderr_text();

        // A request that needs no model is served as usual.
        const auto form = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:3000/"});
        EXPECT_EQ(form.out, "200");
        EXPECT_FALSE(server->exited());

        // The outcome of this request is not checked; only the server's exit matters, and
        // --max-time bounds how long curl waits.
        run({"curl", "-s", "--max-time", "60", "--data-binary", "@" + jpeg.string(),
             "http://127.0.0.1:3000/file/grey.jpg"});
        // The server gets thirty seconds to exit. ASSERT stops this case before the status is read
        // from a process that is still running.
        ASSERT_TRUE(server->wait_exit(std::chrono::seconds(30))) << "still running";
        EXPECT_EQ(server->exit_status(), c.status);
        if (c.on_stderr) {
            EXPECT_THAT(server->stderr_text(), HasSubstr(c.text));
            EXPECT_THAT(server->stderr_text(), HasSubstr("Usage: tillbrook"));
            EXPECT_THAT(server->stderr_text(), HasSubstr("--help"));
        } else {
            EXPECT_THAT(server->stdout_text(), HasSubstr(c.text));
        }
    }
}

}  // namespace
}  // namespace tillbrook
