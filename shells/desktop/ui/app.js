'use strict';
// Velmora's page. Every read and change goes through a named command of the
// program (window.__VELMORA__); the page keeps no data of its own.

/* ------------------------------------------------------------------ frame */

const $ = (id) => document.getElementById(id);

const SYS_PREFIX = '\u0001SYS\u0001';
const NO_BRIDGE = 'Collegamento con il programma non disponibile.';
const DRIVES = ['E:', 'F:', 'G:', 'N:', 'O:', 'P:', 'W:', 'X:', 'Y:', 'Z:'];
// Pickers, silent polls, service probes and OAuth waits: a spinner would
// cover the user's own interaction or flash during background work.
const NO_BUSY = new Set([
  'pick_space_dir', 'export_backup', 'import_backup', 'live_file_version_export',
  'export_backup_download', 'import_backup_upload',
  'offline_notice', 'upload_status', 'reclaim_active', 'pending_status', 'oauth_linked',
  'cloud_probe', 'cloud_server_reachable',
  'dropbox_connect', 'dropbox_connect_cancel', 'gdrive_connect', 'gdrive_connect_cancel',
  'onedrive_connect', 'onedrive_connect_cancel',
]);

const _bridge = window.__VELMORA__;
let _busyN = 0;
let _busyTimer = null;
let _userErrTimer = null;
let _lastSysErr = { msg: '', at: 0 };
// Raised each time the page returns to its start: work begun before a lock or
// a sign-out checks it and draws nothing afterwards.
let _sessionEpoch = 0;

// True from a call that found no program until the next call that reaches it.
let _linkLost = false;

function _rawInvoke(cmd, args) {
  return new Promise((resolve, reject) => {
    if (!_bridge || typeof _bridge.invoke !== 'function') {
      reject(NO_BRIDGE);
      return;
    }
    try {
      const p = args === undefined ? _bridge.invoke(cmd) : _bridge.invoke(cmd, args);
      Promise.resolve(p).then((v) => {
        if (_linkLost) _linkBack();
        resolve(v);
      }, (e) => {
        if (e === NO_BRIDGE) _markLinkLost();
        reject(e);
      });
    } catch (e) {
      reject(e);
    }
  });
}

// Without the program nothing the cards say can be trusted: a drive may have
// gone with it. Every card says so until the program answers again.
function _markLinkLost() {
  if (_linkLost) return;
  _linkLost = true;
  for (const b of document.querySelectorAll('#disk-list .mount-badge')) {
    b.className = 'badge mount-badge';
    b.textContent = 'stato sconosciuto';
  }
  for (const c of document.querySelectorAll('#disk-list .disk')) c.classList.add('link-lost');
}

function _linkBack() {
  _linkLost = false;
  if (typeof loadDisks === 'function' && !$('disks').classList.contains('hidden')) loadDisks(true);
}

function _listen(event, handler) {
  if (!_bridge || typeof _bridge.listen !== 'function') return;
  try {
    Promise.resolve(_bridge.listen(event, handler)).catch(() => {});
  } catch (_) { /* no events without a bridge */ }
}

function _busyStart() {
  _busyN += 1;
  if (_busyN === 1 && !_busyTimer) {
    _busyTimer = setTimeout(() => {
      _busyTimer = null;
      if (_busyN > 0) $('busy').classList.remove('hidden');
    }, 250);
  }
}

function _busyEnd() {
  if (_busyN > 0) _busyN -= 1;
  if (_busyN === 0) {
    if (_busyTimer) {
      clearTimeout(_busyTimer);
      _busyTimer = null;
    }
    $('busy').classList.add('hidden');
  }
}

function invoke(cmd, args) {
  if (NO_BUSY.has(cmd)) return _rawInvoke(cmd, args);
  _busyStart();
  return _rawInvoke(cmd, args).finally(_busyEnd);
}

async function withBusy(fn) {
  _busyStart();
  try {
    return await fn();
  } finally {
    _busyEnd();
  }
}

function errText(e) {
  if (e !== null && typeof e === 'object' && e.message !== undefined) return String(e.message);
  return String(e);
}

function handleError(e) {
  const text = errText(e);
  if (text.startsWith(SYS_PREFIX)) systemErrorPopup(text.slice(SYS_PREFIX.length));
  else showUserError(text);
}

function showUserError(msg) {
  const toast = $('user-error-toast');
  if (!toast) return;
  toast.textContent = String(msg);
  toast.classList.remove('hidden', 'fading');
  if (_userErrTimer) clearTimeout(_userErrTimer);
  _userErrTimer = setTimeout(() => {
    toast.classList.add('fading');
    _userErrTimer = setTimeout(() => {
      _userErrTimer = null;
      toast.classList.add('hidden');
    }, 400);
  }, 6000);
}

async function systemErrorPopup(msg) {
  const now = Date.now();
  if (msg === _lastSysErr.msg && now - _lastSysErr.at < 3000) return;
  _lastSysErr = { msg, at: now };
  try {
    const send = await confirmDialog({
      title: 'Si è verificato un problema imprevisto',
      message: msg + '\n\nVuoi inviarci un report tecnico per aiutarci a risolverlo? Contiene solo dati tecnici — niente nomi o contenuti dei tuoi file.',
      confirmText: 'Invia',
      cancelText: 'Chiudi',
    });
    if (!send) return;
    await invoke('send_diag_report', { context: msg });
    await infoDialog('Segnalazione inviata. Grazie.', { title: 'Inviato' });
  } catch (_) {
    // A failing report must never start a loop of error popups.
  }
}

/* In-page dialogs. The three share one overlay, so requests wait in a queue
   and each is answered exactly once; a return to the start answers them all
   as cancelled. */

const _dlgQueue = [];
let _dlgActive = null;

function _enqueueDialog(open, cancelValue) {
  return new Promise((resolve) => {
    _dlgQueue.push({ open, cancelValue, resolve, close: null, answer: null });
    _dlgNext();
  });
}

function _dlgNext() {
  if (_dlgActive || _dlgQueue.length === 0) return;
  const req = _dlgQueue.shift();
  _dlgActive = req;
  req.answer = (value) => {
    if (_dlgActive !== req) return;
    _dlgActive = null;
    req.close();
    req.resolve(value);
    _dlgNext();
  };
  req.close = req.open(req.answer);
}

function cancelDialogs() {
  for (const req of _dlgQueue.splice(0)) req.resolve(req.cancelValue);
  if (_dlgActive) _dlgActive.answer(_dlgActive.cancelValue);
}

function _stopKey(e) {
  e.preventDefault();
  e.stopImmediatePropagation();
}

function _fillDialog(title, message) {
  $('confirm-title').textContent = title;
  $('confirm-msg').textContent = message;
}

function _wire(answer, handlers) {
  const ok = $('confirm-ok');
  const cancel = $('confirm-cancel');
  const onOk = () => handlers.ok(answer);
  const onCancel = () => answer(false);
  const onKey = (e) => handlers.key(e, answer);
  ok.addEventListener('click', onOk);
  cancel.addEventListener('click', onCancel);
  document.addEventListener('keydown', onKey, true);
  return () => {
    ok.removeEventListener('click', onOk);
    cancel.removeEventListener('click', onCancel);
    document.removeEventListener('keydown', onKey, true);
  };
}

function confirmDialog(opts = {}) {
  const o = { title: 'Conferma', message: '', confirmText: 'Conferma', cancelText: 'Annulla', danger: false, ...opts };
  return _enqueueDialog((answer) => {
    const ok = $('confirm-ok');
    const cancel = $('confirm-cancel');
    _fillDialog(o.title, o.message);
    cancel.classList.remove('hidden');
    $('confirm-input').classList.add('hidden');
    ok.disabled = false;
    ok.textContent = o.confirmText;
    cancel.textContent = o.cancelText;
    ok.classList.toggle('danger', !!o.danger);
    const unwire = _wire(answer, {
      ok: (a) => a(true),
      key: (e, a) => {
        if (e.key === 'Escape') { _stopKey(e); a(false); } else if (e.key === 'Enter') { _stopKey(e); a(true); }
      },
    });
    $('confirm-overlay').classList.remove('hidden');
    ok.focus();
    return () => {
      $('confirm-overlay').classList.add('hidden');
      unwire();
    };
  }, false);
}

