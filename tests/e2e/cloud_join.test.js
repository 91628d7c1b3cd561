'use strict';
// Two devices, each with a local disk of its own, link one new cloud account
// at the same time. The fake vendor service holds one device's step while the
// other goes through, in each order that matters. Neither device loses its
// disk (across a restart too), and both end on the one account key: a cloud
// disk made on one is listed on the other.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');

const EMAIL = 'gemma@example.com';

// A device: a product folder, the program, a local disk holding one file.
async function device(url, name) {
  const s = new h.Session();
  const d = { s, name, env: programEnv(url), program: null };
  d.program = s.start({ env: d.env });
  await d.program.invoke('create', { password: h.PASSWORD });
  assert.equal(await d.program.invoke('create_disk', { name }), null);
  const drive = (await d.program.invoke('free_drives'))[0];
  assert.equal(await d.program.invoke('mount_disk', { name, drive, space: 'local' }), false);
  fs.writeFileSync(path.join(d.program.mountFolder(drive), 'nota.txt'), 'di ' + name + '\n');
  await d.program.invoke('unmount_disk', { name, space: 'local' });
  return d;
}

// The device's own disk is listed, mounts and reads back its file.
async function keepsItsDisk(d) {
  const local = (await d.program.invoke('list_disks')).filter((x) => x.space === 'local').map((x) => x.name);
  assert.deepEqual(local, [d.name], d.name + ': the local disks');
  const drive = (await d.program.invoke('free_drives'))[0];
  assert.equal(await d.program.invoke('mount_disk', { name: d.name, drive, space: 'local' }), false);
  assert.equal(fs.readFileSync(path.join(d.program.mountFolder(drive), 'nota.txt'), 'utf8'), 'di ' + d.name + '\n');
  await d.program.invoke('unmount_disk', { name: d.name, space: 'local' });
}

async function cloudDisks(d) {
  return (await d.program.invoke('list_disks')).filter((x) => x.space === 'cloud').map((x) => x.name).sort();
}

async function restart(d) {
  await d.program.stop();
  d.program = d.s.start({ env: d.env });
  await d.program.invoke('login', { password: h.PASSWORD });
}

// `late` is held at the step named by the hold while `early` links; then
// `late` goes on and its link ends as `lateLinks` says.
const cases = [
  {
    what: 'the other device registers the e-mail while this one is registering it',
    hold: ['before', 'POST', '/v1/register/finish'],
    // The service refuses the second registration of one e-mail: this device
    // does not join and is told so; its own space is untouched.
    lateLinks: /Password del cloud non corretta\./,
  },
  {
    what: 'the other device deposits its account record after this one found none',
    // The look for a record ends on its backup copy.
    hold: ['after', 'GET', '/v1/blob', 'account.bak'],
    lateLinks: null,
  },
];

for (const c of cases) {
  test('two devices link one account at once: ' + c.what, async () => {
    const vendor = new Vendor();
    const devices = [];
    try {
      const url = await vendor.url;
      const late = await device(url, 'Portatile');
      devices.push(late);
      const early = await device(url, 'Ufficio');
      devices.push(early);

      await vendor.hold(...c.hold);
      const lateLink = late.program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD })
        .then(() => null, (e) => e.message);
      await h.until('the late device held by the service', async () => (await vendor.held()) === 1);
      assert.equal(await early.program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD }), null);
      await vendor.release();
      const outcome = await lateLink;
      if (c.lateLinks) {
        assert.match(String(outcome), c.lateLinks);
        assert.equal((await late.program.invoke('cloud_status')).connected, false);
        await keepsItsDisk(late);
        // Asked again, it links the account the other device made.
        assert.equal(await late.program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD }), null);
      } else {
        assert.equal(outcome, null);
      }
      for (const d of devices) assert.equal((await d.program.invoke('cloud_status')).online, true, d.name);

      // One account key: what one device makes in the cloud, the other reads.
      assert.equal(await late.program.invoke('create_velmora_disk', { name: 'Condiviso', ephemeral: false }), null);
      assert.deepEqual(await cloudDisks(early), ['Condiviso']);
      for (const d of devices) await keepsItsDisk(d);

      for (const d of devices) {
        await restart(d);
        assert.equal((await d.program.invoke('cloud_status')).online, true, d.name + ' after a restart');
        await keepsItsDisk(d);
        assert.deepEqual(await cloudDisks(d), ['Condiviso'], d.name + ' after a restart');
      }
    } finally {
      try {
        for (const d of devices) await d.s.close();
      } finally {
        await vendor.stop();
      }
    }
  });
}
