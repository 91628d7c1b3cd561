'use strict';
// The account side of the page: the cloud chip and its menu, the account
// drawer (cloud link, e-mail verification, password, recovery key, close and
// lock settings, disconnection), the two-step verification section and the
// security key's PIN / "touch your key" dialog. Uses app.js's helpers.

/* ------------------------------------------------------------ account bar */

let cloudAbilitato = false;
let drawerFocusPrec = null;
let _pwCloseTimer = null;

const CLOUD_ONLY = ['sec-stato', 'cloud-enroll', 'sec-pericolo', 'sec-mfa'];
const DRAWER_SECTIONS = ['sec-pw', 'sec-rk', 'sec-mfa', 'sec-chiusura'];
const PW_CLOSE_DELAY = 1300;

function _say(id, text, cls = 'err') {
  const m = $(id);
  m.className = cls;
  m.textContent = text;
}

async function refreshAccountBar() {
  let st = { connected: false, online: false, email: null };
  try {
    const r = await invoke('cloud_status');
    if (r) st = r;
  } catch (_) { /* drawn as not connected */ }
  const connected = st.connected === true;
  const online = connected && st.online === true;
  cloudAbilitato = connected;
  const chip = $('cloud-chip');
  const email = st.email ? String(st.email) : '';
  let verified = true;
  if (online) {
    try { verified = (await invoke('email_verified')) !== false; } catch (_) { verified = true; }
  }
  if (online) {
    chip.textContent = '☁ ' + email + (verified ? '' : ' ⚠');
  } else if (connected) {
    chip.textContent = '📴 ' + email + ' (offline)';
  } else {
    chip.textContent = '☁ Abilita cloud';
    $('cloud-menu').classList.add('hidden');
  }
  chip.classList.toggle('connected', connected);
  chip.classList.toggle('unverified', online && !verified);
  $('menu-verify').classList.toggle('hidden', !(online && !verified));
}

function _cloudSections(connected) {
  $('cloud-enroll').classList.toggle('hidden', connected);
  $('sec-mfa').classList.toggle('hidden', !connected);
  $('sec-pericolo').classList.toggle('hidden', !connected);
}

async function refreshCloudStatus() {
  let st;
  try {
    st = await invoke('cloud_status');
  } catch (_) {
    cloudAbilitato = false;
    $('cloud-status').textContent = 'Cloud non attivo.';
    _cloudSections(false);
    $('verify-banner').classList.add('hidden');
    return;
  }
  const connected = !!(st && st.connected === true);
  const online = connected && st.online === true;
  const email = connected && st.email ? String(st.email) : '';
  cloudAbilitato = connected;
  let text = 'Cloud non attivo. Abilitalo una volta: poi si riattiva da sé a ogni sblocco.';
  if (online) text = 'Attivo, connesso come ' + email + '.';
  else if (connected) {
    text = '📴 Offline (cache) come ' + email
      + ' — navighi, apri ciò che è in cache e modifichi; le modifiche si sincronizzano da sole quando torni online.';
  }
  $('cloud-status').textContent = text;
  _cloudSections(connected);
  $('cloud-disconnect').disabled = !connected;
  let banner = false;
  if (online) {
    try { banner = (await invoke('email_verified')) === false; } catch (_) { banner = false; }
  }
  $('verify-banner').classList.toggle('hidden', !banner);
}

function confirmDisconnect() {
  return confirmDialog({
    title: "Scollegare l'account?",
    confirmText: 'Scollega',
    cancelText: 'Annulla',
    danger: true,
    message: "Questo scollega l'account Velmora da questo dispositivo: dovrai ri-abilitarlo con la password.\n\n"
      + 'I dischi NON vengono persi (restano sul cloud).\n\n'
      + "Nota: per lavorare offline non serve scollegarsi — basta sbloccare l'app senza connessione.",
  });
}

/* ----------------------------------------------------------------- drawer */

function drawerAperto() {
  return $('account-drawer').classList.contains('open');
}

function openAccountDrawer({ sezione = null, soloLocale } = {}) {
  const reduced = soloLocale === undefined ? !cloudAbilitato : !!soloLocale;
  drawerFocusPrec = document.activeElement;
  $('cloud-menu').classList.add('hidden');
  _say('cloud-msg', '');
  $('drawer-title').textContent = reduced ? 'Questo PC' : 'Account Velmora';
  for (const id of CLOUD_ONLY) $(id).classList.toggle('hidden', reduced);
  $('account-drawer').classList.add('open');
  $('drawer-scrim').classList.add('open');
  if (!reduced) refreshCloudStatus();
  refreshCloseAction();
  for (const id of DRAWER_SECTIONS) $(id).open = id === sezione;
  const target = sezione ? $(sezione).querySelector('.drawer-sec-body input, .drawer-sec-body select, .drawer-sec-body button')
    : $('drawer-close');
  if (target) target.focus();
}

