// Opens the compiled-in pages in Debian's Chromium with the real page bridge
// (src/shell/bridge.js + event-RshfDNcB.js) over a scripted transport: every
// command call is recorded and answered by the test, and every event is sent
// by the test, as the shell would deliver it.
import { chromium } from "playwright-core";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const frontend = join(root, "frontend");
const bridgeScript = readFileSync(join(root, "src", "shell", "bridge.js"), "utf8");
export const ORIGIN = "http://quorvel.test";
// The longest a test waits for what must happen, as the GUI tests' guard: a busy two-core machine
// stretches what takes a second on an idle one to a minute.
const HANG_GUARD = 240_000;

const TYPES = { html: "text/html", js: "text/javascript", css: "text/css" };
const hash = (file) => `'sha256-${createHash("sha256").update(readFileSync(join(frontend, file))).digest("base64")}'`;
// The policy the shell sends with both pages: no inline script can run.
const POLICY = [
  "default-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  `script-src 'self' ${["assets/main-BnIBlGSp.js", "assets/event-RshfDNcB.js", "assets/widget-a3JR1Vew.js"].map(hash).join(" ")}`,
].join("; ");

// The transport behind the bridge object, installed before the bridge itself.
function fakeTransport() {
  const test = {
    calls: [],
    auto: {},
    listeners: {},
    listenOrder: [],
    nextListener: 1,
    post(message) {
      const m = JSON.parse(message);
      if (m.cmd === "plugin:event|listen") {
        const id = test.nextListener++;
        (test.listeners[m.args.event] ||= []).push(id);
        test.listenOrder.push([m.args.event, m.args.target]);
        return Promise.resolve(JSON.stringify({ ok: true, value: id }));
      }
      const call = { cmd: m.cmd, args: m.args, settled: false };
      test.calls.push(call);
      return new Promise((resolve) => {
        call.answer = (ok, value) => {
          call.settled = true;
          resolve(JSON.stringify({ ok, value: value === undefined ? null : value }));
        };
        const auto = test.auto[m.cmd];
        if (auto) call.answer(auto.ok, auto.value);
      });
    },
    // `lasting`: the subject of a message kept until dismissed, as the shell sends one.
    emit(event, payload, lasting) {
      window.__QUORVEL_INTERNALS__.deliver(event, JSON.stringify(payload), JSON.stringify(test.listeners[event] || []),
        lasting === undefined ? "" : JSON.stringify(lasting));
    },
    // Answers the oldest unanswered call of `cmd`.
    answer(cmd, ok, value) {
      const call = test.calls.find((c) => c.cmd === cmd && !c.settled);
      if (!call) throw new Error(`no unanswered call of ${cmd}`);
      call.answer(ok, value);
    },
  };
  window.__test = test;
  window.webkit = { messageHandlers: { quorvel: { postMessage: (message) => test.post(message) } } };
}

// Chromium starts with a fresh temporary profile of its own (Playwright's
// default), never a downloaded browser.
export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    timeout: HANG_GUARD,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

