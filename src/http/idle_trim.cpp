/*
 * Request threads record each heavy finish through two atomics, and a polling coroutine on one
 * executor reads them and calls the trim function once the last finish is `delay` old; the next
 * trim needs another finish. The glibc wrappers below are the service's trim and arena cap.
 */
#include "http/idle_trim.h"

#include <malloc.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tillbrook::http {

IdleTrim::IdleTrim(std::function<void()> trim, Clock::duration delay, Clock::duration poll)
    : trim_(std::move(trim)), delay_(delay), poll_(poll) {}

// The time is stored before the flag is released, so a poller that acquires the flag reads this
// finish time or a later one.
void IdleTrim::note_finished() {
    last_finished_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    pending_.store(true, std::memory_order_release);
}

boost::asio::awaitable<void> IdleTrim::run(boost::asio::any_io_executor executor) {
    boost::asio::steady_timer timer(executor);
    for (;;) {
        timer.expires_after(poll_);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!pending_.load(std::memory_order_acquire)) continue;
        const Clock::time_point last{Clock::duration(last_finished_.load(std::memory_order_relaxed))};
        // With a 30 s delay and a last finish at 100 s, a poll at 120 s skips and one at 131 s
        // trims.
        if (Clock::now() - last < delay_) continue;
        // A request finishing right here is either trimmed now or flags the next round.
        pending_.store(false, std::memory_order_relaxed);
        trim_();
    }
}

void trim_allocator() { malloc_trim(0); }

void limit_allocator_arenas(unsigned arenas) { mallopt(M_ARENA_MAX, static_cast<int>(std::max(arenas, 1u))); }

}  // namespace tillbrook::http
