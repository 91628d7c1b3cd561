'use strict';
// The page left alone for one hour of simulated time, in headless Chromium
// (playwright-core, /usr/bin/chromium) against the real program on its
// loopback page host: 20 disks, 5 of them cloud disks on the fake vendor
// service, mounted on real FUSE mounts and kept uploading (files written
// while the service was away, then sent to it while it answers each chunk
// slowly); with --local the 20 disks are local ones and 5 local disks are
// mounted instead (no service needed). The page's timers run on playwright's
// mocked clock, advanced in 5-second steps (600 ms with cloud disks), each step waiting for the
// commands it caused to be answered by the real program.
// Reported: commands per minute by name against the sum of the page's poll
// rates, and the page's JS heap, DOM nodes and event listeners (after a
// collection) at the start, after the hour, and across 50 reloads of the
// disk list.
//   node page_idle_bench.js <velmora program> [--minutes 60] [--reloads 50] [--local] [--files 2000] [--chunk-delay 2500] [--snapshots] [--jitless]
// --snapshots also diffs two heap snapshots (reload 10 and the last) by
// object kind and counts the detached DOM nodes.
// The fake vendor service is VELMORA_FAKE_VENDOR, else the one built beside
// the program.
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { createRequire } = require('node:module');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

// playwright-core is installed once, beside the other page benchmark.
const { chromium } = createRequire(path.join(__dirname, '../page_bench/package.json'))('playwright-core');

const args = process.argv.slice(2);
const PROGRAM = args.find((a) => !a.startsWith('--') && !/^\d+$/.test(a))
  || path.resolve(__dirname, '../../build-bench/shells/desktop/velmora');
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const MINUTES = opt('--minutes', 60);
const CLOUD = !args.includes('--local');
const CLOUD_DISKS = 5;
const CLOUD_FILES = opt('--files', 2000);
const CHUNK_DELAY_MS = opt('--chunk-delay', 2500);
const RELOADS = opt('--reloads', 50);
const STEP_MS = 5000;
const PASSWORD = 'Banco-Prova-2026';
// The page's own periods (ms) of its polls: the service-state tick and the
// offline notice always, and with cloud disks the service probe of each
// tick and the upload line of each mounted cloud card, every 600 ms while it
// shows an upload (each poll is one `upload_status` per card).
const POLLS = { cloud_status: 45000, offline_notice: 5000 };
const UPLOAD_POLL_MS = 600;

// The fake vendor service on 127.0.0.1, driven through its stdin.
function startVendor() {
  const exe = process.env.VELMORA_FAKE_VENDOR
    || path.resolve(path.dirname(PROGRAM), '../../tests/e2e/velmora_fake_vendor_program');
  const child = spawn(exe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((r) => child.once('exit', r));
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => { const w = waiting.shift(); if (w) w(l); });
  const next = () => new Promise((r) => waiting.push(r));
  const base = next().then((l) => l.replace(/^base /, ''));
  const ask = async (command) => {
    await base;
    const answer = next();
    child.stdin.write(command + '\n');
    return answer;
  };
  return { child, exited, base, ask };
}

