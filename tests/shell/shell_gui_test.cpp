// The real program under Xvfb: pages load with their policy, commands and
// events cross the bridge, the dictation window is placed and flagged, and
// grabbed shortcuts report press and release.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "audio/wav_bytes.hpp"
#include "gui_session.hpp"
#include "shell/application.hpp"
#include "shell/assets.hpp"

// Xlib last: its macros (Status, Bool, None...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "desktop.hpp"
#include "key_presses.hpp"
#include "support/eventually.hpp"
#undef Status

namespace quorvel::testing {
namespace {

// What ends the wait for the program's end at the latest, with room for a busy machine: a guard against a hang.
constexpr auto kExitGuard = std::chrono::duration_cast<std::chrono::milliseconds>(shell::kExitBound + kHangGuard);

// JSON values compared without regard to key order (objects come back from
// the page with their keys in the engine's order).
bool same(const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

const std::string kBridge = "const { invoke, listen } = await import('/assets/event-RshfDNcB.js');\n";

// Polls in the page until `expression` is truthy (for three quarters of a
// request's guard, so that the page's last value is the answer), then returns it.
std::string poll(const std::string& expression) {
    const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard) * 3 / 4;
    return "for (const end = Date.now() + " + std::to_string(guard.count()) + ";;) { const v = " + expression +
           "; if (v || Date.now() > end) return v; await new Promise((r) => setTimeout(r, 20)); }";
}

// Opens the page's "Open WAV" dialog with `more` options ("title: 'x'"); the
// page keeps the answer in window.__dialog ("error: …" for a rejection) and
// the "error" events in window.__errors.
std::string open_wav_dialog(const std::string& more = "") {
    return kBridge + R"(
        window.__errors = [];
        await listen('error', (e) => window.__errors.push(e.payload));
        window.__dialog = undefined;
        invoke('plugin:dialog|open', { options: { multiple: false, filters: [{ name: 'WAV audio', extensions: ['wav'] }],
                                                  )" + more + R"( } })
          .then((path) => { window.__dialog = path; }, (e) => { window.__dialog = 'error: ' + e; });
        return 1;)";
}

// The option that opens the dialog in `folder`.
std::string in_folder(const std::string& folder) { return "defaultPath: '" + folder + "'"; }

// Asks `done` again until it holds; the deadline only guards against a hang.
class ShellGui : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
        display = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override {
        program.reset();
        if (display) XCloseDisplay(display);
    }

    void start(std::vector<std::string> overrides = {}) {
        program = std::make_unique<ProgramSession>(xvfb.display(), home, std::move(overrides));
        ASSERT_TRUE(program->wait_ready()) << program->stderr_text();
    }

    Json state(const std::string& window) {
        Json answer = program->request(Json{{"op", "state"}, {"window", window}});
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
        return answer.value("value", Json::object());
    }

    // The open file dialog as GTK has it (see desktop.hpp).
    Json file_dialog() { return file_dialog_state(*program); }

    // Puts `sym` on a key of the keyboard map that has none.
    void give_key(KeySym sym) {
        if (key(sym)) return;
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(display, &min, &max);
        KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
        for (int code = max; code >= min; --code) {
            bool unused = true;
            for (int i = 0; i < per; ++i) unused = unused && map[(code - min) * per + i] == NoSymbol;
            if (!unused) continue;
            KeySym syms[2] = {sym, sym};
            XChangeKeyboardMapping(display, code, 2, syms, 1);
            break;
        }
        XFree(map);
        XSync(display, False);
        ASSERT_NE(key(sym), 0);
    }

    KeyCode key(KeySym sym) { return XKeysymToKeycode(display, sym); }
    void press(KeySym sym, bool down) {
        XTestFakeKeyEvent(display, key(sym), down ? True : False, 0);
        XSync(display, False);
    }

    Xvfb xvfb;
    TempDir home;
    Display* display = nullptr;
    std::unique_ptr<ProgramSession> program;
};

TEST_F(ShellGui, MainPageLoadsWithItsPolicyEnforced) {
    start();
    const Json main = state("main");
    EXPECT_EQ(main["title"], "Quorvel Translator");
    EXPECT_EQ(main["visible"], true);
    EXPECT_EQ(main["width"], 620);
    EXPECT_EQ(main["height"], 680);
    // Resizable down to 480 x 560, with no maximum.
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display, main["xid"].get<std::uint64_t>(), &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 480);
    EXPECT_EQ(hints.min_height, 560);
    EXPECT_FALSE(hints.flags & PMaxSize);

    const Json page = program->eval("main", R"(
        const response = await fetch('/index.html');
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
        window.__inlineRan = false;
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(inline);
        let evalAllowed = true;
        try { new Function('return 1')(); } catch (e) { evalAllowed = false; }
        const modules = [];
        for (const path of ['/assets/main-BnIBlGSp.js', '/assets/event-RshfDNcB.js']) {
          try { await import(path); modules.push(path); } catch (e) { modules.push(String(e)); }
        }
        await new Promise((r) => setTimeout(r, 200));
        return {
          policy: response.headers.get('content-security-policy'),
          type: response.headers.get('content-type'),
          href: location.href,
          inlineRan: window.__inlineRan,
          evalAllowed,
          violations,
          modules,
          sheets: [...document.styleSheets].map((s) => s.href && new URL(s.href).pathname),
        };)");
    const shell::AssetTable table = shell::compiled_assets();
    const auto expected = shell::serve_asset(table, "/index.html", "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    EXPECT_EQ(page["policy"], *expected.csp);
    EXPECT_EQ(page["type"], "text/html");
    EXPECT_EQ(page["href"], "quorvel://localhost/index.html");
    EXPECT_EQ(page["inlineRan"], false);
    EXPECT_EQ(page["evalAllowed"], false);
    EXPECT_FALSE(page["violations"].empty());
    EXPECT_EQ(page["modules"], Json::array({"/assets/main-BnIBlGSp.js", "/assets/event-RshfDNcB.js"}));
    EXPECT_EQ(page["sheets"], Json::array({"/assets/main-GwTUsy2A.css"}));

    // Navigation away from the app's own pages is refused.
    const Json after = program->eval("main", R"(
        location.href = 'https://example.org/';
        await new Promise((r) => setTimeout(r, 300));
        return location.href;)");
    EXPECT_EQ(after, "quorvel://localhost/index.html");
}

