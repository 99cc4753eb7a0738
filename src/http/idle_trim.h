#pragma once
// Hands the allocator's free pages back to the system once the service goes idle.
//
// Every recognition builds and frees its own sessions, tensors and pictures, on whichever worker
// or ONNX Runtime thread runs it. glibc keeps such freed memory in its arenas (its mmap threshold
// rises to the largest block freed, up to 32 MiB, so later large blocks come from the arenas too):
// a minute of mixed load left 390 MiB resident with 10 MiB in use, and it stayed. Two remedies:
// - the trim waits until no heavy request has finished for kIdleTrimDelay, which under load never
//   happens and after it happens once. Trimming after every request would make the next one fault
//   all its pages in again; fixed low mmap/trim thresholds cost a third of the throughput.
// - one arena per runtime worker (glibc's default is eight per core). malloc_trim releases free
//   pages inside an arena but not the free top of a secondary arena's heap, which grew to 25 MiB
//   in each of 16 arenas; the main arena's top it does release.

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tillbrook::http {

class IdleTrim {
public:
    using Clock = std::chrono::steady_clock;

    // `trim` returns free memory to the system (malloc_trim(0) in the service).
    IdleTrim(std::function<void()> trim, Clock::duration delay, Clock::duration poll);

    // A heavy request has finished and freed its memory. Thread-safe, lock-free.
    void note_finished();

    // Runs forever on `executor`: every `poll`, trims once if a heavy request finished and none
    // has finished for `delay` since. `this` must outlive the task.
    boost::asio::awaitable<void> run(boost::asio::any_io_executor executor);

private:
    std::function<void()> trim_;
    Clock::duration delay_;
    Clock::duration poll_;
    std::atomic<Clock::rep> last_finished_{0};  // Clock ticks
    std::atomic<bool> pending_{false};          // a finish not yet followed by a trim
};

// The service's trim: glibc's malloc_trim(0), which also releases free pages inside the arenas.
void trim_allocator();

// Caps glibc's arenas at `arenas` (at least 1); called at start-up, before any thread starts.
void limit_allocator_arenas(unsigned arenas);

}  // namespace tillbrook::http
