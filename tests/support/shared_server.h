#pragma once
// A test suite sharing one real server, started without usable models, and one scratch directory:
// enough for every route answer that comes before a model is used.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "process.h"

namespace tillbrook::testing {

// `Suite` is the deriving fixture, so that each suite has its own server.
template <class Suite>
class SharedServerTest : public ::testing::Test {
protected:
    // Call from the suite's SetUpTestSuite; a server that does not come up is a fatal failure.
    static void start_without_models(const std::string& scratch_name) {
        ServerOptions options;
        options.args = {"--model", "missing.onnx", "--dmodel", "missing-d.onnx", "--rmodel", "missing-r.onnx"};
        server_ = Server::start(std::move(options));
        ASSERT_TRUE(server_->ready()) << server_->stderr_text();
        dir_ = scratch_dir(scratch_name);
    }
    static void TearDownTestSuite() {
        server_.reset();
        dir_.reset();
    }

    inline static std::unique_ptr<Server> server_;
    inline static std::optional<std::filesystem::path> dir_;
};

}  // namespace tillbrook::testing
