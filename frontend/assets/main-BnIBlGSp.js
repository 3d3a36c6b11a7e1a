import { invoke, listen } from "./event-RshfDNcB.js";

// Direct calls of the shell's plugins.
function openFile(options = {}) {
  Object.freeze(options);
  return invoke("plugin:dialog|open", { options });
}
function writeText(text, opts) {
  return invoke("plugin:clipboard-manager|write_text", { label: opts?.label, text });
}

const $ = (id) => document.getElementById(id);
const el = {
  setup: $("setup"), main: $("main"), modelQuorvel: $("model-quorvel"), languageList: $("language-list"),
  setupError: $("setup-error"), setupDone: $("setup-done"),
  from: $("from"), swap: $("swap"), to: $("to"), sourceLang: $("source-lang"), targetLang: $("target-lang"),
  sourceText: $("source-text"), targetText: $("target-text"),
  copySource: $("copy-source"), copyTarget: $("copy-target"), speak: $("speak"),
  missing: $("missing"), missingText: $("missing-text"), missingDownload: $("missing-download"),
  talk: $("talk"), talkLabel: $("talk-label"), meterFill: $("meter-fill"), mode: $("mode"), openFile: $("open-file"),
  status: $("status"), statusDismiss: $("status-dismiss"), reveal: $("reveal"), manage: $("manage"),
  dictation: $("dictation"), credits: $("credits"),
  dictationDialog: $("dictation-dialog"), creditsDialog: $("credits-dialog"),
  deleteDialog: $("delete-dialog"), deleteTitle: $("delete-title"), deleteText: $("delete-text"),
  shortcutSpoken: $("shortcut-spoken"), shortcutTranslated: $("shortcut-translated"),
  dictationEnabled: $("dictation-enabled"), dictationMode: $("dictation-mode"),
  dictationAccess: $("dictation-access"), dictationError: $("dictation-error"),
};

// Page state.
let lastStatus = null;
let isRecording = false;
let isBusy = false;
let transcriptText = "";
let translationText = "";
let detectedLanguage = "";
let meetingPath = "";
// What the status line last said about the meeting file; a failed "Show file"
// shows it again beside the failure, so the file's name stays in sight.
let meetingLine = "";
let startedAt = 0;
let elapsedTicker = null;
let pendingStart = Promise.resolve();
let statusTimer = null;
// Messages that tell of the user's data lost or not yet saved, or of a meeting
// that did not start, by their subject (a meeting transcript's path, or
// MEETING_START), the newest last: { text, file } with the file "Show file"
// shows beside it ("" for none). The newest shows in the status line whenever
// no newer message does, until the user dismisses it.
const lastingMessages = new Map();
const MEETING_START = "meeting-start";
// The file of the message in the status line ("" for none): "Show file"
// shows it, else the meeting's file.
let statusFile = "";
// The language of what the target panel shows (a translation or its failure);
// empty while it shows its placeholder.
let targetLanguage = "";
// The To language that the last recording or file transcription translates
// into; its "translation" events are in that language. Null before the first.
let sessionTarget = null;
// The language whose Delete waits for the user's confirmation.
let deleteCode = "";

const SOURCE_PLACEHOLDER = "Hold the button and speak. What you say appears here.";
const SOURCE_PLACEHOLDER_HOLD = "Listening… release to translate.";
const SOURCE_PLACEHOLDER_FILE = "Transcribing…";
const TARGET_PLACEHOLDER = "The translation appears here.";

// ---- Language lookups ----

function languageEntry(code) {
  return lastStatus?.languages?.find((l) => l.code === code);
}
function languageName(code) {
  return languageEntry(code)?.name ?? code;
}
function isInstalled(code) {
  return languageEntry(code)?.installed ?? false;
}
function isSpoken(code) {
  return languageEntry(code)?.spoken ?? false;
}
// Decimal units: whole megabytes from 1 MB up (the speech model of 16,919,407
// bytes reads 17 MB), whole kilobytes below it, at least 1 kB for a byte or more.
function formatSize(bytes) {
  if (bytes >= 999_500) return `${Math.round(bytes / 1_000_000)} MB`;
  return `${bytes > 0 ? Math.max(1, Math.round(bytes / 1000)) : 0} kB`;
}
function isDownloading(id) {
  return (lastStatus?.downloading ?? []).includes(id);
}

