'use strict';
// The page's background watch and its own health: the service-state prompt,
// the offline notice, the shell's events, diagnostics and the consent
// question, the rating survey, the developers' debug panel and the
// promotional spaces. Loaded after app.js and uses its helpers.

/* ------------------------------------------------ service state, notices */

const CP_POLL_MS = 45000;
const CP_LATER_MS = 10 * 60 * 1000;
const OFFLINE_POLL_MS = 5000;
let cpInvitoMostrato = false;
let cpSospesoFino = 0;
let _offlineNoticePending = false;

function cpPromptNascondi() {
  for (const id of ['cp-state-prompt', 'cp-state-action', 'cp-state-later']) $(id).classList.add('hidden');
  cpInvitoMostrato = false;
}

function cpPromptMostra(testo, azione) {
  $('cp-state-text').textContent = testo;
  const withAction = typeof azione === 'string' && azione !== '';
  $('cp-state-action').classList.toggle('hidden', !withAction);
  $('cp-state-later').classList.toggle('hidden', !withAction);
  if (withAction) $('cp-state-action').textContent = azione;
  $('cp-state-prompt').classList.remove('hidden');
}

async function cpStateTick() {
  // Outside the disk view the bar is no place to offer a session lock.
  if ($('disks').classList.contains('hidden')) return;
  let st;
  try {
    st = await invoke('cloud_status');
  } catch (_) {
    return;
  }
  if (!st || st.connected !== true) {
    cpPromptNascondi();
    return;
  }
  if (st.online === true) {
    cpInvitoMostrato = false;
    let reachable = true;
    try { reachable = (await invoke('cloud_probe')) !== false; } catch (_) { reachable = true; }
    if (reachable) {
      cpPromptNascondi();
    } else {
      cpPromptMostra('⚠ Velmora non è al momento raggiungibile. La sessione resta attiva: le modifiche vanno in coda e si sincronizzano da sole.');
    }
    return;
  }
  if (cpInvitoMostrato || Date.now() < cpSospesoFino) return;
  let back = false;
  try { back = (await invoke('cloud_server_reachable')) === true; } catch (_) { back = false; }
  if (!back) return;
  cpInvitoMostrato = true;
  cpPromptMostra('☁ Velmora è di nuovo raggiungibile.', 'Blocca e riconnetti');
}

async function cpReconnect() {
  let mounted = [];
  try {
    const disks = await invoke('list_disks');
    mounted = (Array.isArray(disks) ? disks : []).filter((d) => d && d.mounted_on)
      .map((d) => d.name + ' (' + d.mounted_on + ')');
  } catch (_) { mounted = []; }
  if (mounted.length > 0) {
    const ok = await confirmDialog({
      title: 'Riconnettersi a Velmora',
      confirmText: 'Blocca e riconnetti',
      message: "Per riconnetterti serve rifare l'accesso, e questo smonta i dischi aperti: " + mounted.join(', ') + '.'
        + '\n\nLe modifiche non ancora caricate restano al sicuro nella coda e riprendono da sole dopo l\'accesso.',
    });
    if (!ok) return;
  }
  cpPromptNascondi();
  try {
    await invoke('logout');
    await boot();
  } catch (e) {
    handleError(e);
  }
}

async function offlineNoticeTick() {
  if (_offlineNoticePending) return;
  let raised = false;
  try { raised = (await invoke('offline_notice')) === true; } catch (_) { raised = false; }
  if (!raised) return;
  _offlineNoticePending = true;
  try {
    await infoDialog('Il backend di un disco cloud non è raggiungibile: le tue modifiche sono al sicuro nella coda offline. Si sincronizzano da sole quando il backend torna online (o a mano da ☁ Cache offline).',
      { title: 'Backend non raggiungibile' });
  } finally {
    _offlineNoticePending = false;
  }
}

