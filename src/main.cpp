// Process entry: runtime, logging, routes, listen.

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cli.h"
#include "handlers.h"
#include "http/idle_trim.h"
#include "http/limits.h"
#include "http/listener.h"
#include "http/logging.h"
#include "http/router.h"

namespace {

constexpr const char* kListenAddress = "0.0.0.0:3000";

using tillbrook::http::Handler;
using tillbrook::http::IdleTrim;

// The wrapped handler's reply is awaited before noting, so the idle delay counts from the end of
// the heavy work.
boost::asio::awaitable<tillbrook::http::Reply> run_and_note(IdleTrim& trim, Handler handler,
                                                            tillbrook::http::Request& request) {
    tillbrook::http::Reply reply = co_await handler(request);
    trim.note_finished();
    co_return reply;
}

// The routes that decode pictures and build models: what they freed is handed back to the
// system once the service goes idle.
Handler heavy(IdleTrim& trim, Handler handler) {
    // The trimmer is captured by reference, so it must outlive the router; in main both live in
    // the same block, and the worker threads are joined before either is destroyed.
    return [&trim, handler](tillbrook::http::Request& request) { return run_and_note(trim, handler, request); };
}

tillbrook::http::Router make_routes(IdleTrim& trim) {
    tillbrook::http::Router router;
    router.add("GET", "/", tillbrook::show_form);
    // Only the POST routes are wrapped; showing the form does not count as heavy work.
    router.add("POST", "/", heavy(trim, tillbrook::accept_form));
    router.add("POST", "/file/:file_name", heavy(trim, tillbrook::save_request_body));
    router.add("POST", "/api/recognition/agricultural", heavy(trim, tillbrook::agricultural_api));
    router.add("POST", "/api/recognition/meter", heavy(trim, tillbrook::meter_api));
    return router;
}

int start_failure(const std::string& text) {
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Kept uninterpreted: every request that needs a model parses it afresh.
    tillbrook::keep_process_arguments(argc, argv);
    unsigned workers = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown, so at least one worker always
    // runs.
    if (workers == 0) workers = 1;
    // Called before any worker thread starts, so every thread runs under the same arena limit.
    tillbrook::http::limit_allocator_arenas(workers);
    try {
        boost::asio::io_context io(static_cast<int>(workers));

        tillbrook::http::install_logging();
        IdleTrim trim(tillbrook::http::trim_allocator, tillbrook::http::kIdleTrimDelay,
                      tillbrook::http::kIdleTrimPoll);
        const tillbrook::http::Router router = make_routes(trim);

        auto acceptor = tillbrook::http::bind_listener(io, kListenAddress);
        // A bind failure ends the process with status 1 before any worker thread exists.
        if (!acceptor) return start_failure(acceptor.error().message);
        auto address = tillbrook::http::local_address(acceptor.value());
        if (!address) return start_failure(address.error().message);
        tillbrook::http::logger("tillbrook")->debug("listening on {}", address.value());

        // Both coroutines are detached, so their failures never reach main.
        boost::asio::co_spawn(io, tillbrook::http::accept_loop(io, acceptor.value(), router), boost::asio::detached);
        boost::asio::co_spawn(io, trim.run(io.get_executor()), boost::asio::detached);

        // One worker per logical processor; the main thread only waits for them.
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
            threads.emplace_back([&io] { io.run(); });
        }
        // main blocks here until every thread's run() returns.
        for (std::thread& t : threads) t.join();
    } catch (const std::exception& e) {
        // Only exceptions thrown on the main thread during setup reach this handler; one escaping
        // io.run() in a worker thread does not.
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    return 0;
}
