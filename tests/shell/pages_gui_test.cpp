// The pages in the real program under Xvfb, through the real core: a fresh
// data folder shows the setup view; with the speech model this build makes
// and a generated language pack installed, the main view translates a
// typed-in text and transcribes a spoken WAV file. Screenshots of every view,
// both dialogs and the dictation pill, in the light and the dark scheme, are
// kept under the build folder's artifacts/pages/. The dictation pill over the
// main window, on desktops with and without a window manager and a
// compositing manager: its rounded shape only, and the main window whole
// again once it hides. A second start brings the main window to the front.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui_session.hpp"
#include "translate/pack_fixture.hpp"

// Xlib last: its macros (Status, Bool, None...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "desktop.hpp"
#include "window_stack.hpp"
#undef Status

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Polls in the page until `expression` is truthy (about 5 s, well inside a
// request's time), then returns it.
std::string poll(const std::string& expression) {
    return "for (let i = 0; i < 250; i++) { const v = " + expression +
           "; if (v) return v; await new Promise((r) => setTimeout(r, 20)); } return " + expression + ";";
}

const fs::path kArtifacts = fs::path(QUORVEL_BINARY_DIR) / "artifacts" / "pages";

// A compositing manager, so that the dictation window's transparency shows
// over the desktop as it does on a desktop. Ready once it holds the screen's
// compositing selection, where GTK looks for one.
class Compositor {
public:
    explicit Compositor(const std::string& display) {
        pid_ = spawn_with_fds({"xcompmgr", "-d", display}, Xvfb::environment(), {});
        ready_ = pid_ > 0 && becomes_ready(display, [](Display* x) {
                     return XGetSelectionOwner(x, XInternAtom(x, "_NET_WM_CM_S0", False)) != 0;
                 });
    }
    ~Compositor() { stop_process(pid_); }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

enum class Scheme { light, dark };
std::string name_of(Scheme scheme) { return scheme == Scheme::light ? "light" : "dark"; }

// The desktop a test runs on: with a window manager or without one, with a
// compositing manager or without one.
struct Desktop {
    bool window_manager = false;
    bool compositor = true;
};
std::string name_of(Desktop desktop) {
    return std::string(desktop.window_manager ? "openbox" : "bare") + (desktop.compositor ? "-composited" : "-uncomposited");
}

// The real program on a desktop of its own, in a colour scheme.
class DesktopGui : public ::testing::Test {
protected:
    DesktopGui(Scheme scheme, Desktop desktop, std::string suffix)
        : scheme_(scheme), desktop_(desktop), suffix_(std::move(suffix)) {}

    void SetUp() override {
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
        if (desktop_.window_manager) {
            fs::create_directories(home.path() / "openbox");
            window_manager = std::make_unique<WindowManager>(xvfb.display(), home.path() / "openbox");
            ASSERT_TRUE(window_manager->ready()) << "openbox did not start (scripts/install-deps.sh installs it)";
        }
        if (desktop_.compositor) {
            compositor = std::make_unique<Compositor>(xvfb.display());
            ASSERT_TRUE(compositor->ready()) << "xcompmgr did not start";
        }
        // The desktop's colour preference, as GTK reads it.
        fs::create_directories(home.path() / "config" / "gtk-3.0");
        if (scheme_ == Scheme::dark)
            write_file(home.path() / "config" / "gtk-3.0" / "settings.ini",
                       "[Settings]\ngtk-application-prefer-dark-theme=1\n");
        fs::create_directories(kArtifacts);
    }
    void TearDown() override {
        program.reset();
        compositor.reset();
        window_manager.reset();
    }

    fs::path data_folder() const { return home.path() / "data" / "com.zelvar.quorveltranslator"; }

    void start() {
        program = std::make_unique<ProgramSession>(xvfb.display(), home);
        ASSERT_TRUE(program->wait_ready()) << program->stderr_text();
        ASSERT_EQ(program->eval("main", "return matchMedia('(prefers-color-scheme: dark)').matches;"),
                  scheme_ == Scheme::dark);
        // The window showed the page's background of this scheme before the page painted.
        const Json state = program->request(Json{{"op", "state"}, {"window", "main"}}).value("value", Json::object());
        EXPECT_EQ(state.value("background", std::string()),
                  program->eval("main", "return getComputedStyle(document.documentElement).backgroundColor.replaceAll(' ', '');"));
    }

    Json js(const std::string& body, const std::string& window = "main") { return program->eval(window, body); }

    // Waits until `expression` is truthy in the page (a busy machine loads
    // models and transcribes slowly; the deadline guards against a hang); its last value.
    Json wait_for(const std::string& expression, const std::string& window = "main") {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        Json value = nullptr;
        do {
            value = js(poll(expression), window);
            if (!value.is_null() && value != false && value != "" && value != 0) return value;
        } while (std::chrono::steady_clock::now() < deadline);
        return value;
    }

    // The window's area of the screen once it has painted, with `margin`
    // pixels of the desktop around it.
    void screenshot(const std::string& window, const std::string& name, int margin = 0) {
        Json state = program->request(Json{{"op", "state"}, {"window", window}}).value("value", Json::object());
        js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;", window);
        const fs::path shot = kArtifacts / (name + "-" + suffix_ + ".png");
        const fs::path previous = kArtifacts / (name + "-" + suffix_ + ".previous.png");
        const int x = state.value("x", 0) - margin, y = state.value("y", 0) - margin;
        const int w = state.value("width", 0) + 2 * margin, h = state.value("height", 0) + 2 * margin;
        const std::string grab = "import -display " + xvfb.display() + " -window root -crop " + std::to_string(w) + "x" +
                                 std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y) + " +repage ";
        // The compositor puts the page's last frame on the screen a little
        // later: grab until two grabs in a row agree (a pulsing dot never
        // settles, so at most a second's worth).
        fs::remove(shot);
        run_command(grab + shot.string());
        for (int attempt = 0; attempt < 10; ++attempt) {
            std::this_thread::sleep_for(100ms);
            fs::rename(shot, previous);
            run_command(grab + shot.string());
            if (run_command("compare -metric AE " + shot.string() + " " + previous.string() + " null: 2>&1") == "0") break;
        }
        fs::remove(previous);
        ASSERT_TRUE(fs::exists(shot)) << shot;
        EXPECT_GT(std::atoi(run_command("convert " + shot.string() + " -format %k info: 2>/dev/null").c_str()), 16)
            << "a blank screenshot: " << shot;
    }

    const Scheme scheme_;
    const Desktop desktop_;
    const std::string suffix_;  // of the screenshots' names
    Xvfb xvfb;
    TempDir home;
    std::unique_ptr<WindowManager> window_manager;
    std::unique_ptr<Compositor> compositor;
    std::unique_ptr<ProgramSession> program;
};

// The pages on a desktop with a compositing manager and no window manager.
class PagesGui : public DesktopGui, public ::testing::WithParamInterface<Scheme> {
protected:
    PagesGui() : DesktopGui(GetParam(), Desktop{}, name_of(GetParam())) {}
};

TEST_P(PagesGui, FreshDataFolderShowsTheSetupView) {
    start();
    const Json view = wait_for("!document.getElementById('setup').hidden && document.querySelectorAll('#language-list li').length === 7 && "
                              "({ main: document.getElementById('main').hidden, "
                              "model: document.querySelector('#model-quorvel .model-action').textContent, "
                              "done: document.getElementById('setup-done').disabled, "
                              "rows: [...document.querySelectorAll('#language-list .model-action')].map((c) => c.textContent) })");
    ASSERT_TRUE(view.is_object()) << view.dump();
    EXPECT_EQ(view["main"], true);
    EXPECT_EQ(view["model"], "Download · 17 MB");
    EXPECT_EQ(view["done"], true);
    for (const auto& row : view["rows"]) EXPECT_EQ(row.get<std::string>().rfind("Download · ", 0), 0u) << row;
    screenshot("main", "setup");

    // A failed download, then one under way in another row, as the core
    // reports them (the failure's status refresh rebuilds the rows first).
    js("document.getElementById('model-fr').dataset.before = '1'; return 1;");
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "download"},
                                      {"payload", Json{{"id", "de"}, {"done", 0}, {"total", 0}, {"finished", true},
                                                       {"error", "download failed: https://models.example/de_en.zip: Could not resolve host: models.example"}}}})["ok"]);
    EXPECT_EQ(wait_for("!document.getElementById('model-fr').dataset.before && document.getElementById('setup-error').textContent"),
              "German: download failed: https://models.example/de_en.zip: Could not resolve host: models.example");
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "download"},
                                      {"payload", Json{{"id", "fr"}, {"done", 61000000}, {"total", 132000000}, {"finished", false}, {"error", nullptr}}}})["ok"]);
    EXPECT_EQ(wait_for("!document.querySelector('#model-fr progress').hidden"), true);
    js("window.scrollTo(0, document.body.scrollHeight); return 1;");
    screenshot("main", "setup-downloads");
}

