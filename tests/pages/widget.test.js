// The dictation pill: its phases, words with their pending tail, the level
// meter and the mode button.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, App, ok } from "./harness.js";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const event = (fields) => ({ phase: "listening", text: "", pending: "", mode: "spoken", target: "", message: "", ...fields });
const look = (app) => app.eval(() => {
  const pill = document.getElementById("pill");
  const mode = document.getElementById("mode");
  const span = document.querySelector("#words > span");
  return {
    phase: pill.dataset.phase, words: document.getElementById("words").textContent, spanClass: span.className,
    mode: mode.textContent, dataMode: mode.dataset.mode, disabled: mode.disabled,
    meter: getComputedStyle(document.querySelector(".meter")).visibility,
  };
});

async function open() {
  const app = await App.open(browser, "widget.html", { auto: { set_dictation_mode: ok() } });
  await app.until(() => document.getElementById("mode").textContent !== "");
  return app;
}

test("at load, and the mode button", async () => {
  const app = await open();
  assert.deepEqual(await look(app), { phase: "listening", words: "Listening…", spanClass: "hint", mode: "Your words", dataMode: "spoken", disabled: false, meter: "visible" });
  assert.deepEqual(await app.eval(() => window.__test.listenOrder.map(([e]) => e).sort()), ["dictation", "level"]);
  await app.click("#mode");
  assert.equal(await app.textContent("#mode"), "→ German");
  assert.equal(await app.attr("#mode", "data-mode"), "translated");
  assert.deepEqual(await app.waitCall("set_dictation_mode"), { mode: "translated" });
  await app.click("#mode");
  assert.deepEqual(await app.waitCall("set_dictation_mode", 2), { mode: "spoken" });
  assert.equal(await app.textContent("#mode"), "Your words");
  // A failed switch shows nothing and keeps the clicked label.
  await app.setAuto("set_dictation_mode", { ok: false, value: "Command set_dictation_mode not found" });
  await app.click("#mode");
  await app.waitCall("set_dictation_mode", 3);
  assert.equal(await app.textContent("#mode"), "→ German");
  await app.close();
});

test("phases: words, pending tail, hints, typed and error", async (t) => {
  const app = await open();
  const cases = [
    { name: "listening, empty", e: event({ target: "fr" }), want: { phase: "listening", words: "Listening…", spanClass: "hint", mode: "Your words", dataMode: "spoken", disabled: false, meter: "visible" } },
    { name: "listening, text and tail", e: event({ text: "open the", pending: "window" }), want: { words: "open the window", spanClass: "" } },
    { name: "listening, tail only", e: event({ pending: "open" }), want: { words: "open", spanClass: "" } },
    { name: "target kept when empty", e: event({ mode: "translated" }), want: { mode: "→ French", dataMode: "translated", disabled: false } },
    { name: "working, translated", e: event({ phase: "working", mode: "translated" }), want: { phase: "working", words: "Translating…", spanClass: "hint", disabled: true, meter: "hidden" } },
    { name: "working, spoken", e: event({ phase: "working" }), want: { words: "Typing…", mode: "Your words", disabled: true } },
    { name: "working, with text", e: event({ phase: "working", text: "open the window" }), want: { words: "open the window", spanClass: "" } },
    { name: "recognising, waiting for the engine", e: event({ phase: "recognising", pending: "Waiting for the speech engine…" }), want: { phase: "recognising", words: "Waiting for the speech engine…", spanClass: "", disabled: false, meter: "hidden" } },
    { name: "recognising, words", e: event({ phase: "recognising", text: "open the", pending: "window" }), want: { words: "open the window", disabled: false } },
    { name: "recognising, translated", e: event({ phase: "recognising", mode: "translated" }), want: { words: "Translating…", spanClass: "hint", mode: "→ French", disabled: false } },
    { name: "working, text and tail", e: event({ phase: "working", text: "open the", pending: "window" }), want: { words: "open the window" } },
    { name: "typed", e: event({ phase: "typed", text: "öffne das Fenster", mode: "translated", target: "de" }), want: { phase: "typed", words: "öffne das Fenster", mode: "→ German", disabled: true, meter: "hidden" } },
    { name: "error", e: event({ phase: "error", message: "Didn't catch that." }), want: { phase: "error", words: "Didn't catch that.", mode: "Your words", disabled: true, meter: "hidden" } },
    { name: "unknown target code", e: event({ mode: "translated", target: "xx" }), want: { phase: "listening", mode: "→ xx", disabled: false } },
    { name: "markup stays text", e: event({ text: "<img src=x onerror=\"window.__pwned=1\">" }), want: { words: "<img src=x onerror=\"window.__pwned=1\">" } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await app.emit("dictation", c.e);
      const got = await look(app);
      for (const [key, value] of Object.entries(c.want)) assert.equal(got[key], value, key);
    });
  }
  assert.deepEqual(await app.eval(() => [document.querySelectorAll("img").length, window.__pwned ?? null]), [0, null]);
  // The pending tail is muted; an unknown phase leaves the words.
  await app.emit("dictation", event({ text: "a", pending: "b" }));
  assert.deepEqual(await app.eval(() => [document.querySelector("#words .pending").textContent,
    getComputedStyle(document.querySelector("#words .pending")).color]), [" b", "rgb(161, 161, 166)"]);
  await app.emit("dictation", event({ phase: "other", text: "zzz" }));
  assert.equal(await app.textContent("#words"), "a b");
  await app.close();
});