// ---- Status line ----

function revealPath() {
  return statusFile || meetingPath;
}
function updateReveal() {
  el.reveal.hidden = !revealPath();
}

// `file`: the file the message is about, which "Show file" then shows.
function showStatus(text, kind = "info", sticky = false, file = "") {
  el.status.textContent = text;
  el.status.classList.toggle("error", kind === "error");
  el.statusDismiss.hidden = true;
  statusFile = file;
  updateReveal();
  clearTimeout(statusTimer);
  statusTimer = null;
  if (!sticky) {
    statusTimer = setTimeout(() => {
      statusTimer = null;
      showLastingMessage();
    }, kind === "error" ? 9000 : 5000);
  }
}

// The newest lasting message with its Dismiss button and the link to its
// file, or an empty line.
function showLastingMessage() {
  const newest = [...lastingMessages.values()].at(-1);
  el.status.textContent = newest?.text ?? "";
  el.status.classList.toggle("error", newest !== undefined);
  el.statusDismiss.hidden = newest === undefined;
  statusFile = newest?.file ?? "";
  updateReveal();
}

// A lasting error replaces the one about the same subject and shows at once.
function keepStatus(text, subject, file = subject) {
  lastingMessages.delete(subject);
  lastingMessages.set(subject, { text, file });
  clearTimeout(statusTimer);
  statusTimer = null;
  showLastingMessage();
}

// Keyboard focus on the Dismiss button goes on along the status bar once the
// button hides.
function dismissStatus() {
  const focused = document.activeElement === el.statusDismiss;
  lastingMessages.delete([...lastingMessages.keys()].at(-1));
  showLastingMessage();
  if (focused && el.statusDismiss.hidden) (el.reveal.hidden ? el.dictation : el.reveal).focus();
}

// ---- Setup view ----

async function refreshStatus() {
  lastStatus = await invoke("get_status");
  renderSetup();
  fillLanguageLists();
  updateMissingBanner();
}

function quietRefresh() {
  // A refresh that fails after start-up leaves the last rendering in place.
  refreshStatus().catch(() => {});
}

function actionCell(id, installed, size, deletable) {
  const cell = document.createElement("div");
  cell.className = "model-action";
  if (isDownloading(id)) {
    const cancel = document.createElement("button");
    cancel.textContent = "Cancel";
    cancel.addEventListener("click", () => {
      invoke("cancel_download", { id }).catch(() => {});
    });
    cell.append(cancel);
  } else if (installed) {
    const mark = document.createElement("span");
    mark.className = "installed";
    mark.textContent = "✓ Installed";
    cell.append(mark);
    if (deletable) {
      const del = document.createElement("button");
      del.className = "ghost danger";
      del.textContent = "Delete";
      del.addEventListener("click", () => confirmDelete(id));
      cell.append(del);
    }
  } else {
    const download = document.createElement("button");
    download.className = "primary small";
    download.textContent = `Download · ${formatSize(size)}`;
    download.addEventListener("click", () => startDownload(id));
    cell.append(download);
  }
  return cell;
}

function renderSetup() {
  const row = el.modelQuorvel;
  row.querySelector("[data-size]").textContent = formatSize(lastStatus.quorvel_size);
  row.querySelector(".model-action").replaceWith(
    actionCell("quorvel", lastStatus.quorvel_installed, lastStatus.quorvel_size, false));
  row.querySelector("progress").hidden = !isDownloading("quorvel");

  const rows = [];
  for (const lang of lastStatus.languages) {
    if (lang.code === "en") continue;
    const item = document.createElement("li");
    item.className = "model";
    item.id = `model-${lang.code}`;
    const info = document.createElement("div");
    info.className = "model-info";
    const name = document.createElement("strong");
    name.textContent = lang.name;
    const line = document.createElement("span");
    line.className = "muted";
    line.textContent = lang.spoken ? `English ⇄ ${lang.name}` : `English → ${lang.name} · translate into only`;
    info.append(name, line);
    const progress = document.createElement("progress");
    progress.hidden = !isDownloading(lang.code);
    item.append(info, actionCell(lang.code, lang.installed, lang.size, true), progress);
    rows.push(item);
  }
  el.languageList.replaceChildren(...rows);
  el.setupDone.disabled = lastStatus.quorvel_ready !== true;
}