// Speaks `text` into a WAV file with espeak-ng.
fs::path spoken_wav(const fs::path& folder, const std::string& text) {
    const fs::path wav = folder / "spoken.wav";
    run_command("espeak-ng -v en-us -s 140 -w '" + wav.string() + "' '" + text + "' 2>/dev/null");
    return wav;
}

TEST_P(PagesGui, MainViewTranslatesAndTranscribesThroughTheRealCore) {
    // The speech model this build makes, and the German packs (copy models:
    // their translation is their input, letter for letter).
    fs::create_directories(data_folder() / "models" / "packs");
    fs::copy_file(QUORVEL_SPEECH_MODEL, data_folder() / "models" / "quorvel.nmod");
    install_copy_pack(data_folder() / "models" / "packs", "de", "en");
    install_copy_pack(data_folder() / "models" / "packs", "en", "de");
    const fs::path wav = spoken_wav(home.path(), "open the front door");
    ASSERT_TRUE(fs::exists(wav));

    start();
    // The main view; the speech model becomes ready after its load.
    EXPECT_EQ(wait_for("!document.getElementById('main').hidden && document.getElementById('setup').hidden"), true);
    EXPECT_EQ(wait_for("!document.getElementById('setup-done').disabled"), true);
    EXPECT_EQ(js("return [document.getElementById('to').value, document.getElementById('target-lang').textContent, "
                 "document.getElementById('missing').hidden];"),
              Json::array({"de", "German", true}));

    // A typed-in text through the real translation runtime.
    EXPECT_EQ(js("const { invoke } = await import('/assets/event-RshfDNcB.js'); "
                 "return await invoke('translate_text', { text: 'Hello world. How are you?', from: 'en', to: 'de' });"),
              "Hello world. How are you?");

    // A spoken file: the page shows the transcript and its translation.
    js("document.getElementById('from').value = 'en'; document.getElementById('from').dispatchEvent(new Event('change')); "
       "const { invoke } = await import('/assets/event-RshfDNcB.js'); "
       "await invoke('transcribe_file', { path: " + Json(wav.string()).dump() + ", from: 'en', to: 'de' }); return 1;");
    const Json result = wait_for("document.getElementById('talk-label').textContent === 'Hold to talk' && "
                                "!document.querySelector('#source-text .placeholder') && "
                                "!document.querySelector('#target-text .placeholder') && "
                                "[document.getElementById('source-text').textContent, document.getElementById('target-text').textContent, "
                                "document.getElementById('source-lang').textContent]");
    ASSERT_TRUE(result.is_array()) << result.dump() << program->stderr_text();
    // The general English model hears synthetic speech only roughly: some text
    // comes through, and the copy pack hands it on unchanged.
    EXPECT_FALSE(result[0].get<std::string>().empty());
    EXPECT_EQ(result[1], result[0]);
    EXPECT_EQ(result[2], "English");
    screenshot("main", "main");

    // The two dialogs over the main view.
    js("document.getElementById('dictation').click(); " + poll("document.getElementById('dictation-dialog').open && "
       "document.getElementById('shortcut-spoken').children.length === 2"));
    screenshot("main", "dictation-dialog");
    js("document.querySelector('#dictation-dialog form button').click(); document.getElementById('credits').click(); " +
       poll("document.getElementById('credits-dialog').open"));
    screenshot("main", "credits-dialog");
    js("document.querySelector('#credits-dialog form button').click(); return 1;");

    // A target whose pack is missing, and a failure in the status line.
    js("const to = document.getElementById('to'); to.value = 'fr'; to.dispatchEvent(new Event('change')); return 1;");
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "error"},
                                      {"payload", "Microphone problem: the device was unplugged"}})["ok"]);
    EXPECT_EQ(wait_for("!document.getElementById('missing').hidden && document.getElementById('missing-text').textContent"),
              "Translating needs the French language pack (132 MB).");
    screenshot("main", "main-missing-pack");

    // A meeting's loss: it stays in the status line, with its Dismiss button, after any newer message.
    const std::string meeting = (home.path() / "Documents" / "Quorvel Translator" / "Meeting 2026-03-05 14.07.md").string();
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "meeting-started"}, {"payload", meeting}})["ok"]);
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "error"}, {"lasting", meeting},
                                      {"payload", "Couldn't save the meeting transcript: Meeting 2026-03-05 14.07.md lacks "
                                                  "1 of 12 blocks: No space left on device (os error 28)"}})["ok"]);
    EXPECT_EQ(wait_for("!document.getElementById('status-dismiss').hidden && !document.getElementById('reveal').hidden && "
                       "document.getElementById('status').textContent"),
              "Couldn't save the meeting transcript: Meeting 2026-03-05 14.07.md lacks 1 of 12 blocks: No space left on "
              "device (os error 28)");
    screenshot("main", "main-lost-blocks");
    js("document.getElementById('status-dismiss').click(); return 1;");
    EXPECT_EQ(wait_for("document.getElementById('status-dismiss').hidden && document.getElementById('status').textContent === ''"),
              true);

    // A meeting whose transcript cannot be made (a file where its folder belongs) does not start, and
    // says so, through the real core, until it is dismissed.
    const fs::path transcripts = home.path() / "Documents" / "Quorvel Translator";
    fs::create_directories(transcripts.parent_path());
    std::ofstream(transcripts) << "a file where the folder belongs";
    js("const mode = document.getElementById('mode'); mode.value = 'meeting'; mode.dispatchEvent(new Event('change'));"
       "document.getElementById('talk').dispatchEvent(new PointerEvent('pointerdown')); return 1;");
    const Json not_started = wait_for("document.getElementById('talk-label').textContent === 'Start meeting' && "
                                      "!document.getElementById('status-dismiss').hidden && "
                                      "document.getElementById('status').textContent");
    EXPECT_TRUE(not_started.is_string() &&
                not_started.get<std::string>().starts_with("The meeting didn't start: couldn't create " + transcripts.string() + ": "))
        << not_started.dump();
    screenshot("main", "main-meeting-not-started");
    js("document.getElementById('status-dismiss').click();"
       "const mode = document.getElementById('mode'); mode.value = 'hold'; mode.dispatchEvent(new Event('change')); return 1;");
    fs::remove(transcripts);

    // The dictation pill over the desktop, as a dictation shows it.
    ASSERT_TRUE(program->request(Json{{"op", "show"}, {"window", "widget"}})["ok"]);
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"window", "widget"}, {"event", "dictation"},
                                      {"payload", Json{{"phase", "listening"}, {"text", "open the front"}, {"pending", "door"},
                                                       {"mode", "translated"}, {"target", "de"}, {"message", ""}}}})["ok"]);
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"window", "widget"}, {"event", "level"}, {"payload", 0.04}})["ok"]);
    EXPECT_EQ(wait_for("document.getElementById('words').textContent === 'open the front door' && "
                      "document.getElementById('mode').textContent", "widget"), "→ German");
    screenshot("widget", "dictation-pill", 24);
    // The keys are up while the speech engine is busy with other work; the mode can still change.
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"window", "widget"}, {"event", "dictation"},
                                      {"payload", Json{{"phase", "recognising"}, {"text", ""},
                                                       {"pending", "Waiting for the speech engine…"},
                                                       {"mode", "spoken"}, {"target", "de"}, {"message", ""}}}})["ok"]);
    wait_for("document.getElementById('pill').dataset.phase === 'recognising'", "widget");
    screenshot("widget", "dictation-pill-waiting", 24);
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"window", "widget"}, {"event", "dictation"},
                                      {"payload", Json{{"phase", "error"}, {"text", ""}, {"pending", ""}, {"mode", "spoken"},
                                                       {"target", ""}, {"message", "The main window is recording. Stop it first."}}}})["ok"]);
    wait_for("document.getElementById('pill').dataset.phase === 'error'", "widget");
    screenshot("widget", "dictation-pill-error", 24);

    // Hold to talk without a microphone (no sound server here): the refusal
    // shows in the status line and the button is ready again.
    js("const status = document.getElementById('status'); status.textContent = ''; status.classList.remove('error'); "
       "const talk = document.getElementById('talk'); talk.dispatchEvent(new PointerEvent('pointerdown')); "
       "talk.dispatchEvent(new PointerEvent('pointerup')); return 1;");
    const Json refused = wait_for("document.getElementById('status').classList.contains('error') && "
                                  "document.getElementById('talk-label').textContent === 'Hold to talk' && "
                                  "document.getElementById('status').textContent");
    EXPECT_TRUE(refused.is_string() && !refused.get<std::string>().empty()) << refused.dump();
}

