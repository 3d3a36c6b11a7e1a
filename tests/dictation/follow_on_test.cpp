// What goes between two dictations typed one after the other: a space after
// a sentence's end, in the same window, pressed soon after; nothing where
// that is not sure.

#include <gtest/gtest.h>

#include <ostream>

#include "dictation/follow_on.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// The cases' usual target; a space is expected only when the last typed text and the new press
// share this window.
const FocusedWindow kEditorWindow{"mousepad", "Mousepad", 0x1400003};
// Differs from the first window in its last value alone, so a comparison of the two program names
// would wrongly find them equal.
const FocusedWindow kSecondEditorWindow{"mousepad", "Mousepad", 0x1400077};
// A fixed instant instead of the real clock, so the cases at the edge of the time limit give the
// same result on every run.
const auto kTypedAt = std::chrono::steady_clock::time_point(1h);

struct FollowCase {
    const char* name;
    // Empty when nothing was typed before, which must give no space.
    std::optional<LastTyped> last;
    FocusedWindow window;
    // Added to kTypedAt to make the time of the press. It may be negative: -3s is a press made
    // before the earlier text was typed, and still gets the space.
    std::chrono::milliseconds later;
    const char* text;
    const char* lead;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in FollowCase's namespace;
// without it a failure would show the struct's raw bytes.
void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

// Keeps only the verdict of ends_sentence, not the text, so each case built with it checks
// ends_sentence and follow_on together.
LastTyped typed(const char* text, const FocusedWindow& window = kEditorWindow) { return {window, kTypedAt, ends_sentence(text)}; }

class FollowOn : public ::testing::TestWithParam<FollowCase> {};

TEST_P(FollowOn, ASpaceOnlyAfterASentenceInTheSameWindowSoonAfter) {
    const FollowCase& c = GetParam();
    EXPECT_EQ(follow_on(c.last, c.window, kTypedAt + c.later, c.text), c.lead);
}

// The time limit is inclusive: exactly kFollowOnWithin gives a space, 1ms more gives none. Case
// names become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FollowOn,
    ::testing::Values(
        FollowCase{"after_a_full_stop", typed("over the lazy dog."), kEditorWindow, 2s, "Please send the report.", " "},
        FollowCase{"after_a_question_mark", typed("Is it ready?"), kEditorWindow, 2s, "Yes.", " "},
        FollowCase{"after_an_exclamation_in_quotes", typed("He said \u201Cstop!\u201D"), kEditorWindow, 2s, "Then", " "},
        FollowCase{"after_an_ellipsis_in_brackets", typed("(and so on\u2026)"), kEditorWindow, 2s, "Next", " "},
        FollowCase{"after_an_arabic_question_mark", typed("\u0643\u064A\u0641\u061F"), kEditorWindow, 2s, "\u0646\u0639\u0645", " "},
        FollowCase{"just_within_the_time", typed("Done."), kEditorWindow, kFollowOnWithin, "Next", " "},
        FollowCase{"nothing_typed_before", std::nullopt, kEditorWindow, 2s, "Please", ""},
        FollowCase{"after_words_without_an_end", typed("over the lazy dog"), kEditorWindow, 2s, "please", ""},
        FollowCase{"after_a_comma", typed("first,"), kEditorWindow, 2s, "second", ""},
        FollowCase{"after_text_ending_in_a_space", typed("Done. "), kEditorWindow, 2s, "Next", ""},
        FollowCase{"after_a_chinese_full_stop", typed("\u597D\u3002"), kEditorWindow, 2s, "\u518D\u89C1", ""},
        FollowCase{"another_window_of_the_same_program", typed("Done."), kSecondEditorWindow, 2s, "Next", ""},
        FollowCase{"too_late", typed("Done."), kEditorWindow, kFollowOnWithin + 1ms, "Next", ""},
        FollowCase{"pressed_before_the_earlier_was_typed", typed("Done."), kEditorWindow, -3s, "Next", " "},
        FollowCase{"text_starting_with_a_space", typed("Done."), kEditorWindow, 2s, " Next", ""},
        FollowCase{"text_starting_with_punctuation", typed("Done."), kEditorWindow, 2s, ", and more", ""},
        FollowCase{"text_starting_with_a_broken_byte", typed("Done."), kEditorWindow, 2s, "\xFFNext", ""},
        FollowCase{"empty_text", typed("Done."), kEditorWindow, 2s, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::testing
