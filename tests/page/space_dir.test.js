'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail } = require('./harness');

const CURRENT = '/home/u/.local/share/Velmora';
const NEW = '/media/chiavetta/velmora';

// The sign-in view with the given answers; `status` maps a folder to its state.
async function atSignIn(handlers, status = {}) {
  return loadPage({
    handlers: {
      pick_space_dir: NEW,
      space_dir_status: ({ path }) => status[path] || 'empty',
      set_space_dir: null,
      ...handlers,
    },
  });
}
const setCalls = (p) => p.calls('set_space_dir').map((c) => c.args);

describe('data-space folder', () => {
  test('the button sits in the help panel beside the folder', async () => {
    const p = await atSignIn({});
    const b = p.$('datadir-btn');
    assert.equal(b.textContent, 'Cambia…');
    assert.equal(b.className, 'ghost small');
    assert.equal(b.closest('.datadir').querySelector('#datadir-path').textContent, CURRENT);
  });

  test('a cancelled picker changes and shows nothing', async () => {
    const p = await atSignIn({ pick_space_dir: null });
    p.$('auth-err').textContent = 'vecchio';
    await p.click('datadir-btn');
    assert.equal(p.text('auth-err'), '');
    assert.equal(p.calls('space_dir_status').length, 0);
    assert.equal(setCalls(p).length, 0);
  });

  const flows = [
    { name: 'a data space: switch at once', status: { [NEW]: 'velmora', [CURRENT]: 'velmora' }, answer: null, set: [{ path: NEW, moveData: false }] },
    { name: 'empty while the current folder is no data space: no question', status: { [CURRENT]: 'empty' }, answer: null, set: [{ path: NEW, moveData: false }] },
    { name: 'empty, "Sposta"', status: { [CURRENT]: 'velmora' }, answer: 'confirm-ok', title: 'Spostare i dati?', set: [{ path: NEW, moveData: true }] },
    { name: 'empty, "Non spostare"', status: { [CURRENT]: 'velmora' }, answer: 'confirm-cancel', title: 'Spostare i dati?', set: [{ path: NEW, moveData: false }] },
    { name: 'empty, Escape', status: { [CURRENT]: 'velmora' }, answer: 'Escape', title: 'Spostare i dati?', set: [{ path: NEW, moveData: false }] },
    { name: 'foreign, "Continua"', status: { [NEW]: 'foreign' }, answer: 'confirm-ok', title: 'Cartella non vuota', set: [{ path: NEW, moveData: false }] },
    { name: 'foreign, "Annulla"', status: { [NEW]: 'foreign' }, answer: 'confirm-cancel', title: 'Cartella non vuota', set: [] },
    { name: 'foreign, Escape', status: { [NEW]: 'foreign' }, answer: 'Escape', title: 'Cartella non vuota', set: [] },
  ];
  for (const c of flows) {
    test(c.name, async () => {
      const p = await atSignIn({}, c.status);
      const boots = p.calls('has_account').length;
      await p.click('datadir-btn');
      assert.equal(p.visible('confirm-overlay'), !!c.answer);
      if (c.answer) {
        assert.equal(p.text('confirm-title'), c.title);
        if (c.title === 'Spostare i dati?') {
          assert.equal(p.text('confirm-msg'), 'Spostare i dati esistenti nella nuova cartella?\n\n'
            + '«Sposta» = i dischi vengono spostati qui (la vecchia cartella verrà svuotata dei dati Velmora).\n'
            + '«Non spostare» = riparti da una cartella vuota (i dati restano dove sono).');
          assert.equal(p.text('confirm-ok'), 'Sposta');
          assert.equal(p.text('confirm-cancel'), 'Non spostare');
        } else {
          assert.equal(p.text('confirm-msg'), 'La cartella contiene già altri file e non è uno spazio Velmora.\n\n'
            + 'Velmora vi salverà i suoi dati cifrati accanto ai tuoi file (senza toccarli). Continuare?');
          assert.equal(p.text('confirm-ok'), 'Continua');
          assert.equal(p.text('confirm-cancel'), 'Annulla');
        }
        if (c.answer === 'Escape') await p.key('Escape');
        else await p.click(c.answer);
      }
      assert.deepEqual(setCalls(p), c.set);
      // A switch starts the page again for the new folder's account.
      assert.equal(p.calls('has_account').length, boots + (c.set.length ? 1 : 0));
      assert.equal(p.text('auth-err'), '');
    });
  }

  test('a refusal is shown in the sign-in view and nothing restarts', async () => {
    const p = await atSignIn({ set_space_dir: fail('Smonta i dischi prima di cambiare cartella.') }, { [NEW]: 'velmora' });
    const boots = p.calls('has_account').length;
    await p.click('datadir-btn');
    assert.equal(p.text('auth-err'), 'Smonta i dischi prima di cambiare cartella.');
    assert.equal(p.$('auth-err').className, 'err');
    assert.equal(p.calls('has_account').length, boots);
  });

  test('pick_space_dir shows no busy layer', async () => {
    const p = await atSignIn({ pick_space_dir: () => new Promise(() => {}) });
    await p.click('datadir-btn');
    await p.tick(1000);
    assert.ok(!p.visible('busy'));
  });
});
