/*
 * Writes each text to standard output and flushes straight away, so a line appears before the next
 * call returns.
 */
#include "console.h"

#include <cstdio>

namespace tillbrook {

ConsoleSink standard_output() {
    return [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
}

}  // namespace tillbrook
