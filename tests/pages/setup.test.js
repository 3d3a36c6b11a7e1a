// Start-up, the setup view through whole downloads, deleting, the From and To
// lists and the missing-pack banner.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, App, status, ok, fail } from "./harness.js";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const open = (reply, extra = {}) =>
  App.open(browser, "index.html", { auto: { get_status: reply, set_target_language: ok(), ...extra } });
const shown = (app) => app.eval(() => ({ setup: !document.getElementById("setup").hidden, main: !document.getElementById("main").hidden }));

test("start-up chooses the view from the status", async (t) => {
  const cases = [
    { name: "fresh install", reply: ok(status()), view: { setup: true, main: false }, to: "de", statusText: "" },
    { name: "model only", reply: ok(status({ model: true })), view: { setup: false, main: true }, to: "de", statusText: "" },
    { name: "model loading", reply: ok(status({ model: true, ready: false })), view: { setup: false, main: true }, to: "de", statusText: "Loading speech model…" },
    { name: "packs", reply: ok(status({ model: true, packs: ["fr", "it"] })), view: { setup: false, main: true }, to: "fr", statusText: "" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const app = await open(c.reply);
      await app.waitCall("set_target_language");
      await app.until(() => !document.getElementById("setup").hidden || !document.getElementById("main").hidden);
      assert.deepEqual(await shown(app), c.view);
      assert.deepEqual(await app.calls("set_target_language"), [{ code: c.to }]);
      assert.equal(await app.eval(() => document.getElementById("to").value), c.to);
      assert.equal(await app.textContent("#status"), c.statusText);
      // Listeners registered in order, all for every target.
      assert.deepEqual(await app.eval(() => window.__test.listenOrder), [
        "transcript", "translation", "meeting-started", "meeting-saved", "level", "notice", "error",
        "session-ended", "download", "status-changed"].map((e) => [e, { kind: "Any" }]));
      // "Start translating" follows readiness, not installation.
      assert.equal(await app.disabled("#setup-done"), !(c.reply.value.quorvel_ready));
      await app.page.clock.runFor(5000);
      assert.equal(await app.textContent("#status"), "");
      await app.close();
    });
  }

  await t.test("status failure is a sticky error", async () => {
    const app = await open(fail("internal error: the job crashed"));
    await app.until(() => document.getElementById("status").textContent !== "");
    assert.equal(await app.textContent("#status"), "internal error: the job crashed");
    assert.deepEqual(await app.classes("#status"), ["error"]);
    assert.equal(await app.visible("#status"), true);
    assert.equal((await app.calls("set_target_language")).length, 0);
    await app.page.clock.runFor(60_000);
    assert.equal(await app.textContent("#status"), "internal error: the job crashed");
    await app.close();
  });
});

test("setup rows: the static texts and the language rows", async () => {
  const app = await open(ok(status({ packs: ["de"] })));
  await app.until(() => !document.getElementById("setup").hidden);
  assert.equal(await app.textContent("#model-quorvel .muted"), "Quorvel · 17 MB · required");
  assert.equal(await app.text("#model-quorvel .model-action"), "Download · 17 MB");
  assert.equal(await app.visible("#model-quorvel progress"), false);
  const rows = await app.eval(() => [...document.querySelectorAll("#language-list > li")].map((li) => [
    li.id, li.className, li.querySelector(".model-info b, .model-info strong").textContent,
    li.querySelector(".model-info .muted").textContent, li.querySelector(".model-action").innerText]));
  assert.deepEqual(rows, [
    ["model-de", "model", "German", "English ⇄ German", "✓ Installed\nDelete"],
    ["model-fr", "model", "French", "English ⇄ French", "Download · 180 MB"],
    ["model-es", "model", "Spanish", "English ⇄ Spanish", "Download · 160 MB"],
    ["model-it", "model", "Italian", "English ⇄ Italian", "Download · 150 MB"],
    ["model-nl", "model", "Dutch", "English ⇄ Dutch", "Download · 140 MB"],
    ["model-pl", "model", "Polish", "English ⇄ Polish", "Download · 130 MB"],
    ["model-ar", "model", "Arabic", "English → Arabic · translate into only", "Download · 90 MB"],
  ]);
  assert.deepEqual(await app.classes("#model-de .model-action button"), ["ghost", "danger"]);
  assert.deepEqual(await app.classes("#model-fr .model-action button"), ["primary", "small"]);
  await app.close();
});

