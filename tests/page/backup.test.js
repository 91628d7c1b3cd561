'use strict';
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, fail, deferred, SYS } = require('./harness');

const localHeadButtons = (p) =>
  [...p.document.querySelectorAll('.space-head[data-space="local"] .space-actions button')];

describe('export', () => {
  const cases = [
    { name: 'saved', answer: '/home/u/velmora-backup.zip', cls: 'ok-msg', text: 'Backup salvato: /home/u/velmora-backup.zip' },
    { name: 'cancelled', answer: null, cls: 'err', text: '' },
    { name: 'a disk is mounted', answer: fail('Smonta i dischi prima di esportare.'), cls: 'err', text: 'Smonta i dischi prima di esportare.' },
    { name: 'a system error', answer: fail(SYS + 'No space left on device'), cls: 'err', text: 'No space left on device' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const p = await loadPage({ handlers: { export_backup: c.answer } });
      await p.signIn();
      // What an earlier action left in the line goes first.
      p.$('disks-err').textContent = 'vecchio';
      const [btn] = localHeadButtons(p);
      assert.equal(btn.textContent, 'Esporta backup');
      await p.click(btn);
      assert.equal(p.calls('export_backup').length, 1);
      assert.equal(p.$('disks-err').className, c.cls);
      assert.equal(p.text('disks-err'), c.text);
      // Errors stay in the line: no toast, no report dialog.
      assert.equal(p.visible('user-error-toast'), false);
    });
  }

  test('offered with a cloud account too, and no busy layer covers the save dialog', async () => {
    const wait = deferred();
    const p = await loadPage({
      handlers: { cloud_status: { connected: true, online: true, email: 'ada@example.com' }, email_verified: true, export_backup: () => wait.promise },
    });
    await p.signIn();
    const buttons = localHeadButtons(p).map((b) => b.textContent);
    assert.deepEqual(buttons, ['Esporta backup']);
    await p.click(localHeadButtons(p)[0]);
    await p.tick(5000);
    assert.equal(p.visible('busy'), false);
    wait.resolve('/tmp/b.zip');
    await p.flush();
    assert.equal(p.text('disks-err'), 'Backup salvato: /tmp/b.zip');
  });
});

describe('import', () => {
  const cases = [
    { name: 'restored', answer: '/home/u/ripristino', err: '', restarted: true },
    { name: 'cancelled', answer: null, err: '', restarted: false },
    { name: 'a disk is mounted', answer: fail('Smonta i dischi prima di importare.'), err: 'Smonta i dischi prima di importare.', restarted: false },
    { name: 'signed in', answer: fail('Esci prima di importare un backup.'), err: 'Esci prima di importare un backup.', restarted: false },
    { name: 'folder not empty', answer: fail('Scegli una cartella vuota per il ripristino.'), err: 'Scegli una cartella vuota per il ripristino.', restarted: false },
    { name: 'a system error', answer: fail(SYS + 'Permission denied'), err: 'Permission denied', restarted: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      let dir = '/home/u/.local/share/Velmora';
      const p = await loadPage({
        handlers: {
          space_dir: () => dir,
          import_backup: typeof c.answer === 'function' ? c.answer : () => { dir = c.answer; return c.answer; },
        },
      });
      const boots = p.calls('has_account').length;
      p.$('auth-err').textContent = 'vecchio';
      assert.equal(p.text('import-btn'), 'Importa backup…');
      assert.ok(p.$('import-btn').closest('.auth-help'));
      await p.click('import-btn');
      assert.equal(p.calls('import_backup').length, 1);
      assert.equal(p.text('auth-err'), c.err);
      assert.equal(p.$('auth-err').className, 'err');
      assert.equal(p.calls('has_account').length > boots, c.restarted);
      // After a restore the help panel names the restored folder.
      if (c.restarted) assert.equal(p.text('datadir-path'), '/home/u/ripristino');
      assert.equal(p.visible('user-error-toast'), false);
    });
  }
});

