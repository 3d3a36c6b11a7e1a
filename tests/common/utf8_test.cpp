#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("Gr\u00fc\u00dfe \u2192 \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("packs\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong "/"
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // a surrogate
}

// One U+FFFD for each invalid sequence: a lone byte, or the longest start of
// a well-formed sequence that breaks off.
TEST(Utf8, RepairReplacesEachInvalidSequenceOnce) {
    struct Case {
        std::string text;
        std::string repaired;
    };
    const Case cases[] = {
        {"fine \xE2\x82\xAC \xF0\x9F\x98\x80", "fine \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xff" "b", "a\uFFFD" "b"},
        {"a\xff" "b\xe2\x80", "a\uFFFD" "b\uFFFD"},  // a sequence cut off at the end
        {"cut \xE2\x82 off", "cut \uFFFD off"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},                  // overlong: no valid start
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},        // surrogate: no valid start
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\xF0\x9F\x98" "x\xF0\x9F\x98", "\uFFFD" "x\uFFFD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.text), c.repaired) << c.text;
}

}  // namespace
}  // namespace quorvel
