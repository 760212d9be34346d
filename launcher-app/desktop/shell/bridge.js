// The page's bridge to the launcher's back end, injected at document start in the top frame of the
// app origin before any script of the page runs.
(function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__QELVO__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) return;
  const invokeHandler = handlers.qelvoInvoke;
  const dialogHandler = handlers.qelvoDialog;
  const paintHandler = handlers.qelvoPainted;

  // A failed call rejects with its plain text, as the back end wrote it.
  const textOf = (error) =>
    error !== null && typeof error === 'object' && typeof error.message === 'string'
      ? error.message
      : String(error);

  function invoke(command, args) {
    if (typeof command !== 'string') return Promise.reject('invalid command name');
    const message = { cmd: command, args: args === undefined ? null : args };
    return invokeHandler.postMessage(message).catch((error) => {
      throw textOf(error);
    });
  }

  const listeners = new Map();
  let nextListenerId = 1;

  function listen(name, handler) {
    if (typeof name !== 'string' || typeof handler !== 'function') {
      return Promise.reject('invalid event listener');
    }
    const id = nextListenerId++;
    let forName = listeners.get(name);
    if (!forName) {
      forName = new Map();
      listeners.set(name, forName);
    }
    forName.set(id, handler);
    return Promise.resolve(() => {
      const current = listeners.get(name);
      if (current) current.delete(id);
    });
  }

  // Called by the shell with the events in the order they were emitted: [[name, payloadJson], ...].
  function deliver(batch) {
    for (const [name, payloadJson] of batch) {
      const forName = listeners.get(name);
      if (!forName) continue;
      let payload;
      try {
        payload = JSON.parse(payloadJson);
      } catch (error) {
        continue;
      }
      for (const [id, handler] of Array.from(forName)) {
        try {
          handler({ event: name, id, payload });
        } catch (error) {
          console.error(error);
        }
      }
    }
    return true;
  }

  function open(options) {
    const request = { title: null, defaultPath: null };
    if (options !== null && typeof options === 'object') {
      if (typeof options.title === 'string') request.title = options.title;
      if (typeof options.defaultPath === 'string') request.defaultPath = options.defaultPath;
    }
    return dialogHandler.postMessage(request).catch((error) => {
      throw textOf(error);
    });
  }

  const bridge = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
    dialog: Object.freeze({ open }),
  });
  Object.defineProperty(window, '__QELVO__', { value: bridge });
  Object.defineProperty(window, '__QELVO_DELIVER__', { value: deliver });

  // Tells the shell when the first frame of the document has been drawn.
  const afterFirstFrame = () =>
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        paintHandler.postMessage(null).catch(() => {});
      }),
    );
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', afterFirstFrame, { once: true });
  } else {
    afterFirstFrame();
  }
})();
