// Dictation on a real desktop: the program under Xvfb, speech through a
// private PulseAudio pipe source, the real speech engine with the phrases
// model, and an entry window of another program holding the focus. Holding
// Alt+Space types the words, Alt+Shift+Space their translation; the user's
// clipboard text is back afterwards and the dictation window came and went
// without taking the focus.

#include <gtest/gtest.h>

#include "dictation/desktop.hpp"

namespace quorvel::testing {
namespace {

std::string clipboard_text(const std::string& display) {
    std::string out;
    if (FILE* pipe = ::popen(("DISPLAY=" + display + " timeout 5 xclip -o -selection clipboard 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

class DictationDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        speech = spoken_pcm(home.path(), "turn on the kitchen light", 1.0, 1.2);
        if (speech.empty()) GTEST_SKIP() << "espeak-ng and sox are needed to speak into the microphone";
        const std::string failure = desktop.start();
        if (failure.find("not installed") != std::string::npos) GTEST_SKIP() << failure;
        ASSERT_TRUE(failure.empty()) << failure;
    }

    bool widget_visible() {
        const Json state = desktop.program->request(Json{{"op", "state"}, {"window", "widget"}});
        return state.value("value", Json::object()).value("visible", false);
    }
    template <class Done>
    bool eventually(Done done, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Holds the keys (Alt, maybe Shift, then Space) while the phrase is spoken; the moment Space went up.
    long long dictate(bool translated) {
        desktop.key(XK_Alt_L, true);
        if (translated) desktop.key(XK_Shift_L, true);
        desktop.key(XK_space, true);
        EXPECT_FALSE(desktop.program->wait_notice(Json{{"event", "shortcut"}, {"state", "pressed"}}).is_null());
        EXPECT_TRUE(eventually([&] { return widget_visible(); })) << "the dictation window was not shown";
        EXPECT_EQ(desktop.focused(), desktop.entry_xid) << "the dictation window took the focus";
        desktop.speak(speech);
        const long long released = monotonic_ns();
        desktop.key(XK_space, false);
        if (translated) desktop.key(XK_Shift_L, false);
        desktop.key(XK_Alt_L, false);
        return released;
    }

    TempDir home;
    std::string speech;
    Desktop desktop;
};

TEST_F(DictationDesktop, HeldShortcutsTypeTheWordsOrTheirTranslation) {
    const std::string display = desktop.xvfb.display();
    // The user's clipboard, owned by another program.
    std::FILE* xclip = ::popen(("DISPLAY=" + display + " xclip -i -selection clipboard").c_str(), "w");
    ASSERT_NE(xclip, nullptr);
    std::fputs("the user's own text", xclip);
    ::pclose(xclip);
    ASSERT_TRUE(eventually([&] { return clipboard_text(display) == "the user's own text"; }));

    const long long spoken_at = dictate(false);
    EXPECT_GT(desktop.entry->wait_for_text("Turn on the kitchen light.", spoken_at), 0)
        << "typed: " << desktop.entry->last_text() << "\n" << desktop.program->stderr_text();
    EXPECT_TRUE(eventually([&] { return clipboard_text(display) == "the user's own text"; }))
        << clipboard_text(display);
    EXPECT_TRUE(eventually([&] { return !widget_visible(); })) << "the dictation window stayed";
    EXPECT_EQ(desktop.focused(), desktop.entry_xid);

    desktop.entry->clear();
    const long long translated_at = dictate(true);
    EXPECT_GT(desktop.entry->wait_for_text("Grüße Turn on the kitchen light.", translated_at), 0)
        << "typed: " << desktop.entry->last_text() << "\n" << desktop.program->stderr_text();
    EXPECT_TRUE(eventually([&] { return clipboard_text(display) == "the user's own text"; }))
        << clipboard_text(display);
    EXPECT_TRUE(eventually([&] { return !widget_visible(); }));
    EXPECT_EQ(desktop.focused(), desktop.entry_xid);
}

}  // namespace
}  // namespace quorvel::testing
