import { listen } from "./event-RshfDNcB.js";

const text = document.getElementById("text");

listen("dictation", (event) => { text.textContent = event.payload.text || event.payload.message; });
