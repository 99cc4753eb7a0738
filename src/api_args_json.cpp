/*
 * Turns a JSON request body into ApiArgs, or into a JsonFailure carrying a syntax flag and a
 * message shaped "path: description at line L column C". boost::json's basic_parser drives
 * ArgsHandler, which fills ApiArgs from either an object with named keys or an array of five
 * positional elements. The handler stops the parser at the first type, range, duplicate, length or
 * missing-field fault. When the parser itself rejects the text, parse_api_args rescans the body up
 * to the stopping offset to choose the description, field path and position. Positions are moved
 * from the parser's stopping byte to where a byte-by-byte reader would stand.
 */
#include "api_args_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace tillbrook {
namespace {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Wording of the mapping errors.

// A double as Rust's Display writes it (shortest round trip, never an exponent), with ".0"
// added when it has no decimal point: 1.5 -> "1.5", 1e3 -> "1000.0", 1e-7 -> "0.0000001".
std::string float_text(double value) {
    std::array<char, 64> buf;
    // With no precision, to_chars in scientific format writes the shortest digits that read back
    // as the same double, e.g. "1.5e+00".
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string sci(buf.data(), end);
    bool negative = false;
    // The sign is removed first, so the digit and point arithmetic below only sees the magnitude.
    if (!sci.empty() && sci[0] == '-') {
        negative = true;
        sci.erase(0, 1);
    }
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    // stoi accepts the signed exponent text, such as "+03" or "-07".
    const int exponent = std::stoi(sci.substr(e + 1));
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // digits = d1 d2 ... with the point after d1, scaled by 10^exponent.
    std::string out;
    // Worked: 1e-7 is "1e-07", so digits "1" and point -6 give "0." plus six zeros plus "1". 1e3
    // is "1e+03" with point 4, padding "1" to "1000". 1.5 has point 1 inside two digits and
    // becomes "1.5".
    const int point = 1 + exponent;  // digits before the decimal point
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, point) + "." + digits.substr(point);
    }
    // Whole numbers get ".0", so 1000 prints as "1000.0".
    if (out.find('.') == std::string::npos) out += ".0";
    return (negative ? "-" : "") + out;
}

// The first five enumerators share their order with kFieldNames, the seen array and the five
// positional array elements, so a Field converts to and from those indices by a cast.
enum class Field { Title, Image, Timestamp, DeviceCode, LicenseKey, Other };

constexpr std::array<std::string_view, 5> kFieldNames = {"title", "image", "timestamp", "device_code", "license_key"};

// Unlisted keys map to Other, whose values are read and ignored.
Field field_of(std::string_view key) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (key == kFieldNames[i]) return static_cast<Field>(i);
    }
    return Field::Other;
}

// timestamp is the only integer field and the rest take text, so type errors name "i32" or "a
// string".
std::string_view expected_of(Field field) {
    return field == Field::Timestamp ? "i32" : "a string";
}

// ---------------------------------------------------------------------------------------------
// The basic_parser handler: maps events onto ApiArgs as they arrive and stops at the first
// fault, recording its description and where the reader stands relative to the parser.

