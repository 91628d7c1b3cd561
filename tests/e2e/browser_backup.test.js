'use strict';
// The backup and the data-space folder in a browser, where the program shows
// no pickers: the archive is downloaded by Chromium from a one-time address,
// uploaded through the page's file input into a fresh product folder, and
// every file of the disk reads back through the mount; the folder is then
// changed by typing its path, the move's progress shown. The new addresses
// are tried as an intruder would: wrong, used, without the token, too big.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness');

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

// Every file below dir: relative path -> sha256.
function digests(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(dir, p)] = sha(fs.readFileSync(p));
    }
  };
  walk(dir);
  return out;
}

// One raw request on its own connection; the whole answer once the program
// closes it (or the first `enough` bytes of it).
function raw(origin, request, enough = Infinity) {
  const u = new URL(origin);
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(u.port), u.hostname);
    let got = '';
    sock.on('connect', () => sock.write(request));
    sock.on('data', (b) => {
      got += b.toString('latin1');
      if (got.length >= enough) sock.destroy();
    });
    sock.on('close', () => resolve(got));
    sock.on('error', (e) => (got ? resolve(got) : reject(e)));
  });
}

function get(origin, target, headers = {}) {
  const lines = Object.entries({ Host: new URL(origin).host, Connection: 'close', ...headers })
    .map(([k, v]) => `${k}: ${v}\r\n`).join('');
  return raw(origin, `GET ${target} HTTP/1.1\r\n${lines}\r\n`);
}

const status = (answer) => answer.split('\r\n')[0];

// Records the program's progress events as the page receives them.
async function recordProgress(page) {
  await page.evaluate(() => {
    window.__progress = [];
    window.__VELMORA__.listen('backup-progress', (e) => { window.__progress.push(e.payload); });
  });
}
async function untilLastProgress(page, kind) {
  return h.until(`the ${kind}'s last progress event`, () => page.evaluate((k) => {
    const mine = window.__progress.filter((p) => p.kind === k);
    const last = mine[mine.length - 1];
    return last && last.total > 0 && last.done === last.total && mine;
  }, kind));
}

// The sign-in view's help panel, opened when it is closed.
async function openHelp(page) {
  if (!(await page.$eval('#auth .auth-help', (d) => d.open))) await page.click('#auth .auth-help summary');
  await h.untilVisible(page, '#datadir-btn');
}

async function typeFolder(page, title, folder) {
  await h.untilText(page, '#confirm-title', title);
  await page.fill('#confirm-input', folder);
  await page.click('#confirm-ok');
}

const transferFolder = (s) => path.join(s.root, 'home', '.local', 'share', 'Velmora', 'transfer');

