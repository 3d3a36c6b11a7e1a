// What the main page must not do: let the talk key click the focused control,
// keep showing work that has ended, show a translation under another
// language's name, delete a pack on one click, or report a download failure
// out of sight.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, App, status, ok } from "./harness.js";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

async function open({ model = true, packs = ["de", "fr"], extra = {} } = {}) {
  const app = await App.open(browser, "index.html", {
    auto: { get_status: ok(status({ model, packs })), set_target_language: ok(), stop_recording: ok(), ...extra },
  });
  await app.until((view) => !document.getElementById(view).hidden, model ? "main" : "setup");
  return app;
}

const NORMAL_SOURCE = "Hold the button and speak. What you say appears here.";
// A meeting's transcript file, and the messages that tell of its blocks lost or not saved yet.
const MEETING = "/home/a/Documents/Quorvel Translator/Meeting 2026-12-16 12.00.md";
const LOST_BLOCK = "Couldn't save the meeting transcript: No space left on device (os error 28)";
const LACKS = "Couldn't save the meeting transcript: Meeting 2026-12-16 12.00.md lacks 1 of 12 blocks: No space left on device (os error 28)";
const press = (app) => app.page.dispatchEvent("#talk", "pointerdown", { pointerId: 1, isPrimary: true });
const release = (app) => app.page.dispatchEvent("#talk", "pointerup", { pointerId: 1, isPrimary: true });
const ready = (app) => app.until(() => document.getElementById("talk-label").textContent === "Hold to talk");

test("Space held and released on a focused control records and activates nothing", async (t) => {
  const controls = [
    { name: "the Credits link", focus: "#credits", opened: () => document.getElementById("credits-dialog").open },
    { name: "the Dictation link", focus: "#dictation", opened: () => window.__test.calls.some((c) => c.cmd === "get_dictation") },
    { name: "the Languages link", focus: "#manage", opened: () => !document.getElementById("setup").hidden },
    { name: "the banner's Download button", focus: "#missing-download", packs: [], opened: () => window.__test.calls.some((c) => c.cmd === "download") },
    { name: "the Dismiss button of a lost block", focus: "#status-dismiss", opened: () => document.getElementById("status-dismiss").hidden,
      before: (app) => app.emit("error", LOST_BLOCK, { lasting: MEETING }) },
  ];
  for (const c of controls) {
    await t.test(c.name, async () => {
      const app = await open({ packs: c.packs, extra: { get_dictation: ok({ enabled: true, default_mode: "spoken", accessibility: true,
        shortcut_error: null, shortcuts: ["Alt+Space", "Alt+Shift+Space"] }), download: ok() } });
      await c.before?.(app);
      await app.page.focus(c.focus);
      // A held key: the first press, then automatic repeats, then the release.
      for (let i = 0; i < 4; i++) await app.page.keyboard.down("Space");
      await app.answer("start_recording", true, null);
      await app.page.keyboard.up("Space");
      await app.waitCall("stop_recording");
      await app.settle();
      assert.equal((await app.calls("start_recording")).length, 1, "the repeats start nothing");
      assert.equal(await app.eval(c.opened), false, `${c.name} was activated`);
      assert.equal(await app.eval(() => document.activeElement.id), c.focus.slice(1));
      await app.close();
    });
  }
});