function infoDialog(message, opts = {}) {
  const o = { title: 'Avviso', okText: 'OK', danger: false, ...opts };
  return _enqueueDialog((answer) => {
    const ok = $('confirm-ok');
    const cancel = $('confirm-cancel');
    _fillDialog(o.title, message);
    cancel.classList.add('hidden');
    ok.textContent = o.okText;
    ok.classList.toggle('danger', !!o.danger);
    const unwire = _wire(() => answer(undefined), {
      ok: (a) => a(),
      key: (e, a) => {
        if (e.key === 'Escape' || e.key === 'Enter') { _stopKey(e); a(); }
      },
    });
    $('confirm-overlay').classList.remove('hidden');
    ok.focus();
    return () => {
      $('confirm-overlay').classList.add('hidden');
      cancel.classList.remove('hidden');
      unwire();
    };
  }, undefined);
}

// `extra` (an element) sits under the message only while this dialog is
// open, so a queued request never shows it under another dialog.
function confirmTypeName(requiredName, opts = {}) {
  const o = { title: 'Conferma', message: '', confirmText: 'Elimina definitivamente', extra: null, ...opts };
  return _enqueueDialog((answer) => {
    const ok = $('confirm-ok');
    const cancel = $('confirm-cancel');
    const input = $('confirm-input');
    _fillDialog(o.title, o.message);
    if (o.extra) $('confirm-msg').after(o.extra);
    cancel.classList.remove('hidden');
    cancel.textContent = 'Annulla';
    ok.textContent = o.confirmText;
    ok.classList.add('danger');
    input.value = '';
    input.placeholder = requiredName;
    input.classList.remove('hidden');
    const matches = () => input.value === requiredName;
    const gate = () => { ok.disabled = !matches(); };
    gate();
    input.addEventListener('input', gate);
    const unwire = _wire(answer, {
      ok: (a) => { if (matches()) a(true); },
      key: (e, a) => {
        if (e.key === 'Escape') { _stopKey(e); a(false); } else if (e.key === 'Enter' && matches()) { _stopKey(e); a(true); }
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
      if (o.extra) o.extra.remove();
      unwire();
    };
  }, false);
}

async function act(fn) {
  $('disks-err').textContent = '';
  const epoch = _sessionEpoch;
  try {
    await withBusy(async () => {
      await fn();
      if (epoch === _sessionEpoch) await loadDisks();
    });
  } catch (e) {
    handleError(e);
  }
}

function hideUserError() {
  if (_userErrTimer) clearTimeout(_userErrTimer);
  _userErrTimer = null;
  $('user-error-toast').classList.add('hidden');
}

function show(view) {
  const disks = view === 'disks';
  // An error of the view being left says nothing about the next one.
  if (view === 'auth') hideUserError();
  $('auth').classList.toggle('hidden', view !== 'auth');
  for (const id of ['disks', 'account-bar', 'bottom-bar']) $(id).classList.toggle('hidden', !disks);
  if (typeof statusOnShow === 'function') statusOnShow(view);
}

// A count with its noun: Italian nouns change from one to many.
function plural(n, one, many) {
  return n + ' ' + (Number(n) === 1 ? one : many);
}

function fmt(b) {
  const fixed = (v, d) => (Math.round(v * 10 ** d) / 10 ** d).toFixed(d);
  if (b < 1024) return b + ' B';
  if (b < 1048576) return fixed(b / 1024, 1) + ' KB';
  if (b < 1073741824) return fixed(b / 1048576, 1) + ' MB';
  return fixed(b / 1073741824, 2) + ' GB';
}

const _HTML_ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => _HTML_ESC[c]);
}

function _el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/* --------------------------------------------------------- boot, sign-in */

let creating = false;
const MIN_PW = 8;
const _sideDialogs = new Set();

// Nothing secret outlives a lock or a sign-out: every dialog is answered as
// cancelled, every overlay closed, every field and every card emptied.
function resetToStart() {
  _sessionEpoch += 1;
  disksGen += 1;
  cancelDialogs();
  for (const cancel of [..._sideDialogs]) cancel();
  stopReclaimPoll();
  for (const o of document.querySelectorAll('.debug-overlay')) o.classList.add('hidden');
  $('recover-panel').classList.add('hidden');
  for (const i of document.querySelectorAll('input')) {
    if (i.type === 'checkbox') continue;
    i.value = '';
  }
  $('recovery-ack').checked = false;
  $('recovery-value').textContent = '';
  $('pw2').classList.remove('match');
  for (const id of ['disk-list', 'create-types', 'disk-trash-body']) $(id).replaceChildren();
  for (const id of ['disks-err', 'create-err', 'disk-trash-err', 'auth-err', 'rec-msg', 'verify-ov-msg', 'no-match']) {
    $(id).textContent = '';
  }
  $('no-match').classList.add('hidden');
  diskNames = [];
  updateClearX();
  if (typeof resetAccount === 'function') resetAccount();
  if (typeof resetByo === 'function') resetByo();
}

function pwStrength(pw) {
  if (!pw) return { label: '', cls: '' };
  let score = 0;
  if (pw.length >= 8) score += 1;
  if (pw.length >= 12) score += 1;
  if (/[a-z]/.test(pw) && /[A-Z]/.test(pw)) score += 1;
  if (/[0-9]/.test(pw)) score += 1;
  if (/[^A-Za-z0-9]/.test(pw)) score += 1;
  if (score <= 2) return { label: 'debole', cls: 'weak' };
  if (score === 3) return { label: 'media', cls: 'medium' };
  return { label: 'forte', cls: 'strong' };
}

function updateAuthBtn() {
  const btn = $('auth-btn');
  const strength = $('pw-strength');
  const pw2 = $('pw2');
  if (!creating) {
    strength.textContent = '';
    strength.className = 'pw-strength';
    pw2.classList.remove('match');
    btn.disabled = false;
    return;
  }
  const pw = $('pw').value;
  const s = pwStrength(pw);
  strength.textContent = s.label;
  strength.className = 'pw-strength' + (s.cls ? ' ' + s.cls : '');
  const match = pw2.value !== '' && pw2.value === pw;
  pw2.classList.toggle('match', match);
  const emailOk = !$('auth-cloud').checked || $('auth-email').value.trim().includes('@');
  btn.disabled = !($('ack').checked && pw.length >= MIN_PW && match && s.cls !== 'weak' && emailOk);
}

function attachCapsWarn(id) {
  const field = $(id);
  if (!field) return;
  const warn = _el('div', 'caps-warn hidden', '⚠ Caps Lock attivo');
  const parent = field.parentElement;
  if (parent && parent.classList.contains('pw-wrap')) parent.after(warn);
  else field.after(warn);
  const check = (e) => {
    const on = typeof e.getModifierState === 'function' && e.getModifierState('CapsLock');
    warn.classList.toggle('hidden', !on);
  };
  field.addEventListener('keydown', check);
  field.addEventListener('keyup', check);
  field.addEventListener('blur', () => warn.classList.add('hidden'));
}

async function checkWinfsp() {
  try {
    const ok = await invoke('winfsp_installed');
    $('winfsp-banner').classList.toggle('hidden', ok === true);
  } catch (_) { /* banner left as it is */ }
}

async function showDataDir() {
  try {
    const dir = await invoke('space_dir');
    $('datadir-path').textContent = dir;
    $('datadir-path').title = dir;
  } catch (_) { /* the line stays empty */ }
}

async function boot() {
  resetToStart();
  invoke('app_version').then((v) => { $('version').textContent = 'v' + v; }, () => {});
  await checkWinfsp();
  try {
    const has = await invoke('has_account');
    creating = !has;
    $('auth-title').textContent = creating ? 'Crea il tuo account' : 'Accedi';
    $('auth-hint').textContent = creating
      ? 'Primo avvio: scegli una password. Cifra tutti i tuoi dischi.'
      : 'Inserisci la password per sbloccare i tuoi dischi.';
    $('auth-btn').textContent = creating ? 'Crea account' : 'Accedi';
    $('pw2').classList.toggle('hidden', !creating);
    $('create-extra').classList.toggle('hidden', !creating);
    $('ack').checked = false;
    $('auth-cloud').checked = true;
    $('auth-email').value = '';
    $('auth-email').classList.remove('hidden');
    updateAuthBtn();
    await showDataDir();
    show('auth');
    $('pw').focus();
  } catch (e) {
    $('status').textContent = 'Errore: ' + errText(e);
  }
}