TEST_F(ShellGui, CommandsRoundTripAndRejectWithTheirText) {
    start();
    const Json out = program->eval("main", kBridge + R"(
        const fail = async (p) => { try { await p; return 'resolved'; } catch (e) { return [typeof e, e]; } };
        return JSON.stringify({
          dictation: await invoke('get_dictation'),
          status: await invoke('get_status'),
          unsupported: await fail(invoke('set_target_language', { code: 'EN' })),
          missing: await fail(invoke('translate_text', { text: 'x', to: 'de' })),
          unknown: await fail(invoke('get_statuz')),
          acl: await fail(invoke('plugin:window|set_title', { value: 'x' })),
          version: await invoke('plugin:app|version'),
        });)");
    // Passed as text, so the key order the core wrote is kept.
    const Json reply = Json::parse(out.get<std::string>());
    EXPECT_EQ(reply["dictation"].dump(),
              R"({"enabled":true,"default_mode":"spoken","accessibility":true,"shortcut_error":null,"shortcuts":["Alt+Space","Alt+Shift+Space"]})");
    EXPECT_EQ(reply["status"]["quorvel_ready"], false);
    EXPECT_EQ(reply["status"]["languages"].size(), 8u);
    EXPECT_EQ(reply["unsupported"], Json::array({"string", "unsupported language 'EN'"}));
    EXPECT_EQ(reply["missing"], Json::array({"string",
        "invalid args `from` for command `translate_text`: command translate_text missing required key from"}));
    EXPECT_EQ(reply["unknown"], Json::array({"string", "Command get_statuz not found"}));
    EXPECT_EQ(reply["acl"], Json::array({"string", "Command plugin:window|set_title not allowed by ACL"}));
    EXPECT_EQ(reply["version"], "0.4.0");

    // The clipboard plugin, granted to the dictation page as well.
    EXPECT_EQ(program->eval("widget", kBridge + "return await invoke('plugin:clipboard-manager|write_text', { text: 'Grüße 🎤' });"),
              nullptr);
    EXPECT_EQ(run_command("DISPLAY=" + xvfb.display() + " timeout 5 xclip -o -selection clipboard"), "Grüße 🎤");
}

// Page messages as a hostile page could post them: nested 100,000 levels deep, or
// with a NUL byte after the call. Each is answered with an error; the program goes on.
TEST_F(ShellGui, DeepOrNulMessagesAreAnsweredWithAnErrorAndTheProgramGoesOn) {
    start();
    const Json replies = program->eval("main", kBridge + R"(
        const post = async (text) => JSON.parse(await window.webkit.messageHandlers.quorvel.postMessage(text));
        const deep = (levels) => '['.repeat(levels) + ']'.repeat(levels);
        return {
          deep: await post('{"cmd":"get_dictation","args":' + deep(100000) + '}'),
          emit: await post('{"cmd":"plugin:event|emit","args":{"event":"x","payload":' + deep(100000) + '}}'),
          nul: await post('{"cmd":"get_dictation","args":{}}\u0000garbage'),
          after: await invoke('get_dictation'),
        };)");
    const std::string too_deep = "malformed bridge message: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    EXPECT_TRUE(same(replies["deep"], Json{{"ok", false}, {"value", too_deep + " at line 1 column " + std::to_string(30 + kMaxJsonDepth)}}))
        << replies["deep"].dump();
    EXPECT_EQ(replies["emit"]["ok"], false);
    EXPECT_EQ(replies["emit"]["value"].get<std::string>().substr(0, too_deep.size()), too_deep);
    EXPECT_TRUE(same(replies["nul"], Json{{"ok", false}, {"value", "malformed bridge message: unexpected NUL byte at line 1 column 34"}}))
        << replies["nul"].dump();
    EXPECT_EQ(replies["after"]["enabled"], true);
    EXPECT_EQ(program->wait_exit(0ms), std::nullopt) << program->stderr_text();
}

TEST_F(ShellGui, EventsFromAnotherThreadArriveInOrderAsData) {
    start();
    program->eval("main", kBridge + R"(
        window.__got = [];
        window.__stop = await listen('probe', (e) => window.__got.push(e));
        return true;)");
    const Json payload{{"text", "</script><script>window.__pwned = 1</script>'\"\\ ${x} \u2028"}, {"n", 1.5}, {"none", nullptr}};
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "probe"}, {"payload", payload}})["ok"]);
    const Json got = program->eval("main", poll("window.__got.length && window.__got"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["event"], "probe");
    EXPECT_TRUE(got[0]["id"].is_number());
    EXPECT_TRUE(same(got[0]["payload"], payload)) << got[0]["payload"].dump();
    EXPECT_EQ(program->eval("main", "return window.__pwned === undefined;"), true);

    // Many events from one thread keep their order.
    program->eval("main", kBridge + "window.__seq = []; await listen('seq', (e) => window.__seq.push(e.payload)); return 1;");
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "seq"}, {"repeat", 200}})["ok"]);
    const Json seq = program->eval("main", poll("window.__seq.length >= 200 && window.__seq"));
    ASSERT_EQ(seq.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seq[i], i);

    // After unlisten the page hears nothing more.
    program->eval("main", "await window.__stop(); return 1;");
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "probe"}, {"payload", 2}})["ok"]);
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "seq"}, {"repeat", 1}})["ok"]);
    program->eval("main", poll("window.__seq.length >= 201"));
    EXPECT_EQ(program->eval("main", "return window.__got.length;"), 1);
}

