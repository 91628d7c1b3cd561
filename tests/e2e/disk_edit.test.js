'use strict';
// The disk edit dialog against the real program: a rename with a new
// description, and a name another disk holds.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

test('disk edit: a closed disk takes a new name and description; a taken name is refused in the dialog', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Lavoro');
    await h.createLocalDisk(page, 'Foto');

    const openEdit = async (name) => {
      await h.clickCardMenu(page, h.card(name), '.menu-item:has-text("Modifica")');
      await h.untilVisible(page, '#disk-edit-panel');
    };
    await openEdit('Lavoro');
    assert.equal(await page.inputValue('#de-name'), 'Lavoro');
    await page.fill('#de-name', '  Archivio 2026 ');
    await page.fill('#de-desc', 'Documenti dell\'ufficio 📁');
    await h.untilText(page, '#de-count', '24');
    await page.click('#de-save');
    await h.until('dialog closed', async () => !(await h.visible(page, '#disk-edit-panel')));
    await h.untilVisible(page, h.card('Archivio 2026'));
    assert.equal(await h.text(page, h.card('Archivio 2026') + ' .disk-desc'), 'Documenti dell\'ufficio 📁');
    const listed = await program.invoke('list_disks');
    const renamed = listed.find((d) => d.name === 'Archivio 2026');
    assert.ok(renamed, JSON.stringify(listed.map((d) => d.name)));
    assert.equal(renamed.description, 'Documenti dell\'ufficio 📁');
    assert.ok(!listed.some((d) => d.name === 'Lavoro'));

    await openEdit('Foto');
    await page.fill('#de-name', 'Archivio 2026');
    await page.click('#de-save');
    await h.untilText(page, '#de-msg', 'disco già esistente');
    assert.ok(await h.visible(page, '#disk-edit-panel'));
    assert.equal(await h.text(page, '#de-save'), 'Salva');
    await page.click('#de-cancel');
    // Clearing the description takes it away from the card.
    await openEdit('Archivio 2026');
    await page.fill('#de-desc', '');
    await page.click('#de-save');
    await h.until('description gone', async () => (await page.$(h.card('Archivio 2026') + ' .disk-desc')) === null);
    assert.equal((await program.invoke('list_disks')).find((d) => d.name === 'Archivio 2026').description, null);
  } finally {
    await s.close();
  }
});