async function onQuitWithCopies(payload) {
  let n = Number(payload);
  if (!Number.isFinite(n) || n <= 0) n = 1;
  const one = n === 1;
  const ok = await confirmDialog({
    title: 'Uscire mentre una copia è in corso?',
    confirmText: 'Esci comunque',
    cancelText: 'Aspetta',
    danger: true,
    message: (one ? 'Una copia è ancora in corso su un disco Velmora.' : n + ' copie sono ancora in corso su un disco Velmora.')
      + '\n\n' + (one
        ? 'Se esci adesso il trasferimento si interrompe e il file in copia non verrà salvato: il file incompleto viene rimosso dal disco, così non resta un file che sembra arrivato ma è troncato. I file che stavi già modificando non vengono toccati.'
        : 'Se esci adesso il trasferimento si interrompe e i file in copia non verranno salvati: i file incompleti vengono rimossi dal disco, così non resta un file che sembra arrivato ma è troncato. I file che stavi già modificando non vengono toccati.')
      + '\n\nAspettare la fine della copia richiede di norma pochi secondi.',
  });
  if (ok) {
    try { await invoke('quit_force'); } catch (e) { handleError(e); }
  }
}

async function onOfflinePinRequest(req) {
  if (!req) return;
  const pinned = req.pinned === true;
  let n;
  try {
    n = await invoke('set_offline', { name: req.name, path: req.path, pinned });
  } catch (e) {
    await infoDialog(errText(e), { title: 'Operazione non riuscita', danger: true });
    return;
  }
  await infoDialog(pinned ? 'Reso disponibile offline: ' + n + ' file.' : 'Rimosso da offline: ' + n + ' file.', { title: 'Fatto' });
  loadDisks();
}

/* ------------------------------------------------- diagnostics, feedback */

let diagAsked = false;
let feedbackChecked = false;

async function sendDiagReport(withFeedback) {
  try {
    await invoke('send_diag_report', { context: null });
    if (withFeedback) await infoDialog('Diagnostica inviata. Grazie: ci aiuta a individuare il problema.', { title: 'Inviato' });
  } catch (e) {
    if (withFeedback) await infoDialog('Invio non riuscito: ' + errText(e), { title: 'Diagnostica', danger: true });
  }
}

async function onDiagConsentNeeded() {
  if (diagAsked) return;
  diagAsked = true;
  const yes = await confirmDialog({
    title: 'Inviare le diagnostiche?',
    message: 'Si è verificato un problema. Vuoi inviare automaticamente a Velmora un report tecnico — senza i nomi dei tuoi file né il loro contenuto — per aiutarci a risolverlo? Puoi cambiare idea in seguito.',
    confirmText: 'Sì, invia',
    cancelText: 'No, grazie',
  });
  try { await invoke('diag_consent_set', { mode: yes ? 'auto' : 'manual' }); } catch (_) { /* asked again next run */ }
  if (yes) await sendDiagReport(false);
}

let _feedbackClose = null;

function openFeedbackDialog() {
  if (_feedbackClose) _feedbackClose();
  const overlay = $('feedback-overlay');
  const row = $('feedback-stars');
  const stars = [...row.querySelectorAll('button[data-r]')];
  const paint = (n) => { for (const s of stars) s.classList.toggle('hot', Number(s.dataset.r) <= n); };
  const off = [];
  const on = (el, type, fn) => { el.addEventListener(type, fn); off.push(() => el.removeEventListener(type, fn)); };
  const close = () => {
    overlay.classList.add('hidden');
    for (const f of off.splice(0)) f();
    _feedbackClose = null;
  };
  paint(0);
  for (const s of stars) {
    const r = Number(s.dataset.r);
    on(s, 'mouseenter', () => paint(r));
    on(s, 'click', async () => {
      close();
      try {
        await invoke('feedback_send', { rating: r });
        await infoDialog('Grazie per il tuo voto!', { title: 'Inviato' });
      } catch (e) {
        await infoDialog('Invio non riuscito: ' + errText(e), { title: 'Feedback', danger: true });
      }
    });
  }
  on(row, 'mouseleave', () => paint(0));
  on($('feedback-cancel'), 'click', close);
  _feedbackClose = close;
  overlay.classList.remove('hidden');
}

