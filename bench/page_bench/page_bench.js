'use strict';
// Times the page in headless Chromium (playwright-core, /usr/bin/chromium)
// against the real program on its loopback page host, in a fresh product
// folder: navigation to the sign-in view, and sign-in click to every card
// drawn (with its letters filled in) with 1, 20 and 200 local disks; then the
// commands the page issues per minute while idle on the disk view with 20
// disks, 5 of them mounted on real FUSE mounts.
//   node page_bench.js <velmora program> [--idle-seconds 60] [--rounds 3]
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const PROGRAM = args.find((a) => !a.startsWith('--') && !/^\d+$/.test(a))
  || path.resolve(__dirname, '../../build-bench/shells/desktop/velmora');
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const IDLE_S = opt('--idle-seconds', 60);
const ROUNDS = opt('--rounds', 3);
const PASSWORD = 'Banco-Prova-2026';

function startProgram(root) {
  for (const d of ['home', 'run']) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
  const child = spawn(PROGRAM, ['--loopback'], {
    env: { PATH: process.env.PATH, HOME: path.join(root, 'home'), XDG_RUNTIME_DIR: path.join(root, 'run'), LANG: 'C.UTF-8' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((r) => child.once('exit', r));
  const address = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).on('line', (l) => {
      if (l.startsWith('Velmora: apri ')) resolve(l.slice('Velmora: apri '.length).trim());
    });
    exited.then(() => reject(new Error('the program ended')));
  });
  return { child, exited, address };
}

async function invoker(address) {
  const u = new URL(address);
  const token = u.hash.replace('#t=', '');
  return async (cmd, a = {}) => {
    const r = await fetch(u.origin + '/bridge/invoke', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Velmora-Token': token }, body: JSON.stringify({ cmd, args: a }),
    });
    const b = await r.json();
    if (!b.ok) throw new Error(cmd + ': ' + b.error);
    return b.value;
  };
}

// Runs in the page before its scripts: records every command the page sends
// (with its time and how long the answer took) and, in the page's own clock,
// when the sign-in view shows, when the sign-in is clicked and when the
// expected number of cards is drawn with every letter list filled in.
function probe() {
  const calls = [];
  window.__bench = { calls, authAt: null, clickAt: null, cardsAt: null, want: -1 };
  const realFetch = window.fetch.bind(window);
  window.fetch = (url, init) => {
    let name = null;
    if (String(url).includes('/bridge/invoke') && init && typeof init.body === 'string') {
      try { name = JSON.parse(init.body).cmd; } catch (_) { name = '?'; }
    }
    const at = performance.now();
    const p = realFetch(url, init);
    if (name) {
      const rec = { name, at, took: null };
      calls.push(rec);
      p.then(() => { rec.took = performance.now() - at; }, () => {});
    }
    return p;
  };
  // The bridge's socket: a command goes out with a number, its answer comes
  // back with the same one.
  const open = new Map();
  const realSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function send(data) {
    if (typeof data === 'string' && data.includes('"cmd"')) {
      try {
        const m = JSON.parse(data);
        const rec = { name: m.cmd, at: performance.now(), took: null };
        calls.push(rec);
        open.set(m.id, rec);
        if (!this.__benchWatched) {
          this.__benchWatched = true;
          this.addEventListener('message', (e) => {
            if (!e.data.startsWith('{"id":')) return;
            const id = Number(e.data.slice(6, e.data.indexOf(',')));
            const r = open.get(id);
            if (r) { r.took = performance.now() - r.at; open.delete(id); }
          });
        }
      } catch (_) { /* not a command */ }
    }
    return realSend.call(this, data);
  };
  const check = () => {
    const b = window.__bench;
    const auth = document.getElementById('auth');
    if (b.authAt === null && auth && !auth.classList.contains('hidden')) b.authAt = performance.now();
    if (b.clickAt !== null && b.cardsAt === null && b.want >= 0) {
      const cards = document.querySelectorAll('#disk-list .disk');
      const buttons = [...document.querySelectorAll('#disk-list .disk-actions > button')];
      if (cards.length === b.want && buttons.every((x) => !x.disabled)) b.cardsAt = performance.now();
    }
  };
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, attributes: true });
    document.getElementById('auth-btn').addEventListener('click', () => { window.__bench.clickAt = performance.now(); }, true);
    check();
  });
}

