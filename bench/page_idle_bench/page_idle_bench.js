'use strict';
// The page left alone for one hour of simulated time, in headless Chromium
// (playwright-core, /usr/bin/chromium) against the real program on its
// loopback page host: 20 local disks, 5 of them mounted on real FUSE mounts
// (cloud disks need the vendor's service; the local ones keep the same
// cards and polls of the page). The page's timers run on playwright's
// mocked clock, advanced in 5-second steps, each step waiting for the
// commands it caused to be answered by the real program.
// Reported: commands per minute by name against the sum of the page's poll
// rates, and the page's JS heap, DOM nodes and event listeners (after a
// collection) at the start, after the hour, and across 50 reloads of the
// disk list.
//   node page_idle_bench.js <velmora program> [--minutes 60] [--reloads 50]
const { spawn, spawnSync } = require('node:child_process');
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
const RELOADS = opt('--reloads', 50);
const STEP_MS = 5000;
const PASSWORD = 'Banco-Prova-2026';
// The page's own periods (ms) of the polls that run with no cloud account:
// the service-state tick and the offline notice.
const POLLS = { cloud_status: 45000, offline_notice: 5000 };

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

// Runs before the page's scripts: counts every command by name (in a table
// of fixed size, so the probe itself does not grow the heap) and how many
// are still waiting for their answer.
function probe() {
  window.__idle = { byName: {}, total: 0, open: 0 };
  const realFetch = window.fetch.bind(window);
  window.fetch = (url, init) => {
    const p = realFetch(url, init);
    if (String(url).includes('/bridge/invoke') && init && typeof init.body === 'string') {
      let name = '?';
      try { name = JSON.parse(init.body).cmd; } catch (_) { /* counted as unknown */ }
      window.__idle.byName[name] = (window.__idle.byName[name] || 0) + 1;
      window.__idle.total += 1;
      window.__idle.open += 1;
      const done = () => { window.__idle.open -= 1; };
      p.then(done, done);
    }
    return p;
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

async function counters(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const dom = await cdp.send('Memory.getDOMCounters');
  return { heap: heap.usedSize, nodes: dom.nodes, listeners: dom.jsEventListeners };
}

const kb = (b) => (b / 1024).toFixed(0) + ' KiB';
const row = (label, c) => console.log(`${label.padEnd(28)} heap ${kb(c.heap).padStart(9)}  nodes ${String(c.nodes).padStart(6)}  listeners ${String(c.listeners).padStart(5)}`);

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-idle-bench-'));
  const prog = startProgram(root);
  let browser;
  try {
    const address = await prog.address;
    const invoke = await invoker(address);
    await invoke('create', { password: PASSWORD });
    const names = Array.from({ length: 20 }, (_, i) => 'disco-' + String(i).padStart(2, '0'));
    for (const n of names) await invoke('create_disk', { name: n });
    await invoke('logout');

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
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

    const free = await invoke('free_drives');
    for (let i = 0; i < 5; i += 1) await invoke('mount_disk', { name: names[i], drive: free[i], space: 'local' });
    await page.click('#refresh-btn');
    await until(page, () => document.querySelectorAll('#disk-list .badge.ok').length === 5);
    // Let the sign-in's reclaim poll run its course, then start counting.
    for (let i = 0; i < 4; i += 1) {
      await page.clock.runFor(STEP_MS);
      await until(page, () => window.__idle.open === 0);
    }
    const start = await counters(cdp);
    const before = await page.evaluate(() => ({ ...window.__idle.byName }));
    const wall = Date.now();
    const steps = (MINUTES * 60000) / STEP_MS;
    for (let i = 0; i < steps; i += 1) {
      await page.clock.runFor(STEP_MS);
      await until(page, () => window.__idle.open === 0);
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

    // 50 reloads of the disk list, as the refresh button does them.
    const reload = async () => {
      const n = await page.evaluate(() => window.__idle.total);
      await page.click('#refresh-btn');
      await until(page, (m) => window.__idle.total > m && window.__idle.open === 0 && document.querySelectorAll('#disk-list .disk').length === 20, n);
    };
    for (let i = 0; i < 5; i += 1) await reload();
    const warm = await counters(cdp);
    const trail = [];
    for (let i = 5; i < RELOADS; i += 1) {
      await reload();
      if ((i + 1) % 10 === 0) trail.push([i + 1, await counters(cdp)]);
    }
    const reloaded = await counters(cdp);
    await context.close();
    for (let i = 0; i < 5; i += 1) await invoke('unmount_disk', { name: names[i], space: 'local' }).catch(() => {});
    if (errors.length) throw new Error('page errors: ' + errors.join('; '));

    const perMin = (idleTotal / MINUTES).toFixed(2);
    const expected = Object.values(POLLS).reduce((a, ms) => a + 60000 / ms, 0);
    console.log(`${MINUTES} simulated minutes (${wallS.toFixed(0)} s of wall time), 20 disks, 5 mounted`);
    console.log(`commands per minute: ${perMin} (target: the poll rates' sum ${expected.toFixed(2)})`, byName);
    for (const [name, ms] of Object.entries(POLLS)) {
      console.log(`  ${name}: ${((byName[name] || 0) / MINUTES).toFixed(2)} per minute, period ${ms} ms → ${(60000 / ms).toFixed(2)}`);
    }
    row('after sign-in', start);
    row(`after ${MINUTES} min`, afterHour);
    row('after 5 reloads', warm);
    for (const [n, c] of trail) row(`after ${n} reloads`, c);
    row(`after ${RELOADS} reloads`, reloaded);
    const grew = (a, b) => b.nodes > a.nodes || b.listeners > a.listeners;
    console.log(`target: no growth across reloads 5→${RELOADS}: nodes ${warm.nodes}→${reloaded.nodes}, listeners ${warm.listeners}→${reloaded.listeners}, heap ${kb(warm.heap)}→${kb(reloaded.heap)} (${grew(warm, reloaded) ? 'GREW' : 'no growth of nodes or listeners'})`);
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