async function maybeFeedbackPrompt() {
  if (feedbackChecked) return;
  feedbackChecked = true;
  try {
    const v = await invoke('feedback_should_prompt');
    if (typeof v === 'string' && v !== '') {
      $('feedback-prompt-text').textContent = 'Come ti trovi con Velmora ' + v + '?';
      $('feedback-prompt').classList.remove('hidden');
    }
  } catch (_) { /* no prompt */ }
}

function _feedbackDismiss(kind) {
  $('feedback-prompt').classList.add('hidden');
  invoke('feedback_dismiss', { kind }).catch(() => {});
}

async function openDiagLog() {
  const err = $('auth-err');
  err.className = 'err';
  err.textContent = '';
  try {
    await invoke('open_diag_log');
  } catch (e) {
    err.textContent = errText(e);
  }
}

/* ----------------------------------------------------------- debug panel */

const DEBUG_COUNTERS = [
  { key: 'logical_chunks', label: 'Chunk logici', tip: "placement.len(): numero di chunk distinti registrati nella placement map. È il valore mostrato all'utente come 'stored_chunks'." },
  { key: 'live_chunks', label: 'Chunk vivi', tip: 'Chunk referenziati dallo stato CORRENTE della FAT e risolvibili in placement (quelli realmente in uso adesso).' },
  { key: 'orphan_chunks_placement', label: 'Chunk orfani (placement)', tip: 'logici − vivi: chunk ancora in placement ma non più referenziati dallo stato corrente (versioni/snapshot superati, mai garbage-collected — DEC-9).', warnIfPositive: true },
  { key: 'expected_fragments', label: 'Frammenti attesi', tip: 'Σ fragments.len(): oggetti che la placement dichiara di avere sul backend = chunk × (data+parity).' },
  { key: 'backend_objects', label: 'Oggetti reali sul backend', tip: 'File effettivamente presenti sotto disks/<id>/obj/. In condizioni sane coincide con i frammenti attesi.' },
  { key: 'physical_bytes', label: 'Byte fisici', tip: 'Byte sul backend calcolati dalla placement, overhead erasure-coding incluso.', fmt: true },
];

const DEBUG_LISTS = [
  { title: 'Frammenti mancanti', tip: 'object_key dichiarati dalla placement ma ASSENTI dal backend: dati persi.', key: 'missing_objects' },
  { title: 'Oggetti orfani', tip: 'Oggetti presenti sul backend ma NON referenziati da alcuna placement: residui di crash tra put e save, candidati alla pulizia.', key: 'orphan_objects' },
  { title: 'File metadati (non-chunk)', tip: 'File non-chunk del disco sul backend dei chunk (es. lo state, quando metadati e chunk condividono lo stesso backend).', key: 'metadata_objects' },
];

const TRASH_FILTER_ROWS = [
  { label: 'Rumore per nome', tip: 'Regola A: nome di un file di servizio (~$…, mso####.tmp, acrolock….tmp…).', key: 'nome_tecnico' },
  { label: 'File vuoti', tip: 'Regola B: file a 0 byte, niente da ripristinare (tipico dei gusci di FIX-4).', key: 'vuoto' },
  { label: 'Temporanei a vita breve', tip: 'Regola C: .tmp nato e morto in questa sessione, entro 10 minuti.', key: 'vita_breve' },
  { label: 'Totale scartate', tip: 'Eliminazioni tenute fuori dal cestino in questa sessione.', key: 'totale' },
];

function _row(label, tip, value, warn) {
  return '<tr' + (warn ? ' class="dbg-warn"' : '') + '><th title="' + escapeHtml(tip) + '">' + escapeHtml(label)
    + '</th><td>' + escapeHtml(String(value)) + '</td></tr>';
}

