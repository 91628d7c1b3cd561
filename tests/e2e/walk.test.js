'use strict';
// A new user's walk through the page against the real program and the fake
// vendor service: a cloud account, a local disk mounted and written through
// its folder (the card names that folder), the type chooser's icons drawn by
// a real font, a point in a cloud disk's history, the disk trash, a purge
// that answers at once while the card shows the reclamation, and the lock.
// One screenshot per view is kept in $VELMORA_ARTIFACTS (CTest sets
// <build>/tests/e2e/artifacts/walk; run by hand, a fresh temporary folder
// named on stderr).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');
const { Vendor } = require('./services');
const { createCloudAccount, untilShows } = require('./cloud_helpers');

const ARTIFACTS = process.env.VELMORA_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-walk-'));

async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  process.stderr.write('screenshot: ' + file + '\n');
}

// The glyph check, shared with the window test (see page_glyphs.js).
const GLYPHS = fs.readFileSync(path.join(__dirname, 'page_glyphs.js'), 'utf8');
const chooserGlyphs = (page) => page.evaluate(GLYPHS + '\nchooserGlyphs();');

test('walk: account, local and cloud disks, history point, trash, purge, lock', async () => {
  const s = new h.Session();
  const vendor = new Vendor();
  try {
    const program = s.start({ env: { VELMORA_CP_URL: await vendor.base } });
    const page = await s.page(program);
    await page.setViewportSize({ width: 1100, height: 760 });
    await h.untilText(page, '#auth-title', 'Crea il tuo account');
    await shot(page, '01-primo-avvio');
    await createCloudAccount(page, 'walk@example.it');
    await shot(page, '02-dischi');

    // The chooser, with the cloud types offered once the service answered.
    await page.click('#create-btn');
    await h.untilVisible(page, '#create-overlay');
    const typeAction = (t) => '#create-types .type-card[data-type="' + t + '"] .type-action';
    await h.untilText(page, typeAction('velmora'), 'Crea');
    const glyphs = await chooserGlyphs(page);
    assert.match(glyphs.family, /Noto Color Emoji/);
    assert.ok(glyphs.missingShared && glyphs.missingInk > 0, 'missing code points share one drawn box: '
      + JSON.stringify(glyphs));
    assert.deepEqual(glyphs.icons, ['☁', '💻', '🔧']);
    for (const icon of glyphs.icons) assert.ok(glyphs.shown.some((g) => g.ch === icon), icon + ' is shown');
    for (const g of glyphs.shown) assert.ok(g.ink > 0 && !g.box, 'drawn by a font: ' + JSON.stringify(g));
    await shot(page, '03-nuovo-disco');

    // A local disk, mounted: the card names its folder, and what is written
    // there is on the disk.
    await page.fill('#create-name', 'Documenti');
    await h.until('Crea enabled', async () => !(await h.disabled(page, typeAction('local'))));
    await page.click(typeAction('local'));
    await h.untilVisible(page, h.card('Documenti'));
    const drive = await h.mountFromCard(page, 'Documenti');
    const folder = program.mountFolder(drive);
    assert.deepEqual(h.mountsUnder(folder), [folder]);
    await h.untilText(page, h.card('Documenti') + ' .disk-path', '📁 ' + folder);
    fs.writeFileSync(path.join(folder, 'lettera.txt'), 'Cara Ada,\n');
    assert.equal(fs.readFileSync(path.join(folder, 'lettera.txt'), 'utf8'), 'Cara Ada,\n');
    await h.until('the card counts the file', async () => {
      await page.click('#refresh-btn');
      return /^1 file · 0 cartelle · /.test(await h.text(page, h.card('Documenti') + ' .muted.small:not(.disk-path)'));
    });
    await shot(page, '04-disco-montato');

    // A cloud disk from the chooser, mounted and written, and a point of
    // its history taken from the card.
    const cloud = '#disk-list .disk[data-space="cloud"][data-name="nuvola"]';
    await page.click('#create-btn');
    await h.untilText(page, typeAction('velmora'), 'Crea');
    await page.fill('#create-name', 'Nuvola');
    await h.until('Crea enabled', async () => !(await h.disabled(page, typeAction('velmora'))));
    await page.click(typeAction('velmora'));
    await h.untilVisible(page, cloud);
    const cloudDrive = await h.mountFromCard(page, 'Nuvola');
    fs.writeFileSync(path.join(program.mountFolder(cloudDrive), 'nota.txt'), 'appunti\n');
    await page.click(cloud + ' .disk-actions button:text-is("🕘 Cronologia")');
    await h.untilVisible(page, '#versions-overlay');
    await page.fill('#versions-label', 'prima delle pulizie');
    await page.click('#versions-create');
    await untilShows(page, '#versions-status', 'Punto creato.');
    await h.untilText(page, '#versions-body .hist-table tbody', /📸 #\d+ prima delle pulizie/);
    await shot(page, '05-cronologia');
    await page.click('#versions-close');
    await page.click(cloud + ' .disk-actions > button.ghost:text-is("Chiudi")');
    await h.untilText(page, cloud + ' .mount-badge', 'non montato');

    // Into the disk trash from the card, and the trash opened.
    await h.clickCardMenu(page, cloud, '.menu-item.danger-text');
    await h.untilText(page, '#confirm-title', 'Elimina disco');
    await page.fill('#confirm-input', 'Nuvola');
    await page.click('#confirm-ok');
    await h.until('card gone', async () => !(await page.$(cloud)));
    await h.untilVisible(page, '#disk-trash-btn');
    await page.click('#disk-trash-btn');
    await h.untilText(page, '#disk-trash-body .trash-path', /^💽 Nuvola ☁ cloud$/);
    assert.match(await h.text(page, '#disk-trash-overlay .debug-box > p.muted'), /recuperabili per 30 giorni/);
    await shot(page, '06-cestino-dischi');

    // Purged while every chunk deletion is held back (12 s, within the
    // client's 20 s limit of a request): the page answers and
    // leaves its busy state while the deletions are still running, and the
    // card shows the reclamation until they end.
    assert.equal(await vendor.ask('chunk-delay 12000'), 'ok');
    await page.click('#disk-trash-body .trash-actions button.danger');
    await h.untilText(page, '#confirm-title', 'Elimina definitivamente il disco');
    await page.fill('#confirm-input', 'Nuvola');
    await page.click('#confirm-ok');
    await h.untilText(page, '#disk-trash-body', 'Nessun disco nel cestino.');
    assert.equal(await h.visible(page, '#busy'), false);
    assert.equal(await program.invoke('reclaim_active'), 1, 'the deletions still run');
    await page.click('#disk-trash-close');
    await h.untilText(page, cloud + ' .disk-head .badge', /^🧹 in eliminazione…/);
    await h.untilText(page, '#reclaim-chip', '🧹 1 in eliminazione');
    await shot(page, '07-eliminazione');
    assert.equal(await vendor.ask('chunk-delay 0'), 'ok');
    await h.until('the reclaimed card gone without a reload', async () => !(await page.$(cloud)));
    await h.until('reclaim chip hidden', async () => !(await h.visible(page, '#reclaim-chip')));

    // The lock unmounts the local disk and shows the sign-in alone.
    await h.lock(page);
    assert.deepEqual(h.mountsUnder(s.root), []);
    assert.equal(await h.visible(page, '#user-error-toast'), false);
    await shot(page, '08-bloccato');
  } finally {
    await s.close();
    await vendor.stop();
  }
});
