// Closing the main window during a meeting, on a real desktop: the program
// under Xvfb, speech through a private PulseAudio pipe source and the real
// speech engine. The meeting ends as Stop would end it, its last block
// reaches the file and none of its events reaches the closed window, and
// then the program ends; an engine that never answers does not keep it from
// ending.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "dictation/desktop.hpp"
#include "shell/application.hpp"
#include "support/eventually.hpp"

// Xlib last: its macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// What ends the program's wait at the latest, with room for a busy machine: a guard against a hang.
constexpr auto kExitGuard = std::chrono::duration_cast<std::chrono::milliseconds>(shell::kExitBound + kHangGuard);

class ClosingDuringAMeeting : public ::testing::Test {
protected:
    void SetUp() override {
        speech = spoken_pcm(home.path(), "turn on the kitchen light", 0.5, 0.3);
        if (speech.empty()) GTEST_SKIP() << "espeak-ng and sox are needed to speak into the microphone";
        // Freed memory is poisoned and handed back at once: a use of a window
        // after its end crashes here instead of passing unseen.
        desktop.program_environment = {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.perturb=165",
                                       "G_SLICE=always-malloc"};
        const std::string failure = desktop.start();
        if (failure.find("not installed") != std::string::npos) GTEST_SKIP() << failure;
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // Starts a meeting from the page, English into German; true once it records.
    bool start_meeting() {
        const Json answer = desktop.program->eval(
            "main", "const { invoke } = await import('/assets/event-RshfDNcB.js');"
                    "try { await invoke('start_recording', { live: false, meeting: true, from: 'en', to: 'de' }); "
                    "return 'started'; } catch (e) { return String(e); }");
        EXPECT_EQ(answer, "started");
        return answer == "started";
    }

    // The meeting's transcript, under the test's home (Documents is not configured there).
    std::string minutes() {
        const fs::path folder = desktop.home.path() / "Documents" / "Quorvel Translator";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (entry.path().extension() == ".md") {
                std::ifstream in(entry.path(), std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }
        return {};
    }

    std::optional<int> close_main_window() {
        EXPECT_TRUE(desktop.program->request(Json{{"op", "close"}, {"window", "main"}}).value("ok", false));
        return desktop.program->wait_exit(kExitGuard);
    }

    TempDir home;
    std::string speech;
    Desktop desktop;
};

TEST_F(ClosingDuringAMeeting, TheLastBlockIsWrittenAndTheClosedWindowHearsNothing) {
    ASSERT_TRUE(start_meeting());
    desktop.speak(speech);
    // Closed at once: the last words are still with the engine, some not even stepped yet.
    const std::optional<int> status = close_main_window();
    ASSERT_TRUE(status) << "the program did not end\n" << desktop.program->stderr_text();
    EXPECT_EQ(*status, 0) << desktop.program->stderr_text();
    const std::string text = minutes();
    EXPECT_NE(text.find("Turn on the kitchen light.\n> Grüße Turn on the kitchen light."), std::string::npos)
        << text << "\n" << desktop.program->stderr_text();
}

TEST_F(ClosingDuringAMeeting, AnEngineThatNeverAnswersDoesNotKeepTheProgramFromEnding) {
    ASSERT_TRUE(start_meeting());
    // A job that holds the speech engine's worker until the program ends.
    ASSERT_TRUE(desktop.program->request(Json{{"op", "hold_stt"}}).value("ok", false));
    desktop.speak(speech);
    const std::optional<int> status = close_main_window();
    ASSERT_TRUE(status) << "the program did not end\n" << desktop.program->stderr_text();
    EXPECT_EQ(*status, 0) << desktop.program->stderr_text();
    EXPECT_NE(minutes().find("# Meeting"), std::string::npos) << "the file keeps its header";
}

// Whether this client can grab Alt+Space on the root window now (it lets it go again).
bool alt_space_is_free(Display* display) {
    static bool taken;
    taken = false;
    auto old_handler = XSetErrorHandler([](Display*, XErrorEvent* error) {
        if (error->error_code == BadAccess) taken = true;
        return 0;
    });
    const KeyCode space = XKeysymToKeycode(display, XK_space);
    XGrabKey(display, space, Mod1Mask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XUngrabKey(display, space, Mod1Mask, DefaultRootWindow(display));
    XSync(display, False);
    XSetErrorHandler(old_handler);
    return !taken;
}

TEST_F(ClosingDuringAMeeting, AStartDuringTheExitWaitWaitsForTheEndAndRunsWithTheShortcuts) {
    ASSERT_FALSE(alt_space_is_free(desktop.display)) << "the program holds the dictation shortcut";
    ASSERT_TRUE(start_meeting());
    // The engine never answers: the closing program waits out its exit bound.
    ASSERT_TRUE(desktop.program->request(Json{{"op", "hold_stt"}}).value("ok", false));
    desktop.speak(speech);
    ASSERT_TRUE(desktop.program->request(Json{{"op", "close"}, {"window", "main"}}).value("ok", false));

    // The shortcuts are let go with the window, while the program still finishes.
    EXPECT_TRUE(eventually([&] { return alt_space_is_free(desktop.display); }));
    EXPECT_FALSE(desktop.program->wait_exit(0ms)) << "the program ended before its exit bound";

    ProgramSession second(desktop.xvfb.display(), desktop.home, {"PULSE_SERVER=" + desktop.pulse.address()});
    ASSERT_TRUE(second.wait_ready()) << second.stderr_text();
    const std::optional<int> first = desktop.program->wait_exit(0ms);
    ASSERT_TRUE(first) << "two programs run on one data folder";
    EXPECT_EQ(*first, 0) << desktop.program->stderr_text();
    EXPECT_NE(minutes().find("# Meeting"), std::string::npos) << "the file keeps its header";

    const Json dictation = second.eval("main", "const { invoke } = await import('/assets/event-RshfDNcB.js');"
                                               "return await invoke('get_dictation');");
    EXPECT_EQ(dictation["shortcut_error"], nullptr) << second.stderr_text();
    EXPECT_FALSE(alt_space_is_free(desktop.display)) << "the new program holds the dictation shortcut";
}

// The program's process: the child of this test that runs the program.
pid_t program_process() {
    const fs::path program = fs::canonical(QUORVEL_PROGRAM);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the name in parentheses may hold spaces.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid() || fs::read_symlink(entry.path() / "exe", ec) != program) continue;
        return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// Blocks that cannot be written once the window has closed: nobody hears the
// meeting's last word on the page, so the program's standard error keeps it,
// naming the file by its whole path and what it lacks.
TEST_F(ClosingDuringAMeeting, ALossAfterTheWindowClosedIsOnRecord) {
    ASSERT_TRUE(start_meeting());
    fs::path transcript;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(desktop.home.path() / "Documents" / "Quorvel Translator", ec))
        if (entry.path().extension() == ".md") transcript = entry.path();
    ASSERT_FALSE(transcript.empty()) << "the meeting has its file";

    // The file may not grow any more: padded by the test, then the program's
    // file-size limit set to its size (its standard error, a smaller file, still grows).
    std::ofstream(transcript, std::ios::app) << std::string(64 * 1024, '\n');
    const pid_t pid = program_process();
    ASSERT_GT(pid, 0);
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(fs::file_size(transcript));
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
    const std::string before = minutes();

    desktop.speak(speech);
    const std::optional<int> status = close_main_window();
    ASSERT_TRUE(status) << "the program did not end\n" << desktop.program->stderr_text();
    EXPECT_EQ(*status, 0) << desktop.program->stderr_text();
    EXPECT_EQ(minutes(), before) << "no block reached the file";
    // "… lacks N of N blocks: …": every block the meeting made is missing.
    const std::string log = desktop.program->stderr_text();
    const std::string start = "Couldn't save the meeting transcript: " + transcript.string() + " lacks ";
    const std::size_t at = log.find(start);
    ASSERT_NE(at, std::string::npos) << log;
    std::istringstream said(log.substr(at + start.size(), log.find('\n', at) - at - start.size()));
    int missing = 0, made = 0;
    std::string of, rest;
    said >> missing >> of >> made;
    std::getline(said, rest);
    EXPECT_GT(missing, 0) << log;
    EXPECT_EQ(missing, made) << log;
    EXPECT_EQ(rest, " blocks: File too large (os error 27)") << log;
}

// A second end signal ends the program at once: it does not wait for work
// that is stuck (an engine that never answers), and hands nothing over.
TEST_F(ClosingDuringAMeeting, ASecondSignalEndsTheProgramAtOnce) {
    const std::string display = desktop.xvfb.display();
    EXPECT_EQ(desktop.program->eval("main", "const { invoke } = await import('/assets/event-RshfDNcB.js');"
                                            "await invoke('plugin:clipboard-manager|write_text', { text: 'owned' });"
                                            "return true;"),
              true);
    ASSERT_TRUE(eventually([&] { return clipboard_text(display) == "owned"; }));
    ASSERT_TRUE(start_meeting());
    ASSERT_TRUE(desktop.program->request(Json{{"op", "hold_stt"}}).value("ok", false));
    desktop.speak(speech);

    desktop.program->signal(SIGTERM);
    ASSERT_TRUE(eventually([&] {
        return desktop.program->stderr_text().find("SIGTERM: the program ends as its window's close would") !=
               std::string::npos;
    })) << desktop.program->stderr_text();
    EXPECT_FALSE(desktop.program->wait_exit(0ms)) << "the first signal ended the program before its work";
    desktop.program->signal(SIGTERM);
    EXPECT_EQ(desktop.program->wait_exit(kExitGuard), 128 + SIGTERM);
    const std::string said = desktop.program->stderr_text();
    EXPECT_EQ(said.find("The program ended before this was done"), std::string::npos) << "it waited for its bound:\n"
                                                                                      << said;
    EXPECT_EQ(clipboard_keepers(display), 0) << "nothing is handed over";
}

// ---- Every way the program is ended ----

// How the program is ended: its main window closed, or an end signal (a
// logout, kill, Ctrl+C in its terminal).
struct EndWay {
    const char* name;
    int signal;  // 0: the main window is closed
};
enum class Situation { meeting, held_dictation, owned_clipboard };
struct EndCase {
    EndWay way;
    Situation situation;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.way.name; }

// Each row ends the program one way while it has something of the user's:
// a meeting's last words, the words of a dictation whose keys are held, a
// text it owns on the clipboard. Every way keeps them alike: the block is
// written, the words are typed, the text outlives the program, nothing is
// named as lost, and the program ends (a signal, once all is done, by
// itself, as its sender expects).
class EveryEnd : public ClosingDuringAMeeting, public ::testing::WithParamInterface<EndCase> {
protected:
    // Ends the program as the row says; the moment it was asked to end.
    long long end() {
        const long long asked = monotonic_ns();
        if (GetParam().way.signal == 0)
            EXPECT_TRUE(desktop.program->request(Json{{"op", "close"}, {"window", "main"}}).value("ok", false));
        else
            desktop.program->signal(GetParam().way.signal);
        return asked;
    }
    void expect_ended() {
        const std::optional<int> status = desktop.program->wait_exit(kExitGuard);
        ASSERT_TRUE(status) << "the program did not end\n" << desktop.program->stderr_text();
        EXPECT_EQ(*status, GetParam().way.signal == 0 ? 0 : 128 + GetParam().way.signal) << desktop.program->stderr_text();
        EXPECT_EQ(desktop.program->stderr_text().find("The program ended before"), std::string::npos)
            << desktop.program->stderr_text();
    }
};

TEST_P(EveryEnd, KeepsWhatTheUserHas) {
    const std::string display = desktop.xvfb.display();
    switch (GetParam().situation) {
        case Situation::meeting: {
            ASSERT_TRUE(start_meeting());
            desktop.speak(speech);
            end();  // at once: the last words are still with the engine
            expect_ended();
            EXPECT_NE(minutes().find("Turn on the kitchen light.\n> Grüße Turn on the kitchen light."), std::string::npos)
                << minutes() << "\n" << desktop.program->stderr_text();
            break;
        }
        case Situation::held_dictation: {
            desktop.key(XK_Alt_L, true);
            desktop.key(XK_space, true);
            ASSERT_FALSE(desktop.program->wait_notice(Json{{"event", "shortcut"}, {"state", "pressed"}}).is_null());
            ASSERT_TRUE(eventually([&] { return recording_streams(desktop.pulse.address()) == 1; }))
                << "no microphone is open while the keys are held";
            desktop.speak(speech);
            const long long asked = end();
            // Space is still down, and no longer a shortcut: it may repeat into the entry.
            EXPECT_GT(desktop.entry->wait_for_words("Turn on the kitchen light.", asked), 0)
                << "the entry:\n" << desktop.entry->history() << desktop.program->stderr_text();
            expect_ended();
            desktop.key(XK_space, false);
            desktop.key(XK_Alt_L, false);
            EXPECT_EQ(recording_streams(desktop.pulse.address()), 0) << "the microphone is still open";
            break;
        }
        case Situation::owned_clipboard: {
            const std::string text = "copied in the program";
            EXPECT_EQ(desktop.program->eval("main", "const { invoke } = await import('/assets/event-RshfDNcB.js');"
                                                    "await invoke('plugin:clipboard-manager|write_text', { text: " +
                                                        Json(text).dump() + " }); return true;"),
                      true);
            ASSERT_TRUE(eventually([&] { return clipboard_text(display) == text; }));
            end();
            expect_ended();
            EXPECT_EQ(clipboard_text(display), text) << "the keeper holds it: no clipboard manager runs";
            EXPECT_EQ(clipboard_keepers(display), 1);
            break;
        }
    }
}

std::vector<EndCase> every_end() {
    const EndWay ways[] = {{"close", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    std::vector<EndCase> cases;
    for (Situation situation : {Situation::meeting, Situation::held_dictation, Situation::owned_clipboard})
        for (const EndWay& way : ways) cases.push_back({way, situation});
    return cases;
}

std::string end_case_name(const ::testing::TestParamInfo<EndCase>& info) {
    const char* situations[] = {"during_a_meeting", "during_a_held_dictation", "owning_the_clipboard"};
    return std::string(info.param.way.name) + "_" + situations[static_cast<int>(info.param.situation)];
}

INSTANTIATE_TEST_SUITE_P(Ends, EveryEnd, ::testing::ValuesIn(every_end()), end_case_name);

}  // namespace
}  // namespace quorvel::testing
