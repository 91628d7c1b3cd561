'use strict';
// The page's own health parts against the real program and the fake vendor
// service: the debug panel in both views (with the real trash-filter
// counters of a mount), the footer promotion and its click through the
// system opener, the rating dialog, and the shell's events from a second
// start of the program (Explorer's verbs).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Vendor, recordOpenedUrls, openedUrls } = require('./services');
const { answerInfo } = require('./cloud_helpers');

const TARGET = 'https://velmora.example/offerta';
const MANIFEST = JSON.stringify({
  schema: 1, enabled: true, ttl_secs: 3600,
  slots: [{
    slot: 'main_footer', rules: { dismissible: true, duration_secs: 8, on_startup: false },
    creatives: [{ id: 'piede-1', kind: 'banner', headline: 'Spazio in più', body: 'Per i tuoi dischi', cta: 'Scopri', target_url: TARGET, weight: 1 }],
  }],
});

async function toggleDebug(page) {
  await page.keyboard.press('Control+Shift+D');
}

// A second start of the program hands its arguments to the running one.
async function secondStart(s, args) {
  const p = s.start({ args });
  const r = await p.exited;
  assert.equal(r.code, 0, 'the second start hands over and ends');
}

test('status parts: debug panel, promotion, rating, events', async () => {
  const s = new h.Session();
  const vendor = new Vendor();
  try {
    assert.equal(await vendor.ask('manifest ' + MANIFEST), 'ok');
    const opened = recordOpenedUrls(s.root);
    const program = s.start({ env: { VELMORA_CP_URL: await vendor.base } });
    const page = await s.page(program);

    // Sign-in view: the panel opens and says why it is empty.
    await h.untilText(page, '#auth-title', 'Crea il tuo account');
    await toggleDebug(page);
    await h.untilVisible(page, '#debug-overlay');
    await h.untilText(page, '#debug-err', 'Non autenticato.');
    await toggleDebug(page);
    await h.until('panel closed', async () => !(await h.visible(page, '#debug-overlay')));
    assert.equal(await h.visible(page, '#ad-footer'), false, 'no promotion on the sign-in view');

    await h.createAccount(page);

    // The footer shows the manifest's creative; its action goes through the shell.
    await h.untilVisible(page, '#ad-footer');
    assert.equal(await h.text(page, '#ad-footer-headline'), 'Spazio in più');
    await page.click('#ad-footer-cta');
    await h.until('the opener got the target', () => openedUrls(opened).includes(TARGET));
    await h.until('impression and click reported', async () => {
      const events = (await vendor.list('ad-events')).join('\n');
      return events.includes('piede-1') && /click/.test(events) && /impression/.test(events);
    });

    // A mounted disk with one empty file deleted: the trash filter counts it.
    await h.createLocalDisk(page, 'Foto');
    const drive = await h.mountFromCard(page, 'Foto');
    const root = program.mountFolder(drive);
    fs.writeFileSync(path.join(root, 'vuoto.txt'), '');
    fs.writeFileSync(path.join(root, 'nota.txt'), 'una riga\n');
    fs.unlinkSync(path.join(root, 'vuoto.txt'));
    await toggleDebug(page);
    await h.untilVisible(page, '#debug-overlay');
    await h.until('disk and trash-filter cards', async () => (await page.$$('#debug-body .dbg-disk')).length === 2);
    const heads = await page.$$eval('#debug-body .dbg-disk h3', (hs) => hs.map((x) => x.textContent));
    assert.match(heads[0], /^\[locale\] Foto [0-9a-f]{32}$/);
    assert.equal(heads[1], '[local] Foto filtro cestino');
    const filterRows = await page.$$eval('#debug-body .dbg-disk:nth-child(2) tr', (rs) => rs.map((r) => r.textContent));
    assert.deepEqual(filterRows.slice(1), ['File vuoti1', 'Temporanei a vita breve0', 'Totale scartate1']);
    await page.keyboard.press('Escape');
    await h.until('panel closed by Escape', async () => !(await h.visible(page, '#debug-overlay')));

    // Events: a path on no disk, an offline pin of a local disk, the versions of a file.
    await secondStart(s, ['--versioni', path.join(s.root, 'altrove.txt')]);
    await answerInfo(page, 'Avviso', /./);
    await secondStart(s, ['--pin-offline', path.join(root, 'nota.txt')]);
    await answerInfo(page, 'Disponibilità offline', /./);
    await secondStart(s, ['--versioni', path.join(root, 'nota.txt')]);
    await h.untilVisible(page, '#hist-overlay');
    await h.untilText(page, '#hist-path', '/nota.txt');
    await page.click('#hist-close');
    await h.unmountFromCard(page, 'Foto');

    // The rating dialog from the sign-in view's help panel sends the clicked star.
    await h.lock(page);
    await page.click('.auth-help summary');
    await page.click('#feedback-btn');
    await h.untilVisible(page, '#feedback-overlay');
    await page.hover('#feedback-stars button[data-r="3"]');
    assert.equal(await page.$$eval('#feedback-stars .hot', (x) => x.length), 3);
    await page.click('#feedback-stars button[data-r="4"]');
    await answerInfo(page, 'Inviato', /^Grazie per il tuo voto!$/);
    const sent = await vendor.list('feedback');
    assert.equal(sent.length, 1);
    assert.equal(JSON.parse(sent[0]).rating, 4);
  } finally {
    await s.close();
    await vendor.stop();
  }
});
