#pragma once
// The process-wide pool of blocking threads, for work that would stall a runtime worker (whole
// file reads). Created on first use; lives until the process ends.

#include <boost/asio/thread_pool.hpp>

namespace tillbrook::http {

boost::asio::thread_pool& blocking_pool();

}  // namespace tillbrook::http
