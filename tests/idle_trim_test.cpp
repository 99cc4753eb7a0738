#include "http/idle_trim.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tillbrook::http {
namespace {

using namespace std::chrono_literals;

// A trimmer with a 100 ms delay polled every 10 ms, on a single-threaded io_context; the
// schedule of finished requests is played by timers on the same context.
struct Trimmer {
    boost::asio::io_context io;
    std::vector<IdleTrim::Clock::time_point> trims;
    IdleTrim trim{[this] { trims.push_back(IdleTrim::Clock::now()); }, 100ms, 10ms};

    Trimmer() { boost::asio::co_spawn(io, trim.run(io.get_executor()), boost::asio::detached); }

    // Notes a finished request after each of `offsets` (from now).
    std::vector<std::unique_ptr<boost::asio::steady_timer>> finish_at(std::initializer_list<std::chrono::milliseconds> offsets) {
        std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
        for (auto offset : offsets) {
            auto timer = std::make_unique<boost::asio::steady_timer>(io, offset);
            timer->async_wait([this](const boost::system::error_code&) { trim.note_finished(); });
            timers.push_back(std::move(timer));
        }
        return timers;
    }
};

TEST(IdleTrim, NothingFinishedNothingTrimmed) {
    Trimmer t;
    t.io.run_for(400ms);
    EXPECT_TRUE(t.trims.empty());
}

TEST(IdleTrim, TrimsOnceTheDelayAfterTheLastFinishedRequest) {
    Trimmer t;
    const auto start = IdleTrim::Clock::now();
    // Requests finish every 50 ms for 300 ms: never 100 ms apart, so no trim while they do.
    auto timers = t.finish_at({0ms, 50ms, 100ms, 150ms, 200ms, 250ms, 300ms});
    t.io.run_for(700ms);
    ASSERT_EQ(t.trims.size(), 1u);
    EXPECT_GE(t.trims[0] - start, 400ms);  // last finish at 300 ms + the 100 ms delay
}

TEST(IdleTrim, EachIdleSpellAfterWorkTrimsAgain) {
    Trimmer t;
    auto timers = t.finish_at({0ms, 400ms});
    t.io.run_for(800ms);
    EXPECT_EQ(t.trims.size(), 2u);
}

}  // namespace
}  // namespace tillbrook::http
