'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, deferred, fail, disk } = require('./harness');

const STRONG = 'Abcdefgh12!x';
const FIRST_START = { has_account: false, create: null, has_recovery: false, generate_recovery: 'AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH' };

describe('boot', () => {
  const cases = [
    { name: 'first start', has: false, title: 'Crea il tuo account', btn: 'Crea account', hint: 'Primo avvio: scegli una password. Cifra tutti i tuoi dischi.', extra: true },
    { name: 'account present', has: true, title: 'Accedi', btn: 'Accedi', hint: 'Inserisci la password per sbloccare i tuoi dischi.', extra: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await loadPage({ handlers: { has_account: c.has, winfsp_installed: false } });
      assert.ok(p.visible('auth') && !p.visible('disks'));
      assert.equal(p.text('auth-title'), c.title);
      assert.equal(p.text('auth-btn'), c.btn);
      assert.equal(p.text('auth-hint'), c.hint);
      assert.equal(p.visible('pw2'), c.extra);
      assert.equal(p.visible('create-extra'), c.extra);
      assert.equal(p.$('auth-btn').disabled, c.extra, 'creation starts disabled, sign-in enabled');
      assert.equal(p.text('version'), 'v0.46.0');
      assert.ok(p.visible('winfsp-banner'));
      assert.equal(p.text('datadir-path'), '/home/u/.local/share/Velmora');
      assert.equal(p.document.activeElement, p.$('pw'));
    });
  }

  test('a failing account check stays put and says why; version and folder failures are ignored', async () => {
    const p = await loadPage({ handlers: { has_account: fail('Cartella dati illeggibile.'), app_version: fail('x'), winfsp_installed: fail('x') } });
    assert.equal(p.text('status'), 'Errore: Cartella dati illeggibile.');
    assert.ok(!p.visible('auth'));
    assert.ok(!p.visible('winfsp-banner'));
    assert.equal(p.text('version'), '');
  });
});

describe('password strength and the creation button', () => {
  const strength = [
    ['', ''], ['abcdefgh', 'debole'], ['Abcdefgh', 'debole'], ['Abcdefg1', 'media'],
    ['Abcdefghij12', 'forte'], ['Abcdefghij1!', 'forte'], ['Ab1!xyz', 'media'], ['àèìòùàèì', 'debole'],
  ];
  test('pwStrength', async () => {
    const p = await loadPage();
    for (const [pw, label] of strength) assert.equal(p.fn('pwStrength')(pw).label, label, pw);
  });

  // Each row fills the form and tells whether "Crea account" is enabled.
  const gate = [
    { name: 'all good with an e-mail', pw: STRONG, pw2: STRONG, ack: true, cloud: true, email: 'a@b.it', on: true },
    { name: 'no at sign in the e-mail', pw: STRONG, pw2: STRONG, ack: true, cloud: true, email: 'ab.it', on: false },
    { name: 'cloud unchecked drops the e-mail rule', pw: STRONG, pw2: STRONG, ack: true, cloud: false, email: '', on: true },
    { name: 'unconfirmed', pw: STRONG, pw2: STRONG + 'x', ack: true, cloud: false, email: '', on: false },
    { name: 'not acknowledged', pw: STRONG, pw2: STRONG, ack: false, cloud: false, email: '', on: false },
    { name: 'weak', pw: 'abcdefghij', pw2: 'abcdefghij', ack: true, cloud: false, email: '', on: false },
    { name: 'strong but seven characters', pw: 'Ab1!xyz', pw2: 'Ab1!xyz', ack: true, cloud: false, email: '', on: false },
  ];
  for (const c of gate) {
    test(c.name, async () => {
      const p = await loadPage({ handlers: FIRST_START });
      await p.type('pw', c.pw);
      await p.type('pw2', c.pw2);
      await p.check('ack', c.ack);
      await p.check('auth-cloud', c.cloud);
      assert.equal(p.visible('auth-email'), c.cloud);
      await p.type('auth-email', c.email);
      assert.equal(p.$('auth-btn').disabled, !c.on);
      assert.equal(p.$('pw2').classList.contains('match'), c.pw === c.pw2);
      assert.ok(p.$('pw-strength').classList.contains(p.fn('pwStrength')(c.pw).cls));
      const pressed = await p.key('Enter', 'pw');
      assert.equal(pressed, c.on, 'Enter works only while the button is enabled');
    });
  }

  test('emptying the confirmation removes the check', async () => {
    const p = await loadPage({ handlers: FIRST_START });
    await p.type('pw', STRONG);
    await p.type('pw2', STRONG);
    assert.ok(p.$('pw2').classList.contains('match'));
    await p.type('pw2', '');
    assert.ok(!p.$('pw2').classList.contains('match'));
  });

  test('Caps Lock warning shows while it is on and goes on leaving the field', async () => {
    const p = await loadPage();
    const warn = p.$('pw').parentElement.nextElementSibling;
    assert.ok(warn.classList.contains('caps-warn'));
    p.$('pw').dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'A', modifierCapsLock: true, bubbles: true }));
    assert.ok(!warn.classList.contains('hidden'));
    p.$('pw').dispatchEvent(new p.window.FocusEvent('blur'));
    assert.ok(warn.classList.contains('hidden'));
  });
});

