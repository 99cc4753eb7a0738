#include "string_literal.h"

#include <gtest/gtest.h>

namespace tillbrook {
namespace {

TEST(StringLiteral, QuotesAndEscapes) {
    const struct {
        std::string text;
        const char* literal;
    } cases[] = {
        {"m.onnx", R"("m.onnx")"},
        {"", R"("")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"tab\there\nline\r", R"("tab\there\nline\r")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"it's 苹果", R"("it's 苹果")"},  // single quotes and non-ASCII stay as they are
    };
    for (const auto& c : cases) EXPECT_EQ(string_literal(c.text), c.literal);
}

}  // namespace
}  // namespace tillbrook
