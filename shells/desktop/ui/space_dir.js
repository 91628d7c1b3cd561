'use strict';
// The data-space folder of the sign-in view's help panel: pick another
// folder, ask what the folder change needs asking, switch and start again.

async function changeDataDir() {
  const err = $('auth-err');
  err.className = 'err';
  err.textContent = '';
  try {
    const path = await invoke('pick_space_dir');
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
    await invoke('set_space_dir', { path, moveData: moveData === true });
    await boot();
  } catch (e) {
    err.textContent = errText(e);
  }
}

(function wireDataDir() {
  const b = $('datadir-btn');
  if (b) b.addEventListener('click', changeDataDir);
})();
