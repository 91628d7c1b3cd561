'use strict';
// The real program on its loopback page host, a fresh product folder per
// start, and the page in headless Chromium. Every child is stopped and
// reaped and every mount under the test's folder is gone when a test ends,
// also when it fails.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const PROGRAM = process.env.VELMORA_PROGRAM;
// What a test makes itself is its user's alone (the program runs with the
// usual umask, see Program): the walk at a session's end then shows only
// what the program made readable by others.
process.umask(0o077);
// Conditions are awaited, never timed: the deadline only ends a hung test.
const DEADLINE_MS = 200000;
const ADDRESS_LINE = 'Velmora: apri ';

function mountsUnder(dir) {
  const text = fs.readFileSync('/proc/self/mountinfo', 'utf8');
  return text.split('\n').map((l) => l.split(' ')[4]).filter((p) => p && p.startsWith(dir));
}

// A product folder of its own: HOME, the data folders and the runtime folder
// (single-instance socket, drive mount folders) all inside it.
function makeProductFolder() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-'));
  for (const d of ['home', 'run']) fs.mkdirSync(path.join(root, d), { mode: 0o700 });
  return root;
}

function programEnv(root, extra = {}) {
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: path.join(root, 'home'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    LANG: 'C.UTF-8',
  };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[k]) env[k] = process.env[k];
  }
  return { ...env, ...extra };
}

class Program {
  // cwd: the folder it starts in (a second start's relative paths are from there).
  constructor(root, { args = ['--loopback'], env = {}, cwd } = {}) {
    this.root = root;
    // With the usual umask, so that the walk of the product folder at the
    // end sees the modes the program itself chose.
    this.child = spawn('/bin/sh', ['-c', 'umask 022 && exec "$0" "$@"', PROGRAM, ...args],
      { env: programEnv(root, env), cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.stderr = '';
    this.child.stderr.on('data', (b) => { this.stderr += b.toString(); process.stderr.write(b); });
    this.lines = readline.createInterface({ input: this.child.stdout });
    // Listened for from the start: a line read before anyone asks is kept.
    this._address = new Promise((resolve, reject) => {
      this.lines.on('line', (line) => {
        if (line.startsWith(ADDRESS_LINE)) resolve(line.slice(ADDRESS_LINE.length).trim());
      });
      this.exited.then((r) => reject(new Error('the program ended before serving the page: ' + JSON.stringify(r))));
    });
    this._address.catch(() => {});
  }

  // The address the program prints once it serves the page.
  async address() {
    const address = await this._address;
    const u = new URL(address);
    this.origin = u.origin;
    this.token = u.hash.replace('#t=', '');
    return address;
  }

  // A command straight through the loopback bridge, as the page sends it,
  // on a connection of its own that is closed after the answer: an idle
  // kept-alive connection would hold the program's exit for many seconds.
  async invoke(cmd, args = {}) {
    await this.address();
    const payload = JSON.stringify({ cmd, args });
    const text = await new Promise((resolve, reject) => {
      const req = http.request(this.origin + '/bridge/invoke', {
        method: 'POST',
        agent: false,
        headers: {
          'Content-Type': 'application/json', 'X-Velmora-Token': this.token,
          'Content-Length': Buffer.byteLength(payload), Connection: 'close',
        },
      }, (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { data += c; });
        res.on('end', () => resolve(data));
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end(payload);
    });
    const body = JSON.parse(text);
    if (!body.ok) throw new Error(String(body.error));
    return body.value;
  }

  mountFolder(drive) {
    return path.join(this.root, 'run', 'velmora', drive[0]);
  }

  spaceFolder() {
    return path.join(this.root, 'home', '.local', 'share', 'Velmora', 'space');
  }

  // SIGTERM and a wait; a program that does not end is killed.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 60000);
      const r = await this.exited;
      clearTimeout(timer);
      this.lines.close();
      return r;
    }
    this.lines.close();
    return this.exited;
  }
}

// Files and folders below root (links not followed) that anyone but their
// owner may read, write or enter. A test's own files are made owner-only
// too, so that whatever shows here is the program's.
function readableByOthers(root) {
  const found = [];
  const walk = (dir) => {
    let entries = [];
    try { entries = fs.readdirSync(dir, { withFileTypes: true }); } catch (_) { return; }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      let st = null;
      try { st = fs.lstatSync(p); } catch (_) { continue; }
      if (st.isSymbolicLink()) continue;
      if ((st.mode & 0o077) !== 0) found.push(path.relative(root, p) + ' ' + (st.mode & 0o777).toString(8));
      if (st.isDirectory()) walk(p);
    }
  };
  walk(root);
  return found;
}

// Stops everything a test started, in every path.
class Session {
  constructor() {
    this.root = makeProductFolder();
    this.programs = [];
    this.browser = null;
  }

  start(opts) {
    const p = new Program(this.root, opts);
    this.programs.push(p);
    return p;
  }

  // `setup` runs on the new page before it loads (a clock, a probe).
  async page(program, setup) {
    if (!this.browser) {
      this.browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    }
    const page = await this.browser.newPage();
    page.on('pageerror', (e) => process.stderr.write('page error: ' + e.message + '\n'));
    if (setup) await setup(page);
    await page.goto(await program.address());
    return page;
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    const results = [];
    for (const p of this.programs) results.push(await p.stop());
    for (const m of mountsUnder(this.root)) spawnSync('fusermount3', ['-u', '-z', m]);
    const left = mountsUnder(this.root);
    // Everything the program made in the product folder is its user's alone.
    const open = left.length > 0 ? [] : readableByOthers(this.root);
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 3 });
    if (left.length > 0) throw new Error('mounts left behind: ' + left.join(', '));
    if (open.length > 0) throw new Error('readable by others: ' + open.join(', '));
    return results;
  }
}

