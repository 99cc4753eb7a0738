// The strict Base64 decoder: whatever it accepts is canonical (re-encodes to the same text), and
// every byte string survives an encode/decode round trip.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base64.h"

using namespace tillbrook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = decode_base64(text);
    if (decoded) {
        if (encode_base64(decoded.value()) != text) std::abort();
    } else if (decoded.error().message.empty()) {
        std::abort();
    }

    const std::vector<std::uint8_t> bytes(data, data + size);
    auto round = decode_base64(encode_base64(bytes));
    if (!round || round.value() != bytes) std::abort();
    return 0;
}