TEST_F(ShellGui, ListenersHonourTheirTargetAndStopAtOnce) {
    start();
    const Json registered = program->eval("main", kBridge + R"(
        window.__heard = { any: [], main: [], widget: [], thrower: [] };
        const push = (name) => (e) => window.__heard[name].push(e.payload);
        await listen('t', () => { throw new Error('a failing handler'); });
        await listen('t', push('any'));
        await listen('t', push('main'), { target: 'main' });
        await listen('t', push('widget'), { target: { kind: 'AnyLabel', label: 'widget' } });
        window.__stopThrower = await listen('t', push('thrower'));
        try { await listen('t', push('any'), { target: { kind: 'Nobody' } }); return 'accepted'; }
        catch (e) { return e; })");
    EXPECT_EQ(registered, "invalid args `target` for command `plugin:event|listen`: invalid listener target kind `Nobody`");

    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"window", "main"}, {"event", "t"}, {"payload", 1}})["ok"]);
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"window", "widget"}, {"event", "t"}, {"payload", 2}})["ok"]);
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "t"}, {"payload", 3}})["ok"]);
    const Json heard = program->eval("main", poll("window.__heard.any.length >= 2 && window.__heard"));
    EXPECT_TRUE(same(heard, Json::parse(R"({"any": [1, 3], "main": [1, 3], "widget": [3], "thrower": [1, 3]})")))
        << heard.dump();

    // The returned function forgets the listener in the page before the
    // shell hears of it: an event sent right then is not delivered to it.
    program->eval("main", "window.__stopping = window.__stopThrower(); return 1;");
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "t"}, {"payload", 4}})["ok"]);
    const Json after = program->eval("main", "await window.__stopping; " + poll("window.__heard.any.length >= 3 && window.__heard"));
    EXPECT_EQ(after["thrower"], Json::array({1, 3}));
    EXPECT_EQ(after["any"], Json::array({1, 3, 4}));
}

// Ids of the event plugin are u32: one past the range is refused in the JSON
// reader's words and never taken modulo 2^32 for another listener's id.
TEST_F(ShellGui, EventIdsPastTheirRangeAreRefusedNeverWrapped) {
    start();
    const Json replies = program->eval("main", kBridge + R"(
        const { transformCallback } = window.__QUORVEL_INTERNALS__;
        const settle = async (p) => { try { return ['resolved', await p]; } catch (e) { return ['rejected', e]; } };
        window.__heard = [];
        const handler = transformCallback((e) => window.__heard.push(e.payload));
        const id = await invoke('plugin:event|listen', { event: 'ranged', target: { kind: 'Any' }, handler });
        const unlistenWith = (eventId) => settle(invoke('plugin:event|unlisten', { event: 'ranged', eventId }));
        const listenWith = (handler) => settle(invoke('plugin:event|listen', { event: 'other', target: { kind: 'Any' }, handler }));
        return {
          id,
          replies: [
            await unlistenWith(id + 2 ** 32),
            await unlistenWith(-1),
            await unlistenWith(id + 0.5),
            await listenWith(2 ** 32),
            await listenWith(2 ** 32 - 1),
          ],
        };)");
    const std::uint64_t id = replies["id"].get<std::uint64_t>();
    auto refused = [](const std::string& key, const std::string& command, const std::string& reason) {
        return Json::array({"rejected", "invalid args `" + key + "` for command `plugin:event|" + command + "`: " + reason});
    };
    const Json expected = Json::array({
        refused("eventId", "unlisten", "invalid value: integer `" + std::to_string(id + (1ull << 32)) + "`, expected u32"),
        refused("eventId", "unlisten", "invalid value: integer `-1`, expected u32"),
        refused("eventId", "unlisten", "invalid type: floating point `" + std::to_string(id) + ".5`, expected u32"),
        refused("handler", "listen", "invalid value: integer `4294967296`, expected u32"),
    });
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(replies["replies"][i], expected[i]) << i;
    EXPECT_EQ(replies["replies"][4][0], "resolved") << "the largest u32 is a handler like any other";

    // The listener was not removed: it still hears its event.
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "ranged"}, {"payload", 7}})["ok"]);
    EXPECT_EQ(program->eval("main", poll("window.__heard.length && window.__heard")), Json::array({7}));
}

