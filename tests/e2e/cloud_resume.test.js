'use strict';
// Work the program left unfinished is finished by the next start on its own,
// against the real program and the fake vendor service: uploads pending when
// the program was killed go up after the next sign-in, with no command of the
// test; a purge killed half-way is finished after the next sign-in; and a
// purge whose clean-up fails is shown as failed, then finished once the
// service answers again.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');
const { reloadList } = require('./cloud_helpers');

const EMAIL = 'bea@example.com';
const cloudCard = (name) => '#disk-list .disk[data-space="cloud"][data-name="' + name.toLowerCase() + '"]';

async function chunksHeld(vendor) {
  const line = await vendor.ask('chunks');
  assert.match(line, /^chunks \d+$/);
  return Number(line.slice(7));
}

// A first start: the local account, the cloud link, a cloud disk, the page
// signed in.
async function firstStart(s, vendor, name) {
  const program = s.start({ env: programEnv(await vendor.url) });
  await program.invoke('create', { password: h.PASSWORD });
  await program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD });
  assert.equal(await program.invoke('create_velmora_disk', { name, ephemeral: false }), null);
  const page = await s.page(program);
  await h.signIn(page);
  await h.untilVisible(page, cloudCard(name));
  return { program, page };
}

// Written and made durable through the drive: fsync returns once the
// content and its table entry survive a kill.
function writeDurably(file, bytes) {
  const fd = fs.openSync(file, 'w');
  try {
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// kill -9, and the dead drive's mount taken away.
async function kill(program, drive) {
  program.child.kill('SIGKILL');
  await program.exited;
  if (drive) spawnSync('fusermount3', ['-u', '-z', program.mountFolder(drive)]);
}

// Closed from the card, and its closing uploads done.
async function closeAndDrain(page, program, name) {
  await page.click(cloudCard(name) + ' .disk-actions button:text-is("Chiudi")');
  await h.untilText(page, cloudCard(name) + ' .disk-head .badge:last-child', 'non montato');
  await h.until('the closing uploads done', async () =>
    (await program.invoke('upload_status', { name, space: 'cloud' })) === null);
}

test('uploads pending when the program was killed go up after the next sign-in', async () => {
  const vendor = new Vendor();
  const s = new h.Session();
  try {
    const first = await firstStart(s, vendor, 'Viaggi');
    const drive = await h.mountFromCard(first.page, 'Viaggi');
    const before = await chunksHeld(vendor);

    // Every write to the service refused: the state is kept on this
    // computer with the chunks that wait for their upload.
    assert.equal(await vendor.ask('refuse PUT /v1/'), 'ok');
    const big = crypto.randomBytes(3 * 1024 * 1024 + 11);
    writeDurably(path.join(first.program.mountFolder(drive), 'foto.bin'), big);
    await h.until('the state kept on this computer', async () =>
      (await first.program.invoke('pending_status', { name: 'Viaggi' })).has_pending === true);
    await h.until('uploads pending', async () =>
      ((await first.program.invoke('upload_status', { name: 'Viaggi', space: 'cloud' })) || {}).pending > 0);
    await kill(first.program, drive);
    assert.equal(await chunksHeld(vendor), before);

    // The service answers again, slowly, so the card can be watched while
    // the uploads go up. The test only signs in.
    assert.equal(await vendor.ask('up'), 'ok');
    assert.equal(await vendor.ask('chunk-delay 4000'), 'ok');
    const program = s.start({ env: programEnv(await vendor.url) });
    const page = await s.page(program);
    await h.signIn(page);
    const line = cloudCard('Viaggi') + ' .disk-upload.closing';
    const counts = [];
    await h.until('the card counts the uploads of the resumed disk', async () => {
      if (!(await page.$(line))) {
        await reloadList(page);
        return false;
      }
      const m = /^⏳ In chiusura · (\d+) in caricamento…/.exec(await h.text(page, line));
      if (m) counts.push(Number(m[1]));
      return m !== null;
    });
    assert.equal(await vendor.ask('chunk-delay 0'), 'ok');
    await h.until('the count falls to zero', async () => {
      const shown = await page.$(line);
      if (!shown) return true;
      const m = /(\d+) in caricamento/.exec(await h.text(page, line));
      if (m) counts.push(Number(m[1]));
      return false;
    });
    assert.ok(counts[0] > 0, JSON.stringify(counts));
    assert.ok(counts.every((c, i) => i === 0 || c <= counts[i - 1]), 'never counts up: ' + JSON.stringify(counts));
    assert.equal(await program.invoke('upload_status', { name: 'Viaggi', space: 'cloud' }), null);
    assert.ok((await chunksHeld(vendor)) > before);
    // The debug audit covers the cloud space's disks.
    const audited = await program.invoke('debug_disk_info');
    assert.ok(audited.some((d) => d.name === '[cloud] Viaggi'), JSON.stringify(audited));

    // What was written before the kill reads back from the service.
    await reloadList(page);
    const again = await h.mountFromCard(page, 'Viaggi');
    assert.ok(fs.readFileSync(path.join(program.mountFolder(again), 'foto.bin')).equals(big));
    await closeAndDrain(page, program, 'Viaggi');
  } finally {
    try {
      await s.close();
    } finally {
      await vendor.stop();
    }
  }
});

test('a cloud purge killed half-way is finished after the next sign-in; a failed one shows as failed', async () => {
  const vendor = new Vendor();
  const s = new h.Session();
  try {
    const first = await firstStart(s, vendor, 'Archivio');
    const base = await chunksHeld(vendor);
    let drive = await h.mountFromCard(first.page, 'Archivio');
    fs.writeFileSync(path.join(first.program.mountFolder(drive), 'a.bin'), crypto.randomBytes(2 * 1024 * 1024));
    await closeAndDrain(first.page, first.program, 'Archivio');
    const held = await chunksHeld(vendor);
    assert.ok(held > base);

    // Chunk requests slow: the purge's clean-up has begun when the program is killed.
    assert.equal(await vendor.ask('chunk-delay 5000'), 'ok');
    assert.equal(await first.program.invoke('purge_disk', { name: 'Archivio', space: 'cloud' }), null);
    await h.until('the clean-up running', async () => (await first.program.invoke('reclaim_active')) === 1);
    await kill(first.program);
    assert.equal(await vendor.ask('chunk-delay 0'), 'ok');
    assert.equal(await chunksHeld(vendor), held);

    // The next sign-in finishes it: the objects go, then the entry.
    let program = s.start({ env: programEnv(await vendor.url) });
    let page = await s.page(program);
    await h.signIn(page);
    await h.until('the objects gone from the service', async () => (await chunksHeld(vendor)) === base);
    await h.until('the purged disk no longer listed', async () =>
      !(await program.invoke('list_disks')).some((d) => d.name === 'Archivio'));

    // A clean-up whose listing is refused: the disk is listed as reclaiming
    // with the error, and its card says the clean-up failed.
    assert.equal(await program.invoke('create_velmora_disk', { name: 'Scatola', ephemeral: false }), null);
    await reloadList(page);
    drive = await h.mountFromCard(page, 'Scatola');
    fs.writeFileSync(path.join(program.mountFolder(drive), 'b.bin'), crypto.randomBytes(1024 * 1024));
    await closeAndDrain(page, program, 'Scatola');
    const kept = await chunksHeld(vendor);
    assert.ok(kept > base);
    assert.equal(await vendor.ask('refuse GET /v1/chunks'), 'ok');
    assert.equal(await program.invoke('purge_disk', { name: 'Scatola', space: 'cloud' }), null);
    let listed = null;
    await h.until('the failed clean-up listed with its error', async () => {
      listed = (await program.invoke('list_disks')).find((d) => d.name === 'Scatola');
      return listed && typeof listed.reclaiming_error === 'string';
    });
    assert.equal(listed.reclaiming, true);
    assert.notEqual(listed.reclaiming_error, '');
    assert.equal(await program.invoke('reclaim_active'), 0);
    await reloadList(page);
    await h.untilText(page, cloudCard('Scatola') + ' .disk-head .badge', '⚠ eliminazione non riuscita');
    assert.equal(await chunksHeld(vendor), kept);

    // The service answers again; the next start and sign-in finish it.
    assert.equal(await vendor.ask('up'), 'ok');
    await program.stop();
    program = s.start({ env: programEnv(await vendor.url) });
    page = await s.page(program);
    await h.signIn(page);
    await h.until('the objects gone from the service', async () => (await chunksHeld(vendor)) === base);
    await h.until('the purged disk no longer listed', async () =>
      !(await program.invoke('list_disks')).some((d) => d.name === 'Scatola'));
  } finally {
    try {
      await s.close();
    } finally {
      await vendor.stop();
    }
  }
});
