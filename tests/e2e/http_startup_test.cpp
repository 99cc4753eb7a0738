// Start-up of the real binary: the listening log line under the log filter, and a second
// instance on a busy port.

#include <gtest/gtest.h>

#include "../support/process.h"

namespace tillbrook::testing {
namespace {

const std::vector<std::string> kArgs = {"--model", "m.onnx", "--dmodel", "d.onnx", "--rmodel", "r.onnx"};

TEST(Startup, ListeningLineOnlyWhenTheFilterEnablesIt) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;
        bool printed;
    };
    const Case cases[] = {
        {"unset", {}, false},
        {"tillbrook=debug", {{"SPDLOG_LEVEL", "tillbrook=debug"}}, true},
        {"debug for everything", {{"SPDLOG_LEVEL", "debug"}}, true},
        {"info is not enough", {{"SPDLOG_LEVEL", "tillbrook=info"}}, false},
        {"invalid list falls back", {{"SPDLOG_LEVEL", "tillbrook=chatty"}}, false},
        {"without colour", {{"SPDLOG_LEVEL", "tillbrook=debug"}, {"NO_COLOR", "1"}}, true},
    };
    for (const Case& c : cases) {
        auto server = Server::start({.args = kArgs, .env = c.env});
        ASSERT_TRUE(server->ready()) << c.name << server->stderr_text();
        // The kernel accepts as soon as the socket listens, a moment before the line is written;
        // an answered request proves that start-up (line included) has finished.
        ASSERT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:3000/"}).out, "200");
        server->stop();
        const std::string out = server->stdout_text();
        if (!c.printed) {
            EXPECT_EQ(out, "") << c.name;
            continue;
        }
        EXPECT_NE(out.find("tillbrook: listening on 0.0.0.0:3000\n"), std::string::npos) << c.name << out;
        EXPECT_NE(out.find("DEBUG"), std::string::npos) << c.name << out;
        const bool coloured = out.find("\x1b[") != std::string::npos;
        EXPECT_EQ(coloured, c.env.size() == 1) << c.name << out;
    }
}

TEST(Startup, SecondInstanceOnBusyPortFails) {
    auto first = Server::start({.args = kArgs});
    ASSERT_TRUE(first->ready()) << first->stderr_text();
    CommandResult second = run({TILLBROOK_EXECUTABLE, "--model", "m.onnx"});
    EXPECT_NE(second.exit_code, 0);
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_FALSE(first->exited());
}

}  // namespace
}  // namespace tillbrook::testing