TEST_F(ShellGui, FileDialogAnswersThePathOrNull) {
    start();
    // A folder to start in that holds a NUL is refused before any dialog opens.
    EXPECT_EQ(program->eval("main", kBridge + R"(
        try { await invoke('plugin:dialog|open', { options: { defaultPath: '/tmp\u0000/elsewhere' } }); return 'opened'; }
        catch (e) { return e; })"),
              "invalid args `options` for command `plugin:dialog|open`: invalid value: string \"/tmp\\u0000/elsewhere\", "
              "expected a path without NUL characters");
    const std::filesystem::path wav = home.path() / "clip.wav";
    std::ofstream(wav) << "RIFF";

    // Opens the dialog with the main page's options and `extra` ones, answers
    // it with `steps`; its title.
    auto answer_dialog = [&](const std::vector<DialogStep>& steps, const std::string& extra = "") {
        program->eval("main", open_wav_dialog(extra));
        std::string title;
        answer_file_dialog(xvfb.display(), steps, [this] { return file_dialog(); }, &title);
        return title;
    };

    // Its title is the page's, or else says what the dialog is for.
    EXPECT_EQ(answer_dialog({{"key Escape", dialog_closed}}), "Open File");
    EXPECT_EQ(program->eval("main", poll("window.__dialog !== undefined && [window.__dialog]")), Json::array({nullptr}));
    EXPECT_EQ(answer_dialog({{"key Escape", dialog_closed}}, "title: 'Choose a recording'"), "Choose a recording");
    EXPECT_EQ(program->eval("main", poll("window.__dialog !== undefined && [window.__dialog]")), Json::array({nullptr}));

    answer_dialog(keys_choosing(wav), in_folder(home.path().string()));
    const Json chosen = program->eval("main", poll("window.__dialog !== undefined && [window.__dialog]"));
    if (chosen != Json::array({wav.string()}))
        run_command("import -display " + xvfb.display() + " -window root " + QUORVEL_BINARY_DIR + "/artifacts/shell-dialog-failure.png");
    EXPECT_EQ(chosen, Json::array({wav.string()}));
    // GTK reports a misuse (a key sent to a widget not yet realized, say) as a
    // critical on standard error and carries on.
    EXPECT_EQ(program->stderr_text().find("-CRITICAL **"), std::string::npos) << program->stderr_text();
}

// The page's own dialog (no folder of its own) opens in a folder: the home
// folder, then the folder of the file last chosen. Never in GTK's "Recent"
// view, where a typed path brings up the location entry and the keys typed in
// the moment before it is realized are lost (each with a critical). A path
// typed at once, as a quick typist does, arrives whole.
TEST_F(ShellGui, FileDialogOpensInAFolderAndTakesAPathTypedAtOnce) {
    start();
    const std::filesystem::path folder = home.path() / "recordings";
    std::filesystem::create_directories(folder);
    std::string expected_folder = home.path().string();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("opening " + std::to_string(round));
        const std::filesystem::path wav = folder / ("take " + std::to_string(round) + ".wav");
        std::ofstream(wav) << "RIFF";
        program->eval("main", open_wav_dialog());
        Json dialog;
        ASSERT_TRUE(eventually([&] { return (dialog = file_dialog()).is_object() && dialog.value("mapped", false); }));
        EXPECT_EQ(dialog.value("folder", Json()), expected_folder);
        answer_file_dialog(xvfb.display(),
                           {{"type --delay 20 '" + wav.string() + "'", location_reads(wav.string())}, {"key Return", dialog_closed}},
                           [this] { return file_dialog(); });
        EXPECT_EQ(program->eval("main", poll("window.__dialog !== undefined && [window.__dialog]")), Json::array({wav.string()}));
        expected_folder = folder.string();
    }
    EXPECT_EQ(program->stderr_text().find("-CRITICAL **"), std::string::npos) << program->stderr_text();
}

// A file whose name is not UTF-8, here on a system whose file names are
// Latin-1 (GLib's G_FILENAME_ENCODING): the user types "März.wav", the page
// gets the name's bytes in a byte escape and hands them on, and
// transcribe_file opens the file (and finds no speech model loaded). A
// message names a file as the dialog shows it: "März kaputt.wav".
TEST_F(ShellGui, FileDialogAnswersANameThatIsNotUtf8ByItsBytes) {
    start({"G_FILENAME_ENCODING=ISO-8859-1"});
    const std::filesystem::path wav = home.path() / "M\xE4rz.wav";
    std::ofstream(wav, std::ios::binary) << wav_file(WavHeader::pcm(16), int_samples({1, 2, 3}, 2));
    // The keyboard map gets a key for "ä" of its own: xdotool would otherwise
    // map one for the moment of the key press, and may have undone it before
    // the program reads the key.
    give_key(XK_adiaeresis);

    program->eval("main", open_wav_dialog(in_folder(home.path().string())));
    answer_file_dialog(xvfb.display(), keys_choosing(wav, home.path().string() + "/M\u00e4rz.wav"),
                       [this] { return file_dialog(); });
    EXPECT_EQ(program->eval("main", poll("window.__dialog !== undefined && [JSON.stringify(window.__dialog), "
                                         "window.__dialog.includes('\\udce4')]")),
              Json::array({json_text_with_byte_escapes(Json(wav.native())), true}));

    program->eval("main", kBridge + "await invoke('transcribe_file', { path: window.__dialog, to: 'en' }); return 1;");
    EXPECT_EQ(program->eval("main", poll("window.__errors.length && window.__errors")),
              Json::array({"the Quorvel model is not loaded"}));

    std::ofstream(home.path() / "M\xE4rz kaputt.wav", std::ios::binary) << "not audio but a line of text";
    program->eval("main", kBridge + R"(
        await invoke('transcribe_file', { path: window.__dialog.replace('.wav', ' kaputt.wav'), to: 'en' });
        return 1;)");
    EXPECT_EQ(program->eval("main", poll("window.__errors.length > 1 && window.__errors[1]")),
              "could not open " + home.path().string() + "/M\u00e4rz kaputt.wav: Ill-formed WAVE file: no RIFF tag found");
    EXPECT_EQ(program->stderr_text().find("-CRITICAL **"), std::string::npos) << program->stderr_text();
}