TEST_P(PagesGui, SpokenFileShowsItsWordsWithTheGrammarModel) {
    // The model of the engine's test grammar recognises its phrases exactly.
    fs::create_directories(data_folder() / "models" / "packs");
    fs::copy_file(QUORVEL_PHRASES_MODEL, data_folder() / "models" / "quorvel.nmod");
    install_copy_pack(data_folder() / "models" / "packs", "de", "en");
    install_copy_pack(data_folder() / "models" / "packs", "en", "de");
    const fs::path wav = spoken_wav(home.path(), "open the front door");
    start();
    EXPECT_EQ(wait_for("!document.getElementById('setup-done').disabled"), true);
    // The user's path: "Open WAV…", the file typed into the system's file dialog.
    js("document.getElementById('open-file').click(); return 1;");
    answer_file_dialog(xvfb.display(), keys_choosing(wav), [this] { return file_dialog_state(*program); });
    const Json result = wait_for("!document.querySelector('#target-text .placeholder') && "
                                "[document.getElementById('source-text').textContent, document.getElementById('target-text').textContent]");
    if (result != Json::array({"Open the front door.", "Open the front door."}))
        run_command("import -display " + xvfb.display() + " -window root " + (kArtifacts / "file-dialog-failure.png").string());
    EXPECT_EQ(result, Json::array({"Open the front door.", "Open the front door."})) << program->stderr_text();
}