function openCloudPanel() { openAccountDrawer({ soloLocale: false }); }
function openPasswordPanel() { openAccountDrawer({ sezione: 'sec-pw' }); }
function openRecoveryPanel() { openAccountDrawer({ sezione: 'sec-rk' }); }

function clearPwFields() {
  for (const id of ['pw-cur', 'pw-new', 'pw-new2']) $(id).value = '';
}

function _clearRecoveryResult() {
  $('rk-result').classList.add('hidden');
  $('rk-value').textContent = '';
}

function closeAccountDrawer() {
  $('account-drawer').classList.remove('open');
  $('drawer-scrim').classList.remove('open');
  clearPwFields();
  $('rk-cur').value = '';
  for (const id of DRAWER_SECTIONS) $(id).open = false;
  _clearRecoveryResult();
  const prev = drawerFocusPrec;
  drawerFocusPrec = null;
  if (prev && document.contains(prev) && typeof prev.focus === 'function') prev.focus();
}

// A lock or a sign-out: the drawer closes with nothing typed or shown left.
function resetAccount() {
  if (_pwCloseTimer) { clearTimeout(_pwCloseTimer); _pwCloseTimer = null; }
  closeAccountDrawer();
  $('cloud-menu').classList.add('hidden');
  cloudAbilitato = false;
  for (const id of ['cloud-msg', 'pw-msg', 'rk-msg', 'mfa-msg', 'close-action-msg', 'lock-suspend-msg']) _say(id, '');
  $('mfa-lista').replaceChildren();
  $('mfa-dispositivi').replaceChildren();
}

// The buttons of the "Questo PC" head while no cloud account is linked: the
// credentials are then the data space's alone.
function accountLocalActions(connected) {
  if (connected) return [];
  const b = (label, fn) => {
    const btn = _el('button', 'ghost small', label);
    btn.addEventListener('click', fn);
    return btn;
  };
  return [b('Cambia password', openPasswordPanel), b('Recovery key', openRecoveryPanel)];
}

/* --------------------------------------------------------- password change */

function updatePwPanel() {
  const nw = $('pw-new').value;
  const s = pwStrength(nw);
  const label = $('pw-new-strength');
  label.textContent = s.label;
  label.className = 'pw-strength' + (s.cls ? ' ' + s.cls : '');
  const match = $('pw-new2').value !== '' && $('pw-new2').value === nw;
  $('pw-new2').classList.toggle('match', match);
  $('pw-save').disabled = !($('pw-cur').value !== '' && nw.length >= MIN_PW && match && s.cls !== 'weak');
}

function preparaPassword() {
  if (_pwCloseTimer) { clearTimeout(_pwCloseTimer); _pwCloseTimer = null; }
  _say('pw-msg', '');
  clearPwFields();
  updatePwPanel();
}

async function onPwSave() {
  const nw = $('pw-new').value;
  const stop = (text) => _say('pw-msg', text);
  _say('pw-msg', '');
  if (nw.length < MIN_PW) return stop('La nuova password deve avere almeno 8 caratteri.');
  if (pwStrength(nw).cls === 'weak') return stop('Password troppo debole: aumenta lunghezza e varietà (min. "media").');
  if (nw !== $('pw-new2').value) return stop('Le nuove password non coincidono.');
  try {
    await invoke('change_password', { current: $('pw-cur').value, newPassword: nw });
  } catch (e) {
    return stop(errText(e));
  }
  _say('pw-msg', 'Password aggiornata.', 'ok-msg');
  clearPwFields();
  updatePwPanel();
  if (_pwCloseTimer) clearTimeout(_pwCloseTimer);
  _pwCloseTimer = setTimeout(() => {
    _pwCloseTimer = null;
    $('sec-pw').open = false;
  }, PW_CLOSE_DELAY);
}

/* ------------------------------------------------------------ recovery key */

async function preparaRecovery() {
  _say('rk-msg', '');
  $('rk-cur').value = '';
  _clearRecoveryResult();
  try {
    const has = await invoke('has_recovery');
    $('rk-status').textContent = has === true
      ? 'Recovery key già impostata. Rigenerandola, la precedente smetterà di funzionare.'
      : 'Nessuna recovery key impostata.';
  } catch (_) {
    $('rk-status').textContent = '';
  }
}

