'use strict';
// A local disk mounted from its card on a real FUSE mount: files written,
// renamed and deleted with ordinary system calls, the card and list_disks
// show it mounted, "Chiudi" unmounts, and after a new sign-in the files read
// back byte for byte.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

test('mount: files through the mount folder survive unmount and a new sign-in', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Foto');

    const drive = await h.mountFromCard(page, 'Foto');
    assert.match(drive, /^[E-Z]:$/);
    const dir = program.mountFolder(drive);
    assert.deepEqual(h.mountsUnder(dir), [dir]);
    const listed = await program.invoke('list_disks');
    assert.deepEqual(listed.map((d) => [d.name, d.mounted_on]), [['Foto', drive]]);
    assert.ok(!(await program.invoke('free_drives')).includes(drive), 'the letter is taken');

    // Ordinary system calls on the mount folder.
    const big = crypto.randomBytes(3 * 1024 * 1024 + 17);
    const small = Buffer.from('ciao è così\n', 'utf8');
    fs.mkdirSync(path.join(dir, 'viaggi'));
    fs.writeFileSync(path.join(dir, 'viaggi', 'bozza.bin'), big);
    fs.renameSync(path.join(dir, 'viaggi', 'bozza.bin'), path.join(dir, 'viaggi', 'mare.bin'));
    fs.writeFileSync(path.join(dir, 'nota.txt'), small);
    fs.writeFileSync(path.join(dir, 'da-togliere.txt'), 'x');
    fs.unlinkSync(path.join(dir, 'da-togliere.txt'));
    assert.deepEqual(fs.readdirSync(dir).sort(), ['nota.txt', 'viaggi']);
    assert.ok(fs.readFileSync(path.join(dir, 'viaggi', 'mare.bin')).equals(big));

    await h.unmountFromCard(page, 'Foto');
    assert.deepEqual(h.mountsUnder(dir), []);
    assert.deepEqual((await program.invoke('list_disks')).map((d) => d.mounted_on), [null]);

    await h.lock(page);
    await h.signIn(page);
    const again = await h.mountFromCard(page, 'Foto');
    const dir2 = program.mountFolder(again);
    assert.deepEqual(fs.readdirSync(dir2).sort(), ['nota.txt', 'viaggi']);
    assert.deepEqual(fs.readdirSync(path.join(dir2, 'viaggi')), ['mare.bin']);
    assert.ok(fs.readFileSync(path.join(dir2, 'viaggi', 'mare.bin')).equals(big), 'big file byte for byte');
    assert.ok(fs.readFileSync(path.join(dir2, 'nota.txt')).equals(small), 'small file byte for byte');
    const shown = await h.text(page, h.card('Foto') + ' .muted.small');
    assert.match(shown, /^2 file · (2 cartelle|1 cartella)/, shown);
    await h.unmountFromCard(page, 'Foto');
    assert.deepEqual(h.mountsUnder(dir2), []);
  } finally {
    await s.close();
  }
});

// A program that holds a file open while it is deleted (an editor, a
// player) reads it to its end through its descriptor; the delete itself
// reads nothing and copies nothing into the program's memory.
test('mount: a deleted file stays readable through a descriptor opened before', async () => {
  const s = new h.Session();
  let fd = null;
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Film');
    const content = crypto.randomBytes(96 << 20);
    const digest = crypto.createHash('sha256').update(content).digest('hex');
    // Written in one mount and deleted in the next: nothing of it is in
    // memory at the delete.
    let dir = program.mountFolder(await h.mountFromCard(page, 'Film'));
    fs.writeFileSync(path.join(dir, 'film.bin'), content);
    await h.unmountFromCard(page, 'Film');
    dir = program.mountFolder(await h.mountFromCard(page, 'Film'));

    const file = path.join(dir, 'film.bin');
    fd = fs.openSync(file, 'r');
    const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'))[1]);
    const before = rss(program.child.pid);
    fs.unlinkSync(file);
    const grown = rss(program.child.pid) - before;
    assert.ok(grown < 24 * 1024, 'the delete took ' + grown + ' KiB');
    assert.ok(!fs.existsSync(file));

    const hash = crypto.createHash('sha256');
    const buf = Buffer.alloc(1 << 20);
    for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) hash.update(buf.subarray(0, n));
    assert.equal(hash.digest('hex'), digest);
    fs.closeSync(fd);
    fd = null;
    await h.unmountFromCard(page, 'Film');
  } finally {
    if (fd !== null) fs.closeSync(fd);
    await s.close();
  }
});

// A program that served a mount on one of the letter folders and was killed
// (a crash, kill -9) leaves a dead mount there: the letter is offered again,
// the dead mount is gone, and a disk mounts on it.
test('mount: a letter held by a dead mount is freed and takes a disk', async () => {
  const s = new h.Session();
  let bindfs = null;
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    const folder = program.mountFolder('G:');
    const source = path.join(s.root, 'sorgente');
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    fs.mkdirSync(source, { mode: 0o700 });
    bindfs = spawn('bindfs', ['-f', source, folder], { stdio: 'ignore' });
    await h.until('bindfs mounted', () => h.mountsUnder(folder).length === 1);
    assert.ok(!(await program.invoke('free_drives')).includes('G:'), 'a live mount keeps its letter');
    bindfs.kill('SIGKILL');
    await new Promise((r) => bindfs.once('exit', r));
    bindfs = null;
    assert.deepEqual(h.mountsUnder(folder), [folder], 'the dead mount stays until detached');

    assert.ok((await program.invoke('free_drives')).includes('G:'));
    assert.deepEqual(h.mountsUnder(folder), []);
    await h.createLocalDisk(page, 'Ritorno');
    await page.selectOption(h.card('Ritorno') + ' .drive-select', 'G:');
    assert.equal(await h.mountFromCard(page, 'Ritorno'), 'G:');
    fs.writeFileSync(path.join(folder, 'ok.txt'), 'montato');
    assert.equal(fs.readFileSync(path.join(folder, 'ok.txt'), 'utf8'), 'montato');
    await h.unmountFromCard(page, 'Ritorno');
  } finally {
    if (bindfs) bindfs.kill('SIGKILL');
    await s.close();
  }
});
