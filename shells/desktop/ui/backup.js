'use strict';
// The backup archive of the data-space folder: saved from the disk view,
// restored from the sign-in view's help panel. The shell opens the native
// dialogs; the page only shows the outcome in the view's own line.

// The text of a refusal or failure, without the marker of system errors
// (these lines show the text itself, they offer no report).
function _backupErrText(e) {
  const text = errText(e);
  return text.startsWith(SYS_PREFIX) ? text.slice(SYS_PREFIX.length) : text;
}

// The command under way ('export' or 'import'): only its progress is shown,
// and nothing once its answer is in (an event can arrive after it).
let _backupRunning = null;

const _BACKUP_PROGRESS = {
  export: { line: 'disks-err', label: 'Esportazione del backup…' },
  import: { line: 'auth-err', label: 'Ripristino del backup…' },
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

async function _runBackupCommand(kind) {
  _backupRunning = kind;
  try {
    return await invoke(kind === 'export' ? 'export_backup' : 'import_backup');
  } finally {
    _backupRunning = null;
  }
}

async function exportBackup() {
  const line = $('disks-err');
  line.className = 'err';
  line.textContent = '';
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

async function importBackup() {
  const line = $('auth-err');
  line.className = 'err';
  line.textContent = '';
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
