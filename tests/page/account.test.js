'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail, deferred } = require('./harness');

const ONLINE = { connected: true, online: true, email: 'ada@example.com' };
const OFFLINE = { connected: true, online: false, email: 'ada@example.com' };
const NONE = { connected: false, online: false, email: null };
const STRONG = 'Abcdefgh12!x';

async function signedIn(handlers = {}) {
  const p = await loadPage({
    handlers: {
      email_verified: true, close_action_get: 'keep', lock_on_suspend_get: false, has_recovery: false, ...handlers,
    },
  });
  await p.signIn();
  return p;
}

// Sections open and close like the browser's: the toggle event comes as a
// task of its own, after the change.
function toggled(p, id) {
  return new Promise((resolve) => p.$(id).addEventListener('toggle', resolve, { once: true })).then(() => p.flush());
}
async function expand(p, id, on) {
  if (p.$(id).open === on) return;
  const done = toggled(p, id);
  p.$(id).open = on;
  await done;
}

const drawerOpen = (p) => p.$('account-drawer').classList.contains('open');
const order = (p, names) => p.bridge.calls.map((c) => c.cmd).filter((c) => names.includes(c));

describe('account bar', () => {
  const cases = [
    { name: 'no cloud', st: NONE, verified: true, chip: '☁ Abilita cloud', connected: false, unverified: false, menuVerify: false },
    { name: 'online, verified', st: ONLINE, verified: true, chip: '☁ ada@example.com', connected: true, unverified: false, menuVerify: false },
    { name: 'online, not verified', st: ONLINE, verified: false, chip: '☁ ada@example.com ⚠', connected: true, unverified: true, menuVerify: true },
    { name: 'online, verification check fails', st: ONLINE, verified: fail('x'), chip: '☁ ada@example.com', connected: true, unverified: false, menuVerify: false },
    { name: 'from the cache', st: OFFLINE, verified: false, chip: '📴 ada@example.com (offline)', connected: true, unverified: false, menuVerify: false },
    { name: 'status fails', st: fail('rotto'), verified: true, chip: '☁ Abilita cloud', connected: false, unverified: false, menuVerify: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await signedIn({ cloud_status: c.st, email_verified: c.verified });
      const chip = p.$('cloud-chip');
      assert.equal(chip.textContent, c.chip);
      assert.equal(chip.classList.contains('connected'), c.connected);
      assert.equal(chip.classList.contains('unverified'), c.unverified);
      assert.equal(p.visible('menu-verify'), c.menuVerify);
      // Without a cloud account the credentials are offered on the local head.
      const actions = [...p.document.querySelectorAll('.space-head[data-space="local"] .space-actions button')]
        .map((b) => b.textContent);
      assert.deepEqual(actions, c.connected ? ['Esporta backup'] : ['Esporta backup', 'Cambia password', 'Recovery key']);
    });
  }

  test('the chip toggles the menu when linked, opens the drawer otherwise; a click outside hides the menu', async () => {
    const p = await signedIn({ cloud_status: ONLINE });
    await p.click('cloud-chip');
    assert.ok(p.visible('cloud-menu') && !drawerOpen(p));
    await p.click('disk-list');
    assert.ok(!p.visible('cloud-menu'));
    await p.click('cloud-chip');
    await p.click('menu-manage');
    assert.ok(!p.visible('cloud-menu') && drawerOpen(p));
    assert.equal(p.text('drawer-title'), 'Account Velmora');

    const q = await signedIn({ cloud_status: NONE });
    await q.click('cloud-chip');
    assert.ok(!q.visible('cloud-menu') && drawerOpen(q));
    assert.equal(q.text('drawer-title'), 'Account Velmora');
    assert.equal(q.text('cloud-status'), 'Cloud non attivo. Abilitalo una volta: poi si riattiva da sé a ogni sblocco.');
    for (const id of ['sec-mfa', 'sec-pericolo']) assert.ok(!q.visible(id), id);
    assert.ok(q.visible('cloud-enroll'));
    assert.ok(q.$('cloud-disconnect').disabled);
  });

  test('"Invia diagnostica…" sends a report and says so, "Dai un feedback…" opens the rating; the menu closes', async () => {
    const p = await signedIn({ cloud_status: ONLINE, send_diag_report: null, feedback_send: null });
    await p.click('cloud-chip');
    await p.click('menu-diag');
    assert.ok(!p.visible('cloud-menu'));
    assert.deepEqual(p.calls('send_diag_report').map((c) => c.args), [{ context: null }]);
    assert.equal(p.text('confirm-msg'), 'Diagnostica inviata. Grazie: ci aiuta a individuare il problema.');
    await p.click('confirm-ok');

    await p.click('cloud-chip');
    await p.click('menu-feedback');
    assert.ok(!p.visible('cloud-menu') && p.visible('feedback-overlay'));
    p.$('feedback-stars').querySelector('[data-r="4"]').click();
    await p.flush();
    assert.deepEqual(p.calls('feedback_send').map((c) => c.args), [{ rating: 4 }]);
  });

  test('cancelling the disconnection invokes nothing; confirming refreshes bar, status and list in that order', async () => {
    const p = await signedIn({ cloud_status: ONLINE, cloud_disconnect: null });
    await p.click('cloud-chip');
    await p.click('menu-disconnect');
    assert.ok(!p.visible('cloud-menu') && p.visible('confirm-overlay'));
    await p.key('Escape');
    assert.equal(p.calls('cloud_disconnect').length, 0);
    await p.click('cloud-chip');
    await p.click('menu-disconnect');
    p.bridge.calls.length = 0;
    await p.click('confirm-ok');
    assert.deepEqual(order(p, ['cloud_disconnect', 'email_verified', 'list_disks']).slice(0, 2), ['cloud_disconnect', 'email_verified']);
    assert.equal(p.calls('list_disks').length, 1);
  });
});

