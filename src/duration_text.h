#pragma once
// The duration text of every timing line: whole units plus the exact remaining fraction,
// no rounding and no padding. The unit is the largest of s, ms, µs (U+00B5) and ns that fits:
// 12.5ms, 850µs, 1ms, 2.5s, 999ns, 1.000000005s.

#include <chrono>
#include <string>

namespace tillbrook {

std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace tillbrook