test("while a dialog is open, Space works its focused control and records nothing; closed, Space talks again", async (t) => {
  const reply = { enabled: true, default_mode: "spoken", accessibility: true, shortcut_error: null, shortcuts: ["Alt+Space", "Alt+Shift+Space"] };
  const isOpen = (id) => document.getElementById(id).open;
  const called = (cmd) => window.__test.calls.some((c) => c.cmd === cmd);
  const toDictation = async (app) => {
    await app.click("#dictation");
    await app.until(isOpen, "dictation-dialog");
  };
  const toCredits = (app) => app.click("#credits");
  // The delete dialog belongs to the setup view; "Start translating" leads back to the main view.
  const toDelete = async (app) => {
    await app.click("#manage");
    await app.click("#model-de .danger");
    await app.until(isOpen, "delete-dialog");
  };
  const backToMain = (app) => app.click("#setup-done");
  const cases = [
    { name: "the Dictation dialog's checkbox", open: toDictation, focus: "#dictation-enabled", dialog: "dictation-dialog",
      acted: () => window.__test.calls.some((c) => c.cmd === "set_dictation" && c.args.enabled === false), close: "#dictation-dialog button.primary" },
    { name: "the Dictation dialog's mode list", open: toDictation, focus: "#dictation-mode", dialog: "dictation-dialog",
      acted: () => document.getElementById("dictation-mode").matches(":open"), close: "#dictation-dialog button.primary" },
    { name: "the Dictation dialog's Done", open: toDictation, focus: "#dictation-dialog button.primary", dialog: "dictation-dialog",
      acted: () => !document.getElementById("dictation-dialog").open },
    { name: "the Credits dialog's notices", open: toCredits, focus: "#credits-dialog summary", dialog: "credits-dialog",
      acted: () => document.querySelector("#credits-dialog details").open, close: "#credits-dialog button.primary" },
    { name: "the Credits dialog's Close", open: toCredits, focus: "#credits-dialog button.primary", dialog: "credits-dialog",
      acted: () => !document.getElementById("credits-dialog").open },
    { name: "the delete dialog's Cancel", open: toDelete, focus: "#delete-dialog button[value=cancel]", dialog: "delete-dialog",
      acted: () => !document.getElementById("delete-dialog").open, after: backToMain, deletes: 0 },
    { name: "the delete dialog's Delete", open: toDelete, focus: "#delete-dialog button[value=delete]", dialog: "delete-dialog",
      acted: () => window.__test.calls.some((c) => c.cmd === "delete_language"), after: backToMain, deletes: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const app = await open({ packs: ["de"], extra: { get_dictation: ok(reply), set_dictation: ok(), delete_language: ok() } });
      await c.open(app);
      await app.page.focus(c.focus);
      await app.page.keyboard.press("Space");
      await app.until(c.acted, undefined, `${c.name} to act`);
      await app.settle();
      assert.equal(await app.eval(called, "start_recording"), false, "Space recorded behind the dialog");
      assert.equal((await app.calls("delete_language")).length, c.deletes ?? 0);

      // Closed again, the dialog leaves Space to the talk key.
      if (c.close) {
        if (await app.eval(() => document.getElementById("dictation-mode").matches(":open"))) await app.page.keyboard.press("Escape");
        await app.click(c.close);
      }
      assert.equal(await app.eval(isOpen, c.dialog), false);
      if (c.after) await c.after(app);
      await app.until(() => !document.getElementById("main").hidden);
      await app.page.keyboard.down("Space");
      await app.waitCall("start_recording");
      await app.answer("start_recording", true, null);
      await app.page.keyboard.up("Space");
      await app.waitCall("stop_recording");
      assert.equal(await app.eval(() => document.querySelector("dialog[open]")), null, "the talk key opened a dialog");
      await app.close();
    });
  }
});

test("a talk key held while a dialog opens still ends its recording when let go", async () => {
  const app = await open();
  await app.page.keyboard.down("Space");
  await app.waitCall("start_recording");
  await app.answer("start_recording", true, null);
  await app.click("#credits");
  assert.equal(await app.eval(() => document.getElementById("credits-dialog").open), true);
  await app.page.keyboard.down("Space");  // an automatic repeat
  await app.page.keyboard.up("Space");
  await app.waitCall("stop_recording");
  await app.settle();
  assert.equal(await app.eval(() => document.getElementById("credits-dialog").open), true, "the release pressed the dialog's button");
  await app.close();
});