describe('account drawer', () => {
  const forms = [
    { name: 'Cambia password without a cloud account', st: NONE, open: (p) => p.fn('openPasswordPanel')(), title: 'Questo PC', cloudOnly: false, section: 'sec-pw', focus: 'pw-cur' },
    { name: 'the chip while linked and online', st: ONLINE, open: (p) => p.fn('openCloudPanel')(), title: 'Account Velmora', cloudOnly: true, section: null, focus: 'drawer-close', status: 'Attivo, connesso come ada@example.com.' },
    { name: 'the chip while offline', st: OFFLINE, open: (p) => p.fn('openCloudPanel')(), title: 'Account Velmora', cloudOnly: true, section: null, focus: 'drawer-close', status: '📴 Offline (cache) come ada@example.com — navighi, apri ciò che è in cache e modifichi; le modifiche si sincronizzano da sole quando torni online.' },
  ];
  for (const f of forms) {
    test(f.name, async () => {
      const p = await signedIn({ cloud_status: f.st });
      f.open(p);
      await p.flush();
      assert.ok(drawerOpen(p) && p.$('drawer-scrim').classList.contains('open'));
      assert.equal(p.text('drawer-title'), f.title);
      assert.equal(p.visible('sec-stato'), f.cloudOnly);
      assert.equal(p.visible('sec-mfa'), f.cloudOnly);
      assert.equal(p.visible('sec-pericolo'), f.cloudOnly);
      assert.equal(p.visible('cloud-enroll'), false);
      for (const id of ['sec-pw', 'sec-rk', 'sec-mfa', 'sec-chiusura']) assert.equal(p.$(id).open, id === f.section, id);
      assert.equal(p.document.activeElement, p.$(f.focus));
      if (f.status) assert.equal(p.text('cloud-status'), f.status);
    });
  }

  test('closing empties every typed password and gives the focus back', async () => {
    const p = await signedIn({ cloud_status: NONE });
    p.$('local-logout').focus();
    const done = toggled(p, 'sec-pw');
    p.fn('openPasswordPanel')();
    await done;
    for (const id of ['pw-cur', 'pw-new', 'pw-new2', 'rk-cur']) p.$(id).value = 'segreto';
    await p.key('Escape');
    assert.ok(!drawerOpen(p));
    for (const id of ['pw-cur', 'pw-new', 'pw-new2', 'rk-cur']) assert.equal(p.$(id).value, '', id);
    for (const id of ['sec-pw', 'sec-rk', 'sec-mfa', 'sec-chiusura']) assert.equal(p.$(id).open, false);
    assert.equal(p.document.activeElement, p.$('local-logout'));
  });

  test('Escape closes a dialog above the drawer first', async () => {
    const p = await signedIn({ cloud_status: ONLINE, cloud_disconnect: null });
    p.fn('openCloudPanel')();
    await p.flush();
    await p.click('cloud-disconnect');
    assert.ok(p.visible('confirm-overlay'));
    await p.key('Escape');
    assert.ok(!p.visible('confirm-overlay') && drawerOpen(p));
    assert.equal(p.calls('cloud_disconnect').length, 0);
  });

  test('"sessione-bloccata" returns to the sign-in with the drawer closed and the key gone', async () => {
    const p = await signedIn({ cloud_status: NONE, generate_recovery: 'aaaa-bbbb' });
    const done = toggled(p, 'sec-rk');
    p.fn('openRecoveryPanel')();
    await done;
    p.$('rk-cur').value = 'x';
    await p.click('rk-gen');
    assert.equal(p.text('rk-value'), 'aaaa-bbbb');
    p.bridge.emit('sessione-bloccata', null);
    await p.flush();
    assert.ok(p.visible('auth') && !drawerOpen(p));
    assert.equal(p.text('rk-value'), '');
  });
});

