// The talk button in Hold to talk, Live and Meeting, the panels, retranslation
// and swap, file transcription, copying, speaking and the two dialogs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, App, status, ok, fail } from "./harness.js";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function ready({ packs = ["de", "fr"], storage = null, extra = {} } = {}) {
  const app = await App.open(browser, "index.html", {
    auto: { get_status: ok(status({ model: true, packs })), set_target_language: ok(), stop_recording: ok(), ...extra },
    storage,
  });
  await app.until(() => !document.getElementById("main").hidden && document.getElementById("talk-label").textContent !== "");
  return app;
}
const talk = async (app) => ({
  label: await app.textContent("#talk-label"),
  classes: await app.classes("#talk"),
  modeDisabled: await app.disabled("#mode"),
  fileDisabled: await app.disabled("#open-file"),
});
const press = (app) => app.page.dispatchEvent("#talk", "pointerdown", { pointerId: 1, isPrimary: true });
const release = (app) => app.page.dispatchEvent("#talk", "pointerup", { pointerId: 1, isPrimary: true });

test("Hold to talk: press, release before the start answers, session end", async () => {
  const app = await ready();
  assert.deepEqual(await talk(app), { label: "Hold to talk", classes: ["talk"], modeDisabled: false, fileDisabled: false });
  await press(app);
  assert.deepEqual(await app.waitCall("start_recording"), { live: false, meeting: false, from: null, to: "de" });
  assert.deepEqual(await talk(app), { label: "Release to translate", classes: ["talk", "recording"], modeDisabled: true, fileDisabled: true });
  assert.equal(await app.text("#source-text"), "Listening… release to translate.");
  await release(app);
  assert.deepEqual(await talk(app), { label: "Working…", classes: ["talk", "busy"], modeDisabled: true, fileDisabled: true });
  assert.equal((await app.calls("stop_recording")).length, 0, "stop waits for the start's answer");
  await app.answer("start_recording", true, null);
  await app.waitCall("stop_recording");
  // A press while busy is ignored.
  await press(app);
  assert.equal((await app.calls("start_recording")).length, 1);
  await app.emit("level", 0.01);
  assert.equal(await app.eval(() => document.getElementById("meter-fill").style.width), "22%");
  await app.emit("transcript", { text: "Hello there.", append: false, pending: "", language: "en", done: true, ttft_ms: 123.4 });
  await app.emit("level", 0);
  await app.emit("session-ended", null);
  assert.deepEqual(await talk(app), { label: "Hold to talk", classes: ["talk"], modeDisabled: false, fileDisabled: false });
  assert.equal(await app.textContent("#status"), "✓ Offline · first word in 123 ms");
  assert.equal(await app.textContent("#source-lang"), "English");
  // The translation may come after the session ended.
  await app.emit("translation", { text: "Hallo.", append: false, error: null });
  assert.equal(await app.text("#target-text"), "Hallo.");
  assert.equal((await app.calls("stop_recording")).length, 1);
  await app.close();
});

test("Hold to talk: a refused start, before and after the release", async () => {
  const app = await ready();
  await press(app);
  await app.answer("start_recording", false, "The Quorvel model isn't ready yet.");
  assert.deepEqual(await talk(app), { label: "Hold to talk", classes: ["talk"], modeDisabled: false, fileDisabled: false });
  assert.equal(await app.textContent("#status"), "The Quorvel model isn't ready yet.");
  assert.deepEqual(await app.classes("#status"), ["error"]);
  await release(app);
  assert.equal((await app.calls("stop_recording")).length, 0);

  // A quick tap: the release first, then the refusal.
  await press(app);
  await release(app);
  await app.answer("start_recording", false, "Dictation is in progress.");
  await app.waitCall("stop_recording");
  assert.deepEqual(await talk(app), { label: "Hold to talk", classes: ["talk"], modeDisabled: false, fileDisabled: false });
  assert.equal(await app.textContent("#status"), "Dictation is in progress.");
  assert.equal(await app.text("#source-text"), "Hold the button and speak. What you say appears here.");
  await app.close();
});

