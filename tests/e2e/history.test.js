'use strict';
// The disk history against the real program: points made from the page on a
// mounted disk, a read-only view of an older point, a restore (which keeps a
// safety point first) and a delete.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const entries = (page) => page.$$eval('#versions-body tbody tr', (rows) => rows.map((r) => r.cells[1].textContent));
const row = (seq) => `#versions-body tbody tr:has(td.cell-ellipsis:text-matches("^📸 #${seq} "))`;

async function createPoint(page, label) {
  const before = (await entries(page)).length;
  await page.fill('#versions-label', label);
  await page.click('#versions-create');
  await h.until('point created', async () => (await h.text(page, '#versions-status')) === 'Punto creato.'
    && (await entries(page)).length === before + 1);
}

// Local disks have no history button on their card (only cloud disks do),
// so the overlay is opened through the page's own entry point.
async function openHistory(page, name) {
  await page.evaluate((n) => { openVersions(n, 'local'); }, name);
  await h.untilVisible(page, '#versions-overlay');
  await h.untilText(page, '#versions-disk', name);
}

test('history: points, a view, a restore and a delete', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Storia');
    let drive = await h.mountFromCard(page, 'Storia');
    let root = program.mountFolder(drive);
    fs.writeFileSync(path.join(root, 'nota.txt'), 'uno\n');

    await openHistory(page, 'Storia');
    await h.untilText(page, '#versions-body', /^Nessun punto in cronologia/);
    await createPoint(page, 'primo');
    fs.writeFileSync(path.join(root, 'nota.txt'), 'due\n');
    await createPoint(page, 'secondo');
    // Points of the same second keep the shell's order, so only the set is fixed.
    assert.deepEqual((await entries(page)).sort(), ['📸 #1 primo', '📸 #2 secondo']);

    // Nothing changed since point 2: the page asks first; cancelling makes none.
    await page.click('#versions-create');
    await h.untilText(page, '#confirm-msg', "Non ci sono modifiche dall'ultimo punto (#2): il nuovo punto sarebbe identico. Crearlo comunque?");
    await page.click('#confirm-cancel');
    assert.equal((await entries(page)).length, 2);

    // A read-only view of point 1 beside the mounted disk.
    await page.click(row(1) + ' button[aria-label="Visualizza in sola lettura"]');
    await h.untilText(page, '#versions-view-bar', /^📂 Punto #1 — disco temporaneo in sola lettura su [N-Z]:\. /);
    const bar = await h.text(page, '#versions-view-bar');
    const viewDrive = bar.match(/su ([N-Z]:)\./)[1];
    assert.notEqual(viewDrive, drive);
    const viewRoot = program.mountFolder(viewDrive);
    await h.until('view mounted', async () => h.mountsUnder(viewRoot).length > 0);
    assert.equal(fs.readFileSync(path.join(viewRoot, 'nota.txt'), 'utf8'), 'uno\n');
    assert.throws(() => fs.writeFileSync(path.join(viewRoot, 'nota.txt'), 'x'), /EROFS|EACCES|EPERM/);
    await page.click(`#versions-view-bar button:has-text("Chiudi ${viewDrive}")`);
    await h.until('view bar hidden', async () => !(await h.visible(page, '#versions-view-bar')));
    await h.until('view unmounted', async () => h.mountsUnder(viewRoot).length === 0);

    // Restore and delete need the disk unmounted: the shell's text shows first.
    await page.click(row(1) + ' button[aria-label="Ripristina"]');
    await page.click('#confirm-ok');
    await h.until('refusal shown', async () => (await h.text(page, '#versions-err')) !== '');
    await page.keyboard.press('Escape');
    await h.until('overlay closed', async () => !(await h.visible(page, '#versions-overlay')));
    await h.unmountFromCard(page, 'Storia');

    await openHistory(page, 'Storia');
    await h.until('two points', async () => (await entries(page)).length === 2);
    await page.click(row(1) + ' button[aria-label="Ripristina"]');
    await h.untilText(page, '#confirm-msg', /^Ripristinare il disco "Storia" a questo stato \(/);
    await page.click('#confirm-ok');
    await h.untilText(page, '#versions-status', /^Disco ripristinato allo stato del /);
    // The safety point taken before the restore.
    await h.until('safety point listed', async () => (await entries(page)).includes('📸 #3 Prima di un ripristino'));

    await page.click(row(2) + ' button[aria-label="Elimina questo punto"]');
    await h.untilText(page, '#confirm-title', 'Elimina punto');
    await page.click('#confirm-ok');
    await h.untilText(page, '#versions-status', /^(Liberati \d+ blocchi \(.+\)\.|Nessuno spazio da liberare \(blocchi ancora in uso\)\.)$/);
    await h.until('point 2 gone', async () => (await entries(page)).sort().join() === '📸 #1 primo,📸 #3 Prima di un ripristino');
    await page.click('#versions-close');

    drive = await h.mountFromCard(page, 'Storia');
    root = program.mountFolder(drive);
    assert.equal(fs.readFileSync(path.join(root, 'nota.txt'), 'utf8'), 'uno\n');
  } finally {
    await s.close();
  }
});
