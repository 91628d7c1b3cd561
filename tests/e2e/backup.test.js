'use strict';
// The backup archive from the page against the real program: the export from
// the local space's head, the import from the sign-in help panel into an
// empty folder that becomes the data space, whose account then signs in. The
// native dialogs answer from a file the test writes.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

test('backup: export from the disk view, import into an empty folder, sign in there', async () => {
  const s = new h.Session();
  try {
    const answers = path.join(s.root, 'answers.txt');
    const answer = (...lines) => fs.writeFileSync(answers, lines.map((l) => l + '\n').join(''), { mode: 0o600 });
    const program = s.start({ env: { VELMORA_TEST_DIALOG_ANSWERS: answers } });
    const page = await s.page(program);
    await h.createAccount(page);
    await h.createLocalDisk(page, 'Lavoro');

    const zip = path.join(s.root, 'velmora-backup.zip');
    answer(zip);
    // The program's progress events, as the page receives them.
    await page.evaluate(() => {
      window.__backupProgress = [];
      window.__VELMORA__.listen('backup-progress', (e) => { window.__backupProgress.push(e.payload); });
    });
    const exportBtn = '#disk-list .space-head[data-space="local"] .space-actions button:first-child';
    assert.equal(await h.text(page, exportBtn), 'Esporta backup');
    await page.click(exportBtn);
    await h.untilText(page, '#disks-err', 'Backup salvato: ' + zip);
    assert.equal(await page.$eval('#disks-err', (e) => e.className), 'ok-msg');
    await h.until('the export\'s last progress event', () => page.evaluate(() => {
      const last = window.__backupProgress[window.__backupProgress.length - 1];
      return last && last.kind === 'export' && last.total > 0 && last.done === last.total;
    }));
    assert.ok(!fs.existsSync(zip + '.part'));
    const t = spawnSync('unzip', ['-t', '-q', zip], { encoding: 'utf8' });
    assert.equal(t.status, 0, t.stdout + t.stderr);

    await h.lock(page);
    await page.click('#auth .auth-help summary');
    await h.untilVisible(page, '#import-btn');
    // A folder with something in it is refused; a cancelled dialog shows nothing.
    const full = path.join(s.root, 'piena');
    fs.mkdirSync(full, { mode: 0o700 });
    fs.writeFileSync(path.join(full, 'mio.txt'), 'mio', { mode: 0o600 });
    answer(zip, full);
    await page.click('#import-btn');
    await h.untilText(page, '#auth-err', 'Scegli una cartella vuota per il ripristino.');
    answer('');
    await page.click('#import-btn');
    await h.until('the open dialog asked again', () =>
      fs.readFileSync(answers + '.asked', 'utf8').split('\n').filter((l) => l.startsWith('open:')).length === 2);
    await h.untilText(page, '#auth-err', '');

    const restored = path.join(s.root, 'ripristino');
    fs.mkdirSync(restored);
    answer(zip, restored);
    await page.click('#import-btn');
    await h.untilText(page, '#datadir-path', restored);
    assert.equal(await program.invoke('space_dir'), restored);
    assert.ok(fs.existsSync(path.join(restored, 'catalog')) || fs.existsSync(path.join(restored, 'account')));
    assert.deepEqual(fs.readFileSync(answers + '.asked', 'utf8').trim().split('\n'), [
      'save:Salva il backup Velmora:velmora-backup.zip',
      'open:Scegli il backup Velmora (.zip)', 'folder:Cartella vuota dove ripristinare il backup',
      'open:Scegli il backup Velmora (.zip)',
      'open:Scegli il backup Velmora (.zip)', 'folder:Cartella vuota dove ripristinare il backup',
    ]);
    // The old folder goes away: the restored one alone holds the account.
    fs.rmSync(program.spaceFolder(), { recursive: true, force: true });
    await h.signIn(page);
    await h.untilVisible(page, h.card('Lavoro'));
  } finally {
    await s.close();
  }
});
