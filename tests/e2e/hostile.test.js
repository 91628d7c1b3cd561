'use strict';
// Hostile input to the real program on its loopback host: nested messages,
// idle and half-sent connections, floods of sockets that never show the
// token, frames too large, running out of descriptors, and every command
// called with arguments of every wrong shape. After each the program still
// answers a command within a second, its CPU use returns to idle and its
// mounted disk still reads; and after a sign-in and a lock no password or
// recovery key is left in its memory.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const x = require('./hostile');

const DEEP = 100000;
const deep = (n) => '['.repeat(n) + ']'.repeat(n);

async function socketPort(program) {
  const host = new URL(program.origin).host;
  const page = await x.rawHttp(new URL(program.origin).port,
    'GET /index.html HTTP/1.1\r\nHost: ' + host + '\r\nConnection: close\r\n\r\n');
  program.socketPort = /data-socket="(\d+)"/.exec(page)[1];
}

// The program answers, is idle, and the mounted disk reads.
async function stillWell(program, file, content) {
  const start = Date.now();
  assert.equal(typeof (await program.invoke('app_version')), 'string');
  assert.ok(Date.now() - start < 1000, 'a command answered in ' + (Date.now() - start) + ' ms');
  assert.ok(await x.untilIdle(program.child.pid), 'the program went back to idle');
  assert.equal(fs.readFileSync(file, 'utf8'), content);
}

test('hostile input: the program answers, idles and keeps its drive through each attack', async () => {
  const s = new h.Session();
  const open = [];
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Bersaglio');
    const drive = await h.mountFromCard(page, 'Bersaglio');
    const file = path.join(program.mountFolder(drive), 'nota.txt');
    fs.writeFileSync(file, 'ancora qui');
    await page.close();
    await socketPort(program);
    const port = new URL(program.origin).port;
    const pid = program.child.pid;

    // Nested 100,000 deep on the HTTP bridge: refused, not a crash.
    const answer = await x.rawHttp(port, x.invokeRequest(program, '{"cmd":"app_version","args":' + deep(DEEP) + '}'));
    assert.match(answer, /^HTTP\/1\.1 400/);
    assert.ok(answer.endsWith('Richiesta non valida.'), answer.slice(-200));
    await stillWell(program, file, 'ancora qui');

    // The same on the socket, with the call's number: its answer says so.
    const ws = await x.Socket.open(program);
    await ws.prove(program.token);
    ws.send('{"id":7,"cmd":"app_version","args":' + deep(DEEP) + '}');
    assert.deepEqual(await ws.next((m) => m.id === 7), { id: 7, ok: false, error: 'Richiesta non valida.' });
    ws.send('{"id":8,"cmd":"app_version","args":{}}');
    assert.equal((await ws.next((m) => m.id === 8)).ok, true);
    ws.close();
    await stillWell(program, file, 'ancora qui');

    // A request larger than any command takes is refused before its body
    // is read (only its head is sent: a server that refuses a body it has
    // not read resets the connection, and the answer may be lost with it).
    const host = new URL(program.origin).host;
    const huge = await x.rawHttp(port, 'POST /bridge/invoke HTTP/1.1\r\nHost: ' + host + '\r\nX-Velmora-Token: ' +
      program.token + '\r\nContent-Type: application/json\r\nContent-Length: ' + (10 << 20) + '\r\n\r\n{"cmd":"create_disk"');
    assert.match(huge, /^HTTP\/1\.1 413/);
    await stillWell(program, file, 'ancora qui');

    // 300 sockets that never show the token: a few get a thread, the rest
    // are closed at once.
    const threadsBefore = x.threads(pid);
    for (let i = 0; i < 300; i++) open.push(await x.connect(Number(program.socketPort)));
    await h.until('the sockets beyond the first few closed', () => open.filter((c) => !c.destroyed).length <= 20);
    assert.ok(x.threads(pid) < threadsBefore + 40, 'threads ' + threadsBefore + ' -> ' + x.threads(pid));
    await stillWell(program, file, 'ancora qui');
    for (const c of open.splice(0)) c.destroy();

    // An unproven socket may not start a large message: a frame that
    // announces 59 MiB ends the connection, and nothing is held for it.
    const rss = x.rssKiB(pid);
    const big = [];
    for (let i = 0; i < 4; i++) {
      const b = await x.Socket.open(program);
      b.write(x.frame(Buffer.alloc(1 << 20, 0x61), 1, 59 << 20));
      big.push(b);
    }
    for (const b of big) await b.closed;
    assert.ok(x.rssKiB(pid) < rss + 64 * 1024, 'memory ' + rss + ' KiB -> ' + x.rssKiB(pid) + ' KiB');
    await stillWell(program, file, 'ancora qui');

    // 200 idle connections and 40 that sent only a request line: the page
    // still loads and a command answers within 2 s.
    for (let i = 0; i < 200; i++) open.push(await x.connect(Number(port)));
    for (let i = 0; i < 40; i++) {
      const c = await x.connect(Number(port));
      c.write('POST /bridge/invoke HTTP/1.1\r\n');
      open.push(c);
    }
    const t0 = Date.now();
    const again = await s.page(program);
    await h.untilText(again, '#auth-title', /./);
    assert.equal(typeof (await program.invoke('app_version')), 'string');
    assert.ok(Date.now() - t0 < 2000, 'the page loaded and a command answered in ' + (Date.now() - t0) + ' ms');
    await again.close();
    assert.ok(await x.untilIdle(pid), 'idle with the connections open');
    for (const c of open.splice(0)) c.destroy();
    await stillWell(program, file, 'ancora qui');

    // Out of descriptors: the sockets that cannot be accepted wait, and the
    // program does not spin on them.
    const limit = spawnSync('prlimit', ['--pid', String(pid), '--nofile']);
    const [, soft, hard] = /NOFILE\s.*?\s(\d+)\s+(\d+)/.exec(limit.stdout.toString()) || [];
    const used = fs.readdirSync('/proc/' + pid + '/fd').length;
    assert.equal(spawnSync('prlimit', ['--pid', String(pid), '--nofile=' + (used + 8) + ':' + hard]).status, 0);
    try {
      // Not waited for: those beyond the listen queues stay in the handshake.
      for (let i = 0; i < 40; i++) open.push(x.dial(Number(program.socketPort)));
      for (let i = 0; i < 40; i++) open.push(x.dial(Number(port)));
      await new Promise((r) => setTimeout(r, 500));
      assert.ok(await x.untilIdle(pid), 'idle while out of descriptors');
    } finally {
      spawnSync('prlimit', ['--pid', String(pid), '--nofile=' + soft + ':' + hard]);
    }
    for (const c of open.splice(0)) c.destroy();
    await stillWell(program, file, 'ancora qui');
  } finally {
    for (const c of open) c.destroy();
    await s.close();
  }
});

