#include "cls.h"

namespace tillbrook {

Result<std::string> cls(Picture) { return fail("not yet implemented"); }

boost::asio::awaitable<Result<std::string>> read_meter(Picture) {
    co_return fail("not yet implemented");
}

}  // namespace tillbrook