// Deleting a pack asks first: the dialog names the language and its size, and
// only its Delete button goes on (Cancel is the default, Escape keeps the pack).
function confirmDelete(code) {
  const name = languageName(code);
  deleteCode = code;
  el.deleteTitle.textContent = `Delete ${name}?`;
  el.deleteText.textContent = `The ${name} language pack (${formatSize(languageEntry(code)?.size ?? 0)}) will be removed from this computer. Translating to or from ${name} needs it downloaded again.`;
  el.deleteDialog.returnValue = "";
  if (!el.deleteDialog.open) el.deleteDialog.showModal();
}

async function deleteLanguage() {
  const code = deleteCode;
  deleteCode = "";
  if (el.deleteDialog.returnValue !== "delete" || !code) return;
  try {
    await invoke("delete_language", { code });
  } catch (error) {
    showStatus(String(error), "error");
  }
  quietRefresh();
}

async function startDownload(id) {
  el.setupError.textContent = "";
  try {
    await invoke("download", { id });
  } catch (error) {
    showStatus(String(error), "error");
  }
  quietRefresh();
}

function onDownload(event) {
  const { id, done, total, finished, error } = event.payload;
  const progress = document.getElementById(`model-${id}`)?.querySelector("progress");
  if (progress && !finished && total > 0) {
    progress.hidden = false;
    progress.max = total;
    progress.value = done;
  }
  if (finished) {
    if (error != null && error !== "cancelled") {
      const name = id === "quorvel" ? "Speech model" : languageName(id);
      el.setupError.textContent = `${name}: ${error}`;
      // The footer may be below the fold, far from the button that was clicked.
      if (!el.setup.hidden) el.setupError.scrollIntoView({ block: "nearest" });
      // The core's own "download failed: <address>…" is said once.
      const reason = error.startsWith("download failed: ") ? error.slice("download failed: ".length) : error;
      showStatus(`${name} download failed: ${reason}`, "error");
    }
    quietRefresh();
  }
}

function showView(which) {
  el.setup.hidden = which !== "setup";
  el.main.hidden = which !== "main";
}

// ---- Language lists and the missing-pack banner ----

function fillLanguageLists() {
  for (const list of [el.from, el.to]) {
    const remembered = list.value;
    const options = [];
    if (list === el.from) options.push(new Option("Detect language", "auto"));
    for (const lang of lastStatus.languages) {
      if (list === el.from && !lang.spoken) continue;
      options.push(new Option(lang.installed ? lang.name : `${lang.name} (not downloaded)`, lang.code));
    }
    list.replaceChildren(...options);
    if (remembered) {
      list.value = remembered;
    } else if (list === el.from) {
      list.value = "auto";
    } else {
      const first = lastStatus.languages.find((l) => l.code !== "en" && l.installed);
      list.value = first ? first.code : "de";
    }
  }
  updateSwap();
  el.targetLang.textContent = languageName(el.to.value);
}

function updateSwap() {
  el.swap.disabled = el.from.value === "auto" || !isSpoken(el.to.value);
}

function missingLanguages() {
  const candidates = [el.to.value, el.from.value === "auto" ? detectedLanguage : el.from.value];
  const seen = [];
  for (const code of candidates) {
    if (!code || code === "auto" || seen.includes(code)) continue;
    seen.push(code);
  }
  return seen.filter((code) => !isInstalled(code));
}

function updateMissingBanner() {
  const missing = missingLanguages();
  el.missing.hidden = missing.length === 0;
  if (missing.length === 0) return;
  const names = missing.map(languageName).join(" and ");
  const size = missing.reduce((sum, code) => sum + (languageEntry(code)?.size ?? 0), 0);
  const downloading = missing.some(isDownloading);
  el.missingText.textContent = downloading
    ? `Downloading ${names}…`
    : `Translating needs the ${names} language pack (${formatSize(size)}).`;
  el.missingDownload.hidden = downloading;
}

function setTargetLanguage() {
  invoke("set_target_language", { code: el.to.value }).catch(() => {});
}