async function onRkGen() {
  _say('rk-msg', '');
  let key;
  try {
    key = await invoke('generate_recovery', { current: $('rk-cur').value });
  } catch (e) {
    _say('rk-msg', errText(e));
    return;
  }
  $('rk-value').textContent = String(key);
  $('rk-result').classList.remove('hidden');
  $('rk-cur').value = '';
  $('rk-status').textContent = 'Recovery key impostata.';
}

/* ------------------------------------------------------ e-mail verification */

function upperCaseKeepingCaret(field) {
  const at = field.selectionStart;
  const up = field.value.toUpperCase();
  if (up === field.value) return;
  field.value = up;
  if (at !== null && at !== undefined) field.setSelectionRange(at, at);
}

async function onVerifySend() {
  _say('cloud-msg', '');
  try {
    await invoke('request_email_verification');
  } catch (e) {
    _say('cloud-msg', errText(e));
    return;
  }
  infoDialog('Ti abbiamo inviato un codice di verifica via email. Inseriscilo qui sotto e premi Conferma.');
}

async function onVerifyConfirm() {
  _say('cloud-msg', '');
  const code = $('verify-code').value.trim().toUpperCase();
  if (!code) { _say('cloud-msg', 'Inserisci il codice ricevuto via email.'); return; }
  try {
    await invoke('confirm_email', { code });
  } catch (e) {
    _say('cloud-msg', errText(e));
    return;
  }
  $('verify-code').value = '';
  await refreshCloudStatus();
  await refreshAccountBar();
  await infoDialog('Email verificata. Grazie!');
}

/* ------------------------------------------------------ enrolment, unlink */

async function onCloudConnect() {
  _say('cloud-msg', '');
  const email = $('cloud-email').value.trim();
  const password = $('cloud-pw').value;
  if (!email || !password) { _say('cloud-msg', 'Compila email e password.'); return; }
  try {
    await invoke('cloud_connect', { email, password });
  } catch (e) {
    _say('cloud-msg', errText(e));
    return;
  }
  $('cloud-pw').value = '';
  await refreshCloudStatus();
  await refreshAccountBar();
  await loadDisks();
}

async function onDrawerDisconnect() {
  if (!(await confirmDisconnect())) return;
  try {
    await invoke('cloud_disconnect');
    await refreshCloudStatus();
    await refreshAccountBar();
    await loadDisks();
  } catch (e) {
    _say('cloud-msg', errText(e));
  }
}

async function onMenuDisconnect() {
  $('cloud-menu').classList.add('hidden');
  if (!(await confirmDisconnect())) return;
  try {
    await invoke('cloud_disconnect');
    await refreshAccountBar();
    await refreshCloudStatus();
    await loadDisks();
  } catch (_) { /* the menu reports nothing */ }
}

async function onChipClick(e) {
  e.stopPropagation();
  let connected = false;
  try {
    const st = await invoke('cloud_status');
    connected = !!(st && st.connected === true);
  } catch (_) { connected = false; }
  if (connected) $('cloud-menu').classList.toggle('hidden');
  else openCloudPanel();
}

/* -------------------------------------------------- close and lock settings */

async function refreshCloseAction() {
  try { $('close-action').value = await invoke('close_action_get'); } catch (_) { /* kept */ }
  try { $('lock-on-suspend').checked = (await invoke('lock_on_suspend_get')) === true; } catch (_) { /* kept */ }
}

async function onCloseAction() {
  _say('close-action-msg', '');
  try {
    await invoke('close_action_set', { action: $('close-action').value });
  } catch (e) {
    _say('close-action-msg', errText(e));
    await refreshCloseAction();
  }
}

async function onLockOnSuspend() {
  _say('lock-suspend-msg', '');
  try {
    await invoke('lock_on_suspend_set', { enabled: $('lock-on-suspend').checked });
  } catch (e) {
    _say('lock-suspend-msg', errText(e));
    await refreshCloseAction();
  }
}

/* ------------------------------------------------- two-step verification */

const MFA_POLITICHE = [
  'mai su questo PC, una volta collegato', 'una volta al mese', 'una volta a settimana',
  'una volta al giorno', 'a ogni accesso a internet',
];

function dataLocale(secs) {
  return new Date(Number(secs) * 1000).toLocaleDateString('it-IT');
}

function preparaMfa() {
  _say('mfa-msg', '');
  $('mfa-nome').value = '';
  return refreshMfa();
}

