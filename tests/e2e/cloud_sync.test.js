'use strict';
// A mounted cloud disk's uploads as its card shows them, against the real
// program and the fake vendor service: the upload line while chunk requests
// are slow and "✓ Sincronizzato" once they went up; then state writes
// refused, the offline notice, and "🔄 Sincronizza ora" bringing the kept
// state to the service once it answers again.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Vendor } = require('./services');
const { createCloudAccount, answerInfo, reloadList } = require('./cloud_helpers');

const CARD = '#disk-list .disk[data-space="cloud"][data-name="viaggi"]';
const SYNC = CARD + ' .disk-actions > button:text-is("🔄 Sincronizza ora")';

// Every text an upload line shows, in order: the line is redrawn by the
// page's own polling, and a text it shows for a moment must not be missed.
async function recordUploadLines(page) {
  await page.evaluate(() => {
    window.uploadLineTexts = [];
    const seen = () => {
      for (const e of document.querySelectorAll('.disk-upload')) {
        if (e.classList.contains('hidden')) continue;
        const list = window.uploadLineTexts;
        if (list[list.length - 1] !== e.textContent) list.push(e.textContent);
      }
    };
    new MutationObserver(seen).observe(document.body,
      { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class'] });
  });
}

const uploadLines = (page) => page.evaluate(() => window.uploadLineTexts.slice());

test('cloud disk uploads: the upload line, the offline notice, "Sincronizza ora"', async () => {
  const s = new h.Session();
  const vendor = new Vendor();
  try {
    const program = s.start({ env: { VELMORA_CP_URL: await vendor.base } });
    const page = await s.page(program);
    await createCloudAccount(page, 'bea@example.it');
    assert.equal(await program.invoke('create_velmora_disk', { name: 'Viaggi', ephemeral: false }), null);
    await reloadList(page);
    await h.untilVisible(page, CARD);
    const drive = await h.mountFromCard(page, 'Viaggi');
    const dir = program.mountFolder(drive);
    await recordUploadLines(page);

    // Slow chunk requests: the line counts what is still to go up, then
    // tells it is done and hides.
    assert.equal(await vendor.ask('chunk-delay 3000'), 'ok');
    const big = crypto.randomBytes(2 * 1024 * 1024 + 7);
    fs.writeFileSync(path.join(dir, 'foto.bin'), big);
    await h.until('the upload line counting', async () =>
      (await uploadLines(page)).some((t) => /^⬆ \d+ in caricamento…( · [\d.]+ (KB|MB)\/s)?$/.test(t)));
    assert.equal(await vendor.ask('chunk-delay 0'), 'ok');
    await h.until('the upload line done', async () => (await uploadLines(page)).includes('✓ Sincronizzato'));
    await h.until('the upload line hidden', async () => !(await h.visible(page, CARD + ' .disk-upload')));
    assert.deepEqual(await program.invoke('upload_status', { name: 'Viaggi', space: 'cloud' }),
      { pending: 0, closing: false, kbps: 0 });

    // State writes refused: the change is kept on this computer, the page
    // tells once, and the card offers the synchronisation.
    assert.equal(await vendor.ask('refuse PUT /v1/blob'), 'ok');
    fs.writeFileSync(path.join(dir, 'diario.txt'), 'giorno uno\n');
    await answerInfo(page, 'Backend non raggiungibile', /coda offline/);
    await h.until('the kept state', async () =>
      (await program.invoke('pending_status', { name: 'Viaggi' })).has_pending === true);
    await reloadList(page);
    await h.untilVisible(page, SYNC);

    // The service answers again; the click publishes what was kept. A later
    // fallback of the worker's own retry may still tell its notice first.
    assert.equal(await vendor.ask('up'), 'ok');
    let clicked = false;
    let other = null;
    await h.until('synchronised by hand', async () => {
      if (await h.visible(page, '#confirm-overlay')) {
        const title = await h.text(page, '#confirm-title');
        if (title !== 'Backend non raggiungibile' && title !== 'Sincronizzato') {
          other = title + ': ' + (await h.text(page, '#confirm-msg'));
          return true;
        }
        await page.click('#confirm-ok');
        return title === 'Sincronizzato';
      }
      if (!clicked) {
        await page.click(SYNC, { timeout: 5000 });
        clicked = true;
      }
      return false;
    });
    assert.equal(other, null);
    await h.until('sync button hidden', async () => !(await h.visible(page, SYNC)));
    assert.equal((await program.invoke('pending_status', { name: 'Viaggi' })).has_pending, false);
    assert.equal(fs.readFileSync(path.join(dir, 'diario.txt'), 'utf8'), 'giorno uno\n');
  } finally {
    await s.close();
    await vendor.stop();
  }
});
