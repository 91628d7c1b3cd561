'use strict';
// What the browser scenarios need around the program: the fake vendor
// service as a child program, the system opener pointed at a recorder, and
// a read error forced inside a mounted disk.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

// The fake vendor service on 127.0.0.1; `stop` ends it by pid.
class Vendor {
  constructor() {
    this.child = spawn(process.env.VELMORA_FAKE_VENDOR, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.lines = readline.createInterface({ input: this.child.stdout });
    this.waiting = [];
    this.lines.on('line', (line) => {
      const w = this.waiting.shift();
      if (w) w(line);
    });
    this.base = this.next().then((l) => l.replace(/^base /, ''));
  }

  next() {
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  async ask(command) {
    await this.base;
    const answer = this.next();
    this.child.stdin.write(command + '\n');
    return answer;
  }

  async list(command) {
    await this.base;
    const out = [];
    const done = new Promise((resolve) => {
      const take = (line) => {
        if (line === 'end') resolve(out);
        else { out.push(line); this.waiting.unshift(take); }
      };
      this.waiting.push(take);
    });
    this.child.stdin.write(command + '\n');
    return done;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    this.lines.close();
  }
}

// Ends the children a helper started, last first: SIGTERM, then SIGKILL
// after 30 s, each awaited so nothing outlives the scenario.
async function stopChildren(children) {
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null && c.pid !== undefined) {
      const gone = new Promise((r) => c.once('exit', r));
      c.kill('SIGTERM');
      const timer = setTimeout(() => c.kill('SIGKILL'), 30000);
      await gone;
      clearTimeout(timer);
    }
  }
}

// Makes the product folder's desktop open every https address with a
// recorder that appends it to a file; returns that file's path.
function recordOpenedUrls(root) {
  const home = path.join(root, 'home');
  const log = path.join(root, 'opened.txt');
  const script = path.join(root, 'open-recorder.sh');
  fs.writeFileSync(script, '#!/bin/sh\numask 077\nprintf "%s\\n" "$1" >> "' + log + '"\n', { mode: 0o755 });
  const apps = path.join(home, '.local', 'share', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'velmora-test-open.desktop'),
    '[Desktop Entry]\nType=Application\nName=Recorder\nExec=' + script + ' %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n');
  const config = path.join(home, '.config');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=velmora-test-open.desktop\n');
  return log;
}

// Makes the product folder's desktop open every http(s) address with a
// small browser: it records the address, asks it, and follows a redirect to
// the program's loopback listener, as a user's browser does after the
// consent. What the listener answered is appended to `answers`.
function followOpenedConsent(root) {
  const home = path.join(root, 'home');
  const log = path.join(root, 'opened.txt');
  const answers = path.join(root, 'listener-answers.txt');
  const script = path.join(root, 'consent-browser.js');
  fs.writeFileSync(script, `'use strict';
const fs = require('node:fs');
const http = require('node:http');
process.umask(0o077);
const [log, answers, url] = process.argv.slice(2);
fs.appendFileSync(log, url + '\\n');
const note = (t) => fs.appendFileSync(answers, t + '\\n');
http.get(url, (res) => {
  res.resume();
  const to = res.headers.location ? new URL(res.headers.location) : null;
  if (res.statusCode !== 302 || !to || !['localhost', '127.0.0.1'].includes(to.hostname) || to.port !== '53682') {
    note('consent answered ' + res.statusCode + ' ' + res.headers.location);
    return;
  }
  // The listener is on IPv4 loopback only; "localhost" may resolve to ::1 first.
  const target = { host: '127.0.0.1', port: 53682, path: to.pathname + to.search, headers: { Host: to.host } };
  http.get(target, (back) => {
    let body = '';
    back.setEncoding('utf8');
    back.on('data', (c) => { body += c; });
    back.on('end', () => note(body));
  }).on('error', (e) => note('listener: ' + e.message));
}).on('error', (e) => note('consent: ' + e.message));
`);
  const apps = path.join(home, '.local', 'share', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'velmora-test-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Consent browser\nExec=' + process.execPath + ' ' + script + ' ' + log +
    ' ' + answers + ' %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n');
  const config = path.join(home, '.config');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'mimeapps.list'), '[Default Applications]\n' +
    'x-scheme-handler/http=velmora-test-browser.desktop\nx-scheme-handler/https=velmora-test-browser.desktop\n');
  return { log, answers };
}

function openedUrls(log) {
  return fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

// Every object file of the data space's disks.
function diskObjectFiles(space) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (p.split(path.sep).includes('obj')) out.push(p);
    }
  };
  if (fs.existsSync(space)) walk(space);
  return out;
}

// A file whose stored chunks are gone: reading it through the mount fails
// with EIO, and the drive host writes an error line. Any other error, such as
// a lost connection (ENOTCONN), raises no incident, so it is thrown rather
// than taken for the failure asked for.
function failedRead(file) {
  try {
    fs.readFileSync(file);
    return false;
  } catch (err) {
    if (err.code === 'EIO') return true;
    throw err;
  }
}

module.exports = { Vendor, recordOpenedUrls, followOpenedConsent, openedUrls, diskObjectFiles, failedRead, stopChildren };
