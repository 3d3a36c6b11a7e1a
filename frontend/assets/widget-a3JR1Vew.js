import { invoke, listen } from "./event-RshfDNcB.js";

const NAMES = { en: "English", de: "German", fr: "French", es: "Spanish", it: "Italian", nl: "Dutch", pl: "Polish", ar: "Arabic" };

const pill = document.getElementById("pill");
const words = document.getElementById("words");
const fill = document.getElementById("meter-fill");
const modeButton = document.getElementById("mode");

let mode = "spoken";
let target = "de";

function labelMode() {
  modeButton.dataset.mode = mode;
  modeButton.textContent = mode === "spoken" ? "Your words" : `→ ${NAMES[target] ?? target}`;
}

function writeWords(text, pending = "", hint = "") {
  const span = document.createElement("span");
  if (!text && !pending) {
    span.className = "hint";
    span.textContent = hint;
  } else {
    span.textContent = text;
    if (pending) {
      const tail = document.createElement("span");
      tail.className = "pending";
      tail.textContent = text ? ` ${pending}` : pending;
      span.append(tail);
    }
  }
  words.replaceChildren(span);
}

function onDictation(event) {
  const p = event.payload;
  pill.dataset.phase = p.phase;
  mode = p.mode;
  if (p.target) target = p.target;
  labelMode();
  modeButton.disabled = p.phase !== "listening";
  switch (p.phase) {
    case "listening":
      writeWords(p.text, p.pending, "Listening…");
      break;
    case "working":
      writeWords(p.text, p.pending, mode === "translated" ? "Translating…" : "Typing…");
      break;
    case "typed":
      writeWords(p.text);
      break;
    case "error":
      writeWords(p.message);
      break;
    default:
      break;
  }
}

modeButton.addEventListener("click", () => {
  mode = mode === "spoken" ? "translated" : "spoken";
  labelMode();
  invoke("set_dictation_mode", { mode }).catch(() => {});
});
listen("dictation", onDictation).catch(() => {});
listen("level", (event) => {
  fill.style.width = `${Math.min(100, Math.sqrt(event.payload) * 220)}%`;
}).catch(() => {});
labelMode();
