'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail, deferred } = require('./harness');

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

describe('data-space folder in a browser', () => {
  // The folder is typed into the dialog's field, which starts at the current
  // folder and takes only a full path; no program picker is asked for.
  const typed = [
    { name: 'a full path switches', keys: NEW, via: 'confirm-ok', set: [{ path: NEW, moveData: false }] },
    { name: 'spaces around it go', keys: `  ${NEW} `, via: 'Enter', set: [{ path: NEW, moveData: false }] },
    { name: 'a relative path is not taken', keys: 'velmora', via: 'Enter', set: [], open: true },
    { name: 'Annulla', keys: NEW, via: 'confirm-cancel', set: [] },
    { name: 'Escape', keys: NEW, via: 'Escape', set: [] },
  ];
  for (const c of typed) {
    test(c.name, async () => {
      const p = await loadPage({
        pickers: 'browser',
        handlers: { space_dir_status: 'velmora', set_space_dir: null },
      });
      await p.click('datadir-btn');
      assert.equal(p.visible('confirm-overlay'), true);
      assert.equal(p.text('confirm-title'), 'Scegli la cartella dello spazio dati Velmora');
      assert.equal(p.text('confirm-msg'), 'Scrivi il percorso completo della cartella (inizia con /).');
      assert.equal(p.$('confirm-input').value, CURRENT);
      await p.type('confirm-input', c.keys);
      assert.equal(p.$('confirm-ok').disabled, !c.keys.trim().startsWith('/'));
      if (c.via === 'Enter' || c.via === 'Escape') await p.key(c.via, 'confirm-input');
      else await p.click(c.via);
      assert.equal(p.visible('confirm-overlay'), !!c.open);
      assert.deepEqual(setCalls(p), c.set);
      assert.equal(p.calls('pick_space_dir').length, 0);
    });
  }
});

describe('a move shows its progress', () => {
  for (const pickers of [undefined, 'browser']) {
    test(pickers || 'window', async () => {
      const wait = deferred();
      const p = await loadPage({
        pickers,
        handlers: {
          pick_space_dir: NEW,
          space_dir_status: ({ path }) => (path === CURRENT ? 'velmora' : 'empty'),
          set_space_dir: () => wait.promise,
        },
      });
      const emit = (kind, done, total) => p.bridge.emit('backup-progress', { kind, done, total });
      await p.click('datadir-btn');
      if (pickers) {
        await p.type('confirm-input', NEW);
        await p.click('confirm-ok');
      }
      assert.equal(p.text('confirm-title'), 'Spostare i dati?');
      await p.click('confirm-ok');
      assert.deepEqual(setCalls(p), [{ path: NEW, moveData: true }]);
      emit('move', 0, 2048);
      assert.equal(p.text('auth-err'), 'Spostamento dei dati… 0 B / 2.0 KB (0%)');
      assert.equal(p.$('auth-err').className, 'muted');
      emit('export', 2048, 2048);  // another command's: not this line's
      emit('move', 1024, 2048);
      assert.equal(p.text('auth-err'), 'Spostamento dei dati… 1.0 KB / 2.0 KB (50%)');
      const boots = p.calls('has_account').length;
      wait.resolve(null);
      await p.flush();
      assert.equal(p.text('auth-err'), '');
      assert.equal(p.calls('has_account').length, boots + 1);
      emit('move', 2048, 2048);
      assert.equal(p.text('auth-err'), '');
    });
  }
});
