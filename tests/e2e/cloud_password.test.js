'use strict';
// Password and recovery key of a linked cloud account from the account
// drawer, against the fake vendor service: the change reaches the service
// (the next sign-in takes only the new password), and a recovery key is
// shown once.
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

test('cloud account: change the password, generate the recovery key once', async () => {
  const vendor = new Vendor();
  const s = new h.Session();
  try {
    const program = s.start({ env: programEnv(await vendor.url) });
    await program.invoke('create', { password: h.PASSWORD });
    const page = await s.page(program);
    await h.signIn(page);
    // Linked through the bridge here: the drawer's enrolment has its own scenario.
    await program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD });
    await page.click('#refresh-btn');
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

    await expand(page, 'sec-rk');
    await page.fill('#rk-cur', NEW_PASSWORD);
    await page.click('#rk-gen');
    await h.untilVisible(page, '#rk-result');
    const key = await h.text(page, '#rk-value');
    assert.match(key, /^[0-9a-f]{8}(-[0-9a-f]{8}){7}$/i, key);
    assert.equal(await h.text(page, '#rk-status'), 'Recovery key impostata.');
    // Collapsed and expanded again: the key is not shown a second time.
    await page.click('#sec-rk > summary');
    await h.until('recovery section collapsed', () => page.$eval('#sec-rk', (e) => !e.open));
    await expand(page, 'sec-rk');
    await h.untilText(page, '#rk-status', 'Recovery key già impostata. Rigenerandola, la precedente smetterà di funzionare.');
    assert.equal(await h.text(page, '#rk-value'), '');
    assert.equal(await h.visible(page, '#rk-result'), false);

    // The old password no longer opens the account; the new one does, with
    // the cloud account online.
    await page.click('#drawer-close');
    await h.lock(page);
    await page.fill('#pw', h.PASSWORD);
    await page.click('#auth-btn');
    await h.until('old password refused', () => h.text(page, '#auth-err'));
    await h.signIn(page, NEW_PASSWORD);
    await h.untilText(page, '#cloud-chip', /^☁ bea@example\.com/);
    const st = await program.invoke('cloud_status');
    assert.equal(st.online, true, JSON.stringify(st));
  } finally {
    try {
      const [r] = await s.close();
      assert.equal(r.code, 0, 'the program ends cleanly on SIGTERM');
    } finally {
      await vendor.stop();
    }
  }
});