// After the release the engine may still be recognising: until its last
// answer the mode decides what is typed, so the button switches it; from
// "working" on the words are final and the button is off.
test("the mode button until the engine's last answer", async () => {
  const app = await open();
  await app.emit("dictation", event({ phase: "listening", target: "de" }));
  await app.emit("dictation", event({ phase: "recognising", target: "de" }));
  assert.deepEqual(await look(app), { phase: "recognising", words: "Typing…", spanClass: "hint", mode: "Your words", dataMode: "spoken", disabled: false, meter: "hidden" });
  await app.click("#mode");
  assert.deepEqual(await app.waitCall("set_dictation_mode"), { mode: "translated" });
  // The label and the hint follow the click at once.
  assert.deepEqual(await look(app), { phase: "recognising", words: "Translating…", spanClass: "hint", mode: "→ German", dataMode: "translated", disabled: false, meter: "hidden" });
  // The service reports the mode it will use; the words stay until the outcome.
  await app.emit("dictation", event({ phase: "recognising", text: "open the", mode: "translated" }));
  assert.equal(await app.textContent("#words"), "open the");
  await app.emit("dictation", event({ phase: "working", text: "open the door", mode: "translated" }));
  assert.deepEqual(await look(app), { phase: "working", words: "open the door", spanClass: "", mode: "→ German", dataMode: "translated", disabled: true, meter: "hidden" });
  await app.close();
});

test("level meter and the look of each phase", async () => {
  const app = await open();
  for (const [level, width] of [[0, "0%"], [0.01, "22%"], [0.25, "100%"], [0.2066, "99.9965%"]]) {
    await app.emit("level", level);
    const got = await app.eval(() => document.getElementById("meter-fill").style.width);
    assert.equal(parseFloat(got).toFixed(2), parseFloat(width).toFixed(2), `level ${level}`);
  }
  // The pill leaves a 6 px see-through edge; the page itself is transparent.
  const box = await app.eval(() => {
    const r = document.getElementById("pill").getBoundingClientRect();
    return [r.x, r.y, r.width, r.height, getComputedStyle(document.body).backgroundColor, getComputedStyle(document.documentElement).backgroundColor];
  });
  assert.deepEqual(box, [6, 6, 428, 72, "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
  const dot = () => app.eval(() => { const s = getComputedStyle(document.querySelector(".dot")); return [s.backgroundColor, s.animationName, s.animationDuration]; });
  assert.deepEqual(await dot(), ["rgb(255, 90, 79)", "pulse", "1s"]);
  await app.emit("dictation", event({ phase: "recognising" }));
  assert.deepEqual(await dot(), ["rgb(161, 161, 166)", "pulse", "0.5s"]);
  await app.emit("dictation", event({ phase: "working" }));
  assert.deepEqual(await dot(), ["rgb(161, 161, 166)", "pulse", "0.5s"]);
  await app.emit("dictation", event({ phase: "typed", text: "done" }));
  assert.deepEqual((await dot()).slice(0, 2), ["rgb(52, 199, 89)", "none"]);
  // Levels outside listening move the fill, but the meter stays invisible.
  await app.emit("level", 0.01);
  assert.equal(await app.eval(() => document.getElementById("meter-fill").style.width), "22%");
  assert.equal((await look(app)).meter, "hidden");

  // A long line keeps its newest words: the ellipsis is at the left edge.
  const words = Array.from({ length: 40 }, (_, i) => `word${i}`).join(" ");
  await app.emit("dictation", event({ text: words }));
  const line = await app.eval(() => {
    const w = document.getElementById("words");
    const r = w.getBoundingClientRect();
    const range = document.createRange();
    const text = w.firstChild.firstChild;
    range.setStart(text, text.length - 6);
    range.setEnd(text, text.length);
    const last = range.getBoundingClientRect();
    return { overflows: w.scrollWidth > w.clientWidth, lastVisible: last.right <= r.right + 1 && last.left >= r.left, oneLine: r.height < 25 };
  });
  assert.deepEqual(line, { overflows: true, lastVisible: true, oneLine: true });
  // An error message wraps, in full.
  const message = "could not open the microphone. Check that the sound server (PulseAudio or PipeWire) is running.: Connection refused";
  await app.emit("dictation", event({ phase: "error", message }));
  const wrapped = await app.eval(() => { const w = document.getElementById("words"); return [w.scrollWidth <= w.clientWidth, w.getBoundingClientRect().height > 20]; });
  assert.deepEqual(wrapped, [true, true]);
  await app.close();
});