class ArgsHandler {
public:
    // basic_parser reads these limits from its handler; the largest size_t leaves object, array,
    // key and string lengths unbounded.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Filled as values arrive; fields absent from the body keep their defaults.
    ApiArgs args;
    // Set per known key in object form, indexed by Field, for the duplicate and missing-field
    // checks.
    bool seen[5] = {};
    // The recorded fault.
    bool failed = false;
    // True for faults reported as malformed text, false for type, value, length, duplicate and
    // missing-field faults.
    bool syntax = false;
    std::string description;
    // Field prefix of the message: a key name or "[i]" for an array element, empty for faults
    // about the whole document.
    std::string path;
    // Where the reader stands relative to the parser's stopping point: the parser stops on the
    // last byte of a string, key or closing bracket and on the first byte of a literal, while
    // the reader has consumed them (and, after a key, the white space behind it).
    std::size_t advance = 0;
    // Set only for duplicate keys, so the reported column moves past the white space after the
    // key.
    bool skip_whitespace = false;
    // Set when an array holds a sixth element; its position is then found by sixth_element_index
    // instead.
    bool sixth_element = false;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    // At depth_ 0 the container is the document itself and fixes the form. At depth 1 it is a
    // field's value and must belong to an unknown key. Deeper containers sit inside ignored
    // values.
    bool on_object_begin(json::error_code& ec) {
        advance = 0;
        if (depth_ == 0) {
            form_ = Form::Object;
        } else if (depth_ == 1 && !begin_value(ec, "map")) {
            return false;
        }
        ++depth_;
        return true;
    }
    // Closing the top-level object is the point where required fields can be checked.
    bool on_object_end(std::size_t, json::error_code& ec) {
        --depth_;
        advance = 1;
        if (depth_ == 0) return finish_object(ec);
        if (depth_ == 1) end_value();
        return true;
    }
    bool on_array_begin(json::error_code& ec) {
        advance = 0;
        if (depth_ == 0) {
            form_ = Form::Array;
        } else if (depth_ == 1 && !begin_value(ec, "sequence")) {
            return false;
        }
        ++depth_;
        return true;
    }
    // Closing the top-level array with fewer than five elements fails with their count; two
    // elements give "invalid length 2". A sixth element is refused earlier, in begin_element.
    bool on_array_end(std::size_t, json::error_code& ec) {
        --depth_;
        advance = 1;
        if (depth_ == 0) {
            if (elements_ < 5) {
                return data_error(ec, "", fmt::format("invalid length {}, expected struct ApiArgs with 5 elements", elements_));
            }
            return true;
        }
        if (depth_ == 1) end_value();
        return true;
    }