TEST_P(PagesGui, DeletingAPackAsksFirst) {
    const fs::path packs = data_folder() / "models" / "packs";
    fs::create_directories(packs);
    install_copy_pack(packs, "de", "en");
    install_copy_pack(packs, "en", "de");
    start();
    EXPECT_EQ(wait_for("!document.getElementById('setup').hidden && document.querySelector('#model-de .danger')?.textContent"),
              "Delete");
    const std::string ask = "document.querySelector('#model-de .danger').click(); " +
                            poll("document.getElementById('delete-dialog').open && document.activeElement.textContent");
    EXPECT_EQ(js(ask), "Cancel");
    const std::string text = js("return document.getElementById('delete-text').textContent;").get<std::string>();
    EXPECT_EQ(text.rfind("The German language pack (", 0), 0u) << text;
    EXPECT_NE(text.find(" MB) will be removed from this computer."), std::string::npos) << text;
    screenshot("main", "delete-dialog");

    // Cancel keeps the pack; Delete in the dialog removes both of its folders.
    js("document.querySelector('#delete-dialog button[value=cancel]').click(); return 1;");
    EXPECT_EQ(wait_for("!document.getElementById('delete-dialog').open"), true);
    EXPECT_TRUE(fs::exists(packs / "de_en") && fs::exists(packs / "en_de"));
    EXPECT_EQ(js(ask), "Cancel");
    js("document.querySelector('#delete-dialog button[value=delete]').click(); return 1;");
    EXPECT_EQ(wait_for("document.querySelector('#model-de .model-action')?.innerText.startsWith('Download · ')"), true);
    EXPECT_FALSE(fs::exists(packs / "de_en") || fs::exists(packs / "en_de"));
}

