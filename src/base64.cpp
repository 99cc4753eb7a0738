#include "base64.h"

#include <array>
#include <string>

namespace tillbrook {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = std::uint8_t(i);
    return table;
}
constexpr auto kTable = make_table();

Error invalid_byte(std::size_t offset, unsigned char byte) {
    return fail("Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

// The checks run in a fixed order, so that each input has one answer: the length first, then
// every byte before the final group of up to twelve symbols, then that group (where padding may
// appear), then the amount of padding, then the leftover bits of the last symbol.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    const std::size_t len = text.size();
    if (len % 4 == 1) {
        // A stray last character (often white space) is the likelier fault; name it.
        const auto last = static_cast<unsigned char>(text.back());
        if (last != kPad && kTable[last] == kInvalid) return invalid_byte(len - 1, last);
        return fail("Encoded text cannot have a 6-bit remainder.");
    }
    // The final group starts at a multiple of 8: the last len % 8 symbols, or the last 8.
    const std::size_t rem = len % 8;
    const std::size_t tail = rem == 0 ? 8 : rem;
    const std::size_t tail_start = len > tail ? len - tail : 0;

    std::vector<std::uint8_t> out;
    out.reserve(len / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int nbits = 0;
    auto push = [&](std::uint8_t morsel) {
        bits = (bits << 6) | morsel;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> nbits));
            bits &= (1u << nbits) - 1;
        }
    };
    for (std::size_t i = 0; i < tail_start; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (kTable[b] == kInvalid) return invalid_byte(i, b);
        push(kTable[b]);
    }

    std::size_t morsels = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    unsigned char last_symbol = 0;
    std::uint64_t leftover = 0;
    for (std::size_t i = tail_start; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t k = i - tail_start;
        if (b == kPad) {
            // Padding is only allowed after two or three symbols of a quad.
            if (k % 4 < 2) return invalid_byte(padding > 0 ? first_padding : i, b);
            if (padding == 0) first_padding = i;
            ++padding;
            continue;
        }
        if (padding > 0) return invalid_byte(first_padding, kPad);
        if (kTable[b] == kInvalid) return invalid_byte(i, b);
        last_symbol = b;
        leftover = (leftover << 6) | kTable[b];
        ++morsels;
    }
    if ((padding + morsels) % 4 != 0) return fail("Invalid padding");

    // Symbols of the final group, and how many of their bits make whole bytes.
    std::size_t used_bits = 0;
    switch (morsels) {
        case 0: used_bits = 0; break;
        case 2: used_bits = 8; break;
        case 3: used_bits = 16; break;
        case 4: used_bits = 24; break;
        case 6: used_bits = 32; break;
        case 7: used_bits = 40; break;
        case 8: used_bits = 48; break;
        default: return fail("Encoded text cannot have a 6-bit remainder.");
    }
    const std::size_t total_bits = morsels * 6;
    const std::uint64_t spare_mask = (std::uint64_t{1} << (total_bits - used_bits)) - 1;
    if (morsels > 0 && (leftover & spare_mask) != 0) {
        // Offset of the last symbol: the group holds no padding before it.
        return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                    std::to_string(tail_start + morsels - 1) + ".");
    }
    for (std::size_t j = 0; j < used_bits / 8; ++j) {
        out.push_back(static_cast<std::uint8_t>(leftover >> (total_bits - 8 * (j + 1))));
    }
    return out;
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace tillbrook