describe('password change', () => {
  const gate = [
    { cur: 'x', nw: 'abcdefgh', nw2: 'abcdefgh', label: 'debole', enabled: false },
    { cur: 'x', nw: 'Abcdefg1', nw2: 'Abcdefg1', label: 'media', enabled: true },
    { cur: '', nw: STRONG, nw2: STRONG, label: 'forte', enabled: false },
    { cur: 'x', nw: STRONG, nw2: STRONG + '!', label: 'forte', enabled: false },
    { cur: 'x', nw: 'Ab1!', nw2: 'Ab1!', label: 'media', enabled: false },
  ];
  test('Salva is enabled only for a current password and a confirmed, not weak new one', async () => {
    const p = await signedIn({ cloud_status: NONE });
    const done = toggled(p, 'sec-pw');
    p.fn('openPasswordPanel')();
    await done;
    for (const g of gate) {
      p.$('pw-cur').value = g.cur;
      p.$('pw-new2').value = g.nw2;
      await p.type('pw-new', g.nw);
      assert.equal(p.text('pw-new-strength'), g.label, g.nw);
      assert.equal(!p.$('pw-save').disabled, g.enabled, JSON.stringify(g));
      assert.equal(p.$('pw-new2').classList.contains('match'), g.nw2 === g.nw);
    }
  });

  test('a change is confirmed, emptied and collapsed 1.3 s later; a failure keeps the fields', async () => {
    let answer = null;
    const p = await signedIn({ cloud_status: NONE, change_password: () => { if (answer) throw answer; return null; } });
    const done = toggled(p, 'sec-pw');
    p.fn('openPasswordPanel')();
    await done;
    answer = 'Password attuale errata.';
    p.$('pw-cur').value = 'vecchia';
    p.$('pw-new2').value = STRONG;
    await p.type('pw-new', STRONG);
    await p.click('pw-save');
    assert.equal(p.text('pw-msg'), 'Password attuale errata.');
    assert.equal(p.$('pw-new').value, STRONG);
    answer = null;
    await p.click('pw-save');
    assert.deepEqual(p.calls('change_password').at(-1).args, { current: 'vecchia', newPassword: STRONG });
    assert.equal(p.text('pw-msg'), 'Password aggiornata.');
    assert.equal(p.$('pw-msg').className, 'ok-msg');
    assert.equal(p.$('pw-cur').value + p.$('pw-new').value + p.$('pw-new2').value, '');
    await p.tick(1299);
    assert.ok(p.$('sec-pw').open);
    await p.tick(1);
    assert.ok(!p.$('sec-pw').open);
  });
});