function debugDiskCard(d) {
  const out = ['<div class="dbg-disk"><h3>' + escapeHtml(d.name) + ' <span class="muted small">' + escapeHtml(d.id) + '</span></h3>'];
  out.push('<table class="dbg-table">');
  for (const c of DEBUG_COUNTERS) {
    const raw = d[c.key];
    out.push(_row(c.label, c.tip, c.fmt ? fmt(Number(raw) || 0) : raw, c.warnIfPositive && Number(raw) > 0));
  }
  out.push(_row('Erasure coding (data+parity)',
    'Erasure coding: ogni chunk è spezzato in data+parity frammenti, ognuno un file distinto sul backend.',
    d.ec_data + '+' + d.ec_parity, false));
  const gap = (Number(d.expected_fragments) || 0) - (Number(d.backend_objects) || 0);
  if (gap === 0) {
    out.push(_row('Scarto attesi−reali', 'Differenza tra frammenti attesi e oggetti reali. 0 = coerente.', '0 ✅', false));
  } else {
    out.push(_row('Scarto attesi−reali', 'Differenza tra frammenti attesi e oggetti reali. ≠0 indica frammenti mancanti o orfani.', gap, true));
  }
  out.push('</table>');
  for (const l of DEBUG_LISTS) {
    const items = Array.isArray(d[l.key]) ? d[l.key] : [];
    const tip = escapeHtml(l.tip);
    if (items.length === 0) {
      out.push('<details class="dbg-list"><summary title="' + tip + '">' + escapeHtml(l.title) + ': 0</summary></details>');
    } else {
      out.push('<details class="dbg-list" open><summary class="dbg-warn" title="' + tip + '">' + escapeHtml(l.title) + ': '
        + items.length + '</summary><ul>' + items.map((k) => '<li>' + escapeHtml(k) + '</li>').join('') + '</ul></details>');
    }
  }
  out.push('</div>');
  return out.join('');
}

function debugTrashFilterCard(t) {
  const out = ['<div class="dbg-disk"><h3>' + escapeHtml(t.disk) + ' <span class="muted small">filtro cestino</span></h3><table class="dbg-table">'];
  for (const r of TRASH_FILTER_ROWS) out.push(_row(r.label, r.tip, t[r.key], false));
  out.push('</table><details class="dbg-list"><summary>Ultime scartate</summary>');
  const recent = Array.isArray(t.recenti) ? t.recenti : [];
  out.push(recent.length === 0 ? '<p class="muted">Nessuna in questa sessione.</p>'
    : '<ul>' + recent.map((p) => '<li>' + escapeHtml(p) + '</li>').join('') + '</ul>');
  out.push('</details></div>');
  return out.join('');
}

async function loadDebugServer() {
  $('debug-server-msg').textContent = '';
  try {
    const url = await invoke('cloud_server_get');
    $('debug-server').classList.remove('hidden');
    $('debug-server-cur').textContent = url;
    const st = await invoke('cloud_status');
    if (st && st.connected === true) {
      $('debug-server-edit').classList.add('hidden');
      $('debug-server-msg').textContent = "Connesso: disconnettiti dal cloud per cambiare l'indirizzo.";
    } else {
      $('debug-server-edit').classList.remove('hidden');
      $('debug-server-url').value = url;
    }
  } catch (_) {
    $('debug-server').classList.add('hidden');
  }
}

async function saveDebugServer() {
  $('debug-server-msg').textContent = '';
  try {
    await invoke('cloud_server_set', { url: $('debug-server-url').value.trim() });
  } catch (e) {
    $('debug-server-msg').textContent = errText(e);
    return;
  }
  await loadDebugServer();
  $('debug-server-msg').textContent = 'Indirizzo salvato.';
}