test("when the page is ready again with nothing recognised, the source panel shows its normal placeholder", async (t) => {
  const fileChosen = async (app) => {
    await app.click("#open-file");
    await app.answer("plugin:dialog|open", true, "/home/a/broken.wav");
    await app.waitCall("transcribe_file");
    assert.equal(await app.text("#source-text"), "Transcribing…");
  };
  const cases = [
    {
      name: "a refused file",
      run: async (app) => {
        await fileChosen(app);
        await app.answer("transcribe_file", false, "unsupported language 'xx'");
      },
      status: "unsupported language 'xx'",
    },
    {
      name: "a file that cannot be read",
      run: async (app) => {
        await fileChosen(app);
        await app.answer("transcribe_file", true, null);
        await app.emit("error", "Couldn't read the WAV file: not a RIFF file");
        await app.emit("session-ended", null);
      },
      status: "Couldn't read the WAV file: not a RIFF file",
    },
    {
      name: "an engine error in Hold to talk",
      run: async (app) => {
        await press(app);
        await app.answer("start_recording", true, null);
        await release(app);
        await app.waitCall("stop_recording");
        assert.equal(await app.text("#source-text"), "Listening… release to translate.");
        await app.emit("error", "Speech recognition failed: the engine stopped");
        await app.emit("level", 0);
        await app.emit("session-ended", null);
      },
      status: "Speech recognition failed: the engine stopped",
    },
    {
      name: "a session that fails while still held",
      run: async (app) => {
        await press(app);
        await app.answer("start_recording", true, null);
        await app.emit("error", "Microphone problem: the device was unplugged");
        await app.emit("session-ended", null);
        await app.waitCall("stop_recording");
      },
      status: "Microphone problem: the device was unplugged",
    },
    {
      name: "a refused start",
      run: async (app) => {
        await press(app);
        await release(app);
        await app.answer("start_recording", false, "Dictation is in progress.");
      },
      status: "Dictation is in progress.",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const app = await open();
      await c.run(app);
      await ready(app);
      assert.equal(await app.text("#source-text"), NORMAL_SOURCE);
      assert.deepEqual(await app.classes("#source-text span"), ["placeholder"]);
      assert.equal(await app.textContent("#status"), c.status);
      await app.close();
    });
  }

  await t.test("what was heard, or that nothing was, stays", async () => {
    const app = await open();
    await press(app);
    await app.answer("start_recording", true, null);
    await release(app);
    await app.emit("transcript", { text: "", append: false, pending: "", language: "en", done: true, ttft_ms: 0 });
    await app.emit("session-ended", null);
    await ready(app);
    assert.equal(await app.text("#source-text"), "Nothing heard.");
    await fileChosen(app);
    await app.answer("transcribe_file", true, null);
    await app.emit("transcript", { text: "open the door", append: false, pending: "", language: "en", done: true, ttft_ms: 12 });
    await app.emit("session-ended", null);
    await ready(app);
    assert.equal(await app.text("#source-text"), "open the door");
    await app.close();
  });
});

