'use strict';
// The data-space folder of the sign-in view's help panel: pick another
// folder, ask what the folder change needs asking, switch and start again.

// In a browser the program has no pickers to show: files and folders are
// chosen with the browser's own means (what the bridge says it is).
function browserPickers() {
  return !!_bridge && _bridge.pickers === 'browser';
}

const FOLDER_HINT = 'Scrivi il percorso completo della cartella (inizia con /).';

// A folder typed into the dialog's field: the text, or null when called off.
// Only a full path is taken: a relative one would land wherever the program
// was started from.
function askFolder(opts = {}) {
  const o = { title: 'Cartella', message: FOLDER_HINT, value: '', confirmText: 'Continua', ...opts };
  return _enqueueDialog((answer) => {
    const ok = $('confirm-ok');
    const cancel = $('confirm-cancel');
    const input = $('confirm-input');
    _fillDialog(o.title, o.message);
    cancel.classList.remove('hidden');
    cancel.textContent = 'Annulla';
    ok.textContent = o.confirmText;
    ok.classList.remove('danger');
    input.value = o.value;
    input.placeholder = '/home/…';
    input.classList.remove('hidden');
    const typed = () => input.value.trim();
    const fits = () => typed().startsWith('/');
    const gate = () => { ok.disabled = !fits(); };
    gate();
    input.addEventListener('input', gate);
    const unwire = _wire(() => answer(null), {
      ok: () => { if (fits()) answer(typed()); },
      key: (e) => {
        if (e.key === 'Escape') { _stopKey(e); answer(null); } else if (e.key === 'Enter' && fits()) { _stopKey(e); answer(typed()); }
      },
    });
    $('confirm-overlay').classList.remove('hidden');
    setTimeout(() => input.focus(), 0);
    return () => {
      $('confirm-overlay').classList.add('hidden');
      input.classList.add('hidden');
      input.value = '';
      ok.disabled = false;
      input.removeEventListener('input', gate);
      unwire();
    };
  }, null);
}

async function changeDataDir() {
  const err = $('auth-err');
  err.className = 'err';
  err.textContent = '';
  try {
    let path;
    if (browserPickers()) {
      path = await askFolder({ title: 'Scegli la cartella dello spazio dati Velmora', value: await invoke('space_dir') });
    } else {
      path = await invoke('pick_space_dir');
    }
    if (path === null || path === undefined) return;
    const status = await invoke('space_dir_status', { path });
    let moveData = false;
    if (status === 'foreign') {
      const go = await confirmDialog({
        title: 'Cartella non vuota',
        message: 'La cartella contiene già altri file e non è uno spazio Velmora.\n\n'
          + 'Velmora vi salverà i suoi dati cifrati accanto ai tuoi file (senza toccarli). Continuare?',
        confirmText: 'Continua',
      });
      if (!go) return;
    } else if (status === 'empty') {
      const current = await invoke('space_dir');
      if (await invoke('space_dir_status', { path: current }) === 'velmora') {
        moveData = await confirmDialog({
          title: 'Spostare i dati?',
          message: 'Spostare i dati esistenti nella nuova cartella?\n\n'
            + '«Sposta» = i dischi vengono spostati qui (la vecchia cartella verrà svuotata dei dati Velmora).\n'
            + '«Non spostare» = riparti da una cartella vuota (i dati restano dove sono).',
          confirmText: 'Sposta',
          cancelText: 'Non spostare',
        });
      }
    }
    // A move takes a while: its progress shows in this line, as a backup's.
    await _runBackupCommand('move', 'set_space_dir', { path, moveData: moveData === true });
    err.textContent = '';
    await boot();
  } catch (e) {
    err.className = 'err';
    err.textContent = errText(e);
  }
}

(function wireDataDir() {
  const b = $('datadir-btn');
  if (b) b.addEventListener('click', changeDataDir);
})();
