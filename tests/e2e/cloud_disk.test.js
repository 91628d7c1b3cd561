'use strict';
// A cloud disk on the fake vendor service, used through the real program and
// a real FUSE mount: written with ordinary system calls; a file made available
// offline from the file manager's switch; the offline cache dialog pinning the
// disk once it is closed; and the reclaim chip while the purged disk's chunks
// are deleted.
// The disk is created through the bridge command (the type chooser is its
// own page part).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Vendor } = require('./services');
const { createCloudAccount, answerInfo, untilShows, reloadList } = require('./cloud_helpers');

const CARD = '#disk-list .disk[data-space="cloud"][data-name="lavoro"]';

async function secondStart(s, args) {
  const p = s.start({ args });
  const r = await p.exited;
  assert.equal(r.code, 0, 'the second start hands over and ends');
}

test('cloud disk: written, a file pinned from the file manager, the cache dialog, the reclaim chip', async () => {
  const s = new h.Session();
  const vendor = new Vendor();
  try {
    const program = s.start({ env: { VELMORA_CP_URL: await vendor.base } });
    const page = await s.page(program);
    await createCloudAccount(page, 'ada@example.it');
    assert.equal(await program.invoke('create_velmora_disk', { name: 'Lavoro', ephemeral: false }), null);
    await reloadList(page);
    await h.untilVisible(page, CARD);

    // Mounted and written through ordinary system calls.
    const drive = await h.mountFromCard(page, 'Lavoro');
    const dir = program.mountFolder(drive);
    const big = crypto.randomBytes(3 * 1024 * 1024 + 5);
    fs.writeFileSync(path.join(dir, 'grande.bin'), big);
    fs.writeFileSync(path.join(dir, 'nota.txt'), 'appunti\n');
    assert.ok(fs.readFileSync(path.join(dir, 'grande.bin')).equals(big));

    // A pin reads the disk as stored: until the worker has saved the new
    // file it is not found; any other answer is a fault (pinning again is
    // harmless).
    let fault = null;
    await h.until('the new file stored', async () => {
      try {
        return (await program.invoke('set_offline', { name: 'Lavoro', path: '/nota.txt', pinned: true })) === 1;
      } catch (e) {
        if (/non trovato/.test(e.message)) return false;
        fault = e;
        return true;
      }
    });
    if (fault) throw fault;
    // The file manager's switch makes one file available offline.
    await secondStart(s, ['--pin-offline', path.join(dir, 'nota.txt')]);
    await answerInfo(page, 'Fatto', /^Reso disponibile offline: 1 file\.$/);

    // Closed, the cache dialog shows its figures and pins the whole disk.
    // "Chiudi" by its label: the card's first plain button is the hidden
    // "🔄 Sincronizza ora".
    await page.click(CARD + ' .disk-actions > button.ghost:text-is("Chiudi")');
    await h.untilText(page, CARD + ' .disk-head .badge:last-child', 'non montato');
    assert.deepEqual(h.mountsUnder(dir), []);
    await h.until('disk closed', async () =>
      (await program.invoke('upload_status', { name: 'Lavoro', space: 'cloud' })) === null);
    await h.clickCardMenu(page, CARD, '.menu-item:has-text("Offline")');
    await h.untilVisible(page, '#cache-overlay');
    await h.untilText(page, '#cache-disk', 'Lavoro');
    await h.until('cache figures', async () =>
      /^In cache: .+ \(di cui offline .+\) · limite .+ · \d+ chunk$/.test(await h.text(page, '#cache-stats')));
    await untilShows(page, '#cache-pending', 'Tutto sincronizzato.');
    await page.click('#cache-pin-all');
    await untilShows(page, '#cache-msg', 'Fatto: tutti i file sono ora disponibili offline.');
    const stats = await program.invoke('cache_stats', { name: 'Lavoro' });
    assert.ok(stats.pinned_bytes >= big.length, JSON.stringify(stats));
    await page.click('#cache-close');

    // Purged while chunk deletions take their time: the reclaim chip shows,
    // and goes once they are done.
    assert.equal(await vendor.ask('chunk-delay 1500'), 'ok');
    assert.equal(await program.invoke('delete_disk', { name: 'Lavoro', space: 'cloud' }), null);
    await program.invoke('purge_disk', { name: 'Lavoro', space: 'cloud' });
    await page.evaluate(() => startReclaimPoll()); // eslint-disable-line no-undef
    await h.untilText(page, '#reclaim-chip', '🧹 1 in eliminazione');
    assert.equal(await vendor.ask('chunk-delay 0'), 'ok');
    await h.until('reclaim chip hidden', async () => !(await h.visible(page, '#reclaim-chip')));
  } finally {
    await s.close();
    await vendor.stop();
  }
});