function _mfaRow(text, label, fn) {
  const row = _el('div', 'row');
  const b = _el('button', 'ghost', label);
  b.addEventListener('click', fn);
  row.append(_el('span', '', text), b);
  return row;
}

async function refreshMfa() {
  $('mfa-lista').replaceChildren();
  let st;
  try {
    st = await invoke('mfa_stato');
  } catch (e) {
    $('mfa-status').textContent = '';
    _say('mfa-msg', errText(e));
    return;
  }
  const keys = Array.isArray(st.passkey) ? st.passkey : [];
  const devices = Array.isArray(st.dispositivi) ? st.dispositivi : [];
  const n = keys.length;
  const active = n > 0;
  const label = MFA_POLITICHE[st.politica] ?? '';
  $('mfa-status').textContent = active
    ? 'Attiva — ' + n + (n === 1 ? ' passkey registrata' : ' passkey registrate') + '. Richiesta ' + label + '.'
    : 'Non attiva. Oggi per collegare un computer nuovo bastano email e password.';
  $('mfa-suggerimento').classList.toggle('hidden', n !== 1);
  $('mfa-recovery-avviso').classList.toggle('hidden', !active);
  $('mfa-avanzate').classList.toggle('hidden', !active);
  $('mfa-politica').value = String(st.politica);
  $('mfa-aggiungi').disabled = st.disponibile === false;
  if (st.disponibile === false) {
    $('mfa-status').textContent = 'Questo computer non offre un modo per registrare una passkey (nessuna chiavetta di sicurezza collegata).';
  }
  for (const [id, nome, at] of keys) {
    $('mfa-lista').append(_mfaRow('🔑 ' + nome + ' — registrata il ' + dataLocale(at), 'Rimuovi',
      () => rimuoviPasskey(id, nome, n === 1)));
  }
  const box = $('mfa-dispositivi');
  box.replaceChildren();
  if (devices.length > 0) {
    const head = _el('p', 'muted small', 'Computer che non devono più confermare');
    head.style.marginTop = '12px';
    box.append(head);
    for (const [id, nome, since, until] of devices) {
      const text = '💻 ' + nome + ' — dal ' + dataLocale(since) + (until ? ', fino al ' + dataLocale(until) : '');
      box.append(_mfaRow(text, 'Revoca', () => revocaDispositivo(id)));
    }
  }
}

async function revocaDispositivo(id) {
  _say('mfa-msg', '');
  try {
    await invoke('mfa_revoca_dispositivo', { id });
  } catch (e) {
    _say('mfa-msg', errText(e));
    return;
  }
  await refreshMfa();
}

async function onMfaAggiungi() {
  _say('mfa-msg', '');
  const nome = $('mfa-nome').value.trim() || 'Passkey';
  const btn = $('mfa-aggiungi');
  btn.disabled = true;
  try {
    await invoke('mfa_aggiungi_passkey', { nome });
    $('mfa-nome').value = '';
    _say('mfa-msg', 'Passkey registrata.', 'ok-msg');
    await refreshMfa();
  } catch (e) {
    _say('mfa-msg', errText(e));
  } finally {
    btn.disabled = false;
  }
}

async function rimuoviPasskey(id, nome, ultima) {
  const ok = await confirmDialog({
    title: 'Rimuovere la passkey?',
    confirmText: 'Rimuovi',
    cancelText: 'Annulla',
    danger: true,
    message: '"' + nome + '"' + (ultima
      ? " è l'ultima registrata: rimuovendola, la verifica in due passaggi si disattiva e per collegare un computer nuovo torneranno a bastare email e password."
      : ' non potrà più essere usata per confermare l\'accesso.'),
  });
  if (!ok) return;
  _say('mfa-msg', '');
  try {
    await invoke('mfa_rimuovi_passkey', { id });
  } catch (e) {
    _say('mfa-msg', errText(e));
    return;
  }
  await refreshMfa();
}

async function onMfaPolitica() {
  _say('mfa-msg', '');
  try {
    await invoke('mfa_politica', { politica: Number($('mfa-politica').value) });
  } catch (e) {
    _say('mfa-msg', errText(e));
  }
  await refreshMfa();
}

/* ------------------------------------------- security key: PIN and touch */

// Linux draws no dialog for a security key: the program asks for its PIN
// with "passkey-pin-request" and waits for `passkey_pin`; "passkey-touch"
// says whether the key waits for a touch. The PIN never stays in the page.
let _pinOpen = false;

function _pinShow() {
  $('passkey-overlay').classList.remove('hidden');
}

