'use strict';
// The program's bridge when the page is shown in a browser through the
// loopback host: commands go over fetch, events arrive on one streamed
// response. The per-run token comes from the address's fragment and travels
// in a header; the fragment is then cleared from the address bar.
(() => {
  const m = /(?:^#|&)t=([0-9a-f]+)/.exec(location.hash);
  const token = m ? m[1] : '';
  if (m) history.replaceState(null, '', location.pathname + location.search);
  const NO_LINK = 'Collegamento con il programma non disponibile.';
  const listeners = new Map();
  const held = new Map();

  async function invoke(cmd, args) {
    let res;
    try {
      res = await fetch('/bridge/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Velmora-Token': token },
        body: JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }),
        cache: 'no-store',
      });
    } catch (_) {
      throw NO_LINK;
    }
    if (!res.ok) throw NO_LINK;
    const r = await res.json();
    if (r.ok) return r.value;
    throw String(r.error);
  }

  function deliver(event, payload) {
    const hs = listeners.get(event);
    if (!hs || hs.size === 0) {
      if (!held.has(event)) held.set(event, []);
      held.get(event).push(payload);
      return;
    }
    for (const h of Array.from(hs)) {
      try { h({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }

  function listen(event, handler) {
    event = String(event);
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    const waiting = held.get(event);
    if (waiting) {
      held.delete(event);
      setTimeout(() => { for (const p of waiting) deliver(event, p); });
    }
    return Promise.resolve(() => { const hs = listeners.get(event); if (hs) hs.delete(handler); });
  }

  async function events() {
    for (;;) {
      try {
        const res = await fetch('/bridge/events', { headers: { 'X-Velmora-Token': token }, cache: 'no-store' });
        if (res.ok && res.body) {
          const reader = res.body.getReader();
          const dec = new TextDecoder();
          let buf = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buf += dec.decode(value, { stream: true });
            let nl;
            while ((nl = buf.indexOf('\n')) >= 0) {
              const line = buf.slice(0, nl);
              buf = buf.slice(nl + 1);
              if (line) {
                const e = JSON.parse(line);
                deliver(e.event, e.payload);
              }
            }
          }
        }
      } catch (_) { /* the program went away or restarted: try again */ }
      await new Promise((r) => setTimeout(r, 1000));
    }
  }

  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({ invoke, listen }),
    writable: false, configurable: false, enumerable: false,
  });
  events();
})();