test("the target panel never shows a translation under another language's name", async (t) => {
  const shown = (app) => app.eval(() => [document.getElementById("target-lang").textContent,
    document.getElementById("target-text").textContent, document.getElementById("missing").hidden]);
  const translated = async (app) => {
    await app.emit("transcript", { text: "Hello.", append: false, pending: "", language: "en", done: true, ttft_ms: 5 });
    await app.emit("translation", { text: "Hallo.", append: false, error: null });
    assert.deepEqual(await shown(app), ["German", "Hallo.", true]);
  };

  await t.test("To changed to a language whose pack is missing, and back", async () => {
    const app = await open({ extra: { "plugin:clipboard-manager|write_text": ok(), speak: ok(null) } });
    await translated(app);
    await app.page.selectOption("#to", "es");
    assert.deepEqual(await shown(app), ["Spanish", "The translation appears here.", false]);
    assert.equal(await app.textContent("#missing-text"), "Translating needs the Spanish language pack (160 MB).");
    assert.equal((await app.calls("translate_text")).length, 0);
    // Nothing is left to copy or speak under the Spanish name.
    await app.click("#copy-target");
    await app.click("#speak");
    await app.settle();
    assert.deepEqual([(await app.calls("plugin:clipboard-manager|write_text")).length, (await app.calls("speak")).length], [0, 0]);

    await app.page.selectOption("#to", "de");
    assert.deepEqual(await app.waitCall("translate_text"), { text: "Hello.", from: "en", to: "de" });
    await app.answer("translate_text", true, "Hallo.");
    assert.deepEqual(await shown(app), ["German", "Hallo.", true]);
    await app.close();
  });

  await t.test("a failure shown for the old language goes too", async () => {
    const app = await open();
    await app.emit("transcript", { text: "Hello.", append: false, pending: "", language: "en", done: true, ttft_ms: 5 });
    await app.emit("translation", { text: "", append: false, error: "the en→de language pack is damaged: bad model" });
    await app.page.selectOption("#to", "es");
    assert.deepEqual(await shown(app), ["Spanish", "The translation appears here.", false]);
    assert.deepEqual(await app.classes("#target-text"), ["text"]);
    await app.close();
  });

  await t.test("an answer for a To that has changed since is not shown", async () => {
    const app = await open();
    await translated(app);
    await app.page.selectOption("#to", "fr");
    await app.waitCall("translate_text");
    assert.deepEqual(await shown(app), ["French", "The translation appears here.", true]);
    await app.page.selectOption("#to", "es");
    await app.answer("translate_text", true, "Bonjour.");
    assert.deepEqual(await shown(app), ["Spanish", "The translation appears here.", false]);
    await app.close();
  });

  await t.test("Live: sentences translated into the former To are translated anew", async () => {
    const app = await open();
    await app.page.selectOption("#mode", "live");
    await press(app);
    assert.equal((await app.waitCall("start_recording")).to, "de");
    await app.answer("start_recording", true, null);
    await app.emit("transcript", { text: "Hello.", append: true, pending: "", language: "en", done: false, ttft_ms: 0 });
    await app.emit("translation", { text: "Hallo.", append: true, error: null });
    await app.page.selectOption("#to", "fr");
    await app.answer("translate_text", true, "Bonjour.");
    // The session still translates into German.
    await app.emit("transcript", { text: "Good night.", append: true, pending: "", language: "en", done: false, ttft_ms: 0 });
    await app.emit("translation", { text: "Gute Nacht.", append: true, error: null });
    await app.emit("transcript", { text: "Sleep well.", append: true, pending: "", language: "en", done: false, ttft_ms: 0 });
    await app.emit("translation", { text: "Schlaf gut.", append: true, error: null });
    assert.deepEqual(await shown(app), ["French", "Bonjour.", true]);
    // One retranslation at a time: the second sentence waits for the first's answer.
    assert.deepEqual(await app.waitCall("translate_text", 2), { text: "Hello. Good night.", from: "en", to: "fr" });
    assert.equal(await app.pending("translate_text"), 1);
    await app.answer("translate_text", true, "Bonjour. Bonne nuit.");
    assert.deepEqual(await app.waitCall("translate_text", 3), { text: "Hello. Good night. Sleep well.", from: "en", to: "fr" });
    await app.answer("translate_text", true, "Bonjour. Bonne nuit. Dors bien.");
    assert.deepEqual(await shown(app), ["French", "Bonjour. Bonne nuit. Dors bien.", true]);
    await app.close();
  });
});

test("deleting a pack asks first; Cancel and Escape keep it", async () => {
  const app = await open({ model: false, packs: ["de"] });
  const dialog = () => app.eval(() => {
    const d = document.getElementById("delete-dialog");
    return { open: d.open, title: document.getElementById("delete-title").textContent,
      text: document.getElementById("delete-text").textContent, focused: document.activeElement.textContent };
  });
  const ask = async () => {
    await app.click("#model-de .danger");
    await app.until(() => document.getElementById("delete-dialog").open);
  };
  const deletes = async () => (await app.calls("delete_language")).length;

  await ask();
  assert.deepEqual(await dialog(), {
    open: true, title: "Delete German?", focused: "Cancel",
    text: "The German language pack (220 MB) will be removed from this computer. Translating to or from German needs it downloaded again.",
  });
  await app.page.keyboard.press("Escape");
  assert.equal((await dialog()).open, false);
  await ask();
  await app.click("#delete-dialog button[value=cancel]");
  assert.equal((await dialog()).open, false);
  // Enter takes the default button, Cancel.
  await ask();
  await app.page.keyboard.press("Enter");
  assert.equal((await dialog()).open, false);
  await app.settle();
  assert.equal(await deletes(), 0);
  assert.equal(await app.text("#model-de .model-action"), "✓ Installed\nDelete");

  await ask();
  const refreshes = (await app.calls("get_status")).length;
  await app.setAuto("get_status", ok(status()));
  await app.click("#delete-dialog button[value=delete]");
  assert.deepEqual(await app.waitCall("delete_language"), { code: "de" });
  await app.answer("delete_language", true, null);
  await app.waitCall("get_status", refreshes + 1);
  await app.until(() => document.querySelector("#model-de .model-action")?.innerText === "Download · 220 MB");
  assert.equal(await deletes(), 1);
  await app.close();
});