// A sanitizer's program is not the one users run: its allocator keeps freed
// blocks in a quarantine of its own and its shadow memory makes a core dump
// terabytes of address space. Memory searches run on the plain build.
const sanitized = !!(process.env.ASAN_OPTIONS || process.env.TSAN_OPTIONS);

// A core dump of the running program (gdb's gcore) searched for each text:
// the texts found, each with the offsets of its first finds. The dump is as
// large as the program's address space (gigabytes): grep reads it in pieces,
// and it is removed after the search.
function findInCoreDump(program, needles) {
  const core = path.join(program.root, 'core');
  const r = spawnSync('gcore', ['-o', core, String(program.child.pid)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('gcore failed: ' + r.stdout + r.stderr);
  const file = core + '.' + program.child.pid;
  try {
    const found = {};
    for (const needle of needles) {
      const g = spawnSync('grep', ['-a', '-b', '-o', '-F', '--', needle, file], { encoding: 'latin1', maxBuffer: 1 << 20 });
      if (g.status !== 0 && g.status !== 1) throw new Error('grep failed: ' + g.stderr);
      const at = g.stdout.split('\n').filter(Boolean).slice(0, 10).map((l) => l.split(':')[0]);
      if (at.length > 0) found[needle] = at;
    }
    return found;
  } finally {
    fs.rmSync(file, { force: true });
  }
}

// A probe that throws (an element not drawn yet) counts as not yet true.
async function until(what, probe) {
  const end = Date.now() + DEADLINE_MS;
  let failure = '';
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      failure = ' (last: ' + e.message + ')';
    }
    if (Date.now() > end) throw new Error('never came true: ' + what + failure);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Page state read through the page's own elements.
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const visible = (page, sel) => page.$eval(sel, (e) => !e.classList.contains('hidden') && e.getClientRects().length > 0);
const disabled = (page, sel) => page.$eval(sel, (e) => e.disabled);

async function untilVisible(page, sel) {
  await until(sel + ' shown', () => page.$(sel).then((h) => h && visible(page, sel)));
}

async function untilText(page, sel, expected) {
  await until(sel + ' reads ' + expected, async () => {
    const t = await page.$(sel).then((h) => (h ? text(page, sel) : null));
    return t !== null && (expected instanceof RegExp ? expected.test(t) : t === expected);
  });
}

const PASSWORD = 'Tessera-Blu-2026';

// First start: creates the local account (cloud box unchecked) and lands in
// the disk view; returns the recovery key shown once.
async function createAccount(page, password = PASSWORD) {
  await untilText(page, '#auth-title', 'Crea il tuo account');
  await page.fill('#pw', password);
  await page.fill('#pw2', password);
  await page.uncheck('#auth-cloud');
  await page.check('#ack');
  await page.click('#auth-btn');
  await untilVisible(page, '#recovery-overlay');
  await until('recovery key shown', () => text(page, '#recovery-value'));
  const key = await text(page, '#recovery-value');
  await page.check('#recovery-ack');
  await page.click('#recovery-done');
  await untilVisible(page, '#disks');
  return key;
}

async function signIn(page, password = PASSWORD) {
  await untilText(page, '#auth-title', 'Accedi');
  await page.fill('#pw', password);
  await page.click('#auth-btn');
  await untilVisible(page, '#disks');
}

async function lock(page) {
  await page.click('#local-logout');
  await untilText(page, '#auth-title', 'Accedi');
  await untilVisible(page, '#auth');
}

const card = (name) => '#disk-list .disk[data-name="' + name.toLowerCase() + '"]';

// Opens a card's menu and clicks one of its items. The page redraws the
// whole list on its own now and then (the reclaim poll reloads it every 3 s
// for a while after sign-in and after a deletion), and a redraw between the
// two clicks takes the open menu away with the old card: then the menu is
// opened again on the card drawn anew. A handle's click fails at once when
// its element leaves the page, where a selector's would wait for the new
// card's closed menu until its time runs out.
async function clickCardMenu(page, cardSel, item) {
  await until(item + ' clicked in the menu of ' + cardSel, async () => {
    await page.click(cardSel + ' .kebab-btn');
    const entry = await page.$(cardSel + ' .menu ' + item);
    if (!entry || !(await entry.isVisible())) return false;
    await entry.click();
    return true;
  });
}

async function createLocalDisk(page, name) {
  await page.click('#create-btn');
  await untilVisible(page, '#create-overlay');
  await page.fill('#create-name', name);
  const action = '#create-types .type-card[data-type="local"] .type-action';
  await untilVisible(page, action);
  await until('Crea enabled', async () => !(await disabled(page, action)));
  await page.click(action);
  await until('create overlay closed', async () => !(await visible(page, '#create-overlay')));
  await untilVisible(page, card(name));
}

// Mounts through the card on the letter the card offers first (its choice).
async function mountFromCard(page, name) {
  const sel = card(name) + ' .drive-select';
  const open = card(name) + ' .disk-actions > button';
  await until('free letters offered', async () => !(await disabled(page, open)));
  const drive = await page.$eval(sel, (e) => e.value);
  await page.click(open);
  await untilText(page, card(name) + ' .badge.ok', 'montato su ' + drive);
  return drive;
}

async function unmountFromCard(page, name) {
  await page.click(card(name) + ' .disk-actions button.ghost');
  await untilText(page, card(name) + ' .disk-head .badge:last-child', 'non montato');
}

module.exports = {
  Session, until, text, visible, disabled, untilVisible, untilText, mountsUnder, sanitized, findInCoreDump,
  PASSWORD, createAccount, signIn, lock, card, clickCardMenu, createLocalDisk, mountFromCard, unmountFromCard,
};
