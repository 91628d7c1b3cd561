'use strict';
// The backup archive of the data-space folder: saved from the disk view,
// restored from the sign-in view's help panel. In the window the shell opens
// the native dialogs and the page only shows the outcome in the view's own
// line; in a browser the archive is downloaded and uploaded by the browser.

// The text of a refusal or failure, without the marker of system errors
// (these lines show the text itself, they offer no report).
function _backupErrText(e) {
  const text = errText(e);
  return text.startsWith(SYS_PREFIX) ? text.slice(SYS_PREFIX.length) : text;
}

// The work under way ('export', 'import', 'move' of the data-space folder,
// or 'upload' of an archive): only its progress is shown, and nothing once
// its answer is in (an event can arrive after it).
let _backupRunning = null;

const _BACKUP_PROGRESS = {
  export: { line: 'disks-err', label: 'Esportazione del backup…' },
  import: { line: 'auth-err', label: 'Ripristino del backup…' },
  move: { line: 'auth-err', label: 'Spostamento dei dati…' },
  upload: { line: 'auth-err', label: 'Caricamento del backup…' },
};

function backupProgressText(kind, done, total) {
  const what = _BACKUP_PROGRESS[kind];
  if (!what) return '';
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  if (t <= 0) return what.label;
  const pct = Math.min(100, Math.floor((d * 100) / t));
  return what.label + ' ' + fmt(Math.min(d, t)) + ' / ' + fmt(t) + ' (' + pct + '%)';
}

function onBackupProgress(p) {
  if (!p || p.kind !== _backupRunning || !_BACKUP_PROGRESS[p.kind]) return;
  const line = $(_BACKUP_PROGRESS[p.kind].line);
  line.className = 'muted';
  line.textContent = backupProgressText(p.kind, p.done, p.total);
}

_listen('backup-progress', (e) => onBackupProgress(e && e.payload));

async function _runBackupCommand(kind, cmd, args) {
  _backupRunning = kind;
  try {
    return await invoke(cmd || (kind === 'export' ? 'export_backup' : 'import_backup'), args);
  } finally {
    _backupRunning = null;
  }
}

// The archive's name in the browser's downloads.
const BACKUP_NAME = 'velmora-backup.zip';

async function exportBackup() {
  const line = $('disks-err');
  line.className = 'err';
  line.textContent = '';
  if (browserPickers()) {
    await _exportDownload(line);
    return;
  }
  let path;
  try {
    path = await _runBackupCommand('export');
  } catch (e) {
    line.className = 'err';
    line.textContent = _backupErrText(e);
    return;
  }
  if (path === null || path === undefined) {
    line.className = 'err';
    line.textContent = '';
    return;
  }
  line.className = 'ok-msg';
  line.textContent = 'Backup salvato: ' + path;
}

// The archive written by the program, then downloaded by the browser from
// the one-time address it is offered at.
async function _exportDownload(line) {
  let address;
  try {
    address = await _runBackupCommand('export', 'export_backup_download');
  } catch (e) {
    line.className = 'err';
    line.textContent = _backupErrText(e);
    return;
  }
  _bridge.download(address, BACKUP_NAME);
  line.className = 'ok-msg';
  line.textContent = 'Backup scaricato dal browser: ' + BACKUP_NAME;
}

// The browser's file chooser for an archive: the file, or null when closed
// without one.
function _chooseArchive() {
  let input = $('backup-file');
  if (!input) {
    input = document.createElement('input');
    input.type = 'file';
    input.id = 'backup-file';
    input.accept = '.zip,application/zip';
    input.hidden = true;
    document.body.append(input);
  }
  input.value = '';
  return new Promise((resolve) => {
    const done = (file) => {
      input.removeEventListener('change', onChange);
      input.removeEventListener('cancel', onCancel);
      resolve(file);
    };
    const onChange = () => done(input.files && input.files.length ? input.files[0] : null);
    const onCancel = () => done(null);
    input.addEventListener('change', onChange);
    input.addEventListener('cancel', onCancel);
    input.click();
  });
}

// The archive from the browser's chooser, the folder typed, the archive
// uploaded to the program and restored there.
async function _importUpload(line) {
  const file = await _chooseArchive();
  if (!file) return;
  const folder = await askFolder({ title: 'Cartella vuota dove ripristinare il backup' });
  if (folder === null) return;
  try {
    // Known before the upload: a folder with something in it is refused by
    // the program anyway.
    if (await invoke('space_dir_status', { path: folder }) !== 'empty') {
      line.textContent = 'Scegli una cartella vuota per il ripristino.';
      return;
    }
    _backupRunning = 'upload';
    let ticket;
    try {
      ticket = await _bridge.upload(file, (sent, total) => onBackupProgress({ kind: 'upload', done: sent, total }));
    } finally {
      _backupRunning = null;
    }
    await _runBackupCommand('import', 'import_backup_upload', { upload: ticket, folder });
  } catch (e) {
    line.className = 'err';
    line.textContent = _backupErrText(e);
    return;
  }
  line.className = 'err';
  line.textContent = '';
  await boot();
}

async function importBackup() {
  const line = $('auth-err');
  line.className = 'err';
  line.textContent = '';
  if (browserPickers()) {
    await _importUpload(line);
    return;
  }
  let folder;
  try {
    folder = await _runBackupCommand('import');
  } catch (e) {
    line.className = 'err';
    line.textContent = _backupErrText(e);
    return;
  }
  // The progress line goes, whatever the answer.
  line.className = 'err';
  line.textContent = '';
  if (folder === null || folder === undefined) return;
  // Another folder holds another account: the page starts over.
  await boot();
}

// The local space's head offers the export first, whatever the account.
function backupLocalActions() {
  const btn = _el('button', 'ghost small', 'Esporta backup');
  btn.addEventListener('click', () => { exportBackup(); });
  return [btn];
}

// The import button of the help panel, right after the data-folder line.
(function installImportButton() {
  let btn = $('import-btn');
  if (!btn) {
    btn = _el('button', 'ghost small', 'Importa backup…');
    btn.id = 'import-btn';
    const row = document.querySelector('.auth-help .datadir');
    if (row) row.after(btn);
    else if ($('forgot-btn')) $('forgot-btn').before(btn);
    else return;
  }
  btn.addEventListener('click', () => { importBackup(); });
})();