test("a failed download of the first row shows its failure in view", async () => {
  const app = await open({ model: false, packs: [], extra: { download: ok() } });
  const inView = (selector) => app.eval((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return r.top >= 0 && r.bottom <= innerHeight && r.height > 0;
  }, selector);
  assert.equal(await inView("#setup-error"), false, "the footer starts below the fold");
  await app.setAuto("get_status", ok(status({ downloading: ["de"] })));
  await app.click("#model-de .model-action button");
  await app.waitCall("download");
  await app.until(() => document.querySelector("#model-de .model-action")?.innerText === "Cancel");
  await app.setAuto("get_status", ok(status()));
  await app.emit("download", { id: "de", done: 0, total: 0, finished: true, error: "download failed: https://x/de.zip: HTTP 404" });
  await app.until(() => document.querySelector("#model-de .model-action")?.innerText === "Download · 220 MB");
  assert.equal(await app.textContent("#setup-error"), "German: download failed: https://x/de.zip: HTTP 404");
  assert.equal(await inView("#setup-error"), true);
  assert.equal(await inView("#model-de"), true, "the row that was clicked stays in view");
  await app.close();
});

// The status line: its text, whether as an error, and whether Dismiss shows.
const statusLine = (app) => app.eval(() => ({
  text: document.getElementById("status").textContent,
  error: document.getElementById("status").classList.contains("error"),
  dismiss: !document.getElementById("status-dismiss").hidden,
}));
const kept = (text) => ({ text, error: true, dismiss: true });
const EMPTY = { text: "", error: false, dismiss: false };
const HOUR = 3_600_000;

test("a message of lost or unsaved data stays until it is dismissed; other messages fade over it", async () => {
  const app = await open();
  await app.emit("meeting-started", MEETING);
  await app.emit("error", LOST_BLOCK, { lasting: MEETING });
  assert.deepEqual(await statusLine(app), kept(LOST_BLOCK));
  await app.page.clock.runFor(HOUR);
  assert.deepEqual(await statusLine(app), kept(LOST_BLOCK));

  // Each ordinary message shows for its time, then gives the line back.
  const ordinary = [
    { event: "notice", text: "Didn't catch that. Try again a little closer to the microphone.", error: false, ms: 5000 },
    { event: "error", text: "Microphone problem: the device was unplugged", error: true, ms: 9000 },
  ];
  for (const m of ordinary) {
    await app.emit(m.event, m.text);
    const shown = { text: m.text, error: m.error, dismiss: false };
    assert.deepEqual(await statusLine(app), shown);
    await app.page.clock.runFor(m.ms - 100);
    assert.deepEqual(await statusLine(app), shown, `${m.event} faded early`);
    await app.page.clock.runFor(200);
    assert.deepEqual(await statusLine(app), kept(LOST_BLOCK), `after the ${m.event}`);
  }

  // The meeting's last word on its file replaces what it said before.
  await app.emit("error", LACKS, { lasting: MEETING });
  assert.deepEqual(await statusLine(app), kept(LACKS));
  await app.page.clock.runFor(HOUR);
  assert.deepEqual(await statusLine(app), kept(LACKS));
  await app.click("#status-dismiss");
  assert.deepEqual(await statusLine(app), EMPTY);
  await app.page.clock.runFor(HOUR);
  assert.deepEqual(await statusLine(app), EMPTY);
  await app.close();
});

