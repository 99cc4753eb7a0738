/*
 * Checks decode_base64 and encode_base64 against fixed tables. Canonical padded texts must decode
 * to known bytes and re-encode to the same text. Malformed texts must fail with one exact message
 * each. The rejection table also fixes the order of the checks: a length with a 6-bit remainder is
 * reported before any invalid byte inside it.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tillbrook {
namespace {

// Each case is checked both ways, so a text that decodes but is not the encoding its own bytes
// produce fails the re-encode step. The empty case shows that empty text is valid and yields no
// bytes.
TEST(Base64, DecodesCanonicalText) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYmFyYmF6cXV4", "foobarbazqux"},
        {"Zm9vYmFyYmF6cXV4YQ==", "foobarbazquxa"},
        {"+/8=", "\xfb\xff"},
    };
    for (const Case& c : cases) {
        auto decoded = decode_base64(c.text);
        // ASSERT rather than EXPECT, because the two checks below read the decoded value.
        ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes) << c.text;
        EXPECT_EQ(encode_base64(decoded.value()), c.text);
    }
}

// Messages give the decimal byte value and its zero-based offset: in "aGk= " the blank is byte 32
// at offset 4. The remainder message wins even when bad bytes are present, as "Zm 9v" shows. A
// rejected final symbol is named the same way, as 104 at offset 1 in "Zh==".
TEST(Base64, RejectsWithTheExactTexts) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"aGk= ", "Invalid byte 32, offset 4."},               // trailing blank
        {"aGk=\n", "Invalid byte 10, offset 4."},              // trailing line feed
        {"aG\nk", "Invalid byte 10, offset 2."},               // line break inside
        {"data:image/jpeg;base64,aGk=", "Invalid byte 58, offset 4."},
        {"Zm9vYmFy Zm9vY", "Invalid byte 32, offset 8."},
        {"a", "Encoded text cannot have a 6-bit remainder."},
        {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
        {"Zm 9v", "Encoded text cannot have a 6-bit remainder."},  // length is checked first
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8==", "Encoded text cannot have a 6-bit remainder."},
        {"Zm8===", "Invalid byte 61, offset 3."},
        {"Zg====", "Invalid byte 61, offset 2."},
        {"Z===", "Invalid byte 61, offset 1."},
        {"====", "Invalid byte 61, offset 0."},
        {"Zg==Zg==", "Invalid byte 61, offset 2."},
        {"Zm=v", "Invalid byte 61, offset 2."},
        {"Zm9vYmFy=Zm9vYmF", "Invalid byte 61, offset 8."},
        {"Zm9v=mFyZm9vYmFy", "Invalid byte 61, offset 4."},
    };
    for (const Case& c : cases) {
        auto decoded = decode_base64(c.text);
        ASSERT_FALSE(decoded.ok()) << c.text;
        EXPECT_EQ(decoded.error().message, c.message) << c.text;
    }
}

}  // namespace
}  // namespace tillbrook
