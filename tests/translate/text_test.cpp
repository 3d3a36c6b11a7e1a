/*
 * Pins down how text is cut into sentences before translation and how decoded text is cleaned
 * after it. Two tables of cases drive one parameterized test each, comparing `split_sentences` and
 * `tidy_translation` with exact results. Both tables include invalid UTF-8, which has to come
 * through byte for byte.
 */
#include "translate/text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quorvel {
namespace {

struct SplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> sentences;
};
// GoogleTest finds this by the argument's namespace and prints the name in failures; without it,
// it would dump the object's raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitSentences : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSentences, CutsAfterTerminatorsFollowedByWhiteSpace) {
    EXPECT_EQ(split_sentences(GetParam().text), GetParam().sentences);
}

// A cut needs a terminator and then white space: "Version 3.5 is out." stays whole, since "3." is
// followed by "5". White space is matched as whole characters: U+00A0 is the bytes C2 A0, so a
// lone A0 does not cut, nor does C0 A0, the overlong form of a space. The literal before "B" is
// closed early because "B" would otherwise count as a hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitSentences,
    ::testing::Values(
        SplitCase{"empty", "", {}},
        SplitCase{"only white space", " \t\n\r\u3000\u00a0 ", {}},
        SplitCase{"trimmed and re-spaced", "  Hello.   World  ", {"Hello.", "World"}},
        SplitCase{"runs of terminators", "Wait... what?! Fine", {"Wait...", "what?!", "Fine"}},
        SplitCase{"number", "Version 3.5 is out.", {"Version 3.5 is out."}},
        SplitCase{"abbreviation", "Dr. Smith", {"Dr.", "Smith"}},
        SplitCase{"line break without terminator", "first line\nsecond line", {"first line\nsecond line"}},
        SplitCase{"line break after terminator", "Done.\nNext", {"Done.", "Next"}},
        SplitCase{"white space inside kept", "One  two.  Three \t four", {"One  two.", "Three \t four"}},
        SplitCase{"ellipsis character and ideographic space", "Wirklich\u2026\u3000Ja", {"Wirklich\u2026", "Ja"}},
        SplitCase{"no-break space, paragraph separator, next line", "Hi!\u00a0There?\u2029Yes.\u0085No",
                  {"Hi!", "There?", "Yes.", "No"}},
        SplitCase{"zero-width space is not white space", "Hello.\u200bWorld", {"Hello.\u200bWorld"}},
        SplitCase{"terminator last", "End.", {"End."}},
        SplitCase{"lone terminators", ". ! x", {".", "!", "x"}},
        SplitCase{"terminator not first", "a .b", {"a .b"}},
        SplitCase{"invalid bytes kept", "Bad \xff byte. Next \xc3", {"Bad \xff byte.", "Next \xc3"}},
        SplitCase{"continuation byte alone is not a no-break space", "Stop.\xa0x", {"Stop.\xa0x"}},
        SplitCase{"overlong space is not white space", "A.\xc0\xa0" "B", {"A.\xc0\xa0" "B"}},
        SplitCase{"truncated sequence at the end", "Ok. \xe2\x80", {"Ok.", "\xe2\x80"}},
        SplitCase{"surrogate bytes", "\xed\xa0\x80. x", {"\xed\xa0\x80.", "x"}}));

struct TidyCase {
    const char* name;
    std::string decoded;
    std::string tidy;
};
void PrintTo(const TidyCase& c, std::ostream* os) { *os << c.name; }

class TidyTranslation : public ::testing::TestWithParam<TidyCase> {};

TEST_P(TidyTranslation, JoinsWordsWithSingleSpaces) {
    EXPECT_EQ(tidy_translation(GetParam().decoded), GetParam().tidy);
}

INSTANTIATE_TEST_SUITE_P(Cases, TidyTranslation,
                         ::testing::Values(TidyCase{"word markers", "\u2581Hallo\u2581Welt", "Hallo Welt"},
                                           TidyCase{"white space runs", "  a \t b\n", "a b"},
                                           TidyCase{"nothing", "", ""},
                                           TidyCase{"only markers", "\u2581\u2581 ", ""},
                                           TidyCase{"unicode white space", "a\u3000b\u00a0c", "a b c"},
                                           TidyCase{"trailing marker", "x\u2581", "x"},
                                           TidyCase{"invalid bytes kept", "\xff \u2581\xfe", "\xff \xfe"}));

}  // namespace
}  // namespace quorvel