describe('creating the account', () => {
  async function fill(p, { cloud }) {
    await p.type('pw', STRONG);
    await p.type('pw2', STRONG);
    await p.check('ack', true);
    await p.check('auth-cloud', cloud);
    if (cloud) await p.type('auth-email', '  mario@esempio.it ');
  }

  test('without the cloud: the key is shown once, skippable, then the disk view', async () => {
    const p = await loadPage({ handlers: FIRST_START });
    await fill(p, { cloud: false });
    await p.click('auth-btn');
    assert.deepEqual(p.calls('create').map((c) => c.args), [{ password: STRONG }]);
    assert.deepEqual(p.calls('generate_recovery').map((c) => c.args), [{ current: STRONG }]);
    assert.equal(p.calls('cloud_connect').length, 0);
    assert.ok(p.visible('recovery-overlay'));
    assert.equal(p.text('recovery-value'), FIRST_START.generate_recovery);
    assert.equal(p.text('recovery-value').split('-').length, 8);
    assert.ok(p.visible('recovery-skip'));
    assert.ok(p.$('recovery-done').disabled);
    await p.check('recovery-ack', true);
    assert.ok(!p.$('recovery-done').disabled);
    await p.key('Escape');
    assert.ok(!p.visible('recovery-overlay'), 'Escape skips a key that is not mandatory');
    assert.equal(p.text('recovery-value'), '', 'the key is not kept in the page');
    assert.ok(p.visible('disks'));
    assert.deepEqual(['pw', 'pw2', 'auth-email'].map((id) => p.$(id).value), ['', '', '']);
    assert.ok(p.calls('list_disks').length >= 1);
    assert.ok(p.calls('reclaim_active').length >= 1, 'the reclaim poll follows the sign-in');
  });

  test('with the cloud: registration, a mandatory key (no skip, Escape ignored), then verification', async () => {
    const p = await loadPage({ handlers: { ...FIRST_START, cloud_connect: null, email_verified: false, confirm_email: null } });
    await fill(p, { cloud: true });
    await p.click('auth-btn');
    assert.deepEqual(p.calls('cloud_connect').map((c) => c.args), [{ email: 'mario@esempio.it', password: STRONG }]);
    assert.ok(!p.visible('recovery-skip'));
    await p.key('Escape');
    assert.ok(p.visible('recovery-overlay'));
    await p.check('recovery-ack', true);
    await p.key('Enter');
    assert.ok(!p.visible('recovery-overlay'));
    assert.ok(p.visible('verify-overlay'));
    assert.equal(p.text('verify-ov-email'), 'mario@esempio.it');
    await p.click('verify-ov-confirm');
    assert.equal(p.text('verify-ov-msg'), 'Inserisci il codice.');
    await p.type('verify-ov-code', ' ab12cd ');
    await p.click('verify-ov-confirm');
    assert.deepEqual(p.calls('confirm_email').map((c) => c.args), [{ code: 'AB12CD' }]);
    assert.ok(!p.visible('verify-overlay'));
    assert.ok(p.visible('disks'));
  });

  test('a failed registration keeps the local account and tells the user', async () => {
    const p = await loadPage({ handlers: { ...FIRST_START, cloud_connect: fail('server irraggiungibile') } });
    await fill(p, { cloud: true });
    await p.click('auth-btn');
    assert.equal(p.text('confirm-title'), 'Cloud non collegato');
    assert.ok(p.text('confirm-msg').includes('(server irraggiungibile)'));
    await p.click('confirm-ok');
    assert.ok(p.visible('recovery-overlay'), 'the key is still mandatory');
    assert.ok(!p.visible('recovery-skip'));
  });

  test('a failing create shows its text and keeps the password', async () => {
    const p = await loadPage({ handlers: { ...FIRST_START, create: fail('Account già esistente.') } });
    await fill(p, { cloud: false });
    await p.click('auth-btn');
    assert.equal(p.text('auth-err'), 'Account già esistente.');
    assert.equal(p.$('pw').value, STRONG);
    assert.ok(p.visible('auth'));
  });
});