function _sideDialog(setup) {
  return new Promise((resolve) => {
    let cleanup = null;
    const finish = (value) => {
      if (!_sideDialogs.has(finish)) return;
      _sideDialogs.delete(finish);
      cleanup();
      resolve(value);
    };
    _sideDialogs.add(finish);
    cleanup = setup(finish);
  });
}

function recoveryKeyDialog(key, mandatory) {
  return _sideDialog((finish) => {
    const done = $('recovery-done');
    const skip = $('recovery-skip');
    const copy = $('recovery-copy');
    const ackBox = $('recovery-ack');
    $('recovery-value').textContent = key;
    ackBox.checked = false;
    done.disabled = true;
    copy.textContent = 'Copia';
    skip.classList.toggle('hidden', !!mandatory);
    const onAck = () => { done.disabled = !ackBox.checked; };
    const onDone = () => finish(true);
    const onSkip = () => finish(false);
    const onCopy = () => {
      try {
        navigator.clipboard.writeText(key).then(() => { copy.textContent = 'Copiato ✓'; }, () => {});
      } catch (_) { /* no clipboard: ignored */ }
    };
    const onKey = (e) => {
      if (!$('confirm-overlay').classList.contains('hidden')) return; // a confirmation above takes the keys
      if (e.key === 'Escape') {
        _stopKey(e);
        if (!mandatory) finish(false);
      } else if (e.key === 'Enter' && !done.disabled) {
        _stopKey(e);
        finish(true);
      }
    };
    ackBox.addEventListener('change', onAck);
    done.addEventListener('click', onDone);
    skip.addEventListener('click', onSkip);
    copy.addEventListener('click', onCopy);
    document.addEventListener('keydown', onKey, true);
    $('recovery-overlay').classList.remove('hidden');
    return () => {
      $('recovery-overlay').classList.add('hidden');
      $('recovery-value').textContent = '';
      ackBox.checked = false;
      ackBox.removeEventListener('change', onAck);
      done.removeEventListener('click', onDone);
      skip.removeEventListener('click', onSkip);
      copy.removeEventListener('click', onCopy);
      document.removeEventListener('keydown', onKey, true);
    };
  });
}

function verifyEmailDialog(email) {
  return _sideDialog((finish) => {
    const msg = $('verify-ov-msg');
    const code = $('verify-ov-code');
    $('verify-ov-email').textContent = email || '';
    code.value = '';
    msg.textContent = '';
    const say = (text, cls) => { msg.textContent = text; msg.className = cls; };
    const onConfirm = async () => {
      const c = code.value.trim().toUpperCase();
      if (!c) { say('Inserisci il codice.', 'err'); return; }
      try {
        await invoke('confirm_email', { code: c });
        finish(true);
      } catch (_) {
        say('Codice non valido o scaduto.', 'err');
      }
    };
    const onResend = async () => {
      try {
        await invoke('request_email_verification');
        say('Nuovo codice inviato (se non lo vedi, controlla lo spam).', 'muted small');
      } catch (e) {
        say(errText(e), 'err');
      }
    };
    const onLater = () => finish(false);
    $('verify-ov-confirm').addEventListener('click', onConfirm);
    $('verify-ov-resend').addEventListener('click', onResend);
    $('verify-ov-later').addEventListener('click', onLater);
    $('verify-overlay').classList.remove('hidden');
    code.focus();
    return () => {
      $('verify-overlay').classList.add('hidden');
      code.value = '';
      $('verify-ov-confirm').removeEventListener('click', onConfirm);
      $('verify-ov-resend').removeEventListener('click', onResend);
      $('verify-ov-later').removeEventListener('click', onLater);
    };
  });
}

async function _createAccount(pw, epoch) {
  const err = $('auth-err');
  const fail = (text) => { err.textContent = text; return false; };
  if (pw.length < MIN_PW) return fail('La password deve avere almeno 8 caratteri.');
  if (pwStrength(pw).cls === 'weak') return fail('Password troppo debole: aggiungi lunghezza, maiuscole/minuscole, cifre o simboli.');
  if (!$('ack').checked) return fail('Devi confermare di aver capito.');
  if ($('pw2').value !== pw) return fail('Le password non coincidono.');
  const wantCloud = $('auth-cloud').checked;
  const email = $('auth-email').value.trim();
  if (wantCloud && !email.includes('@')) {
    return fail("Inserisci un'email valida per la registrazione (o togli la spunta 'account Velmora').");
  }
  try {
    await invoke('create', { password: pw });
  } catch (e) {
    return fail(errText(e));
  }
  let cloudConnected = false;
  if (wantCloud) {
    try {
      await invoke('cloud_connect', { email, password: pw });
      cloudConnected = true;
    } catch (e) {
      await infoDialog('Account locale creato. Non è stato possibile collegare l\'account Velmora ora (' + errText(e)
        + '). Potrai collegarlo dal pannello Account Velmora quando il server sarà raggiungibile.', { title: 'Cloud non collegato' });
    }
  }
  if (epoch !== _sessionEpoch) return false;
  let hasKey = false;
  try { hasKey = (await invoke('has_recovery')) === true; } catch (_) { hasKey = false; }
  if (epoch !== _sessionEpoch) return false;
  if (hasKey) {
    if (cloudConnected) {
      await infoDialog('Account Velmora già esistente: questo dispositivo è stato collegato. Recovery key e dati restano quelli del primo dispositivo.',
        { title: 'Dispositivo collegato' });
    }
  } else {
    let key = null;
    try {
      key = await invoke('generate_recovery', { current: pw });
    } catch (e) {
      await infoDialog('Non è stato possibile generare la recovery key ora (' + errText(e)
        + "). Generala appena possibile dal pannello 'Recovery key'.", { title: 'Recovery key' });
    }
    if (key !== null && epoch === _sessionEpoch) await recoveryKeyDialog(String(key), wantCloud);
  }
  if (epoch !== _sessionEpoch) return false;
  if (cloudConnected) {
    try {
      if ((await invoke('email_verified')) === false && epoch === _sessionEpoch) await verifyEmailDialog(email);
    } catch (_) { /* verification can wait */ }
  }
  return epoch === _sessionEpoch;
}

async function onAuthClick() {
  const err = $('auth-err');
  err.className = 'err';
  err.textContent = '';
  const pw = $('pw').value;
  const epoch = _sessionEpoch;
  let restored = false;
  try {
    if (creating) {
      if (!(await _createAccount(pw, epoch))) return;
    } else {
      try {
        restored = (await invoke('login', { password: pw })) === true;
      } catch (e) {
        err.textContent = errText(e);
        return;
      }
      if (epoch !== _sessionEpoch) return;
    }
    for (const id of ['pw', 'pw2', 'auth-email']) $(id).value = '';
    $('ack').checked = false;
    updateAuthBtn();
    await openDisks();
    startReclaimPoll();
    if (restored) {
      await infoDialog('Il file identità principale risultava mancante ed è stato recuperato automaticamente da una copia di sicurezza. Come precauzione, fai un Export backup dei tuoi dischi.',
        { title: '⚠️ Accesso ripristinato' });
    }
  } catch (e) {
    err.textContent = errText(e);
  }
}

async function onRecoverSave() {
  const msg = $('rec-msg');
  msg.className = 'err';
  msg.textContent = '';
  const np = $('rec-np').value;
  if (np.length < 8) { msg.textContent = 'La nuova password deve avere almeno 8 caratteri.'; return; }
  if (np !== $('rec-np2').value) { msg.textContent = 'Le nuove password non coincidono.'; return; }
  try {
    await invoke('recover', { recoveryKey: $('rec-key').value, newPassword: np });
  } catch (e) {
    msg.textContent = errText(e);
    return;
  }
  $('recover-panel').classList.add('hidden');
  await boot();
  $('auth-err').className = 'ok-msg';
  $('auth-err').textContent = 'Password reimpostata. Accedi con la nuova password.';
}