// On a desktop whose file names are UTF-8, a WAV file whose name is not (an
// older system's Latin-1 "M\u00e4rz.wav") is listed beside "x.WAV" and no other
// file is; chosen in the list, it reaches transcribe_file by its bytes.
TEST_F(ShellGui, FileDialogListsEveryWavFileAndAnswersItsBytes) {
    start({"G_FILENAME_ENCODING=", "LC_ALL=C.UTF-8"});
    const std::filesystem::path folder = home.path() / "recordings";
    std::filesystem::create_directories(folder);
    const std::string latin1 = "M\xE4rz.wav";
    for (const std::string& name : {latin1, std::string("x.WAV")})
        std::ofstream(folder / name, std::ios::binary) << wav_file(WavHeader::pcm(16), int_samples({1, 2, 3}, 2));
    std::ofstream(folder / "notes.txt") << "not audio";

    program->eval("main", open_wav_dialog(in_folder(folder.string())));
    // The list shows the folder with both WAV files, and has the focus.
    Json dialog;
    auto listed = [&](const Json& d) {
        const Json list = d.is_object() ? d.value("list", Json()) : Json();
        if (!list.is_object() || !list.value("focused", false)) return false;
        const Json& files = list.at("files");
        return std::find(files.begin(), files.end(), Json(latin1)) != files.end() &&
               std::find(files.begin(), files.end(), Json("x.WAV")) != files.end();
    };
    ASSERT_TRUE(eventually([&] { return listed(dialog = file_dialog()); }))
        << json_text_with_byte_escapes(dialog);
    const Json files = dialog["list"]["files"];
    EXPECT_EQ(files.size(), 2u) << json_text_with_byte_escapes(files);
    const auto chosen = std::find(files.begin(), files.end(), Json(latin1)) - files.begin();

    // Home and Down take the list's cursor to the file, Return chooses it.
    auto cursor_on = [&](std::ptrdiff_t row) {
        return [name = files[row]](const Json& d) {
            return d.is_object() && d.value("list", Json()).is_object() && d["list"].value("cursor", Json()) == name;
        };
    };
    std::vector<DialogStep> steps = {{"key Home", cursor_on(0)}};
    for (std::ptrdiff_t row = 1; row <= chosen; ++row) steps.push_back({"key Down", cursor_on(row)});
    steps.push_back({"key Return", dialog_closed});
    answer_file_dialog(xvfb.display(), steps, [this] { return file_dialog(); });
    EXPECT_EQ(program->eval("main", poll("window.__dialog !== undefined && [JSON.stringify(window.__dialog)]")),
              Json::array({json_text_with_byte_escapes(Json((folder / latin1).native()))}));

    program->eval("main", kBridge + "await invoke('transcribe_file', { path: window.__dialog, to: 'en' }); return 1;");
    EXPECT_EQ(program->eval("main", poll("window.__errors.length && window.__errors")),
              Json::array({"the Quorvel model is not loaded"}));
    EXPECT_EQ(program->stderr_text().find("-CRITICAL **"), std::string::npos) << program->stderr_text();
}

TEST_F(ShellGui, HiddenWidgetReceivesItsEvents) {
    start();
    EXPECT_EQ(state("widget")["visible"], false);
    for (const char* window : {"main", "widget"})
        program->eval(window, kBridge + R"(
            window.__got = [];
            await listen('dictation', (e) => window.__got.push(['dictation', e.payload]));
            await listen('level', (e) => window.__got.push(['level', e.payload]));
            return 1;)");
    const Json dictation{{"phase", "listening"}, {"text", ""}, {"pending", ""}, {"mode", "spoken"}, {"target", "de"}, {"message", ""}};
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"window", "widget"}, {"event", "dictation"}, {"payload", dictation}})["ok"]);
    ASSERT_TRUE(program->request(Json{{"op", "emit"}, {"event", "level"}, {"payload", 0.25}})["ok"]);

    const Json widget = program->eval("widget", poll("window.__got.length >= 2 && window.__got"));
    EXPECT_TRUE(same(widget, Json::array({Json::array({"dictation", dictation}), Json::array({"level", 0.25})})))
        << widget.dump();
    const Json main = program->eval("main", poll("window.__got.length >= 1 && window.__got"));
    EXPECT_EQ(main, Json::array({Json::array({"level", 0.25})}));
    EXPECT_EQ(state("widget")["visible"], false);
}

TEST_F(ShellGui, AClosedWindowHearsNothingMoreAndTheOtherGoesOn) {
    start();
    ASSERT_TRUE(program->request(Json{{"op", "show"}, {"window", "widget"}})["ok"]);
    ASSERT_TRUE(eventually([&] { return state("widget")["visible"] == true; }));
    ASSERT_TRUE(program->request(Json{{"op", "close"}, {"window", "widget"}})["ok"]);
    ASSERT_TRUE(eventually([&] {
        return program->request(Json{{"op", "state"}, {"window", "widget"}}).value("error", "") == "window not found: widget";
    }));

    // Events, showing, hiding and moving from another thread, as the core sends them, then a script.
    program->eval("main", kBridge + "window.__got = []; await listen('level', (e) => window.__got.push(e.payload)); return 1;");
    const Json dictation{{"phase", "listening"}, {"text", ""}, {"pending", ""}, {"mode", "spoken"}, {"target", "de"}, {"message", ""}};
    EXPECT_TRUE(program->request(Json{{"op", "emit"}, {"window", "widget"}, {"event", "dictation"}, {"payload", dictation}})["ok"]);
    EXPECT_TRUE(program->request(Json{{"op", "emit"}, {"event", "level"}, {"payload", 0.5}})["ok"]);
    for (const char* op : {"show", "hide"}) EXPECT_TRUE(program->request(Json{{"op", op}, {"window", "widget"}})["ok"]) << op;
    EXPECT_TRUE(program->request(Json{{"op", "move"}, {"window", "widget"}, {"x", 10}, {"y", 10}})["ok"]);
    const Json script = program->request(Json{{"op", "eval"}, {"window", "widget"}, {"js", "return 1;"}});
    EXPECT_EQ(script.value("error", ""), "window closed: widget") << script.dump();

    EXPECT_EQ(program->eval("main", poll("window.__got.length >= 1 && window.__got")), Json::array({0.5}));
    EXPECT_EQ(program->complaints(), std::vector<std::string>{});
}