// The commands and their arguments as the command table declares them.
function commandTable() {
  const src = fs.readFileSync(path.join(__dirname, '..', '..', 'shells', 'desktop', 'dispatch', 'command_table.cpp'), 'utf8');
  const out = [];
  for (const m of src.matchAll(/\{"(\w+)", CommandKind::\w+, \{(.*?)\}\},?\n/g)) {
    const args = [...m[2].matchAll(/\{"(\w+)", ArgType::(\w+)\}/g)].map((a) => ({ key: a[1], type: a[2] }));
    out.push({ name: m[1], args });
  }
  return out;
}

// Wrong values for an argument of each type; an optional one takes null and
// a missing value, so those are not wrong for it.
const WRONG = {
  missing: (t) => (t.startsWith('Opt') ? undefined : { omit: true }),
  null: (t) => (t.startsWith('Opt') ? undefined : null),
  wrongType: (t) => (t.endsWith('Text') ? 12 : t === 'Backends' ? 'tutti' : 'dodici'),
  huge: (t) => (t.endsWith('Text') ? 'x'.repeat(200000) : t === 'Backends' ? [{ kind: 'x'.repeat(200000) }] : 'x'.repeat(200000)),
  negative: (t) => (t.endsWith('Text') ? -1 : t === 'Bool' || t === 'OptBool' ? -1 : -1),
  overflowing: (t) => (t.endsWith('Text') ? 18446744073709551616 : t === 'U8' ? 256 : '18446744073709551616'),
};

test('every command with every wrong shape of arguments answers an error and the program stays up', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    await program.invoke('create', { password: h.PASSWORD });
    const table = commandTable();
    assert.ok(table.length > 100, 'the table was read: ' + table.length);
    let calls = 0;
    for (const c of table) {
      if (c.args.length === 0) continue;
      for (const [shape, make] of Object.entries(WRONG)) {
        const args = {};
        let bad = false;
        for (const a of c.args) {
          const v = make(a.type);
          if (v === undefined) continue;
          if (v && v.omit) { bad = true; continue; }
          args[a.key] = v;
          bad = true;
        }
        if (!bad) continue;
        let raw = JSON.stringify({ cmd: c.name, args });
        // A number beyond 64 bits, as text: JSON takes it, no integer holds it.
        if (shape === 'overflowing') raw = raw.replace(/"18446744073709551616"/g, '18446744073709551616');
        const answer = await x.rawHttp(new URL(program.origin).port, x.invokeRequest(program, raw));
        const body = answer.slice(answer.indexOf('\r\n\r\n') + 4);
        let parsed = null;
        try { parsed = JSON.parse(body); } catch (_) { parsed = null; }
        assert.ok(parsed && parsed.ok === false && typeof parsed.error === 'string' && parsed.error.length > 0,
          c.name + ' ' + shape + ': ' + answer.slice(0, 300));
        calls++;
      }
    }
    assert.ok(calls > 300, calls + ' calls');
    assert.equal(program.child.exitCode, null);
    assert.equal(typeof (await program.invoke('app_version')), 'string');
  } finally {
    await s.close();
  }
});

test('after create, sign-in and lock no password or recovery key is left in the program\'s memory', { skip: h.sanitized && 'a sanitizer build' }, async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    const key = await h.createAccount(page);
    await h.lock(page);
    await h.signIn(page);
    await h.lock(page);
    // The HTTP bridge too.
    await program.invoke('login', { password: h.PASSWORD });
    await program.invoke('logout');
    await page.close();
    assert.ok(key.length > 8);
    assert.deepEqual(h.findInCoreDump(program, [h.PASSWORD, key]), {}, 'the password or the recovery key is in the core dump');
  } finally {
    await s.close();
  }
});
