'use strict';
// The program's one close, through the real program: with a Dropbox link
// waiting for the browser, a cloud disk's upload in flight on a slow service,
// a copy being written on the mounted drive and the page connected, a quit
// (the page's "Esci comunque") and a stop signal each end the process with
// code 0 within 5 s, with no mount left; the next start lists the same disks
// with the same settings, and the disk's finished file reads back.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const h = require('./harness');
const { Vendor, recordOpenedUrls, openedUrls } = require('./services');
const { createCloudAccount, reloadList } = require('./cloud_helpers');

const EMAIL = 'quit@example.it';
const CARD = '#disk-list .disk[data-space="cloud"][data-name="viaggi"]';
const QUIT_LIMIT_MS = 5000;

// A copy in progress: another process creates a file on the disk and keeps
// writing to it while it holds it open.
const WRITER = `
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
for line in sys.stdin:
    os.write(fd, bytes([0x5a]) * int(line))
    print('scritto', flush=True)
`;

function startCopy(file) {
  const child = spawn('/usr/bin/python3', ['-c', WRITER, file], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.on('error', () => {});
  const exited = new Promise((r) => child.once('exit', r));
  const lines = readline.createInterface({ input: child.stdout });
  const wrote = new Promise((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', () => reject(new Error('the writer ended')));
  });
  child.stdin.write(256 * 1024 + '\n');
  return {
    wrote,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await exited;
      }
    },
  };
}

const WAYS_OUT = [
  { name: 'the quit', leave: (program) => program.invoke('quit_force').catch(() => null) },
  { name: 'a stop signal', leave: (program) => program.child.kill('SIGTERM') },
];

for (const way of WAYS_OUT) {
  test(`${way.name} with a link waiting, an upload in flight and a copy running: gone in 5 s, all saved`,
    async () => {
      const s = new h.Session();
      const vendor = new Vendor();
      const copies = [];
      try {
        const opened = recordOpenedUrls(s.root);
        const env = {
          VELMORA_CP_URL: await vendor.base,
          VELMORA_TEST_SIGNIN_LIMIT_MS: '240000',
          VELMORA_DROPBOX_APP_KEY: 'velmora-e2e',
        };
        const program = s.start({ env });
        const page = await s.page(program);
        await createCloudAccount(page, EMAIL);
        assert.equal(await program.invoke('close_action_set', { action: 'lock' }), null);
        assert.equal(await program.invoke('lock_on_suspend_set', { enabled: true }), null);
        assert.equal(await program.invoke('create_velmora_disk', { name: 'Viaggi', ephemeral: false }), null);
        await reloadList(page);
        await h.untilVisible(page, CARD);
        const drive = await h.mountFromCard(page, 'Viaggi');
        const dir = program.mountFolder(drive);

        // A finished file whose chunks go up slowly: its upload is in flight.
        const photo = crypto.randomBytes(2 * 1024 * 1024 + 7);
        assert.equal(await vendor.ask('chunk-delay 3000'), 'ok');
        fs.writeFileSync(path.join(dir, 'foto.bin'), photo);
        await h.until('an upload in flight', async () =>
          ((await program.invoke('upload_status', { name: 'Viaggi', space: 'cloud' })) || {}).pending > 0);
        // A copy still being written.
        const copy = startCopy(path.join(dir, 'in-copia.bin'));
        copies.push(copy);
        await copy.wrote;
        // A storage link waiting for the browser, which never comes back.
        const link = program.invoke('dropbox_connect').then(() => 'linked', (e) => e.message);
        await h.until('the consent opened in the browser', async () => openedUrls(opened).length > 0);

        const start = Date.now();
        await way.leave(program);
        const exit = await program.exited;
        const took = Date.now() - start;
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.ok(took < QUIT_LIMIT_MS, `the program took ${took} ms to end`);
        assert.deepEqual(h.mountsUnder(s.root), [], 'no mount left');
        assert.notEqual(await link, 'linked');
        for (const c of copies) await c.stop();
        await page.close();

        // The next start: the same disk, the same settings, the finished file.
        assert.equal(await vendor.ask('chunk-delay 0'), 'ok');
        const again = s.start({ env });
        const page2 = await s.page(again);
        await h.signIn(page2);
        const disks = await again.invoke('list_disks');
        assert.deepEqual(disks.map((d) => [d.space, d.name]), [['cloud', 'Viaggi']]);
        assert.equal(await again.invoke('close_action_get'), 'lock');
        assert.equal(await again.invoke('lock_on_suspend_get'), true);
        const dir2 = again.mountFolder(await h.mountFromCard(page2, 'Viaggi'));
        assert.ok(fs.readFileSync(path.join(dir2, 'foto.bin')).equals(photo), 'the finished file reads back');
        assert.equal(await again.invoke('unmount_disk', { name: 'Viaggi', space: 'cloud' }), null);
        await h.until('the closing uploads done', async () =>
          (await again.invoke('upload_status', { name: 'Viaggi', space: 'cloud' })) === null);
      } finally {
        for (const c of copies) await c.stop();
        try {
          await s.close();
        } finally {
          await vendor.stop();
        }
      }
    });
}