/* ---------------------------------------------------- disk list, filters */

let diskNames = [];
let spaceFilter = 'all';
let disksGen = 0;
// One free-letter list per drawn list, shared by its cards.
let _freeDrives = null;
// The letter choices drawn once per list, copied into each card's select.
let _letterOptions = null;

async function openDisks() {
  show('disks');
  // The account bar and the list ask for different things: both at once.
  await Promise.all([typeof refreshAccountBar === 'function' ? refreshAccountBar() : null, loadDisks()]);
}

function _setSpaceFilter(space) {
  spaceFilter = space;
  for (const seg of $('space-filter').querySelectorAll('.seg')) {
    seg.classList.toggle('active', seg.dataset.space === space);
  }
}

async function loadDisks(silent = false) {
  const call = silent ? _rawInvoke : invoke;
  const gen = ++disksGen;
  const err = $('disks-err');
  err.className = 'err';
  err.textContent = '';
  // The free letters and the cloud state are asked for with the listing, so
  // the cards are drawn complete as soon as it arrives.
  const letters = invoke('free_drives');
  letters.catch(() => { /* each card falls back on its own */ });
  const cloudState = call('cloud_status').catch(() => null);
  let disks;
  try {
    disks = await call('list_disks');
  } catch (e) {
    if (gen === disksGen) err.textContent = errText(e);
    return;
  }
  let connected = false;
  let email = '';
  const st = await cloudState;
  if (st && st.connected === true) {
    connected = true;
    if (st.email) email = String(st.email);
  }
  if (gen !== disksGen) return;
  // Nothing is awaited from here on, so two reloads never interleave.
  const list = $('disk-list');
  _freeDrives = letters;
  _letterOptions = null;
  $('empty').classList.add('hidden');
  list.replaceChildren();
  // Built off the page and added at once: one layout for the whole list.
  const out = document.createDocumentFragment();
  disks = Array.isArray(disks) ? disks : [];
  const cloud = disks.filter((d) => d.space === 'cloud');
  const local = disks.filter((d) => d.space !== 'cloud');
  const section = (space, headText, hint, items) => {
    const head = _el('div', 'space-head');
    head.dataset.space = space;
    head.append(_el('span', '', headText));
    if (space === 'local') {
      const actions = [
        ...(typeof backupLocalActions === 'function' ? backupLocalActions() : []),
        ...(typeof accountLocalActions === 'function' ? accountLocalActions(connected) : []),
      ];
      if (actions.length) {
        const box = _el('span', 'space-actions');
        box.append(...actions);
        head.append(box);
      }
    }
    out.append(head);
    if (items.length === 0) {
      const p = _el('p', 'muted small space-hint', hint);
      p.dataset.space = space;
      out.append(p);
    } else {
      for (const d of items) out.append(diskCard(d));
    }
  };
  if (connected || cloud.length > 0) {
    section('cloud', email ? '☁ Velmora — ' + email : '☁ Velmora', 'Nessun disco cloud. Creane uno qui sopra.', cloud);
  }
  section('local', '💻 Questo PC', 'Nessun disco locale. Creane uno qui sopra.', local);
  list.append(out);
  $('space-filter').classList.toggle('hidden', !connected);
  if (!connected && spaceFilter !== 'all') _setSpaceFilter('all');
  diskNames = disks.map((d) => String(d.name).trim().toLowerCase());
  updateCreateBtn();
  filterDisks();
  refreshDiskTrashBtn();
}

function filterDisks() {
  const q = $('new-name').value.trim().toLowerCase();
  let shown = 0;
  for (const child of $('disk-list').children) {
    const space = child.dataset.space;
    if (space === undefined) continue;
    const spaceOk = spaceFilter === 'all' || spaceFilter === space;
    if (child.classList.contains('disk')) {
      const visible = spaceOk && (q === '' || (child.dataset.name || '').includes(q));
      child.classList.toggle('hidden', !visible);
      if (visible) shown += 1;
    } else {
      child.classList.toggle('hidden', !spaceOk);
    }
  }
  const noMatch = $('no-match');
  if (shown === 0 && q !== '') {
    noMatch.textContent = 'Nessun disco corrisponde a «' + q + '».';
    noMatch.classList.remove('hidden');
  } else {
    noMatch.textContent = '';
    noMatch.classList.add('hidden');
  }
}

// A disk just created must be in sight: the search text that prefilled its
// name goes, and a space filter that would hide it opens to every space.
function revealCreated(space) {
  $('new-name').value = '';
  updateClearX();
  if (spaceFilter !== 'all' && spaceFilter !== space) _setSpaceFilter('all');
  filterDisks();
}

function updateCreateBtn() {
  $('create-btn').disabled = false;
}

function updateClearX() {
  $('clear-name').classList.toggle('hidden', $('new-name').value.length === 0);
}

/* ------------------------------------------------------------- disk card */

function _badge(cls, text) {
  return _el('span', cls ? 'badge ' + cls : 'badge', text);
}

// Where the drive is: the letter names a folder, shown whole and copied on a click.
function _mountPath(p) {
  const line = _el('button', 'disk-path ghost small tip', '📁 ' + p);
  line.dataset.tip = 'Copia il percorso';
  line.addEventListener('click', () => {
    try {
      navigator.clipboard.writeText(p).then(() => { line.dataset.tip = 'Percorso copiato ✓'; }, () => {});
    } catch (_) { /* no clipboard: the path stays readable */ }
  });
  return line;
}

function _typeBadge(d) {
  if (d.space !== 'cloud') return _badge('badge-local', 'Locale');
  if (!d.is_byo) return _badge('badge-velmora', 'Velmora');
  return _badge('badge-byo', d.byo_provider ? 'BYO · ' + d.byo_provider : 'BYO');
}

