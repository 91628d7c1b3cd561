'use strict';
// Local disk creation from the type chooser, and a taken name in any case.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

test('disks: "Disco locale" creates a card; a taken name in any case keeps "Crea" disabled', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    await h.untilText(page, '#disk-list .space-hint', 'Nessun disco locale. Creane uno qui sopra.');

    await h.createLocalDisk(page, 'Lavoro');
    assert.equal(await h.text(page, h.card('Lavoro') + ' .disk-head strong'), 'Lavoro');
    assert.equal(await h.text(page, h.card('Lavoro') + ' .badge-local'), 'Locale');
    const listed = await program.invoke('list_disks');
    assert.deepEqual(listed.map((d) => [d.name, d.space, d.mounted_on]), [['Lavoro', 'local', null]]);

    await page.click('#create-btn');
    const action = '#create-types .type-card[data-type="local"] .type-action';
    await h.untilVisible(page, action);
    for (const [name, enabled] of [['lavoro', false], ['LAVORO', false], ['  Lavoro ', false], ['', false], ['Lavoro 2', true]]) {
      await page.fill('#create-name', name);
      assert.equal(!(await h.disabled(page, action)), enabled, JSON.stringify(name));
    }
    // Sent anyway, the taken name opens the existing disk and makes no
    // second one (for the commands a name in another case is another name).
    assert.equal(await program.invoke('create_disk', { name: 'Lavoro' }), null);
    assert.deepEqual((await program.invoke('list_disks')).map((d) => d.name), ['Lavoro']);
    await page.click(action);
    await h.untilVisible(page, h.card('Lavoro 2'));
    assert.deepEqual((await program.invoke('list_disks')).map((d) => d.name).sort(), ['Lavoro', 'Lavoro 2']);
    // No window of ours on the loopback host: the folder picker answers as
    // cancelled instead of opening where the user is not looking.
    assert.equal(await program.invoke('pick_space_dir'), null);
  } finally {
    await s.close();
  }
});
