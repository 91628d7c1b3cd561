'use strict';
// Deleting a disk: the exact name is asked for, the disk trash holds and
// restores it, and a purge removes its data from the data space with
// progress that only grows up to its total.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// Files of the data space that belong to disks (objects under "disks/").
function diskObjects(space) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(path.relative(space, p));
    }
  };
  if (fs.existsSync(space)) walk(space);
  return out.filter((p) => p.split(path.sep).includes('disks'));
}

async function fillDisk(page, program, name, bytes) {
  const drive = await h.mountFromCard(page, name);
  fs.writeFileSync(path.join(program.mountFolder(drive), 'dati.bin'), crypto.randomBytes(bytes));
  await h.unmountFromCard(page, name);
}

// Answers the open confirmation: a wrong name keeps the button disabled,
// the exact name enables it.
async function confirmExactName(page, name) {
  await h.untilVisible(page, '#confirm-input');
  for (const typed of [name.toUpperCase(), name + ' ', name.slice(0, -1)]) {
    await page.fill('#confirm-input', typed);
    assert.equal(await h.disabled(page, '#confirm-ok'), true, JSON.stringify(typed));
  }
  await page.fill('#confirm-input', name);
  assert.equal(await h.disabled(page, '#confirm-ok'), false);
  await page.click('#confirm-ok');
}

test('trash: delete, restore, purge with progress; data gone from the data space', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    const space = program.spaceFolder();
    assert.deepEqual(diskObjects(space), []);
    await h.createLocalDisk(page, 'Archivio');
    await h.createLocalDisk(page, 'Vecchio');
    await fillDisk(page, program, 'Archivio', 6 * 1024 * 1024);
    await fillDisk(page, program, 'Vecchio', 1024 * 1024);
    const filled = diskObjects(space);
    assert.ok(filled.length > 2, 'the disks have objects: ' + filled.length);

    // Into the disk trash (the command a hosted cloud disk's card uses), and
    // back through the trash dialog.
    await program.invoke('delete_disk', { name: 'Archivio', space: 'local' });
    await page.click('#refresh-btn');
    await h.until('card gone', async () => !(await page.$(h.card('Archivio'))));
    await h.untilVisible(page, '#disk-trash-btn');
    await page.click('#disk-trash-btn');
    await h.untilText(page, '#disk-trash-body .trash-path', /^💽 Archivio /);
    await page.click('#disk-trash-body .trash-actions button:not(.danger)');
    await h.untilVisible(page, h.card('Archivio'));
    await h.untilText(page, '#disk-trash-body', 'Nessun disco nel cestino.');
    await page.click('#disk-trash-close');
    assert.deepEqual(await program.invoke('trashed_disks', { space: 'local' }), []);
    assert.deepEqual(diskObjects(space).sort(), filled.sort(), 'a restore keeps every object');

    // The card deletes a local disk at once, after the exact name; the
    // program's progress only grows, never past its total.
    const seen = [];
    let watching = true;
    const watcher = (async () => {
      while (watching) {
        const d = (await program.invoke('list_disks')).find((x) => x.name === 'Archivio');
        if (d && d.reclaiming) seen.push([d.reclaiming_done, d.reclaiming_total]);
        if (!d) return;
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    try {
      await h.clickCardMenu(page, h.card('Archivio'), '.menu-item.danger-text');
      await h.untilText(page, '#confirm-title', 'Elimina definitivamente il disco');
      await confirmExactName(page, 'Archivio');
      await h.until('card gone after the purge', async () => !(await page.$(h.card('Archivio'))));
      await watcher;
    } finally {
      // Also when a step above fails: a watcher left calling the program
      // while it is stopped would fail in its turn, and its refused
      // connection would be reported in place of the step that failed.
      watching = false;
      await watcher.catch(() => {});
    }
    await h.until('no reclamation left', async () => (await program.invoke('reclaim_active')) === 0);
    const counted = seen.filter(([, total]) => total > 0);
    for (let i = 1; i < counted.length; i++) {
      assert.equal(counted[i][1], counted[0][1], JSON.stringify(seen));
      assert.ok(counted[i][0] >= counted[i - 1][0], JSON.stringify(seen));
    }
    for (const [done, total] of counted) assert.ok(done <= total, JSON.stringify(seen));

    // The second disk from the trash dialog's "Elimina definitivamente".
    await program.invoke('delete_disk', { name: 'Vecchio', space: 'local' });
    await page.click('#refresh-btn');
    await h.untilVisible(page, '#disk-trash-btn');
    await page.click('#disk-trash-btn');
    await h.untilText(page, '#disk-trash-body .trash-path', /^💽 Vecchio /);
    await page.click('#disk-trash-body .trash-actions button.danger');
    await h.untilText(page, '#confirm-title', 'Elimina definitivamente il disco');
    await confirmExactName(page, 'Vecchio');
    await h.untilText(page, '#disk-trash-body', 'Nessun disco nel cestino.');
    await h.until('both reclamations over', async () => (await program.invoke('reclaim_active')) === 0
      && (await program.invoke('list_disks')).length === 0);
    assert.deepEqual(diskObjects(space), [], 'no object of a purged disk is left');
  } finally {
    await s.close();
  }
});
