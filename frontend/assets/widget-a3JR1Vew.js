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

// The last event's phase and texts: a click of the mode button writes the words line again.
let shown = { phase: "listening", text: "", pending: "", message: "" };

function showWords() {
  const { phase, text, pending, message } = shown;
  switch (phase) {
    case "listening":
      writeWords(text, pending, "Listening…");
      break;
    case "recognising":
    case "working":
      writeWords(text, pending, mode === "translated" ? "Translating…" : "Typing…");
      break;
    case "typed":
      writeWords(text);
      break;
    case "error":
      writeWords(message);
      break;
    default:
      break;
  }
}

function onDictation(event) {
  const p = event.payload;
  pill.dataset.phase = p.phase;
  mode = p.mode;
  if (p.target) target = p.target;
  labelMode();
  // The mode decides what is typed until the engine's last answer has come.
  modeButton.disabled = p.phase !== "listening" && p.phase !== "recognising";
  shown = { phase: p.phase, text: p.text, pending: p.pending, message: p.message };
  showWords();
}

modeButton.addEventListener("click", () => {
  mode = mode === "spoken" ? "translated" : "spoken";
  labelMode();
  showWords();
  invoke("set_dictation_mode", { mode }).catch(() => {});
});
listen("dictation", onDictation).catch(() => {});
listen("level", (event) => {
  fill.style.width = `${Math.min(100, Math.sqrt(event.payload) * 220)}%`;
}).catch(() => {});
labelMode();
