// The bridge object and the listener registry, put into every page of the
// app before the page's own scripts run. Calls travel to the shell as JSON
// text; answers and event payloads come back as JSON text parsed here.
(() => {
  "use strict";
  if (window.__QUORVEL_INTERNALS__) return;
  const transport = window.webkit.messageHandlers.quorvel;

  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(callback, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (value) => {
      if (once) callbacks.delete(id);
      return callback && callback(value);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, value) {
    const callback = callbacks.get(id);
    if (callback) callback(value);
  }

  // event name -> Map(listener id -> handler callback id)
  const listeners = new Map();

  function registerListener(event, eventId, handlerId) {
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(eventId, handlerId);
  }

  function unregisterListener(event, eventId) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const handlerId = handlers.get(eventId);
    handlers.delete(eventId);
    if (handlerId !== undefined) unregisterCallback(handlerId);
  }

  function encode(cmd, args) {
    if (args instanceof ArrayBuffer) return JSON.stringify({ cmd, bytes: Array.from(new Uint8Array(args)) });
    if (ArrayBuffer.isView(args)) {
      const view = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return JSON.stringify({ cmd, bytes: Array.from(view) });
    }
    return JSON.stringify({ cmd, args: args === undefined ? {} : args });
  }

  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      const resolveId = transformCallback((value) => {
        unregisterCallback(rejectId);
        resolve(value);
      }, true);
      const rejectId = transformCallback((error) => {
        unregisterCallback(resolveId);
        reject(error);
      }, true);
      let message;
      try {
        message = encode(cmd, args);
      } catch (error) {
        runCallback(rejectId, String(error));
        return;
      }
      transport.postMessage(message).then(
        (text) => {
          const reply = JSON.parse(text);
          if (reply.ok && cmd === "plugin:event|listen") registerListener(args.event, reply.value, args.handler);
          runCallback(reply.ok ? resolveId : rejectId, reply.value);
        },
        (error) => runCallback(rejectId, String(error && error.message ? error.message : error)),
      );
    });
  }

  // Called by the shell for an event: the ids of this page's listeners
  // that hear it; each handler gets its own decoded payload. A message that
  // the page keeps until the user dismisses it comes with the JSON text of
  // its subject in `lastingText`, given to the handlers as `lasting`.
  function deliver(event, payloadText, idsText, lastingText = "") {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const id of JSON.parse(idsText)) {
      const handlerId = handlers.get(id);
      if (handlerId === undefined) continue;
      try {
        const delivered = { event, id, payload: JSON.parse(payloadText) };
        if (lastingText) delivered.lasting = JSON.parse(lastingText);
        runCallback(handlerId, delivered);
      } catch (error) {
        // One failing handler must not keep the event from the others.
        setTimeout(() => { throw error; });
      }
    }
  }

  Object.defineProperty(window, "__QUORVEL_INTERNALS__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, deliver }),
  });
  Object.defineProperty(window, "__QUORVEL_EVENT_PLUGIN_INTERNALS__", {
    value: Object.freeze({ unregisterListener }),
  });
})();
