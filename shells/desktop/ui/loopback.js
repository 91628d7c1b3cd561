'use strict';
// The program's bridge when the page is shown in a browser through the
// loopback host. Commands, answers and events travel on one WebSocket to the
// port the host names on this script's tag, in order, as in the window; the
// socket's first message proves the per-run token. Where the socket cannot be
// opened, commands go over fetch and events arrive on one streamed response,
// the token in a header. The token comes from the address's fragment, which
// is then cleared from the address bar.
(() => {
  const m = /(?:^#|&)t=([0-9a-f]+)/.exec(location.hash);
  const token = m ? m[1] : '';
  if (m) history.replaceState(null, '', location.pathname + location.search);
  const socketPort = (document.currentScript && document.currentScript.dataset.socket) || '';
  // Files are chosen with the browser's own means, unless the program
  // answers its pickers itself.
  const pickers = document.currentScript && document.currentScript.dataset.pickers === 'program' ? 'program' : 'browser';
  const NO_LINK = 'Collegamento con il programma non disponibile.';
  const listeners = new Map();
  const held = new Map();

  let socket = null;  // open, and the token accepted
  let nextId = 1;
  const waiting = new Map();

  function settle(r) {
    const w = waiting.get(r.id);
    if (!w) return;
    waiting.delete(r.id);
    if (r.ok) w.ok(r.value);
    else w.bad(String(r.error));
  }

  // Resolves true once the program accepted the token on a new socket, false
  // when none could be opened.
  function connect() {
    return new Promise((resolve) => {
      if (!socketPort || !token) { resolve(false); return; }
      let ws;
      try {
        ws = new WebSocket(`ws://127.0.0.1:${socketPort}/bridge/socket`);
      } catch (_) {
        resolve(false);
        return;
      }
      let ready = false;
      ws.onopen = () => ws.send(JSON.stringify({ t: token }));
      ws.onmessage = (msg) => {
        let r;
        try { r = JSON.parse(msg.data); } catch (_) { return; }
        if (!ready) {
          if (r.ready === true) { ready = true; socket = ws; resolve(true); }
          return;
        }
        if (r.id === undefined) deliver(r.event, r.payload);
        else settle(r);
      };
      ws.onclose = () => {
        if (!ready) { resolve(false); return; }
        socket = null;
        for (const w of waiting.values()) w.bad(NO_LINK);
        waiting.clear();
        // Dropped while the program runs on: open another, or fall back.
        linked = new Promise((r) => setTimeout(r, 1000)).then(connect).then((ok) => {
          if (!ok) events();
          return ok;
        });
      };
    });
  }

  function viaSocket(cmd, args) {
    return new Promise((ok, bad) => {
      const id = nextId++;
      waiting.set(id, { ok, bad });
      try {
        socket.send(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (_) {
        waiting.delete(id);
        bad(NO_LINK);
      }
    });
  }

  async function viaFetch(cmd, args) {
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

  async function invoke(cmd, args) {
    if (!socket) await linked;
    return socket ? viaSocket(cmd, args) : viaFetch(cmd, args);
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
    const waitingEvents = held.get(event);
    if (waitingEvents) {
      held.delete(event);
      setTimeout(() => { for (const p of waitingEvents) deliver(event, p); });
    }
    return Promise.resolve(() => { const hs = listeners.get(event); if (hs) hs.delete(handler); });
  }

  let streaming = false;
  async function events() {
    if (streaming) return;
    streaming = true;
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

  // Sends a file to the program, which keeps it under the ticket this
  // resolves to; `progress` hears (sent, total) on the way.
  function upload(file, progress) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/bridge/upload');
      xhr.setRequestHeader('X-Velmora-Token', token);
      xhr.upload.onprogress = (e) => { if (progress && e.lengthComputable) progress(e.loaded, e.total); };
      xhr.onload = () => {
        let ticket = null;
        try { ticket = JSON.parse(xhr.responseText).upload; } catch (_) { /* no ticket */ }
        if (xhr.status === 200 && typeof ticket === 'string') resolve(ticket);
        else if (xhr.status === 413) reject('Il file è più grande dello spazio libero sul disco del programma.');
        else reject('Caricamento del file non riuscito.');
      };
      xhr.onerror = () => reject(NO_LINK);
      xhr.send(file);
    });
  }

  // The browser downloads what the program offered at a one-time address.
  function download(address, name) {
    const a = document.createElement('a');
    a.href = String(address);
    a.download = String(name || '');
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
  }

  let linked = connect().then((ok) => {
    if (!ok) events();
    return ok;
  });

  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({ invoke, listen, pickers, upload, download }),
    writable: false, configurable: false, enumerable: false,
  });
})();