describe('progress', () => {
  test('the line text for each report', async () => {
    const p = await loadPage();
    const text = p.fn('backupProgressText');
    const cases = [
      ['export', 0, 0, 'Esportazione del backup…'],
      ['export', 0, 3 * 1048576, 'Esportazione del backup… 0 B / 3.0 MB (0%)'],
      ['export', 1048576, 3 * 1048576, 'Esportazione del backup… 1.0 MB / 3.0 MB (33%)'],
      ['import', 2 * 1073741824, 4 * 1073741824, 'Ripristino del backup… 2.00 GB / 4.00 GB (50%)'],
      ['import', 4 * 1073741824, 4 * 1073741824, 'Ripristino del backup… 4.00 GB / 4.00 GB (100%)'],
      // A report past its total never reads above it.
      ['import', 900, 512, 'Ripristino del backup… 512 B / 512 B (100%)'],
      ['other', 1, 2, ''],
    ];
    for (const [kind, done, total, want] of cases) assert.equal(text(kind, done, total), want, `${kind} ${done}/${total}`);
  });

  const runs = [
    { kind: 'export', cmd: 'export_backup', line: 'disks-err', answer: '/tmp/b.zip', after: 'Backup salvato: /tmp/b.zip', afterCls: 'ok-msg' },
    { kind: 'import', cmd: 'import_backup', line: 'auth-err', answer: null, after: '', afterCls: 'err' },
  ];
  for (const r of runs) {
    test(`${r.kind}: shown while the command runs, only its own, and gone with the answer`, async () => {
      const wait = deferred();
      const p = await loadPage({ handlers: { [r.cmd]: () => wait.promise } });
      if (r.kind === 'export') await p.signIn();
      const emit = (kind, done, total) => p.bridge.emit('backup-progress', { kind, done, total });
      // Nothing runs yet: a stray report is not shown.
      emit(r.kind, 1, 2);
      assert.equal(p.text(r.line), '');
      if (r.kind === 'export') await p.click(localHeadButtons(p)[0]);
      else await p.click('import-btn');
      emit(r.kind, 0, 2048);
      assert.equal(p.$(r.line).className, 'muted');
      assert.match(p.text(r.line), /… 0 B \/ 2\.0 KB \(0%\)$/);
      emit(r.kind === 'export' ? 'import' : 'export', 1024, 2048);
      assert.match(p.text(r.line), /\(0%\)$/);
      emit(r.kind, 2048, 2048);
      assert.match(p.text(r.line), /… 2\.0 KB \/ 2\.0 KB \(100%\)$/);
      wait.resolve(r.answer);
      await p.flush();
      assert.equal(p.text(r.line), r.after);
      assert.equal(p.$(r.line).className, r.afterCls);
      // A report that comes after the answer changes nothing.
      emit(r.kind, 2048, 2048);
      assert.equal(p.text(r.line), r.after);
    });
  }
});