test("a meeting saved after all settles its own unsaved block, not another file's loss", async () => {
  const EARLIER = "/home/a/Documents/Quorvel Translator/Meeting 2026-12-16 11.00.md";
  const EARLIER_LACKS = "Couldn't save the meeting transcript: Meeting 2026-12-16 11.00.md lacks 2 of 5 blocks: No space left on device (os error 28)";
  const app = await open();
  // The earlier meeting's end is told after the next one has started.
  await app.emit("meeting-started", MEETING);
  await app.emit("error", EARLIER_LACKS, { lasting: EARLIER });
  await app.emit("error", LOST_BLOCK, { lasting: MEETING });
  assert.deepEqual(await statusLine(app), kept(LOST_BLOCK));
  await app.emit("meeting-saved", MEETING);
  assert.deepEqual(await statusLine(app), { text: "Saved Meeting 2026-12-16 12.00.md", error: false, dismiss: false });
  await app.page.clock.runFor(5100);
  assert.deepEqual(await statusLine(app), kept(EARLIER_LACKS));
  await app.page.clock.runFor(HOUR);
  assert.deepEqual(await statusLine(app), kept(EARLIER_LACKS));
  await app.close();
});

test("Dismiss is a button named so, described by the message, and works from the keyboard", async () => {
  const EARLIER = "/home/a/Documents/Quorvel Translator/Meeting 2026-12-16 11.00.md";
  const app = await open();
  await app.emit("meeting-started", MEETING);
  await app.emit("error", "Couldn't save the meeting transcript: Meeting 2026-12-16 11.00.md lacks 2 of 5 blocks: Input/output error (os error 5)",
    { lasting: EARLIER });
  await app.emit("error", LACKS, { lasting: MEETING });
  assert.equal(await app.page.getByRole("status").textContent(), LACKS);
  const dismiss = app.page.getByRole("button", { name: "Dismiss", exact: true });
  assert.equal(await dismiss.isVisible(), true);
  assert.equal(await app.eval(() => document.getElementById(document.getElementById("status-dismiss").getAttribute("aria-describedby"))?.id), "status");

  // Tab from the last control before it reaches it; Enter dismisses the
  // newest message and the one before shows, with the focus kept.
  await app.page.focus("#open-file");
  await app.page.keyboard.press("Tab");
  assert.equal(await app.eval(() => document.activeElement.id), "status-dismiss");
  await app.page.keyboard.press("Enter");
  assert.equal((await statusLine(app)).text.includes("lacks 2 of 5 blocks"), true);
  assert.equal(await app.eval(() => document.activeElement.id), "status-dismiss");
  // The last one gone, the focus moves on to the next control.
  await app.page.keyboard.press("Enter");
  assert.deepEqual(await statusLine(app), EMPTY);
  assert.equal(await app.eval(() => document.activeElement.id), "reveal");
  assert.equal((await app.calls("start_recording")).length, 0);
  await app.close();
});

// "Show file" follows the message in the status line: a lasting message about
// a file brings its link back with it, whatever was shown over it meanwhile.
test("a lasting message comes back with its Show file link", async () => {
  const EARLIER = "/home/a/Documents/Quorvel Translator/Meeting 2026-12-16 11.00.md";
  const EARLIER_LACKS = "Couldn't save the meeting transcript: Meeting 2026-12-16 11.00.md lacks 2 of 5 blocks: No space left on device (os error 28)";
  const app = await open({ extra: { start_recording: ok(), reveal_file: ok() } });
  await app.emit("error", EARLIER_LACKS, { lasting: EARLIER });
  assert.deepEqual(await statusLine(app), kept(EARLIER_LACKS));
  assert.equal(await app.visible("#reveal"), true);

  // A recording starts (the page forgets the last meeting's file) and its result covers the line.
  await press(app);
  await app.waitCall("start_recording");
  await release(app);
  await app.waitCall("stop_recording");
  await app.emit("transcript", { text: "Hello.", append: false, pending: "", language: "en", done: true, ttft_ms: 120 });
  await app.emit("session-ended", null);
  await ready(app);
  assert.deepEqual(await statusLine(app), { text: "✓ Offline · first word in 120 ms", error: false, dismiss: false });
  assert.equal(await app.visible("#reveal"), false, "the result is about no file");

  await app.page.clock.runFor(5100);
  assert.deepEqual(await statusLine(app), kept(EARLIER_LACKS));
  assert.equal(await app.visible("#reveal"), true);
  await app.click("#reveal");
  assert.deepEqual(await app.waitCall("reveal_file"), { path: EARLIER });
  await app.close();
});