TEST_F(ShellGui, WidgetIsPlacedAndFlaggedOnTheScreen) {
    start();
    Json widget = state("widget");
    EXPECT_EQ(widget["x"], 740);  // (1920 - 440) / 2
    EXPECT_EQ(widget["y"], 886);  // 1080 - 84 - 110
    EXPECT_EQ(widget["decorated"], false);
    EXPECT_EQ(widget["resizable"], false);
    EXPECT_EQ(widget["accept_focus"], false);

    ASSERT_TRUE(program->request(Json{{"op", "show"}, {"window", "widget"}})["ok"]);
    ASSERT_TRUE(eventually([&] { return (widget = state("widget"))["xid"].get<std::uint64_t>() != 0; }));
    const ::Window xid = widget["xid"].get<std::uint64_t>();
    ASSERT_NE(xid, 0u);
    EXPECT_EQ(widget["visible"], true);

    XWindowAttributes attributes{};
    ASSERT_TRUE(eventually([&] { return XGetWindowAttributes(display, xid, &attributes) && attributes.map_state == IsViewable; }));
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    EXPECT_EQ(x, 740);
    EXPECT_EQ(y, 886);
    EXPECT_EQ(attributes.width, 440);
    EXPECT_EQ(attributes.height, 84);
    EXPECT_EQ(attributes.depth, 32);  // a visual with alpha: the window is transparent

    // What a window manager reads: on top, on all workspaces, no taskbar
    // button, never focused, no frame.
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::set<std::string> states;
    if (XGetWindowProperty(display, xid, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success && data) {
        for (unsigned long i = 0; i < count; ++i)
            if (char* name = XGetAtomName(display, reinterpret_cast<Atom*>(data)[i])) {
                states.insert(name);
                XFree(name);
            }
        XFree(data);
    }
    for (const char* wanted : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR"})
        EXPECT_TRUE(states.count(wanted)) << wanted;
    XWMHints* hints = XGetWMHints(display, xid);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE((hints->flags & InputHint) && !hints->input);
    XFree(hints);

    ASSERT_TRUE(program->request(Json{{"op", "hide"}, {"window", "widget"}})["ok"]);
    EXPECT_TRUE(eventually([&] { return state("widget")["visible"] == false; }));
}

TEST_F(ShellGui, GrabbedShortcutReportsOnePressAndItsRelease) {
    start();
    ASSERT_NE(program->stderr_text().find("dictation: shortcuts Alt+Space and Alt+Shift+Space registered"), std::string::npos);

    KeyPresses spaces(xvfb.display(), key(XK_space));
    press(XK_Alt_L, true);
    press(XK_space, true);
    const Json pressed = program->wait_notice(Json{{"event", "shortcut"}, {"state", "pressed"}});
    ASSERT_FALSE(pressed.is_null());
    EXPECT_EQ(pressed["modifiers"], 1);  // Alt
    EXPECT_EQ(pressed["key"], "Space");
    EXPECT_EQ(pressed["main_thread"], true);

    // Held until the X server has repeated the key a few times: still one press
    // and no release. The program's main thread reads the repeats before it
    // answers a request sent after them.
    ASSERT_TRUE(spaces.wait_for(4)) << "the X server did not repeat the held key";
    state("main");
    for (const Json& notice : program->notices()) EXPECT_NE(notice.value("event", ""), "shortcut") << notice.dump();

    press(XK_space, false);
    const Json released = program->wait_notice(Json{{"event", "shortcut"}, {"state", "released"}});
    ASSERT_FALSE(released.is_null());
    EXPECT_EQ(released["modifiers"], 1);
    EXPECT_EQ(released["main_thread"], false);  // from the polling thread
    press(XK_Alt_L, false);

    press(XK_Alt_L, true);
    press(XK_Shift_L, true);
    press(XK_space, true);
    const Json translated = program->wait_notice(Json{{"event", "shortcut"}, {"state", "pressed"}});
    EXPECT_EQ(translated["modifiers"], 3);  // Alt and Shift
    press(XK_space, false);
    press(XK_Shift_L, false);
    press(XK_Alt_L, false);
    EXPECT_FALSE(program->wait_notice(Json{{"event", "shortcut"}, {"state", "released"}, {"modifiers", 3}}).is_null());

    // A key combination nobody registered reaches no handler.
    press(XK_Control_L, true);
    press(XK_space, true);
    press(XK_space, false);
    press(XK_Control_L, false);
    state("main");  // the program has read those keys
    for (const Json& notice : program->notices()) EXPECT_NE(notice.value("event", ""), "shortcut") << notice.dump();
}

TEST_F(ShellGui, ADictationPressWhileSttIsBusyLeavesBothWindowsAnswering) {
    start();
    // "stt" is busy, as with a long file transcription, until the test lets it go.
    ASSERT_TRUE(program->request(Json{{"op", "hold_stt"}}).value("ok", false));
    // The refusal shows for a few seconds only: the dictation window notes it whenever it comes.
    program->eval("widget",
                  "window.__refused = false;"
                  "new MutationObserver(() => {"
                  "  if (document.body.innerText.includes(\"The speech model isn't ready yet.\")) window.__refused = true;"
                  "}).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });"
                  "return true;");
    // Every top-level window mapped from now on reaches this connection's
    // queue: the dictation window's show is seen, however soon the refusal
    // hides it again.
    const ::Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    press(XK_Alt_L, true);
    press(XK_space, true);
    ASSERT_FALSE(program->wait_notice(Json{{"event", "shortcut"}, {"state", "pressed"}}).is_null());

    // Still inside the job: a command's round trip and a painted frame of the
    // main window, and the dictation window is up.
    const Json answered = program->eval(
        "main", kBridge +
                    "const dictation = await invoke('get_dictation');"
                    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                    "return dictation.enabled;");
    EXPECT_EQ(answered, true);
    // The dictation window was mapped: waited for in the X server's own events.
    std::vector<::Window> mapped;
    EXPECT_TRUE(eventually([&] {
        for (XEvent event; XCheckTypedEvent(display, MapNotify, &event);) mapped.push_back(event.xmap.window);
        const ::Window widget = state("widget").value("xid", std::uint64_t{0});
        return widget != 0 && std::find(mapped.begin(), mapped.end(), widget) != mapped.end();
    })) << "the dictation window did not show";
    XSelectInput(display, root, NoEventMask);
    press(XK_space, false);
    press(XK_Alt_L, false);

    // Whether a model is loaded is known without "stt": the press is refused while the job still runs.
    EXPECT_EQ(program->eval("widget", poll("window.__refused")), true);
    ASSERT_TRUE(program->request(Json{{"op", "release_stt"}}).value("ok", false));
}

TEST_F(ShellGui, TakenShortcutIsReportedAsARegistrationFailure) {
    // Another client holds Alt+Space before the program starts.
    XGrabKey(display, key(XK_space), Mod1Mask, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    start();
    const Json dictation = program->eval("main", kBridge + "return await invoke('get_dictation');");
    const std::string error = dictation.value("shortcut_error", std::string());
    EXPECT_EQ(error,
              "Couldn't register the dictation shortcuts; another app may be using Alt+Space. "
              "(HotKey already registered: Alt+Space)");
    EXPECT_NE(program->stderr_text().find("dictation: " + error + "\n"), std::string::npos) << program->stderr_text();
}

TEST_F(ShellGui, ScreenshotOfTheMainWindowIsKept) {
    start();
    const auto xid = state("main")["xid"].get<std::uint64_t>();
    ASSERT_NE(xid, 0u);
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &x, &y, &child);

    const std::filesystem::path folder = std::filesystem::path(QUORVEL_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(folder);
    const std::filesystem::path shot = folder / "shell-main-window.png";
    // The screen's pixels where the window is, once the page has painted
    // (more than one colour).
    int colours = 0;
    for (int attempt = 0; attempt < 50 && colours <= 1; ++attempt) {
        if (attempt) std::this_thread::sleep_for(100ms);
        std::filesystem::remove(shot);
        run_command("import -display " + xvfb.display() + " -window root -crop 620x680+" + std::to_string(x) + "+" +
                    std::to_string(y) + " +repage " + shot.string());
        colours = std::atoi(run_command("convert " + shot.string() + " -format %k info: 2>/dev/null").c_str());
    }
    ASSERT_TRUE(std::filesystem::exists(shot));
    EXPECT_EQ(run_command("identify -format %wx%h " + shot.string()), "620x680");
    EXPECT_GT(colours, 1);
}

TEST_F(ShellGui, ClosingTheMainWindowEndsTheProgram) {
    start();
    // The page's local storage lives under the application-data folder.
    EXPECT_EQ(program->eval("main", "localStorage.setItem('mode', 'live'); return localStorage.getItem('mode');"), "live");
    const auto storage = home.path() / "data" / "com.zelvar.quorveltranslator" / "webview" / "localstorage";
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(storage); }));

    ASSERT_TRUE(program->request(Json{{"op", "close"}, {"window", "main"}})["ok"]);
    EXPECT_EQ(program->wait_exit(kExitGuard), 0);
}

