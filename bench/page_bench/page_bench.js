'use strict';
// Times the page in headless Chromium (playwright-core, /usr/bin/chromium):
// navigation to the sign-in view, sign-in click to every card drawn with 1, 20
// and 200 local disks, and the commands the page issues per minute while idle
// on the disk view with 20 disks, 5 of them mounted. The page is served from
// its own files on 127.0.0.1 under a strict script policy; the program's side
// is a scripted bridge that answers at once, so the figures are the page's own.
//   node page_bench.js [--idle-seconds 60] [--rounds 3]
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const UI = path.resolve(__dirname, '../../shells/desktop/ui');
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const IDLE_S = opt('--idle-seconds', 60);
const ROUNDS = opt('--rounds', 3);

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function serve() {
  const server = http.createServer((req, res) => {
    const name = req.url === '/' ? 'index.html' : req.url.replace(/^\/+/, '').split('?')[0];
    if (!['index.html', 'app.js', 'style.css'].includes(name)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(name)],
      'Content-Security-Policy': "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:",
    });
    res.end(fs.readFileSync(path.join(UI, name)));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page before its script: a bridge that answers every command of
// the disk view at once and records each call with its time.
function fakeBridge({ disks, mounted }) {
  const calls = [];
  const list = [];
  for (let i = 0; i < disks; i += 1) {
    list.push({
      name: 'disco-' + String(i).padStart(3, '0'), description: '', files: i, dirs: 1, logical_bytes: 1048576 * i,
      physical_bytes: 1048576 * i, mounted_on: i < mounted ? 'EFGHI'[i] + ':' : null, closing: false, needs_reauth: false,
      formato_da_convertire: false, is_byo: false, byo_provider: null, space: 'local', size_history: [], damaged: false,
      reclaiming: false, reclaiming_done: 0, reclaiming_total: 0,
    });
  }
  const answers = {
    app_version: '0.46.0', winfsp_installed: true, has_account: true, space_dir: '/tmp/velmora', login: false,
    list_disks: list, cloud_status: { connected: false, online: false, email: null }, trashed_disks: [],
    reclaim_active: 0, free_drives: ['J:', 'K:', 'Z:'],
  };
  window.__benchCalls = calls;
  window.__VELMORA__ = {
    invoke(name) {
      calls.push({ name, at: performance.now() });
      return name in answers ? Promise.resolve(JSON.parse(JSON.stringify(answers[name]))) : Promise.reject('sconosciuto: ' + name);
    },
    listen() { return Promise.resolve(() => {}); },
  };
}

async function openPage(browser, url, setup) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(fakeBridge, setup);
  const t0 = Date.now();
  await page.goto(url);
  await page.waitForSelector('#auth:not(.hidden)');
  const toAuth = Date.now() - t0;
  return { context, page, errors, toAuth };
}

async function signIn(page, disks) {
  await page.fill('#pw', 'una password');
  const t0 = Date.now();
  await page.click('#auth-btn');
  // Every card drawn, and every unmounted card's letters filled in.
  await page.waitForFunction((n) => {
    const cards = document.querySelectorAll('#disk-list .disk');
    if (cards.length !== n) return false;
    return [...document.querySelectorAll('#disk-list .disk-actions > button')].every((b) => !b.disabled);
  }, disks, { polling: 'raf', timeout: 60000 });
  return Date.now() - t0;
}

async function main() {
  const server = await serve();
  const url = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const rows = [];
  try {
    for (const disks of [1, 20, 200]) {
      let best = null;
      for (let r = 0; r < ROUNDS; r += 1) {
        const s = await openPage(browser, url, { disks, mounted: 0 });
        const toCards = await signIn(s.page, disks);
        if (s.errors.length) throw new Error('page errors: ' + s.errors.join('; '));
        await s.context.close();
        if (!best || toCards < best.toCards) best = { toAuth: s.toAuth, toCards };
      }
      rows.push({ disks, ...best });
    }
    console.log('disks  navigation→sign-in view (ms)  sign-in→all cards (ms)');
    for (const r of rows) console.log(`${String(r.disks).padStart(5)}  ${String(r.toAuth).padStart(28)}  ${String(r.toCards).padStart(22)}`);
    const big = rows.find((r) => r.disks === 200);
    console.log(`target: sign-in to all 200 cards under 1000 ms: ${big.toCards < 1000 ? 'met' : 'missed'} (${big.toCards} ms)`);

    const s = await openPage(browser, url, { disks: 20, mounted: 5 });
    await signIn(s.page, 20);
    // Let the sign-in's reclaim poll run its course (two ticks 3 s apart).
    await s.page.waitForTimeout(8000);
    const from = await s.page.evaluate(() => window.__benchCalls.length);
    await s.page.waitForTimeout(IDLE_S * 1000);
    const idle = await s.page.evaluate((n) => window.__benchCalls.slice(n).map((c) => c.name), from);
    const perMin = (idle.length * 60) / IDLE_S;
    const byName = {};
    for (const n of idle) byName[n] = (byName[n] || 0) + 1;
    console.log(`idle on 20 disks (5 mounted) for ${IDLE_S} s: ${perMin.toFixed(1)} commands per minute`, byName);
    if (s.errors.length) throw new Error('page errors: ' + s.errors.join('; '));
    await s.context.close();
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