test("Hold to talk past the limit: the page stops the ended session itself", async () => {
  const app = await ready({ extra: { stop_recording: undefined } });
  await app.setAuto("stop_recording", null);
  await press(app);
  await app.answer("start_recording", true, null);
  await app.emit("notice", "Stopped at Quorvel's 30-second limit.");
  await app.emit("transcript", { text: "long talk", append: false, pending: "", language: "en", done: true, ttft_ms: 10 });
  await app.emit("session-ended", null);
  await app.waitCall("stop_recording");
  assert.equal((await talk(app)).label, "Working…");
  await app.answer("stop_recording", true, null);
  assert.deepEqual(await talk(app), { label: "Hold to talk", classes: ["talk"], modeDisabled: false, fileDisabled: false });
  await release(app);
  assert.equal((await app.calls("stop_recording")).length, 1, "the later release finds nothing to stop");
  await press(app);
  await app.waitCall("start_recording", 2);
  await app.close();
});

test("Live: the stored mode, elapsed time, second press stops; Meeting file and a failed session", async () => {
  const app = await ready({ storage: { mode: "live" } });
  assert.equal(await app.eval(() => document.getElementById("mode").value), "live");
  assert.equal((await talk(app)).label, "Start listening");
  await app.page.keyboard.down("Space");
  assert.deepEqual(await app.waitCall("start_recording"), { live: true, meeting: false, from: null, to: "de" });
  await app.page.keyboard.up("Space");
  await app.answer("start_recording", true, null);
  assert.equal(await app.textContent("#talk-label"), "Stop · 0:00");
  assert.equal(await app.text("#source-text"), "Listening…");
  await app.page.clock.runFor(59_000);
  assert.equal(await app.textContent("#talk-label"), "Stop · 0:59");
  await app.page.clock.runFor(754_000 - 59_000);
  assert.equal(await app.textContent("#talk-label"), "Stop · 12:34");
  await app.page.clock.fastForward(3_600_000 - 754_000 - 1000);
  await app.page.clock.runFor(1000);
  assert.equal(await app.textContent("#talk-label"), "Stop · 1:00:00");
  assert.equal(await app.eval(() => document.querySelector("#talk-label .elapsed").textContent), " · 1:00:00");

  // Streaming text: appended words, a pending tail, appended translations; no ttft in Live.
  await app.emit("transcript", { text: "", append: true, pending: "hello", language: "en", done: false, ttft_ms: 0 });
  assert.equal(await app.textContent("#source-text"), "hello");
  await app.emit("transcript", { text: "Hello world.", append: true, pending: "how", language: "en", done: false, ttft_ms: 0 });
  await app.emit("translation", { text: "Hallo Welt.", append: true, error: null });
  await app.emit("transcript", { text: "How are you?", append: true, pending: "", language: "en", done: false, ttft_ms: 0 });
  await app.emit("translation", { text: "Wie geht es dir?", append: true, error: null });
  assert.equal(await app.textContent("#source-text"), "Hello world. How are you?");
  assert.equal(await app.textContent("#target-text"), "Hallo Welt. Wie geht es dir?");
  assert.equal(await app.eval(() => document.querySelector("#source-text .pending")), null);

  // Space repeats are ignored; a Space inside a list does not record.
  await app.page.keyboard.down("Space");
  await app.waitCall("stop_recording");
  assert.equal((await talk(app)).label, "Working…");
  await app.emit("transcript", { text: "", append: true, pending: "", language: "en", done: true, ttft_ms: 0 });
  await app.emit("session-ended", null);
  await app.page.keyboard.up("Space");
  assert.equal(await app.textContent("#status"), "");
  assert.equal((await talk(app)).label, "Start listening");
  await app.page.focus("#to");
  await app.page.keyboard.press("Space");
  assert.equal((await app.calls("start_recording")).length, 1);
  await app.page.locator("#to").blur();

  // Meeting: the file, "Show file", a failure of the session.
  await app.page.selectOption("#mode", "meeting");
  assert.equal(await app.eval(() => localStorage.getItem("mode")), "meeting");
  assert.equal((await talk(app)).label, "Start meeting");
  await press(app);
  assert.deepEqual(await app.waitCall("start_recording", 2), { live: false, meeting: true, from: null, to: "de" });
  assert.equal(await app.visible("#reveal"), false);
  const path = "/root/Documents/Quorvel Translator/Meeting 2026-12-16 12.00.md";
  await app.emit("meeting-started", path);
  await app.answer("start_recording", true, null);
  assert.equal(await app.textContent("#status"), "Recording a meeting · saving to Meeting 2026-12-16 12.00.md");
  assert.equal(await app.visible("#reveal"), true);
  await app.setAuto("reveal_file", fail(`${path} no longer exists`));
  await app.click("#reveal");
  assert.deepEqual(await app.waitCall("reveal_file"), { path });
  await app.until(() => document.getElementById("status").classList.contains("error"));
  assert.equal(await app.textContent("#status"), `Recording a meeting · saving to Meeting 2026-12-16 12.00.md · ${path} no longer exists`);
  await app.emit("error", "speech engine error: boom");
  await app.emit("level", 0);
  await app.emit("session-ended", null);
  await app.waitCall("stop_recording", 2);
  await app.until(() => document.getElementById("talk-label").textContent === "Start meeting");
  assert.equal(await app.textContent("#status"), "speech engine error: boom");

  // A new meeting hides "Show file"; "meeting-saved" shows it again (Windows paths too).
  await press(app);
  await app.answer("start_recording", true, null);
  assert.equal(await app.visible("#reveal"), false);
  await press(app);
  await app.waitCall("stop_recording", 3);
  await app.emit("session-ended", null);
  await app.emit("meeting-saved", "C:\\Users\\a\\Documents\\Quorvel Translator\\Meeting 2026-12-16 12.05.md");
  assert.equal(await app.textContent("#status"), "Saved Meeting 2026-12-16 12.05.md");
  assert.equal(await app.visible("#reveal"), true);

  // Reload: the mode is kept.
  await app.page.reload();
  await app.until(() => !document.getElementById("main").hidden);
  assert.equal(await app.eval(() => document.getElementById("mode").value), "meeting");
  await app.close();
});