    // Keys can arrive in pieces; only top-level keys are collected, since nested keys belong to
    // ignored values.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    // The finished key selects the field and the path for the value that follows.
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ != 1) return true;
        key_.append(s.data(), s.size());
        field_ = field_of(key_);
        path_ = key_;
        key_.clear();
        if (field_ != Field::Other) {
            auto& was_seen = seen[static_cast<int>(field_)];
            // A repeated known key fails before its value is read; repeated unknown keys are not
            // tracked.
            if (was_seen) {
                advance = 1;
                skip_whitespace = true;
                return data_error(ec, "", fmt::format("duplicate field `{}`", kFieldNames[static_cast<int>(field_)]));
            }
            was_seen = true;
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        // Parts are kept at depth 0 too, so a bare top-level string can be quoted in its error.
        if (depth_ <= 1) string_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        // Strings inside nested containers belong to ignored values.
        if (depth_ > 1) return true;
        advance = 1;
        string_.append(s.data(), s.size());
        std::string value = std::move(string_);
        string_.clear();
        // A document that is only a string is a type error against the whole struct.
        if (depth_ == 0) return top_level_scalar(ec, "string " + quoted(value));
        if (!begin_element(ec)) return false;
        switch (field_) {
            case Field::Title: args.title = std::move(value); break;
            case Field::Image: args.image = std::move(value); break;
            case Field::DeviceCode: args.device_code = std::move(value); break;
            case Field::LicenseKey: args.license_key = std::move(value); break;
            // timestamp only takes integers.
            case Field::Timestamp: return type_error(ec, "string " + quoted(value));
            case Field::Other: break;
        }
        end_value();
        return true;
    }

    // Numbers are handled once complete, by the typed callbacks below.
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
        // For numbers advance is 0, so the reported index is the parser's own.
        advance = 0;
        return on_integer(ec, v, fmt::format("integer `{}`", v));
    }
    bool on_uint64(std::uint64_t v, json::string_view, json::error_code& ec) {
        advance = 0;
        // Values beyond int64 are clamped to its maximum, which is still outside i32 range, so
        // timestamp reports an invalid value while the message keeps the original digits.
        if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return on_integer(ec, std::numeric_limits<std::int64_t>::max(), fmt::format("integer `{}`", v));
        }
        return on_integer(ec, static_cast<std::int64_t>(v), fmt::format("integer `{}`", v));
    }
    bool on_double(double v, json::string_view, json::error_code& ec) {
        advance = 0;
        // A numeral whose value is not finite is a syntax fault rather than a type fault.
        if (!std::isfinite(v)) return syntax_error(ec, "number out of range");
        // on_scalar rejects a float for any known field, timestamp included.
        return on_scalar(ec, "floating point `" + float_text(v) + "`");
    }
    bool on_bool(bool b, json::error_code& ec) {
        // The parser stops on a literal's first byte, so the reader is four bytes on for true and
        // null and five for false.
        advance = b ? 4 : 5;
        return on_scalar(ec, fmt::format("boolean `{}`", b));
    }
    // title, device_code and license_key accept null and are reset; image and timestamp reject it.
    bool on_null(json::error_code& ec) {
        advance = 4;
        if (depth_ == 0) return top_level_scalar(ec, "null");
        if (depth_ > 1) return true;
        if (!begin_element(ec)) return false;
        switch (field_) {
            case Field::Title: args.title.reset(); break;
            case Field::DeviceCode: args.device_code.reset(); break;
            case Field::LicenseKey: args.license_key.reset(); break;
            case Field::Image:
            case Field::Timestamp: return type_error(ec, "null");
            case Field::Other: break;
        }
        end_value();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Form { None, Object, Array };

    static std::string quoted(std::string_view s) { return "\"" + debug_escape(s) + "\""; }

    // Setting ec to a syntax error stops the parser; parse_api_args then uses the recorded text
    // instead of the parser's error.
    bool data_error(json::error_code& ec, std::string error_path, std::string text) {
        failed = true;
        syntax = false;
        path = std::move(error_path);
        description = std::move(text);
        ec = json::error::syntax;
        return false;
    }
    // A path is reported only while a depth-1 value is being read; between fields the fault has no
    // prefix.
    bool syntax_error(json::error_code& ec, std::string text) {
        failed = true;
        syntax = true;
        path = in_value_ ? path_ : "";
        description = std::move(text);
        ec = json::error::syntax;
        return false;
    }
    bool type_error(json::error_code& ec, const std::string& found) {
        // For example, a string for timestamp gives `timestamp: invalid type: string "x", expected
        // i32`.
        return data_error(ec, path_, fmt::format("invalid type: {}, expected {}", found, expected_of(field_)));
    }
    bool top_level_scalar(json::error_code& ec, const std::string& found) {
        return data_error(ec, "", fmt::format("invalid type: {}, expected struct ApiArgs", found));
    }

    // A value starts at depth 1: in the array form it is the next element.
    bool begin_element(json::error_code& ec) {
        // In array form each depth-1 value takes the next Field in order and a path such as "[2]";
        // the sixth is reported as trailing characters. In object form field_ and path_ come from
        // on_key instead.
        if (form_ == Form::Array && !in_value_) {
            if (elements_ == 5) {
                sixth_element = true;
                return syntax_error(ec, "trailing characters");
            }
            field_ = static_cast<Field>(elements_);
            path_ = fmt::format("[{}]", elements_);
            ++elements_;
        }
        in_value_ = true;
        return true;
    }
    // A container starts as the value of a field.
    bool begin_value(json::error_code& ec, std::string_view found) {
        // A map or sequence is accepted only as the value of an unknown key; for a known field it
        // is a type error naming "map" or "sequence".
        if (!begin_element(ec)) return false;
        if (field_ != Field::Other) {
            return type_error(ec, std::string(found));
        }
        return true;
    }
    void end_value() {
        in_value_ = false;
        // In object form the path is cleared, so faults between fields carry none; in array form
        // begin_element overwrites it with the next index.
        if (form_ == Form::Object) path_.clear();
    }

    // Shared by doubles and booleans, which no known field accepts.
    bool on_scalar(json::error_code& ec, const std::string& found) {
        if (depth_ == 0) return top_level_scalar(ec, found);
        if (depth_ > 1) return true;
        if (!begin_element(ec)) return false;
        if (field_ != Field::Other) return type_error(ec, found);
        end_value();
        return true;
    }
    bool on_integer(json::error_code& ec, std::int64_t v, const std::string& found) {
        if (depth_ == 0) return top_level_scalar(ec, found);
        if (depth_ > 1) return true;
        if (!begin_element(ec)) return false;
        // Worked: 3000000000 is above 2147483647, so it fails as an invalid value rather than an
        // invalid type.
        if (field_ == Field::Timestamp) {
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
                return data_error(ec, path_, fmt::format("invalid value: {}, expected i32", found));
            }
            args.timestamp = static_cast<std::int32_t>(v);
        } else if (field_ != Field::Other) {
            return type_error(ec, found);
        }
        end_value();
        return true;
    }
    // title, device_code and license_key may be absent. image is checked before timestamp, so an
    // empty object reports the missing image.
    bool finish_object(json::error_code& ec) {
        if (!seen[static_cast<int>(Field::Image)]) return data_error(ec, "", "missing field `image`");
        if (!seen[static_cast<int>(Field::Timestamp)]) return data_error(ec, "", "missing field `timestamp`");
        return true;
    }

    // Number of open containers: 0 outside the document, 1 inside the top-level object or array.
    int depth_ = 0;
    Form form_ = Form::None;
    Field field_ = Field::Other;
    bool in_value_ = false;
    // Count of positional values in array form, which is also the index of the next one.
    std::size_t elements_ = 0;
    // Key and string pieces gathered across the part callbacks until the final piece arrives.
    std::string key_;
    std::string string_;
    // Field prefix of the value being read, copied into path when a fault is recorded.
    std::string path_;
};

