// The main page's look in both schemes: the empty window before a view is
// chosen, the colour variables, what can be selected, right-to-left text and
// the hidden attribute over the sheet's layouts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, App, status, ok } from "./harness.js";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const VARS = ["--bg", "--panel", "--text", "--muted", "--line", "--accent", "--accent-text", "--rec", "--danger", "--placeholder"];
const SCHEMES = {
  light: ["#f5f5f7", "#fff", "#1d1d1f", "#6e6e73", "#d2d2d7", "#0a66d9", "#fff", "#e5392f", "#c4271d", "#a1a1a6"],
  dark: ["#1c1c1e", "#2c2c2e", "#f5f5f7", "#98989d", "#3a3a3c", "#3d8bfd", "#fff", "#ff5a4f", "#ff6961", "#636366"],
};

for (const [scheme, values] of Object.entries(SCHEMES)) {
  test(`${scheme} scheme: an empty window until the status answers, then the variables`, async () => {
    const app = await App.open(browser, "index.html", { colorScheme: scheme, auto: { set_target_language: ok() } });
    await app.waitPending("get_status");
    const empty = await app.eval(() => ({
      setup: getComputedStyle(document.getElementById("setup")).display,
      main: getComputedStyle(document.getElementById("main")).display,
      dialogs: [...document.querySelectorAll("dialog")].map((d) => d.open),
      bg: getComputedStyle(document.documentElement).backgroundColor,
    }));
    const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;
    assert.deepEqual(empty, { setup: "none", main: "none", dialogs: [false, false, false], bg: rgb(values[0]) });
    await app.answer("get_status", true, status({ model: true }));
    assert.deepEqual(await app.eval((vars) => vars.map((v) => getComputedStyle(document.documentElement).getPropertyValue(v).trim()), VARS), values);
    await app.close();
  });
}

test("only the panels' text can be selected; buttons keep the arrow", async () => {
  const app = await App.open(browser, "index.html", { auto: { get_status: ok(status({ model: true })), set_target_language: ok() } });
  await app.until(() => !document.getElementById("main").hidden);
  const looks = await app.eval(() => Object.fromEntries(["#source-text", "#target-text", ".langbar", ".statusbar", "#talk", "#status"].map((s) => {
    const style = getComputedStyle(document.querySelector(s));
    return [s, [style.userSelect || style.webkitUserSelect, style.cursor]];
  })));
  assert.deepEqual(looks, {
    "#source-text": ["text", "text"], "#target-text": ["text", "text"], ".langbar": ["none", "default"],
    ".statusbar": ["none", "default"], "#talk": ["none", "default"], "#status": ["none", "default"],
  });
  await app.close();
});

test("line breaks, right-to-left text, and hidden over the sheet's layouts", async () => {
  const app = await App.open(browser, "index.html", { auto: { get_status: ok(status({ model: true, packs: ["ar"] })), set_target_language: ok() } });
  await app.until(() => !document.getElementById("main").hidden);
  await app.emit("transcript", { text: "first line\nsecond line", append: false, pending: "", language: "en", done: true, ttft_ms: 0 });
  await app.emit("translation", { text: "مرحبا بالعالم", append: false, error: null });
  const got = await app.eval(() => ({
    lines: document.getElementById("source-text").getClientRects()[0].height > 2 * 18,
    direction: getComputedStyle(document.getElementById("target-text")).direction,
    source: getComputedStyle(document.getElementById("source-text")).direction,
    missing: getComputedStyle(document.getElementById("missing")).display,
    reveal: getComputedStyle(document.getElementById("reveal")).display,
  }));
  assert.deepEqual(got, { lines: true, direction: "rtl", source: "ltr", missing: "none", reveal: "none" });
  // The setup view's progress bar stays hidden inside its grid row.
  assert.equal(await app.eval(() => getComputedStyle(document.querySelector("#model-quorvel progress")).display), "none");
  await app.close();
});