TEST_P(PagesGui, TakenShortcutReadsInPlainWords) {
    // Another client holds Alt+Space before the program starts.
    Display* other = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_space), Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    fs::create_directories(data_folder() / "models");
    fs::copy_file(QUORVEL_SPEECH_MODEL, data_folder() / "models" / "quorvel.nmod");
    start();
    EXPECT_EQ(wait_for("!document.getElementById('main').hidden"), true);
    js("document.getElementById('dictation').click(); return 1;");
    EXPECT_EQ(wait_for("document.getElementById('dictation-dialog').open && document.getElementById('dictation-error').textContent"),
              "Couldn't register the dictation shortcuts; another app may be using Alt+Space. "
              "(HotKey already registered: Alt+Space)");
    // The box shows what is registered: nothing.
    EXPECT_EQ(js("return [document.getElementById('dictation-enabled').checked, "
                 "document.getElementById('dictation-mode').disabled];"),
              Json::array({false, true}));
    screenshot("main", "dictation-dialog-shortcut-taken");
    XCloseDisplay(other);
}

INSTANTIATE_TEST_SUITE_P(Schemes, PagesGui, ::testing::Values(Scheme::light, Scheme::dark),
                         [](const auto& info) { return name_of(info.param); });

// The dictation pill over the main window, on desktops with and without a
// window manager and a compositing manager.
struct PillSetting {
    Scheme scheme;
    Desktop desktop;
};

