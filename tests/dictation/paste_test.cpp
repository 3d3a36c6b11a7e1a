// Typing a text through the clipboard and a simulated Ctrl+V: the order of
// the clipboard and key actions, which failure is reported, and when the
// user's previous clipboard text is put back; the paste keys and selection
// each kind of focused program gets.

#include <gtest/gtest.h>

#include <ostream>

#include "dictation/paste.hpp"
#include "fakes/fake_input.hpp"
#include "fakes/fake_platform.hpp"

namespace quorvel::testing {
namespace {

using Log = std::vector<std::string>;

// The whole Ctrl+V sequence in the order the fakes log it. Alt and Shift are released first, so
// that a modifier still held from the user's shortcut does not turn the V into another one. A
// failing action is logged too, so rows whose click or release fails still expect this full list.
const Log kKeys{"open", "release alt", "release shift", "press control", "click v", "release control", "close"};

// Joins the parts in order, so that a row can put the clipboard steps around a shared key sequence
// instead of spelling it out again.
Log concat(std::initializer_list<Log> parts) {
    Log out;
    for (const Log& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One row of the table: the state the fakes start in, the failures they inject, and what must come
// out. Rows fill the fields by position, so a field inserted in the middle shifts the values of
// the rows below.
struct PasteCase {
    const char* name;
    std::optional<std::string> before;  // the clipboard's text before the paste (nullopt: an image)
    // A failed read does not stop the paste, but it leaves nothing to put back: the pasted text
    // then stays on the clipboard.
    std::optional<std::string> read_error;
    // Used up by the writes in turn, where nullopt lets a write succeed. {nullopt, "held by
    // another party"} therefore lets the text through and fails the put-back.
    std::vector<std::optional<std::string>> write_errors;
    // From a key action, spelled exactly as in the log ("press control"), to the error it gives.
    std::map<std::string, std::string> key_failures;
    // Fails the opening of the keyboard itself: the log then has "open" without a "close", and no
    // key in between.
    std::optional<std::string> open_error;
    bool user_copies = false;  // another program copies an image while the text is being pasted
    // Compared as a whole, so an extra action or a changed order fails the row as much as a
    // missing one.
    Log expected_log;
    std::optional<std::string> expected_error;
    std::optional<std::string> expected_after;  // the clipboard afterwards
};
// GoogleTest finds this by argument lookup and prints the row's name in its messages instead of
// the struct's bytes.
void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }

class PasteTable : public ::testing::TestWithParam<PasteCase> {};

TEST_P(PasteTable, ActionsFailuresAndTheTextPutBack) {
    const PasteCase& c = GetParam();
    FakePlatform fake;
    // The clipboard, the keyboard and the sleep hook write into this one log, which is what lets
    // the test check their order against each other.
    InputLog log;
    FakeClipboard clipboard(log);
    FakeKeyboard keyboard(log);
    clipboard.text = c.before;
    clipboard.read_error = c.read_error;
    clipboard.write_errors = c.write_errors;
    keyboard.failures = c.key_failures;
    keyboard.open_error = c.open_error;
    Platform platform = fake.platform();
    platform.clipboard = &clipboard;
    platform.keyboard = &keyboard;
    App app(platform);

    PasteWaits waits;
    // Nothing really sleeps: each wait becomes a log entry. The 400 ms wait comes after the keys
    // and before the "holds" check, so a copy made in it is seen by that check and the earlier
    // text is not put back. If that duration changes, this condition has to change with it, or the
    // copy never happens.
    waits.sleep = [&](std::chrono::milliseconds ms) {
        log.add("wait " + std::to_string(ms.count()));
        if (c.user_copies && ms.count() == 400) clipboard.copied_elsewhere(std::nullopt);
    };
    const Status pasted = paste_text(app, "Grüße, Köln", keyboard.focus, waits);

    EXPECT_EQ(log.entries(), c.expected_log);
    if (c.expected_error) {
        ASSERT_FALSE(pasted);
        EXPECT_EQ(pasted.error().text(), *c.expected_error);
    } else {
        // The streamed message is evaluated only if the expectation fails, so error() is not asked
        // of a success.
        EXPECT_TRUE(pasted) << pasted.error().text();
    }
    // Checked after failures as well: an error in the keys must not cost the user the earlier
    // text.
    EXPECT_EQ(clipboard.content(), c.expected_after);
}

// Has to stay equal to the literal passed in the test above, since the rows build their "write"
// entries from it.
const std::string kText = "Grüße, Köln";

// A failed write of the text ends the paste before any key. Once the text is written, key failures
// still lead to the 400 ms wait and the put-back. A failed Control press goes straight to "close",
// while a failed click still releases Control; if that release fails too, its error replaces the
// click's ("stuck control", not "no v"). An empty earlier text is put back like any other, unlike
// an image, which is not text and is lost.
INSTANTIATE_TEST_SUITE_P(
    Paste, PasteTable,
    ::testing::Values(
        PasteCase{"previous_text_put_back", "earlier", {}, {}, {}, {}, false,
                  concat({{"read", "write " + kText, "wait 40"}, kKeys, {"wait 400", "holds", "write earlier"}}), {},
                  "earlier"},
        PasteCase{"empty_text_is_put_back_too", "", {}, {}, {}, {}, false,
                  concat({{"read", "write " + kText, "wait 40"}, kKeys, {"wait 400", "holds", "write "}}), {}, ""},
        PasteCase{"image_is_gone_afterwards", std::nullopt, {}, {}, {}, {}, false,
                  concat({{"read", "write " + kText, "wait 40"}, kKeys, {"wait 400"}}), {}, kText},
        PasteCase{"unreadable_clipboard_is_no_error", "earlier", "held open", {}, {}, {}, false,
                  concat({{"read", "write " + kText, "wait 40"}, kKeys, {"wait 400"}}), {}, kText},
        PasteCase{"failed_write_sends_no_key", "earlier", {}, {"The native clipboard is not accessible due to being held by another party."},
                  {}, {}, false, {"read", "write " + kText},
                  "The native clipboard is not accessible due to being held by another party.", "earlier"},
        PasteCase{"control_press_fails_nothing_more_is_sent", "earlier", {}, {}, {{"press control", "no control"}}, {}, false,
                  {"read", "write " + kText, "wait 40", "open", "release alt", "release shift", "press control", "close",
                   "wait 400", "holds", "write earlier"},
                  "no control", "earlier"},
        PasteCase{"click_fails_control_still_released", "earlier", {}, {}, {{"click v", "no v"}}, {}, false,
                  concat({{"read", "write " + kText, "wait 40"}, kKeys, {"wait 400", "holds", "write earlier"}}), "no v",
                  "earlier"},
        PasteCase{"click_and_release_fail_the_release_is_reported", "earlier", {}, {},
                  {{"click v", "no v"}, {"release control", "stuck control"}}, {}, false,
                  concat({{"read", "write " + kText, "wait 40"}, kKeys, {"wait 400", "holds", "write earlier"}}),
                  "stuck control", "earlier"},
        PasteCase{"alt_and_shift_failures_are_ignored", "earlier", {}, {},
                  {{"release alt", "x"}, {"release shift", "y"}}, {}, false,
                  concat({{"read", "write " + kText, "wait 40"}, kKeys, {"wait 400", "holds", "write earlier"}}), {},
                  "earlier"},
        PasteCase{"no_keyboard_still_puts_the_text_back", "earlier", {}, {}, {}, "simulating input failed: (no XTest)", false,
                  {"read", "write " + kText, "wait 40", "open", "wait 400", "holds", "write earlier"},
                  "simulating input failed: (no XTest)", "earlier"},
        PasteCase{"something_copied_meanwhile_is_kept", "earlier", {}, {}, {}, {}, true,
                  concat({{"read", "write " + kText, "wait 40"}, kKeys, {"wait 400", "holds"}}), {}, std::nullopt},
        PasteCase{"failed_put_back_is_reported", "earlier", {}, {std::nullopt, "held by another party"}, {}, {}, false,
                  concat({{"read", "write " + kText, "wait 40"}, kKeys, {"wait 400", "holds", "write earlier"}}),
                  "held by another party", kText}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the routing table: the focused window decides the keys and the selection, and the
// rest is what must follow from that.
struct RouteCase {
    const char* name;
    // nullopt means that no window has the focus, which is an error; a FocusedWindow without names
    // is still a window and gets Ctrl+V.
    std::optional<FocusedWindow> focus;
    // When false, the platform is given no PRIMARY, but the fake still exists, so its content can
    // be compared.
    bool has_primary = true;
    std::map<std::string, std::string> key_failures;
    Log expected_log;
    std::optional<std::string> expected_error;
    // Both selections are compared in each row, so a write to the wrong one shows even where the
    // right one is correct.
    std::optional<std::string> clipboard_after;
    std::optional<std::string> primary_after;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class PasteRoutes : public ::testing::TestWithParam<RouteCase> {};

// The clipboard holds "copied", PRIMARY holds "selected"; the text is put back
// on the selection the program pasted from, and the other is never touched.
TEST_P(PasteRoutes, EachProgramGetsItsPasteKeysAndSelection) {
    const RouteCase& c = GetParam();
    FakePlatform fake;
    InputLog log;
    FakeClipboard clipboard(log);
    // The label goes in front of this fake's log entries ("primary read" against "read"), so the
    // shared log tells which selection was used.
    FakeClipboard primary(log, "primary");
    FakeKeyboard keyboard(log);
    clipboard.text = "copied";
    primary.text = "selected";
    keyboard.focus = c.focus;
    keyboard.failures = c.key_failures;
    Platform platform = fake.platform();
    platform.clipboard = &clipboard;
    platform.keyboard = &keyboard;
    if (c.has_primary) platform.primary = &primary;
    App app(platform);

    PasteWaits waits;
    waits.sleep = [&](std::chrono::milliseconds ms) { log.add("wait " + std::to_string(ms.count())); };
    const Status pasted = paste_text(app, kText, c.focus, waits);  // the window the keys went up in has kept the focus

    EXPECT_EQ(log.entries(), c.expected_log);
    if (c.expected_error) {
        ASSERT_FALSE(pasted);
        EXPECT_EQ(pasted.error().text(), *c.expected_error);
    } else {
        EXPECT_TRUE(pasted) << pasted.error().text();
    }
    EXPECT_EQ(clipboard.content(), c.clipboard_after);
    EXPECT_EQ(primary.content(), c.primary_after);
}

// A row's log is one of the "before" lists, a key sequence and the "after" list of the same
// selection.
const Log kClipboardBefore{"read", "write " + kText, "wait 40"};
const Log kClipboardAfter{"wait 400", "holds", "write copied"};
const Log kPrimaryBefore{"primary read", "primary write " + kText, "wait 40"};
const Log kPrimaryAfter{"wait 400", "primary holds", "primary write selected"};
// Shift is released twice: first one the user may still hold, then the one pressed here. The keys
// come up in the reverse order of their presses.
const Log kControlShiftV{"open",         "release alt",   "release shift",   "press control",
                         "press shift",  "click v",       "release shift",   "release control", "close"};
// Control is not involved here; the sequence goes with PRIMARY, not with the clipboard.
const Log kShiftInsert{"open", "release alt", "release shift", "press shift", "click insert", "release shift", "close"};

// The program's own window and a missing focus give a log with a single write: nothing is read
// first and nothing put back, so the text stays on the clipboard for the user to paste, and the
// error tells why. Without a PRIMARY the xterm row expects an empty log: the paste is refused
// before either selection or the keyboard is touched.
INSTANTIATE_TEST_SUITE_P(
    Paste, PasteRoutes,
    ::testing::Values(
        RouteCase{"a_text_editor_gets_control_v", FocusedWindow{"mousepad", "Mousepad"}, true, {},
                  concat({kClipboardBefore, kKeys, kClipboardAfter}), {}, "copied", "selected"},
        RouteCase{"a_window_without_names_gets_control_v", FocusedWindow{}, true, {},
                  concat({kClipboardBefore, kKeys, kClipboardAfter}), {}, "copied", "selected"},
        RouteCase{"a_vte_terminal_gets_control_shift_v", FocusedWindow{"lxterminal", "Lxterminal"}, true, {},
                  concat({kClipboardBefore, kControlShiftV, kClipboardAfter}), {}, "copied", "selected"},
        RouteCase{"konsole_by_its_class_alone", FocusedWindow{"", "konsole"}, true, {},
                  concat({kClipboardBefore, kControlShiftV, kClipboardAfter}), {}, "copied", "selected"},
        RouteCase{"xterm_pastes_primary_with_shift_insert", FocusedWindow{"xterm", "XTerm"}, true, {},
                  concat({kPrimaryBefore, kShiftInsert, kPrimaryAfter}), {}, "copied", "selected"},
        RouteCase{"urxvt_likewise", FocusedWindow{"urxvt", "URxvt"}, true, {},
                  concat({kPrimaryBefore, kShiftInsert, kPrimaryAfter}), {}, "copied", "selected"},
        RouteCase{"a_failed_shift_press_sends_nothing_more", FocusedWindow{"kitty", "kitty"}, true,
                  {{"press shift", "no shift"}},
                  concat({kClipboardBefore,
                          {"open", "release alt", "release shift", "press control", "press shift", "close"},
                          kClipboardAfter}),
                  "no shift", "copied", "selected"},
        RouteCase{"a_failed_insert_still_releases_shift_and_restores_primary", FocusedWindow{"xterm", "XTerm"}, true,
                  {{"click insert", "no Insert key"}}, concat({kPrimaryBefore, kShiftInsert, kPrimaryAfter}),
                  "no Insert key", "copied", "selected"},
        RouteCase{"this_programs_own_window_gets_no_keys_the_text_waits_on_the_clipboard",
                  FocusedWindow{"quorvel-translator", "Quorvel-translator", 0x2000005, true}, true, {},
                  {"write " + kText}, std::string(kOwnWindow), kText, "selected"},
        RouteCase{"no_focused_window_gets_no_keys_the_text_waits_on_the_clipboard", std::nullopt, true, {},
                  {"write " + kText}, std::string(kNoFocusedWindow), kText, "selected"},
        RouteCase{"xterm_without_a_primary_selection_is_an_error", FocusedWindow{"xterm", "XTerm"}, false, {}, {},
                  "this desktop offers no PRIMARY selection to paste into XTerm", "copied", "selected"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::testing
