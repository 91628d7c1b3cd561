'use strict';
// The fake vendor service (tests/e2e/vendor_program) as a child of the test:
// its address, the e-mail code it sent, and the second factor of an account.
// Killed and reaped when the test ends, also when it fails.
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const SERVE = process.env.VELMORA_FAKE_VENDOR;

class Vendor {
  constructor() {
    this.child = spawn(SERVE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.lines = readline.createInterface({ input: this.child.stdout });
    this.waiting = [];
    this.lines.on('line', (line) => {
      const w = this.waiting.shift();
      if (w) w(line);
    });
    this.url = this._next().then((line) => {
      if (!line.startsWith('base ')) throw new Error('vendor: ' + line);
      return line.slice(5);
    });
  }

  _next() {
    return new Promise((resolve, reject) => {
      this.waiting.push(resolve);
      this.exited.then((r) => reject(new Error('the fake service ended: ' + JSON.stringify(r))));
    });
  }

  async ask(line) {
    const answer = this._next();
    this.child.stdin.write(line + '\n');
    return answer;
  }

  async emailCode(email) {
    return (await this.ask('code ' + email)).replace(/^CODE /, '');
  }

  async secondFactor(email, on) {
    const r = await this.ask('second-factor ' + email + (on ? ' on' : ' off'));
    if (r !== 'ok') throw new Error('vendor: ' + r);
  }

  // The next such request waits ('before' it is served, or 'after' its
  // answer is made) until release().
  async hold(when, method, path, key = '') {
    const r = await this.ask(['hold', when, method, path, key].join(' ').trim());
    if (r !== 'ok') throw new Error('vendor: ' + r);
  }

  async held() {
    return Number((await this.ask('held')).replace(/^held /, ''));
  }

  async release() {
    const r = await this.ask('release');
    if (r !== 'ok') throw new Error('vendor: ' + r);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end('quit\n');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 30000);
      await this.exited;
      clearTimeout(timer);
    }
    this.lines.close();
  }
}

// The program started against the fake service, with the software
// authenticator in place of a security key, and a sign-in that waits for the
// service however loaded the machine is (these tests look at the online path).
function programEnv(url) {
  return { VELMORA_CP_URL: url, VELMORA_TEST_SOFTWARE_AUTHENTICATOR: '1', VELMORA_TEST_SIGNIN_LIMIT_MS: '240000' };
}

module.exports = { Vendor, programEnv };
