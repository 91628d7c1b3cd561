'use strict';
// A provider that rotates the refresh token at every refresh and retires the
// one it was asked with: the brought-storage disk keeps working across
// restarts, because each rotated token reaches the disk's entry where the
// next start reads it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { Vendor, programEnv } = require('./vendor');
const { ByoServer } = require('./byo_servers');
const { followOpenedConsent } = require('./services');

const EMAIL = 'bea@example.com';

async function count(server, what) {
  const line = await server.ask(what);
  assert.match(line, new RegExp('^' + what + ' \\d+$'));
  return Number(line.slice(what.length + 1));
}

// Mounted on the first free letter, its root listed.
async function mountAndList(program, name) {
  const drive = (await program.invoke('free_drives'))[0];
  assert.equal(await program.invoke('mount_disk', { name, drive, space: 'cloud' }), false);
  const root = program.mountFolder(drive);
  const listed = fs.readdirSync(root).sort();
  const note = fs.readFileSync(path.join(root, 'nota.txt'), 'utf8');
  return { drive, root, listed, note };
}

// Unmounted, and the closing uploads done.
async function unmount(program, name) {
  assert.equal(await program.invoke('unmount_disk', { name, space: 'cloud' }), null);
  await h.until('the closing uploads done', async () =>
    (await program.invoke('upload_status', { name, space: 'cloud' })) === null);
}

test('a Dropbox disk whose provider rotates its refresh token still mounts and lists after three restarts', async () => {
  const vendor = new Vendor();
  const dropbox = new ByoServer('dropbox');
  const s = new h.Session();
  try {
    followOpenedConsent(s.root);
    const base = await dropbox.url;
    const env = {
      ...programEnv(await vendor.url),
      VELMORA_DROPBOX_APP_KEY: 'velmora-e2e',
      VELMORA_DROPBOX_API_HOST: base,
      VELMORA_DROPBOX_CONTENT_HOST: base,
      VELMORA_DROPBOX_WEB_HOST: base,
    };
    let program = s.start({ env });
    await program.invoke('create', { password: h.PASSWORD });
    await program.invoke('cloud_connect', { email: EMAIL, password: h.PASSWORD });
    assert.equal(await dropbox.ask('rotate'), 'ok');
    await program.invoke('dropbox_connect');
    assert.equal(await program.invoke('create_byo_disk', {
      name: 'scatola', backends: [{ kind: 'dropbox' }], data: 1, parity: 0, ephemeral: false,
    }), null);

    const drive = (await program.invoke('free_drives'))[0];
    assert.equal(await program.invoke('mount_disk', { name: 'scatola', drive, space: 'cloud' }), false);
    fs.writeFileSync(path.join(program.mountFolder(drive), 'nota.txt'), 'ciao\n');
    fs.writeFileSync(path.join(program.mountFolder(drive), 'dati.bin'), Buffer.alloc(150 * 1024, 7));
    await unmount(program, 'scatola');
    assert.ok((await count(dropbox, 'files')) > 0);

    // Each start lists what the ones before wrote and uploads a file of its
    // own: its refresh uses the token the last start was rotated to.
    const expected = ['dati.bin', 'nota.txt'];
    for (let start = 1; start <= 3; start++) {
      const refreshed = await count(dropbox, 'refreshes');
      const stored = await count(dropbox, 'files');
      assert.equal((await program.stop()).code, 0);
      program = s.start({ env });
      await program.invoke('login', { password: h.PASSWORD });
      const seen = await mountAndList(program, 'scatola');
      assert.deepEqual(seen.listed, expected.slice().sort(), 'start ' + start);
      assert.equal(seen.note, 'ciao\n');
      const own = Buffer.alloc(150 * 1024, start);
      fs.writeFileSync(path.join(seen.root, 'giro-' + start + '.bin'), own);
      expected.push('giro-' + start + '.bin');
      await unmount(program, 'scatola');
      assert.ok((await count(dropbox, 'files')) > stored, 'start ' + start);
      assert.ok((await count(dropbox, 'refreshes')) > refreshed, 'start ' + start);
      const disk = (await program.invoke('list_disks')).find((d) => d.name === 'scatola');
      assert.equal(disk.needs_reauth, false);
    }
  } finally {
    try {
      await s.close();
    } finally {
      await dropbox.stop();
      await vendor.stop();
    }
  }
});