function _button(text, cls, onClick) {
  const b = _el('button', cls, text);
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

function _deleteImmediately(d) {
  return d.space === 'local' || d.is_byo === true;
}

function diskCard(d) {
  const space = d.space === 'cloud' ? 'cloud' : 'local';
  const card = _el('div', 'card disk ' + (space === 'cloud' ? 'disk-cloud' : 'disk-local'));
  card.dataset.name = String(d.name).toLowerCase();
  card.dataset.space = space;
  const head = _el('div', 'disk-head');
  const title = _el('strong', 'disk-name', d.name);
  title.title = d.name;
  head.append(title);
  card.append(head);

  if (d.reclaiming) {
    card.classList.add('reclaiming');
    const total = Number(d.reclaiming_total) || 0;
    const done = Number(d.reclaiming_done) || 0;
    if (d.reclaiming_error) {
      head.append(_badge('', '⚠ eliminazione non riuscita'));
      if (d.description) card.append(_el('div', 'disk-desc', d.description));
      card.append(_el('div', 'muted small disk-reclaim-error', 'La pulizia dei blocchi dal tuo storage si è interrotta: '
        + d.reclaiming_error + '. I blocchi non sono più decifrabili; riprovo al prossimo accesso.'));
      return card;
    }
    head.append(_badge('', '🧹 in eliminazione…' + (total > 0 ? ' ' + done + ' / ' + plural(total, 'blocco', 'blocchi') : '')));
    if (d.description) card.append(_el('div', 'disk-desc', d.description));
    const note = _el('div', 'muted small', 'Sto ripulendo dal tuo storage i blocchi ormai ');
    note.append(_el('strong', '', 'non più decifrabili'),
      document.createTextNode(' (la chiave è già stata distrutta). Se chiudi l\'app, riprende al prossimo accesso.'));
    card.append(note);
    return card;
  }

  if (d.damaged) {
    head.append(_badge('', '⚠ danneggiato'));
    card.append(_el('div', 'muted small', 'Questo disco non si apre (stato in un formato incompatibile o corrotto). Eliminalo e, se serve, ricrealo.'));
    const actions = _el('div', 'disk-actions');
    actions.append(_button('🗑 Elimina', 'danger', () => deleteDamaged(d)));
    card.append(actions);
    return card;
  }

  head.append(_typeBadge(d));
  if (d.mounted_on) {
    head.append(_badge('ok mount-badge', 'montato su ' + d.mounted_on));
  } else {
    head.append(_badge('mount-badge', 'non montato'));
  }
  if (d.mounted_on && d.mount_path) card.append(_mountPath(d.mount_path));
  if (d.description) {
    const desc = _el('div', 'disk-desc', d.description);
    desc.title = d.description;
    card.append(desc);
  }
  card.append(_el('div', 'muted small', (d.files || 0) + ' file · ' + plural(d.dirs || 0, 'cartella', 'cartelle') + ' · '
    + fmt(d.logical_bytes || 0) + ' logici · ' + fmt(d.physical_bytes || 0) + ' fisici'));
  const actions = _el('div', 'disk-actions');
  card.append(actions);
  if (d.mounted_on) mountedActions(d, space, actions);
  else unmountedActions(d, space, actions);
  if (typeof cloudCardParts === 'function') cloudCardParts(d, space, card, actions);
  if (typeof diskEditCardParts === 'function') diskEditCardParts(d, space, card, actions);
  return card;
}

function mountedActions(d, space, actions) {
  actions.append(_button('Apri', '', async () => {
    try {
      await invoke('open_in_explorer', { name: d.name, space });
    } catch (e) {
      $('disks-err').textContent = errText(e);
    }
  }));
  actions.append(_button('Chiudi', 'ghost', () => act(() => unmountThenMaybePublish(d.name, space))));
  if (space === 'cloud') actions.append(_button('🕘 Cronologia', 'ghost', () => openVersions(d.name, space)));
}

function unmountThenMaybePublish(name, space) {
  return invoke('unmount_disk', { name, space });
}

function unmountedActions(d, space, actions) {
  const sel = _el('select', 'drive-select');
  const mount = _button('Apri', '', async () => {
    let legacy = false;
    await act(async () => {
      legacy = (await invoke('mount_disk', { name: d.name, drive: sel.value, space })) === true;
    });
    // Asked once the busy layer is gone, so the question takes clicks.
    if (legacy && typeof chiediConversione === 'function') {
      try {
        await chiediConversione(d.name, space);
      } finally {
        await loadDisks();
      }
    }
  });
  mount.disabled = true;
  actions.append(sel, mount);
  const fill = (letters, shared) => {
    let options = shared ? _letterOptions : null;
    if (!options) {
      options = document.createDocumentFragment();
      for (const l of letters) {
        const o = _el('option', '', l);
        o.value = l;
        options.append(o);
      }
      if (shared) _letterOptions = options;
    }
    sel.replaceChildren(options.cloneNode(true));
    sel.value = letters.includes('Z:') ? 'Z:' : letters[0];
  };
  (_freeDrives ||= invoke('free_drives')).then((letters) => {
    if (Array.isArray(letters) && letters.length > 0) {
      fill(letters.map(String), true);
      mount.disabled = false;
    } else {
      fill(['—']);
      mount.disabled = true;
      mount.title = "Nessuna lettera di unità libera. Libera un'unità (es. rimuovi una chiavetta) e riapri l'app.";
    }
  }, () => {
    fill(DRIVES);
    mount.disabled = false;
  });
  actions.append(_button('🗑 Cestino', 'ghost', () => openTrash(d.name, space)));
  if (space === 'cloud') actions.append(_button('🕘 Cronologia', 'ghost', () => openVersions(d.name, space)));
  const menu = [];
  if (!d.closing && typeof openDiskEdit === 'function') {
    menu.push({ icon: '✏️', label: 'Modifica', title: 'Rinomina il disco o cambia la descrizione', onClick: () => openDiskEdit(d) });
  }
  if (space === 'cloud' && typeof openCacheOffline === 'function') {
    menu.push({ icon: '☁', label: 'Offline', title: 'Cache offline: rendi i file disponibili senza connessione, o svuota la cache',
      onClick: () => openCacheOffline(d.name) });
  }
  menu.push({ icon: '🗑', label: 'Elimina', danger: true, onClick: () => deleteDisk(d, space) });
  actions.append(makeDiskMenu(menu));
}

function _threeParagraphs(a, b, c) {
  return a + '\n\n' + b + '\n\n' + c;
}

async function deleteDisk(d, space) {
  if (!_deleteImmediately(d)) {
    const ok = await confirmTypeName(d.name, {
      title: 'Elimina disco',
      confirmText: 'Elimina',
      message: _threeParagraphs('Stai per eliminare il disco "' + d.name + '".',
        'Va nel Cestino dischi: è recuperabile per 30 giorni, poi viene eliminato definitivamente e lo spazio liberato.',
        'Scrivi il nome del disco per confermare:'),
    });
    if (ok) await act(() => invoke('delete_disk', { name: d.name, space }));
    return;
  }
  const local = space === 'local';
  let cb = null;
  let extra = null;
  if (local) {
    extra = document.createElement('label');
    extra.setAttribute('style', 'display:block;margin-top:10px;font-size:.9em;');
    cb = document.createElement('input');
    cb.type = 'checkbox';
    cb.id = 'secure-del-cb';
    cb.setAttribute('style', 'margin-right:6px;');
    extra.append(cb, document.createTextNode('Eliminazione sicura (sovrascrivi i dati sul disco). '),
      _el('span', 'muted', 'Best-effort: su SSD non è garantita.'));
  }
  const ok = await confirmTypeName(d.name, {
    title: 'Elimina definitivamente il disco',
    confirmText: 'Elimina definitivamente',
    extra,
    message: _threeParagraphs(
      'Stai per eliminare DEFINITIVAMENTE il disco ' + (local ? 'locale' : 'BYO (sul tuo cloud)') + ' "' + d.name + '".',
      'È irreversibile: i dati vengono cancellati e non sono recuperabili. ' + (local
        ? 'Se vuoi conservarli, fai prima un Export backup.'
        : 'Se vuoi conservarli, apri il disco e copia i file altrove prima di eliminarlo.'),
      'Scrivi il nome del disco per confermare:'),
  });
  if (!ok) return;
  const secure = !!(cb && cb.checked);
  await act(() => invoke('purge_disk', { name: d.name, space, secure }));
  startReclaimPoll();
}

async function deleteDamaged(d) {
  const space = d.space === 'cloud' ? 'cloud' : 'local';
  const now = _deleteImmediately(d);
  const ok = await confirmTypeName(d.name, {
    title: 'Elimina disco danneggiato',
    confirmText: 'Elimina',
    message: _threeParagraphs('Il disco "' + d.name + '" non si apre (formato incompatibile o corrotto).',
      now ? 'Verrà eliminato definitivamente.' : 'Verrà messo nel Cestino dischi (recuperabile 30 giorni).',
      'Scrivi il nome del disco per confermare:'),
  });
  if (!ok) return;
  if (now) {
    await act(() => invoke('purge_disk', { name: d.name, space }));
    startReclaimPoll();
  } else {
    await act(() => invoke('delete_disk', { name: d.name, space }));
  }
}

function _hideMenus(except) {
  for (const m of document.querySelectorAll('.disk-kebab .menu')) {
    if (m !== except) m.classList.add('hidden');
  }
}

function makeDiskMenu(items) {
  const wrap = _el('div', 'disk-kebab');
  const btn = _el('button', 'ghost kebab-btn', '⋮');
  btn.title = 'Altre azioni';
  const menu = _el('div', 'menu hidden');
  for (const it of items) {
    const item = _el('button', 'menu-item' + (it.danger ? ' danger-text' : ''));
    item.append(_el('span', 'menu-icon', it.icon || ''), _el('span', '', it.label));
    if (it.title) item.title = it.title;
    item.addEventListener('click', (e) => {
      e.stopPropagation();
      menu.classList.add('hidden');
      it.onClick();
    });
    menu.append(item);
  }
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    _hideMenus(menu);
    menu.classList.toggle('hidden');
  });
  wrap.append(btn, menu);
  return wrap;
}

/* ------------------------------------------------------------ disk trash */

async function _trashSpaces() {
  const spaces = ['local'];
  try {
    const st = await invoke('cloud_status');
    if (st && st.connected === true) spaces.push('cloud');
  } catch (_) { /* local only */ }
  return spaces;
}

