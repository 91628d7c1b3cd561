'use strict';
// A disk whose stored state is in the data format of older releases (written
// by a fixture over a disk the program made): it mounts with the answer true
// and keeps that form through its saves, the page offers "Converti", and
// after the conversion it mounts with false and its files read back.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const FIXTURE = process.env.VELMORA_PREVIOUS_FORMAT;

// Every disk's stored state file, and whether it has the current envelope.
function stateFiles(space) {
  const disks = path.join(space, 'disks');
  return fs.readdirSync(disks).map((d) => path.join(disks, d, 'state')).filter((f) => fs.existsSync(f));
}
const enveloped = (file) => fs.readFileSync(file).subarray(0, 4).toString('latin1') === 'VLMR';

test('disk format: a disk in the previous format is offered the conversion, and converted it reads back', async () => {
  assert.ok(FIXTURE, 'VELMORA_PREVIOUS_FORMAT names the fixture program');
  const s = new h.Session();
  try {
    const first = s.start();
    const page = await s.page(first);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Archivio');
    const drive = await h.mountFromCard(page, 'Archivio');
    const dir = first.mountFolder(drive);
    const big = crypto.randomBytes(2 * 1024 * 1024 + 5);
    fs.mkdirSync(path.join(dir, 'anni'));
    fs.writeFileSync(path.join(dir, 'anni', '2019.bin'), big);
    fs.writeFileSync(path.join(dir, 'leggimi.txt'), 'formato di una volta\n');
    await h.unmountFromCard(page, 'Archivio');
    await page.close();
    await first.stop();

    const space = first.spaceFolder();
    const rewrite = spawnSync(FIXTURE, [space, h.PASSWORD], { encoding: 'utf8' });
    assert.equal(rewrite.status, 0, rewrite.stderr);
    const [state] = stateFiles(space);
    assert.ok(state && !enveloped(state), 'the fixture wrote the previous format');

    const second = s.start();
    const page2 = await s.page(second);
    await h.signIn(page2);
    // The command's own answer; a save on unmount keeps the disk's form.
    const letter = (await second.invoke('free_drives'))[0];
    assert.equal(await second.invoke('mount_disk', { name: 'Archivio', drive: letter, space: 'local' }), true);
    assert.equal((await second.invoke('list_disks')).find((d) => d.name === 'Archivio').formato_da_convertire, true);
    fs.writeFileSync(path.join(second.mountFolder(letter), 'aggiunto.txt'), 'scritto prima della conversione\n');
    await second.invoke('unmount_disk', { name: 'Archivio', space: 'local' });
    assert.ok(!enveloped(state), 'still the previous format after a save');

    // From the card: the page asks at the mount; "Non ora" leaves the
    // notice on the card, whose "Converti" converts.
    const open = h.card('Archivio') + ' .disk-actions > button';
    await h.until('free letters offered', async () => !(await h.disabled(page2, open)));
    await page2.click(open);
    await h.untilVisible(page2, '#confirm-overlay');
    assert.equal(await h.text(page2, '#confirm-ok'), 'Converti');
    await page2.click('#confirm-cancel');
    const notice = h.card('Archivio') + ' .disk-reauth';
    await h.untilText(page2, notice + ' .disk-reauth-msg', 'Questo disco usa un formato precedente.');
    assert.equal(await h.text(page2, notice + ' button'), 'Converti');
    await page2.click(notice + ' button');
    await h.untilVisible(page2, '#confirm-overlay');
    await page2.click('#confirm-ok');
    await h.until('notice gone', async () => (await page2.$(notice)) === null);
    assert.equal((await second.invoke('list_disks')).find((d) => d.name === 'Archivio').formato_da_convertire, false);
    assert.ok(enveloped(state), 'the conversion wrote the current format');
    await h.unmountFromCard(page2, 'Archivio');

    const again = (await second.invoke('free_drives'))[0];
    assert.equal(await second.invoke('mount_disk', { name: 'Archivio', drive: again, space: 'local' }), false);
    const dir2 = second.mountFolder(again);
    assert.deepEqual(fs.readdirSync(dir2).sort(), ['aggiunto.txt', 'anni', 'leggimi.txt']);
    assert.ok(fs.readFileSync(path.join(dir2, 'anni', '2019.bin')).equals(big), 'big file byte for byte');
    assert.equal(fs.readFileSync(path.join(dir2, 'leggimi.txt'), 'utf8'), 'formato di una volta\n');
    assert.equal(fs.readFileSync(path.join(dir2, 'aggiunto.txt'), 'utf8'), 'scritto prima della conversione\n');
    await second.invoke('unmount_disk', { name: 'Archivio', space: 'local' });
    assert.deepEqual(h.mountsUnder(s.root), []);
  } finally {
    await s.close();
  }
});