function startProgram(root, extraEnv = {}) {
  for (const d of ['home', 'run']) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
  const child = spawn(PROGRAM, ['--loopback'], {
    env: { PATH: process.env.PATH, HOME: path.join(root, 'home'), XDG_RUNTIME_DIR: path.join(root, 'run'), LANG: 'C.UTF-8', ...extraEnv },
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

// Runs before the page's scripts: counts every command by name (in a table
// of fixed size, so the probe itself does not grow the heap) and how many
// are still waiting for their answer.
function probe() {
  window.__idle = { byName: {}, total: 0, open: 0 };
  const count = (name) => {
    window.__idle.byName[name] = (window.__idle.byName[name] || 0) + 1;
    window.__idle.total += 1;
    window.__idle.open += 1;
  };
  const done = () => { window.__idle.open -= 1; };
  const realFetch = window.fetch.bind(window);
  window.fetch = (url, init) => {
    const p = realFetch(url, init);
    if (String(url).includes('/bridge/invoke') && init && typeof init.body === 'string') {
      let name = '?';
      try { name = JSON.parse(init.body).cmd; } catch (_) { /* counted as unknown */ }
      count(name);
      p.then(done, done);
    }
    return p;
  };
  // The bridge's socket: a command goes out with a number, its answer comes
  // back with the same one.
  const waiting = new Set();
  const realSend = WebSocket.prototype.send;
  WebSocket.prototype.send = function send(data) {
    if (typeof data === 'string' && data.includes('"cmd"')) {
      try {
        const m = JSON.parse(data);
        count(m.cmd);
        waiting.add(m.id);
        if (!this.__idleWatched) {
          this.__idleWatched = true;
          this.addEventListener('message', (e) => {
            const at = e.data.indexOf('"id":');
            if (at !== 1) return;
            const id = Number(e.data.slice(6, e.data.indexOf(",")));
            if (waiting.delete(id)) done();
          });
        }
      } catch (_) { /* not a command */ }
    }
    return realSend.call(this, data);
  };
}

// `expr` is a function of `arg`, always the same source text: a new text per
// call would leave compiled scripts in the page's heap and be measured too.
async function until(page, expr, arg, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(expr, arg);
    if (v !== null && v !== undefined && v !== false) return v;
    if (Date.now() > end) throw new Error('never came true: ' + expr);
    await new Promise((r) => setTimeout(r, 5));
  }
}

// A reading after a full collection: several passes, since one pass can
// leave garbage that only a later pass frees (weak maps, finalisers). V8's
// own figure is exact (performance.memory is not: rounded without a launch
// flag, and the mocked clock replaces the page's performance object).
async function counters(cdp) {
  for (let i = 0; i < 4; i += 1) await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const dom = await cdp.send('Memory.getDOMCounters');
  return { heap: heap.usedSize, nodes: dom.nodes, listeners: dom.jsEventListeners };
}

// A heap snapshot summed by what each object is (constructor or kind and
// name) and the count of DOM nodes that hang on no document.
async function snapshot(cdp) {
  for (let i = 0; i < 4; i += 1) await cdp.send('HeapProfiler.collectGarbage');
  const parts = [];
  const onChunk = (m) => parts.push(m.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false, captureNumericValue: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  const snap = JSON.parse(parts.join(''));
  const f = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const [iType, iName, iSize] = ['type', 'name', 'self_size'].map((k) => f.indexOf(k));
  const iDetached = f.indexOf('detachedness');
  const groups = new Map();
  let detached = 0;
  for (let i = 0; i < snap.nodes.length; i += f.length) {
    const key = types[snap.nodes[i + iType]] + ' ' + String(snap.strings[snap.nodes[i + iName]]).slice(0, 60);
    const g = groups.get(key) || { count: 0, size: 0 };
    g.count += 1;
    g.size += snap.nodes[i + iSize];
    groups.set(key, g);
    if (iDetached >= 0 && snap.nodes[i + iDetached] === 2) detached += 1;
  }
  return { groups, detached };
}

// What grew between two snapshots, largest first: the page's JavaScript
// objects apart from V8's compiled code and the browser's native objects
// (its network and performance-timeline records among them).
function snapshotDiff(a, b, top = 8) {
  const parts = { js: [], code: [], native: [] };
  const keys = new Set([...a.groups.keys(), ...b.groups.keys()]);
  for (const key of keys) {
    const n = b.groups.get(key) || { count: 0, size: 0 };
    const o = a.groups.get(key) || { count: 0, size: 0 };
    if (n.size === o.size && n.count === o.count) continue;
    const row = { key, count: n.count - o.count, size: n.size - o.size };
    if (/^code /.test(key)) parts.code.push(row);
    else if (/^(native|hidden|synthetic) /.test(key)) parts.native.push(row);
    else parts.js.push(row);
  }
  const order = (x, y) => Math.abs(y.size) - Math.abs(x.size);
  const out = {};
  for (const [k, rows] of Object.entries(parts)) {
    out[k] = { total: rows.reduce((t, r) => t + r.size, 0), rows: rows.sort(order).slice(0, top) };
  }
  return out;
}

const kb = (b) => (b / 1024).toFixed(0) + ' KiB';
const row = (label, c) => console.log(`${label.padEnd(28)} heap ${kb(c.heap).padStart(9)}  nodes ${String(c.nodes).padStart(6)}  listeners ${String(c.listeners).padStart(5)}`);

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-idle-bench-'));
  const vendor = CLOUD ? startVendor() : null;
  const prog = startProgram(root, vendor ? { VELMORA_CP_URL: await vendor.base } : {});
  let browser;
  const mounted = [];
  try {
    const address = await prog.address;
    const invoke = await invoker(address);
    await invoke('create', { password: PASSWORD });
    if (CLOUD) await invoke('cloud_connect', { email: 'banco@example.it', password: PASSWORD });
    const names = Array.from({ length: 20 }, (_, i) => 'disco-' + String(i).padStart(2, '0'));
    // With cloud disks the first five are on the service; the mounted ones.
    const space = (i) => (CLOUD && i < CLOUD_DISKS ? 'cloud' : 'local');
    for (const [i, n] of names.entries()) {
      if (space(i) === 'cloud') await invoke('create_velmora_disk', { name: n, ephemeral: false });
      else await invoke('create_disk', { name: n });
    }
    await invoke('logout');

    // --jitless: V8 runs the page in its interpreter only, so growth that is
    // compiled code shows apart from growth of what the page keeps.
    const jsFlags = args.includes('--jitless') ? ['--js-flags=--jitless'] : [];
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', ...jsFlags] });
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.clock.install({ time: new Date('2026-03-02T09:00:00Z') });
    await page.addInitScript(probe);
    await page.goto(address);
    const cdp = await context.newCDPSession(page);
    await until(page, () => document.getElementById('auth-title').textContent === 'Accedi');
    await page.fill('#pw', PASSWORD);
    await page.click('#auth-btn');
    await until(page, () => !document.getElementById('disks').classList.contains('hidden') && document.querySelectorAll('#disk-list .disk').length === 20);

    // Answers an information dialog the page shows (the offline notice), as
    // a user would; the titles are reported.
    const dialogs = [];
    const dismiss = async () => {
      const t = await page.evaluate(() => (document.getElementById('confirm-overlay').classList.contains('hidden') ? null : document.getElementById('confirm-title').textContent));
      if (t === null) return;
      dialogs.push(t);
      await page.click('#confirm-ok');
    };
    const free = await invoke('free_drives');
    for (let i = 0; i < 5; i += 1) {
      await invoke('mount_disk', { name: names[i], drive: free[i], space: space(i) });
      mounted.push({ name: names[i], space: space(i), dir: path.join(root, 'run', 'velmora', free[i][0]) });
    }
    if (CLOUD) {
      // Files written while the service is away wait as pending uploads;
      // back, it answers each chunk slowly, so the five upload lines stay
      // busy while the page is measured.
      if ((await vendor.ask('down')) !== 'ok') throw new Error('down refused');
      for (const m of mounted) {
        for (let k = 0; k < CLOUD_FILES; k += 1) fs.writeFileSync(path.join(m.dir, 'f' + k + '.bin'), crypto.randomBytes(4096));
      }
      if ((await vendor.ask('chunk-delay ' + CHUNK_DELAY_MS)) !== 'ok') throw new Error('chunk-delay refused');
      if ((await vendor.ask('up')) !== 'ok') throw new Error('up refused');
      // The page tells the user the service was away: answered, as a user would.
      await until(page, () => !document.getElementById('confirm-overlay').classList.contains('hidden'));
      await dismiss();
    }
    await page.click('#refresh-btn');
    await until(page, () => document.querySelectorAll('#disk-list .badge.ok').length === 5);
    // From here the page's time moves only in the steps below, so the counts
    // are per simulated minute (installed, the clock would also run on with
    // the wall clock).
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    // Let the sign-in's reclaim poll run its course (and the offline
    // notices of the service's absence be answered), then start counting.
    for (let i = 0; i < 4; i += 1) {
      await page.clock.runFor(STEP_MS);
      await until(page, () => window.__idle.open === 0);
      await dismiss();
    }
    const start = await counters(cdp);
    const before = await page.evaluate(() => ({ ...window.__idle.byName }));
    const wall = Date.now();
    // The upload lines poll again 600 ms after each answer: with cloud disks
    // the clock moves in steps of that size, so each wait is one poll.
    const step = CLOUD ? UPLOAD_POLL_MS : STEP_MS;
    const steps = (MINUTES * 60000) / step;
    let uploading = 0;
    let checks = 0;
    for (let i = 0; i < steps; i += 1) {
      await page.clock.runFor(step);
      await until(page, () => window.__idle.open === 0);
      if (CLOUD && i % 10 === 0) {
        checks += 1;
        if (await page.evaluate(() => document.querySelectorAll('#disk-list .disk-upload.uploading').length === 5)) uploading += 1;
      }
    }
    const wallS = (Date.now() - wall) / 1000;
    const after = await page.evaluate(() => ({ ...window.__idle.byName }));
    const byName = {};
    let idleTotal = 0;
    for (const [k, v] of Object.entries(after)) {
      const d = v - (before[k] || 0);
      if (d > 0) { byName[k] = d; idleTotal += d; }
    }
    const afterHour = await counters(cdp);
    await page.clock.resume();

    // 50 reloads of the disk list, as the refresh button does them.
    const reload = async () => {
      const n = await page.evaluate(() => window.__idle.total);
      // The button's click from inside the page: the driver's own click
      // runs its injected actionability code each time, and the code V8
      // compiles for it would be measured with the page. A notice that
      // opened meanwhile is answered first, as a user would.
      await dismiss();
      await page.evaluate(() => document.getElementById('refresh-btn').click());
      await until(page, (m) => window.__idle.total > m && window.__idle.open === 0 && document.querySelectorAll('#disk-list .disk').length === 20, n);
    };
    // A replaced card's upload line ends its polls at its next turn, and
    // until then that poll still holds the old card: counted only after it.
    const settled = async () => {
      await page.clock.runFor(2 * UPLOAD_POLL_MS);
      await until(page, () => window.__idle.open === 0);
      return counters(cdp);
    };
    // Read before the first reload and at these counts: growth that goes on
    // shows as a rising series, a warm-up as one that settles.
    const points = new Set([1, 2, 5, 10, 25, 50, 100, 200, 400, RELOADS].filter((n) => n <= RELOADS));
    const series = [[0, await settled()]];
    const SNAPSHOTS = args.includes('--snapshots');
    let snapFrom = null;
    for (let i = 0; i < RELOADS; i += 1) {
      await reload();
      if (points.has(i + 1)) series.push([i + 1, await settled()]);
      if (SNAPSHOTS && i + 1 === 10) snapFrom = await snapshot(cdp);
    }
    let snapDiff = null;
    if (SNAPSHOTS) {
      await settled();
      const snapTo = await snapshot(cdp);
      snapDiff = { ...snapshotDiff(snapFrom, snapTo), detached: [snapFrom.detached, snapTo.detached] };
    }
    const reloaded = series[series.length - 1][1];
    await context.close();
    if (vendor) await vendor.ask('chunk-delay 0');
    for (const m of mounted) await invoke('unmount_disk', { name: m.name, space: m.space }).catch(() => {});
    if (errors.length) throw new Error('page errors: ' + errors.join('; '));

    const perMin = (idleTotal / MINUTES).toFixed(2);
    const polls = { ...POLLS };
    // Signed in to the service and online, each service-state tick also
    // probes it; each mounted cloud card's upload line polls on its own.
    if (CLOUD) Object.assign(polls, { cloud_probe: POLLS.cloud_status, upload_status: UPLOAD_POLL_MS / CLOUD_DISKS });
    const expected = Object.values(polls).reduce((a, ms) => a + 60000 / ms, 0);
    console.log(`${MINUTES} simulated minutes (${wallS.toFixed(0)} s of wall time), 20 disks, 5 mounted`
      + (CLOUD ? `, the mounted ones cloud disks uploading (${uploading} of ${checks} checks saw all 5 upload lines busy)` : ''));
    if (dialogs.length) console.log('dialogs answered:', dialogs.join(' · '));
    console.log(`commands per minute: ${perMin} (target: the poll rates' sum ${expected.toFixed(2)})`, byName);
    for (const [name, ms] of Object.entries(polls)) {
      console.log(`  ${name}: ${((byName[name] || 0) / MINUTES).toFixed(2)} per minute, period ${ms} ms → ${(60000 / ms).toFixed(2)}`);
    }
    row('after sign-in', start);
    row(`after ${MINUTES} min`, afterHour);
    for (const [n, c] of series) row(`after ${n} reloads`, c);
    const at = (n) => (series.find(([k]) => k === n) || series[series.length - 1])[1];
    const from = at(10);
    const grew = (a, b) => b.nodes > a.nodes || b.listeners > a.listeners;
    const pct = (a, b) => (((b - a) / a) * 100).toFixed(2) + ' %';
    console.log(`target: no growth across reloads 10→${RELOADS}: nodes ${from.nodes}→${reloaded.nodes}, listeners ${from.listeners}→${reloaded.listeners}`
      + ` (${grew(from, reloaded) ? 'GREW' : 'no growth of nodes or listeners'}), heap ${kb(from.heap)}→${kb(reloaded.heap)} (${pct(from.heap, reloaded.heap)}),`
      + ` per reload ${((reloaded.heap - from.heap) / (RELOADS - 10)).toFixed(0)} bytes`);
    if (snapDiff) {
      console.log(`heap snapshot, reload 10 → ${RELOADS}: detached DOM nodes ${snapDiff.detached[0]} → ${snapDiff.detached[1]}`);
      const show = (title, total, rows) => {
        console.log(`  ${title}: ${total} bytes; largest changes:`);
        for (const r of rows) console.log(`  ${String(r.size).padStart(8)} bytes ${String(r.count).padStart(6)} objects  ${r.key}`);
      };
      show('JavaScript objects', snapDiff.js.total, snapDiff.js.rows);
      show('V8\'s compiled code', snapDiff.code.total, snapDiff.code.rows);
      show('the browser\'s native objects', snapDiff.native.total, snapDiff.native.rows);
    }
    console.log(`load average: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  } finally {
    if (browser) await browser.close();
    prog.child.kill('SIGTERM');
    await prog.exited;
    if (vendor) { vendor.child.kill('SIGTERM'); await vendor.exited; }
    const mounts = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').map((l) => l.split(' ')[4]).filter((p) => p && p.startsWith(root));
    for (const m of mounts) spawnSync('fusermount3', ['-u', '-z', m]);
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
