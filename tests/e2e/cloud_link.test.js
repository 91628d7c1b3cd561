'use strict';
// The cloud account from the account drawer, against the fake vendor
// service: linking, the chip's "⚠" until the e-mail code verifies the
// address, passkeys added and removed with the software authenticator, and a
// recovery key shown once. (Every sign-in, link and key runs the product's
// Argon2id: the scenarios are cut so that each stays well inside its bound.)
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');

const EMAIL = 'ada@example.com';

async function expand(page, id) {
  await page.click('#' + id + ' > summary');
  await h.until(id + ' open', () => page.$eval('#' + id, (e) => e.open));
}

async function passkeyNames(page) {
  return page.$$eval('#mfa-lista .row span', (s) => s.map((e) => e.textContent.replace(/^🔑 (.*) — registrata il .*$/, '$1')));
}

test('cloud link, e-mail verification, passkeys, recovery key', async () => {
  const vendor = new Vendor();
  const s = new h.Session();
  try {
    const program = s.start({ env: programEnv(await vendor.url) });
    await program.invoke('create', { password: h.PASSWORD });
    const page = await s.page(program);
    await h.signIn(page);
    await h.untilText(page, '#cloud-chip', '☁ Abilita cloud');

    // Not linked: the chip opens the drawer with the enrolment.
    await page.click('#cloud-chip');
    await h.untilText(page, '#cloud-status', 'Cloud non attivo. Abilitalo una volta: poi si riattiva da sé a ogni sblocco.');
    assert.equal(await h.visible(page, '#sec-mfa'), false);
    await page.fill('#cloud-email', EMAIL);
    await page.fill('#cloud-pw', h.PASSWORD);
    await page.click('#cloud-connect');
    await h.untilText(page, '#cloud-status', 'Attivo, connesso come ' + EMAIL + '.');
    assert.equal(await h.text(page, '#cloud-msg'), '');
    assert.equal(await page.$eval('#cloud-pw', (e) => e.value), '');
    assert.equal(await h.visible(page, '#cloud-enroll'), false);
    await h.untilText(page, '#cloud-chip', '☁ ' + EMAIL + ' ⚠');
    assert.ok(await page.$eval('#cloud-chip', (e) => e.classList.contains('unverified')));

    // The e-mail code, typed in lower case, verifies the address.
    await h.untilVisible(page, '#verify-banner');
    await page.click('#verify-send');
    await h.untilVisible(page, '#confirm-overlay');
    await page.click('#confirm-ok');
    const code = await vendor.emailCode(EMAIL);
    assert.ok(code.length > 0, 'the service sent a code');
    await page.fill('#verify-code', ' ' + code.toLowerCase() + ' ');
    await page.click('#verify-confirm');
    await h.untilText(page, '#confirm-msg', 'Email verificata. Grazie!');
    await page.click('#confirm-ok');
    await h.untilText(page, '#cloud-chip', '☁ ' + EMAIL);
    assert.equal(await h.visible(page, '#verify-banner'), false);
    assert.equal(await program.invoke('email_verified'), true);

    // Two passkeys registered by the software authenticator, one removed.
    await expand(page, 'sec-mfa');
    await h.untilText(page, '#mfa-status', 'Non attiva. Oggi per collegare un computer nuovo bastano email e password.');
    for (const [name, status] of [['Portatile', /^Attiva — 1 passkey registrata\./], ['Telefono', /^Attiva — 2 passkey registrate\./]]) {
      await page.fill('#mfa-nome', name);
      await page.click('#mfa-aggiungi');
      await h.untilText(page, '#mfa-status', status);
      assert.equal(await h.text(page, '#mfa-msg'), 'Passkey registrata.');
    }
    assert.deepEqual(await passkeyNames(page), ['Portatile', 'Telefono']);
    await page.click('#mfa-lista .row:nth-child(2) button');
    await h.untilText(page, '#confirm-msg', /^"Telefono" non potrà più essere usata/);
    await page.click('#confirm-ok');
    await h.untilText(page, '#mfa-status', /^Attiva — 1 passkey registrata\./);
    assert.deepEqual(await passkeyNames(page), ['Portatile']);
    assert.equal((await program.invoke('mfa_stato')).passkey.length, 1);
    assert.equal(await h.visible(page, '#mfa-suggerimento'), true);


    // The recovery key: shown once, gone at the next expansion.
    await expand(page, 'sec-rk');
    await page.fill('#rk-cur', h.PASSWORD);
    await page.click('#rk-gen');
    await h.untilVisible(page, '#rk-result');
    const key = await h.text(page, '#rk-value');
    assert.match(key, /^[0-9a-f]{8}(-[0-9a-f]{8}){7}$/i, key);
    assert.equal(await h.text(page, '#rk-status'), 'Recovery key impostata.');
    await page.click('#sec-rk > summary');
    await h.until('recovery section collapsed', () => page.$eval('#sec-rk', (e) => !e.open));
    await expand(page, 'sec-rk');
    await h.untilText(page, '#rk-status', 'Recovery key già impostata. Rigenerandola, la precedente smetterà di funzionare.');
    assert.equal(await h.text(page, '#rk-value'), '');
    assert.equal(await h.visible(page, '#rk-result'), false);
  } finally {
    try {
      const [r] = await s.close();
      assert.equal(r.code, 0, 'the program ends cleanly on SIGTERM');
    } finally {
      await vendor.stop();
    }
  }
});
