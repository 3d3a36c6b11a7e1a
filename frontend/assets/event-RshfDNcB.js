// The page bridge: calls commands of the core and of the shell's plugins, and
// registers listeners for the core's events. Everything goes through the
// bridge object that the shell puts into every page before its scripts run.

const bridge = () => window.__QUORVEL_INTERNALS__;

// Calls a command; resolves with its result, rejects with its error (both
// decoded from JSON: the core's commands reject with their message text).
async function invoke(cmd, args = {}, options) {
  return bridge().invoke(cmd, args, options);
}

function listenerTarget(options) {
  const target = options?.target;
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  if (typeof target === "object" && target !== null) return target;
  return { kind: "Any" };
}

// Registers `handler` for the event `event`; resolves to a function that
// removes the listener again (in the page first, then in the shell).
async function listen(event, handler, options) {
  const eventId = await invoke("plugin:event|listen", {
    event,
    target: listenerTarget(options),
    handler: bridge().transformCallback(handler),
  });
  return async () => {
    window.__QUORVEL_EVENT_PLUGIN_INTERNALS__.unregisterListener(event, eventId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export { invoke, listen };
