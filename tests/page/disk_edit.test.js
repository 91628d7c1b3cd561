'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, deferred, fail, disk } = require('./harness');

async function signedIn(handlers) {
  const p = await loadPage({ handlers });
  await p.signIn();
  return p;
}
const card = (p, name) => p.$('disk-list').querySelector(`.disk[data-name="${name}"]`);
const byText = (root, text) => [...root.querySelectorAll('button')].find((b) => b.textContent === text);
const menuItems = (el) => [...el.querySelectorAll('.menu-item')].map((b) => b.textContent);
async function openEdit(p, name = 'lavoro') {
  const el = card(p, name);
  await p.click(el.querySelector('.kebab-btn'));
  await p.click(byText(el, '✏️Modifica'));
}
const EMOJI = '😀';

describe('disk edit dialog', () => {
  test('"Modifica" is offered for a closed disk, not during a deferred close', async () => {
    const p = await signedIn({ list_disks: [disk(), disk({ name: 'chiude', space: 'cloud', closing: true })] });
    assert.deepEqual(menuItems(card(p, 'lavoro')), ['✏️Modifica', '🗑Elimina']);
    assert.deepEqual(menuItems(card(p, 'chiude')), ['☁Offline', '🗑Elimina']);
    assert.equal(card(p, 'lavoro').querySelector('.menu-item').title, 'Rinomina il disco o cambia la descrizione');
  });

  test('opens filled in; the counter counts code points and warns from 180', async () => {
    const p = await signedIn({ list_disks: [disk({ description: 'nota' })] });
    await openEdit(p);
    assert.ok(p.visible('disk-edit-panel'));
    assert.equal(p.$('de-name').value, 'lavoro');
    assert.equal(p.$('de-desc').value, 'nota');
    assert.equal(p.text('de-count'), '4');
    assert.equal(p.document.activeElement, p.$('de-name'));
    const cases = [
      ['a'.repeat(179), '179', false, 179],
      ['a'.repeat(180), '180', true, 180],
      ['a'.repeat(200), '200', true, 200],
      ['b'.repeat(250), '200', true, 200],
      [EMOJI.repeat(150), '150', false, 150],
    ];
    for (const [value, shown, near, kept] of cases) {
      await p.type('de-desc', value);
      assert.equal(p.text('de-count'), shown, value.slice(0, 3));
      assert.equal(p.$('de-count').parentElement.classList.contains('near'), near, shown);
      assert.equal(Array.from(p.$('de-desc').value).length, kept);
    }
  });

  test('saving sends the trimmed name and description, or null for a blank one', async () => {
    const cases = [
      { name: '  Foto  ', desc: '  estate ', args: { name: 'lavoro', space: 'local', newName: 'Foto', description: 'estate' } },
      { name: 'lavoro', desc: '   ', args: { name: 'lavoro', space: 'local', newName: 'lavoro', description: null } },
      { name: 'lavoro', desc: EMOJI.repeat(150), args: { name: 'lavoro', space: 'local', newName: 'lavoro', description: EMOJI.repeat(150) } },
    ];
    for (const c of cases) {
      const p = await signedIn({ list_disks: [disk({ description: 'vecchia' })], rename_disk: null });
      await openEdit(p);
      await p.type('de-name', c.name);
      await p.type('de-desc', c.desc);
      const loads = p.calls('list_disks').length;
      await p.click('de-save');
      assert.deepEqual(p.calls('rename_disk').map((x) => x.args), [c.args]);
      assert.ok(!p.visible('disk-edit-panel'));
      assert.equal(p.calls('list_disks').length, loads + 1, 'the list is reloaded');
    }
  });

  test('unchanged input still saves', async () => {
    const p = await signedIn({ list_disks: [disk()], rename_disk: null });
    await openEdit(p);
    await p.click('de-save');
    assert.deepEqual(p.calls('rename_disk').map((x) => x.args), [{ name: 'lavoro', space: 'local', newName: 'lavoro', description: null }]);
  });

  test('a blank name disables Salva', async () => {
    const p = await signedIn({ list_disks: [disk()] });
    await openEdit(p);
    await p.type('de-name', '   ');
    assert.ok(p.$('de-save').disabled);
    await p.type('de-name', ' x');
    assert.ok(!p.$('de-save').disabled);
  });

  test('a refusal keeps the dialog open with the text and Salva back', async () => {
    const p = await signedIn({ list_disks: [disk(), disk({ name: 'altro' })], rename_disk: fail('disco già esistente') });
    await openEdit(p);
    await p.type('de-name', 'altro');
    await p.click('de-save');
    assert.ok(p.visible('disk-edit-panel'));
    assert.equal(p.text('de-msg'), 'disco già esistente');
    assert.ok(!p.$('de-save').disabled);
    assert.equal(p.text('de-save'), 'Salva');
    assert.equal(p.$('de-name').value, 'altro');
  });

  test('a click in the box keeps it open, on the backdrop or Annulla closes it', async () => {
    const p = await signedIn({ list_disks: [disk()] });
    await openEdit(p);
    await p.click('de-desc');
    await p.click(p.$('disk-edit-panel').querySelector('h2'));
    assert.ok(p.visible('disk-edit-panel'));
    await p.key('Escape', 'de-name');
    assert.ok(p.visible('disk-edit-panel'), 'Escape does not close it');
    await p.click('disk-edit-panel');
    assert.ok(!p.visible('disk-edit-panel'));
    assert.equal(p.fn('diskEditTarget'), null);
    await openEdit(p);
    await p.click('de-cancel');
    assert.ok(!p.visible('disk-edit-panel'));
    await p.click('de-save');
    assert.equal(p.calls('rename_disk').length, 0);
  });
});