test("a Show file that nothing can show tells so and keeps the saved file's line", async (t) => {
  const path = "/home/a/Documents/Quorvel Translator/Meeting 2026-12-16 12.05.md";
  const failure = `No file manager could show ${path}`;
  // Clicked while the line still shows, and after it has gone by itself.
  for (const wait of [0, 6_000]) {
    await t.test(`clicked after ${wait} ms`, async () => {
      const app = await ready({ extra: { reveal_file: fail(failure) } });
      await app.emit("meeting-saved", path);
      await app.page.clock.runFor(wait);
      await app.click("#reveal");
      assert.deepEqual(await app.waitCall("reveal_file"), { path });
      await app.until(() => document.getElementById("status").classList.contains("error"));
      assert.equal(await app.textContent("#status"), `Saved Meeting 2026-12-16 12.05.md · ${failure}`);
      await app.page.clock.runFor(60_000);
      assert.equal(await app.textContent("#status"), `Saved Meeting 2026-12-16 12.05.md · ${failure}`, "the line stays");
      assert.equal(await app.visible("#reveal"), true);
      await app.close();
    });
  }
});

test("Space does nothing while the setup view is shown", async () => {
  const app = await ready();
  await app.click("#manage");
  await app.page.keyboard.press("Space");
  assert.equal((await app.calls("start_recording")).length, 0);
  await app.close();
});

test("recognised text is never interpreted as markup", async () => {
  const app = await ready();
  const evil = `<img src=x onerror="window.__pwned=1">`;
  await app.emit("transcript", { text: evil, append: false, pending: `<b>tail</b>`, language: "en", done: true, ttft_ms: 0 });
  await app.emit("translation", { text: `<script>window.__pwned=2</script>${evil}`, append: false, error: null });
  assert.equal(await app.textContent("#source-text"), `${evil} <b>tail</b>`);
  assert.equal(await app.textContent("#target-text"), `<script>window.__pwned=2</script>${evil}`);
  assert.deepEqual(await app.eval(() => [document.querySelectorAll("#main img, #main b, #main script").length, window.__pwned ?? null]), [0, null]);
  await app.emit("translation", { text: "", append: false, error: `Translation failed: ${evil}` });
  assert.equal(await app.textContent("#target-text"), `Translation failed: ${evil}`);
  await app.emit("notice", evil);
  assert.equal(await app.textContent("#status"), evil);
  assert.equal(await app.eval(() => document.querySelectorAll("img").length), 0);
  await app.close();
});