export class App {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
    page.on("pageerror", (error) => this.errors.push(String(error)));
    page.on("console", (msg) => { if (msg.type() === "error") this.errors.push(msg.text()); });
  }

  // A fresh context for `file`, with the page's clock faked and paused and `auto` replies
  // ({command: {ok, value}}) in place before its script runs.
  static async open(browser, file, { auto = {}, colorScheme = "light", storage = null } = {}) {
    const context = await browser.newContext({ colorScheme, viewport: file === "widget.html" ? { width: 440, height: 84 } : { width: 620, height: 680 } });
    await context.route(`${ORIGIN}/**`, (route) => {
      const path = new URL(route.request().url()).pathname.slice(1) || "index.html";
      let body;
      try {
        body = readFileSync(join(frontend, path));
      } catch {
        return route.fulfill({ status: 404, body: "" });
      }
      const type = TYPES[path.split(".").pop()];
      const headers = { "content-type": type };
      if (type === "text/html") headers["content-security-policy"] = POLICY;
      return route.fulfill({ status: 200, headers, body });
    });
    // Playwright's own waits (a navigation, a click) only guard against a hang too.
    context.setDefaultTimeout(HANG_GUARD);
    const page = await context.newPage();
    // Paused from the start: page time moves only with runFor/fastForward, however slow the machine.
    await page.clock.pauseAt(new Date("2026-12-16T12:00:00Z"));
    await page.addInitScript(fakeTransport);
    await page.addInitScript(({ auto, storage }) => {
      Object.assign(window.__test.auto, auto);
      // Seeded once, so that a reload finds what the page itself stored.
      if (storage && !sessionStorage.getItem("seeded")) {
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem("seeded", "1");
      }
    }, { auto, storage });
    await page.addInitScript(bridgeScript);
    const app = new App(context, page);
    await page.goto(`${ORIGIN}/${file}`);
    return app;
  }

  async close() {
    await this.context.close();
    assert.deepEqual(this.errors, [], "the page reported errors");
  }

  eval(fn, arg) { return this.page.evaluate(fn, arg); }

  // Waits until `fn` in the page gives a truthy value; the deadline (real time) only guards against a hang.
  async until(fn, arg, what = String(fn)) {
    const deadline = Date.now() + HANG_GUARD;
    for (;;) {
      const value = await this.page.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    }
  }

  calls(cmd) {
    return this.eval((cmd) => window.__test.calls.filter((c) => !cmd || c.cmd === cmd).map((c) => c.args), cmd);
  }
  async waitCall(cmd, count = 1) {
    await this.until(([cmd, count]) => window.__test.calls.filter((c) => c.cmd === cmd).length >= count, [cmd, count], `${count} call(s) of ${cmd}`);
    return (await this.calls(cmd))[count - 1];
  }
  pending(cmd) {
    return this.eval((cmd) => window.__test.calls.filter((c) => c.cmd === cmd && !c.settled).length, cmd);
  }
  async answer(cmd, ok, value) {
    await this.waitPending(cmd);
    await this.eval(([cmd, ok, value]) => window.__test.answer(cmd, ok, value), [cmd, ok, value]);
    await this.settle();
  }
  async waitPending(cmd) {
    await this.until((cmd) => window.__test.calls.some((c) => c.cmd === cmd && !c.settled), cmd, `a pending ${cmd}`);
  }
  async setAuto(cmd, reply) {
    await this.eval(([cmd, reply]) => { if (reply) window.__test.auto[cmd] = reply; else delete window.__test.auto[cmd]; }, [cmd, reply]);
  }
  async emit(event, payload, { lasting } = {}) {
    await this.eval(([event, payload, lasting]) => window.__test.emit(event, payload, lasting ?? undefined),
      [event, payload, lasting ?? null]);
    await this.settle();
  }
  // Lets the page's promise chains run to their end.
  async settle() {
    await this.eval(async () => { for (let i = 0; i < 50; i++) await Promise.resolve(); });
  }
  text(selector) { return this.page.locator(selector).innerText(); }
  textContent(selector) { return this.eval((s) => document.querySelector(s).textContent, selector); }
  visible(selector) { return this.page.locator(selector).isVisible(); }
  attr(selector, name) { return this.page.locator(selector).getAttribute(name); }
  disabled(selector) { return this.eval((s) => document.querySelector(s).disabled, selector); }
  classes(selector) { return this.eval((s) => [...document.querySelector(s).classList], selector); }
  click(selector) { return this.page.locator(selector).click(); }
}

// get_status replies.
const LANGS = [
  ["en", "English", true, 0], ["de", "German", true, 220_000_000], ["fr", "French", true, 180_400_000],
  ["es", "Spanish", true, 160_000_000], ["it", "Italian", true, 150_000_000], ["nl", "Dutch", true, 140_000_000],
  ["pl", "Polish", true, 130_000_000], ["ar", "Arabic", false, 90_000_000],
];
export function status({ model = false, ready = model, packs = [], downloading = [], notes = [] } = {}) {
  return {
    quorvel_installed: model,
    quorvel_ready: ready,
    quorvel_size: 16919407,
    languages: LANGS.map(([code, name, spoken, size]) => ({ code, name, spoken, installed: code === "en" || packs.includes(code), size })),
    downloading,
    last_end_notes: notes,
  };
}
export const ok = (value = null) => ({ ok: true, value });
export const fail = (text) => ({ ok: false, value: text });