async function debugSimulateOffline() {
  const msg = $('debug-offline-msg');
  msg.className = 'muted small';
  msg.textContent = '';
  try {
    await invoke('debug_simulate_offline');
    msg.textContent = '📴 Sessione ora offline (cache). Riapri il disco e prova ad aggiungere un file → finisce in coda pending. Per tornare online: blocca e sblocca.';
    if (typeof refreshAccountBar === 'function') await refreshAccountBar();
    if (typeof refreshCloudStatus === 'function') await refreshCloudStatus();
    await loadDisks();
  } catch (e) {
    msg.className = 'err';
    msg.textContent = errText(e);
  }
}

let _debugRun = 0;

async function openDebugPanel() {
  const run = ++_debugRun;
  $('debug-err').textContent = '';
  $('debug-body').replaceChildren();
  $('debug-overlay').classList.remove('hidden');
  loadDebugServer();
  if (typeof loadDebugSnapInterval === 'function') loadDebugSnapInterval();
  let disks;
  try {
    disks = await invoke('debug_disk_info');
  } catch (e) {
    if (run === _debugRun) $('debug-err').textContent = errText(e);
    return;
  }
  let filters = [];
  try {
    const f = await invoke('debug_trash_filter');
    if (Array.isArray(f)) filters = f;
  } catch (_) { filters = []; }
  // A later opening owns the body.
  if (run !== _debugRun) return;
  const body = $('debug-body');
  if (!Array.isArray(disks) || disks.length === 0) {
    body.innerHTML = '<p class="muted">Nessun disco (sei autenticato?).</p>';
    return;
  }
  body.innerHTML = disks.map(debugDiskCard).join('') + filters.map(debugTrashFilterCard).join('');
}

function closeDebugPanel() {
  $('debug-overlay').classList.add('hidden');
}

/* ---------------------------------------------------- promotional spaces */

const ADS = {
  manifesto: null,
  interstizialeAperto: false,
  interstizialiInSessione: 0,
  ultimoInterstiziale: 0,
  usoMs: 0,
  ultimoTick: 0,
  tick: null,
  inAttesa: false,
  bannerChiuso: false,
};
const ADS_TICK_MS = 5000;
// Raised by every stop: a manifest that arrives after one is dropped, so the
// sign-in view never shows a promotion.
let _adsEpoch = 0;
let _adsCountdown = null;
let _adsSafety = null;

function adsSlot(nome) {
  const m = ADS.manifesto;
  if (!m || !Array.isArray(m.slots)) return null;
  return m.slots.find((s) => s && s.slot === nome) || null;
}

function adsScegli(creatives) {
  if (!Array.isArray(creatives) || creatives.length === 0) return null;
  const w = (c) => Number(c && c.weight) || 1;
  const total = creatives.reduce((a, c) => a + w(c), 0);
  let r = Math.random() * total;
  for (const c of creatives) {
    r -= w(c);
    if (r <= 0) return c;
  }
  return creatives[0];
}

function adsMomentoSicuro() {
  if (document.hidden) return false;
  for (const o of document.querySelectorAll('.debug-overlay')) if (!o.classList.contains('hidden')) return false;
  for (const u of document.querySelectorAll('.disk-upload')) if (!u.classList.contains('hidden')) return false;
  if (!$('auth').classList.contains('hidden')) return false;
  const f = document.activeElement;
  if (f && (f.tagName === 'INPUT' || f.type === 'password')) return false;
  return true;
}

function adsApriLink(c) {
  if (!c || !c.target_url) return;
  invoke('ads_click', { creativeId: c.id }).catch(() => {});
}

function _adsFill(c, prefix) {
  $(prefix + '-headline').textContent = c.headline || '';
  $(prefix + '-body').textContent = c.body || '';
  const img = $(prefix + '-img');
  if (c.image) {
    img.src = c.image;
    img.classList.remove('hidden');
  } else {
    img.removeAttribute('src');
    img.classList.add('hidden');
  }
  const cta = $(prefix + '-cta');
  cta.textContent = c.cta || '';
  cta.classList.toggle('hidden', !(c.cta && c.target_url));
  cta.onclick = () => adsApriLink(c);
}

