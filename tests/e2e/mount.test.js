'use strict';
// A local disk mounted from its card on a real FUSE mount: files written,
// renamed and deleted with ordinary system calls, the card and list_disks
// show it mounted, "Chiudi" unmounts, and after a new sign-in the files read
// back byte for byte.
const { test } = require('node:test');
const assert = require('node:assert/strict');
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
