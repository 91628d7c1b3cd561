'use strict';
// Page → shell → page round trip of a synchronous command, and event
// delivery latency, through the loopback host in headless Chromium, with the
// page's upload-status polling (every 600 ms per card, 10 cards) running.
// Usage: node bench/bridge_bench.js <webview_bridge_server> [rounds]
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
  } finally {
    await browser.close();
    child.kill('SIGTERM');
  }
})();
