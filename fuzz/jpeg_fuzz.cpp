// JPEG decoding of any bytes: a failure text, or a grey/RGB picture whose buffer matches its
// size and stays within the decoded-size limit.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/jpeg.h"

using namespace tillbrook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto picture = decode_jpeg(std::span<const std::uint8_t>(data, size));
    if (!picture) {
        if (picture.error().message.empty()) std::abort();
        return 0;
    }
    const Picture& p = picture.value();
    if (p.channels != 1 && p.channels != 3) std::abort();
    const std::uint64_t bytes = std::uint64_t(p.width) * p.height * p.channels;
    if (bytes != p.pixels.size() || bytes > kMaxDecodedBytes) std::abort();
    return 0;
}