describe('format conversion', () => {
  test('the question after a mount in the earlier format, then the list again', async () => {
    for (const answer of ['confirm-ok', 'confirm-cancel']) {
      const p = await signedIn({ list_disks: [disk()], mount_disk: true, convert_disk_format: null });
      const loads = p.calls('list_disks').length;
      await p.click(byText(card(p, 'lavoro'), 'Apri'));
      await p.tick(1000);
      assert.ok(p.visible('confirm-overlay'));
      assert.ok(!p.visible('busy'), 'no busy layer over the question');
      assert.equal(p.text('confirm-title'), 'Formato del disco');
      assert.equal(p.text('confirm-msg'), 'Il disco "lavoro" usa un formato precedente di Velmora.\n\n'
        + 'Puoi continuare a usarlo così com\'è: funziona normalmente.\n\n'
        + 'Se lo converti, sfrutterà il formato nuovo — ma le versioni più vecchie di Velmora, su altri PC, non riusciranno più ad aprirlo. La conversione non si può annullare.');
      assert.equal(p.text('confirm-ok'), 'Converti');
      assert.equal(p.text('confirm-cancel'), 'Non ora');
      await p.click(answer);
      assert.equal(p.calls('convert_disk_format').length, answer === 'confirm-ok' ? 1 : 0);
      assert.equal(p.calls('list_disks').length, loads + 2, 'after the mount and after the answer');
    }
  });

  test('a mount in the current format asks nothing', async () => {
    const p = await signedIn({ list_disks: [disk()], mount_disk: false });
    await p.click(byText(card(p, 'lavoro'), 'Apri'));
    assert.ok(!p.visible('confirm-overlay'));
  });

  test('chiediConversione resolves as the user and the program answer', async () => {
    const closed = 'Apri il disco per convertirlo (la conversione riscrive il suo stato).';
    const cases = [
      { answer: 'confirm-cancel', handler: null, result: false, calls: 0, toast: false },
      { answer: 'confirm-ok', handler: null, result: true, calls: 1, toast: false },
      { answer: 'confirm-ok', handler: fail(closed), result: false, calls: 1, toast: true },
    ];
    for (const c of cases) {
      const p = await signedIn({ convert_disk_format: c.handler });
      const done = p.fn('chiediConversione')('lavoro', 'cloud');
      await p.flush();
      await p.click(c.answer);
      assert.equal(await done, c.result);
      assert.deepEqual(p.calls('convert_disk_format').map((x) => x.args), Array(c.calls).fill({ name: 'lavoro', space: 'cloud' }));
      assert.equal(p.visible('user-error-toast'), c.toast);
      if (c.toast) assert.equal(p.text('user-error-toast'), closed);
    }
  });

  test('the older-format notice converts from the card and reloads whatever the answer', async () => {
    const p = await signedIn({ list_disks: [disk({ formato_da_convertire: true })], convert_disk_format: null });
    const note = card(p, 'lavoro').querySelector('.disk-reauth');
    assert.equal(note.querySelector('.disk-reauth-msg').textContent, 'Questo disco usa un formato precedente.');
    assert.ok(note.nextElementSibling.classList.contains('disk-actions'), 'above the actions row');
    const loads = p.calls('list_disks').length;
    await p.click(byText(note, 'Converti'));
    await p.click('confirm-cancel');
    assert.equal(p.calls('list_disks').length, loads + 1);
    assert.equal(p.calls('convert_disk_format').length, 0);
  });
});

