'use strict';
// A brought-storage disk on WebDAV from the page: the type chooser hands the
// name to the storage dialog, the form's credentials go to the shell with the
// address of Apache on loopback, and the disk is listed as WebDAV in the cloud
// space. Nothing typed stays in the page afterwards.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');
const { ByoServer } = require('./byo_servers');

const EMAIL = 'bea@example.com';
const DAV_PASSWORD = 'app-pass e2e';

test('the storage dialog creates a WebDAV disk on Apache', async () => {
  const vendor = new Vendor();
  const dav = new ByoServer('webdav');
  const s = new h.Session();
  try {
    const program = s.start({ env: programEnv(await vendor.url) });
    await program.invoke('create', { password: h.PASSWORD });
    await program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD });
    const page = await s.page(program);
    await h.signIn(page);

    await page.click('#create-btn');
    await h.untilVisible(page, '#create-overlay');
    await page.fill('#create-name', 'dav');
    const action = '#create-types .type-card[data-type="byo"] .type-action';
    await h.untilText(page, action, 'Scegli provider');
    await page.click(action);
    await h.untilVisible(page, '#byo-overlay');
    await page.click('#byo-providers .byo-more-summary');
    await page.click('#byo-providers [data-provider="webdav"]');
    await h.untilVisible(page, '#byo-step-form');
    assert.equal(await page.$eval('#byo-name', (e) => e.value), 'dav');
    await page.fill('input.byo-f[data-key="base_url"]', await dav.url);
    await page.fill('input.byo-f[data-key="username"]', 'velmora');
    await page.fill('input.byo-f[data-key="password"]', DAV_PASSWORD);
    await h.until('Crea disco enabled', async () => !(await h.disabled(page, '#byo-create')));
    await page.click('#byo-create');
    await h.until('dialog closed', async () => !(await h.visible(page, '#byo-overlay')));
    await h.untilVisible(page, h.card('dav'));
    const values = await page.$$eval('input', (all) => all.map((i) => i.value));
    assert.ok(!values.includes(DAV_PASSWORD), 'the app-password is not kept in the page');

    const listed = (await program.invoke('list_disks')).find((d) => d.name === 'dav');
    assert.equal(listed.byo_provider, 'WebDAV');
    assert.equal(listed.space, 'cloud');
  } finally {
    try {
      await s.close();
    } finally {
      await dav.stop();
      await vendor.stop();
    }
  }
});