test('browser: backup downloaded and uploaded, files read back, folder changed by typing it', async () => {
  const first = new h.Session();
  const second = new h.Session();
  try {
    const zip = path.join(first.root, 'scaricato.zip');
    let files;
    {
      const program = first.start();
      const page = await first.page(program);
      await h.createAccount(page);
      await h.createLocalDisk(page, 'Lavoro');
      const drive = await h.mountFromCard(page, 'Lavoro');
      const dir = program.mountFolder(drive);
      fs.mkdirSync(path.join(dir, 'foto', 'mare'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'nota.txt'), 'ciao è così\n');
      fs.writeFileSync(path.join(dir, 'foto', 'mare', 'grande.bin'), crypto.randomBytes(3 * 1024 * 1024 + 17));
      fs.writeFileSync(path.join(dir, 'foto', 'vuoto.txt'), '');
      files = digests(dir);
      await h.unmountFromCard(page, 'Lavoro');

      // The export: Chromium downloads the archive; nothing stays behind.
      await recordProgress(page);
      const exportBtn = '#disk-list .space-head[data-space="local"] .space-actions button:first-child';
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(exportBtn)]);
      assert.equal(download.suggestedFilename(), 'velmora-backup.zip');
      await download.saveAs(zip);
      assert.equal(await download.failure(), null);
      await h.untilText(page, '#disks-err', 'Backup scaricato dal browser: velmora-backup.zip');
      assert.equal(await page.$eval('#disks-err', (e) => e.className), 'ok-msg');
      await untilLastProgress(page, 'export');
      assert.deepEqual(fs.readdirSync(transferFolder(first)), []);
      assert.ok(fs.statSync(zip).size > 3 * 1024 * 1024);

      // A download address serves once, only this page's host, only its own.
      const address = await program.invoke('export_backup_download');
      assert.match(address, /^\/transfer\/[0-9a-f]{64}$/);
      const o = program.origin;
      assert.equal(status(await get(o, address, { Host: 'evil.example' })), 'HTTP/1.1 403 Forbidden');
      assert.equal(status(await get(o, '/transfer/' + 'a'.repeat(64))), 'HTTP/1.1 404 Not Found');
      assert.equal(status(await get(o, address.slice(0, -1))), 'HTTP/1.1 404 Not Found');
      const served = await get(o, address);
      assert.equal(status(served), 'HTTP/1.1 200 OK');
      assert.match(served, /\r\nContent-Disposition: attachment; filename="velmora-backup.zip"\r\n/);
      assert.equal(status(await get(o, address)), 'HTTP/1.1 404 Not Found');
      assert.deepEqual(fs.readdirSync(transferFolder(first)), []);

      // An upload without the token, or larger than the room left, is
      // refused on its head: the answer comes with no byte of body sent.
      const upload = (headers) => raw(o, 'POST /bridge/upload HTTP/1.1\r\nHost: ' + new URL(o).host + '\r\n'
        + Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('') + '\r\n');
      assert.equal(status(await upload({ 'Content-Length': 10 })), 'HTTP/1.1 401 Unauthorized');
      assert.equal(status(await upload({ 'X-Velmora-Token': 'f'.repeat(64), 'Content-Length': 10 })), 'HTTP/1.1 401 Unauthorized');
      assert.equal(status(await upload({ 'X-Velmora-Token': program.token, 'Content-Length': 2 ** 50 })),
        'HTTP/1.1 413 Payload Too Large');
      assert.deepEqual(fs.readdirSync(transferFolder(first)), []);
      // A ticket that no upload gave restores nothing.
      await h.lock(page);
      await assert.rejects(program.invoke('import_backup_upload', { upload: 'b'.repeat(64), folder: path.join(first.root, 'x') }),
        /Il backup caricato non è più disponibile: caricalo di nuovo\./);
      await program.stop();
    }

    // A fresh product folder: the archive goes up through the file input.
    const program = second.start();
    const page = await second.page(program);
    await h.untilText(page, '#auth-title', 'Crea il tuo account');
    await openHelp(page);
    await recordProgress(page);
    const restored = path.join(second.root, 'ripristino');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#import-btn')]);
    await chooser.setFiles(zip);
    await typeFolder(page, 'Cartella vuota dove ripristinare il backup', restored);
    await h.untilText(page, '#datadir-path', restored);
    await h.untilText(page, '#auth-title', 'Accedi');
    await untilLastProgress(page, 'import');
    assert.equal(await h.text(page, '#auth-err'), '');
    assert.deepEqual(fs.readdirSync(transferFolder(second)), []);

    const readBack = async () => {
      await h.signIn(page);
      await h.untilVisible(page, h.card('Lavoro'));
      const drive = await h.mountFromCard(page, 'Lavoro');
      assert.deepEqual(digests(program.mountFolder(drive)), files);
      await h.unmountFromCard(page, 'Lavoro');
      await h.lock(page);
    };
    await readBack();

    // The folder typed into the field; the move's progress in the line.
    const moved = path.join(second.root, 'spostato', 'spazio');
    await openHelp(page);
    await page.click('#datadir-btn');
    await h.untilText(page, '#confirm-title', 'Scegli la cartella dello spazio dati Velmora');
    assert.equal(await page.$eval('#confirm-input', (e) => e.value), restored);
    await page.fill('#confirm-input', 'spostato');
    assert.equal(await h.disabled(page, '#confirm-ok'), true);
    await typeFolder(page, 'Scegli la cartella dello spazio dati Velmora', moved);
    await h.untilText(page, '#confirm-title', 'Spostare i dati?');
    await page.click('#confirm-ok');
    await h.untilText(page, '#datadir-path', moved);
    const steps = await untilLastProgress(page, 'move');
    assert.equal(steps[0].done, 0);
    assert.ok(steps.every((p, i) => i === 0 || p.done >= steps[i - 1].done));
    assert.ok(!fs.existsSync(path.join(restored, 'disks')));
    assert.equal(await program.invoke('space_dir'), moved);
    await readBack();
  } finally {
    await second.close();
    await first.close();
  }
});