async function refreshDiskTrashBtn() {
  const epoch = _sessionEpoch;
  let total = 0;
  for (const space of await _trashSpaces()) {
    try {
      const list = await invoke('trashed_disks', { space });
      total += Array.isArray(list) ? list.length : 0;
    } catch (_) { /* counts 0 */ }
  }
  if (epoch === _sessionEpoch) $('disk-trash-btn').classList.toggle('hidden', total === 0);
}

function _day(secs) {
  return new Date(Number(secs) * 1000).toLocaleDateString('it-IT');
}

async function refreshDiskTrash() {
  const epoch = _sessionEpoch;
  const err = $('disk-trash-err');
  err.textContent = '';
  const rows = [];
  for (const space of await _trashSpaces()) {
    try {
      const list = await invoke('trashed_disks', { space });
      if (Array.isArray(list)) for (const t of list) rows.push({ ...t, space });
    } catch (_) { /* skipped */ }
  }
  if (epoch !== _sessionEpoch) return;
  $('disk-trash-btn').classList.toggle('hidden', rows.length === 0);
  const body = $('disk-trash-body');
  body.replaceChildren();
  if (rows.length === 0) {
    body.append(_el('p', 'muted', 'Nessun disco nel cestino.'));
    return;
  }
  for (const t of rows) {
    const row = _el('div', 'trash-row');
    const info = _el('div', 'trash-info');
    const path = _el('div', 'trash-path', '💽 ' + t.name + ' ');
    path.append(_el('span', 'muted small', (t.space === 'cloud' ? '☁ cloud' : '💻 locale') + (t.is_byo ? ' · BYO' : '')));
    info.append(path, _el('div', 'muted small', 'eliminato il ' + _day(t.deleted_at) + ' · definitivo il '
      + _day(Number(t.deleted_at) + Number(t.retention_secs))));
    const actions = _el('div', 'trash-actions');
    const after = async () => {
      await refreshDiskTrash();
      loadDisks();
    };
    actions.append(_button('Ripristina', '', async () => {
      try {
        await invoke('restore_disk', { name: t.name, space: t.space });
      } catch (e) {
        err.textContent = String(e);
        return;
      }
      await after();
    }));
    actions.append(_button('Elimina definitivamente', 'danger', async () => {
      const ok = await confirmTypeName(t.name, {
        title: 'Elimina definitivamente il disco',
        confirmText: 'Elimina definitivamente',
        message: _threeParagraphs('Stai per eliminare DEFINITIVAMENTE "' + t.name + '" dal Cestino dischi.',
          'È IRREVERSIBILE: i dati vengono cancellati e lo spazio liberato — non sarà più recuperabile.',
          'Scrivi il nome del disco per confermare:'),
      });
      if (!ok) return;
      try {
        await invoke('purge_disk', { name: t.name, space: t.space });
      } catch (e) {
        err.textContent = String(e);
        return;
      }
      await after();
      // The blocks go in the background: the poll follows the card until
      // the reclamation ends.
      startReclaimPoll();
    }));
    row.append(info, actions);
    body.append(row);
  }
}

async function openDiskTrash() {
  $('disk-trash-err').textContent = '';
  $('disk-trash-body').replaceChildren();
  $('disk-trash-overlay').classList.remove('hidden');
  await refreshDiskTrash();
}

/* ---------------------------------------------------------- reclaim poll */

let reclaimPolling = false;
let _reclaimTimer = null;
let _reclaimRun = 0;

function updateReclaimChip(n) {
  const chip = $('reclaim-chip');
  if (!chip) return;
  if (n > 0) {
    chip.textContent = '🧹 ' + n + ' in eliminazione';
    chip.classList.remove('hidden');
  } else {
    chip.textContent = '';
    chip.classList.add('hidden');
  }
}

async function startReclaimPoll() {
  if (reclaimPolling) return;
  reclaimPolling = true;
  const run = ++_reclaimRun;
  let idle = 0;
  const tick = async () => {
    _reclaimTimer = null;
    let n = 0;
    try { n = Number(await invoke('reclaim_active')) || 0; } catch (_) { n = 0; }
    if (run !== _reclaimRun) return;
    updateReclaimChip(n);
    try { await loadDisks(true); } catch (_) { /* ignored */ }
    if (run !== _reclaimRun) return;
    idle = n > 0 ? 0 : idle + 1;
    if (idle < 2) _reclaimTimer = setTimeout(tick, 3000);
    else reclaimPolling = false;
  };
  await tick();
}

function stopReclaimPoll() {
  _reclaimRun += 1;
  if (_reclaimTimer) clearTimeout(_reclaimTimer);
  _reclaimTimer = null;
  reclaimPolling = false;
  updateReclaimChip(0);
}

/* ------------------------------------------------------ disk type chooser */

function cloudTypeAvailable(st) {
  if (!st.cloudConnected) return { ok: false, reason: 'Abilita prima il cloud (chip ☁ in alto)' };
  if (!st.sessioneAutenticata) return { ok: false, reason: 'Sessione offline: riconnettiti' };
  if (!st.serverRaggiungibile) return { ok: false, reason: 'Server Velmora non raggiungibile' };
  return { ok: true };
}

const DISK_TYPES = [
  {
    id: 'velmora',
    icon: '☁',
    name: 'Disco Velmora',
    desc: 'Spazio ospitato da Velmora. Richiede un account Velmora.',
    info: 'I metadati (cifrati) stanno sul control-plane Velmora e i chunk (cifrati) sullo storage ospitato da Velmora, raggiunto tramite il control-plane (nessuna credenziale di storage sul tuo PC). Richiede un account Velmora connesso. La durabilità la dà lo storage lato server.\n\nNota: la quota dello spazio ospitato non è ancora applicata (in arrivo).',
    available: cloudTypeAvailable,
    actionLabel: 'Crea',
    run: async (name) => {
      await invoke('create_velmora_disk', { name, ephemeral: !$('create-cached').checked });
      closeCreate();
      await loadDisks();
      revealCreated('cloud');
    },
  },
  {
    id: 'local',
    icon: '💻',
    name: 'Disco locale',
    desc: '100% offline, sul tuo PC. Nessun account, nessun cloud.',
    info: 'Risiede in una cartella del tuo PC (o chiavetta/cartella di rete). Funziona completamente offline e non richiede un account Velmora. Le chiavi e i dati restano sul PC: se dimentichi la password non sono recuperabili (puoi però impostare una recovery key). Non ha snapshot né versioning: esiste solo lo stato corrente.\n\nApprofondimento: docs/tipi-di-disco.md → Disco locale.',
    available: () => ({ ok: true }),
    actionLabel: 'Crea',
    run: async (name) => {
      await invoke('create_disk', { name });
      closeCreate();
      await loadDisks();
      revealCreated('local');
    },
  },
  {
    id: 'byo',
    icon: '🔧',
    name: 'Disco BYO (il tuo cloud)',
    desc: 'I dati cifrati vivono sul tuo storage. Richiede un account Velmora.',
    info: 'I metadati (cifrati) stanno sul control-plane Velmora; i chunk (cifrati) vivono sul TUO storage — Google Drive, OneDrive o Dropbox, oppure S3-compatibile / WebDAV (Nextcloud, ownCloud, NAS…, sotto "Altri provider"). Richiede un account Velmora connesso. In questa fase ogni disco BYO usa UN solo provider (nessuna ridondanza tra provider).\n\nApprofondimento: docs/tipi-di-disco.md → Disco BYO-cloud.',
    available: cloudTypeAvailable,
    actionLabel: 'Scegli provider',
    requiresName: false,
    run: async (name) => { openByoModal(name); },
  },
];

function closeCreate() {
  $('create-overlay').classList.add('hidden');
}

// The same limit as the edit field's, in code points as the shell counts.
const DISK_NAME_MAX = 128;

function nameValid() {
  const n = $('create-name').value.trim();
  return n !== '' && [...n].length <= DISK_NAME_MAX && !diskNames.includes(n.toLowerCase());
}

function createName() {
  const n = $('create-name').value.trim();
  if (n === '') { $('create-err').textContent = 'Inserisci un nome per il disco.'; return null; }
  if ([...n].length > DISK_NAME_MAX) { $('create-err').textContent = 'Nome troppo lungo (massimo 128 caratteri).'; return null; }
  if (diskNames.includes(n.toLowerCase())) { $('create-err').textContent = 'Esiste già un disco con questo nome.'; return null; }
  return n;
}

