'use strict';
// First start with the cloud box checked: the same e-mail and password are
// registered with the fake vendor service, the recovery key must be saved
// (no skip, Escape does nothing), the e-mail verification is offered and can
// wait, and the chip shows the unverified account.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');

const EMAIL = 'dora@example.com';

test('account creation registers the cloud account', async () => {
  const vendor = new Vendor();
  const s = new h.Session();
  try {
    const program = s.start({ env: programEnv(await vendor.url) });
    const page = await s.page(program);
    await h.untilText(page, '#auth-title', 'Crea il tuo account');
    await page.fill('#pw', h.PASSWORD);
    await page.fill('#pw2', h.PASSWORD);
    await page.check('#ack');
    assert.equal(await h.disabled(page, '#auth-btn'), true, 'an e-mail is needed with the cloud box checked');
    await page.fill('#auth-email', EMAIL);
    assert.equal(await h.disabled(page, '#auth-btn'), false);
    await page.click('#auth-btn');

    await h.untilVisible(page, '#recovery-overlay');
    await h.until('recovery key shown', () => h.text(page, '#recovery-value'));
    assert.equal(await h.visible(page, '#recovery-skip'), false, 'mandatory with a cloud account');
    await page.keyboard.press('Escape');
    assert.equal(await h.visible(page, '#recovery-overlay'), true);
    await page.check('#recovery-ack');
    await page.click('#recovery-done');

    await h.untilVisible(page, '#verify-overlay');
    assert.equal(await h.text(page, '#verify-ov-email'), EMAIL);
    await page.click('#verify-ov-later');
    await h.untilVisible(page, '#disks');
    await h.untilText(page, '#cloud-chip', '☁ ' + EMAIL + ' ⚠');
    assert.equal((await program.invoke('cloud_status')).online, true);
    assert.ok((await vendor.emailCode(EMAIL)).length > 0, 'the service sent the code');
  } finally {
    try {
      const [r] = await s.close();
      assert.equal(r.code, 0, 'the program ends cleanly on SIGTERM');
    } finally {
      await vendor.stop();
    }
  }
});
