/*
 * Escapes a text byte by byte and wraps it in double quotes.
 */
#include "string_literal.h"

#include <fmt/format.h>

namespace tillbrook {

std::string string_literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                // Casting to unsigned keeps bytes 0x80 and above out of this test, so UTF-8
                // sequences pass through unchanged.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace tillbrook