void PrintTo(const PillSetting& setting, std::ostream* out) {
    *out << name_of(setting.desktop) << " " << name_of(setting.scheme);
}

class PillGui : public DesktopGui, public ::testing::WithParamInterface<PillSetting> {
protected:
    PillGui() : DesktopGui(GetParam().scheme, GetParam().desktop, name_of(GetParam().desktop) + "-" + name_of(GetParam().scheme)) {}
};

// What the screen shows in a rectangle, pixel by pixel.
struct ScreenArea {
    int x = 0, y = 0, width = 0, height = 0;
};

std::vector<unsigned long> screen_pixels(Display* display, const ScreenArea& area) {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
    if (!image) return pixels;
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return pixels;
}

// Where the top-left corner of X window `xid` is on the screen.
std::pair<int, int> screen_position(Display* display, ::Window xid) {
    int x = -1, y = -1;
    ::Window child = 0;
    XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y};
}

TEST_P(PillGui, PillShowsItsShapeOnlyAndTheWindowBeneathComesBackWhole) {
    start();
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    // The pointer away from the windows, so that nothing beneath it changes by hovering.
    XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, 2, 2);
    XSync(display, False);

    // The main window's setup view moved under the place where the pill shows.
    const Json pill = program->request(Json{{"op", "state"}, {"window", "widget"}}).value("value", Json::object());
    const ScreenArea area{pill.value("x", 0), pill.value("y", 0), pill.value("width", 0), pill.value("height", 0)};
    ASSERT_EQ(std::make_pair(area.width, area.height), std::make_pair(440, 84)) << pill.dump();
    ASSERT_TRUE(program->request(Json{{"op", "move"}, {"window", "main"}, {"x", area.x - 90}, {"y", area.y - 486}})["ok"]);
    const auto main_xid = program->request(Json{{"op", "state"}, {"window", "main"}})["value"].value("xid", std::uint64_t(0));
    std::vector<unsigned long> before;
    // Once the window is there and painted: two looks alike, not the bare root.
    ASSERT_TRUE(eventually([&] {
        const auto [x, y] = screen_position(display, main_xid);
        if (x > area.x || y > area.y || x + 620 < area.x + area.width || y + 680 < area.y + area.height) return false;
        auto first = screen_pixels(display, area);
        std::this_thread::sleep_for(100ms);
        before = screen_pixels(display, area);
        return first == before && !before.empty() &&
               std::count(before.begin(), before.end(), before.front()) != static_cast<long>(before.size());
    })) << "the main window did not settle under the pill's place";

    // The pill as a dictation shows it: its rounded shape over the main
    // window, whose text shows in the corners around it (never black ones).
    ASSERT_TRUE(program->request(Json{{"op", "show"}, {"window", "widget"}})["ok"]);
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"window", "widget"}, {"event", "dictation"},
                                      {"payload", Json{{"phase", "listening"}, {"text", "open the front"}, {"pending", "door"},
                                                       {"mode", "translated"}, {"target", "de"}, {"message", ""}}}})["ok"]);
    EXPECT_EQ(wait_for("document.getElementById('words').textContent", "widget"), "open the front door");
    const auto pill_xid = program->request(Json{{"op", "state"}, {"window", "widget"}})["value"].value("xid", std::uint64_t(0));
    // A window manager places the pill when it maps it, a moment after the show.
    ASSERT_TRUE(eventually([&] { return screen_position(display, pill_xid) == std::make_pair(area.x, area.y); }))
        << "the pill is not at its place";
    // Outside the pill's outline: the window's corners, and inside the
    // corners of the pill's frame (6 pixels in) beyond its round ends.
    const int w = area.width, h = area.height;
    const std::vector<std::pair<int, int>> corners{{1, 1}, {w - 2, 1}, {1, h - 2}, {w - 2, h - 2},
                                                   {10, 10}, {w - 11, 10}, {10, h - 11}, {w - 11, h - 11}};
    std::vector<unsigned long> shown;
    const bool painted = eventually([&] {
        shown = screen_pixels(display, area);
        if (shown.size() != before.size()) return false;
        // The pill is drawn (a tenth of the area at least changed), its corners are not.
        long changed = 0;
        for (std::size_t i = 0; i < shown.size(); ++i) changed += shown[i] != before[i];
        bool corners_beneath = true;
        for (auto [x, y] : corners) corners_beneath = corners_beneath && shown[y * w + x] == before[y * w + x];
        return changed > w * h / 10 && corners_beneath;
    });
    screenshot("widget", "dictation-pill-over-main", 24);
    EXPECT_TRUE(painted) << [&] {
        std::string text = "the pill's corners show, beneath it each pixel was:";
        char buffer[64];
        for (auto [x, y] : corners) {
            std::snprintf(buffer, sizeof buffer, " (%d,%d) %06lx now %06lx", x, y, before[y * w + x],
                          shown.size() == before.size() ? shown[y * w + x] : 0ul);
            text += buffer;
        }
        return text;
    }();

    // Hidden again: the main window shows there what it showed before.
    ASSERT_TRUE(program->request(Json{{"op", "hide"}, {"window", "widget"}})["ok"]);
    std::vector<unsigned long> after;
    const bool restored = eventually([&] { return (after = screen_pixels(display, area)) == before; });
    screenshot("main", "main-after-pill");
    EXPECT_TRUE(restored) << [&] {
        long differ = 0;
        for (std::size_t i = 0; i < std::min(after.size(), before.size()); ++i) differ += after[i] != before[i];
        return std::to_string(differ) + " of " + std::to_string(before.size()) + " pixels where the pill was stay changed";
    }();
    XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, PillGui,
    ::testing::Values(PillSetting{Scheme::light, Desktop{false, false}}, PillSetting{Scheme::dark, Desktop{false, false}},
                      PillSetting{Scheme::light, Desktop{false, true}}, PillSetting{Scheme::dark, Desktop{false, true}},
                      PillSetting{Scheme::light, Desktop{true, false}}, PillSetting{Scheme::dark, Desktop{true, false}},
                      PillSetting{Scheme::light, Desktop{true, true}}, PillSetting{Scheme::dark, Desktop{true, true}}),
    [](const auto& info) {
        std::string name = name_of(info.param.desktop) + "_" + name_of(info.param.scheme);
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    });