test("panels: placeholders, pending tails, errors and auto-scroll", async () => {
  const app = await ready();
  await app.emit("transcript", { text: "", append: false, pending: "", language: "", done: true, ttft_ms: 0 });
  assert.equal(await app.text("#source-text"), "Nothing heard.");
  assert.deepEqual(await app.classes("#source-text span"), ["placeholder"]);
  assert.equal(await app.textContent("#source-lang"), "");
  await app.emit("transcript", { text: "", append: true, pending: "tail only", language: "de", done: false, ttft_ms: 0 });
  assert.equal(await app.textContent("#source-text"), "tail only");
  assert.equal(await app.textContent("#source-lang"), "German");
  await app.emit("transcript", { text: "Guten Tag.", append: true, pending: "wie", language: "de", done: false, ttft_ms: 0 });
  assert.equal(await app.textContent("#source-text .pending"), " wie");

  // After an error, copy and speak of the target do nothing and the next appended text starts afresh.
  await app.emit("translation", { text: "", append: true, error: "Translation failed: the de→en language pack is not installed" });
  assert.deepEqual(await app.classes("#target-text"), ["text", "error"]);
  await app.click("#copy-target");
  await app.click("#speak");
  await app.settle();
  assert.deepEqual((await app.calls()).filter((c) => c && (c.text !== undefined)), []);
  await app.emit("translation", { text: "Good day.", append: true, error: null });
  assert.equal(await app.textContent("#target-text"), "Good day.");
  assert.deepEqual(await app.classes("#target-text"), ["text"]);

  // A long transcript scrolls inside its panel; at the end it follows, scrolled up it stays.
  const long = Array.from({ length: 80 }, (_, i) => `Sentence number ${i}.`).join("\n");
  await app.emit("transcript", { text: long, append: false, pending: "", language: "de", done: true, ttft_ms: 0 });
  const layout = await app.eval(() => {
    const t = document.getElementById("source-text");
    const s = document.querySelector(".statusbar").getBoundingClientRect();
    return { scrolls: t.scrollHeight > t.clientHeight, atEnd: t.scrollHeight - t.scrollTop - t.clientHeight < 2, statusInside: s.bottom <= innerHeight,
      equal: Math.abs(document.getElementById("source-panel").offsetHeight - document.getElementById("target-panel").offsetHeight) <= 1 };
  });
  assert.deepEqual(layout, { scrolls: true, atEnd: true, statusInside: true, equal: true });
  await app.eval(() => { document.getElementById("source-text").scrollTop = 0; });
  await app.emit("transcript", { text: "More.", append: true, pending: "", language: "de", done: false, ttft_ms: 0 });
  assert.equal(await app.eval(() => document.getElementById("source-text").scrollTop), 0);
  await app.close();
});

test("retranslate on a change of To, and the swap", async () => {
  const app = await ready();
  await app.emit("transcript", { text: "Hello.", append: false, pending: "", language: "en", done: true, ttft_ms: 5 });
  await app.emit("translation", { text: "Hallo.", append: false, error: null });
  await app.page.selectOption("#to", "fr");
  assert.deepEqual(await app.waitCall("translate_text"), { text: "Hello.", from: "en", to: "fr" });
  assert.deepEqual((await app.calls("set_target_language")).at(-1), { code: "fr" });
  await app.answer("translate_text", true, "Bonjour.");
  assert.equal(await app.textContent("#target-text"), "Bonjour.");
  // A rejection shows in the target panel.
  await app.page.selectOption("#to", "de");
  await app.answer("translate_text", false, "the en→de language pack is damaged: bad model");
  assert.equal(await app.textContent("#target-text"), "the en→de language pack is damaged: bad model");
  assert.deepEqual(await app.classes("#target-text"), ["text", "error"]);
  // A pack that is missing: nothing is asked, and the French translation goes with its name.
  await app.page.selectOption("#to", "fr");
  await app.answer("translate_text", true, "Bonjour.");
  await app.page.selectOption("#to", "it");
  assert.equal((await app.calls("translate_text")).length, 3);
  assert.equal(await app.text("#target-text"), "The translation appears here.");
  assert.equal(await app.visible("#missing"), true);

  // Swap with a translation shown: it becomes the transcript and goes back.
  await app.page.selectOption("#to", "fr");
  await app.answer("translate_text", true, "Bonjour.");
  await app.page.selectOption("#from", "en");
  await app.click("#swap");
  assert.deepEqual(await app.eval(() => [document.getElementById("from").value, document.getElementById("to").value]), ["fr", "en"]);
  assert.deepEqual((await app.calls("set_target_language")).at(-1), { code: "en" });
  assert.equal(await app.textContent("#source-text"), "Bonjour.");
  assert.equal(await app.textContent("#source-lang"), "French");
  assert.equal(await app.textContent("#target-lang"), "English");
  assert.deepEqual(await app.waitCall("translate_text", 5), { text: "Bonjour.", from: "fr", to: "en" });
  assert.equal(await app.text("#target-text"), "The translation appears here.");
  await app.answer("translate_text", true, "Hello.");
  assert.equal(await app.textContent("#target-text"), "Hello.");

  // Swap without a translation: the transcript is not sent under the wrong language.
  await app.emit("translation", { text: "", append: false, error: "Translation failed: x" });
  await app.click("#swap");
  await app.settle();
  assert.equal((await app.calls("translate_text")).length, 5);
  assert.equal(await app.textContent("#source-text"), "Bonjour.");
  await app.close();
});