function openInfo(t) {
  $('info-title').textContent = t.icon + ' ' + t.name;
  $('info-body').textContent = t.info;
  $('info-popup').classList.remove('hidden');
}

function renderTypes(state) {
  const box = $('create-types');
  box.replaceChildren();
  const gated = [];
  for (const t of DISK_TYPES) {
    const av = t.available(state);
    const card = _el('div', 'type-card' + (av.ok ? '' : ' disabled'));
    card.dataset.type = t.id;
    const head = _el('div', 'type-head');
    head.innerHTML = '<span class="type-icon">' + t.icon + '</span><span class="type-name">' + escapeHtml(t.name) + '</span>';
    const infoBtn = _button('ⓘ', 'type-info tip', () => openInfo(t));
    infoBtn.dataset.tip = 'Maggiori informazioni';
    head.append(infoBtn);
    const action = _el('button', 'type-action', av.ok ? t.actionLabel : (av.reason || 'Non disponibile'));
    if (!av.ok) {
      action.disabled = true;
    } else {
      const needsName = t.requiresName !== false;
      if (needsName) {
        action.disabled = !nameValid();
        gated.push(action);
      }
      action.addEventListener('click', async () => {
        $('create-err').textContent = '';
        let name;
        if (needsName) {
          name = createName();
          if (name === null) return;
        } else {
          name = $('create-name').value.trim();
        }
        try {
          await t.run(name);
        } catch (e) {
          $('create-err').textContent = String(e);
        }
      });
    }
    card.append(head, _el('div', 'muted small type-desc', t.desc), action);
    box.append(card);
  }
  const gate = () => { for (const b of gated) b.disabled = !nameValid(); };
  $('create-name').oninput = gate;
  gate();
}

async function openCreatePanel() {
  $('create-err').textContent = '';
  $('create-name').value = $('new-name').value.trim();
  $('create-overlay').classList.remove('hidden');
  $('create-name').focus();
  const state = { cloudConnected: false, sessioneAutenticata: false, serverRaggiungibile: false };
  $('create-types').textContent = 'Verifico la disponibilità del cloud…';
  try {
    const st = await invoke('cloud_status');
    state.cloudConnected = !!(st && st.connected);
    state.sessioneAutenticata = state.cloudConnected && !!st.online;
    if (state.sessioneAutenticata) state.serverRaggiungibile = !!(await invoke('cloud_probe'));
  } catch (_) { /* the flags set so far stand */ }
  renderTypes(state);
}

/* ----------------------------------------------------------------- wiring */

for (const id of ['pw', 'pw2', 'auth-email']) $(id).addEventListener('input', updateAuthBtn);
$('ack').addEventListener('change', updateAuthBtn);
$('auth-cloud').addEventListener('change', () => {
  $('auth-email').classList.toggle('hidden', !$('auth-cloud').checked);
  updateAuthBtn();
});
for (const id of ['pw', 'pw2']) {
  $(id).addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !$('auth-btn').disabled) {
      e.preventDefault();
      $('auth-btn').click();
    }
  });
}
for (const id of ['pw', 'pw2', 'rec-np', 'rec-np2', 'rk-cur', 'cloud-pw', 'pw-cur', 'pw-new', 'pw-new2']) attachCapsWarn(id);
$('auth-btn').addEventListener('click', onAuthClick);
$('winfsp-btn').addEventListener('click', () => { invoke('open_winfsp_download').catch(() => {}); });
$('forgot-btn').addEventListener('click', () => {
  $('rec-msg').className = 'err';
  $('rec-msg').textContent = '';
  for (const id of ['rec-key', 'rec-np', 'rec-np2']) $(id).value = '';
  $('recover-panel').classList.toggle('hidden');
  if (!$('recover-panel').classList.contains('hidden') && typeof $('recover-panel').scrollIntoView === 'function') {
    $('recover-panel').scrollIntoView({ block: 'nearest' });
  }
});
$('rec-cancel').addEventListener('click', () => {
  $('recover-panel').classList.add('hidden');
  for (const id of ['rec-key', 'rec-np', 'rec-np2']) $(id).value = '';
});
$('rec-save').addEventListener('click', onRecoverSave);
$('local-logout').addEventListener('click', async () => {
  try {
    await invoke('logout');
  } catch (e) {
    handleError(e);
    return;
  }
  await boot();
});
$('refresh-btn').addEventListener('click', () => loadDisks());

$('new-name').addEventListener('input', () => {
  updateCreateBtn();
  filterDisks();
  updateClearX();
});
$('clear-name').addEventListener('click', () => {
  $('new-name').value = '';
  updateCreateBtn();
  filterDisks();
  updateClearX();
  $('new-name').focus();
});
for (const seg of $('space-filter').querySelectorAll('.seg')) {
  seg.addEventListener('click', () => {
    _setSpaceFilter(seg.dataset.space);
    filterDisks();
  });
}
document.addEventListener('click', (e) => {
  for (const wrap of document.querySelectorAll('.disk-kebab')) {
    if (!wrap.contains(e.target)) wrap.querySelector('.menu').classList.add('hidden');
  }
});
$('disk-trash-btn').addEventListener('click', openDiskTrash);
$('disk-trash-close').addEventListener('click', () => $('disk-trash-overlay').classList.add('hidden'));

$('create-btn').addEventListener('click', openCreatePanel);
$('create-close').addEventListener('click', closeCreate);
$('info-close').addEventListener('click', () => $('info-popup').classList.add('hidden'));
$('create-name').addEventListener('keydown', (e) => { if (e.key === 'Enter') e.preventDefault(); });
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if (!$('info-popup').classList.contains('hidden')) $('info-popup').classList.add('hidden');
  else if (typeof byoVisible === 'function' && byoVisible()) byoCloseOrBack();
  else if (!$('create-overlay').classList.contains('hidden')) closeCreate();
});

/* ------------------------------------------------------- file versions */

let currentHistDisk = null;
let currentHistPath = null;
let histVersions = [];
let cmpA = null;
let cmpB = null;

function _when(at) {
  return new Date(at * 1000).toLocaleString('it-IT');
}

function _histArgs(extra = {}) {
  return { name: currentHistDisk.name, space: currentHistDisk.space, path: currentHistPath, ...extra };
}

function _histError(e) {
  $('hist-status').textContent = '';
  $('hist-err').textContent = errText(e);
}

function _histOk(text) {
  const st = $('hist-status');
  st.className = 'ok-msg';
  st.textContent = text;
}

function openFileVersions(f) {
  currentHistDisk = { name: f.name, space: f.space };
  currentHistPath = f.path;
  cmpA = null;
  cmpB = null;
  $('hist-disk').textContent = f.name;
  $('hist-path').textContent = f.path;
  $('hist-err').textContent = '';
  $('hist-status').textContent = '';
  $('hist-body').replaceChildren();
  $('hist-overlay').classList.remove('hidden');
  return refreshHist();
}

async function refreshHist() {
  if (!currentHistDisk || currentHistPath === null) return;
  const shown = currentHistPath;
  cmpA = null;
  cmpB = null;
  $('hist-err').textContent = '';
  $('hist-body').replaceChildren();
  try {
    const list = await invoke('live_file_versions', _histArgs());
    // A list that arrives for a file no longer shown is dropped.
    if (currentHistPath !== shown) return;
    histVersions = list || [];
    renderHist(histVersions);
  } catch (e) {
    if (currentHistPath === shown) $('hist-err').textContent = errText(e);
  }
}

function closeHist() {
  $('hist-overlay').classList.add('hidden');
  currentHistDisk = null;
  currentHistPath = null;
  cmpA = null;
  cmpB = null;
}

function updateCompareBtn() {
  $('hist-compare').disabled = !(cmpA && cmpB && cmpA.node !== cmpB.node);
}

