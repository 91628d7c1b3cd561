'use strict';
// The storage of a brought-storage scenario (byo_servers, a program of ours)
// as a child of the test: Apache WebDAV or the Dropbox fake. Killed and
// reaped when the test ends, also when it fails.
const { spawn } = require('node:child_process');
const readline = require('node:readline');

class ByoServer {
  constructor(kind) {
    this.child = spawn(process.env.VELMORA_BYO_SERVERS, [kind], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    this.lines = readline.createInterface({ input: this.child.stdout });
    this.waiting = [];
    this.lines.on('line', (line) => {
      const w = this.waiting.shift();
      if (w) w(line);
    });
    this.url = this._next().then((line) => {
      if (!line.startsWith('base ')) throw new Error(kind + ': ' + line);
      return line.slice(5);
    });
    this.url.catch(() => {});
  }

  _next() {
    return new Promise((resolve, reject) => {
      this.waiting.push(resolve);
      this.exited.then((r) => reject(new Error('the storage server ended: ' + JSON.stringify(r))));
    });
  }

  // One command line; its one answer line.
  async ask(command) {
    await this.url;
    const answer = this._next();
    this.child.stdin.write(command + '\n');
    return answer;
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

module.exports = { ByoServer };
