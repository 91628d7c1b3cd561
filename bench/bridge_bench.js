'use strict';
// Page → shell → page round trip of a synchronous command, and event
// delivery latency, through the loopback host in headless Chromium, with the
// page's upload-status polling (every 600 ms per card, 10 cards) running.
// Two more lines put the figures in proportion on a busy machine: the host
// alone, called by a plain keep-alive HTTP client, and the browser's own
// fetch round trip against a minimal server that answers at once.
// Usage: node bench/bridge_bench.js <webview_bridge_server> [rounds]
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const { chromium } = require(path.join(__dirname, '..', 'tests', 'webview', 'node_modules', 'playwright-core'));

const server = process.argv[2] || path.join(__dirname, '..', 'build-bench', 'tests', 'webview', 'webview_bridge_server');
const rounds = Number(process.argv[3] || 2000);

function pct(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

// The host without a browser: one keep-alive connection, as the page would
// use, asking for the same echo.
async function plainClient(address, n) {
  const u = new URL(address);
  const token = u.hash.replace(/^#t=/, '');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const one = () => new Promise((ok, bad) => {
    const body = JSON.stringify({ cmd: 'echo', args: { i: 1 } });
    const req = http.request({
      host: '127.0.0.1', port: u.port, path: '/bridge/invoke', method: 'POST', agent,
      headers: { 'Content-Type': 'application/json', 'X-Velmora-Token': token, 'Content-Length': Buffer.byteLength(body), 'Accept-Encoding': 'gzip, deflate, br' },
    }, (res) => { res.resume(); res.on('end', ok); });
    req.on('error', bad);
    req.end(body);
  });
  const xs = [];
  for (let i = 0; i < 50; i++) await one();
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await one();
    xs.push(performance.now() - t0);
  }
  agent.destroy();
  return xs;
}

// The browser's floor: fetch against a server in this process that answers
// every request at once.
async function browserFloor(browser, n) {
  const srv = http.createServer({ keepAliveTimeout: 30000 }, (req, res) => {
    if (req.url === '/') { res.setHeader('Content-Type', 'text/html'); res.end('<!doctype html><title>x</title>'); return; }
    let b = '';
    req.on('data', (d) => { b += d; });
    req.on('end', () => { res.setHeader('Content-Type', 'application/json'); res.end(`{"ok":true,"value":${b || 'null'}}`); });
  });
  await new Promise((ok) => srv.listen(0, '127.0.0.1', ok));
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${srv.address().port}/`);
    return await page.evaluate(async (count) => {
      const call = async (i) => {
        const res = await fetch('/e', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ i }), cache: 'no-store' });
        return res.json();
      };
      for (let i = 0; i < 50; i++) await call(i);
      const xs = [];
      for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        await call(i);
        xs.push(performance.now() - t0);
      }
      return xs;
    }, n);
  } finally {
    srv.close();
  }
}

(async () => {
  const child = spawn(server, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    await page.goto(address);
    const r = await page.evaluate(async (n) => {
      const b = window.__VELMORA__;
      const polls = [];
      for (let i = 0; i < 10; i++) polls.push(setInterval(() => { b.invoke('echo', { card: i }); }, 600));
      const rtt = [];
      const ev = [];
      let pending = null;
      await b.listen('bench-event', (e) => { ev.push(performance.now() - e.payload.t); if (pending) pending(); });
      for (let i = 0; i < 50; i++) await b.invoke('echo', {});  // warm up
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await b.invoke('echo', { i });
        rtt.push(performance.now() - t0);
      }
      for (let i = 0; i < n / 4; i++) {
        const got = new Promise((ok) => { pending = ok; });
        b.invoke('emit', { event: 'bench-event', payload: { t: performance.now() } });
        await got;
      }
      polls.forEach(clearInterval);
      return { rtt, ev };
    }, rounds);
    const line = (name, xs) => console.log(`${name}: n=${xs.length} p50=${pct(xs, 50).toFixed(3)} ms p99=${pct(xs, 99).toFixed(3)} ms max=${Math.max(...xs).toFixed(3)} ms`);
    line('loopback invoke round trip', r.rtt);
    line('loopback event delivery', r.ev);
    line('  host alone (plain HTTP client)', await plainClient(address, rounds));
    line('  browser floor (fetch, minimal server)', await browserFloor(browser, rounds));
  } finally {
    await browser.close();
    child.kill('SIGTERM');
  }
})();
