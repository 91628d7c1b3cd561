'use strict';
// The account from a first start: creation with the recovery key shown once,
// the lock and a wrong password.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

test('account: create with the recovery key shown once, lock, wrong password', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.untilText(page, '#auth-title', 'Crea il tuo account');

    // The button stays disabled for a weak or an unconfirmed password.
    await page.uncheck('#auth-cloud');
    await page.check('#ack');
    const cases = [
      { pw: 'abcdefgh', pw2: 'abcdefgh', enabled: false, why: 'weak' },
      { pw: h.PASSWORD, pw2: '', enabled: false, why: 'not confirmed' },
      { pw: h.PASSWORD, pw2: h.PASSWORD + 'x', enabled: false, why: 'confirmation differs' },
      { pw: h.PASSWORD, pw2: h.PASSWORD, enabled: true, why: 'strong and confirmed' },
    ];
    for (const c of cases) {
      await page.fill('#pw', c.pw);
      await page.fill('#pw2', c.pw2);
      assert.equal(!(await h.disabled(page, '#auth-btn')), c.enabled, c.why);
    }
    await page.fill('#pw', '');
    await page.fill('#pw2', '');

    const key = await h.createAccount(page);
    assert.match(key, /^[0-9A-Za-z]+(-[0-9A-Za-z]+){7}$/, 'eight groups: ' + key);
    // Shown once: the overlay is gone and its text emptied.
    assert.equal(await h.visible(page, '#recovery-overlay'), false);
    assert.equal(await h.text(page, '#recovery-value'), '');
    assert.equal(await program.invoke('has_recovery'), true);

    // The lock chip returns to the sign-in view with nothing typed left.
    await h.lock(page);
    for (const id of ['#pw', '#pw2', '#rec-key', '#rec-np', '#rec-np2']) {
      assert.equal(await page.$eval(id, (e) => e.value), '', id);
    }

    await page.fill('#pw', h.PASSWORD + '-no');
    await page.click('#auth-btn');
    await h.until('wrong password error', () => h.text(page, '#auth-err'));
    assert.match(await h.text(page, '#auth-err'), /password errata/);
    assert.equal(await h.visible(page, '#disks'), false);
  } finally {
    const [r] = await s.close();
    assert.equal(r.code, 0, 'the program ends cleanly on SIGTERM');
  }
});

// The account drawer takes the focus as it opens and gives it back to what
// opened it as it closes, by its button or by Escape.
test('account: the drawer takes the focus and gives it back', async () => {
  const s = new h.Session();
  try {
    const program = s.start();
    const page = await s.page(program);
    await h.createAccount(page);
    const focusIn = (sel) => page.$eval(sel, (e) => e.contains(document.activeElement));
    const focusedId = () => page.evaluate(() => (document.activeElement ? document.activeElement.id : ''));
    for (const how of ['button', 'Escape']) {
      await page.focus('#cloud-chip');
      await page.click('#cloud-chip');
      await h.until('drawer open (' + how + ')', () =>
        page.$eval('#account-drawer', (e) => e.classList.contains('open') && getComputedStyle(e).visibility === 'visible'));
      await h.until('focus in the drawer (' + how + ')', () => focusIn('#account-drawer'));
      assert.equal(await focusedId(), 'drawer-close', how);
      // A click reaches the close button: nothing of the header lies over it.
      if (how === 'button') await page.click('#drawer-close');
      else await page.keyboard.press('Escape');
      await h.until('drawer closed (' + how + ')', () =>
        page.$eval('#account-drawer', (e) => !e.classList.contains('open')));
      await h.until('focus back on the chip (' + how + ')', async () => (await focusedId()) === 'cloud-chip');
    }
  } finally {
    const [r] = await s.close();
    assert.equal(r.code, 0, 'the program ends cleanly on SIGTERM');
  }
});
