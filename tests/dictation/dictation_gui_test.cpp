// Dictation on a real desktop: the program under Xvfb, speech through a
// private PulseAudio pipe source, the real speech engine with the phrases
// model, and an entry window of another program holding the focus. Holding
// Alt+Space types the words, Alt+Shift+Space their translation; the user's
// clipboard text is back afterwards and the dictation window came and went
// without taking the focus. The words reach terminals too, whose paste keys
// differ: xterm and a VTE terminal (lxterminal), each running a shell that
// writes what it is given to a file.

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "dictation/desktop.hpp"
#include "dictation/clipboard_manager.hpp"
#include "dictation/paste.hpp"
#include "shell/application.hpp"
#include "keeper/clipboard_keeper.hpp"
#include "support/eventually.hpp"

namespace quorvel::testing {
namespace {

// What ends the wait for the program's end at the latest, with room for a busy machine: a guard against a hang.
constexpr auto kExitGuard = std::chrono::duration_cast<std::chrono::milliseconds>(shell::kExitBound + kHangGuard);

class DictationDesktop : public ::testing::Test {
protected:
    explicit DictationDesktop(bool window_manager = false) : window_manager_(window_manager) {}

    void SetUp() override {
        speech = spoken_pcm(home.path(), "turn on the kitchen light", 1.0, 1.2);
        if (speech.empty()) GTEST_SKIP() << "espeak-ng and sox are needed to speak into the microphone";
        const std::string failure = desktop.start(window_manager_);
        if (failure.find("not installed") != std::string::npos) GTEST_SKIP() << failure;
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // The pill's phase and words line, "phase|words".
    std::string pill() {
        return desktop.program
            ->eval("widget", "return document.getElementById('pill').dataset.phase + '|' + "
                             "document.getElementById('words').textContent;")
            .get<std::string>();
    }

    bool widget_visible() {
        const Json state = desktop.program->request(Json{{"op", "state"}, {"window", "widget"}});
        return state.value("value", Json::object()).value("visible", false);
    }
    // The user's clipboard, owned by another program.
    void copy_users_text() {
        const std::string display = desktop.xvfb.display();
        std::FILE* xclip = ::popen(("DISPLAY=" + display + " xclip -i -selection clipboard").c_str(), "w");
        ASSERT_NE(xclip, nullptr);
        std::fputs("the user's own text", xclip);
        ::pclose(xclip);
        ASSERT_TRUE(eventually([&] { return clipboard_text(display) == "the user's own text"; }));
    }

    // Holds the keys (Alt, maybe Shift, then Space) while the phrase is spoken; the moment Space went up.
    long long dictate(bool translated) { return dictate(translated, desktop.entry_xid); }
    long long dictate(bool translated, unsigned long focus) {
        desktop.key(XK_Alt_L, true);
        if (translated) desktop.key(XK_Shift_L, true);
        desktop.key(XK_space, true);
        EXPECT_FALSE(desktop.program->wait_notice(Json{{"event", "shortcut"}, {"state", "pressed"}}).is_null());
        EXPECT_TRUE(eventually([&] { return widget_visible(); })) << "the dictation window was not shown";
        EXPECT_EQ(desktop.focused(), focus) << "the dictation window took the focus";
        desktop.speak(speech);
        const long long released = monotonic_ns();
        desktop.key(XK_space, false);
        if (translated) desktop.key(XK_Shift_L, false);
        desktop.key(XK_Alt_L, false);
        return released;
    }

    const bool window_manager_;
    TempDir home;
    std::string speech;
    Desktop desktop;
};

TEST_F(DictationDesktop, HeldShortcutsTypeTheWordsOrTheirTranslation) {
    const std::string display = desktop.xvfb.display();
    copy_users_text();

    const long long spoken_at = dictate(false);
    EXPECT_GT(desktop.entry->wait_for_text("Turn on the kitchen light.", spoken_at), 0)
        << "typed: " << desktop.entry->last_text() << "\n" << desktop.program->stderr_text();
    EXPECT_TRUE(eventually([&] { return clipboard_text(display) == "the user's own text"; }))
        << clipboard_text(display);
    EXPECT_TRUE(eventually([&] { return !widget_visible(); })) << "the dictation window stayed";
    EXPECT_EQ(desktop.focused(), desktop.entry_xid);

    // Said again at once, the translation follows the sentence as a typist would put it.
    const long long translated_at = dictate(true);
    EXPECT_GT(desktop.entry->wait_for_text("Turn on the kitchen light. Grüße Turn on the kitchen light.", translated_at), 0)
        << "typed: " << desktop.entry->last_text() << "\n" << desktop.program->stderr_text();
    EXPECT_TRUE(eventually([&] { return clipboard_text(display) == "the user's own text"; }))
        << clipboard_text(display);
    EXPECT_TRUE(eventually([&] { return !widget_visible(); }));
    EXPECT_EQ(desktop.focused(), desktop.entry_xid);
}

// A long file transcription keeps the speech engine busy (the test build
// holds its worker until told): the microphone still opens at the press,
// the window says the words wait for the engine, and they are typed once
// it is free.
TEST_F(DictationDesktop, WordsSaidWhileTheEngineIsBusyAreTypedOnceItIsFree) {
    ASSERT_TRUE(desktop.program->request(Json{{"op", "hold_stt"}}).value("ok", false));

    desktop.key(XK_Alt_L, true);
    desktop.key(XK_space, true);
    ASSERT_TRUE(eventually([&] { return widget_visible(); }));
    EXPECT_TRUE(eventually([&] { return recording_streams(desktop.pulse.address()) == 1; }))
        << "no microphone is open while the window listens";
    EXPECT_EQ(pill(), "listening|Listening…");
    desktop.speak(speech);
    const long long released = monotonic_ns();
    desktop.key(XK_space, false);
    desktop.key(XK_Alt_L, false);

    EXPECT_TRUE(eventually([&] { return pill() == "recognising|Waiting for the speech engine…"; })) << pill();
    EXPECT_TRUE(eventually([&] { return recording_streams(desktop.pulse.address()) == 0; }));
    EXPECT_EQ(desktop.entry->last_text(), "");

    ASSERT_TRUE(desktop.program->request(Json{{"op", "release_stt"}}).value("ok", false));
    EXPECT_GT(desktop.entry->wait_for_text("Turn on the kitchen light.", released), 0)
        << "typed: " << desktop.entry->last_text() << "\n" << desktop.program->stderr_text();
    EXPECT_TRUE(eventually([&] { return !widget_visible(); })) << "the dictation window stayed";
}

// The main window is closed while Alt+Space is still held: the shortcuts go
// with the window, so the close ends the dictation as a release would. The
// microphone closes, the words are typed where the focus is, and the program
// ends.
TEST_F(DictationDesktop, ClosingTheMainWindowWhileDictatingTypesTheWordsAndEnds) {
    desktop.key(XK_Alt_L, true);
    desktop.key(XK_space, true);
    ASSERT_FALSE(desktop.program->wait_notice(Json{{"event", "shortcut"}, {"state", "pressed"}}).is_null());
    ASSERT_TRUE(eventually([&] { return recording_streams(desktop.pulse.address()) == 1; }))
        << "no microphone is open while the keys are held";
    desktop.speak(speech);

    const long long closed_ns = monotonic_ns();
    ASSERT_TRUE(desktop.program->request(Json{{"op", "close"}, {"window", "main"}}).value("ok", false));
    // Space is still down, and no longer a shortcut: it may repeat into the entry.
    EXPECT_GT(desktop.entry->wait_for_words("Turn on the kitchen light.", closed_ns), 0)
        << "closed at " << closed_ns << "; the entry:\n" << desktop.entry->history() << "notices:\n"
        << Json(desktop.program->notices()).dump() << "\n" << desktop.program->stderr_text();
    EXPECT_TRUE(eventually([&] { return recording_streams(desktop.pulse.address()) == 0; }))
        << "the microphone is still open";

    const std::optional<int> status = desktop.program->wait_exit(kExitGuard);
    desktop.key(XK_space, false);
    desktop.key(XK_Alt_L, false);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, 0) << desktop.program->stderr_text();
    EXPECT_EQ(recording_streams(desktop.pulse.address()), 0);
}

// A WAV file of `seconds` of `pcm` (16 kHz mono 16-bit) said again and again.
std::filesystem::path long_wav(const std::filesystem::path& folder, const std::string& pcm, int seconds) {
    std::string data;
    while (data.size() < static_cast<std::size_t>(seconds) * 32'000) data += pcm;
    auto le = [](std::uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        return out;
    };
    const std::string header = "RIFF" + le(static_cast<std::uint32_t>(36 + data.size()), 4) + "WAVEfmt " + le(16, 4) +
                               le(1, 2) + le(1, 2) + le(16'000, 4) + le(32'000, 4) + le(2, 2) + le(16, 2) + "data" +
                               le(static_cast<std::uint32_t>(data.size()), 4);
    const auto path = folder / "long.wav";
    write_file(path, header + data);
    return path;
}

// The processor time the program's thread named `name` has used so far, in
// clock ticks (-1 when there is no such thread).
long long thread_ticks(pid_t pid, const std::string& name) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string thread;
        if (!std::getline(comm, thread) || thread != name) continue;
        std::ifstream stat(task.path() / "stat");
        const std::string line(std::istreambuf_iterator<char>(stat), {});
        std::istringstream fields(line.substr(line.rfind(')') + 2));  // after the name, which may hold spaces
        std::string field;
        long long user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) user = std::stoll(field);
            if (i == 15) system = std::stoll(field);
        }
        return user + system;
    }
    return -1;
}