// ---------------------------------------------------------------------------------------------
// Positions and syntax descriptions. A position is the 1-based line and the number of bytes of
// that line up to the index where the reader stopped.

std::string at_position(std::string_view body, std::size_t index) {
    index = std::min(index, body.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (body[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, index - line_start);
}

// The grammar state at `end`, found by scanning the text before it.
struct ScanState {
    // The innermost open bracket is at the back.
    std::vector<char> stack;  // '{' or '['
    bool in_string = false;
    bool after_backslash = false;
    bool expect_key = false;    // in an object, before a key
    bool expect_colon = false;  // in an object, after a key
    bool expect_value = true;   // a value must come next
    bool after_value = false;   // a value just ended
    std::string token;          // a literal or number being read
};

bool is_token_char(char c) {
    // Letters, digits, '-', '+' and '.' cover the literals and every numeral character, exponents
    // included.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.';
}

ScanState scan(std::string_view text) {
    // Tracks just enough grammar to classify a stopping point without checking the text; a token
    // counts as a finished value once any other byte follows it.
    ScanState s;
    bool string_is_key = false;
    auto value_done = [&] {
        s.expect_value = false;
        s.after_value = true;
    };
    for (char c : text) {
        if (s.in_string) {
            // The byte after a backslash is skipped, so an escaped quote does not end the string.
            if (s.after_backslash) {
                s.after_backslash = false;
            } else if (c == '\\') {
                s.after_backslash = true;
            } else if (c == '"') {
                s.in_string = false;
                if (string_is_key) {
                    s.expect_colon = true;
                } else {
                    value_done();
                }
            }
            continue;
        }
        if (is_token_char(c)) {
            s.token += c;
            continue;
        }
        // A token ends at the first other byte and counts as a completed value.
        if (!s.token.empty()) {
            s.token.clear();
            value_done();
        }
        switch (c) {
            case '{':
            case '[':
                s.stack.push_back(c);
                s.expect_key = c == '{';
                s.expect_value = c == '[';
                s.after_value = false;
                break;
            case '}':
            case ']':
                // An unmatched closing bracket leaves the stack untouched instead of popping an
                // empty vector.
                if (!s.stack.empty()) s.stack.pop_back();
                s.expect_key = false;
                value_done();
                break;
            case '"':
                s.in_string = true;
                // A string is a key only where an object expects one, such as right after '{' or
                // after a comma inside an object.
                string_is_key = s.expect_key;
                s.expect_key = false;
                s.after_value = false;
                break;
            case ':':
                s.expect_colon = false;
                s.expect_value = true;
                break;
            case ',':
                s.after_value = false;
                // After a comma an object wants a key and an array wants a value.
                if (!s.stack.empty() && s.stack.back() == '{') {
                    s.expect_key = true;
                } else {
                    s.expect_value = true;
                }
                break;
            default:
                break;
        }
    }
    return s;
}

bool token_complete(std::string_view token) {
    // Complete means an exact literal, or a numeral that starts with a digit or '-' and ends with
    // a digit. "-", "1.", "1e" and "tru" are all incomplete.
    if (token == "true" || token == "false" || token == "null") return true;
    return !token.empty() && std::isdigit(static_cast<unsigned char>(token.back())) &&
           (std::isdigit(static_cast<unsigned char>(token.front())) || token.front() == '-');
}

std::string eof_description(std::string_view body) {
    // Checks run from the innermost construct outwards: open string, partial token, no open
    // bracket, then a dangling ':' or ','; only after these does the innermost bracket decide.
    // "{\"a\":1" ends on a complete token inside '{', giving "EOF while parsing an object"; "[1,"
    // ends on a comma, giving "EOF while parsing a value".
    const ScanState s = scan(body);
    if (s.in_string) return "EOF while parsing a string";
    if (!s.token.empty() && !token_complete(s.token)) return "EOF while parsing a value";
    if (s.stack.empty()) return "EOF while parsing a value";
    const auto last = body.find_last_not_of(" \t\r\n");
    if (s.token.empty() && last != std::string_view::npos && (body[last] == ':' || body[last] == ',')) {
        return "EOF while parsing a value";
    }
    return s.stack.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
}

std::string syntax_description(std::string_view body, std::size_t offset) {
    const ScanState s = scan(body.substr(0, offset));
    // c is the byte the parser stopped on, or 0 at the end of the body; the scan covers only the
    // bytes before it.
    const unsigned char c = offset < body.size() ? static_cast<unsigned char>(body[offset]) : 0;
    if (s.in_string) {
        if (s.after_backslash) return "invalid escape";
        // Inside a string, a byte of 0x80 or above is classed as a code point fault and one below
        // 0x20 as a control character; any other stop is an escape fault.
        if (c >= 0x80) return "invalid unicode code point";
        if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
        return "invalid escape";
    }
    if (!s.token.empty() && !token_complete(s.token)) {
        const char first = s.token.front();
        // A partial numeral is an invalid number; a partial word is an expected ident.
        return (first == '-' || std::isdigit(static_cast<unsigned char>(first))) ? "invalid number" : "expected ident";
    }
    const bool after_value = s.after_value || !s.token.empty();
    if (s.stack.empty()) return after_value ? "trailing characters" : "expected value";
    const bool in_object = s.stack.back() == '{';
    // Worked: "{\"a\" 1}" stops on '1' after a key with no colon, giving "expected `:`".
    if (s.expect_colon) return "expected `:`";
    if (after_value) return in_object ? "expected `,` or `}`" : "expected `,` or `]`";
    const auto last = body.substr(0, offset).find_last_not_of(" \t\r\n");
    const bool after_comma = last != std::string_view::npos && body[last] == ',';
    if (s.expect_key) {
        // "{\"a\":1,}" stops on '}' right after a comma and reports a trailing comma; any other
        // byte where a key belongs is "key must be a string".
        if (c == '}' && after_comma) return "trailing comma";
        return "key must be a string";
    }
    if (c == ']' && after_comma) return "trailing comma";
    return "expected value";
}

// Where the sixth element of a top-level array begins (it follows the fifth comma at depth 1).
std::size_t sixth_element_index(std::string_view body) {
    // Commas count only at depth 1 and outside strings. In "[1,2,3,4,5,6]" the fifth comma is at
    // 10 and the sixth element at 11, so 12 is returned, one past it like other positions. With
    // fewer than five commas the body length is returned.
    int depth = 0;
    int commas = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 1 && ++commas == 5) {
            std::size_t j = i + 1;
            while (j < body.size() && (body[j] == ' ' || body[j] == '\t' || body[j] == '\r' || body[j] == '\n')) ++j;
            return j + 1;
        }
    }
    return body.size();
}

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The parser stops on the first letter of a literal it cannot finish; the reader goes on to the
// first byte that does not fit: `tru}` -> "expected ident" after the `}`.
std::optional<std::pair<std::string, std::size_t>> literal_fault(std::string_view body, std::size_t n) {
    // Worked: in "[tru}" with n = 1, r and u match but '}' at 4 does not, giving ("expected
    // ident", 5). If the body ends first, the fault sits at its end. A byte other than t, f or n,
    // or a fully matching word, gives nullopt.
    std::string_view word;
    switch (body[n]) {
        case 't': word = "true"; break;
        case 'f': word = "false"; break;
        case 'n': word = "null"; break;
        default: return std::nullopt;
    }
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (n + k >= body.size()) return std::pair<std::string, std::size_t>("EOF while parsing a value", body.size());
        if (body[n + k] != word[k]) return std::pair<std::string, std::size_t>("expected ident", n + k + 1);
    }
    return std::nullopt;
}

