'use strict';
// A cloud disk on the fake vendor service, mounted online (so with the
// automatic-snapshot policy, which keeps file versions): a second start with
// "--versioni PATH" opens the versions dialog, two versions are compared with
// their line numbers and one is restored onto the drive; then the disk's
// history opens a stored cloud version as a read-only drive.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');

const EMAIL = 'vera@example.com';
const OLDEST = 'riga 1\nriga 2\n';
const MIDDLE = 'riga 1\nriga 2\nriga 3\n';
const NEWEST = 'riga 1\nriga DUE\nriga 3\n';

async function createCloudAccount(page) {
  await h.untilText(page, '#auth-title', 'Crea il tuo account');
  await page.fill('#pw', h.PASSWORD);
  await page.fill('#pw2', h.PASSWORD);
  await page.check('#ack');
  await page.fill('#auth-email', EMAIL);
  await page.click('#auth-btn');
  await h.untilVisible(page, '#recovery-overlay');
  await h.until('recovery key shown', () => h.text(page, '#recovery-value'));
  await page.check('#recovery-ack');
  await page.click('#recovery-done');
  await h.untilVisible(page, '#verify-overlay');
  await page.click('#verify-ov-later');
  await h.untilVisible(page, '#disks');
}

// A write the drive hands to the disk at close, as an editor's save.
function save(file, text) {
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, text);
  fs.closeSync(fd);
}

test('versions of a file on an online cloud disk: compare, restore, and a stored version viewed', async () => {
  const vendor = new Vendor();
  const s = new h.Session();
  try {
    const program = s.start({ env: programEnv(await vendor.url) });
    const page = await s.page(program);
    await createCloudAccount(page);
    assert.equal(await program.invoke('create_velmora_disk', { name: 'Nuvola', ephemeral: false }), null);
    await page.evaluate(() => loadDisks());
    await h.untilVisible(page, h.card('Nuvola'));
    const drive = await h.mountFromCard(page, 'Nuvola');
    const file = path.join(program.mountFolder(drive), 'nota.txt');
    const args = { name: 'Nuvola', space: 'cloud', path: '/nota.txt' };
    for (const text of [OLDEST, MIDDLE, NEWEST]) save(file, text);
    // Which listed version holds which text, in the order the dialog shows them.
    let texts = [];
    await h.until('three versions recorded', async () => {
      const list = await program.invoke('live_file_versions', args);
      texts = [];
      for (const v of list) texts.push((await program.invoke('live_file_version_text', { ...args, node: v.node })).text);
      return texts.includes(OLDEST) && texts.includes(MIDDLE);
    });

    const second = s.start({ args: ['--loopback', '--versioni', file], env: programEnv(await vendor.url) });
    const ended = await second.exited;
    assert.equal(ended.code, 0, JSON.stringify(ended));
    await h.untilVisible(page, '#hist-overlay');
    assert.equal(await h.text(page, '#hist-disk'), 'Nuvola');
    assert.equal(await h.text(page, '#hist-path'), '/nota.txt');
    const rows = '#hist-body .trash-row';
    await h.until('versions listed', async () => (await page.$$(rows)).length === texts.length);

    const a = texts.indexOf(OLDEST);
    const b = texts.indexOf(MIDDLE);
    await page.click(`${rows} >> nth=${a} >> .cmp-tog:text-is("A")`);
    await page.click(`${rows} >> nth=${b} >> .cmp-tog:text-is("B")`);
    await page.click('#hist-compare');
    await h.untilVisible(page, '#diff-overlay');
    const diff = await page.$$eval('#diff-body .diff-row', (els) => els.map((r) => [
      r.classList[1],
      r.querySelector('.diff-left .diff-ln').textContent, r.querySelector('.diff-left .diff-txt').textContent,
      r.querySelector('.diff-right .diff-ln').textContent, r.querySelector('.diff-right .diff-txt').textContent,
    ]));
    assert.deepEqual(diff, [
      ['eq', '1', 'riga 1', '1', 'riga 1'],
      ['eq', '2', 'riga 2', '2', 'riga 2'],
      ['add', '', '', '3', 'riga 3'],
      ['eq', '3', '', '4', ''],
    ]);
    await page.click('#diff-close');

    // The oldest version restored: the mounted drive shows it at once.
    await page.click(`${rows} >> nth=${a} >> button:text-is("Ripristina")`);
    await h.untilVisible(page, '#confirm-overlay');
    await page.click('#confirm-ok');
    await h.untilText(page, '#hist-status', /^Ripristinata la versione del /);
    assert.equal(fs.readFileSync(file, 'utf8'), OLDEST);
    await page.click('#hist-close');

    // A point on an online cloud disk is a checkpoint the service keeps; its
    // stored version opens read-only from the disk's history.
    await page.evaluate(() => { openVersions('Nuvola', 'cloud'); });
    await h.untilVisible(page, '#versions-overlay');
    await page.click('#versions-create');
    await h.untilText(page, '#versions-status', 'Punto creato.');
    const checkpoint = '#versions-body tbody tr:has(td.cell-ellipsis:text-matches("^🕘 Versione"))';
    // The service's clock is not the program's, so no checkpoint merges into a
    // point; the newest (first) is the one just published.
    await h.until('a stored version listed', async () => (await page.$$(checkpoint)).length > 0);
    await page.click(checkpoint + ' >> nth=0 >> button[aria-label="Visualizza in sola lettura"]');
    await h.untilText(page, '#versions-view-bar', /su [N-Z]:/);
    const viewDrive = (await h.text(page, '#versions-view-bar')).match(/su ([N-Z]:)/)[1];
    assert.equal(fs.readFileSync(path.join(program.mountFolder(viewDrive), 'nota.txt'), 'utf8'), OLDEST);
    await page.click('#versions-close');
    await h.until('view closed', async () => (await program.invoke('cloud_disk_version_view_open', { name: 'Nuvola' })) === null);
  } finally {
    try {
      await s.close();
    } finally {
      await vendor.stop();
    }
  }
});