// The main window is closed while Alt+Space is held and the speech engine
// is busy with an hour of recorded speech (minutes of its time): the
// dictation has the engine once the file's window under way is done, so its
// words show while the file still waits; the close stops the transcription at
// once, the words are typed (or, should the end's time run out before the
// last of them, what was recognised waits on the clipboard), and the program
// ends.
TEST_F(DictationDesktop, ClosingDuringALongFileTranscriptionStillTypesTheHeldWords) {
    const std::string display = desktop.xvfb.display();
    const auto wav = long_wav(home.path(), speech, 3600);
    const Json started = desktop.program->eval(
        "main", "const { invoke, listen } = await import('/assets/event-RshfDNcB.js');"
                "window.__fileEnded = false;"
                "await listen('session-ended', () => { window.__fileEnded = true; });"
                "await invoke('transcribe_file', { path: " + Json(wav.string()).dump() + ", to: 'de' }); return true;");
    ASSERT_EQ(started, true);
    // The engine is at work on the file: its thread uses a second of processor time.
    const long long idle = thread_ticks(desktop.program->pid(), "stt");
    ASSERT_GE(idle, 0) << "no \"stt\" thread";
    ASSERT_TRUE(eventually([&] { return thread_ticks(desktop.program->pid(), "stt") > idle + sysconf(_SC_CLK_TCK); }, 120s))
        << "the engine does not transcribe the file";

    desktop.key(XK_Alt_L, true);
    desktop.key(XK_space, true);
    ASSERT_FALSE(desktop.program->wait_notice(Json{{"event", "shortcut"}, {"state", "pressed"}}).is_null());
    ASSERT_TRUE(eventually([&] { return recording_streams(desktop.pulse.address()) == 1; }))
        << "no microphone is open while the keys are held";
    desktop.speak(speech);
    EXPECT_TRUE(eventually([&] { return pill().find("Turn on the kitchen light") != std::string::npos; })) << pill();
    EXPECT_EQ(desktop.program->eval("main", "return window.__fileEnded;"), false)
        << "the words waited for the whole file";

    const long long closed_ns = monotonic_ns();
    ASSERT_TRUE(desktop.program->request(Json{{"op", "close"}, {"window", "main"}}).value("ok", false));
    const std::optional<int> status = desktop.program->wait_exit(kExitGuard);
    desktop.key(XK_space, false);
    desktop.key(XK_Alt_L, false);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, 0) << desktop.program->stderr_text();
    // Space is still down, and no longer a shortcut: it may repeat into the entry.
    const bool typed = desktop.entry->wait_for_words("Turn on the kitchen light.", closed_ns, 0ms) > 0;
    EXPECT_TRUE(typed || clipboard_text(display).starts_with("Turn on the kitchen light"))
        << "the entry:\n" << desktop.entry->history() << "the clipboard: " << clipboard_text(display) << "\n"
        << desktop.program->stderr_text();
}

