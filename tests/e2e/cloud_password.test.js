'use strict';
// The password of a linked cloud account changed from the account drawer,
// against the fake vendor service.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');

const EMAIL = 'bea@example.com';
const NEW_PASSWORD = 'Vela-Rossa-2027!';

async function expand(page, id) {
  await page.click('#' + id + ' > summary');
  await h.until(id + ' open', () => page.$eval('#' + id, (e) => e.open));
}

test('cloud account: change the password from the drawer', async () => {
  const vendor = new Vendor();
  const s = new h.Session();
  try {
    const program = s.start({ env: programEnv(await vendor.url) });
    // Created and linked through the bridge (the drawer's enrolment has its
    // own scenario); the program is signed in, so the page opens the disk
    // view without a second key derivation.
    await program.invoke('create', { password: h.PASSWORD });
    await program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD });
    const page = await s.page(program);
    await h.untilVisible(page, '#auth');
    await page.evaluate(() => openDisks());
    await h.untilText(page, '#cloud-chip', /^☁ bea@example\.com/);
    await page.click('#cloud-chip');
    await h.untilVisible(page, '#cloud-menu');
    await page.click('#menu-manage');
    await h.untilText(page, '#drawer-title', 'Account Velmora');

    await expand(page, 'sec-pw');
    await page.fill('#pw-cur', h.PASSWORD);
    await page.fill('#pw-new', NEW_PASSWORD);
    await page.fill('#pw-new2', NEW_PASSWORD);
    await h.untilText(page, '#pw-new-strength', 'forte');
    await page.click('#pw-save');
    await h.untilText(page, '#pw-msg', 'Password aggiornata.');
    await h.until('password section collapsed', () => page.$eval('#sec-pw', (e) => !e.open));

    // "Password aggiornata." comes only once the service, the cloud record
    // and the local record all took the new password (the command tests fail
    // each step); the connection stays online.
    assert.equal((await program.invoke('cloud_status')).online, true);
    await assert.rejects(program.invoke('change_password', { current: h.PASSWORD, newPassword: 'Terza-Password-1' }),
      /Password attuale non corretta\./);
  } finally {
    try {
      const [r] = await s.close();
      assert.equal(r.code, 0, 'the program ends cleanly on SIGTERM');
    } finally {
      await vendor.stop();
    }
  }
});

// The passwords of a change go from the program's memory once the change is
// stored, and when the service refuses it at any of its steps.
test('a password change, done or refused, leaves neither password in the program\'s memory', { skip: h.sanitized && 'a sanitizer build' }, async () => {
  const FIRST = 'Prima-Parola-Lunga-Del-Conto-Cloud-4817';
  const SECOND = 'Seconda-Parola-Lunga-Del-Conto-Cloud-5293';
  const REFUSED = 'Rifiutata-Parola-Lunga-Del-Conto-Cloud-7730';
  const vendor = new Vendor();
  const s = new h.Session();
  try {
    const program = s.start({ env: programEnv(await vendor.url) });
    await program.invoke('create', { password: FIRST });
    await program.invoke('cloud_connect', { email: EMAIL, password: FIRST });
    // The sign-in of a linked account reconnects it on a thread of its own.
    await program.invoke('logout');
    await program.invoke('login', { password: FIRST });
    assert.equal((await program.invoke('cloud_status')).online, true);
    assert.equal(await program.invoke('change_password', { current: FIRST, newPassword: SECOND }), null);
    for (const [method, where, text] of [
      ['POST', '/v1/password/start', /Cambio password cloud non riuscito: /],
      ['POST', '/v1/password/finish', /Cambio password cloud non riuscito: /],
      ['PUT', '/v1/blob', /Aggiornamento identità cloud non riuscito: /],
    ]) {
      assert.equal(await vendor.ask('refuse ' + method + ' ' + where), 'ok');
      await assert.rejects(program.invoke('change_password', { current: SECOND, newPassword: REFUSED }), text);
      assert.equal(await vendor.ask('up'), 'ok');
    }
    await assert.rejects(program.invoke('change_password', { current: REFUSED, newPassword: FIRST }),
      /^Error: Password attuale non corretta\.$/);
    assert.equal((await program.invoke('cloud_status')).online, true);
    // The allocator writes its list links over the first 16 bytes of a
    // freed block: a copy freed without a wipe keeps the rest.
    const tails = [FIRST, SECOND, REFUSED].map((p) => p.slice(16));
    assert.deepEqual(h.findInCoreDump(program, tails), {}, 'a password is in the core dump');
  } finally {
    try {
      await s.close();
    } finally {
      await vendor.stop();
    }
  }
});
