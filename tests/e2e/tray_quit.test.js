'use strict';
// The tray's "Esci" while copies run on a mounted disk: the program runs on a
// virtual display with its real tray icon registered on a private session bus,
// the page is in Chromium, and the click comes through the icon's menu as a
// panel sends it. The page asks first: "Aspetta" keeps everything running and
// the user may quit again later; "Esci comunque" quits with code 0, the disk
// unmounted and saved, the finished file kept and the files still being
// written removed.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const h = require('./harness');
const { Desktop } = require('./desktop');

const TITLE = 'Uscire mentre una copia è in corso?';
const STAY = 'Aspettare la fine della copia richiede di norma pochi secondi.';
const MESSAGES = {
  1: ['Una copia è ancora in corso su un disco Velmora.',
    'Se esci adesso il trasferimento si interrompe e il file in copia non verrà salvato: il file incompleto viene '
    + 'rimosso dal disco, così non resta un file che sembra arrivato ma è troncato. I file che stavi già '
    + 'modificando non vengono toccati.', STAY].join('\n\n'),
  2: ['2 copie sono ancora in corso su un disco Velmora.',
    'Se esci adesso il trasferimento si interrompe e i file in copia non verranno salvati: i file incompleti '
    + 'vengono rimossi dal disco, così non resta un file che sembra arrivato ma è troncato. I file che stavi già '
    + 'modificando non vengono toccati.', STAY].join('\n\n'),
};

// "Esci" from the tray; the page's question for that many copies.
async function quitFromTray(desktop, icon, page, copies) {
  await desktop.click(icon, 'Esci');
  await h.untilVisible(page, '#confirm-overlay');
  assert.equal(await h.text(page, '#confirm-title'), TITLE);
  assert.equal(await h.text(page, '#confirm-msg'), MESSAGES[copies]);
  assert.equal(await h.text(page, '#confirm-ok'), 'Esci comunque');
  assert.equal(await h.text(page, '#confirm-cancel'), 'Aspetta');
  assert.equal(await page.$eval('#confirm-ok', (e) => e.classList.contains('danger')), true, 'danger style');
}

// A copy in progress: another process (as a copying program is) creates a
// file on the disk and writes to it while it keeps it open. Its descriptor is
// its own: a child this test starts later never holds a copy of it.
const WRITER = `
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
for line in sys.stdin:
    os.write(fd, bytes([0x5a]) * int(line))
    print('scritto', flush=True)
`;

class Copy {
  constructor(file) {
    this.child = spawn('/usr/bin/python3', ['-c', WRITER, file], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.child.on('error', () => {});
    this.exited = new Promise((r) => this.child.once('exit', r));
    this.lines = readline.createInterface({ input: this.child.stdout });
  }

  // Resolves once the bytes went through the drive's write.
  write(bytes) {
    const done = new Promise((resolve, reject) => {
      this.lines.once('line', resolve);
      this.child.once('exit', () => reject(new Error('the writer ended')));
    });
    this.child.stdin.write(bytes + '\n');
    return done;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

async function startCopy(root, name) {
  const copy = new Copy(path.join(root, name));
  await copy.write(256 * 1024);
  return copy;
}

test('tray Esci while copies run asks first; Aspetta keeps running, Esci comunque quits and saves', async () => {
  const desktop = new Desktop();
  const s = new h.Session();
  const copies = [];
  try {
    await desktop.start();
    const program = s.start({ env: desktop.env() });
    const page = await s.page(program);
    // The icon registers with the panel, with its two items in order.
    await h.until('the tray icon registered', () => desktop.icons.length > 0);
    const icon = desktop.icons[0];
    assert.deepEqual(await desktop.labels(icon), ['Apri Velmora', 'Esci']);

    await h.createAccount(page);
    await h.createLocalDisk(page, 'Foto');
    const drive = await h.mountFromCard(page, 'Foto');
    const root = program.mountFolder(drive);
    fs.writeFileSync(path.join(root, 'fatto.txt'), 'copiato per intero\n');
    copies.push(await startCopy(root, 'in-copia.bin'));

    // One copy: the question, and "Aspetta" leaves the program as it was.
    await quitFromTray(desktop, icon, page, 1);
    await page.click('#confirm-cancel');
    await h.until('the question closed', async () => !(await h.visible(page, '#confirm-overlay')));
    await copies[0].write(64 * 1024);  // the copy goes on
    assert.equal((await program.invoke('list_disks')).length, 1, 'still signed in');
    assert.ok(h.mountsUnder(s.root).includes(root), 'still mounted');

    // Later, with a second copy started: asked again, with the count.
    copies.push(await startCopy(root, 'seconda.bin'));
    await quitFromTray(desktop, icon, page, 2);
    await page.click('#confirm-ok');
    assert.deepEqual(await program.exited, { code: 0, signal: null });
    assert.ok(!h.mountsUnder(s.root).includes(root), 'unmounted before the program ended');
    for (const c of copies) await c.stop();

    // The next start: the finished file is on the disk, the unfinished ones are not.
    const again = s.start();
    const page2 = await s.page(again);
    await h.signIn(page2);
    const root2 = again.mountFolder(await h.mountFromCard(page2, 'Foto'));
    assert.equal(fs.readFileSync(path.join(root2, 'fatto.txt'), 'utf8'), 'copiato per intero\n');
    assert.deepEqual(fs.readdirSync(root2).filter((n) => !n.startsWith('.')).sort(), ['fatto.txt']);
    await h.unmountFromCard(page2, 'Foto');
  } finally {
    for (const c of copies) await c.stop();
    try {
      await s.close();
    } finally {
      await desktop.stop();
    }
  }
});