// File names are bytes: in data and cache folders whose names are not UTF-8,
// under a UTF-8 or a Latin-1 file name encoding, the program loads its speech
// model, translates with its packs, and a second start finds it. WebKitGTK
// takes only UTF-8 folder names: it keeps no page storage on disk there (the
// page's own storage still works while it runs) and makes no folder of
// another name.
class ByteNamedFoldersGui : public DesktopGui, public ::testing::WithParamInterface<std::string> {
protected:
    ByteNamedFoldersGui() : DesktopGui(Scheme::light, Desktop{false, false}, "bytes") {}
};

TEST_P(ByteNamedFoldersGui, TheProgramWorksThereAndIsFoundThere) {
    const fs::path data_home = home.path() / "D\xE4ten";
    const fs::path cache_home = home.path() / "C\xE4" "che";
    const fs::path data = data_home / "com.zelvar.quorveltranslator";
    fs::create_directories(data / "models" / "packs");
    fs::copy_file(QUORVEL_SPEECH_MODEL, data / "models" / "quorvel.nmod");
    install_copy_pack(data / "models" / "packs", "en", "de");
    const std::vector<std::string> environment = {"XDG_DATA_HOME=" + data_home.string(),
                                                  "XDG_CACHE_HOME=" + cache_home.string(),
                                                  "G_FILENAME_ENCODING=" + GetParam()};
    program = std::make_unique<ProgramSession>(xvfb.display(), home, environment);
    ASSERT_TRUE(program->wait_ready()) << program->stderr_text();
    EXPECT_EQ(wait_for("!document.getElementById('main').hidden && !document.getElementById('setup-done').disabled"), true)
        << program->stderr_text();
    EXPECT_EQ(js("const { invoke } = await import('/assets/event-RshfDNcB.js'); "
                 "return await invoke('translate_text', { text: 'Hello world.', from: 'en', to: 'de' });"),
              "Hello world.");

    EXPECT_EQ(js("localStorage.setItem('probe', 'kept'); return localStorage.getItem('probe');"), "kept");

    ProgramSession second(xvfb.display(), home, environment);
    EXPECT_EQ(second.wait_exit(kHangGuard), 0) << second.stderr_text();
    EXPECT_EQ(second.stderr_text(), "Quorvel Translator is already running: its window is shown.\n");

    // Everything the program keeps is in the folders it was given.
    std::set<std::string> made;
    for (const auto& entry : fs::directory_iterator(home.path()))
        if (entry.is_directory()) made.insert(entry.path().filename().string());
    EXPECT_EQ(made, (std::set<std::string>{"C\xE4" "che", "D\xE4ten", "config"}));
}

