/*
 * Runs read_whole_file as a coroutine on a single-threaded io_context and records both its result
 * and whether it resumed on the thread that called io.run(). The test writes a 200000-byte binary
 * file and expects the same bytes back on the calling thread. It then expects fixed OS error
 * messages when reading that file after it is removed, and when reading a directory.
 */
#include "file_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tillbrook {
namespace {

struct Observed {
    std::optional<Result<std::vector<std::uint8_t>>> result;
    bool resumed_on_caller = false;
};

// io.run() runs on the calling thread and returns once the coroutine finishes, so comparing thread
// ids after the co_await shows where the coroutine resumed.
Observed read_in_runtime(std::string path) {
    boost::asio::io_context io;
    const auto caller = std::this_thread::get_id();
    auto task = [](std::string p, std::thread::id caller) -> boost::asio::awaitable<Observed> {
        Observed observed;
        observed.result.emplace(co_await read_whole_file(std::move(p)));
        observed.resumed_on_caller = std::this_thread::get_id() == caller;
        co_return observed;
    };
    auto future = boost::asio::co_spawn(io, task(std::move(path), caller), boost::asio::use_future);
    io.run();
    // get() rethrows any exception the coroutine let escape, so a throwing read fails the test
    // rather than yielding an empty Observed.
    return future.get();
}

TEST(FileRead, WholeFileOnThePoolResultOnTheCaller) {
    const auto path = std::filesystem::temp_directory_path() / ("tillbrook-file-read-" + std::to_string(::getpid()));
    std::string content(200000, '\0');
    // Only the low eight bits are kept, e.g. i = 37 gives 259, stored as 3; index 0 is a NUL byte,
    // which is why both the write and the comparison are binary.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    std::ofstream(path, std::ios::binary) << content;

    Observed ok = read_in_runtime(path.string());
    ASSERT_TRUE(ok.result->ok()) << ok.result->error().message;
    EXPECT_EQ(std::string(ok.result->value().begin(), ok.result->value().end()), content);
    EXPECT_TRUE(ok.resumed_on_caller);
    std::filesystem::remove(path);

    struct Case {
        std::string path;
        std::string message;
    };
    // The first path is the file removed just above, so it no longer exists.
    const Case failures[] = {
        {path.string(), "No such file or directory (os error 2)"},
        {std::filesystem::temp_directory_path().string(), "Is a directory (os error 21)"},
    };
    for (const Case& c : failures) {
        Observed failed = read_in_runtime(c.path);
        ASSERT_FALSE(failed.result->ok()) << c.path;
        EXPECT_EQ(failed.result->error().message, c.message);
    }
}

}  // namespace
}  // namespace tillbrook