describe('recovery key and e-mail verification', () => {
  test('a generated key is shown once; expanding again shows the status and no key', async () => {
    const p = await signedIn({ cloud_status: NONE, has_recovery: () => p.calls('generate_recovery').length > 0, generate_recovery: 'k1-k2' });
    p.fn('openAccountDrawer')({});
    await expand(p, 'sec-rk', true);
    assert.equal(p.text('rk-status'), 'Nessuna recovery key impostata.');
    p.$('rk-cur').value = 'pw';
    await p.click('rk-gen');
    assert.deepEqual(p.calls('generate_recovery')[0].args, { current: 'pw' });
    assert.ok(p.visible('rk-result'));
    assert.equal(p.text('rk-value'), 'k1-k2');
    assert.equal(p.$('rk-cur').value, '');
    await expand(p, 'sec-rk', false);
    await expand(p, 'sec-rk', true);
    assert.equal(p.text('rk-status'), 'Recovery key già impostata. Rigenerandola, la precedente smetterà di funzionare.');
    assert.ok(!p.visible('rk-result'));
    assert.equal(p.text('rk-value'), '');
  });

  test('the code field upper-cases in place; a blank code asks and invokes nothing; a good one refreshes', async () => {
    let verified = false;
    const p = await signedIn({ cloud_status: ONLINE, email_verified: () => verified, confirm_email: () => { verified = true; return null; } });
    assert.equal(p.text('cloud-chip'), '☁ ada@example.com ⚠');
    p.fn('openCloudPanel')();
    await p.flush();
    assert.ok(p.visible('verify-banner'));
    const f = p.$('verify-code');
    await p.type(f, 'ab');
    f.value = 'acb';
    f.setSelectionRange(2, 2);
    f.dispatchEvent(new p.window.Event('input'));
    assert.equal(f.value, 'ACB');
    assert.equal(f.selectionStart, 2);
    f.value = '   ';
    await p.click('verify-confirm');
    assert.equal(p.text('cloud-msg'), 'Inserisci il codice ricevuto via email.');
    assert.equal(p.calls('confirm_email').length, 0);
    f.value = ' x7k9 ';
    await p.click('verify-confirm');
    assert.deepEqual(p.calls('confirm_email')[0].args, { code: 'X7K9' });
    assert.ok(!p.visible('verify-banner'));
    assert.equal(p.text('cloud-chip'), '☁ ada@example.com');
    assert.equal(p.text('confirm-msg'), 'Email verificata. Grazie!');
  });

  test('enrolment needs both fields, keeps the e-mail and reloads the list', async () => {
    let st = NONE;
    const p = await signedIn({ cloud_status: () => st, cloud_connect: () => { st = ONLINE; return null; } });
    p.fn('openCloudPanel')();
    await p.flush();
    p.$('cloud-email').value = 'ada@example.com';
    await p.click('cloud-connect');
    assert.equal(p.text('cloud-msg'), 'Compila email e password.');
    assert.equal(p.calls('cloud_connect').length, 0);
    p.$('cloud-pw').value = STRONG;
    const before = p.calls('list_disks').length;
    await p.click('cloud-connect');
    assert.deepEqual(p.calls('cloud_connect')[0].args, { email: 'ada@example.com', password: STRONG });
    assert.equal(p.$('cloud-pw').value, '');
    assert.equal(p.$('cloud-email').value, 'ada@example.com');
    assert.ok(!p.visible('cloud-enroll') && p.visible('sec-mfa'));
    assert.equal(p.text('cloud-chip'), '☁ ada@example.com');
    assert.equal(p.calls('list_disks').length, before + 1);
  });

  test('a failed close-action change shows why and puts the stored action back', async () => {
    const p = await signedIn({ cloud_status: NONE, close_action_get: 'lock', close_action_set: fail('Disco pieno.') });
    p.fn('openAccountDrawer')({});
    await p.flush();
    assert.equal(p.$('close-action').value, 'lock');
    p.$('close-action').value = 'quit';
    p.$('close-action').dispatchEvent(new p.window.Event('change'));
    await p.flush();
    assert.equal(p.text('close-action-msg'), 'Disco pieno.');
    assert.equal(p.$('close-action').value, 'lock');
  });
});