// The core's word that the blocks which waited are in the file after all
// settles the lasting message about that file.
test("a notice about a lasting message's file settles it", async () => {
  const WRITTEN = "The blocks that waited are now written to Meeting 2026-12-16 12.00.md.";
  const app = await open({ extra: { reveal_file: ok() } });
  await app.emit("error", LOST_BLOCK, { lasting: MEETING });
  await app.emit("notice", WRITTEN, { lasting: MEETING });
  assert.deepEqual(await statusLine(app), { text: WRITTEN, error: false, dismiss: false });
  assert.equal(await app.visible("#reveal"), true);
  await app.click("#reveal");
  assert.deepEqual(await app.waitCall("reveal_file"), { path: MEETING });
  await app.page.clock.runFor(5100);
  assert.deepEqual(await statusLine(app), EMPTY);
  await app.page.clock.runFor(HOUR);
  assert.deepEqual(await statusLine(app), EMPTY);
  await app.close();
});

// A meeting the user may walk away from: that it did not start stays in the
// status line until dismissed or until the next start.
test("a meeting that did not start says so until it is dismissed or started again", async () => {
  const NOT_STARTED = "The meeting didn't start: couldn't write its transcript in /home/a/Documents/Quorvel Translator: not enough disk space: No space left on device (os error 28)";
  const app = await open();
  await app.page.selectOption("#mode", "meeting");
  for (const end of ["dismissed", "started again"]) {
    await press(app);
    await app.answer("start_recording", false, NOT_STARTED);
    await app.until(() => document.getElementById("talk-label").textContent === "Start meeting");
    assert.deepEqual(await statusLine(app), kept(NOT_STARTED), end);
    assert.equal(await app.visible("#reveal"), false, "there is no file to show");
    await app.page.clock.runFor(HOUR);
    assert.deepEqual(await statusLine(app), kept(NOT_STARTED), end);
    if (end === "dismissed") {
      await app.click("#status-dismiss");
    } else {
      await press(app);
      await app.waitPending("start_recording");
    }
    assert.deepEqual(await statusLine(app), EMPTY, end);
  }
  await app.answer("start_recording", true, null);
  await app.emit("meeting-started", MEETING);
  assert.equal(await app.textContent("#status"), "Recording a meeting · saving to Meeting 2026-12-16 12.00.md");
  await app.close();
});

test("what the end of the last run could not finish shows at the start until it is dismissed", async () => {
  const NOTES = [
    "The program ended before this was done, so it was lost: the last words of the meeting.",
    "The program ended before this was done: the words of a dictation. What was recognised of them was put on the clipboard: \u201cTurn on the kitchen light.\u201d",
  ];
  const app = await App.open(browser, "index.html", {
    auto: { get_status: ok(status({ model: true, packs: ["de"], notes: NOTES })), set_target_language: ok() },
  });
  await app.until(() => !document.getElementById("main").hidden);
  assert.deepEqual(await statusLine(app), kept(NOTES[1]));
  await app.page.clock.runFor(HOUR);
  assert.deepEqual(await statusLine(app), kept(NOTES[1]));
  await app.click("#status-dismiss");
  assert.deepEqual(await statusLine(app), kept(NOTES[0]));
  await app.click("#status-dismiss");
  assert.deepEqual(await statusLine(app), EMPTY);
  await app.close();
});