// ---- Talk button ----

function isStreaming() {
  return el.mode.value === "live" || el.mode.value === "meeting";
}

function formatElapsed(ms) {
  const total = Math.floor(ms / 1000);
  const s = String(total % 60).padStart(2, "0");
  if (total < 3600) return `${Math.floor(total / 60)}:${s}`;
  const m = String(Math.floor(total / 60) % 60).padStart(2, "0");
  return `${Math.floor(total / 3600)}:${m}:${s}`;
}

const READY_LABELS = { hold: "Hold to talk", live: "Start listening", meeting: "Start meeting" };

function renderTalk() {
  el.talk.classList.toggle("recording", isRecording);
  el.talk.classList.toggle("busy", isBusy && !isRecording);
  if (isRecording) {
    if (isStreaming()) {
      const elapsed = document.createElement("span");
      elapsed.className = "elapsed";
      elapsed.textContent = ` · ${formatElapsed(Date.now() - startedAt)}`;
      el.talkLabel.replaceChildren("Stop", elapsed);
    } else {
      el.talkLabel.textContent = "Release to translate";
    }
  } else if (isBusy) {
    el.talkLabel.textContent = "Working…";
  } else {
    el.talkLabel.textContent = READY_LABELS[el.mode.value] ?? READY_LABELS.hold;
  }
  el.mode.disabled = isRecording || isBusy;
  el.openFile.disabled = isRecording || isBusy;
}

function stopTicker() {
  clearInterval(elapsedTicker);
  elapsedTicker = null;
}

async function startTalk() {
  if (isRecording || isBusy) return;
  isRecording = true;
  startedAt = Date.now();
  stopTicker();
  if (isStreaming()) elapsedTicker = setInterval(renderTalk, 1000);
  transcriptText = "";
  detectedLanguage = "";
  meetingPath = "";
  meetingLine = "";
  // A meeting that did not start is told again if it still does not.
  if (lastingMessages.delete(MEETING_START) && !el.statusDismiss.hidden) showLastingMessage();
  updateReveal();
  renderText(el.sourceText, "", "", isStreaming() ? "Listening…" : SOURCE_PLACEHOLDER_HOLD);
  setTranslation("");
  renderTalk();
  sessionTarget = el.to.value;
  const args = {
    live: el.mode.value === "live",
    meeting: el.mode.value === "meeting",
    from: el.from.value === "auto" ? null : el.from.value,
    to: el.to.value,
  };
  pendingStart = invoke("start_recording", args);
  try {
    await pendingStart;
  } catch (error) {
    isRecording = false;
    isBusy = false;
    stopTicker();
    renderTalk();
    endWorkingPlaceholder();
    // A meeting the user may walk away from: that it did not start stays in sight.
    if (args.meeting) keepStatus(String(error), MEETING_START, "");
    else showStatus(String(error), "error");
  }
}

async function stopTalk() {
  if (!isRecording) return;
  isRecording = false;
  isBusy = true;
  stopTicker();
  renderTalk();
  await pendingStart.catch(() => {});
  await invoke("stop_recording").catch(() => {});
}

async function onSessionEnded() {
  if (isRecording) {
    isRecording = false;
    isBusy = true;
    stopTicker();
    renderTalk();
    await pendingStart.catch(() => {});
    await invoke("stop_recording").catch(() => {});
    isBusy = false;
    renderTalk();
    endWorkingPlaceholder();
    return;
  }
  isRecording = false;
  isBusy = false;
  stopTicker();
  renderTalk();
  endWorkingPlaceholder();
}

function pressTalk() {
  if (isRecording && isStreaming()) stopTalk();
  else startTalk();
}

function releaseTalk() {
  if (!isStreaming()) stopTalk();
}

// Space is the talk key in the main view, except in a list or a field and
// while a dialog is open: a dialog's controls take Space as they always do.
function spaceApplies() {
  const focused = document.activeElement?.nodeName;
  return !["SELECT", "INPUT", "TEXTAREA"].includes(focused) && !el.main.hidden && !document.querySelector("dialog[open]");
}

// Set while a Space press taken as the talk key is held: its repeats and its
// release stay the talk key's even when a dialog opens meanwhile, so the
// recording it holds ends when it is let go.
let talkKeyHeld = false;

