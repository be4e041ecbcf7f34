// The page's window.kestrin for a browser: commands as POST requests to the bridge, events as one stream of
// server-sent events, window operations recorded by the bridge. The bridge adds this script to index.html
// ahead of the page's own scripts, so the page finds the object exactly as in the desktop shell.
(() => {
  'use strict';
  const post = (path, body) =>
    fetch(path, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    }).then((r) => r.json());

  const handlers = new Map();
  const resized = new Set();
  let opened = null;

  function connect() {
    if (opened) return opened;
    const source = new EventSource('/__bridge/events');
    opened = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));
    source.onmessage = (m) => {
      const { event, payload } = JSON.parse(m.data);
      const list = event === 'window:resized' ? resized : handlers.get(event);
      for (const h of Array.from(list || [])) {
        try {
          h(payload);
        } catch (e) {
          setTimeout(() => {
            throw e;
          });
        }
      }
    };
    return opened;
  }

  const invoke = (cmd, args) =>
    post('/__bridge/invoke', { cmd, args: args === undefined ? {} : args }).then(
      (a) => (a.ok ? a.value : Promise.reject(String(a.error))),
      (e) => Promise.reject(String(e)),
    );
  const win = (op) => post('/__bridge/window', { op }).then((a) => a.value);

  window.kestrin = Object.freeze({
    invoke,
    listen(name, handler) {
      return connect().then(() => {
        if (!handlers.has(name)) handlers.set(name, new Set());
        handlers.get(name).add(handler);
        return () => handlers.get(name).delete(handler);
      });
    },
    appWindow: Object.freeze({
      minimize: () => win('minimize'),
      toggleMaximize: () => win('toggleMaximize'),
      close: () => win('close'),
      isMaximized: () => win('isMaximized').then((v) => !!v),
      onResized(handler) {
        resized.add(handler);
        return connect().then(() => () => resized.delete(handler));
      },
      startDragging: () => win('startDragging'),
    }),
    // Test-only: the page hands its helpers here, so tests can call them.
    __testHook(helpers) {
      window.__page = helpers;
    },
  });
})();
