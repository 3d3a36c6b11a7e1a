#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <glib.h>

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

// A file name shows as GLib shows it: one U+FFFD for each byte that begins no
// well-formed sequence (where the repair above gives one for a broken sequence).
TEST(Utf8, FileNamesShowAsGLibShowsThem) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"/home/a/M\xC3\xA4rz.wav", "/home/a/M\xC3\xA4rz.wav"},
        {"/home/a/M\xE4rz.wav", "/home/a/M\uFFFDrz.wav"},
        {"cut \xE2\x82 off", "cut \uFFFD\uFFFD off"},
        {"\xF0\x9F\x98", "\uFFFD\uFFFD\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\x80\xBF\xFE\xFF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xEF\xBF\xBE \xEF\xB7\x90 \xF4\x8F\xBF\xBF", "\xEF\xBF\xBE \xEF\xB7\x90 \xF4\x8F\xBF\xBF"},  // noncharacters are text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_name(c.name), c.shown) << c.name;
        gchar* glib = g_filename_display_name(c.name.c_str());
        EXPECT_EQ(display_name(c.name), glib) << c.name;
        g_free(glib);
    }
}

}  // namespace
}  // namespace quorvel