function _adsHideFooter() {
  $('ad-footer').classList.add('hidden');
  document.body.classList.remove('has-ad-footer');
}

function adsMostraBanner() {
  const slot = adsSlot('main_footer');
  if (!slot || ADS.bannerChiuso) return;
  const c = adsScegli(slot.creatives);
  if (!c) return;
  _adsFill(c, 'ad-footer');
  const close = $('ad-footer-close');
  close.classList.toggle('hidden', !(slot.rules && slot.rules.dismissible === true));
  close.onclick = () => {
    ADS.bannerChiuso = true;
    _adsHideFooter();
  };
  $('ad-footer').classList.remove('hidden');
  document.body.classList.add('has-ad-footer');
  invoke('ads_impression', { creativeId: c.id }).catch(() => {});
}

function _adsCloseInterstitial() {
  if (_adsCountdown) clearInterval(_adsCountdown);
  if (_adsSafety) clearTimeout(_adsSafety);
  _adsCountdown = null;
  _adsSafety = null;
  $('ad-interstitial').classList.add('hidden');
  ADS.interstizialeAperto = false;
}

function _adsUnlock() {
  const skip = $('ad-full-skip');
  skip.disabled = false;
  skip.textContent = 'Continua';
}

function adsMostraInterstiziale() {
  const slot = adsSlot('interstitial');
  if (!slot || ADS.interstizialeAperto) return;
  const rules = slot.rules || {};
  if (rules.max_per_session != null && ADS.interstizialiInSessione >= rules.max_per_session) return;
  const c = adsScegli(slot.creatives);
  if (!c) return;
  ADS.interstizialeAperto = true;
  ADS.interstizialiInSessione += 1;
  ADS.ultimoInterstiziale = Date.now();
  ADS.usoMs = 0;
  _adsFill(c, 'ad-full');
  const duration = Math.max(1, Number(rules.duration_secs) > 0 ? Number(rules.duration_secs) : 5);
  let remaining = rules.skippable_after_secs != null ? Math.min(Number(rules.skippable_after_secs), duration) : duration;
  const skip = $('ad-full-skip');
  skip.disabled = true;
  skip.textContent = 'Attendi ' + remaining + 's';
  skip.onclick = () => { if (!skip.disabled) _adsCloseInterstitial(); };
  _adsCountdown = setInterval(() => {
    remaining -= 1;
    if (remaining > 0) {
      skip.textContent = 'Attendi ' + remaining + 's';
    } else {
      clearInterval(_adsCountdown);
      _adsCountdown = null;
      _adsUnlock();
    }
  }, 1000);
  // Never an interstitial without a way out.
  _adsSafety = setTimeout(() => {
    _adsSafety = null;
    if (ADS.interstizialeAperto) _adsUnlock();
  }, (duration + 10) * 1000);
  $('ad-interstitial').classList.remove('hidden');
  invoke('ads_impression', { creativeId: c.id }).catch(() => {});
}

function adsTick() {
  const now = Date.now();
  const delta = now - ADS.ultimoTick;
  ADS.ultimoTick = now;
  const slot = adsSlot('interstitial');
  if (!slot || ADS.interstizialeAperto) return;
  const rules = slot.rules || {};
  if (rules.interval_minutes == null) return;
  const active = !document.hidden && !$('disks').classList.contains('hidden');
  if (active && delta > 0 && delta < 30000) ADS.usoMs += delta;
  const due = ADS.usoMs >= rules.interval_minutes * 60000;
  if (!due && !ADS.inAttesa) return;
  if (!adsMomentoSicuro()) {
    ADS.inAttesa = true;
    return;
  }
  const gap = (Number(rules.min_interval_secs) || 0) * 1000;
  if (gap > 0 && ADS.ultimoInterstiziale !== 0 && now - ADS.ultimoInterstiziale < gap) return;
  ADS.inAttesa = false;
  adsMostraInterstiziale();
}