function _pinHideIfIdle() {
  if (!_pinOpen && $('passkey-touch').classList.contains('hidden')) $('passkey-overlay').classList.add('hidden');
}

function openPinDialog(payload) {
  _pinOpen = true;
  $('passkey-pin').value = '';
  $('passkey-pin-row').classList.remove('hidden');
  $('passkey-msg').textContent = payload && payload.ritentativo ? 'PIN non corretto: riprova.' : '';
  _pinShow();
  $('passkey-pin').focus();
}

function answerPin(pin) {
  if (!_pinOpen) return;
  _pinOpen = false;
  $('passkey-pin').value = '';
  $('passkey-pin-row').classList.add('hidden');
  $('passkey-msg').textContent = '';
  _pinHideIfIdle();
  _rawInvoke('passkey_pin', { pin }).catch(() => {});
}

function onPasskeyTouch(payload) {
  const on = !!(payload && payload.attivo);
  $('passkey-touch').classList.toggle('hidden', !on);
  if (on) _pinShow(); else _pinHideIfIdle();
}

function onPinConfirm() {
  const pin = $('passkey-pin').value;
  if (!pin) { $('passkey-msg').textContent = 'Inserisci il PIN della chiavetta.'; return; }
  answerPin(pin);
}

/* ----------------------------------------------------------------- wiring */

$('cloud-chip').addEventListener('click', onChipClick);
for (const id of ['menu-verify', 'menu-manage']) {
  $(id).addEventListener('click', () => {
    $('cloud-menu').classList.add('hidden');
    openCloudPanel();
  });
}
$('menu-disconnect').addEventListener('click', onMenuDisconnect);
// The diagnostics and feedback dialogs are the status family's (status.js
// opens them from the same click); the menu only closes.
for (const id of ['menu-diag', 'menu-feedback']) {
  $(id).addEventListener('click', () => { $('cloud-menu').classList.add('hidden'); });
}
document.addEventListener('click', (e) => {
  if (!$('cloud-wrap').contains(e.target)) $('cloud-menu').classList.add('hidden');
});
$('drawer-close').addEventListener('click', closeAccountDrawer);
$('drawer-scrim').addEventListener('click', closeAccountDrawer);
// Capture phase, before the page's own Escape handler: the drawer closes only
// when no dialog lies above it.
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !drawerAperto()) return;
  for (const o of document.querySelectorAll('.debug-overlay')) if (!o.classList.contains('hidden')) return;
  e.preventDefault();
  closeAccountDrawer();
}, true);

$('sec-pw').addEventListener('toggle', () => { if ($('sec-pw').open) preparaPassword(); });
$('sec-rk').addEventListener('toggle', () => { if ($('sec-rk').open) preparaRecovery(); else _clearRecoveryResult(); });
$('sec-mfa').addEventListener('toggle', () => { if ($('sec-mfa').open) preparaMfa(); });
for (const id of ['pw-cur', 'pw-new', 'pw-new2']) $(id).addEventListener('input', updatePwPanel);
$('pw-save').addEventListener('click', onPwSave);
$('pw-cancel').addEventListener('click', () => {
  clearPwFields();
  updatePwPanel();
  $('sec-pw').open = false;
});
$('rk-gen').addEventListener('click', onRkGen);
$('rk-value').addEventListener('click', () => {
  const sel = window.getSelection && window.getSelection();
  if (!sel) return;
  const range = document.createRange();
  range.selectNodeContents($('rk-value'));
  sel.removeAllRanges();
  sel.addRange(range);
});
$('verify-send').addEventListener('click', onVerifySend);
$('verify-code').addEventListener('input', () => upperCaseKeepingCaret($('verify-code')));
$('verify-confirm').addEventListener('click', onVerifyConfirm);
$('cloud-connect').addEventListener('click', onCloudConnect);
$('cloud-disconnect').addEventListener('click', onDrawerDisconnect);
$('close-action').addEventListener('change', onCloseAction);
$('lock-on-suspend').addEventListener('change', onLockOnSuspend);
$('mfa-aggiungi').addEventListener('click', onMfaAggiungi);
$('mfa-politica').addEventListener('change', onMfaPolitica);
$('passkey-pin-ok').addEventListener('click', onPinConfirm);
$('passkey-pin-cancel').addEventListener('click', () => answerPin(null));
$('passkey-pin').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') { _stopKey(e); onPinConfirm(); }
  if (e.key === 'Escape') { _stopKey(e); answerPin(null); }
});
_listen('passkey-pin-request', (e) => openPinDialog(e && e.payload));
_listen('passkey-touch', (e) => onPasskeyTouch(e && e.payload));