describe('in a browser', () => {
  const exports = [
    { name: 'downloaded', answer: '/transfer/abc', cls: 'ok-msg', text: 'Backup scaricato dal browser: velmora-backup.zip', downloads: [{ address: '/transfer/abc', name: 'velmora-backup.zip' }] },
    { name: 'a disk is mounted', answer: fail('Smonta i dischi prima di esportare.'), cls: 'err', text: 'Smonta i dischi prima di esportare.', downloads: [] },
  ];
  for (const c of exports) {
    test(`export: ${c.name}`, async () => {
      const p = await loadPage({ pickers: 'browser', handlers: { export_backup_download: c.answer } });
      await p.signIn();
      await p.click(localHeadButtons(p)[0]);
      assert.equal(p.calls('export_backup').length, 0);
      assert.equal(p.calls('export_backup_download').length, 1);
      assert.deepEqual(p.bridge.downloads, c.downloads);
      assert.equal(p.$('disks-err').className, c.cls);
      assert.equal(p.text('disks-err'), c.text);
    });
  }

  // The archive from the browser's chooser, the folder typed, the upload,
  // the restore; each step can end the flow.
  const FOLDER = '/home/u/ripristino';
  const imports = [
    { name: 'restored', upload: 'ticket-1', restarted: true, err: '' },
    { name: 'the chooser closed', chooser: 'cancel', restarted: false, err: '', uploads: 0 },
    { name: 'the folder dialog called off', folder: 'Escape', restarted: false, err: '', uploads: 0 },
    { name: 'a folder with something in it', status: 'foreign', restarted: false, err: 'Scegli una cartella vuota per il ripristino.', uploads: 0 },
    { name: 'the upload refused', upload: fail('Il file è più grande dello spazio libero sul disco del programma.'), restarted: false, err: 'Il file è più grande dello spazio libero sul disco del programma.', imports: 0 },
    { name: 'the restore refused', answer: fail('Esci prima di importare un backup.'), restarted: false, err: 'Esci prima di importare un backup.' },
  ];
  for (const c of imports) {
    test(`import: ${c.name}`, async () => {
      const p = await loadPage({
        pickers: 'browser',
        upload: c.upload || 'ticket-1',
        handlers: {
          space_dir_status: c.status || 'empty',
          import_backup_upload: c.answer || (({ folder }) => folder),
        },
      });
      const boots = p.calls('has_account').length;
      await p.click('import-btn');
      assert.equal(p.calls('import_backup').length, 0);
      const input = p.$('backup-file');
      assert.equal(input.type, 'file');
      assert.equal(input.accept, '.zip,application/zip');
      const file = new p.window.File(['PK'], 'velmora-backup.zip');
      if (c.chooser === 'cancel') {
        input.dispatchEvent(new p.window.Event('cancel'));
      } else {
        Object.defineProperty(input, 'files', { value: [file], configurable: true });
        input.dispatchEvent(new p.window.Event('change'));
      }
      await p.flush();
      if (c.chooser !== 'cancel') {
        assert.equal(p.text('confirm-title'), 'Cartella vuota dove ripristinare il backup');
        await p.type('confirm-input', FOLDER);
        if (c.folder === 'Escape') await p.key('Escape', 'confirm-input');
        else await p.click('confirm-ok');
      }
      assert.equal(p.bridge.uploads.length, c.uploads ?? 1);
      if (p.bridge.uploads.length) {
        assert.equal(p.bridge.uploads[0].file, file);
        assert.deepEqual(p.calls('space_dir_status').map((x) => x.args), [{ path: FOLDER }]);
      }
      const restores = p.calls('import_backup_upload').map((x) => x.args);
      assert.deepEqual(restores, (c.imports ?? (c.uploads ?? 1)) ? [{ upload: 'ticket-1', folder: FOLDER }] : []);
      assert.equal(p.text('auth-err'), c.err);
      assert.equal(p.$('auth-err').className, 'err');
      assert.equal(p.calls('has_account').length > boots, c.restarted);
    });
  }

  test('import: the upload and the restore show their progress in turn', async () => {
    const sent = deferred();
    const restored = deferred();
    let progress;
    const p = await loadPage({
      pickers: 'browser',
      upload: (file, on) => { progress = on; return sent.promise; },
      handlers: { space_dir_status: 'empty', import_backup_upload: () => restored.promise },
    });
    await p.click('import-btn');
    const input = p.$('backup-file');
    Object.defineProperty(input, 'files', { value: [new p.window.File(['PK'], 'b.zip')], configurable: true });
    input.dispatchEvent(new p.window.Event('change'));
    await p.flush();
    await p.type('confirm-input', FOLDER);
    await p.click('confirm-ok');
    progress(1024, 4096);
    assert.equal(p.text('auth-err'), 'Caricamento del backup… 1.0 KB / 4.0 KB (25%)');
    assert.equal(p.$('auth-err').className, 'muted');
    p.bridge.emit('backup-progress', { kind: 'import', done: 1, total: 2 });  // not yet its turn
    assert.match(p.text('auth-err'), /^Caricamento/);
    sent.resolve('ticket-1');
    await p.flush();
    p.bridge.emit('backup-progress', { kind: 'import', done: 2048, total: 2048 });
    assert.equal(p.text('auth-err'), 'Ripristino del backup… 2.0 KB / 2.0 KB (100%)');
    restored.resolve(FOLDER);
    await p.flush();
    assert.equal(p.text('auth-err'), '');
  });
});
