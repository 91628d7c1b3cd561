'use strict';
// Incidents of the drive host reach the page: a read that fails inside a
// mounted disk (its stored chunks removed) writes an error line; the program
// asks for consent once per run, "No, grazie" stores "manual", "Sì, invia"
// stores "auto" and sends a report, and later incidents are sent silently.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Vendor, diskObjectFiles, failedRead } = require('./services');

const QUESTION = 'Inviare le diagnostiche?';

async function consent(program) {
  return program.invoke('diag_consent_get');
}

// Mounts the broken disk and reads its file until the read fails.
async function breakRead(page, program) {
  const drive = await h.mountFromCard(page, 'Rotto');
  const file = path.join(program.mountFolder(drive), 'dati.bin');
  await h.until('a failing read', () => failedRead(file));
  return file;
}

test('diagnostics: one consent question per run, the answer stored, later incidents sent silently', async () => {
  const s = new h.Session();
  const vendor = new Vendor();
  try {
    const env = { VELMORA_CP_URL: await vendor.base };
    let program = s.start({ env });
    let page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Rotto');
    const drive = await h.mountFromCard(page, 'Rotto');
    fs.writeFileSync(path.join(program.mountFolder(drive), 'dati.bin'), crypto.randomBytes(512 * 1024));
    await h.unmountFromCard(page, 'Rotto');
    const objects = diskObjectFiles(program.spaceFolder());
    assert.ok(objects.length > 0, 'the disk stored its chunks');
    for (const f of objects) fs.rmSync(f);
    assert.equal(await consent(program), 'unset');

    await breakRead(page, program);
    await h.untilText(page, '#confirm-title', QUESTION);
    await h.untilVisible(page, '#confirm-overlay');
    assert.equal(await h.text(page, '#confirm-cancel'), 'No, grazie');
    await page.click('#confirm-cancel');
    await h.until('"manual" stored', async () => (await consent(program)) === 'manual');
    assert.equal(await vendor.ask('reports'), '0', 'a no sends nothing');
    await page.close();
    await program.stop();

    // A new run with the choice taken back asks again.
    program = s.start({ env });
    page = await s.page(program);
    await h.signIn(page);
    await program.invoke('diag_consent_set', { mode: 'unset' });
    const file = await breakRead(page, program);
    await h.untilText(page, '#confirm-title', QUESTION);
    await h.untilVisible(page, '#confirm-overlay');
    await page.click('#confirm-ok');
    await h.until('"auto" stored', async () => (await consent(program)) === 'auto');
    await h.until('one report sent', async () => (await vendor.ask('reports')) === '1');

    // Under "auto" a new incident is sent without a word to the user.
    assert.ok(failedRead(file));
    await h.until('a second report sent', async () => Number(await vendor.ask('reports')) >= 2);
    assert.equal(await h.visible(page, '#confirm-overlay'), false);
    await h.unmountFromCard(page, 'Rotto');
  } finally {
    await s.close();
    await vendor.stop();
  }
});