describe('sign-in, lock and reset', () => {
  const signIn = [
    { name: 'wrong password', login: fail('Password errata.'), err: 'Password errata.', disks: false, dialog: null },
    { name: 'success', login: false, err: '', disks: true, dialog: null },
    { name: 'success with the identity restored', login: true, err: '', disks: true, dialog: '⚠️ Accesso ripristinato' },
  ];
  for (const c of signIn) {
    test(c.name, async () => {
      const p = await loadPage({ handlers: { login: c.login } });
      await p.signIn('segreta123');
      assert.deepEqual(p.calls('login').map((x) => x.args), [{ password: 'segreta123' }]);
      assert.equal(p.text('auth-err'), c.err);
      assert.equal(p.visible('disks'), c.disks);
      assert.equal(p.$('pw').value, c.disks ? '' : 'segreta123');
      assert.equal(p.visible('confirm-overlay'), c.dialog !== null);
      if (c.dialog) assert.equal(p.text('confirm-title'), c.dialog);
    });
  }

  test('the lock chip signs out back to "Accedi"; a refused sign-out stays and says why', async () => {
    const p = await loadPage({ handlers: { list_disks: [disk()] } });
    await p.signIn();
    p.bridge.handlers.logout = fail('Copia in corso: attendi.');
    await p.click('local-logout');
    assert.ok(p.visible('disks'));
    assert.equal(p.text('user-error-toast'), 'Copia in corso: attendi.');
    p.bridge.handlers.logout = null;
    await p.click('local-logout');
    assert.ok(p.visible('auth') && !p.visible('disks'));
    assert.equal(p.text('auth-title'), 'Accedi');
    assert.equal(p.$('disk-list').children.length, 0);
  });

  // Each row starts something secret or pending, then the page returns to its
  // start in one of two ways; nothing of it may survive.
  const returns = [
    { name: 'lock event', go: async (p) => { p.bridge.emit('sessione-bloccata', null); await p.flush(); } },
    { name: 'sign-out chip', go: async (p) => p.click('local-logout') },
  ];
  for (const r of returns) {
    test(`${r.name}: overlays closed, fields and cards emptied, dialogs cancelled`, async () => {
      const p = await loadPage({ handlers: { list_disks: [disk({ name: 'segreto' })] } });
      await p.signIn();
      await p.type('new-name', 'seg');
      await p.click('create-btn');
      await p.type('create-name', 'nuovo');
      const pending = [p.fn('confirmDialog')({ message: 'a' }), p.fn('confirmTypeName')('segreto', {})];
      await p.type('confirm-input', 'segr');
      await r.go(p);
      assert.deepEqual(await Promise.all(pending), [false, false]);
      assert.ok(p.visible('auth'));
      for (const o of p.document.querySelectorAll('.debug-overlay')) assert.ok(o.classList.contains('hidden'), o.id);
      for (const i of p.document.querySelectorAll('input:not([type=checkbox])')) assert.equal(i.value, '', i.id);
      assert.equal(p.$('disk-list').children.length, 0);
      assert.deepEqual([...p.fn('diskNames')], []);
    });
  }

  test('a lock while the recovery key is shown hides it and never opens the disk view', async () => {
    const p = await loadPage({ handlers: FIRST_START });
    await p.type('pw', STRONG);
    await p.type('pw2', STRONG);
    await p.check('ack', true);
    await p.check('auth-cloud', false);
    await p.click('auth-btn');
    assert.ok(p.visible('recovery-overlay'));
    p.bridge.handlers.has_account = true;
    p.bridge.emit('sessione-bloccata', null);
    await p.flush();
    assert.ok(!p.visible('recovery-overlay'));
    assert.equal(p.text('recovery-value'), '');
    assert.ok(p.visible('auth') && !p.visible('disks'));
    assert.equal(p.text('auth-title'), 'Accedi');
  });

  test('a list load answered after a lock draws nothing', async () => {
    const p = await loadPage({ handlers: { list_disks: [disk()] } });
    await p.signIn();
    const d = deferred();
    p.bridge.handlers.list_disks = () => d.promise;
    p.fn('loadDisks')();
    await p.flush();
    p.bridge.emit('sessione-bloccata', null);
    await p.flush();
    d.resolve([disk({ name: 'tardivo' })]);
    await p.flush();
    assert.equal(p.$('disk-list').children.length, 0);
  });

  const recoverCases = [
    { name: 'short password', np: 'Abc1!xy', np2: 'Abc1!xy', msg: 'La nuova password deve avere almeno 8 caratteri.', called: false },
    { name: 'different confirmation', np: 'abcdefgh', np2: 'abcdefgi', msg: 'Le nuove password non coincidono.', called: false },
    { name: 'wrong key', np: 'abcdefgh', np2: 'abcdefgh', msg: 'Recovery key non valida.', called: true, fails: true },
    { name: 'reset', np: 'abcdefgh', np2: 'abcdefgh', msg: '', called: true },
  ];
  for (const c of recoverCases) {
    test(`recovery reset: ${c.name}`, async () => {
      const p = await loadPage({ handlers: { recover: c.fails ? fail('Recovery key non valida.') : null } });
      await p.click('forgot-btn');
      assert.ok(p.visible('recover-panel'));
      await p.type('rec-key', ' AAAA-BBBB ');
      await p.type('rec-np', c.np);
      await p.type('rec-np2', c.np2);
      await p.click('rec-save');
      assert.deepEqual(p.calls('recover').map((x) => x.args), c.called ? [{ recoveryKey: ' AAAA-BBBB ', newPassword: c.np }] : []);
      assert.equal(p.text('rec-msg'), c.msg);
      if (c.called && !c.fails) {
        assert.ok(!p.visible('recover-panel'));
        assert.equal(p.text('auth-err'), 'Password reimpostata. Accedi con la nuova password.');
        assert.equal(p.$('auth-err').className, 'ok-msg');
        assert.deepEqual(['rec-key', 'rec-np', 'rec-np2'].map((id) => p.$(id).value), ['', '', '']);
      }
    });
  }
});