test("a language download: progress, cancel, failure, success, delete", async () => {
  const app = await open(ok(status()));
  await app.until(() => !document.getElementById("setup").hidden);
  await app.eval(() => { document.getElementById("setup-error").textContent = "old failure"; });

  // Request: the row shows Cancel and an indeterminate bar once the core lists it.
  await app.setAuto("get_status", ok(status({ downloading: ["de"] })));
  await app.click("#model-de .model-action button");
  assert.deepEqual(await app.waitCall("download"), { id: "de" });
  assert.equal(await app.textContent("#setup-error"), "");
  await app.answer("download", true, null);
  await app.until(() => document.querySelector("#model-de .model-action")?.innerText === "Cancel");
  assert.equal(await app.visible("#model-de progress"), true);
  assert.equal(await app.eval(() => document.querySelector("#model-de progress").hasAttribute("value")), false);

  await app.emit("download", { id: "de", done: 55_000_000, total: 220_000_000, finished: false, error: null });
  assert.deepEqual(await app.eval(() => { const p = document.querySelector("#model-de progress"); return [p.max, p.value]; }), [220_000_000, 55_000_000]);

  // Cancel: only the flag is set; the last event ends the row silently.
  await app.click("#model-de .model-action button");
  assert.deepEqual(await app.waitCall("cancel_download"), { id: "de" });
  const refreshes = (await app.calls("get_status")).length;
  await app.setAuto("get_status", ok(status()));
  await app.emit("download", { id: "de", done: 0, total: 0, finished: true, error: "cancelled" });
  await app.waitCall("get_status", refreshes + 1);
  await app.until(() => document.querySelector("#model-de .model-action")?.innerText === "Download · 220 MB");
  assert.equal(await app.textContent("#setup-error"), "");
  assert.equal(await app.textContent("#status"), "");

  // Failure: both lines, the status line empties after 9 s, the row offers the download again.
  await app.emit("download", { id: "de", done: 0, total: 0, finished: true, error: "download failed: https://x/de.zip: HTTP 404" });
  assert.equal(await app.textContent("#setup-error"), "German: download failed: https://x/de.zip: HTTP 404");
  // The core's "download failed" is said once.
  assert.equal(await app.textContent("#status"), "German download failed: https://x/de.zip: HTTP 404");
  assert.deepEqual(await app.classes("#status"), ["error"]);
  await app.page.clock.runFor(8900);
  assert.notEqual(await app.textContent("#status"), "");
  await app.page.clock.runFor(200);
  assert.equal(await app.textContent("#status"), "");
  assert.equal(await app.textContent("#setup-error"), "German: download failed: https://x/de.zip: HTTP 404");

  // Success.
  await app.setAuto("get_status", ok(status({ packs: ["de"] })));
  await app.emit("download", { id: "de", done: 0, total: 0, finished: true, error: null });
  await app.until(() => document.querySelector("#model-de .model-action")?.innerText === "✓ Installed\nDelete");

  // Delete (confirmed in its dialog), refused and then done; the status is asked again each time.
  await app.click("#model-de .danger");
  await app.click("#delete-dialog button[value=delete]");
  assert.deepEqual(await app.waitCall("delete_language"), { code: "de" });
  let before = (await app.calls("get_status")).length;
  await app.answer("delete_language", false, "could not delete /data/models/packs/de_en");
  assert.equal(await app.textContent("#status"), "could not delete /data/models/packs/de_en");
  await app.waitCall("get_status", before + 1);
  await app.setAuto("get_status", ok(status()));
  await app.click("#model-de .danger");
  await app.click("#delete-dialog button[value=delete]");
  await app.answer("delete_language", true, null);
  await app.until(() => document.querySelector("#model-de .model-action")?.innerText === "Download · 220 MB");
  await app.close();
});

