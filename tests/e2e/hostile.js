'use strict';
// What a local attacker or a broken page can send the program's loopback
// host: raw connections, raw HTTP and raw WebSocket frames, and a look at the
// program from outside (its threads, its CPU time).
const fs = require('node:fs');
const net = require('node:net');
const crypto = require('node:crypto');

function connect(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port }, () => resolve(s));
    s.once('error', reject);
  });
}

// A connection started and not waited for: past a full listen queue the
// kernel drops the handshake and a waited connect would hang for minutes.
function dial(port) {
  const s = net.connect({ host: '127.0.0.1', port });
  s.on('error', () => {});
  return s;
}

// Raw bytes to the HTTP port; the whole answer once the server closes, or
// what came within `ms`.
async function rawHttp(port, bytes, ms = 20000) {
  const s = await connect(port);
  return new Promise((resolve) => {
    let got = Buffer.alloc(0);
    const done = () => { clearTimeout(timer); s.destroy(); resolve(got.toString('latin1')); };
    const timer = setTimeout(done, ms);
    s.on('data', (b) => {
      got = Buffer.concat([got, b]);
      const text = got.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      const m = /content-length: (\d+)/i.exec(text);
      if (end >= 0 && m && got.length >= end + 4 + Number(m[1])) done();
    });
    s.on('close', done);
    s.on('error', done);
    s.end(bytes);
  });
}

function invokeRequest(program, body, extra = '') {
  const host = new URL(program.origin).host;
  return 'POST /bridge/invoke HTTP/1.1\r\nHost: ' + host + '\r\nX-Velmora-Token: ' + program.token +
    '\r\nContent-Type: application/json\r\nContent-Length: ' + Buffer.byteLength(body) + '\r\nConnection: close\r\n' +
    extra + '\r\n' + body;
}

// A client frame: masked, as browsers send them.
function frame(payload, opcode = 1, declared) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const len = declared === undefined ? data.length : declared;
  let head;
  if (len < 126) head = Buffer.from([0x80 | opcode, 0x80 | len]);
  else if (len <= 0xffff) head = Buffer.from([0x80 | opcode, 0x80 | 126, len >> 8, len & 255]);
  else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 0x80 | 127;
    head.writeBigUInt64BE(BigInt(len), 2);
  }
  const mask = crypto.randomBytes(4);
  const out = Buffer.alloc(data.length);
  for (let i = 0; i < data.length; i++) out[i] = data[i] ^ mask[i & 3];
  return Buffer.concat([head, mask, out]);
}

// One page's WebSocket, spoken by hand. `messages` holds the text frames
// received; `closed` resolves when the server ends the connection.
class Socket {
  static async open(program) {
    const port = Number(program.socketPort);
    const s = await connect(port);
    const ws = new Socket(s);
    s.write('GET /bridge/socket HTTP/1.1\r\nHost: 127.0.0.1:' + port + '\r\nUpgrade: websocket\r\n' +
      'Connection: Upgrade\r\nSec-WebSocket-Key: ' + crypto.randomBytes(16).toString('base64') +
      '\r\nSec-WebSocket-Version: 13\r\nOrigin: ' + program.origin + '\r\n\r\n');
    await ws.opened;
    return ws;
  }

  constructor(s) {
    this.s = s;
    this.buf = Buffer.alloc(0);
    this.head = false;
    this.messages = [];
    this.waiters = [];
    this.opened = new Promise((resolve, reject) => { this._open = resolve; this._fail = reject; });
    this.closed = new Promise((resolve) => s.on('close', resolve));
    s.on('error', () => {});
    s.on('close', () => { this._fail(new Error('closed before the opening')); this._wake(); });
    s.on('data', (b) => this._data(b));
  }

  _wake() { for (const w of this.waiters.splice(0)) w(); }

  _data(b) {
    this.buf = Buffer.concat([this.buf, b]);
    if (!this.head) {
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      const line = this.buf.subarray(0, this.buf.indexOf('\r\n')).toString();
      this.buf = this.buf.subarray(end + 4);
      this.head = true;
      if (!line.includes(' 101 ')) { this._fail(new Error(line)); return; }
      this._open();
    }
    for (;;) {
      if (this.buf.length < 2) break;
      let len = this.buf[1] & 0x7f;
      let at = 2;
      if (len === 126) { if (this.buf.length < 4) break; len = this.buf.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (this.buf.length < 10) break; len = Number(this.buf.readBigUInt64BE(2)); at = 10; }
      if (this.buf.length < at + len) break;
      const op = this.buf[0] & 0x0f;
      const payload = this.buf.subarray(at, at + len);
      this.buf = this.buf.subarray(at + len);
      if (op === 1) this.messages.push(JSON.parse(payload.toString()));
    }
    this._wake();
  }

  send(text) { this.s.write(frame(text)); }
  write(bytes) { this.s.write(bytes); }
  close() { this.s.destroy(); }

  // The first received message that `match` accepts.
  async next(match) {
    const end = Date.now() + 60000;
    for (;;) {
      const i = this.messages.findIndex(match);
      if (i >= 0) return this.messages.splice(i, 1)[0];
      if (this.s.destroyed || Date.now() > end) throw new Error('no such message');
      await new Promise((r) => { this.waiters.push(r); setTimeout(r, 200); });
    }
  }

  async prove(token) {
    this.send(JSON.stringify({ t: token }));
    await this.next((m) => m.ready === true);
  }
}

// The program's CPU time so far, in clock ticks (user + system).
function cpuTicks(pid) {
  const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}

function threads(pid) {
  return Number(/Threads:\s+(\d+)/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'))[1]);
}

function rssKiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'))[1]);
}

// Idle: over a second of wall time the program used at most a fifth of a
// second of CPU (a spinning loop uses all of it). Tried a few times, as
// work the program finishes from before may still run.
async function untilIdle(pid) {
  for (let i = 0; i < 10; i++) {
    const before = cpuTicks(pid);
    await new Promise((r) => setTimeout(r, 1000));
    if (cpuTicks(pid) - before <= 20) return true;
  }
  return false;
}

module.exports = { connect, dial, rawHttp, invokeRequest, frame, Socket, cpuTicks, threads, rssKiB, untilIdle };