// The field path of a syntax fault: the key whose value (or the array element) is being read
// when the text ends or goes wrong, "" between values.
std::string syntax_path(std::string_view body, std::size_t end) {
    // Rescans the text like scan but follows only the top-level container, remembering the last
    // key read there or counting array elements by their commas.
    int depth = 0;
    bool in_string = false, escaped = false;
    bool object = false;
    bool expect_key = false, in_value = false;
    std::size_t elements = 0;
    std::string key, current;
    bool reading_key = false;
    bool value_done = false;  // the value at depth 1 is complete
    bool in_token = false;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = body[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                // Only strings read as keys replace key; a string value at depth 1 completes that
                // value.
                if (reading_key) key = current;
                else if (depth == 1) value_done = true;
                reading_key = false;
                continue;
            }
            if (reading_key) current += c;
            continue;
        }
        if (is_token_char(c)) {
            in_token = true;
        } else if (in_token) {
            in_token = false;
            if (depth == 1) value_done = true;
        }
        // In array form, any byte at depth 1 other than white space, ',' or ']' starts an element.
        if (depth == 1 && !object && !in_value && !is_whitespace(c) && c != ',' && c != ']') in_value = true;
        switch (c) {
            case '"':
                in_string = true;
                reading_key = depth == 1 && object && expect_key;
                current.clear();
                if (reading_key) expect_key = false;
                break;
            case '{':
            case '[':
                if (depth == 0) {
                    object = c == '{';
                    expect_key = object;
                }
                ++depth;
                break;
            case '}':
            case ']':
                --depth;
                if (depth == 1) value_done = true;
                break;
            case ':':
                // In object form the value starts at the colon.
                if (depth == 1 && object) in_value = true;
                break;
            case ',':
                if (depth == 1) {
                    in_value = false;
                    value_done = false;
                    if (object) expect_key = true;
                    else ++elements;
                }
                break;
            default:
                break;
        }
    }
    // Worked: "{\"image\": [1," stops inside a value at depth 2, giving "image: "; "[1, 2, \"x" is
    // inside element 2, giving "[2]: ".
    if (depth < 1 || !in_value || (depth == 1 && value_done)) return "";
    return object ? key + ": " : fmt::format("[{}]: ", elements);
}

}  // namespace

