'use strict';
// A file deleted through the drive shows in the disk's trash, whose columns
// sort with the Italian collation, and comes back to its path on restore.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const FILES = { 'Documenti/barca.txt': 'barca a vela', 'àbaco.txt': 'conti', 'Zeta/Abaco.txt': 'abaco grande!' };

const names = (page) => page.$$eval('#trash-body tbody tr', (rows) => rows.map((r) => r.cells[0].title));
const header = (label) => `#trash-body th:has-text("${label}")`;

test('file trash: listed, sorted by its four columns, restored to its path', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Lavoro');

    // Written in one mount and deleted in the next, so that no file counts as
    // a short-lived temporary of the same session.
    let drive = await h.mountFromCard(page, 'Lavoro');
    let root = program.mountFolder(drive);
    for (const [p, body] of Object.entries(FILES)) {
      fs.mkdirSync(path.dirname(path.join(root, p)), { recursive: true });
      fs.writeFileSync(path.join(root, p), body);
    }
    await h.unmountFromCard(page, 'Lavoro');
    drive = await h.mountFromCard(page, 'Lavoro');
    root = program.mountFolder(drive);
    for (const p of Object.keys(FILES)) fs.unlinkSync(path.join(root, p));
    await h.unmountFromCard(page, 'Lavoro');

    await page.click(h.card('Lavoro') + ' button:has-text("🗑 Cestino")');
    await h.untilVisible(page, '#trash-overlay');
    assert.equal(await h.text(page, '#trash-overlay h2'), '🗑 Cestino — Lavoro');
    await h.until('three items listed', async () => (await names(page)).length === 3);
    assert.match(await h.text(page, '#trash-body thead'), /Eliminato il ▼/);

    const steps = [
      ['Nome', (n) => n.slice(0, 2).sort().join() === 'Abaco.txt,àbaco.txt' && n[2] === 'barca.txt'],
      ['Nome', (n) => n[0] === 'barca.txt'],
      ['Percorso originale', (n) => n.join() === 'àbaco.txt,barca.txt,Abaco.txt'],
      ['Dimensione', (n) => n.join() === 'àbaco.txt,barca.txt,Abaco.txt'],
      ['Dimensione', (n) => n.join() === 'Abaco.txt,barca.txt,àbaco.txt'],
    ];
    for (const [label, ok] of steps) {
      await page.click(header(label));
      const got = await names(page);
      assert.ok(ok(got), label + ': ' + got.join());
    }
    // A drag on a grip leaves the sort order alone.
    const before = await names(page);
    const grip = await page.$(header('Nome') + ' .col-grip');
    const box = await grip.boundingBox();
    await page.mouse.move(box.x + 3, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x - 2000, box.y + box.height / 2);
    await page.mouse.up();
    assert.deepEqual(await names(page), before);
    const width = await page.$eval(header('Nome'), (e) => e.getBoundingClientRect().width);
    assert.ok(width >= 47.5, 'never below 48 px: ' + width);
    assert.equal(await page.$eval('#trash-body .hist-scroll', (e) => e.scrollWidth <= e.clientWidth), true);

    const row = `#trash-body tbody tr:has(td[title="barca.txt"])`;
    await page.click(row + ' button[aria-label="Ripristina"]');
    await h.until('restored item gone from the list', async () => (await names(page)).length === 2);
    await page.click('#trash-close');
    drive = await h.mountFromCard(page, 'Lavoro');
    root = program.mountFolder(drive);
    assert.equal(fs.readFileSync(path.join(root, 'Documenti/barca.txt'), 'utf8'), 'barca a vela');
    assert.equal(fs.existsSync(path.join(root, 'àbaco.txt')), false);
  } finally {
    await s.close();
  }
});