function renderHist(versions) {
  const body = $('hist-body');
  body.replaceChildren();
  updateCompareBtn();
  if (!versions || versions.length === 0) {
    body.append(_el('p', 'muted', 'Nessuna versione per questo file.'));
    return;
  }
  for (const v of versions) {
    const when = _when(v.at);
    const row = _el('div', 'trash-row');
    const pick = _el('div', 'cmp-pick');
    for (const [which, sel] of [['A', cmpA], ['B', cmpB]]) {
      const b = _el('button', 'cmp-tog ghost small' + (sel && sel.node === v.node ? ' active' : ''), which);
      b.title = `Seleziona come ${which} per il confronto`;
      b.addEventListener('click', () => toggleCmp(which, v));
      pick.append(b);
    }
    const info = _el('div', 'trash-info');
    const date = _el('div', 'trash-path');
    date.innerHTML = '🕒 ' + escapeHtml(when);
    info.append(date, _el('div', 'muted small', fmt(v.size)));
    const view = _button('Visualizza', '', () => {
      $('hist-err').textContent = '';
      invoke('live_file_version_view', _histArgs({ node: v.node })).catch(_histError);
    });
    const restore = _button('Ripristina', 'ghost', async () => {
      const ok = await confirmDialog({
        title: 'Ripristina versione file',
        confirmText: 'Ripristina',
        message: `Ripristinare "${currentHistPath}" alla versione del ${when}?\n\nDiventa la versione corrente (lo stato attuale resta in cronologia).`,
      });
      if (!ok) return;
      $('hist-err').textContent = '';
      try {
        await invoke('live_file_version_restore', _histArgs({ node: v.node }));
        _histOk(`Ripristinata la versione del ${when}.`);
        await refreshHist();
      } catch (e) {
        _histError(e);
      }
    });
    const save = _button('Scarica', 'ghost', async () => {
      $('hist-err').textContent = '';
      try {
        const path = await invoke('live_file_version_export', _histArgs({ node: v.node }));
        if (path !== null && path !== undefined) _histOk(`Versione salvata in ${path}.`);
      } catch (e) {
        _histError(e);
      }
    });
    const cur = _button('⇄ corrente', 'ghost small', () => compareWithCurrent(v));
    cur.title = 'Confronta questa versione con lo stato attuale del file';
    row.append(pick, info, view, restore, save, cur);
    body.append(row);
  }
}

function toggleCmp(which, v) {
  const sel = { node: v.node, when: _when(v.at) };
  if (which === 'A') {
    cmpA = cmpA && cmpA.node === sel.node ? null : sel;
    if (cmpA && cmpB && cmpB.node === cmpA.node) cmpB = null;
  } else {
    cmpB = cmpB && cmpB.node === sel.node ? null : sel;
    if (cmpB && cmpA && cmpA.node === cmpB.node) cmpA = null;
  }
  renderHist(histVersions);
}

function fetchVersionText(node) {
  return invoke('live_file_version_text', _histArgs({ node }));
}

function fetchCurrentText() {
  return invoke('live_file_current_text', _histArgs());
}

function reasonMsg(reason) {
  if (reason === 'too_large') return 'File troppo grande per il confronto testuale (usa Scarica).';
  return 'Confronto non disponibile: questo file non è testo. Usa Scarica.';
}

function compareSelected() {
  if (!cmpA || !cmpB) return Promise.resolve();
  const a = cmpA;
  const b = cmpB;
  return openDiffWith({ label: 'A · ' + a.when, get: () => fetchVersionText(a.node) },
    { label: 'B · ' + b.when, get: () => fetchVersionText(b.node) });
}

function compareWithCurrent(v) {
  return openDiffWith({ label: 'Versione · ' + _when(v.at), get: () => fetchVersionText(v.node) },
    { label: 'Corrente', get: fetchCurrentText });
}

async function openDiffWith(a, b) {
  $('hist-err').textContent = '';
  $('hist-status').textContent = 'Carico i contenuti…';
  let left;
  let right;
  try {
    left = await a.get();
    right = await b.get();
  } catch (e) {
    _histError(e);
    return;
  }
  $('hist-status').textContent = '';
  if (left.text === null || left.text === undefined) { $('hist-err').textContent = reasonMsg(left.reason); return; }
  if (right.text === null || right.text === undefined) { $('hist-err').textContent = reasonMsg(right.reason); return; }
  $('diff-a-label').textContent = '◀ ' + a.label;
  $('diff-b-label').textContent = b.label + ' ▶';
  $('diff-err').textContent = '';
  $('diff-body').innerHTML = renderDiff(lineDiff(left.text, right.text));
  $('diff-overlay').classList.remove('hidden');
}

function _lines(text) {
  // Most texts have no CR at all: two passes over megabytes saved.
  if (text.indexOf('\r') < 0) return text.split('\n');
  return text.replace(/\r\n/g, '\n').replace(/\r/g, '\n').split('\n');
}

function lineDiff(aText, bText) {
  const a = _lines(aText);
  const b = _lines(bText);
  const head = [];
  let lo = 0;
  while (lo < a.length && lo < b.length && a[lo] === b[lo]) {
    head.push({ t: 'eq', a: a[lo], b: b[lo] });
    lo += 1;
  }
  const tail = [];
  let ea = a.length;
  let eb = b.length;
  while (ea > lo && eb > lo && a[ea - 1] === b[eb - 1]) {
    tail.push({ t: 'eq', a: a[ea - 1], b: b[eb - 1] });
    ea -= 1;
    eb -= 1;
  }
  tail.reverse();
  return head.concat(alignMiddle(a.slice(lo, ea), b.slice(lo, eb)), tail);
}

function alignMiddle(a, b) {
  const n = a.length;
  const m = b.length;
  const rows = [];
  if (n === 0 && m === 0) return rows;
  if (n * m > 1000000) {
    for (const x of a) rows.push({ t: 'del', a: x, b: null });
    for (const y of b) rows.push({ t: 'add', a: null, b: y });
    return rows;
  }
  // One flat table of (n + 1) × (m + 1) cells: cell (i, j) is the longest
  // common subsequence of a from i and b from j.
  const w = m + 1;
  const cell = new Int32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i -= 1) {
    for (let j = m - 1; j >= 0; j -= 1) {
      cell[i * w + j] = a[i] === b[j] ? cell[(i + 1) * w + j + 1] + 1
        : Math.max(cell[(i + 1) * w + j], cell[i * w + j + 1]);
    }
  }
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      rows.push({ t: 'eq', a: a[i], b: b[j] });
      i += 1;
      j += 1;
    } else if (cell[(i + 1) * w + j] >= cell[i * w + j + 1]) {
      rows.push({ t: 'del', a: a[i], b: null });
      i += 1;
    } else {
      rows.push({ t: 'add', a: null, b: b[j] });
      j += 1;
    }
  }
  for (; i < n; i += 1) rows.push({ t: 'del', a: a[i], b: null });
  for (; j < m; j += 1) rows.push({ t: 'add', a: null, b: b[j] });
  return rows;
}

function renderDiff(rows) {
  if (rows.every((r) => r.t === 'eq')) return '<p class="muted">I due contenuti sono identici.</p>';
  let la = 0;
  let lb = 0;
  const cell = (side, line, n) => `<div class="diff-col diff-${side}"><span class="diff-ln">${line === null ? '' : n}</span>`
    + `<span class="diff-txt">${line === null ? '' : escapeHtml(line)}</span></div>`;
  const out = [];
  for (const r of rows) {
    if (r.a !== null) la += 1;
    if (r.b !== null) lb += 1;
    out.push(`<div class="diff-row ${r.t}">${cell('left', r.a, la)}${cell('right', r.b, lb)}</div>`);
  }
  return out.join('');
}

function closeDiff() {
  $('diff-overlay').classList.add('hidden');
  $('diff-body').replaceChildren();
}

$('hist-close').addEventListener('click', closeHist);
$('hist-compare').addEventListener('click', compareSelected);
$('diff-close').addEventListener('click', closeDiff);
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if (!$('diff-overlay').classList.contains('hidden')) closeDiff();
  else if (!$('hist-overlay').classList.contains('hidden')) closeHist();
});
// Explorer's "Versioni" verb, or a second start with "--versioni PATH".
_listen('open-file-versions', (e) => { if (e && e.payload) openFileVersions(e.payload); });

// The program locked the session by itself (window closed with "lock", or
// suspend): back to the sign-in view at once.
_listen('sessione-bloccata', () => { boot(); });

boot();