test("sizes under 1 MB read in kB; a language with nothing to download is not installed", async () => {
  // Polish left out of the download list (no packs, nothing installed); small Arabic, French and Italian packs.
  const reply = status({ model: true, packs: ["ar"] });
  const sizes = { fr: 999_499, it: 400, es: 999_500, pl: 0, ar: 650_000 };
  for (const lang of reply.languages) if (lang.code in sizes) lang.size = sizes[lang.code];
  const app = await open(ok(reply));
  await app.until(() => !document.getElementById("main").hidden);
  await app.click("#manage");
  const actions = await app.eval(() => Object.fromEntries([...document.querySelectorAll("#language-list > li")].map(
    (li) => [li.id, li.querySelector(".model-action").innerText])));
  assert.deepEqual(actions, {
    "model-de": "Download · 220 MB", "model-fr": "Download · 999 kB", "model-es": "Download · 1 MB",
    "model-it": "Download · 1 kB", "model-nl": "Download · 140 MB", "model-pl": "Download · 0 kB",
    "model-ar": "✓ Installed\nDelete",
  });
  // Not installed, in the lists and the banner too.
  const to = await app.eval(() => [...document.getElementById("to").options].map((o) => o.text));
  assert.equal(to[6], "Polish (not downloaded)");
  await app.click("#setup-done");
  await app.page.selectOption("#to", "pl");
  assert.equal(await app.textContent("#missing-text"), "Translating needs the Polish language pack (0 kB).");
  await app.page.selectOption("#to", "it");
  assert.equal(await app.textContent("#missing-text"), "Translating needs the Italian language pack (1 kB).");
  // The confirmation before a deletion names the size the same way.
  await app.click("#manage");
  await app.click("#model-ar .danger");
  assert.equal(await app.textContent("#delete-text"),
    "The Arabic language pack (650 kB) will be removed from this computer. Translating to or from Arabic needs it downloaded again.");
  await app.close();
});

test("the speech model: a download running at load, failure, readiness through status-changed", async () => {
  const app = await open(ok(status({ downloading: ["quorvel"] })));
  await app.until(() => !document.getElementById("setup").hidden);
  assert.equal(await app.text("#model-quorvel .model-action"), "Cancel");
  assert.equal(await app.visible("#model-quorvel progress"), true);
  await app.emit("download", { id: "quorvel", done: 1000, total: 16919407, finished: false, error: null });
  await app.setAuto("get_status", ok(status()));
  await app.emit("download", { id: "quorvel", done: 0, total: 0, finished: true, error: "the download is corrupt (checksum mismatch); please retry" });
  assert.equal(await app.textContent("#setup-error"), "Speech model: the download is corrupt (checksum mismatch); please retry");
  assert.equal(await app.textContent("#status"), "Speech model download failed: the download is corrupt (checksum mismatch); please retry");
  await app.until(() => document.querySelector("#model-quorvel .model-action").innerText === "Download · 17 MB");
  assert.equal(await app.visible("#model-quorvel progress"), false);

  // A rejected request: shown, and the status is asked again all the same.
  const asked = (await app.calls("get_status")).length;
  await app.setAuto("download", { ok: false, value: "unknown download 'quorvel'" });
  await app.click("#model-quorvel .model-action button");
  await app.waitCall("get_status", asked + 1);
  assert.equal(await app.textContent("#status"), "unknown download 'quorvel'");
  assert.equal(await app.textContent("#setup-error"), "");

  // Installed, loading, then ready after status-changed.
  await app.setAuto("get_status", ok(status({ model: true, ready: false })));
  await app.emit("download", { id: "quorvel", done: 0, total: 0, finished: true, error: null });
  await app.until(() => document.querySelector("#model-quorvel .model-action").innerText === "✓ Installed");
  assert.equal(await app.disabled("#setup-done"), true);
  await app.setAuto("get_status", ok(status({ model: true })));
  await app.emit("status-changed", null);
  await app.until(() => !document.getElementById("setup-done").disabled);
  await app.click("#setup-done");
  assert.deepEqual(await shown(app), { setup: false, main: true });
  // "Languages…" goes back without asking the status.
  const count = (await app.calls("get_status")).length;
  await app.click("#manage");
  assert.deepEqual(await shown(app), { setup: true, main: false });
  assert.equal((await app.calls("get_status")).length, count);
  await app.close();
});

