'use strict';
// A device with a local disk of its own, linked to a cloud account made on
// another device (so the two keys differ), signs in while the vendor service
// is down, and while it is too slow for the sign-in's limit. Its local disk
// is listed and mounts; the cloud disks are listed from this machine's cache.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');

const EMAIL = 'ivo@example.com';

const cases = [
  {
    what: 'down',
    env: {},
    async before(vendor) { assert.equal(await vendor.ask('down'), 'ok'); },
    async after(vendor) { assert.equal(await vendor.ask('up'), 'ok'); },
  },
  {
    // The sign-in gives up on the service after its limit; the service's
    // answer is held until then.
    what: 'slower than the sign-in allows',
    env: { VELMORA_TEST_SIGNIN_LIMIT_MS: '1500' },
    async before(vendor) { await vendor.hold('before', 'POST', '/v1/login/start'); },
    async after(vendor) { await vendor.release(); },
  },
];

for (const c of cases) {
  test('signed in with the service ' + c.what + ': the local disk mounts, the cloud disks are listed', async () => {
    const vendor = new Vendor();
    const elsewhere = new h.Session();
    const s = new h.Session();
    try {
      const url = await vendor.url;
      // The account and its cloud disk, made on another device.
      const other = elsewhere.start({ env: programEnv(url) });
      await other.invoke('create', { password: h.PASSWORD });
      await other.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD });
      assert.equal(await other.invoke('create_velmora_disk', { name: 'Nuvola', ephemeral: false }), null);
      await other.stop();

      let program = s.start({ env: programEnv(url) });
      await program.invoke('create', { password: h.PASSWORD });
      assert.equal(await program.invoke('create_disk', { name: 'Casa' }), null);
      let drive = (await program.invoke('free_drives'))[0];
      assert.equal(await program.invoke('mount_disk', { name: 'Casa', drive, space: 'local' }), false);
      fs.writeFileSync(path.join(program.mountFolder(drive), 'nota.txt'), 'di casa\n');
      await program.invoke('unmount_disk', { name: 'Casa', space: 'local' });
      // Linked while online: the disks of both spaces are listed once, and
      // the cache keeps the cloud space's records.
      await program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD });
      const names = async () => (await program.invoke('list_disks')).map((d) => d.space + ':' + d.name).sort();
      assert.deepEqual(await names(), ['cloud:Nuvola', 'local:Casa']);
      await program.stop();

      await c.before(vendor);
      program = s.start({ env: { ...programEnv(url), ...c.env } });
      await program.invoke('login', { password: h.PASSWORD });
      await c.after(vendor);
      assert.deepEqual(await program.invoke('cloud_status'), { connected: true, email: EMAIL, online: false });
      assert.deepEqual(await names(), ['cloud:Nuvola', 'local:Casa']);
      drive = (await program.invoke('free_drives'))[0];
      assert.equal(await program.invoke('mount_disk', { name: 'Casa', drive, space: 'local' }), false);
      assert.equal(fs.readFileSync(path.join(program.mountFolder(drive), 'nota.txt'), 'utf8'), 'di casa\n');
      await program.invoke('unmount_disk', { name: 'Casa', space: 'local' });
    } finally {
      try {
        await s.close();
        await elsewhere.close();
      } finally {
        await vendor.stop();
      }
    }
  });
}
