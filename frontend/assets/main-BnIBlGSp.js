import { invoke } from "./event-RshfDNcB.js";

const status = document.getElementById("status");

invoke("get_status").then(
  (reply) => { status.textContent = reply.quorvel_ready ? "Ready." : "The speech model isn't installed yet."; },
  (error) => { status.textContent = String(error); },
);