std::variant<ApiArgs, JsonFailure> parse_api_args(std::string_view body) {
    json::parse_options options;
    // Nesting deeper than 128 stops the parser with too_deep, reported as "recursion limit
    // exceeded".
    options.max_depth = 128;
    json::basic_parser<ArgsHandler> parser(options);
    json::error_code ec;
    // Passing false for more treats the body as the whole input; n is the offset where parsing
    // stopped.
    const std::size_t n = parser.write_some(false, body.data(), body.size(), ec);
    ArgsHandler& h = parser.handler();

    // Covers a handler fault, a parser error or a value left unfinished.
    if (ec || !parser.done()) {
        if (h.failed) {
            // The handler's adjustment moves from the parser's stopping byte to where the reader
            // would stand.
            std::size_t index = n + h.advance;
            if (h.skip_whitespace) {
                while (index < body.size() && is_whitespace(body[index])) ++index;
            }
            if (h.sixth_element) index = sixth_element_index(body);
            // Handler faults carry their own syntax flag; a missing field has an empty path, so
            // its message has no prefix.
            std::string text = h.path.empty() ? h.description : h.path + ": " + h.description;
            return JsonFailure{h.syntax, text + at_position(body, index)};
        }
        std::string description;
        // By default the position counts the byte the parser stopped on.
        std::size_t index = n + 1;
        // An incomplete body, or a stop at its end, is described by its last open construct and
        // placed at the end.
        if (ec == json::error::incomplete || n >= body.size()) {
            description = eof_description(body);
            index = body.size();
        } else if (ec == json::error::too_deep) {
            description = "recursion limit exceeded";
        } else if (auto literal = literal_fault(body, n)) {
            description = literal->first;
            index = literal->second;
        } else {
            description = syntax_description(body, n);
        }
        // Faults found by the parser are syntax faults; the path comes from the text read before
        // the stop.
        return JsonFailure{true, syntax_path(body, std::min(n, body.size())) + description + at_position(body, index)};
    }
    // One complete value: anything but white space after it is an error.
    std::size_t rest = n;
    while (rest < body.size() && is_whitespace(body[rest])) ++rest;
    // The position is one past the first stray byte, as for the parser's own faults.
    if (rest < body.size()) return JsonFailure{true, "trailing characters" + at_position(body, rest + 1)};
    // The filled ApiArgs leaves the handler only once the whole body has been read without fault.
    return std::move(h.args);
}

}  // namespace tillbrook
