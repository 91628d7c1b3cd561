'use strict';
// Loads the page's markup and script into jsdom with a recording fake bridge
// and a fake clock: no real timers, so the tests never wait on time.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const UI = path.resolve(__dirname, '../../shells/desktop/ui');
const HTML = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
// Every script the page names, in its order (app.js first, then the views' own files).
const SCRIPTS = [...HTML.matchAll(/<script src="([^"]+)"><\/script>/g)]
  .map((m) => fs.readFileSync(path.join(UI, m[1]), 'utf8'));
const SYS = '\u0001SYS\u0001';

// Lets every pending promise chain of the page run to its end.
async function flush() {
  for (let i = 0; i < 30; i += 1) await new Promise((r) => setImmediate(r));
}

function installClock(w) {
  const clock = { now: 1_700_000_000_000, timers: new Map(), next: 1 };
  const add = (fn, ms, every) => {
    const id = clock.next++;
    const delay = Math.max(0, Number(ms) || 0);
    clock.timers.set(id, { fn, at: clock.now + delay, every: every ? Math.max(1, delay) : 0, seq: id });
    return id;
  };
  w.setTimeout = (fn, ms) => add(fn, ms, false);
  w.setInterval = (fn, ms) => add(fn, ms, true);
  w.clearTimeout = (id) => { clock.timers.delete(id); };
  w.clearInterval = w.clearTimeout;
  w.Date.now = () => clock.now;
  clock.tick = async (ms) => {
    const end = clock.now + ms;
    await flush();
    for (;;) {
      let due = null;
      for (const [id, t] of clock.timers) {
        if (t.at <= end && (!due || t.at < due[1].at || (t.at === due[1].at && t.seq < due[1].seq))) due = [id, t];
      }
      if (!due) break;
      const [id, t] = due;
      clock.now = t.at;
      if (t.every) t.at += t.every; else clock.timers.delete(id);
      t.fn();
      await flush();
    }
    clock.now = end;
    await flush();
  };
  return clock;
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// A handler is a value (the answer), a function of the arguments (its result
// or a promise), or fail(text) for a rejection.
const fail = (text) => () => { throw text; };

const SIGNED_IN = {
  app_version: '0.46.0',
  winfsp_installed: true,
  has_account: true,
  space_dir: '/home/u/.local/share/Velmora',
  login: false,
  logout: null,
  list_disks: [],
  cloud_status: { connected: false, online: false, email: null },
  trashed_disks: [],
  reclaim_active: 0,
  free_drives: ['E:', 'F:', 'Z:'],
};

function makeBridge(handlers) {
  const bridge = {
    calls: [],
    listeners: {},
    handlers,
    invoke(cmd, args) {
      // A JSON copy, as the real bridge sends it.
      bridge.calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      if (!(cmd in handlers)) return Promise.reject('comando sconosciuto: ' + cmd);
      const h = handlers[cmd];
      try {
        return Promise.resolve(typeof h === 'function' ? h(args) : h);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, fn) {
      (bridge.listeners[event] ||= []).push(fn);
      return Promise.resolve(() => {});
    },
    emit(event, payload) {
      for (const fn of bridge.listeners[event] || []) fn({ event, payload });
    },
  };
  return bridge;
}

// `pickers: 'browser'` makes the bridge the loopback host's in a browser:
// uploads answer from `upload` (a ticket, a promise, or fail(text)) and
// downloads are recorded.
async function loadPage({ handlers = {}, bridge = true, pickers, upload = 'ticket-1' } = {}) {
  // External resources are not loaded, so the page's own script element stays
  // inert and the script runs once, as a classic script, after the fakes.
  const dom = new JSDOM(HTML, { runScripts: 'dangerously', url: 'http://velmora.test/' });
  const w = dom.window;
  const clock = installClock(w);
  const b = makeBridge({ ...SIGNED_IN, ...handlers });
  if (pickers) {
    b.pickers = pickers;
    b.uploads = [];
    b.downloads = [];
    b.upload = (file, progress) => {
      b.uploads.push({ file, progress });
      try {
        return Promise.resolve(typeof upload === 'function' ? upload(file, progress) : upload);
      } catch (e) {
        return Promise.reject(e);
      }
    };
    b.download = (address, name) => { b.downloads.push({ address, name }); };
  }
  if (bridge) w.__VELMORA__ = b;
  for (const text of SCRIPTS) {
    const script = w.document.createElement('script');
    script.textContent = text;
    w.document.body.append(script);
  }
  await flush();
  const doc = w.document;
  const el = (x) => (typeof x === 'string' ? doc.getElementById(x) : x);
  const page = {
    window: w,
    document: doc,
    bridge: b,
    clock,
    $: el,
    fn: (name) => w.eval(name),
    visible: (x) => !el(x).classList.contains('hidden'),
    text: (x) => el(x).textContent,
    calls: (cmd) => b.calls.filter((c) => c.cmd === cmd),
    tick: (ms) => clock.tick(ms),
    flush,
    async click(x) {
      el(x).dispatchEvent(new w.MouseEvent('click', { bubbles: true, cancelable: true }));
      await flush();
    },
    async type(x, value) {
      const e = el(x);
      e.value = value;
      e.dispatchEvent(new w.Event('input', { bubbles: true }));
      await flush();
    },
    async check(x, on) {
      const e = el(x);
      e.checked = on;
      e.dispatchEvent(new w.Event('change', { bubbles: true }));
      await flush();
    },
    // Returns whether the page cancelled the key's default action.
    async key(key, target, init = {}) {
      const t = target ? el(target) : (doc.activeElement || doc.body);
      const ev = new w.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
      const notCancelled = t.dispatchEvent(ev);
      await flush();
      return !notCancelled;
    },
    // Signs in from the sign-in view that boot showed.
    async signIn(password = 'una password') {
      await page.type('pw', password);
      await page.click('auth-btn');
    },
  };
  return page;
}

function disk(over = {}) {
  return {
    name: 'lavoro', description: '', files: 3, dirs: 1, logical_bytes: 1536, physical_bytes: 2048,
    mounted_on: null, closing: false, needs_reauth: false, formato_da_convertire: false,
    is_byo: false, byo_provider: null, space: 'local', size_history: [], damaged: false,
    reclaiming: false, reclaiming_done: 0, reclaiming_total: 0, ...over,
  };
}

module.exports = { loadPage, deferred, fail, flush, disk, SYS };