async function adsStart() {
  const epoch = _adsEpoch;
  let m;
  try {
    m = await invoke('ads_fetch');
  } catch (_) {
    return;
  }
  if (epoch !== _adsEpoch || !m || m.enabled !== true) return;
  ADS.manifesto = m;
  adsMostraBanner();
  const slot = adsSlot('interstitial');
  if (slot) {
    ADS.ultimoTick = Date.now();
    if (ADS.tick === null) ADS.tick = setInterval(adsTick, ADS_TICK_MS);
    if (slot.rules && slot.rules.on_startup === true && ADS.interstizialiInSessione === 0) ADS.inAttesa = true;
  }
}

function adsStop() {
  _adsEpoch += 1;
  if (ADS.tick !== null) clearInterval(ADS.tick);
  ADS.tick = null;
  ADS.manifesto = null;
  ADS.inAttesa = false;
  _adsCloseInterstitial();
  _adsHideFooter();
}

/* ----------------------------------------------------------------- hooks */

// Called by show() for every view change.
function statusOnShow(view) {
  if (view === 'disks') {
    cpStateTick();
    maybeFeedbackPrompt();
    adsStart();
  } else {
    cpPromptNascondi();
    adsStop();
  }
}

$('cp-state-later').addEventListener('click', () => {
  cpPromptNascondi();
  cpSospesoFino = Date.now() + CP_LATER_MS;
});
$('cp-state-action').addEventListener('click', cpReconnect);
$('feedback-rate-btn').addEventListener('click', () => {
  $('feedback-prompt').classList.add('hidden');
  openFeedbackDialog();
});
$('feedback-later-btn').addEventListener('click', () => _feedbackDismiss('later'));
$('feedback-never-btn').addEventListener('click', () => _feedbackDismiss('never'));
$('debug-close').addEventListener('click', closeDebugPanel);
$('debug-server-save').addEventListener('click', saveDebugServer);
$('debug-offline-btn').addEventListener('click', debugSimulateOffline);

// The entry points live in other parts' markup, some drawn later: one
// delegated handler serves whichever exists.
const _STATUS_CLICKS = {
  'diaglog-btn': openDiagLog,
  'diag-send-btn': () => sendDiagReport(true),
  'feedback-btn': openFeedbackDialog,
  'menu-diag': () => sendDiagReport(true),
  'menu-feedback': openFeedbackDialog,
};
document.addEventListener('click', (e) => {
  const t = e.target && e.target.closest ? e.target.closest('[id]') : null;
  const fn = t && Object.hasOwn(_STATUS_CLICKS, t.id) ? _STATUS_CLICKS[t.id] : null;
  if (fn) fn();
});

document.addEventListener('keydown', (e) => {
  const overlay = $('debug-overlay');
  if (e.ctrlKey && e.shiftKey && (e.key === 'D' || e.key === 'd')) {
    e.preventDefault();
    if (overlay.classList.contains('hidden')) openDebugPanel();
    else closeDebugPanel();
  } else if (e.key === 'Escape' && !overlay.classList.contains('hidden')) {
    closeDebugPanel();
  }
});

setInterval(cpStateTick, CP_POLL_MS);
setInterval(offlineNoticeTick, OFFLINE_POLL_MS);

_listen('quit-copia-in-corso', (e) => { onQuitWithCopies(e ? e.payload : undefined); });
_listen('open-file-versions-error', (e) => { infoDialog(String(e ? e.payload : '')); });
_listen('offline-pin-request', (e) => { onOfflinePinRequest(e ? e.payload : null); });
_listen('offline-pin-error', (e) => { infoDialog(String(e ? e.payload : ''), { title: 'Disponibilità offline' }); });
_listen('diag-auto-send', () => { sendDiagReport(false); });
_listen('diag-consent-needed', () => { onDiagConsentNeeded(); });

// app.js booted before this script was read: catch up with the view shown.
if (!$('disks').classList.contains('hidden')) statusOnShow('disks');