async function until(page, expr) {
  const end = Date.now() + 120000;
  for (;;) {
    const v = await page.evaluate(expr);
    if (v !== null && v !== undefined && v !== false) return v;
    if (Date.now() > end) throw new Error('never came true: ' + expr);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function openAndSignIn(browser, address, disks) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(probe);
  await page.goto(address);
  const toAuth = await until(page, 'window.__bench.authAt');
  await until(page, "document.getElementById('auth-title').textContent === 'Accedi'");
  await page.evaluate((n) => { window.__bench.want = n; }, disks);
  await page.fill('#pw', PASSWORD);
  await page.click('#auth-btn');
  const cardsAt = await until(page, 'window.__bench.cardsAt');
  const b = await page.evaluate(() => ({ clickAt: window.__bench.clickAt, calls: window.__bench.calls }));
  const login = b.calls.find((c) => c.name === 'login' && c.at >= b.clickAt);
  if (errors.length) throw new Error('page errors: ' + errors.join('; '));
  // The login's answer reaches the page at its start plus its duration.
  const afterLogin = login && login.took !== null ? cardsAt - (login.at + login.took) : NaN;
  const freeDrives = b.calls.filter((c) => c.name === 'free_drives' && c.at >= b.clickAt).length;
  // What the page asked for between the login's answer and the last card:
  // each command's start after the answer and how long it took.
  const answerAt = login && login.took !== null ? login.at + login.took : b.clickAt;
  const after = b.calls.filter((c) => c.at >= answerAt && c.at <= cardsAt)
    .map((c) => `${c.name}@${(c.at - answerAt).toFixed(0)}+${c.took === null ? '?' : c.took.toFixed(0)}`);
  return { context, page, toAuth, toCards: cardsAt - b.clickAt, login: login ? login.took : NaN, afterLogin, freeDrives, after };
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-page-bench-'));
  const prog = startProgram(root);
  let browser;
  try {
    const address = await prog.address;
    const invoke = await invoker(address);
    await invoke('create', { password: PASSWORD });
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    const rows = [];
    let made = 0;
    const grow = async (n) => {
      await invoke('login', { password: PASSWORD }).catch(() => {});
      for (; made < n; made += 1) await invoke('create_disk', { name: 'disco-' + String(made).padStart(3, '0') });
      await invoke('logout');
    };
    const measure = async (disks) => {
      let best = null;
      for (let r = 0; r < ROUNDS; r += 1) {
        const s = await openAndSignIn(browser, address, disks);
        await s.context.close();
        await invoke('logout');
        if (!best || s.toCards < best.toCards) best = s;
      }
      rows.push({ disks, toAuth: best.toAuth, toCards: best.toCards, login: best.login, afterLogin: best.afterLogin, freeDrives: best.freeDrives, after: best.after });
    };
    await grow(1);
    await measure(1);
    await grow(20);
    await measure(20);

    // Idle: 20 disks, 5 mounted, the page left alone on the disk view. The
    // page signs in; the mounts go through the same session, then the page
    // redraws its cards once.
    const s = await openAndSignIn(browser, address, 20);
    const page = s.page;
    const free = await invoke('free_drives');
    for (let i = 0; i < 5; i += 1) await invoke('mount_disk', { name: 'disco-' + String(i).padStart(3, '0'), drive: free[i], space: 'local' });
    await page.click('#refresh-btn');
    await until(page, "document.querySelectorAll('#disk-list .badge.ok').length === 5");
    const mountedNow = (await invoke('list_disks')).filter((d) => d.mounted_on).length;
    // The sign-in's own reclaim poll runs its course (two ticks 3 s apart).
    await page.waitForTimeout(8000);
    const from = await page.evaluate(() => window.__bench.calls.length);
    await page.waitForTimeout(IDLE_S * 1000);
    const idle = await page.evaluate((n) => window.__bench.calls.slice(n).map((c) => c.name), from);
    await s.context.close();
    for (let i = 0; i < 5; i += 1) await invoke('unmount_disk', { name: 'disco-' + String(i).padStart(3, '0'), space: 'local' });
    await invoke('logout');

    await grow(200);
    await measure(200);

    console.log('disks  navigation→sign-in view (ms)  sign-in click→all cards (ms)  of which login (ms)  login answer→all cards (ms)  free_drives calls');
    for (const r of rows) {
      console.log(`${String(r.disks).padStart(5)}  ${r.toAuth.toFixed(0).padStart(28)}  ${r.toCards.toFixed(0).padStart(28)}  ${r.login.toFixed(0).padStart(19)}  ${r.afterLogin.toFixed(0).padStart(27)}  ${String(r.freeDrives).padStart(17)}`);
    }
    for (const r of rows) console.log(`  ${r.disks} disks, after the login's answer (command@start+took ms): ${r.after.join(' ')}`);
    const big = rows.find((r) => r.disks === 200);
    console.log(`target: sign-in to all 200 cards under 1000 ms: ${big.toCards < 1000 ? 'met' : 'missed'} (click→cards ${big.toCards.toFixed(0)} ms, login ${big.login.toFixed(0)} ms, login answer→cards ${big.afterLogin.toFixed(0)} ms)`);
    const byName = {};
    for (const n of idle) byName[n] = (byName[n] || 0) + 1;
    console.log(`idle on 20 disks (${mountedNow} mounted) for ${IDLE_S} s: ${((idle.length * 60) / IDLE_S).toFixed(1)} commands per minute`, byName);
    console.log(`load average: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    if (browser) await browser.close();
    prog.child.kill('SIGTERM');
    await prog.exited;
    const mounts = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').map((l) => l.split(' ')[4]).filter((p) => p && p.startsWith(root));
    for (const m of mounts) spawnSync('fusermount3', ['-u', '-z', m]);
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