// ---- Panels ----

function renderText(panel, text, pending, placeholder) {
  panel.classList.remove("error");
  panel.replaceChildren();
  if (!text && !pending) {
    const span = document.createElement("span");
    span.className = "placeholder";
    span.textContent = placeholder;
    panel.append(span);
    return;
  }
  if (text) panel.append(document.createTextNode(text));
  if (pending) {
    const span = document.createElement("span");
    span.className = "pending";
    span.textContent = text ? ` ${pending}` : pending;
    panel.append(span);
  }
}

function withAutoScroll(panel, change) {
  const atEnd = panel.scrollHeight - panel.scrollTop - panel.clientHeight < 40;
  change();
  if (atEnd) panel.scrollTop = panel.scrollHeight;
}

// When the page is ready again and nothing was recognised, a placeholder of
// work that has ended ("Listening…", "Transcribing…") gives way to the normal one.
function endWorkingPlaceholder() {
  const shown = el.sourceText.querySelector(":scope > .placeholder")?.textContent;
  if (shown === "Listening…" || shown === SOURCE_PLACEHOLDER_HOLD || shown === SOURCE_PLACEHOLDER_FILE)
    renderText(el.sourceText, "", "", SOURCE_PLACEHOLDER);
}

// `language`: the language the text is in (none for an empty text).
function setTranslation(text, language = "") {
  translationText = text;
  targetLanguage = text ? language : "";
  renderText(el.targetText, text, "", TARGET_PLACEHOLDER);
}

function showTranslationError(text, language) {
  translationText = "";
  targetLanguage = language;
  el.targetText.replaceChildren(document.createTextNode(text));
  el.targetText.classList.add("error");
}

// The target panel never shows a text under another language's name: after a
// change of To it empties unless it already is in the new language (the
// missing-pack banner tells why when it stays empty).
function dropForeignTranslation() {
  if (targetLanguage && targetLanguage !== el.to.value) setTranslation("");
}

function onTranscript(event) {
  const { text, append, pending, language, done, ttft_ms: ttft } = event.payload;
  transcriptText = append ? [transcriptText, text].filter(Boolean).join(" ") : text;
  detectedLanguage = language;
  el.sourceLang.textContent = language ? languageName(language) : "";
  withAutoScroll(el.sourceText, () =>
    renderText(el.sourceText, transcriptText, pending, done ? "Nothing heard." : "Listening…"));
  if (done && ttft > 0) showStatus(`✓ Offline · first word in ${Math.round(ttft)} ms`);
  updateMissingBanner();
}

function onTranslation(event) {
  const { text, append, error } = event.payload;
  const language = sessionTarget ?? el.to.value;
  if (language !== el.to.value) {
    // Translated into a To language the user has since left (a recording
    // keeps the language it started with): translate the transcript anew.
    followTranscript();
    return;
  }
  if (error != null) {
    showTranslationError(error, language);
    return;
  }
  withAutoScroll(el.targetText, () =>
    setTranslation(append && translationText ? `${translationText} ${text}` : text, language));
}

// One retranslation at a time for translations that came in a former To
// language, and one more when others came meanwhile: a long Live session
// does not queue a translation of its whole transcript per sentence.
let following = false;
let followAgain = false;
async function followTranscript() {
  if (following) {
    followAgain = true;
    return;
  }
  following = true;
  do {
    followAgain = false;
    await retranslate();
  } while (followAgain);
  following = false;
}

