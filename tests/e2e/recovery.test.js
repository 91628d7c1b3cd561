'use strict';
// A forgotten password: the recovery key shown at creation sets a new one,
// which then signs in while the old one no longer does.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

test('recovery: the recovery key resets the password, and the new one signs in', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    const key = await h.createAccount(page);
    await h.lock(page);

    const fresh = 'Nuova-Chiave-77';
    await page.click('.auth-help summary');
    await page.click('#forgot-btn');
    await h.untilVisible(page, '#recover-panel');
    await page.fill('#rec-key', key);
    await page.fill('#rec-np', fresh);
    await page.fill('#rec-np2', fresh);
    await page.click('#rec-save');
    await h.untilText(page, '#auth-err', 'Password reimpostata. Accedi con la nuova password.');
    assert.equal(await h.visible(page, '#recover-panel'), false);
    for (const id of ['#rec-key', '#rec-np', '#rec-np2']) assert.equal(await page.$eval(id, (e) => e.value), '', id);
    await page.fill('#pw', h.PASSWORD);
    await page.click('#auth-btn');
    await h.until('the old password refused', async () => /password errata/.test(await h.text(page, '#auth-err')));
    await h.signIn(page, fresh);
  } finally {
    await s.close();
  }
});
