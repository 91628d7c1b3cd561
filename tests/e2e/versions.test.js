'use strict';
// A second start with "--versioni PATH" hands the path to the running
// program, which opens the file's versions dialog on the mounted disk
// holding it; a path on no mounted disk is refused in the page.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

test('second start with --versioni opens the versions dialog of the mounted file', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Carte');
    const drive = await h.mountFromCard(page, 'Carte');
    const root = program.mountFolder(drive);
    fs.mkdirSync(path.join(root, 'Documenti'));
    const file = path.join(root, 'Documenti', 'nota.txt');
    fs.writeFileSync(file, 'riga 1\nriga 2\n');

    const second = s.start({ args: ['--loopback', '--versioni', file] });
    const ended = await second.exited;
    assert.equal(ended.code, 0, JSON.stringify(ended));
    await h.untilVisible(page, '#hist-overlay');
    assert.equal(await h.text(page, '#hist-disk'), 'Carte');
    assert.equal(await h.text(page, '#hist-path'), '/Documenti/nota.txt');
    // A local disk mounts without a snapshot policy, so it records no file
    // versions: the list is empty rather than failing.
    await h.untilText(page, '#hist-body', 'Nessuna versione per questo file.');
    assert.equal(await h.text(page, '#hist-err'), '');
    await page.click('#hist-close');
  } finally {
    await s.close();
  }
});
