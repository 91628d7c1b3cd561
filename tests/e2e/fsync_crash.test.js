'use strict';
// What fsync acknowledged survives a kill -9 of the program: a writer
// process fsyncs files on the mounted disk (some written under a temporary
// name, fsynced, renamed into place and their folder fsynced, as editors
// save) and records each one acknowledged outside the disk; the program is
// killed at an arbitrary point while it writes, started again, and every
// acknowledged file reads back byte for byte.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// The content of file i: its own length and bytes.
function content(i) {
  const b = Buffer.alloc(1000 + ((i * 7919) % 70000));
  for (let k = 0; k < b.length; k++) b[k] = (k * 31 + i * 17) & 0xff;
  return b;
}

const WRITER = `
const fs = require('node:fs');
const path = require('node:path');
const [dir, ack] = process.argv.slice(1);
${content.toString()}
const acks = fs.openSync(ack, 'a');
for (let i = 0; ; i++) {
  const final = path.join(dir, 'f' + i + '.bin');
  const first = i % 2 ? path.join(dir, 't' + i + '.tmp') : final;
  const fd = fs.openSync(first, 'w');
  fs.writeSync(fd, content(i));
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  if (first !== final) {
    fs.renameSync(first, final);
    const d = fs.openSync(dir, 'r');
    fs.fsyncSync(d);
    fs.closeSync(d);
  }
  fs.writeSync(acks, i + '\\n');
  fs.fsyncSync(acks);
}
`;

test('fsync: every acknowledged file survives a kill -9 of the program', async () => {
  const s = new h.Session();
  let writer = null;
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Diario');
    const drive = await h.mountFromCard(page, 'Diario');
    const dir = program.mountFolder(drive);

    const ack = path.join(s.root, 'acks.txt');
    fs.writeFileSync(ack, '');
    writer = spawn(process.execPath, ['-e', WRITER, dir, ack], { stdio: ['ignore', 'ignore', 'pipe'] });
    const writerDone = new Promise((resolve) => writer.once('exit', resolve));
    const acked = () => fs.readFileSync(ack, 'utf8').split('\n').filter((l) => l !== '').map(Number);
    await h.until('60 files acknowledged', () => acked().length >= 60);

    program.child.kill('SIGKILL');
    await program.exited;
    // The writer fails on the dead mount and ends; the kernel's mount goes.
    await writerDone;
    spawnSync('fusermount3', ['-u', '-z', dir]);
    const done = acked();
    assert.ok(done.length >= 60);

    const again = s.start();
    const page2 = await s.page(again);
    await h.signIn(page2);
    const drive2 = await h.mountFromCard(page2, 'Diario');
    const dir2 = again.mountFolder(drive2);
    const missing = [];
    for (const i of done) {
      const p = path.join(dir2, 'f' + i + '.bin');
      if (!fs.existsSync(p) || !fs.readFileSync(p).equals(content(i))) missing.push(i);
    }
    assert.deepEqual(missing, [], 'acknowledged ' + done.length + ' files; lost or damaged: ' + missing.join(' '));
    await h.unmountFromCard(page2, 'Diario');
  } finally {
    if (writer && writer.exitCode === null && writer.signalCode === null) writer.kill('SIGKILL');
    await s.close();
  }
});