describe('re-authorisation notice', () => {
  const revoked = (over) => disk({ space: 'cloud', is_byo: true, byo_provider: 'Google Drive', mounted_on: 'W:', needs_reauth: true, ...over });

  test('links the provider again, reconnects the disk and reloads', async () => {
    const p = await signedIn({ list_disks: [revoked()], gdrive_connect: null, reconnect_byo_disk: false });
    const note = card(p, 'lavoro').querySelector('.disk-reauth');
    assert.equal(note.querySelector('.disk-reauth-msg').textContent, '⚠ Accesso a Google Drive revocato: riconnetti per riprendere.');
    const loads = p.calls('list_disks').length;
    await p.click(byText(note, 'Riconnetti'));
    const order = p.bridge.calls.map((c) => c.cmd).filter((c) => c === 'gdrive_connect' || c === 'reconnect_byo_disk');
    assert.deepEqual(order, ['gdrive_connect', 'reconnect_byo_disk']);
    assert.deepEqual(p.calls('reconnect_byo_disk')[0].args, { name: 'lavoro', space: 'cloud' });
    assert.equal(p.calls('list_disks').length, loads + 1);
    assert.equal(p.text('disks-err'), '');
  });

  test('while the consent is awaited the button is held, with no busy layer over the page', async () => {
    const link = deferred();
    const p = await signedIn({ list_disks: [revoked({ byo_provider: 'Dropbox' })], dropbox_connect: () => link.promise, reconnect_byo_disk: null });
    const b = byText(card(p, 'lavoro').querySelector('.disk-reauth'), 'Riconnetti');
    await p.click(b);
    assert.ok(b.disabled);
    assert.equal(b.textContent, 'Autorizza nel browser…');
    assert.ok(!p.visible('busy'));
    assert.equal(p.calls('reconnect_byo_disk').length, 0, 'the disk waits for the new grant');
    link.resolve({ account_label: 'ada@example.com' });
    await p.flush();
    assert.deepEqual(p.calls('reconnect_byo_disk').map((c) => c.args), [{ name: 'lavoro', space: 'cloud' }]);
  });

  test('failures go to the error line and give the button back', async () => {
    const cases = [
      { d: revoked({ byo_provider: 'WebDAV' }), handlers: {}, err: 'Provider senza riconnessione OAuth: WebDAV' },
      { d: revoked({ byo_provider: 'constructor' }), handlers: {}, err: 'Provider senza riconnessione OAuth: constructor' },
      { d: revoked({ byo_provider: null }), handlers: {}, err: 'Provider senza riconnessione OAuth: ?', msg: '⚠ Accesso a cloud revocato: riconnetti per riprendere.' },
      { d: revoked({ byo_provider: 'Dropbox' }), handlers: { dropbox_connect: fail('Accesso negato in Dropbox.') }, err: 'Accesso negato in Dropbox.' },
      { d: revoked(), handlers: { gdrive_connect: null, reconnect_byo_disk: fail("Collega prima l'account Google Drive, poi riconnetti.") }, err: "Collega prima l'account Google Drive, poi riconnetti." },
    ];
    for (const c of cases) {
      const p = await signedIn({ list_disks: [c.d], ...c.handlers });
      const note = card(p, 'lavoro').querySelector('.disk-reauth');
      if (c.msg) assert.equal(note.querySelector('.disk-reauth-msg').textContent, c.msg);
      const b = byText(note, 'Riconnetti');
      await p.click(b);
      assert.equal(p.text('disks-err'), c.err);
      assert.ok(!b.disabled);
      assert.equal(b.textContent, 'Riconnetti');
    }
  });
});