// The web process ends with the program, however the program ends. Here it
// gets no time to end by itself (it is stopped), as on a busy machine, where
// WebKit's watchdog aborts it with an error once the program has been gone
// for 10 s.
TEST_F(ShellGui, TheWebProcessEndsWithTheProgram) {
    const struct {
        const char* how;
        std::function<void(ProgramSession&)> end;
        int status;
    } cases[] = {
        {"closing the main window",
         [](ProgramSession& p) { EXPECT_TRUE(p.request(Json{{"op", "close"}, {"window", "main"}})["ok"]); }, 0},
        {"SIGTERM", [](ProgramSession& p) { p.signal(SIGTERM); }, 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        start();
        std::vector<pid_t> web;
        ASSERT_TRUE(eventually([&] { return !(web = children_named(program->pid(), "WebKitWebProcess")).empty(); }))
            << "no web process";
        for (pid_t pid : web) ::kill(pid, SIGSTOP);
        c.end(*program);
        EXPECT_EQ(program->wait_exit(kExitGuard), c.status) << program->stderr_text();
        for (pid_t pid : web) {
            EXPECT_TRUE(eventually([&] { return !process_runs(pid); })) << "the web process " << pid << " outlived the program";
            ::kill(pid, SIGKILL);
        }
        program.reset();
    }
}

// SIGTERM ends the program even when its main loop hangs (on purpose here,
// through the test build's control), a few seconds later: it does not wait
// for the loop to end the web process first.
TEST_F(ShellGui, SigtermEndsTheProgramWhoseMainLoopHangs) {
    start();
    const std::vector<pid_t> web = children_named(program->pid(), "WebKitWebProcess");
    ASSERT_TRUE(program->request(Json{{"op", "hang_main"}})["ok"]);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(kHangGuard), 128 + SIGTERM);
    for (pid_t pid : web) ::kill(pid, SIGKILL);  // the loop that would have ended it hangs
}

