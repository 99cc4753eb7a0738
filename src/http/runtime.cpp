/*
 * Hands out one shared thread pool of kBlockingThreads threads, built by a function-local static
 * on the first call.
 */
#include "http/runtime.h"

#include "http/limits.h"

namespace tillbrook::http {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(kBlockingThreads);
    return pool;
}

}  // namespace tillbrook::http