// The main window has the focus as the keys go up: its pages have no text
// field, so nothing is pasted there; the words wait on the clipboard, and
// the dictation window says so.
TEST_F(DictationDesktop, WordsDictatedIntoTheProgramsOwnWindowWaitOnTheClipboard) {
    const std::string display = desktop.xvfb.display();
    copy_users_text();
    const Json main = desktop.program->request(Json{{"op", "state"}, {"window", "main"}});
    const unsigned long main_xid = main.value("value", Json::object()).value("xid", 0ul);
    ASSERT_NE(main_xid, 0ul);
    ASSERT_TRUE(desktop.focus(main_xid));

    dictate(false, main_xid);
    const std::string kept = "error|" + std::string(kOwnWindow);
    EXPECT_TRUE(eventually([&] { return pill() == kept; }, 60s)) << pill() << "\n" << desktop.program->stderr_text();
    EXPECT_EQ(clipboard_text(display), "Turn on the kitchen light.");
    EXPECT_EQ(desktop.entry->last_text(), "");
}

// The user moves on to another window while the words wait for the busy
// engine: nothing is typed there (nor into the window left), the words wait
// on the clipboard, and the pill says so.
TEST_F(DictationDesktop, WordsAreNotTypedIntoAWindowFocusedAfterTheRelease) {
    const std::string display = desktop.xvfb.display();
    EntryWindow other(display);
    const unsigned long other_xid = other.xid();
    ASSERT_NE(other_xid, 0u);
    ASSERT_TRUE(desktop.focus_entry());
    ASSERT_TRUE(desktop.program->request(Json{{"op", "hold_stt"}}).value("ok", false));

    dictate(false);
    EXPECT_TRUE(eventually([&] { return pill() == "recognising|Waiting for the speech engine…"; })) << pill();
    ASSERT_TRUE(desktop.focus(other_xid));
    ASSERT_TRUE(desktop.program->request(Json{{"op", "release_stt"}}).value("ok", false));

    const std::string moved =
        "error|The window you dictated into no longer has the keyboard focus, so the text wasn't typed. It is on the "
        "clipboard: paste it where it should go.";
    EXPECT_TRUE(eventually([&] { return pill() == moved; })) << pill() << "\n" << desktop.program->stderr_text();
    EXPECT_EQ(clipboard_text(display), "Turn on the kitchen light.");
    EXPECT_EQ(other.last_text(), "");
    EXPECT_EQ(desktop.entry->last_text(), "");
    EXPECT_EQ(desktop.focused(), other_xid);
}

