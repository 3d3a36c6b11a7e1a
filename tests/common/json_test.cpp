/*
 * Pins down how JSON text is read and written: what the strict reader refuses and why, which
 * bounds the three readers share, and how strings with bytes that are not UTF-8 cross the wire.
 * The larger checks are tables, each case run by a parameterized suite or a loop that names it or
 * shows its text on failure. Lines and columns in messages count from 1 in the text as sent, so
 * the expected positions follow from the case's own text.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "support/deep_json.hpp"

namespace quorvel {
namespace {

TEST(StrictJson, AcceptsOneValueWithJsonWhiteSpace) {
    // Puts all four JSON white space characters before the value and some after it; only further
    // text after the value would be an error.
    auto parsed = parse_json_strict(" \t\r\n{\"a\": [1, {\"b\": null}], \"c\": \"x\"}\n ");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ((*parsed)["c"], "x");
}

TEST(StrictJson, KeepsKeyOrder) {
    auto parsed = parse_json_strict(R"({"z": 1, "a": 2, "m": 3})");
    ASSERT_TRUE(parsed);
    // The keys are not in alphabetical order, so an object type that sorts its keys would fail
    // here with a, m, z.
    EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2,"m":3})");
}

struct Rejected {
    const char* name;
    std::string text;
    std::string message_part;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
    // failure would show the raw bytes of the struct.
    friend void PrintTo(const Rejected& c, std::ostream* os) { *os << c.name; }
};

class StrictJsonRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(StrictJsonRejects, WithAReason) {
    auto parsed = parse_json_strict(GetParam().text);
    ASSERT_FALSE(parsed);
    // Looks for a part of the message only, so a case can leave out wording or a column it does
    // not want to fix.
    EXPECT_NE(parsed.error().text().find(GetParam().message_part), std::string::npos) << parsed.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictJsonRejects,
    ::testing::Values(Rejected{"DuplicateKey", R"({"a": 1, "a": 1})", "duplicate key `a`"},
                      Rejected{"NestedDuplicate", R"({"a": {"b": 1, "b": 2}})", "duplicate key `b`"},
                      Rejected{"TrailingText", "{} x", "line 1 column"},
                      Rejected{"SecondValue", "{}\n{}", "line 2 column"},
                      Rejected{"ByteOrderMark", "\xEF\xBB\xBF{}", "line 1 column 1"},
                      Rejected{"Empty", "", "line 1 column"},
                      Rejected{"OnlySpace", "  \n", "line 2"},
                      Rejected{"NumberOverflow", R"({"n": 1e400})", "number overflow parsing '1e400'"},
                      Rejected{"HugeExponent", "[1e999999]", "number overflow"},
                      Rejected{"NegativeOverflow", "-1e400", "number overflow"}),
    [](const auto& info) { return info.param.name; });

// Every reader keeps the same bounds: nesting up to kMaxJsonDepth, no NUL byte.
struct Bounded {
    const char* name;
    std::string text;
    std::string error;  // empty: read
    friend void PrintTo(const Bounded& c, std::ostream* os) { *os << c.name; }
};

class JsonBounds : public ::testing::TestWithParam<Bounded> {};

TEST_P(JsonBounds, HoldForBothReaders) {
    // Runs the same text through the strict, the lenient and the byte escape reader. The whole
    // message is compared, so the three must agree on the wording and on the position, not just on
    // the refusal.
    for (const auto& parsed : {parse_json_strict(GetParam().text), parse_json(GetParam().text),
                               parse_json_strict_with_byte_escapes(GetParam().text)}) {
        if (GetParam().error.empty()) {
            EXPECT_TRUE(parsed) << parsed.error().text();
        } else {
            // Must stop the test here, since the next line reads an error that a successful parse
            // does not have.
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text(), GetParam().error);
        }
    }
}

using testing::nested_arrays;
const std::string kLimit = std::to_string(kMaxJsonDepth);
// In a line made of opening brackets alone, bracket number n stands at column n, so the first one
// too deep is at the limit plus one.
const std::string kPastLimitAt = std::to_string(kMaxJsonDepth + 1);

// Columns point at the bracket that goes one level too deep. In ObjectsOnePast each level is the
// five characters {"a": and so the brace after kMaxJsonDepth full levels is at 5 * kMaxJsonDepth +
// 1. In HundredThousandLevels the prefix is 30 characters and its brace is already level one, so
// bracket number kMaxJsonDepth is the one too many. The NUL cases pass their length, because a
// string built from a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonBounds,
    ::testing::Values(
        Bounded{"ArraysAtTheLimit", nested_arrays(kMaxJsonDepth, "1"), ""},
        Bounded{"ArraysOnePast", nested_arrays(kMaxJsonDepth + 1, "1"),
                "nesting deeper than " + kLimit + " levels at line 1 column " + kPastLimitAt},
        // An ordered object copies its entries when it grows: a deep value before another key.
        Bounded{"DeepValueThenAKeyAtTheLimit", R"({"a": )" + nested_arrays(kMaxJsonDepth - 1) + R"(, "b": 1})", ""},
        Bounded{"ObjectsOnePast", [] {
                    std::string text;
                    // Runs up to and including the limit, which opens one object more than is
                    // allowed.
                    for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) text += "{\"a\":";
                    return text + "1" + std::string(kMaxJsonDepth + 1, '}');
                }(),
                "nesting deeper than " + kLimit + " levels at line 1 column " + std::to_string(5 * kMaxJsonDepth + 1)},
        Bounded{"HundredThousandLevels", R"({"cmd":"get_dictation","args":)" + nested_arrays(100'000) + "}",
                "nesting deeper than " + kLimit + " levels at line 1 column " + std::to_string(30 + kMaxJsonDepth)},
        Bounded{"OpenedButNeverClosed", "\n" + std::string(100'000, '['), "nesting deeper than " + kLimit + " levels at line 2 column " + kPastLimitAt},
        // Brackets in strings, escaped quotes included, are text.
        Bounded{"BracketsInsideStrings", R"(["\"[{", ")" + std::string(1000, '[') + R"("])", ""},
        Bounded{"ClosingsDoNotLowerTheCountBelowZero", "]]]" + nested_arrays(kMaxJsonDepth + 1),
                "nesting deeper than " + kLimit + " levels at line 1 column " + std::to_string(kMaxJsonDepth + 4)},
        // The library would stop reading at the NUL and accept what comes before.
        Bounded{"NulAfterTheValue", std::string("{\"enabled\": false}\0garbage", 26),
                "unexpected NUL byte at line 1 column 19"},
        Bounded{"NulAtTheEnd", std::string("[1]\0", 4), "unexpected NUL byte at line 1 column 4"},
        Bounded{"NulInsideAString", std::string("[\"a\0b\"]", 7), "unexpected NUL byte at line 1 column 4"}),
    [](const auto& info) { return info.param.name; });

TEST(LenientJson, ARepeatedKeyKeepsItsLastValueButTheRestIsAsStrict) {
    auto parsed = parse_json(R"({"a": 1, "a": 2})");
    ASSERT_TRUE(parsed) << parsed.error().text();
    // Compares the whole object, so the first value must be gone and not kept beside the last one.
    EXPECT_EQ(*parsed, Json({{"a", 2}}));
    for (const std::string text : {"{} x", "\xEF\xBB\xBF{}", "", "[1e400]"}) EXPECT_FALSE(parse_json(text)) << text;
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
    // Repeated keys are looked for within one object; a check over the whole text would refuse
    // this.
    EXPECT_TRUE(parse_json_strict(R"([{"a": 1}, {"a": 2}])"));
}

TEST(JsonMismatch, DescribesTheValueFound) {
    // The string is quoted in the message while numbers and booleans stand in backticks, so the
    // text "true" can be told from the boolean.
    EXPECT_EQ(invalid_type(Json("true"), "a boolean"), R"(invalid type: string "true", expected a boolean)");
    EXPECT_EQ(invalid_type(Json(nullptr), "a string"), "invalid type: null, expected a string");
    EXPECT_EQ(invalid_type(Json(3), "a string"), "invalid type: integer `3`, expected a string");
    EXPECT_EQ(invalid_type(Json(false), "unit"), "invalid type: boolean `false`, expected unit");
}

// ---- byte escapes ----

// Each text makes the round trip through its one form on the wire, as a value
// and as a key; the wire text is UTF-8 whatever the bytes.
struct EscapeCase {
    const char* name;
    std::string bytes;
    std::string wire;  // the JSON string as written
};

class ByteEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ByteEscapes, MakeTheRoundTrip) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(json_text_with_byte_escapes(Json(c.bytes)), c.wire);
    // Uses the same bytes as a key and inside an array, next to a number and a null, to show that
    // keys are escaped like values and that other types are written as usual.
    const std::string object = json_text_with_byte_escapes(Json{{c.bytes, Json::array({c.bytes, 1.5, nullptr})}});
    EXPECT_EQ(object, "{" + c.wire + ":[" + c.wire + ",1.5,null]}");
    EXPECT_TRUE(is_valid_utf8(object));

    auto value = parse_json_strict_with_byte_escapes(c.wire);
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(*value, Json(c.bytes));
    auto keyed = parse_json_strict_with_byte_escapes(object);
    ASSERT_TRUE(keyed) << keyed.error().text();
    EXPECT_EQ(*keyed, (Json{{c.bytes, Json::array({c.bytes, 1.5, nullptr})}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByteEscapes,
    ::testing::Values(
        EscapeCase{"Ascii", "clip 1.wav", R"("clip 1.wav")"},
        EscapeCase{"ValidUtf8", "M\xC3\xA4rz \xF0\x9F\x8E\xA4.wav", "\"M\xC3\xA4rz \xF0\x9F\x8E\xA4.wav\""},
        EscapeCase{"Latin1Byte", "M\xE4rz.wav", R"("M\udce4rz.wav")"},
        EscapeCase{"LoneContinuationBytes", "\x80x\xBF", R"("\udc80x\udcbf")"},
        EscapeCase{"CutSequence", "\xE2\x82x", R"("\udce2\udc82x")"},
        EscapeCase{"CutAtTheEnd", "a\xF0\x9F\x98", R"("a\udcf0\udc9f\udc98")"},
        EscapeCase{"Overlong", "\xC0\xAF", R"("\udcc0\udcaf")"},
        EscapeCase{"SurrogateInUtf8Form", "\xED\xA0\x80", R"("\udced\udca0\udc80")"},
        EscapeCase{"ValidThenInvalid", "\xC3\xA4\xFF\xC3\xA4", "\"\xC3\xA4\\udcff\xC3\xA4\""},
        EscapeCase{"QuotesAndControls", std::string("a\"\\\n\x01\x7F\0b", 8), "\"a\\\"\\\\\\n\\u0001\x7F\\u0000b\""},
        EscapeCase{"Empty", "", R"("")"}),
    [](const auto& info) { return info.param.name; });

// What a page sends back: JSON.stringify writes a character of a string as
// itself (a pair of surrogates being one character) and a lone surrogate as
// an escape, in either case of hex digits when written by hand.
TEST(ByteEscapes, ReadWhatAPageWrites) {
    struct Case {
        std::string wire;
        std::string bytes;
    };
    const Case cases[] = {
        {R"("M\uDCE4rz")", "M\xE4rz"},
        {R"("\u00e4")", "\xC3\xA4"},                      // an escaped character is the character
        {R"("\ud800\udc80")", "\xF0\x90\x82\x80"},        // a pair whose second half is in the byte range
        {R"("\ud83d\ude00\udcff")", "\xF0\x9F\x98\x80\xFF"},
        {R"("\\udce4")", "\\udce4"},                       // an escaped backslash, then text
    };
    for (const Case& c : cases) {
        auto value = parse_json_strict_with_byte_escapes(c.wire);
        ASSERT_TRUE(value) << c.wire << ": " << value.error().text();
        EXPECT_EQ(*value, Json(c.bytes)) << c.wire;
    }
}

TEST(ByteEscapes, AnEscapeThatStandsForNoByteIsRefused) {
    struct Case {
        std::string wire;
        std::string error;
    };
    const std::string not_one_form = "invalid string: escaped bytes that form UTF-8 are sent as text";
    const Case cases[] = {
        // Bytes below 0x80 are never escaped: a NUL stays \u0000, which a path refuses.
        {R"({"path": "a\udc00"})", "invalid string: \\udc00 stands for no byte at line 1 column 12"},
        {R"(["\udc2f"])", "invalid string: \\udc2f stands for no byte at line 1 column 3"},
        {R"(["\uDD00"])", "invalid string: \\uDD00 stands for no byte at line 1 column 3"},
        {R"(["\udfff"])", "invalid string: \\udfff stands for no byte at line 1 column 3"},
        {R"(["\ud800"])", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {R"(["\ud800\u0041"])", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {R"(["\udcc3\udca4"])", not_one_form},  // "\xC3\xA4" is written as text
        {R"({"\udcc3\udca4": 1})", not_one_form},
        {"[\"\xE4\"]", "invalid string: ill-formed UTF-8 byte"},  // a raw byte is no escape
    };
    for (const Case& c : cases) {
        auto value = parse_json_strict_with_byte_escapes(c.wire);
        ASSERT_FALSE(value) << c.wire;
        EXPECT_NE(value.error().text().find(c.error), std::string::npos) << c.wire << ": " << value.error().text();
    }
    // A fault after escapes that grew in reading is placed in the text as sent.
    auto late = parse_json_strict_with_byte_escapes(R"(["\udce4\u0000\udce4", x])");
    ASSERT_FALSE(late);
    // The x is character 24 of the text as sent: two characters, three escapes of six, then a
    // quote, a comma and a space make 23 before it.
    EXPECT_EQ(late.error().text(), "syntax error while parsing value - invalid literal at line 1 column 24");
    auto repeated = parse_json_strict_with_byte_escapes(R"({"\udce4": 1, "\udce4": 2})");
    ASSERT_FALSE(repeated);
    // The key is reported as the byte it stands for, so this message is itself not valid UTF-8.
    EXPECT_EQ(repeated.error().text(), "duplicate key `\xE4`");
}

}  // namespace
}  // namespace quorvel