INSTANTIATE_TEST_SUITE_P(Encodings, ByteNamedFoldersGui, ::testing::Values("UTF-8", "ISO-8859-1"),
                         [](const auto& info) { return info.param == "UTF-8" ? std::string("utf8") : std::string("latin1"); });

// A second start on the data folder of a running program, on a desktop with
// no window manager and on Openbox: the running program's main window comes
// to the front, with the focus, and the second start ends.
void PrintTo(const Desktop& desktop, std::ostream* out) { *out << name_of(desktop); }

class SecondStartGui : public DesktopGui, public ::testing::WithParamInterface<Desktop> {
protected:
    SecondStartGui() : DesktopGui(Scheme::light, GetParam(), name_of(GetParam())) {}
};

TEST_P(SecondStartGui, ShowsTheRunningWindowAndEnds) {
    start();
    Display* display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    const Json main = program->request(Json{{"op", "state"}, {"window", "main"}}).value("value", Json::object());
    const ::Window xid = main.value("xid", std::uint64_t(0));
    // Another program's window over the main window, with the focus.
    const ::Window other =
        XCreateSimpleWindow(display, DefaultRootWindow(display), main.value("x", 0), main.value("y", 0), 700, 700, 0, 0, 0);
    XMapRaised(display, other);
    XSync(display, False);
    ASSERT_TRUE(eventually([&] {
        if (window_manager) run_command("DISPLAY=" + xvfb.display() + " xdotool windowactivate --sync " + std::to_string(other));
        else XSetInputFocus(display, other, RevertToParent, CurrentTime);
        XSync(display, False);
        return has_focus(display, other);
    }));
    auto main_on_top = [&] {
        const auto order = stacking(display);
        const auto at = [&](::Window w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
        return at(xid) > at(other) && at(xid) < static_cast<long>(order.size());
    };
    ASSERT_FALSE(main_on_top());
    // Started from a launcher a moment after the other window took the focus.
    const std::string startup_id = "launcher-1-host-quorvel_TIME" + std::to_string(server_time(display, other));

    ProgramSession second(xvfb.display(), home, {"DESKTOP_STARTUP_ID=" + startup_id});
    EXPECT_EQ(second.wait_exit(kHangGuard), 0) << second.stderr_text();
    EXPECT_EQ(second.stderr_text(), "Quorvel Translator is already running: its window is shown.\n");

    EXPECT_TRUE(eventually(main_on_top)) << "the main window stays under the other window";
    EXPECT_TRUE(eventually([&] { return has_focus(display, xid); })) << "the focus stays on " << focused(display);
    // The launcher's startup notification ends with the main window.
    EXPECT_EQ(text_property(display, xid, "_NET_STARTUP_ID"), startup_id);
    EXPECT_EQ(program->request(Json{{"op", "state"}, {"window", "main"}})["value"]["visible"], true)
        << "the first program goes on";
    XDestroyWindow(display, other);
    XCloseDisplay(display);
}

// A second start after the running program's lock file was removed finds the
// program all the same, and the program puts its lock file back.
TEST_P(SecondStartGui, FindsTheRunningProgramAfterItsLockFileWasRemoved) {
    start();
    const fs::path lock = data_folder() / "instance.lock";
    ASSERT_TRUE(fs::remove(lock));

    ProgramSession second(xvfb.display(), home);
    EXPECT_EQ(second.wait_exit(kHangGuard), 0) << second.stderr_text();
    EXPECT_EQ(second.stderr_text(), "Quorvel Translator is already running: its window is shown.\n");
    EXPECT_EQ(program->request(Json{{"op", "state"}, {"window", "main"}})["value"]["visible"], true)
        << "the first program goes on";
    EXPECT_TRUE(fs::is_regular_file(lock));
    EXPECT_NE(program->stderr_text().find("instance.lock was taken away; it is made anew"), std::string::npos)
        << program->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Desktops, SecondStartGui, ::testing::Values(Desktop{false, false}, Desktop{true, false}),
                         [](const auto& info) { return name_of(info.param).substr(0, name_of(info.param).find('-')); });

}  // namespace
}  // namespace quorvel::testing