test("the From and To lists and the missing-pack banner", async () => {
  const app = await open(ok(status({ model: true })));
  await app.until(() => !document.getElementById("main").hidden);
  const options = (id) => app.eval((id) => [...document.getElementById(id).options].map((o) => `${o.value}:${o.text}`), id);
  assert.deepEqual(await options("from"), ["auto:Detect language", "en:English", "de:German (not downloaded)", "fr:French (not downloaded)",
    "es:Spanish (not downloaded)", "it:Italian (not downloaded)", "nl:Dutch (not downloaded)", "pl:Polish (not downloaded)"]);
  assert.equal((await options("to")).at(-1), "ar:Arabic (not downloaded)");
  assert.equal((await options("to"))[0], "en:English");
  assert.equal(await app.textContent("#target-lang"), "German");
  assert.equal(await app.disabled("#swap"), true);
  assert.equal(await app.textContent("#missing-text"), "Translating needs the German language pack (220 MB).");

  // A transcript in French with From on "Detect language": To first, then the detected language.
  await app.emit("transcript", { text: "Bonjour.", append: false, pending: "", language: "fr", done: true, ttft_ms: 0 });
  assert.equal(await app.textContent("#missing-text"), "Translating needs the German and French language pack (400 MB).");
  // The same code twice is named once.
  await app.page.selectOption("#to", "fr");
  assert.equal(await app.textContent("#missing-text"), "Translating needs the French language pack (180 MB).");
  assert.deepEqual((await app.calls("set_target_language")).at(-1), { code: "fr" });
  assert.equal(await app.textContent("#target-lang"), "French");

  // Arabic: a target only; swap disabled. English as To: nothing missing when From is English.
  assert.equal((await options("from")).some((o) => o.startsWith("ar:")), false);
  await app.page.selectOption("#from", "en");
  assert.equal(await app.disabled("#swap"), false);
  await app.page.selectOption("#to", "ar");
  assert.equal(await app.disabled("#swap"), true);
  await app.page.selectOption("#to", "en");
  assert.equal(await app.visible("#missing"), false);

  // The banner's Download starts each missing language, To first; the refresh shows "Downloading …".
  await app.page.selectOption("#to", "de");
  await app.page.selectOption("#from", "pl");
  await app.setAuto("get_status", ok(status({ model: true, downloading: ["de", "pl"] })));
  await app.setAuto("download", ok());
  await app.click("#missing-download");
  await app.waitCall("download", 2);
  assert.deepEqual(await app.calls("download"), [{ id: "de" }, { id: "pl" }]);
  await app.until(() => document.getElementById("missing-text").textContent === "Downloading German and Polish…");
  assert.equal(await app.visible("#missing-download"), false);
  // Choices survive every refresh; only the marks change.
  await app.setAuto("get_status", ok(status({ model: true, packs: ["de", "pl"] })));
  await app.emit("status-changed", null);
  await app.until(() => document.getElementById("missing").hidden);
  assert.deepEqual(await app.eval(() => [document.getElementById("from").value, document.getElementById("to").value,
    document.getElementById("to").selectedOptions[0].text]), ["pl", "de", "German"]);
  await app.close();
});

test("a newer status message replaces an older one and gets its own time", async () => {
  const app = await open(ok(status({ model: true })));
  await app.until(() => !document.getElementById("main").hidden);
  await app.emit("error", "Microphone problem: gone");
  await app.page.clock.runFor(4000);
  await app.emit("notice", "Hold the button (or the space bar) while you speak.");
  assert.deepEqual(await app.classes("#status"), []);
  await app.page.clock.runFor(4900);
  assert.equal(await app.textContent("#status"), "Hold the button (or the space bar) while you speak.");
  await app.page.clock.runFor(200);
  assert.equal(await app.textContent("#status"), "");
  await app.close();
});
