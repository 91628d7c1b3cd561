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

async function exportBackup() {
  const line = $('disks-err');
  line.className = 'err';
  line.textContent = '';
  let path;
  try {
    path = await invoke('export_backup');
  } catch (e) {
    line.className = 'err';
    line.textContent = _backupErrText(e);
    return;
  }
  if (path === null || path === undefined) return;
  line.className = 'ok-msg';
  line.textContent = 'Backup salvato: ' + path;
}

async function importBackup() {
  const line = $('auth-err');
  line.className = 'err';
  line.textContent = '';
  let folder;
  try {
    folder = await invoke('import_backup');
  } catch (e) {
    line.className = 'err';
    line.textContent = _backupErrText(e);
    return;
  }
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