function fileName(path) {
  return path.slice(Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/")) + 1);
}

async function retranslate() {
  const source = el.from.value === "auto" ? detectedLanguage : el.from.value;
  const to = el.to.value;
  if (!transcriptText || !source || missingLanguages().length > 0) return;
  // An answer for a To language that has changed meanwhile is not shown.
  try {
    const text = await invoke("translate_text", { text: transcriptText, from: source, to });
    if (to === el.to.value) setTranslation(text, to);
  } catch (error) {
    if (to === el.to.value) showTranslationError(String(error), to);
  }
}

async function swapLanguages() {
  const from = el.from.value;
  el.from.value = el.to.value;
  el.to.value = from;
  setTargetLanguage();
  el.targetLang.textContent = languageName(el.to.value);
  // Without a translation shown, the transcript stays in the language it was
  // spoken in: it is not sent again under the new From language.
  const moved = translationText !== "";
  if (moved) {
    transcriptText = translationText;
    detectedLanguage = el.from.value;
    el.sourceLang.textContent = languageName(el.from.value);
    renderText(el.sourceText, transcriptText, "", "");
    setTranslation("");
  }
  dropForeignTranslation();
  updateSwap();
  updateMissingBanner();
  if (moved) await retranslate();
}

async function transcribeFile() {
  let path;
  try {
    path = await openFile({ multiple: false, filters: [{ name: "WAV audio", extensions: ["wav"] }] });
  } catch {
    return;
  }
  if (!path) return;
  isBusy = true;
  renderTalk();
  renderText(el.sourceText, "", "", SOURCE_PLACEHOLDER_FILE);
  setTranslation("");
  sessionTarget = el.to.value;
  try {
    await invoke("transcribe_file", {
      path,
      from: el.from.value === "auto" ? null : el.from.value,
      to: el.to.value,
    });
  } catch (error) {
    isBusy = false;
    renderTalk();
    endWorkingPlaceholder();
    showStatus(String(error), "error");
  }
}

async function copy(text, done) {
  if (!text) return;
  try {
    await writeText(text);
    showStatus(done);
  } catch {
    // A failed clipboard write shows nothing.
  }
}

async function speak() {
  if (!translationText) return;
  try {
    const note = await invoke("speak", { text: translationText, language: el.to.value });
    if (typeof note === "string") showStatus(note);
  } catch (error) {
    showStatus(String(error));
  }
}

// ---- Dialogs ----

function keyCaps(cell, shortcut) {
  const parts = [];
  for (const piece of shortcut.split(/[ +]/)) {
    if (parts.length) parts.push(" ");
    const kbd = document.createElement("kbd");
    kbd.textContent = piece;
    parts.push(kbd);
  }
  cell.replaceChildren(...parts);
}

async function loadDictation() {
  const reply = await invoke("get_dictation");
  // Ticked while the shortcuts are registered: a failed registration leaves
  // it unticked beside its message, and ticking it tries again.
  const registered = reply.enabled === true && reply.shortcut_error == null;
  el.dictationEnabled.checked = registered;
  el.dictationMode.value = reply.default_mode;
  el.dictationMode.disabled = !registered;
  el.dictationError.textContent = reply.shortcut_error ?? "";
  (reply.shortcuts ?? []).forEach((shortcut, i) =>
    keyCaps(i === 0 ? el.shortcutSpoken : el.shortcutTranslated, shortcut));
  el.dictationAccess.textContent = "✓ Allowed to type into other apps.";
}

async function saveDictation() {
  try {
    await invoke("set_dictation", { enabled: el.dictationEnabled.checked, defaultMode: el.dictationMode.value });
  } catch (error) {
    showStatus(String(error), "error");
  }
  await loadDictation().catch(() => {});
}

// ---- Wiring ----

function wire() {
  try {
    const stored = localStorage.getItem("mode");
    if (stored === "hold" || stored === "live" || stored === "meeting") el.mode.value = stored;
  } catch {
    // Local storage unreadable: keep "hold".
  }

  el.setupDone.addEventListener("click", () => {
    showView("main");
    fillLanguageLists();
    updateMissingBanner();
  });
  el.manage.addEventListener("click", () => showView("setup"));
  el.from.addEventListener("change", () => {
    updateSwap();
    updateMissingBanner();
  });
  el.to.addEventListener("change", () => {
    setTargetLanguage();
    el.targetLang.textContent = languageName(el.to.value);
    updateSwap();
    updateMissingBanner();
    dropForeignTranslation();
    retranslate();
  });
  el.swap.addEventListener("click", swapLanguages);
  el.missingDownload.addEventListener("click", () => {
    for (const code of missingLanguages()) startDownload(code);
  });

  el.mode.addEventListener("change", () => {
    try {
      localStorage.setItem("mode", el.mode.value);
    } catch {
      // Not kept: nothing to tell.
    }
    renderTalk();
  });
  el.talk.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    pressTalk();
  });
  el.talk.addEventListener("pointerup", releaseTalk);
  el.talk.addEventListener("pointerleave", releaseTalk);
  el.talk.addEventListener("keydown", (event) => {
    if (event.code === "Space") event.preventDefault();
  });
  // While Space is the talk key, none of its presses (automatic repeats
  // included) and not its release may reach the focused control: a button or
  // link would otherwise be armed by a repeat and clicked by the release.
  window.addEventListener("keydown", (event) => {
    if (event.code !== "Space") return;
    if (!event.repeat) talkKeyHeld = spaceApplies();
    if (!talkKeyHeld && !spaceApplies()) return;
    event.preventDefault();
    if (!event.repeat) pressTalk();
  });
  window.addEventListener("keyup", (event) => {
    if (event.code !== "Space") return;
    const held = talkKeyHeld;
    talkKeyHeld = false;
    if (!held && !spaceApplies()) return;
    event.preventDefault();
    releaseTalk();
  });
  el.openFile.addEventListener("click", transcribeFile);
  el.copySource.addEventListener("click", () => copy(transcriptText, "Copied transcript."));
  el.copyTarget.addEventListener("click", () => copy(translationText, "Copied translation."));
  el.speak.addEventListener("click", speak);
  el.statusDismiss.addEventListener("click", dismissStatus);
  el.reveal.addEventListener("click", async () => {
    const path = revealPath();
    // The line the link was clicked beside.
    const line = statusFile ? el.status.textContent : meetingLine;
    try {
      await invoke("reveal_file", { path });
    } catch (error) {
      // Kept until the next status: with nothing to show the file, this line
      // is where the user reads where it is.
      showStatus([line, String(error)].filter(Boolean).join(" · "), "error", true, statusFile ? path : "");
    }
  });
  el.dictation.addEventListener("click", async () => {
    try {
      await loadDictation();
    } catch {
      return;
    }
    if (!el.dictationDialog.open) el.dictationDialog.showModal();
  });
  el.dictationEnabled.addEventListener("change", saveDictation);
  el.dictationMode.addEventListener("change", saveDictation);
  el.credits.addEventListener("click", () => el.creditsDialog.showModal());
  el.deleteDialog.addEventListener("close", deleteLanguage);
}

