#include "common/json.hpp"

#include <gtest/gtest.h>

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