test("file transcription: cancelled dialog, refusal, results", async () => {
  const app = await ready();
  await app.click("#open-file");
  assert.deepEqual(await app.waitCall("plugin:dialog|open"), { options: { multiple: false, filters: [{ name: "WAV audio", extensions: ["wav"] }] } });
  await app.answer("plugin:dialog|open", true, null);
  assert.equal((await app.calls("transcribe_file")).length, 0);
  assert.equal((await talk(app)).label, "Hold to talk");

  await app.click("#open-file");
  await app.answer("plugin:dialog|open", true, "/home/a/talk.wav");
  assert.deepEqual(await app.waitCall("transcribe_file"), { path: "/home/a/talk.wav", from: null, to: "de" });
  assert.deepEqual(await talk(app), { label: "Working…", classes: ["talk", "busy"], modeDisabled: true, fileDisabled: true });
  assert.equal(await app.text("#source-text"), "Transcribing…");
  await app.answer("transcribe_file", false, "unsupported language 'xx'");
  assert.deepEqual(await talk(app), { label: "Hold to talk", classes: ["talk"], modeDisabled: false, fileDisabled: false });
  assert.equal(await app.textContent("#status"), "unsupported language 'xx'");
  assert.equal(await app.text("#source-text"), "Hold the button and speak. What you say appears here.");

  await app.page.selectOption("#from", "en");
  await app.click("#open-file");
  await app.answer("plugin:dialog|open", true, "/home/a/talk.wav");
  assert.deepEqual(await app.waitCall("transcribe_file", 2), { path: "/home/a/talk.wav", from: "en", to: "de" });
  await app.answer("transcribe_file", true, null);
  await app.emit("transcript", { text: "open the window", append: false, pending: "", language: "en", done: true, ttft_ms: 31 });
  await app.emit("session-ended", null);
  await app.emit("translation", { text: "öffne das Fenster", append: false, error: null });
  assert.equal((await talk(app)).label, "Hold to talk");
  assert.equal(await app.textContent("#target-text"), "öffne das Fenster");
  await app.close();
});

test("copy and speak", async () => {
  const app = await ready({ extra: { "plugin:clipboard-manager|write_text": ok() } });
  await app.click("#copy-source");
  await app.click("#speak");
  await app.settle();
  assert.equal((await app.calls("plugin:clipboard-manager|write_text")).length, 0);
  assert.equal((await app.calls("speak")).length, 0);
  await app.emit("transcript", { text: "Good morning.", append: false, pending: "", language: "en", done: true, ttft_ms: 0 });
  await app.emit("translation", { text: "Guten Morgen.", append: false, error: null });
  await app.click("#copy-source");
  assert.deepEqual(await app.waitCall("plugin:clipboard-manager|write_text"), { text: "Good morning." });
  await app.until(() => document.getElementById("status").textContent === "Copied transcript.");
  await app.click("#copy-target");
  assert.deepEqual(await app.waitCall("plugin:clipboard-manager|write_text", 2), { text: "Guten Morgen." });
  await app.until(() => document.getElementById("status").textContent === "Copied translation.");

  const note = "No voice for this language is installed, so the default voice was used. Voices for espeak-ng come with the espeak-ng-data package: reinstall it, then check that “espeak-ng --voices” lists the language.";
  await app.click("#speak");
  assert.deepEqual(await app.waitCall("speak"), { text: "Guten Morgen.", language: "de" });
  await app.answer("speak", true, note);
  assert.equal(await app.textContent("#status"), note);
  assert.deepEqual(await app.classes("#status"), []);
  await app.click("#speak");
  await app.answer("speak", false, "couldn't start the system voice");
  assert.equal(await app.textContent("#status"), "couldn't start the system voice");
  assert.deepEqual(await app.classes("#status"), [], "speaking's failure is shown as information");
  await app.close();
});