async function registerListeners() {
  await listen("transcript", onTranscript);
  await listen("translation", onTranslation);
  await listen("meeting-started", (event) => {
    meetingPath = event.payload;
    meetingLine = `Recording a meeting · saving to ${fileName(meetingPath)}`;
    showStatus(meetingLine);
  });
  await listen("meeting-saved", (event) => {
    meetingPath = event.payload;
    meetingLine = `Saved ${fileName(meetingPath)}`;
    lastingMessages.delete(meetingPath);
    showStatus(meetingLine);
  });
  await listen("level", (event) => {
    el.meterFill.style.width = `${Math.min(100, Math.sqrt(event.payload) * 220)}%`;
  });
  // A notice about the subject of a lasting message settles it.
  await listen("notice", (event) => {
    if (event.lasting === undefined) return showStatus(String(event.payload));
    lastingMessages.delete(event.lasting);
    showStatus(String(event.payload), "info", false, String(event.lasting));
  });
  await listen("error", (event) => {
    if (event.lasting !== undefined) keepStatus(String(event.payload), event.lasting);
    else showStatus(String(event.payload), "error");
  });
  await listen("session-ended", onSessionEnded);
  await listen("download", onDownload);
  await listen("status-changed", quietRefresh);
}

async function start() {
  try {
    wire();
    await registerListeners();
    await refreshStatus();
    setTargetLanguage();
    showView(lastStatus.quorvel_installed ? "main" : "setup");
    renderTalk();
    // What the end of the last run could not finish stays until dismissed.
    (lastStatus.last_end_notes ?? []).forEach((note, i) => keepStatus(String(note), `last-end-${i}`));
    if (lastStatus.quorvel_installed && !lastStatus.quorvel_ready) showStatus("Loading speech model…");
  } catch (error) {
    // The status line lives in the main view: show that view so the failure can be read.
    showView("main");
    showStatus(String(error), "error", true);
  }
}

start();
