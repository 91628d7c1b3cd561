'use strict';
// The disk edit dialog (name and description of a closed disk), the question
// before converting a disk stored in an earlier data format, and the card's
// notices for such a disk and for a brought disk whose access was revoked.

const DISK_DESC_MAX = 200;
// Code points, as the program counts: a character outside the basic plane
// (two UTF-16 units) counts once.
const cpLen = (s) => Array.from(String(s)).length;
let diskEditTarget = null;

function _deCounter() {
  const desc = $('de-desc');
  let n = cpLen(desc.value);
  if (n > DISK_DESC_MAX) {
    desc.value = Array.from(desc.value).slice(0, DISK_DESC_MAX).join('');
    n = DISK_DESC_MAX;
  }
  $('de-count').textContent = String(n);
  $('de-count').parentElement.classList.toggle('near', n >= DISK_DESC_MAX - 20);
}

function _deSaveState() {
  $('de-save').disabled = $('de-name').value.trim() === '';
}

function openDiskEdit(d) {
  diskEditTarget = { name: d.name, space: d.space === 'cloud' ? 'cloud' : 'local' };
  $('de-name').value = d.name;
  $('de-desc').value = d.description || '';
  $('de-msg').textContent = '';
  _deCounter();
  _deSaveState();
  $('disk-edit-panel').classList.remove('hidden');
  $('de-name').focus();
}

function closeDiskEdit() {
  $('disk-edit-panel').classList.add('hidden');
  diskEditTarget = null;
}

async function _deSave() {
  const target = diskEditTarget;
  if (!target) return;
  const newName = $('de-name').value.trim();
  const description = $('de-desc').value.trim();
  $('de-msg').textContent = '';
  if (newName === '') {
    $('de-msg').textContent = 'Il nome non può essere vuoto.';
    return;
  }
  if (cpLen(description) > DISK_DESC_MAX) {
    $('de-msg').textContent = 'La descrizione supera i ' + DISK_DESC_MAX + ' caratteri.';
    return;
  }
  const save = $('de-save');
  const label = save.textContent;
  save.disabled = true;
  save.textContent = 'Salvo…';
  try {
    await invoke('rename_disk', {
      name: target.name, space: target.space, newName, description: description === '' ? null : description,
    });
    closeDiskEdit();
    await loadDisks();
  } catch (e) {
    $('de-msg').textContent = String(e);
  } finally {
    save.disabled = false;
    save.textContent = label;
  }
}

async function chiediConversione(name, space) {
  const ok = await confirmDialog({
    title: 'Formato del disco',
    message: 'Il disco "' + name + '" usa un formato precedente di Velmora.\n\n'
      + 'Puoi continuare a usarlo così com\'è: funziona normalmente.\n\n'
      + 'Se lo converti, sfrutterà il formato nuovo — ma le versioni più vecchie di Velmora, su altri PC, '
      + 'non riusciranno più ad aprirlo. La conversione non si può annullare.',
    confirmText: 'Converti',
    cancelText: 'Non ora',
  });
  if (!ok) return false;
  try {
    await invoke('convert_disk_format', { name, space });
    return true;
  } catch (e) {
    handleError(e);
    return false;
  }
}

// The link command of each OAuth provider's label; the brought-storage
// dialog's own table when the page has it.
const _RECONNECT_CMDS = { Dropbox: 'dropbox_connect', 'Google Drive': 'gdrive_connect', OneDrive: 'onedrive_connect' };
function _reconnectCmd(label) {
  const table = typeof PROVIDER_CONNECT_CMD === 'object' && PROVIDER_CONNECT_CMD ? PROVIDER_CONNECT_CMD : _RECONNECT_CMDS;
  return Object.prototype.hasOwnProperty.call(table, label) ? table[label] : undefined;
}

function _notice(text, buttonText, onClick) {
  const box = _el('div', 'disk-reauth');
  box.append(_el('span', 'disk-reauth-msg', text));
  const b = _el('button', 'warn', buttonText);
  b.addEventListener('click', () => onClick(b));
  box.append(b);
  return box;
}

async function _reconnect(d, space, button) {
  $('disks-err').textContent = '';
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Autorizza nel browser…';
  try {
    const cmd = _reconnectCmd(d.byo_provider);
    if (!cmd) throw 'Provider senza riconnessione OAuth: ' + (d.byo_provider || '?');
    await invoke(cmd);
    await invoke('reconnect_byo_disk', { name: d.name, space });
    await loadDisks();
  } catch (e) {
    $('disks-err').textContent = String(e);
    button.disabled = false;
    button.textContent = label;
  }
}

// The card's notices, above its actions row.
function diskEditCardParts(d, space, card, actions) {
  if (d.formato_da_convertire) {
    card.insertBefore(_notice('Questo disco usa un formato precedente.', 'Converti', async () => {
      try {
        await chiediConversione(d.name, space);
      } finally {
        await loadDisks();
      }
    }), actions);
  }
  if (d.needs_reauth) {
    const who = d.byo_provider || 'cloud';
    card.insertBefore(_notice('⚠ Accesso a ' + who + ' revocato: riconnetti per riprendere.', 'Riconnetti',
      (b) => _reconnect(d, space, b)), actions);
  }
}

(function wireDiskEdit() {
  const panel = $('disk-edit-panel');
  if (!panel) return;
  $('de-desc').addEventListener('input', _deCounter);
  $('de-name').addEventListener('input', _deSaveState);
  $('de-cancel').addEventListener('click', closeDiskEdit);
  panel.addEventListener('click', (e) => { if (e.target === panel) closeDiskEdit(); });
  $('de-save').addEventListener('click', _deSave);
})();
