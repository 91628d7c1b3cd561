'use strict';
// The real program's sleep watch against a mock logind on a private system
// bus: with "Blocca Velmora prima di sospendere o ibernare" off, sleep goes
// on and nothing locks; on, PrepareForSleep locks the session, the page gets
// "sessione-bloccata" and goes back to the sign-in, the mounted disk is
// unmounted and saved before the program lets sleep go on.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { MockLogind } = require('./logind');

test('sleep locks the session only when asked, and the page returns to the sign-in', async () => {
  const logind = new MockLogind();
  const s = new h.Session();
  try {
    const bus = await logind.start();
    await h.until('the mock logind on the bus', () => logind.owned());
    const program = s.start({ env: { DBUS_SYSTEM_BUS_ADDRESS: bus } });
    const page = await s.page(program);
    await h.createAccount(page);
    // Awake, the program holds one delay inhibitor.
    await h.until('a delay inhibitor held', async () => (await logind.inhibitors()) === 1);
    await h.createLocalDisk(page, 'Foto');
    const drive = await h.mountFromCard(page, 'Foto');
    const root = program.mountFolder(drive);
    fs.writeFileSync(path.join(root, 'nota.txt'), 'scritta prima della sospensione\n');

    // The setting off (the default): the inhibitor is let go at once and
    // the session stays open.
    await logind.sleep(true);
    await h.until('the inhibitor let go', async () => (await logind.inhibitors()) === 0);
    assert.equal((await program.invoke('list_disks')).length, 1, 'still signed in');
    assert.ok(h.mountsUnder(s.root).includes(root), 'still mounted');
    assert.equal(await h.visible(page, '#disks'), true);
    await logind.sleep(false);
    await h.until('the inhibitor taken again on waking', async () => (await logind.inhibitors()) === 1);

    // Switched on in the account drawer.
    await page.click('#cloud-chip');
    await h.untilVisible(page, '#sec-chiusura');
    await page.click('#sec-chiusura > summary');
    await h.until('section open', () => page.$eval('#sec-chiusura', (e) => e.open));
    await page.check('#lock-on-suspend');
    await h.until('the setting stored', async () => (await program.invoke('lock_on_suspend_get')) === true);

    await logind.sleep(true);
    // The event reaches the page: the sign-in view, with the drawer closed.
    await h.untilText(page, '#auth-title', 'Accedi');
    await h.untilVisible(page, '#auth');
    assert.equal(await h.visible(page, '#disks'), false);
    assert.equal(await page.$eval('#account-drawer', (e) => e.classList.contains('open')), false, 'drawer closed');
    await assert.rejects(program.invoke('list_disks'), /Non autenticato\./);
    // Sleep goes on only after the disk was dropped.
    await h.until('the inhibitor let go', async () => (await logind.inhibitors()) === 0);
    assert.ok(!h.mountsUnder(s.root).includes(root), 'unmounted before sleep');
    await logind.sleep(false);
    await h.until('the inhibitor taken again on waking', async () => (await logind.inhibitors()) === 1);

    // Awake: the password again, and the file written before sleep is there.
    await h.signIn(page);
    const again = await h.mountFromCard(page, 'Foto');
    assert.equal(fs.readFileSync(path.join(program.mountFolder(again), 'nota.txt'), 'utf8'),
      'scritta prima della sospensione\n');
    await h.unmountFromCard(page, 'Foto');
  } finally {
    try {
      await s.close();
    } finally {
      await logind.stop();
    }
  }
});
