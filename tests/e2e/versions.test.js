'use strict';
// A second start with "--versioni PATH" hands the path to the running
// program, which opens the file's versions dialog on the mounted disk
// holding it; a relative path is the second start's, from its own folder;
// a path on a snapshot view names the view.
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
    await h.until('dialog closed', async () => !(await h.visible(page, '#hist-overlay')));

    // Relative to the folder the second start runs in, not the first one's.
    const relative = s.start({ args: ['--loopback', '--versioni', 'nota.txt'], cwd: path.join(root, 'Documenti') });
    assert.equal((await relative.exited).code, 0);
    await h.untilVisible(page, '#hist-overlay');
    assert.equal(await h.text(page, '#hist-path'), '/Documenti/nota.txt');
    await page.click('#hist-close');
    await h.until('dialog closed', async () => !(await h.visible(page, '#hist-overlay')));

    // A snapshot view's drive is one of the program's too: the offline verb
    // there gets the cloud-only answer, not "no disk".
    const snap = await program.invoke('snapshot_create', { name: 'Carte', space: 'local', label: 'uno' });
    const viewDrive = await program.invoke('snapshot_view', { name: 'Carte', space: 'local', seq: snap.seq });
    const viewRoot = program.mountFolder(viewDrive);
    assert.equal(fs.readFileSync(path.join(viewRoot, 'Documenti', 'nota.txt'), 'utf8'), 'riga 1\nriga 2\n');
    const pin = s.start({ args: ['--loopback', '--pin-offline', 'nota.txt'], cwd: path.join(viewRoot, 'Documenti') });
    assert.equal((await pin.exited).code, 0);
    await h.untilVisible(page, '#confirm-overlay');
    await h.untilText(page, '#confirm-title', 'Disponibilità offline');
    assert.match(await h.text(page, '#confirm-msg'), /^La disponibilità offline si applica solo ai dischi cloud/);
    await page.click('#confirm-ok');
    await program.invoke('snapshot_close_view', { name: 'Carte' });
  } finally {
    await s.close();
  }
});
