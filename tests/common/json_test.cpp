#include "common/json.hpp"

#include <gtest/gtest.h>

#include "support/deep_json.hpp"

namespace quorvel {
namespace {

TEST(StrictJson, AcceptsOneValueWithJsonWhiteSpace) {
    auto parsed = parse_json_strict(" \t\r\n{\"a\": [1, {\"b\": null}], \"c\": \"x\"}\n ");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ((*parsed)["c"], "x");
}

TEST(StrictJson, KeepsKeyOrder) {
    auto parsed = parse_json_strict(R"({"z": 1, "a": 2, "m": 3})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2,"m":3})");
}

struct Rejected {
    const char* name;
    std::string text;
    std::string message_part;
    friend void PrintTo(const Rejected& c, std::ostream* os) { *os << c.name; }
};

class StrictJsonRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(StrictJsonRejects, WithAReason) {
    auto parsed = parse_json_strict(GetParam().text);
    ASSERT_FALSE(parsed);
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

// Both readers keep the same bounds: nesting up to kMaxJsonDepth, no NUL byte.
struct Bounded {
    const char* name;
    std::string text;
    std::string error;  // empty: read
    friend void PrintTo(const Bounded& c, std::ostream* os) { *os << c.name; }
};

class JsonBounds : public ::testing::TestWithParam<Bounded> {};

TEST_P(JsonBounds, HoldForBothReaders) {
    for (const auto& parsed : {parse_json_strict(GetParam().text), parse_json(GetParam().text)}) {
        if (GetParam().error.empty()) {
            EXPECT_TRUE(parsed) << parsed.error().text();
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text(), GetParam().error);
        }
    }
}

using testing::nested_arrays;
const std::string kLimit = std::to_string(kMaxJsonDepth);
const std::string kPastLimitAt = std::to_string(kMaxJsonDepth + 1);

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
    EXPECT_EQ(*parsed, Json({{"a", 2}}));
    for (const std::string text : {"{} x", "\xEF\xBB\xBF{}", "", "[1e400]"}) EXPECT_FALSE(parse_json(text)) << text;
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
    EXPECT_TRUE(parse_json_strict(R"([{"a": 1}, {"a": 2}])"));
}

TEST(JsonMismatch, DescribesTheValueFound) {
    EXPECT_EQ(invalid_type(Json("true"), "a boolean"), R"(invalid type: string "true", expected a boolean)");
    EXPECT_EQ(invalid_type(Json(nullptr), "a string"), "invalid type: null, expected a string");
    EXPECT_EQ(invalid_type(Json(3), "a string"), "invalid type: integer `3`, expected a string");
    EXPECT_EQ(invalid_type(Json(false), "unit"), "invalid type: boolean `false`, expected unit");
}

}  // namespace
}  // namespace quorvel