test("the dictation dialog and the credits", async () => {
  const reply = { enabled: true, default_mode: "translated", accessibility: true, shortcut_error: null, shortcuts: ["Alt+Space", "Alt+Shift+Space"] };
  const app = await ready({ extra: { get_dictation: ok(reply) } });
  await app.click("#dictation");
  await app.until(() => document.getElementById("dictation-dialog").open);
  assert.deepEqual(await app.eval(() => ["shortcut-spoken", "shortcut-translated"].map((id) =>
    [...document.getElementById(id).children].map((k) => `${k.nodeName}:${k.textContent}`).join(","))), ["KBD:Alt,KBD:Space", "KBD:Alt,KBD:Shift,KBD:Space"]);
  assert.equal(await app.textContent("#shortcut-translated"), "Alt Shift Space");
  assert.equal(await app.eval(() => document.getElementById("dictation-enabled").checked), true);
  assert.equal(await app.eval(() => document.getElementById("dictation-mode").value), "translated");
  assert.equal(await app.disabled("#dictation-mode"), false);
  assert.equal(await app.textContent("#dictation-access"), "✓ Allowed to type into other apps.");
  assert.equal(await app.visible("#dictation-error"), false);

  // Turning dictation off: the core's state is loaded again.
  await app.setAuto("get_dictation", ok({ ...reply, enabled: false }));
  await app.setAuto("set_dictation", ok());
  await app.click("#dictation-enabled");
  assert.deepEqual(await app.waitCall("set_dictation"), { enabled: false, defaultMode: "translated" });
  await app.until(() => document.getElementById("dictation-mode").disabled);

  // A failed write is shown, and the dialog shows what the core holds, the
  // shortcut error included: shortcuts that could not be registered are not
  // ticked, whatever the setting says.
  await app.setAuto("set_dictation", fail("No space left on device"));
  await app.setAuto("get_dictation", ok({ ...reply, shortcut_error: "Couldn't register the dictation shortcuts; another app may be using Alt+Space. (BadAccess)" }));
  await app.click("#dictation-enabled");
  await app.until(() => document.getElementById("dictation-error").textContent !== "");
  assert.equal(await app.textContent("#status"), "No space left on device");
  assert.equal(await app.visible("#dictation-error"), true);
  assert.equal(await app.eval(() => document.getElementById("dictation-enabled").checked), false);
  assert.equal(await app.disabled("#dictation-mode"), true);
  // Ticking it tries again; registered this time, it stays ticked.
  await app.setAuto("set_dictation", ok());
  await app.setAuto("get_dictation", ok(reply));
  await app.click("#dictation-enabled");
  assert.deepEqual(await app.waitCall("set_dictation", 3), { enabled: true, defaultMode: "translated" });
  await app.until(() => document.getElementById("dictation-error").textContent === "");
  assert.equal(await app.eval(() => document.getElementById("dictation-enabled").checked), true);
  assert.equal(await app.disabled("#dictation-mode"), false);
  await app.click("#dictation-dialog button.primary");
  assert.equal(await app.eval(() => document.getElementById("dictation-dialog").open), false);

  // get_dictation failing: the dialog does not open.
  await app.setAuto("get_dictation", fail("Command get_dictation not found"));
  await app.click("#dictation");
  await app.settle();
  assert.equal(await app.eval(() => document.getElementById("dictation-dialog").open), false);

  await app.click("#credits");
  assert.equal(await app.eval(() => document.getElementById("credits-dialog").open), true);
  assert.equal(await app.eval(() => document.querySelectorAll("#credits-dialog li").length), 8);
  await app.click("#credits-dialog button.primary");
  assert.equal(await app.eval(() => document.getElementById("credits-dialog").open), false);
  await app.close();
});