describe('two-step verification', () => {
  const pk = (id, nome) => [id, nome, 1_700_000_000];
  const states = [
    { name: 'no passkey, devices listed', st: { disponibile: true, passkey: [], politica: 0, dispositivi: [['d', 'PC', 1, 0]] },
      status: 'Non attiva. Oggi per collegare un computer nuovo bastano email e password.', hint: false, advanced: false, rows: 0 },
    { name: 'one passkey', st: { disponibile: true, passkey: [pk('a', 'PC')], politica: 2, dispositivi: [] },
      status: 'Attiva — 1 passkey registrata. Richiesta una volta a settimana.', hint: true, advanced: true, rows: 1 },
    { name: 'two passkeys', st: { disponibile: true, passkey: [pk('a', 'PC'), pk('b', 'Telefono')], politica: 4, dispositivi: [] },
      status: 'Attiva — 2 passkey registrate. Richiesta a ogni accesso a internet.', hint: false, advanced: true, rows: 2 },
    { name: 'policy out of range', st: { disponibile: true, passkey: [pk('a', 'PC')], politica: 9, dispositivi: [] },
      status: 'Attiva — 1 passkey registrata. Richiesta .', hint: true, advanced: true, rows: 1 },
    { name: 'no way to register', st: { disponibile: false, passkey: [], politica: 0, dispositivi: [] },
      status: 'Questo computer non offre un modo per registrare una passkey (nessuna chiavetta di sicurezza collegata).', hint: false, advanced: false, rows: 0, disabled: true },
  ];
  const openMfa = async (p) => {
    p.fn('openCloudPanel')();
    await p.flush();
    await expand(p, 'sec-mfa', true);
  };
  for (const c of states) {
    test(c.name, async () => {
      const p = await signedIn({ cloud_status: ONLINE, mfa_stato: c.st });
      await openMfa(p);
      assert.equal(p.text('mfa-status'), c.status);
      assert.equal(p.visible('mfa-suggerimento'), c.hint);
      assert.equal(p.visible('mfa-avanzate'), c.advanced);
      assert.equal(p.visible('mfa-recovery-avviso'), c.advanced);
      assert.equal(p.$('mfa-lista').children.length, c.rows);
      assert.equal(p.$('mfa-aggiungi').disabled, !!c.disabled);
    });
  }

  test('names are shown literally; a device without expiry has no end date', async () => {
    const p = await signedIn({ cloud_status: ONLINE, mfa_stato: { disponibile: true, passkey: [pk('a', '<b>PC</b>')], politica: 0,
      dispositivi: [['d1', 'Ufficio', 1_700_000_000, null], ['d2', 'Casa', 1_700_000_000, 1_800_000_000]] } });
    await openMfa(p);
    assert.match(p.$('mfa-lista').textContent, /^🔑 <b>PC<\/b> — registrata il /);
    assert.equal(p.$('mfa-lista').querySelector('b'), null);
    const rows = [...p.$('mfa-dispositivi').querySelectorAll('.row span')].map((s) => s.textContent);
    assert.doesNotMatch(rows[0], /fino al/);
    assert.match(rows[1], /^💻 Casa — dal .+, fino al .+$/);
  });

  test('adding with a blank name registers "Passkey" and the message survives the redraw', async () => {
    const keys = [];
    const p = await signedIn({ cloud_status: ONLINE, mfa_stato: () => ({ disponibile: true, passkey: [...keys], politica: 0, dispositivi: [] }),
      mfa_aggiungi_passkey: ({ nome }) => { keys.push(pk('n', nome)); return null; } });
    await openMfa(p);
    p.$('mfa-nome').value = '   ';
    await p.click('mfa-aggiungi');
    assert.deepEqual(p.calls('mfa_aggiungi_passkey')[0].args, { nome: 'Passkey' });
    assert.equal(p.text('mfa-msg'), 'Passkey registrata.');
    assert.equal(p.$('mfa-msg').className, 'ok-msg');
    assert.equal(p.$('mfa-lista').children.length, 1);
    assert.ok(!p.$('mfa-aggiungi').disabled);
  });

  test('the add button stays disabled while the ceremony runs and a refusal is shown', async () => {
    const d = deferred();
    const p = await signedIn({ cloud_status: ONLINE, mfa_stato: { disponibile: true, passkey: [], politica: 0, dispositivi: [] },
      mfa_aggiungi_passkey: () => d.promise });
    await openMfa(p);
    await p.click('mfa-aggiungi');
    assert.ok(p.$('mfa-aggiungi').disabled);
    d.reject('operazione annullata sull\'autenticatore');
    await p.flush();
    assert.equal(p.text('mfa-msg'), 'operazione annullata sull\'autenticatore');
    assert.ok(!p.$('mfa-aggiungi').disabled);
  });

  test('removing the last passkey asks with the last-passkey text; cancelling invokes nothing', async () => {
    const keys = [pk('a', 'PC')];
    const p = await signedIn({ cloud_status: ONLINE, mfa_stato: () => ({ disponibile: true, passkey: [...keys], politica: 0, dispositivi: [] }),
      mfa_rimuovi_passkey: ({ id }) => { keys.splice(keys.findIndex((k) => k[0] === id), 1); return null; } });
    await openMfa(p);
    p.$('mfa-msg').textContent = 'prima';
    await p.click(p.$('mfa-lista').querySelector('button'));
    assert.match(p.text('confirm-msg'), /^"PC" è l'ultima registrata: rimuovendola/);
    await p.click('confirm-cancel');
    assert.equal(p.calls('mfa_rimuovi_passkey').length, 0);
    assert.equal(p.text('mfa-msg'), 'prima');
    await p.click(p.$('mfa-lista').querySelector('button'));
    await p.click('confirm-ok');
    assert.deepEqual(p.calls('mfa_rimuovi_passkey')[0].args, { id: 'a' });
    assert.equal(p.text('mfa-status'), 'Non attiva. Oggi per collegare un computer nuovo bastano email e password.');
    assert.ok(!p.visible('mfa-avanzate'));
  });

  test('a refused policy change shows why and the select returns to the policy in force', async () => {
    const p = await signedIn({ cloud_status: ONLINE, mfa_stato: { disponibile: true, passkey: [pk('a', 'PC')], politica: 1, dispositivi: [] },
      mfa_politica: fail('Il control-plane chiede ancora la verifica in due passaggi: modifica non applicata.') });
    await openMfa(p);
    p.$('mfa-politica').value = '3';
    p.$('mfa-politica').dispatchEvent(new p.window.Event('change'));
    await p.flush();
    assert.deepEqual(p.calls('mfa_politica')[0].args, { politica: 3 });
    assert.equal(p.text('mfa-msg'), 'Il control-plane chiede ancora la verifica in due passaggi: modifica non applicata.');
    assert.equal(p.$('mfa-politica').value, '1');
  });

  test('a refused status empties the status line and says why', async () => {
    const p = await signedIn({ cloud_status: OFFLINE, mfa_stato: fail('Offline: riconnettiti.') });
    await openMfa(p);
    assert.equal(p.text('mfa-status'), '');
    assert.equal(p.text('mfa-msg'), 'Offline: riconnettiti.');
  });
});

describe('security key dialog', () => {
  test('the PIN is asked, sent once and never kept; touch shows and hides the prompt', async () => {
    const p = await signedIn({ cloud_status: ONLINE, passkey_pin: null });
    // An answer with no request pending sends nothing.
    await p.click('passkey-pin-ok');
    assert.equal(p.calls('passkey_pin').length, 0);

    p.bridge.emit('passkey-pin-request', {});
    await p.flush();
    assert.ok(p.visible('passkey-overlay') && p.visible('passkey-pin-row'));
    await p.click('passkey-pin-ok');
    assert.equal(p.text('passkey-msg'), 'Inserisci il PIN della chiavetta.');
    assert.equal(p.calls('passkey_pin').length, 0);
    p.$('passkey-pin').value = '4321';
    await p.key('Enter', 'passkey-pin');
    assert.deepEqual(p.calls('passkey_pin').map((c) => c.args), [{ pin: '4321' }]);
    assert.equal(p.$('passkey-pin').value, '');
    assert.ok(!p.visible('passkey-overlay'));

    p.bridge.emit('passkey-pin-request', { ritentativo: true });
    await p.flush();
    assert.equal(p.text('passkey-msg'), 'PIN non corretto: riprova.');
    await p.click('passkey-pin-cancel');
    assert.deepEqual(p.calls('passkey_pin').at(-1).args, { pin: null });

    p.bridge.emit('passkey-touch', { attivo: true });
    await p.flush();
    assert.ok(p.visible('passkey-overlay') && p.visible('passkey-touch') && !p.visible('passkey-pin-row'));
    p.bridge.emit('passkey-touch', { attivo: false });
    await p.flush();
    assert.ok(!p.visible('passkey-overlay'));
  });
});