// A signal the program was started to ignore (as nohup starts it) stays
// ignored: the program goes on, and ends as its window closes.
TEST_F(ShellGui, ASignalIgnoredAtTheStartStaysIgnored) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    start();  // the program inherits what this process ignores
    ::sigaction(SIGHUP, &before, nullptr);
    program->signal(SIGHUP);
    ASSERT_TRUE(program->request(Json{{"op", "close"}, {"window", "main"}})["ok"]) << program->stderr_text();
    EXPECT_EQ(program->wait_exit(kExitGuard), 0) << "ended by the signal";
}

// The window of a start that cannot run: a viewable top-level dialog titled
// with the program's name (there is no window manager here); 0 while none shows.
::Window failure_window(Display* display) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    ::Window found = 0;
    // A listed window may be gone by the time it is asked about: that is no failure here.
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        bool is_dialog = false;
        if (XGetWindowProperty(display, children[i], type, 0, 16, False, XA_ATOM, &actual, &format, &items, &after, &data) ==
                Success && data) {
            for (unsigned long n = 0; n < items; ++n) is_dialog = is_dialog || reinterpret_cast<Atom*>(data)[n] == dialog;
            XFree(data);
        }
        char* name = nullptr;
        if (is_dialog && XFetchName(display, children[i], &name) && name) {
            if (std::string(name) == "Quorvel Translator") found = children[i];
            XFree(name);
        }
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    if (children) XFree(children);
    return found;
}

// A start that cannot run: its message on standard error, and in a window
// that stays until the user closes it (Return here); then it ends with 101.
// The window's picture goes to artifacts/pages/`shot`.png.
void expect_failure_shown(ProgramSession& program, Display* display, const std::string& display_name,
                          const std::string& message, const std::string& shot) {
    ::Window window = 0;
    ASSERT_TRUE(eventually([&] { return (window = failure_window(display)) != 0; }))
        << "no window shows the failure\n" << program.stderr_text();
    EXPECT_NE(program.stderr_text().find(message + "\n"), std::string::npos) << program.stderr_text();
    EXPECT_EQ(program.wait_exit(200ms), std::nullopt) << "the program ended under its message";

    const std::filesystem::path folder = std::filesystem::path(QUORVEL_BINARY_DIR) / "artifacts" / "pages";
    std::filesystem::create_directories(folder);
    const std::filesystem::path picture = folder / (shot + ".png");
    EXPECT_TRUE(eventually([&] {
        run_command("import -display " + display_name + " -window " + std::to_string(window) + " " + picture.string());
        return std::atoi(run_command("convert " + picture.string() + " -format %k info: 2>/dev/null").c_str()) > 2;
    })) << "the window shows nothing";

    // Return closes it (its default button), once it has the keyboard.
    std::optional<int> status;
    EXPECT_TRUE(eventually([&] {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Return), True, 0);
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Return), False, 0);
        XSync(display, False);
        return (status = program.wait_exit(500ms)).has_value();
    })) << "Return did not close the window";
    EXPECT_EQ(status, 101);
}

TEST_F(ShellGui, SetupFailureIsShownAndEndsTheProgram) {
    program = std::make_unique<ProgramSession>(xvfb.display(), home, std::vector<std::string>{"HOME=", "XDG_DATA_HOME="});
    expect_failure_shown(*program, display, xvfb.display(), "error while setting up the app: unknown path", "start-failure-setup");
}

// A lock file that is a hard link to the user's notes: the start refuses it,
// as a start from a menu would, where nothing but its window is seen.
TEST_F(ShellGui, AStartOnAHardLinkedLockFileIsShownAndEndsTheProgram) {
    const std::filesystem::path folder = home.path() / "data" / "com.zelvar.quorveltranslator";
    std::filesystem::create_directories(folder);
    std::ofstream(home.path() / "notes.txt") << "the user's notes";
    ASSERT_EQ(::link((home.path() / "notes.txt").c_str(), (folder / "instance.lock").c_str()), 0);
    program = std::make_unique<ProgramSession>(xvfb.display(), home);
    expect_failure_shown(*program, display, xvfb.display(),
                         "error while running the app: " + (folder / "instance.lock").string() +
                             " is a hard link (the file has 2 names): remove it",
                         "start-failure-lock-file");
}

TEST(ShellStart, NoDisplayEndsTheProgramWithStatus101) {
    TempDir home;
    ProgramSession program("", home, {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(program.wait_exit(kHangGuard), 101);
    EXPECT_NE(program.stderr_text().find("error while running the app: cannot open the display"), std::string::npos)
        << program.stderr_text();
}

}  // namespace
}  // namespace quorvel::testing