// After a dictation the program holds the user's text, put back on the
// clipboard; it outlives the program: the desktop's clipboard manager keeps
// it, and where none runs the program's keeper does, until something else is
// copied.
class ClipboardAtTheEnd : public DictationDesktop, public ::testing::WithParamInterface<bool> {};

TEST_P(ClipboardAtTheEnd, TheUsersTextOutlivesTheProgram) {
    const std::string display = desktop.xvfb.display();
    std::optional<ClipboardManager> manager;
    if (GetParam()) {
        manager.emplace(display);
        ASSERT_TRUE(manager->ready());
    }
    copy_users_text();
    const long long spoken_at = dictate(false);
    ASSERT_GT(desktop.entry->wait_for_text("Turn on the kitchen light.", spoken_at), 0)
        << "typed: " << desktop.entry->last_text() << "\n" << desktop.program->stderr_text();
    ASSERT_TRUE(eventually([&] { return clipboard_text(display) == "the user's own text"; })) << clipboard_text(display);

    ASSERT_TRUE(desktop.program->request(Json{{"op", "close"}, {"window", "main"}}).value("ok", false));
    const std::optional<int> status = desktop.program->wait_exit(kExitGuard);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, 0) << desktop.program->stderr_text();
    EXPECT_EQ(clipboard_text(display), "the user's own text");
    if (manager) {
        EXPECT_EQ(manager->saves(), 1);
        EXPECT_EQ(manager->kept(), "the user's own text");
        EXPECT_EQ(clipboard_keepers(display), 0);
    } else {
        EXPECT_EQ(clipboard_keepers(display), 1);
        // The keeper gives way to the next copy, and ends.
        std::FILE* xclip = ::popen(("DISPLAY=" + display + " xclip -i -selection clipboard").c_str(), "w");
        ASSERT_NE(xclip, nullptr);
        std::fputs("copied later", xclip);
        ::pclose(xclip);
        EXPECT_TRUE(eventually([&] { return clipboard_text(display) == "copied later"; })) << clipboard_text(display);
        EXPECT_TRUE(eventually([&] { return clipboard_keepers(display) == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, ClipboardAtTheEnd, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "with_a_clipboard_manager" : "without_one"; });

// A keeper whose text was cut short on its way (the program ended during the
// write) offers none of it: a part is not shown as the whole.
TEST_F(DictationDesktop, AKeeperGivenPartOfItsTextOffersNothing) {
    const std::string display = desktop.xvfb.display();
    std::vector<std::string> env;
    for (std::string& variable : current_environment())
        if (!variable.starts_with("DISPLAY=")) env.push_back(std::move(variable));
    env.push_back("DISPLAY=" + display);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t keeper =
        spawn_with_fds({QUORVEL_CLIPBOARD_KEEPER, "1", "40"}, env, {{in[0], 0}});
    ::close(in[0]);
    ASSERT_GT(keeper, 0);
    EXPECT_EQ(::write(in[1], "the first half", 14), 14);
    ::close(in[1]);
    EXPECT_EQ(wait_exit(keeper, kHangGuard), 1);
    EXPECT_EQ(clipboard_text(display), "");
}

// Openbox manages the windows; a click on the desktop leaves the focus on
// its own window, so no window has it.
class DictationOnOpenbox : public DictationDesktop {
protected:
    DictationOnOpenbox() : DictationDesktop(true) {}
};

TEST_F(DictationOnOpenbox, NoWindowHasTheFocusAfterAClickOnTheDesktop) {
    const unsigned long wm_window = desktop.window_manager_window();
    ASSERT_NE(wm_window, 0u);
    desktop.click(1900, 1060);  // the bare desktop, far from every window
    ASSERT_TRUE(eventually([&] { return desktop.focused() == wm_window; }))
        << "the focus is on " << desktop.focused() << ", not on Openbox's window " << wm_window;

    copy_users_text();
    dictate(false, wm_window);
    // The words are not lost: they wait on the clipboard, as the pill says.
    const std::string none = "error|" + std::string(kNoFocusedWindow);
    EXPECT_TRUE(eventually([&] { return pill() == none; })) << pill() << "\n" << desktop.program->stderr_text();
    EXPECT_TRUE(eventually([&] { return clipboard_text(desktop.xvfb.display()) == "Turn on the kitchen light."; }))
        << clipboard_text(desktop.xvfb.display());
    EXPECT_EQ(desktop.entry->last_text(), "");

    // Back in the entry window, the next dictation types there.
    ASSERT_TRUE(desktop.focus_entry());
    const long long spoken_at = dictate(false);
    EXPECT_GT(desktop.entry->wait_for_text("Turn on the kitchen light.", spoken_at), 0)
        << "typed: " << desktop.entry->last_text() << "\n" << desktop.program->stderr_text();
}

// A terminal emulator on the test display running a shell script that
// switches the terminal to unbuffered input without echo and writes every
// byte it gets to a file.
class Terminal {
public:
    Terminal(const std::string& display, const std::filesystem::path& folder, const std::string& program,
             std::vector<std::string> options)
        : received_(folder / (program + ".typed")), ready_(folder / (program + ".ready")) {
        const auto script = folder / (program + ".sh");
        write_file(script, "#!/bin/sh\nstty -icanon -echo\n: > '" + received_.string() + "'\ntouch '" +
                               ready_.string() + "'\nexec cat >> '" + received_.string() + "'\n");
        ::chmod(script.c_str(), 0755);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("-e");
        argv.push_back(script.string());
        std::vector<std::string> env = current_environment();
        env.push_back("DISPLAY=" + display);
        env.push_back("HOME=" + folder.string());
        env.push_back("NO_AT_BRIDGE=1");
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = spawn_with_fds(argv, env, {{null, 0}, {null, 1}, {null, 2}});
        ::close(null);
    }
    ~Terminal() { stop_process(pid_); }

    bool started() const { return pid_ > 0; }
    bool reading() const { return std::filesystem::exists(ready_); }
    std::string received() const {
        std::ifstream in(received_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path received_, ready_;
    pid_t pid_ = -1;
};

struct TerminalCase {
    const char* program;
    std::vector<std::string> options;
};
void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.program; }

class DictationIntoTerminal : public DictationDesktop, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(DictationIntoTerminal, TypesTheWordsAndKeepsTheClipboard) {
    const TerminalCase& c = GetParam();
    if (::system(("command -v " + std::string(c.program) + " >/dev/null").c_str()) != 0)
        GTEST_SKIP() << c.program << " is not installed";
    const std::string display = desktop.xvfb.display();
    copy_users_text();

    TempDir folder;
    Terminal terminal(display, folder.path(), c.program, c.options);
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(eventually([&] { return terminal.reading(); })) << c.program << " did not start its shell";
    unsigned long window = 0;
    ASSERT_TRUE(eventually([&] { return (window = desktop.find_window(c.program)) != 0; }));
    ASSERT_TRUE(desktop.focus(window));

    dictate(false, window);
    EXPECT_TRUE(eventually([&] { return terminal.received() == "Turn on the kitchen light."; }))
        << "typed: \"" << terminal.received() << "\"\n" << desktop.program->stderr_text();
    EXPECT_TRUE(eventually([&] { return clipboard_text(display) == "the user's own text"; }))
        << clipboard_text(display);
    // Said again at once, the sentence follows the first as a typist would put it.
    EXPECT_TRUE(eventually([&] { return !widget_visible(); })) << "the dictation window stayed";
    dictate(false, window);
    EXPECT_TRUE(eventually([&] { return terminal.received() == "Turn on the kitchen light. Turn on the kitchen light."; }))
        << "typed: \"" << terminal.received() << "\"\n" << desktop.program->stderr_text();
    EXPECT_TRUE(eventually([&] { return clipboard_text(display) == "the user's own text"; }))
        << clipboard_text(display);
    EXPECT_TRUE(eventually([&] { return !widget_visible(); })) << "the dictation window stayed";
    EXPECT_EQ(desktop.focused(), window);
}

INSTANTIATE_TEST_SUITE_P(Terminals, DictationIntoTerminal,
                         ::testing::Values(TerminalCase{"xterm", {"-geometry", "80x10+100+300"}},
                                           TerminalCase{"lxterminal", {"--no-remote", "--geometry=80x10"}}),
                         [](const auto& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace quorvel::testing
