'use strict';
// Page → shell → page round trip of a synchronous command, and event
// delivery latency, through the loopback host in headless Chromium, with the
// page's upload-status polling (every 600 ms per card, 10 cards) running.
// More lines put the figures in proportion on a busy machine: the host
// alone, called over its WebSocket by a minimal client (and that client
// against a minimal echo server) and by a plain keep-alive HTTP client, and
// the browser's own round trips against minimal servers that answer at
// once: a fetch, and a message on a WebSocket (the page's own path, so the
// floor the loopback round trip can reach).
// Usage: node bench/bridge_bench.js <webview_bridge_server> [rounds]
const crypto = require('node:crypto');
const http = require('node:http');
const net = require('node:net');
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

// The host without a browser, on the page's WebSocket, as the page's socket
// port and origin would.
async function socketClient(address, n) {
  const u = new URL(address);
  const token = u.hash.replace(/^#t=/, '');
  const html = await new Promise((ok, bad) => {
    http.get({ host: '127.0.0.1', port: u.port, path: '/index.html', agent: false }, (res) => {
      let b = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { b += d; });
      res.on('end', () => ok(b));
    }).on('error', bad);
  });
  const m = /data-socket="(\d+)"/.exec(html);
  if (!m) return [];
  return socketCalls(Number(m[1]), u.origin, token, n);
}

// The least a WebSocket client can do: one masked text frame per call, the
// answer's frame read back. The first message is the token; what answers it
// is taken as the host's ready.
async function socketCalls(port, origin, token, n) {
  const sock = net.connect({ host: '127.0.0.1', port, noDelay: true });
  await new Promise((ok) => sock.once('connect', ok));
  sock.setNoDelay(true);
  let buf = Buffer.alloc(0);
  let waiter = null;
  const messages = [];
  const pump = () => {
    for (;;) {
      if (buf.length < 2) return;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
      if (buf.length < at + len) return;
      messages.push(buf.subarray(at, at + len).toString('utf8'));
      buf = buf.subarray(at + len);
    }
  };
  const next = () => new Promise((ok) => {
    if (messages.length) { ok(messages.shift()); return; }
    waiter = ok;
  });
  const send = (text) => {
    const body = Buffer.from(text, 'utf8');
    const mask = crypto.randomBytes(4);
    const head = body.length < 126 ? Buffer.from([0x81, 0x80 | body.length])
      : Buffer.from([0x81, 0x80 | 126, body.length >> 8, body.length & 0xff]);
    for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3];
    sock.write(Buffer.concat([head, mask, body]));
  };
  let opened = false;
  let head = '';
  const upgraded = new Promise((ok) => {
    sock.on('data', (d) => {
      if (!opened) {
        head += d.toString('latin1');
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        opened = true;
        buf = Buffer.from(head.slice(end + 4), 'latin1');
        ok();
      } else {
        buf = Buffer.concat([buf, d]);
      }
      pump();
      if (waiter && messages.length) { const w = waiter; waiter = null; w(messages.shift()); }
    });
  });
  sock.write(`GET /bridge/socket HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: ${origin}\r\n`
    + `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n`
    + `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n\r\n`);
  await upgraded;
  send(JSON.stringify({ t: token }));
  await next();  // ready
  const call = async (i) => {
    send(JSON.stringify({ id: i + 1, cmd: 'echo', args: { i: 1 } }));
    for (;;) {
      const r = JSON.parse(await next());
      if (r.id === i + 1) return;
    }
  };
  for (let i = 0; i < 50; i++) await call(i);
  const xs = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await call(50 + i);
    xs.push(performance.now() - t0);
  }
  sock.destroy();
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

// The floor for the host's socket: a WebSocket server beside the bridge
// server (webview_echo_server) that sends each text message back as it
// comes, with nothing else to do, in a process of its own as the host is.
async function echoServer() {
  const proc = spawn(path.join(path.dirname(server), 'webview_echo_server'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = Number(await new Promise((resolve) => readline.createInterface({ input: proc.stdout }).once('line', resolve)));
  return { port, close: () => proc.kill('SIGTERM') };
}

// The plain WebSocket client's floor: the echo server in place of the host.
async function socketClientFloor(n) {
  const echo = await echoServer();
  try {
    return await socketCalls(echo.port, 'http://127.0.0.1', 'x', n);
  } finally {
    echo.close();
  }
}

// The browser's floor on a WebSocket: the echo server, to a page on another
// port as ours is.
async function socketFloor(browser, n) {
  const page_srv = http.createServer((req, res) => { res.setHeader('Content-Type', 'text/html'); res.end('<!doctype html><title>x</title>'); });
  const echo = await echoServer();
  await new Promise((ok) => page_srv.listen(0, '127.0.0.1', ok));
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${page_srv.address().port}/`);
    return await page.evaluate(async ([port, count]) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
      await new Promise((ok) => { ws.onopen = ok; });
      let waiter = null;
      ws.onmessage = () => { const w = waiter; waiter = null; if (w) w(); };
      const call = (i) => new Promise((ok) => { waiter = ok; ws.send(JSON.stringify({ id: i, cmd: 'echo', args: { i } })); });
      for (let i = 0; i < 50; i++) await call(i);
      const xs = [];
      for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        await call(i);
        xs.push(performance.now() - t0);
      }
      ws.close();
      return xs;
    }, [echo.port, n]);
  } finally {
    page_srv.close();
    echo.close();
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
    line('  host alone (plain WebSocket client)', await socketClient(address, rounds));
    line('  client floor (plain WebSocket client, minimal echo server)', await socketClientFloor(rounds));
    line('  host alone (plain HTTP client)', await plainClient(address, rounds));
    line('  browser floor (fetch, minimal server)', await browserFloor(browser, rounds));
    line('  browser floor (WebSocket, minimal echo server)', await socketFloor(browser, rounds));
  } finally {
    await browser.close();
    child.kill('SIGTERM');
  }
})();
