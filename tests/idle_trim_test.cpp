#include "http/idle_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// As in the service: requests finish on several threads while the trimmer runs on others.
TEST(IdleTrim, FinishesFromManyThreadsAreFollowedByATrim) {
    boost::asio::io_context io;
    std::atomic<IdleTrim::Clock::rep> last_trim{0};
    IdleTrim trim([&last_trim] { last_trim.store(IdleTrim::Clock::now().time_since_epoch().count()); }, 20ms, 5ms);
    boost::asio::co_spawn(io, trim.run(io.get_executor()), boost::asio::detached);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run_for(2s); });
    std::vector<std::thread> finishers;
    for (int i = 0; i < 4; ++i) {
        finishers.emplace_back([&trim] {
            for (int n = 0; n < 10000; ++n) trim.note_finished();
        });
    }
    for (std::thread& t : finishers) t.join();
    const auto finished = IdleTrim::Clock::now().time_since_epoch().count();
    for (std::thread& t : runners) t.join();
    EXPECT_GE(last_trim.load(), finished);  // the last finish is always followed by a trim
}

}  // namespace
}  // namespace tillbrook::http
