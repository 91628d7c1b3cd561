'use strict';
// The page bridge in headless Chromium against the loopback page host: the
// bridge cases of the window, and refusals of calls without the token or
// from another origin.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const http = require('node:http');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

let server;
let address;
let browser;

// A bridge server of its own: each holds its early event for the first page.
async function startServer() {
  const proc = spawn(process.env.VELMORA_BRIDGE_SERVER, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const at = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    rl.once('line', resolve);
    proc.once('exit', (code) => reject(new Error('server ended: ' + code)));
  });
  return { proc, address: at };
}

async function stopServer(proc) {
  proc.kill('SIGTERM');
  await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
}

before(async () => {
  ({ proc: server, address } = await startServer());
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await stopServer(server);
});

function raw(path, headers, body) {
  const u = new URL(address);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: u.port, path, method: body ? 'POST' : 'GET', headers }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The bridge cases the test page runs (tests/webview/page/app.js), checked
// once it reports.
async function checkBridgeCases(page) {
  // Polled from here: the page's policy forbids the evaluated predicate
  // that waitForFunction would use.
  let r;
  for (let i = 0; i < 600 && !r; i++) {
    r = await page.evaluate(() => window.__results);
    if (!r) await new Promise((ok) => setTimeout(ok, 100));
  }
  assert.ok(r, 'the page reported no results');
  assert.equal(r.hasBridge, true);
  assert.deepEqual(r.echo, { ok: true, v: { a: 1, b: 'è' } });
  assert.deepEqual(r.noArgs, { ok: true, v: {} });
  assert.deepEqual(r.fail, { ok: false, type: 'string', e: 'Disco non trovato.' });
  assert.deepEqual(r.unknown, { ok: false, type: 'string', e: 'Command nessuno not found' });
  assert.deepEqual(r.later, { ok: true, v: 'più tardi' });
  assert.deepEqual(r.early, [{ prima: true }]);
  assert.deepEqual(r.live, [{ n: 1, t: 'ciao' }, { n: 2 }, { n: 3 }]);
  return r;
}

// Which way the page's calls went: sockets opened and fetches of commands.
function watchTransport(page) {
  const seen = { sockets: [], invokes: 0, streams: 0 };
  page.on('websocket', (ws) => seen.sockets.push(new URL(ws.url()).pathname));
  page.on('request', (req) => {
    const path = new URL(req.url()).pathname;
    if (path === '/bridge/invoke') seen.invokes++;
    if (path === '/bridge/events') seen.streams++;
  });
  return seen;
}

test('the bridge answers, rejects with plain text and delivers events', async () => {
  const page = await browser.newPage();
  try {
    const seen = watchTransport(page);
    await page.goto(address);
    const r = await checkBridgeCases(page);
    // Everything went over the one socket.
    assert.deepEqual(seen.sockets, ['/bridge/socket']);
    assert.equal(seen.invokes, 0);
    assert.equal(seen.streams, 0);
    // The policy: no inline script, no image from elsewhere; data images and
    // inline styles work.
    assert.equal(r.inlineRan, false);
    assert.equal(r.externalImage, 'refused');
    assert.equal(r.dataImage, 'loaded');
    assert.equal(r.inlineStyle, 'rgb(1, 2, 3)');
    const directives = r.violations.map((v) => v.directive);
    assert.ok(directives.includes('script-src-elem') || directives.includes('script-src'), JSON.stringify(directives));
    assert.ok(directives.includes('img-src'), JSON.stringify(directives));
    // The token left the address bar.
    assert.equal(new URL(page.url()).hash, '');
  } finally {
    await page.close();
  }
});

test('where the socket cannot be opened the same calls go over HTTP', async () => {
  const own = await startServer();
  const page = await browser.newPage();
  try {
    // Refused before it reaches the program, as a proxy that allows no
    // sockets would.
    await page.routeWebSocket(/\/bridge\/socket/, (ws) => ws.close());
    const seen = watchTransport(page);
    await page.goto(own.address);
    await checkBridgeCases(page);
    assert.ok(seen.invokes > 0);
    assert.ok(seen.streams > 0);
  } finally {
    await page.close();
    await stopServer(own.proc);
  }
});

test('calls without the token or from another origin are refused', async () => {
  const token = new URL(address).hash.replace('#t=', '');
  const host = new URL(address).host;
  const body = JSON.stringify({ cmd: 'echo', args: {} });
  const json = { 'Content-Type': 'application/json', Host: host };
  assert.equal(await raw('/bridge/invoke', json, body), 401);
  assert.equal(await raw('/bridge/invoke', { ...json, 'X-Velmora-Token': 'f'.repeat(64) }, body), 401);
  assert.equal(await raw('/bridge/invoke', { ...json, 'X-Velmora-Token': token, Origin: 'http://evil.example' }, body), 403);
  assert.equal(await raw('/bridge/invoke', { ...json, 'X-Velmora-Token': token, Host: 'evil.example' }, body), 403);
  assert.equal(await raw('/bridge/invoke', { ...json, 'X-Velmora-Token': token }, body), 200);

  // A page of another origin, even knowing the token, cannot call.
  const page = await browser.newPage();
  try {
    await page.goto('data:text/html,<p>altra</p>');
    const outcome = await page.evaluate(async ({ url, token }) => {
      try {
        const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Velmora-Token': token }, body: '{"cmd":"echo","args":{}}' });
        return 'status ' + r.status;
      } catch (_) {
        return 'refused';
      }
    }, { url: new URL('/bridge/invoke', address).href, token });
    assert.equal(outcome, 'refused');
    // Without the token, the page's own origin is refused too.
    await page.goto(address.split('#')[0]);
    const noToken = await page.evaluate(async () => {
      try {
        await window.__VELMORA__.invoke('echo', {});
        return 'answered';
      } catch (e) {
        return typeof e + ':' + e;
      }
    });
    assert.equal(noToken, 'string:Collegamento con il programma non disponibile.');
  } finally {
    await page.close();
  }
});
